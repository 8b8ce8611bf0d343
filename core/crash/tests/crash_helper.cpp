// Helper of the crash-recovery tests, run as a separate process:
//   arm <out>        arms auto-recovery with itself and "restarted=<out>",
//                    then faults in a worker thread
//   armv <out>       the same through the argument-vector form
//   disarmed         arms, disarms and faults
//   restarted=<out>  (the re-executed image) writes its pid and arguments
//   ch <install>     installs the crash handler (VTCH from the environment)
//                    and faults, in a worker thread or, with
//                    VT_CH_MAIN_THREAD set, in the main thread
//   console: as "vtsafe": "ch <pid>" writes <pid> to $VT_CH_OUT, and sends
//                    the signal numbered $VT_CH_SIGNAL to <pid> when that is
//                    set (and waits for <pid> to end)
// A setup that fails ends the helper with 4 and its last error on standard
// error. With VT_SWAP set, once armed or installed, the file it names is
// renamed over the program the handler is to run.
#include <vtux/crash.h>

#include <vt_test/time_factor.h>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

// Ends the helper after a setup that failed.
int setup_failed()
{
    fprintf(stderr, "%s\n", __debug_get_errstr(*__debug_get_error()));
    return 4;
}

// Puts $VT_SWAP, when set, in place of `program`.
void swap(const std::string &program)
{
    if (const char *from = getenv("VT_SWAP"))
        if (rename(from, program.c_str()) != 0)
            _exit(6);
}

[[noreturn]] void fault_in_thread()
{
    std::thread([] {
        volatile int *nowhere = nullptr;
        *nowhere = 1;
    }).join();
    for (;;)
        pause();
}

std::string self_path()
{
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 1 && strstr(argv[0], "vtsafe") != nullptr) {
        if (argc == 3 && strcmp(argv[1], "ch") == 0) {
            if (FILE *f = fopen(getenv("VT_CH_OUT"), "w")) {
                fprintf(f, "%s", argv[2]);
                fclose(f);
            }
            if (const char *second = getenv("VT_CH_SIGNAL")) {
                // The crashed process must meet the second signal while it
                // still waits for this console: stay until it is gone.
                auto pid = static_cast<pid_t>(atoi(argv[2]));
                kill(pid, atoi(second));
                for (int i = 0; i < vt_test::scaled_ms(10000) / 10 && kill(pid, 0) == 0; i++)
                    usleep(10000);
            }
        }
        return 0;
    }
    if (argc < 2)
        return 2;
    std::string mode = argv[1];
    if (mode.rfind("restarted=", 0) == 0) {
        FILE *f = fopen(mode.c_str() + 10, "w");
        if (f == nullptr)
            return 3;
        fprintf(f, "%d %d", static_cast<int>(getpid()), argc);
        for (int i = 0; i < argc; i++)
            fprintf(f, " %s", argv[i]);
        fclose(f);
        return 0;
    }
    printf("%d\n", static_cast<int>(getpid()));
    fflush(stdout);
    std::string self = self_path();
    if (mode == "arm" && argc == 3) {
        std::string arg = std::string("restarted=") + argv[2];
        if (core_error_code rc = vtautorecovery_enable(self.c_str(), arg.c_str()); rc != VT_OK)
            return setup_failed();
        swap(self);
        fault_in_thread();
    }
    if (mode == "armv" && argc == 3) {
        std::string arg = std::string("restarted=") + argv[2];
        char *vec[] = {self.data(), arg.data(), nullptr};
        if (core_error_code rc = autorecovery_enable(nullptr, vec); rc != VT_OK)
            return setup_failed();
        swap(self);
        fault_in_thread();
    }
    if (mode == "disarmed") {
        if (vtautorecovery_enable(self.c_str(), "x") != VT_OK)
            return 4;
        vtautorecovery_disable();
        fault_in_thread();
    }
    if (mode == "ch" && argc == 3) {
        struct sigaction before {
        }, after{};
        sigaction(SIGSEGV, nullptr, &before);
        core_error_code rc = vtch_init(argv[2]);
        sigaction(SIGSEGV, nullptr, &after);
        if (rc != VT_OK)
            return after.sa_handler == before.sa_handler ? setup_failed() : 7;
        if (after.sa_handler == before.sa_handler)
            return 5; // nothing installed
        swap(std::string(argv[2]) + "/bin/vtsafe");
        if (getenv("VT_CH_MAIN_THREAD") != nullptr) {
            volatile int *nowhere = nullptr;
            *nowhere = 1;
        }
        fault_in_thread();
    }
    return 2;
}
