// A small daemon on the framework, serving request trees on the socket
// "vttestd": each reply carries the request's text 0x5000, its number 0x5101
// plus one, and the daemon's process id as 0x5201. Environment switches let
// tests make it fail or die at start-up, ignore SIGTERM or use the one-line usage.
#include <vtux/daemon.h>
#include <vtux/lipc.h>
#include <vtux/request.h>

#include "core/daemon/signal_flag.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

// Runs one flag-driven server behind a command line: main registers the options with the
// framework, and daemon_run picks the handler. Both the start and the debug option end up in
// serve, which lets four threads receive requests and answer them while the main thread waits.
// Handlers and threads share only stop_requested; once it is raised, the workers are joined before
// the server they use is torn down.
volatile sig_atomic_t stop_requested = 0;

// A request that cannot be loaded is still answered, with a null reply of length 0. Otherwise a
// parameter absent from the request is left out of the reply, while the process id is added
// regardless.
void answer(lipc_handle *server, lipc_connection *c, void *payload, uint32_t length)
{
    request_node *in = nullptr, *out = nullptr;
    void *reply = nullptr;
    uint32_t reply_length = 0;
    if (requestLoadTree(&in, payload, static_cast<int32_t>(length)) == VT_OK &&
        requestInitRoot(&out) == VT_OK) {
        char text[256] = {};
        // One byte less than the buffer is offered, so the zeroed last byte still ends the longest
        // text.
        if (requestGetParameter(in, 0x5000, text, sizeof text - 1) == VT_OK)
            requestAddParameter(out, 0x5000, text);
        uint32_t number = 0;
        if (requestGetParameter(in, 0x5101, &number, sizeof number) == VT_OK) {
            // 41 comes back as 42; the largest 32-bit value wraps to 0.
            number++;
            requestAddParameter(out, 0x5101, &number);
        }
        uint32_t pid = static_cast<uint32_t>(getpid());
        requestAddParameter(out, 0x5201, &pid);
        requestSaveTree(out, &reply, &reply_length);
    }
    LIPC_server_send_request_reply(server, c, nullptr, reply, reply_length, -1);
    free(reply);
    if (in != nullptr)
        __requestFreeNode(in, 1, 1);
    if (out != nullptr)
        __requestFreeNode(out, 1, 1);
}

int serve(daemon_option *)
{
    // Both start-up failures come before daemon_detach, so the start command still waits for the
    // outcome and can report it.
    if (getenv("VT_TESTD_FAIL_START") != nullptr)
        return 3;
    if (getenv("VT_TESTD_DIE_START") != nullptr)
        raise(SIGKILL);
    lipc_handle *server = nullptr;
    if (LIPC_server_init(&server, "vttestd") != VT_OK || LIPC_server_start(server) != VT_OK)
        return -1;
    std::vector<std::thread> workers;
    for (int i = 0; i < 4; i++)
        workers.emplace_back([server] {
            // The flag is looked at only between receive calls, so the limit of 200 lets an idle
            // worker notice a stop.
            while (!vt::flag_raised(&stop_requested)) {
                lipc_connection *c = nullptr;
                void *payload = nullptr;
                uint32_t length = 0;
                if (LIPC_server_recv_request(server, &c, nullptr, nullptr, &payload, &length,
                                             200) != VT_OK)
                    continue;
                answer(server, c, payload, length);
                LIPC_server_destroy_request(server, c);
            }
        });
    // Set before daemon_detach, so a stop sent right after the start already finds SIGTERM
    // ignored. It also replaces the handler that foreground installed.
    if (getenv("VT_TESTD_IGNORE_TERM") != nullptr)
        signal(SIGTERM, SIG_IGN);
    daemon_detach();
    while (!vt::flag_raised(&stop_requested))
        poll(nullptr, 0, 100);
    // The workers use the server handle until they return, so they must end before it is released.
    for (auto &t : workers)
        t.join();
    LIPC_server_uninit(server);
    return 0;
}

// Takes the PID file under its own process id before serving, so a second start finds it held.
int foreground(daemon_option *option)
{
    daemon_catch_keyboard();
    if (daemon_do_run(getpid()) != VT_OK)
        return -1;
    signal(SIGTERM, [](int) { vt::raise_flag(&stop_requested); });
    return serve(option);
}

int ping(daemon_option *)
{
    puts("pong");
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    const char *style = getenv("VT_TESTD_USAGE_STYLE");
    int usage = style != nullptr ? atoi(style) : DAEMON_USAGE_TABLE;
    if (daemon_init(argc, argv, "vttestd", daemon_sockpath2("vttestd.pid"), usage) != VT_OK)
        return 1;
    daemon_set_version(1, 0);
    // Kept modulo 256: 258 is printed as 2, giving version 1.2.3.
    daemon_set_version(2 + 256, 1);
    daemon_set_version(3, 2);
    static version_info record{};
    if (getenv("VT_TESTD_VERSION_RECORD") != nullptr) {
        snprintf(record.company, sizeof record.company, "Vantrel");
        snprintf(record.name, sizeof record.name, "Test Daemon");
        record.major = 4;
        record.minor = 5;
        record.revision = 6;
        daemon_set_version_info(&record);
    }
    if (const char *t = getenv("VT_TESTD_STOP_TIMEOUT"))
        daemon_set_stop_timeout(atoi(t));
    daemon_set_notification_var(&stop_requested);
    daemon_add_option("-s;--start", "Create a daemon process", serve, DAEMON_ACTION_START);
    daemon_add_option("-k;--stop", "Stop the daemon process", nullptr, DAEMON_ACTION_STOP);
    daemon_add_option("-K;--kill", "Stop, kill after the time-out", nullptr,
                      DAEMON_ACTION_STOP | DAEMON_ACTION_KILL | DAEMON_ACTION_HIDDEN);
    daemon_add_option("-h;--help", "Show this help", nullptr, DAEMON_ACTION_HELP);
    daemon_add_option("-V;--version", "Print version information", nullptr,
                      DAEMON_ACTION_VERSION);
    daemon_add_option("-d;--debug", "Start the process in debug mode", foreground,
                      DAEMON_ACTION_HIDDEN);
    // The empty part before the semicolon means there is no short form.
    daemon_add_option(";--ping", "Answer pong on standard output; this description is long "
                      "enough to be wrapped", ping, 0);
    int status = daemon_run();
    daemon_uninit();
    return status;
}
