// Stand-in of the outside file daemon for tests and benchmarks: serves the
// file daemon's protocol on the socket "vtfiled" (in VTSOCKPATH), one
// connection after another. Each scan request's file is scanned through the
// real vtscand with the scan client, and the verdict comes back as status,
// answer and object-information list:
//   clean (or not scanned deeper)          status 0, answer '1'
//   every object disinfected or deleted    status 0, answer '2'
//   an object left infected                status 1, answer '0'
//   the scan failed                        status 2, answer '0'
// The request's infected-object actions choose the scan's actions
// (disinfect, delete). Every request is recorded as one line of
// "var/lib/vtfiled/requests" below the installation directory:
//   id=<n> path=<p> requester=<r> infected=<a> suspected=<a> riskware=<a> value=<v> last=<v>
// The first word of "var/lib/vtfiled/control" (read per request) makes the
// reply hostile instead: bad-marker, no-params, huge-length, huge-count,
// cut, no-status, unknown-types, bad-element-size, close; or
// "reply <status> <answer>" sends those two numbers as they are.
//
// Started with "-s" (detaches, PID file "vtfiled.pid"), stopped with "-k".
#include "daemons/vtconsole/filed_protocol.h"

#include "core/base/byte_order.h"
#include "core/base/ownership.h"
#include "core/base/full_io.h"
#include "core/daemon/signal_flag.h"
#include "core/text/install_path.h"

#include <vtux/daemon.h>
#include <vtux/libscan.h>
#include <vtux/lipc.h>
#include <vtux/util.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

volatile sig_atomic_t g_should_exit = 0;

std::string below_install(const char *relative)
{
    return vt::install_path() + "/" + relative;
}

// The control file's first line, read again only when the file changed.
std::string read_control()
{
    static const std::string path = below_install("var/lib/vtfiled/control");
    static struct stat seen {};
    static std::string line;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        seen = {};
        line.clear();
        return line;
    }
    if (st.st_ino != seen.st_ino || st.st_size != seen.st_size || st.st_mtim.tv_sec != seen.st_mtim.tv_sec ||
        st.st_mtim.tv_nsec != seen.st_mtim.tv_nsec) {
        seen = st;
        std::ifstream in(path);
        line.clear();
        std::getline(in, line);
    }
    return line;
}

void put(std::string &out, uint32_t v)
{
    unsigned char b[4];
    vt::put_be32(b, v);
    out.append(reinterpret_cast<const char *>(b), 4);
}

std::string text_param(const pn_param_list &params, uint32_t id)
{
    const pn_param *p = pn_list_get(params, id);
    const std::string *s = p != nullptr ? std::get_if<std::string>(&p->value) : nullptr;
    return s != nullptr ? *s : "";
}

uint32_t int_param(const pn_param_list &params, uint32_t id)
{
    const uint32_t *v = pn_list_get_int(params, id);
    return v != nullptr ? *v : 0xFFFFFFFFu;
}

pn_actions actions_param(const pn_param_list &params, uint32_t id)
{
    const pn_param *p = pn_list_get(params, id);
    const pn_actions *a = p != nullptr ? std::get_if<pn_actions>(&p->value) : nullptr;
    return a != nullptr ? *a : pn_actions{};
}

// Appends to the record, kept open (a test that removes the file starts a
// new one).
void record(const pn_param_list &params)
{
    static const std::string path = below_install("var/lib/vtfiled/requests");
    static std::ofstream out;
    struct stat st {};
    if (out.is_open() && stat(path.c_str(), &st) != 0)
        out.close();
    if (!out.is_open())
        out.open(path, std::ios::app);
    out << "id=" << int_param(params, FILED_P_REQUEST_ID) << " path=" << text_param(params, FILED_P_PATH)
        << " requester=" << text_param(params, FILED_P_REQUESTER)
        << " infected=" << pn_actions_format(actions_param(params, PN_ST_INFECTED_ACTIONS))
        << " suspected=" << pn_actions_format(actions_param(params, PN_ST_SUSPECTED_ACTIONS))
        << " riskware=" << pn_actions_format(actions_param(params, PN_ST_RISKWARE_ACTIONS))
        << " value=" << int_param(params, FILED_P_VALUE) << " last=" << int_param(params, FILED_P_LAST) << std::endl;
}

bool holds(const pn_actions &a, uint32_t code)
{
    for (uint32_t i = 0; i < a.count && i < PN_MAX_ACTIONS; i++)
        if (a.codes[i] == code)
            return true;
    return false;
}

// The verdict of one file through vtscand.
pn_list_ptr scan(const std::string &path, const pn_actions &infected)
{
    libscan_request r;
    libscan_request_init(&r);
    r.path = path.c_str();
    uint32_t mask = (holds(infected, 0x1) ? LIBSCAN_DISINFECT : 0) | (holds(infected, 0x4) ? LIBSCAN_DELETE : 0);
    for (libscan_category &c : r.category)
        c.mask = mask;
    r.common_flags = LIBSCAN_OBJECTS | LIBSCAN_ARCHIVES;
    core_error_code rc = libscan_send_request(&r);
    uint32_t status = 2, answer = '0';
    auto objects = std::make_unique<pn_objinfo_list>();
    if (rc == VT_OK) {
        for (libscan_object **o = r.objects; o != nullptr && *o != nullptr; o++)
            pn_objinfo_list_add(
                *objects, pn_objinfo_new((*o)->malware_name, (*o)->object_name, (*o)->status_text, (*o)->action_text));
        bool threat = (r.result & (LIBSCAN_R_INFECTED | LIBSCAN_R_SUSPECTED)) != 0;
        bool handled = (r.result & (LIBSCAN_R_DISINFECTED | LIBSCAN_R_DELETED)) != 0 &&
                       (r.result & (LIBSCAN_R_DISINFECT_FAIL | LIBSCAN_R_DELETE_FAIL)) == 0;
        if (!threat) {
            status = 0;
            answer = '1';
        } else if (handled) {
            status = 0;
            answer = '2';
        } else {
            status = 1;
        }
    }
    libscan_request_uninit(&r);
    auto reply = pn_list_new();
    pn_list_add(*reply, FILED_P_STATUS, status);
    pn_list_add(*reply, FILED_P_ANSWER, answer);
    if (!objects->records.empty())
        pn_list_add(*reply, PN_LS_OBJINFO, std::move(objects));
    return reply;
}

