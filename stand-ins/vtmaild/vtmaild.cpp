// vtmaild: a mail daemon of the project's own, standing in for the outside
// mail daemon in tests and, staged under the name "vtmiscd", for the misc
// daemon. A real process on the daemon framework: its name is the file name
// it was started under; "-s" serves the socket "<name>" with the PID file
// "<name>.pid", "-k" stops it.
//
// Requests. A tree with 0x0101 is a misc command: "flush-rblcache" (command
// 0, text 0x4200) gets 0x1401 = 1 when the mail named by 0x0200 is readable
// and well formed (the headers From, To and Subject, an empty line, a body),
// else 0; any other command (a mail, 0, or a file, 1, to scan) gets the
// number of the file's marker line
//   X-Vtmiscd-Result: <number>     (decimal or 0x-hex; 0 without the line)
// among the header lines at its start. Any other tree is a mail analysis: the
// mail named by 0x0200 is read, and its marker headers choose the reply:
//   X-Vtmaild-Result: forward|drop|reject|refuse|none[,...]
//       the result word (default forward; "none" sets no action, a list
//       sets several)
//   X-Vtmaild-Modify: <kind> <number> <name> <value...>
//       one modification each, in order (0x10 is set when there is one)
//   X-Vtmaild-Group: <name>
//       the mail's group as a mail plug-in sees it
// A mail that cannot be read gets the result word 0.
//
// Record file "var/tmp/<name>.record" below the installation: every request
// received is appended as a block
//   request
//   <id as 4 hex digits> <value>     (each parameter present, in the order
//                                     0101 0200 1300 0F00 1501 AC00 3301 3100
//                                     4200 2400 1101; numbers in decimal,
//                                     texts with "\" and line breaks escaped)
//   mail mode <octal> group <gid>    (the mail file as the daemon found it)
//   plugin operation <n>             (the plug-in called the daemon's operation)
//   plugin release                   (the plug-in released the mail)
//   end
//
// Control file "var/tmp/<name>.ctl" below the installation ("vtmaild.ctl"
// for the mail daemon), read on every request, one directive a line:
//   delay <ms>        answer after that many milliseconds
//   close             close the connection without reply
//   omit-result       leave out 0x1401
//   omit-child <id>   leave out that parameter (hex) of every modification
//   empty-modified    set 0x10 and send no modification
//   plugin <path>     run the mail plug-in in that file on each analysis:
//                     the file exports "vtmaild_plugin_create" returning a
//                     new vtmvn_plugin; the daemon fills the mail context
//                     (sender 0x1300, the first recipient of 0x0F00, the
//                     group, the remote address 0x3100), the operation table
//                     (15 get header: name, buffer, size; 18 release; 19 set
//                     header) and its operation word, runs the process
//                     callback with flag 0 and destroys the descriptor. The
//                     status word's bits 0x1, 0x2, 0x4 become the result
//                     word's forward, drop, reject; a failed process
//                     callback gives refuse; each header set becomes a
//                     modification of kind 1 ("header add").
#include <vtux/daemon.h>
#include <vtux/libmail.h>
#include <vtux/lipc.h>
#include <vtux/request.h>
#include <vtux/util.h>
#include <vtux/vtmvn.h>

#include "core/ipc/lipc_connection.h"
#include "protection/clients/mail/mail_protocol.h"
#include "core/base/ownership.h"
#include "core/daemon/signal_flag.h"
#include "core/text/install_path.h"

#include <vt_test/time_factor.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace mail_protocol;

namespace {

volatile sig_atomic_t stop_requested = 0;
std::string name;
std::mutex record_lock;

constexpr int kWorkers = 4;
constexpr size_t kMailMax = 1 << 20;
constexpr uint32_t kRecordedIds[] = {kCommand,
                                     kMailPath,
                                     kSender,
                                     kRecipients,
                                     kAgentId,
                                     kAgentText,
                                     kTimeoutMs,
                                     kRemoteAddress,
                                     kCommandText,
                                     REQUEST_PARAM_DAEMON_TAG,
                                     REQUEST_PARAM_TRANSPORT_ERROR};

std::string install_path(const std::string &relative)
{
    return vt::install_path() + "/" + relative;
}

struct Control {
    int delay_ms = 0;
    bool close = false;
    bool omit_result = false;
    std::vector<uint32_t> omit_child;
    bool empty_modified = false;
    std::string plugin;
};

Control read_control()
{
    Control c;
    std::ifstream in(install_path("var/tmp/" + name + ".ctl"));
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string word;
        words >> word;
        if (word == "delay")
            words >> c.delay_ms;
        else if (word == "close")
            c.close = true;
        else if (word == "omit-result")
            c.omit_result = true;
        else if (word == "omit-child") {
            std::string id;
            words >> id;
            c.omit_child.push_back(static_cast<uint32_t>(strtoul(id.c_str(), nullptr, 16)));
        } else if (word == "empty-modified")
            c.empty_modified = true;
        else if (word == "plugin")
            words >> c.plugin;
    }
    return c;
}

