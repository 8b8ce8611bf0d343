// Runs programs and daemons under test as real processes.
//
// DaemonProcess starts a daemon binary with "-s" inside a TempInstall, waits
// by polling until its socket accepts connections (or, for a daemon without
// a socket, until its PID file is locked), and stops it with its own "-k".
// Whatever happens in the test, the destructor leaves no process behind: it
// stops the daemon, kills it when that fails, and reaps it (the test process
// makes itself the subreaper of the daemons it starts). A process is known
// by its number and its start time, so that a signal never reaches another
// process that took the number of a daemon that ended: on a busy machine
// the numbers come round again within minutes.
//
// Every time given here in milliseconds is one of a quiet machine: the
// helpers multiply it by the tests' time factor (vt_test/time_factor.h).
#pragma once

#include <vt_test/temp_install.h>

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace vt_test {

struct RunResult {
    int status = -1; // exit status 0..255, or -1 when killed or timed out
    std::string out;
    std::string err;
};

struct RunOptions {
    std::vector<std::string> env; // "NAME=value" entries added to the current environment
    std::string input;            // written to the program's standard input
    // Keeps standard input open (after `input`) until the program ends,
    // so that a program that waits for the end of its input never ends.
    bool hold_input = false;
    int timeout_ms = 30000;
    // Runs the program as this user with this group as its only one (the
    // test runs as root); -1: as the test's own.
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
};

// Runs a program (no shell) with the current environment plus `env`
// ("NAME=value" entries) and standard input from /dev/null; kills it when it
// runs longer than `timeout_ms` (scaled).
RunResult run_program(const std::vector<std::string> &argv, const std::vector<std::string> &env = {},
                      int timeout_ms = 30000);
// The same with standard input from a pipe fed as `options` says.
RunResult run_program(const std::vector<std::string> &argv, const RunOptions &options);

// Polls until a unix socket at `path` accepts a connection.
bool wait_for_socket(const std::string &path, int timeout_ms = 10000);
// Polls until another process holds a write lock on the file at `path`;
// that process's id, or 0 at the deadline.
pid_t wait_for_pid_lock(const std::string &path, int timeout_ms = 10000);

// Runs `body` in a forked copy of the test process (a fresh client state,
// another user after setuid, a writer that may be killed half-way) and waits
// for it: the value `body` returned as the exit status, 128 + the signal
// when the child was killed.
int in_child(const std::function<int()> &body);

// Takes from the calling process the capabilities by which root reads and
// writes past file modes, so that even root is held to the mode bits, as a
// test of a refused write needs; meant for the child of in_child. False when
// they cannot be dropped.
bool drop_file_mode_override();

// True while the process `pid` runs; a zombie counts as gone.
bool process_alive(pid_t pid);

// The processes of `program` (by the name the kernel gives them) that are
// children of the test process and still run: the daemons it started,
// which it gets as their subreaper, however many a start made. Those that
// ended are reaped on the way.
std::vector<pid_t> live_children(const std::string &program);

class DaemonProcess {
public:
    // `program`: full path of the daemon binary; `socket_name` and
    // `pid_file_name` are names in the installation's socket directory. A
    // daemon that serves no socket has the empty name: its start is done
    // when its launcher reports success and its PID file is locked.
    DaemonProcess(const TempInstall &install, std::string program, std::string socket_name,
                  std::string pid_file_name);
    ~DaemonProcess();
    DaemonProcess(const DaemonProcess &) = delete;
    DaemonProcess &operator=(const DaemonProcess &) = delete;

    // "-s" (or another start option); on success waits for the socket (or
    // the PID file's lock).
    RunResult start(const std::vector<std::string> &env = {}, const std::string &option = "-s");
    // "-k" (or another stop option); then waits until the process is gone.
    RunResult stop(const std::string &option = "-k");
    // Runs the program with other arguments.
    RunResult run(const std::vector<std::string> &args, const std::vector<std::string> &env = {}) const;
    // SIGKILL and reap, leaving the PID file behind as a crash would.
    void kill_hard();
    // SIGTERM, then waits until the process is gone; false when it is still
    // there at the deadline. Unlike "-k", waits as long as `set_patience` says.
    bool terminate();
    // The longest a start, its readiness or a stop may take from now on
    // (scaled), for a daemon whose own work takes that long.
    void set_patience(int timeout_ms) { patience_ms_ = timeout_ms; }
    // Runs the program from now on as this user with this group as its only
    // one (the test runs as root), as a member of the product group runs a
    // daemon of her own.
    void run_as(uid_t uid, gid_t gid)
    {
        uid_ = uid;
        gid_ = gid;
    }

    // From the PID file; 0 when there is none, or when the process of that
    // number started after the file was written (the daemon that wrote it
    // ended and its number went to another process).
    pid_t pid() const;
    bool running() const;
    std::string socket_path() const { return sockdir_ + "/" + socket_name_; }
    std::string pid_file() const { return sockdir_ + "/" + pid_file_name_; }

private:
    // A process by its number and its start (clock ticks since boot).
    struct Started {
        pid_t pid = 0;
        unsigned long long ticks = 0;
    };
    // The process of that number as it is now (ticks 0 when there is none).
    static Started started(pid_t pid);
    // True while that very process is there (a zombie included).
    static bool same(const Started &process);
    // True once the process has ended (or the number is another process's).
    bool wait_gone(Started process, int timeout_ms) const;
    // The deadline set by `set_patience`, or `usual_ms` when none was set
    // (both unscaled).
    int patience_or(int usual_ms) const { return patience_ms_ > 0 ? patience_ms_ : usual_ms; }

    std::string program_;
    std::string sockdir_;
    std::string socket_name_;
    std::string pid_file_name_;
    std::vector<Started> started_;       // every daemon process seen, for the final clean-up
    int patience_ms_ = 0;                // 0: the usual deadlines
    uid_t uid_ = static_cast<uid_t>(-1); // -1: the test's own
    gid_t gid_ = static_cast<gid_t>(-1);
};

} // namespace vt_test
