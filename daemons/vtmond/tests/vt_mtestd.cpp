// A watched test daemon on the daemon framework. Its name is the file name
// it was started under (so one binary, staged under several names, gives
// several daemons); "-s" serves the socket "<name>", "-a" the alternate
// instance on "<name>2", both with the PID file "<name>.pid". Every start and
// stop appends "<name> start|alternate|stop" to var/tmp/order.log below the
// installation. Marker files in var/tmp change its manners:
//   <socket>.crash    the daemon dies on the next request
//   <socket>.mute     requests are taken and never answered
//   <name>.nowatch    no heartbeat to the watchdog
//   <name>.linger     once its stop is ordered, the daemon closes its socket
//                     and lingers (as one finishing its last answers) until
//                     the marker is removed
//   <name>.slow       the daemon holds its PID file and opens its socket only
//                     once the marker is removed (as one loading a large
//                     signature database)
// Each reply carries 0x5000 = "<socket>:<pid>" and echoes 0x0100.
#include <vtux/daemon.h>
#include <vtux/libmon.h>
#include <vtux/lipc.h>
#include <vtux/request.h>
#include <vtux/util.h>

#include "core/text/install_path.h"
#include "core/daemon/signal_flag.h"

#include <vt_test/time_factor.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

volatile sig_atomic_t stop_requested = 0;
std::string name;
std::string socket_name;

std::string install_path(const std::string &relative)
{
    return vt::install_path() + "/" + relative;
}

bool marker(const std::string &file)
{
    return access(install_path("var/tmp/" + file).c_str(), F_OK) == 0;
}

void note(const char *what)
{
    int fd = open(install_path("var/tmp/order.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    std::string line = name + " " + what + "\n";
    (void)!write(fd, line.data(), line.size());
    close(fd);
}

void answer(lipc_handle *server, lipc_connection *c, void *payload, uint32_t length)
{
    request_node *in = nullptr, *out = nullptr;
    void *reply = nullptr;
    uint32_t reply_length = 0;
    if (requestLoadTree(&in, payload, static_cast<int32_t>(length)) == VT_OK && requestInitRoot(&out) == VT_OK) {
        std::string who = socket_name + ":" + std::to_string(getpid());
        requestAddParameter(out, 0x5000, who.c_str());
        char object[1024] = {};
        if (requestGetParameter(in, 0x0100, object, sizeof object - 1) == VT_OK)
            requestAddParameter(out, 0x0100, object);
        requestSaveTree(out, &reply, &reply_length);
    }
    LIPC_server_send_request_reply(server, c, nullptr, reply, reply_length, vt_test::scaled_ms(5000));
    free(reply);
    if (in != nullptr)
        __requestFreeNode(in, 1, 1);
    if (out != nullptr)
        __requestFreeNode(out, 1, 1);
}

// Waits up to a minute while the marker is there.
void wait_while(const std::string &file)
{
    const long most = vt_test::scaled_ms(60000);
    for (long waited = 0; marker(file) && waited < most; waited += 50)
        poll(nullptr, 0, 50);
}

int serve(bool alternate)
{
    socket_name = alternate ? name + "2" : name;
    wait_while(name + ".slow");
    lipc_handle *server = nullptr;
    if (LIPC_server_init(&server, socket_name.c_str()) != VT_OK || LIPC_server_start(server) != VT_OK)
        return -1;
    // Noted before the starter is released, so that a start is in the log
    // once the program that started the daemon has returned: the watchdog
    // starts the next daemon only then, and a test reads the log then.
    note(alternate ? "alternate" : "start");
    daemon_detach();
    bool watched = !marker(name + ".nowatch") && libmon_watch_me(name.c_str()) == VT_OK;
    while (!vt::flag_raised(&stop_requested)) {
        lipc_connection *c = nullptr;
        void *payload = nullptr;
        uint32_t length = 0;
        if (LIPC_server_recv_request(server, &c, nullptr, nullptr, &payload, &length, 200) != VT_OK)
            continue;
        if (marker(socket_name + ".crash"))
            _exit(3); // the object that makes the daemon fail
        if (marker(socket_name + ".mute"))
            continue; // never answered: the daemon hangs on it
        answer(server, c, payload, length);
        LIPC_server_destroy_request(server, c);
    }
    if (watched)
        libmon_unwatch_me();
    LIPC_server_uninit(server);
    wait_while(name + ".linger");
    note("stop");
    return 0;
}

int start_normal(daemon_option *)
{
    return serve(false);
}

int start_alternate(daemon_option *)
{
    return serve(true);
}

} // namespace

int main(int argc, char **argv)
{
    const char *base = strrchr(argv[0], '/');
    name = base != nullptr ? base + 1 : argv[0];
    std::string pid_file = name + ".pid";
    if (daemon_init(argc, argv, name.c_str(), daemon_sockpath2(pid_file.c_str()), DAEMON_USAGE_TABLE) != VT_OK)
        return 1;
    daemon_set_stop_timeout((vt_test::scaled_ms(3000) + 999) / 1000);
    daemon_set_notification_var(&stop_requested);
    daemon_add_option("-s;--start", "Create a daemon process", start_normal, DAEMON_ACTION_START);
    daemon_add_option("-a;--alternate", "Create the alternate daemon process", start_alternate, DAEMON_ACTION_START);
    daemon_add_option("-k;--stop", "Stop the daemon process", nullptr, DAEMON_ACTION_STOP);
    daemon_add_option("-h;--help", "Show this help", nullptr, DAEMON_ACTION_HELP);
    int status = daemon_run();
    daemon_uninit();
    return status;
}