std::string escape(const char *text)
{
    std::string out;
    for (const char *p = text; *p != '\0'; p++) {
        if (*p == '\\')
            out += "\\\\";
        else if (*p == '\n')
            out += "\\n";
        else if (*p == '\r')
            out += "\\r";
        else
            out += *p;
    }
    return out;
}

std::string text_param(request_node *tree, uint32_t id)
{
    void *p = nullptr;
    return requestGetPointerToParameter(tree, id, &p) == VT_OK && p != nullptr ? static_cast<const char *>(p) : "";
}

bool has_param(request_node *tree, uint32_t id)
{
    void *p = nullptr;
    return requestGetPointerToParameter(tree, id, &p) == VT_OK;
}

uint32_t number_param(request_node *tree, uint32_t id)
{
    uint32_t v = 0;
    requestGetParameter(tree, id, &v, sizeof v);
    return v;
}

void append_record(const std::string &block)
{
    std::lock_guard<std::mutex> lock(record_lock);
    int fd = open(install_path("var/tmp/" + name + ".record").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    (void)!write(fd, block.data(), block.size());
    close(fd);
}

std::string describe(request_node *tree)
{
    std::string out = "request\n";
    for (uint32_t id : kRecordedIds) {
        if (!has_param(tree, id))
            continue;
        char head[8];
        snprintf(head, sizeof head, "%04X ", id);
        out += head;
        if (REQUEST_TYPE(id) == REQUEST_TYPE_NUMBER)
            out += std::to_string(number_param(tree, id));
        else
            out += escape(text_param(tree, id).c_str());
        out += "\n";
    }
    struct stat st {};
    if (stat(text_param(tree, kMailPath).c_str(), &st) == 0) {
        char line[64];
        snprintf(line, sizeof line, "mail mode %o group %u\n", static_cast<unsigned>(st.st_mode & 07777),
                 static_cast<unsigned>(st.st_gid));
        out += line;
    }
    return out;
}

struct Mail {
    bool readable = false;
    std::vector<std::pair<std::string, std::string>> headers;
    bool separated = false; // an empty line after the headers
    std::string body;

    std::string header(const char *wanted) const
    {
        for (const auto &h : headers)
            if (strcasecmp(h.first.c_str(), wanted) == 0)
                return h.second;
        return "";
    }
};

Mail read_mail(const std::string &path)
{
    Mail m;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return m;
    std::string text(kMailMax, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(in.gcount()));
    m.readable = true;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty()) {
            m.separated = true;
            break;
        }
        size_t colon = line.find(':');
        if (colon == std::string::npos)
            break;
        size_t value = line.find_first_not_of(' ', colon + 1);
        m.headers.emplace_back(line.substr(0, colon), value == std::string::npos ? "" : line.substr(value));
    }
    std::ostringstream rest;
    rest << lines.rdbuf();
    m.body = rest.str();
    return m;
}

struct Modification {
    uint32_t kind;
    uint32_t number;
    std::string name;
    std::string value;
};

struct Verdict {
    uint32_t result = 0;
    std::vector<Modification> modifications;
    std::string notes; // plug-in lines of the record
};

uint32_t result_word(const std::string &text)
{
    uint32_t result = 0;
    std::istringstream items(text);
    for (std::string item; std::getline(items, item, ',');) {
        item.erase(0, item.find_first_not_of(' '));
        if (item == "forward")
            result |= LIBMAIL_FORWARD;
        else if (item == "drop")
            result |= LIBMAIL_DROP;
        else if (item == "reject")
            result |= LIBMAIL_REJECT;
        else if (item == "refuse")
            result |= LIBMAIL_REFUSE;
    }
    return result;
}

// ---- The daemon's side of a mail plug-in --------------------------------

struct PluginCall {
    vtmvn_slot operations[VTMVN_OP_WORDS] = {};
    Mail *mail = nullptr;
    Verdict *verdict = nullptr;
};

PluginCall *call_of(vtmvn_slot *table)
{
    return reinterpret_cast<PluginCall *>(reinterpret_cast<char *>(table) - offsetof(PluginCall, operations));
}