// Frames a raw list body as a reply.
std::string framed(const std::string &body)
{
    std::string out;
    put(out, FILED_LONG_FORM);
    put(out, static_cast<uint32_t>(body.size()));
    return out + body;
}

void send_raw(int fd, const std::string &bytes)
{
    vt::send_full(fd, bytes.data(), bytes.size());
}

// Answers as the control word says; false when no hostile reply is asked.
bool hostile_reply(int fd, const std::string &control)
{
    std::istringstream words(control);
    std::string word;
    words >> word;
    std::string out;
    if (word == "bad-marker") {
        put(out, 0x12341020u);
        put(out, 0);
        put(out, 0);
    } else if (word == "no-params") {
        put(out, 0x46750020u);
        put(out, 5);
        put(out, 6);
    } else if (word == "huge-length") {
        put(out, FILED_LONG_FORM);
        put(out, 0x7FFFFFF0u);
    } else if (word == "huge-count") {
        std::string body;
        put(body, 8);
        put(body, 0x7FFFFFFFu);
        out = framed(body);
    } else if (word == "bad-element-size") {
        std::string body;
        put(body, 12);
        put(body, 0);
        out = framed(body);
    } else if (word == "cut") {
        pn_param_list list;
        pn_list_add(list, FILED_P_STATUS, 0u);
        pn_list_add(list, FILED_P_ANSWER, uint32_t('1'));
        std::string body;
        pn_list_encode(list, body);
        out = framed(body);
        out.resize(out.size() / 2);
    } else if (word == "no-status") {
        pn_param_list list;
        pn_list_add(list, FILED_P_ANSWER, uint32_t('1'));
        std::string body;
        pn_list_encode(list, body);
        out = framed(body);
    } else if (word == "unknown-types") {
        // Elements of types the client does not know, between known ones.
        std::string body;
        put(body, 8);
        put(body, 5);
        auto element = [&](uint32_t id, uint32_t extra) {
            put(body, 8);
            put(body, id);
            put(body, extra);
        };
        element(0x000001u, 1);
        element(FILED_P_STATUS, 0);
        element(0x400009u, 7);
        element(FILED_P_ANSWER, '1');
        element(0x900001u, 9);
        out = framed(body);
    } else if (word == "reply") {
        uint32_t status = 0, answer = 0;
        words >> status >> answer;
        pn_param_list list;
        pn_list_add(list, FILED_P_STATUS, status);
        pn_list_add(list, FILED_P_ANSWER, answer);
        filed_send_reply(fd, list);
        return true;
    } else if (word != "close") {
        return false;
    }
    send_raw(fd, out);
    return true;
}

void serve(int fd)
{
    filed_request request;
    if (filed_recv_request(fd, request) != 0 || request.command != (FILED_SCAN & ~FILED_HAS_PARAMS))
        return;
    record(*request.params);
    if (hostile_reply(fd, read_control()))
        return;
    pn_list_ptr reply =
        scan(text_param(*request.params, FILED_P_PATH), actions_param(*request.params, PN_ST_INFECTED_ACTIONS));
    filed_send_reply(fd, *reply);
}

// Only root and the daemon's own user may talk to it.
bool peer_allowed(int fd)
{
    ucred cred{};
    socklen_t len = sizeof cred;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && (cred.uid == 0 || cred.uid == getuid());
}

vt::unique_fd listen_socket()
{
    char path[sizeof(sockaddr_un::sun_path)];
    if (lipc_sockpath("vtfiled", path, sizeof path) != 0)
        return {};
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path);
    unlink(path);
    vt::unique_fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd || bind(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd.get(), 64) != 0)
        return {};
    return fd;
}

int start(daemon_option *)
{
    daemon_set_notification_var(&g_should_exit);
    if (libscan_init2() != VT_OK) {
        fputs("vtfiled: the scan client does not start\n", stderr);
        return 1;
    }
    vt::unique_fd listener = listen_socket();
    if (!listener) {
        fputs("vtfiled: cannot listen on its socket\n", stderr);
        libscan_uninit2();
        return 1;
    }
    daemon_detach();
    while (!vt::flag_raised(&g_should_exit)) {
        pollfd p{listener.get(), POLLIN, 0};
        if (poll(&p, 1, 250) <= 0)
            continue;
        vt::unique_fd fd(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (fd && peer_allowed(fd.get()))
            serve(fd.get());
    }
    listener.reset();
    libscan_uninit2();
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    char pid_file[4096];
    snprintf(pid_file, sizeof pid_file, "%s", daemon_sockpath2("vtfiled.pid"));
    if (daemon_init(argc, argv, "vtfiled stand-in", pid_file, DAEMON_USAGE_TABLE) != VT_OK)
        return 1;
    daemon_add_option("-s;--start", "Create a daemon process", start, DAEMON_ACTION_START);
    daemon_add_option("-k;--stop", "Stop the daemon process", nullptr, DAEMON_ACTION_STOP);
    daemon_add_option("-h;--help", "Show this help", nullptr, DAEMON_ACTION_HELP);
    int status = daemon_run();
    daemon_uninit();
    return status;
}