int op_get_header(vtmvn_slot *table, uintptr_t a, uintptr_t b, uintptr_t c)
{
    auto *wanted = reinterpret_cast<const char *>(a);
    auto *buffer = reinterpret_cast<char *>(b);
    if (wanted == nullptr || buffer == nullptr || c == 0)
        return -1;
    std::string value = call_of(table)->mail->header(wanted);
    snprintf(buffer, c, "%s", value.c_str());
    return value.empty() ? -1 : 0;
}

int op_release(vtmvn_slot *table)
{
    call_of(table)->verdict->notes += "plugin release\n";
    return 0;
}

int op_set_header(vtmvn_slot *table, const char *header, const char *value, int)
{
    if (header == nullptr || value == nullptr)
        return -1;
    call_of(table)->verdict->modifications.push_back({1, 0, header, value});
    return 0;
}

thread_local Verdict *tl_verdict = nullptr;

int daemon_operation(vtmvn_plugin *, int number)
{
    tl_verdict->notes += "plugin operation " + std::to_string(number) + "\n";
    return 0;
}

void run_plugin(const std::string &path, request_node *tree, Mail &mail, Verdict &v)
{
    vt::unique_dl lib(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL));
    auto create = lib ? reinterpret_cast<vtmvn_plugin *(*)()>(dlsym(lib.get(), "vtmaild_plugin_create")) : nullptr;
    vtmvn_plugin *plugin = create != nullptr ? create() : nullptr;
    if (plugin == nullptr) {
        v.notes += "plugin missing\n";
        return;
    }
    std::string sender = text_param(tree, kSender), recipients = text_param(tree, kRecipients);
    std::string recipient = recipients.substr(0, recipients.find(';'));
    std::string remote = text_param(tree, kRemoteAddress), group = mail.header("X-Vtmaild-Group");
    vtmvn_slot group_record[2] = {0, reinterpret_cast<vtmvn_slot>(group.c_str())};
    vtmvn_slot context[VTMVN_CTX_WORDS] = {};
    context[VTMVN_CTX_SENDER] = reinterpret_cast<vtmvn_slot>(sender.c_str());
    context[VTMVN_CTX_RECIPIENT] = reinterpret_cast<vtmvn_slot>(recipient.c_str());
    context[VTMVN_CTX_HAS_RECIPIENT] = recipient.empty() ? 0 : 1;
    context[VTMVN_CTX_GROUP] = group.empty() ? 0 : reinterpret_cast<vtmvn_slot>(group_record);
    context[VTMVN_CTX_SENDER_ADDRESS] = reinterpret_cast<vtmvn_slot>(remote.c_str());
    PluginCall call;
    call.mail = &mail;
    call.verdict = &v;
    call.operations[VTMVN_OP_GET_HEADER] = reinterpret_cast<vtmvn_slot>(op_get_header);
    call.operations[VTMVN_OP_RELEASE_MAIL] = reinterpret_cast<vtmvn_slot>(op_release);
    call.operations[VTMVN_OP_SET_HEADER] = reinterpret_cast<vtmvn_slot>(op_set_header);
    int fd = open(text_param(tree, kMailPath).c_str(), O_RDONLY | O_CLOEXEC);
    plugin->file = static_cast<uintptr_t>(fd);
    plugin->context = context;
    plugin->operations = call.operations;
    plugin->operation = daemon_operation;
    tl_verdict = &v;
    int rc = plugin->process != nullptr ? plugin->process(plugin, 0) : -1;
    v.result = plugin->status & 0x7u;
    if (rc != 0)
        v.result |= LIBMAIL_REFUSE;
    if (plugin->destroy != nullptr)
        plugin->destroy(plugin);
    if (fd >= 0)
        close(fd);
}

// ---- Requests --------------------------------------------------------------

Verdict analyse(request_node *tree, const Control &c)
{
    Verdict v;
    Mail mail = read_mail(text_param(tree, kMailPath));
    if (!mail.readable)
        return v;
    if (!c.plugin.empty()) {
        run_plugin(c.plugin, tree, mail, v);
    } else {
        std::string marker = mail.header("X-Vtmaild-Result");
        v.result = marker.empty() ? uint32_t{LIBMAIL_FORWARD} : result_word(marker);
        for (const auto &h : mail.headers) {
            if (strcasecmp(h.first.c_str(), "X-Vtmaild-Modify") != 0)
                continue;
            std::istringstream words(h.second);
            Modification m{};
            words >> m.kind >> m.number >> m.name;
            std::getline(words, m.value);
            m.value.erase(0, m.value.find_first_not_of(' '));
            v.modifications.push_back(m);
        }
    }
    if (!v.modifications.empty() || c.empty_modified)
        v.result |= kModified;
    if (c.empty_modified)
        v.modifications.clear();
    return v;
}

Verdict command(request_node *tree)
{
    Verdict v;
    Mail mail = read_mail(text_param(tree, kMailPath));
    if (number_param(tree, kCommand) != 0 || text_param(tree, kCommandText) != kFlushRblCache) {
        v.result = static_cast<uint32_t>(strtoul(mail.header("X-Vtmiscd-Result").c_str(), nullptr, 0));
        return v;
    }
    bool well_formed = mail.readable && mail.separated && !mail.header("From").empty() && !mail.header("To").empty() &&
                       !mail.header("Subject").empty() && mail.body.find_first_not_of("\r\n") != std::string::npos;
    v.result = well_formed ? kCommandDone : 0;
    return v;
}

bool omitted(const Control &c, uint32_t id)
{
    for (uint32_t o : c.omit_child)
        if (o == id)
            return true;
    return false;
}

std::vector<unsigned char> reply_bytes(const Verdict &v, const Control &c)
{
    request_node *out = nullptr;
    std::vector<unsigned char> bytes;
    if (requestInitRoot(&out) != VT_OK)
        return bytes;
    if (!c.omit_result)
        requestAddParameter(out, kResult, &v.result);
    for (const Modification &m : v.modifications) {
        request_node *child = nullptr;
        requestAddChild(out, &child);
        if (!omitted(c, kFieldKind))
            requestAddParameter(child, kFieldKind, &m.kind);
        if (!omitted(c, kFieldNumber))
            requestAddParameter(child, kFieldNumber, &m.number);
        if (!omitted(c, kFieldName))
            requestAddParameter(child, kFieldName, m.name.c_str());
        if (!omitted(c, kFieldValue))
            requestAddParameter(child, kFieldValue, m.value.c_str());
    }
    void *data = nullptr;
    uint32_t length = 0;
    if (requestSaveTree(out, &data, &length) == VT_OK) {
        bytes.assign(static_cast<unsigned char *>(data), static_cast<unsigned char *>(data) + length);
        free(data);
    }
    __requestFreeNode(out, 1, 1);
    return bytes;
}

void serve_one(lipc_handle *server, lipc_connection *c, void *payload, uint32_t length)
{
    request_node *tree = nullptr;
    if (requestLoadTree(&tree, payload, static_cast<int32_t>(length)) != VT_OK) {
        append_record("request\nunreadable\nend\n");
        LIPC_server_destroy_request(server, c);
        return;
    }
    Control control = read_control();
    Verdict v = has_param(tree, kCommand) ? command(tree) : analyse(tree, control);
    append_record(describe(tree) + v.notes + "end\n");
    __requestFreeNode(tree, 1, 1);
    if (control.delay_ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(control.delay_ms));
    if (control.close) {
        // The connection goes without an answer; the server drops it.
        shutdown(c->fd, SHUT_RDWR);
    } else {
        std::vector<unsigned char> reply = reply_bytes(v, control);
        LIPC_server_send_request_reply(server, c, nullptr, reply.data(), static_cast<uint32_t>(reply.size()),
                                       vt_test::scaled_ms(5000));
    }
    LIPC_server_destroy_request(server, c);
}

int serve(daemon_option *)
{
    lipc_handle *server = nullptr;
    if (LIPC_server_init(&server, name.c_str()) != VT_OK || LIPC_server_start(server) != VT_OK)
        return -1;
    daemon_detach();
    std::vector<std::thread> workers;
    for (int i = 0; i < kWorkers; i++) {
        workers.emplace_back([server] {
            while (!vt::flag_raised(&stop_requested)) {
                lipc_connection *c = nullptr;
                void *payload = nullptr;
                uint32_t length = 0;
                if (LIPC_server_recv_request(server, &c, nullptr, nullptr, &payload, &length, 200) == VT_OK)
                    serve_one(server, c, payload, length);
            }
        });
    }
    for (std::thread &t : workers)
        t.join();
    LIPC_server_uninit(server);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    const char *base = strrchr(argv[0], '/');
    name = base != nullptr ? base + 1 : argv[0];
    std::string pid_file = name + ".pid";
    if (daemon_init(argc, argv, name.c_str(), daemon_sockpath2(pid_file.c_str()), DAEMON_USAGE_TABLE) != VT_OK)
        return 1;
    daemon_set_stop_timeout(5);
    daemon_set_notification_var(&stop_requested);
    daemon_add_option("-s;--start", "Create a daemon process", serve, DAEMON_ACTION_START);
    daemon_add_option("-k;--stop", "Stop the daemon process", nullptr, DAEMON_ACTION_STOP);
    daemon_add_option("-h;--help", "Show this help", nullptr, DAEMON_ACTION_HELP);
    int status = daemon_run();
    daemon_uninit();
    return status;
}
