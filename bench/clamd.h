// clamd (Debian's clamav-daemon) as the peer of the scanning benchmarks: one
// instance started by the benchmark itself, in the foreground, on a unix
// socket in a folder of its own, with a configuration of its own and either
// a one-signature database of its own or a given database folder (no
// network, no updates, no logging); it goes with the benchmark (SIGTERM,
// SIGKILL after 10 s) even when that is killed.
// Header-only, shared by the benchmarks of bench/.
#pragma once

#include <vt_test/daemon_process.h>
#include <vt_test/settings_file.h>
#include <vt_test/temp_install.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace vt_bench {

// The options under which clamd runs the same engine as vtscand's module
// over libclamav (archives, mail, packed files, libclamav's default limits
// with the recursion limit 17, heuristic alerts, alerts for encrypted
// archives and for limits reached; 8 scanning threads).
inline const char *const kSameEngineOptions =
    "MaxThreads 8\nScanArchive yes\nScanMail yes\nScanPE yes\nMaxRecursion 17\n"
    "HeuristicAlerts yes\nAlertExceedsMax yes\nAlertEncryptedArchive yes\nBytecode yes\n";

// The engine module over libclamav in the build, or empty where libclamav
// was missing (the path below the build's library folder).
inline std::string clamav_module()
{
    const char *module = "clamav/vtcore.so";
    return access((std::string(VT_TEST_LIB_DIR) + "/" + module).c_str(), R_OK) == 0 ? module : "";
}

// vtscand's settings for that module with `database` (the settings clamd
// gets through kSameEngineOptions).
inline vt_test::SettingsKeys same_engine_settings(const std::string &database)
{
    return {{"/VTUX/ScanDaemon/Database", database},
            {"/VTUX/ScanDaemon/MaxThreads", "8"},
            {"/VTUX/ScanDaemon/ScanDepth", "16"}};
}

// The installed clamd, or empty.
inline std::string find_clamd()
{
    for (const char *candidate : {"/usr/sbin/clamd", "/usr/bin/clamd"})
        if (access(candidate, X_OK) == 0)
            return candidate;
    return {};
}

inline std::string hex(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The test string: a file holding exactly it stands for an infected one.
inline std::string test_string()
{
    std::string s = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$";
    return s + "EICAR-STANDARD-ANTIVIRUS-" + "TEST-FILE!$H+H*";
}

// The database both sides load: `database` (the command line's) or, when
// that is empty, one written below `inst` that finds the test string
// anywhere in a file. libclamav in vtscand gets a temporary folder of its
// own below `inst` for what it unpacks (set before vtscand starts).
inline std::string engine_database(const vt_test::TempInstall &inst, const std::string &database)
{
    inst.write_file("tmp-vtscand/.keep", "");
    setenv("TMPDIR", inst.path("tmp-vtscand").c_str(), 1);
    if (!database.empty())
        return database;
    inst.write_file("signatures/bench.ndb", "Vantrel.Bench.String:0:*:" + hex(test_string()) + "\n");
    return inst.path("signatures");
}

class Clamd {
public:
    // `signature`: the bytes of the one signature, found anywhere in a file.
    Clamd(const std::string &program, const std::string &dir, const std::string &signature) : dir_(dir)
    {
        if (!make_folders() || mkdir((dir + "/db").c_str(), 0700) != 0)
            return;
        write_text(dir + "/db/vtbench.ndb", "VTBench.TestString:0:*:" + hex(signature) + "\n");
        start(program, dir + "/db", "Bytecode no\nMaxThreads 8\n");
    }

    // With the signatures of `database` and `options`, clamd.conf lines
    // ("MaxThreads 8\n") that come after the bench's own.
    Clamd(const std::string &program, const std::string &dir, const std::string &database,
          const std::string &options)
        : dir_(dir)
    {
        if (make_folders())
            start(program, database, options);
    }

    ~Clamd()
    {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGTERM);
        auto start = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_)
                return;
            struct timespec pause{0, 10 * 1000 * 1000};
            nanosleep(&pause, nullptr);
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }

    Clamd(const Clamd &) = delete;
    Clamd &operator=(const Clamd &) = delete;

    bool ready() const { return ready_; }
    pid_t pid() const { return pid_; }
    const std::string &socket_path() const { return socket_; }
    // The configuration file (clamdscan finds the socket through it).
    const std::string &config_file() const { return conf_; }
    std::string output() const { return vt_test::TempInstall::read_file(dir_ + "/clamd.out"); }

private:
    static void write_text(const std::string &path, const std::string &text)
    {
        FILE *f = fopen(path.c_str(), "w");
        if (f != nullptr) {
            fputs(text.c_str(), f);
            fclose(f);
        }
    }

    bool make_folders()
    {
        socket_ = dir_ + "/clamd.sock";
        conf_ = dir_ + "/clamd.conf";
        return mkdir(dir_.c_str(), 0700) == 0 && mkdir((dir_ + "/tmp").c_str(), 0700) == 0;
    }

    void start(const std::string &program, const std::string &database, const std::string &options)
    {
        write_text(conf_, "LocalSocket " + socket_ + "\n" +
                              "LocalSocketMode 600\n"
                              "DatabaseDirectory " + database + "\n" +
                              "TemporaryDirectory " + dir_ + "/tmp\n" +
                              "Foreground yes\n"
                              "LogSyslog no\n"
                              "LogTime no\n"
                              "SelfCheck 0\n" + options);
        std::string option = "--config-file=" + conf_;
        char *argv[] = {const_cast<char *>(program.c_str()), const_cast<char *>(option.c_str()), nullptr};
        int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
        int out = open((dir_ + "/clamd.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        pid_t parent = getpid();
        pid_ = in >= 0 && out >= 0 ? fork() : -1;
        if (pid_ == 0) {
            // Only async-signal-safe calls from here to exec.
            if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent || dup2(in, 0) < 0 ||
                dup2(out, 1) < 0 || dup2(out, 2) < 0)
                _exit(127);
            execv(program.c_str(), argv);
            _exit(127);
        }
        if (in >= 0)
            close(in);
        if (out >= 0)
            close(out);
        // Loading the signatures takes a moment, a full database minutes on
        // a busy machine; give up when clamd exits or after five minutes.
        auto begin = std::chrono::steady_clock::now();
        while (pid_ > 0 && std::chrono::steady_clock::now() - begin < std::chrono::seconds(300)) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = 0;
                break;
            }
            if (vt_test::wait_for_socket(socket_, 100)) {
                ready_ = true;
                break;
            }
        }
    }

    std::string dir_;
    std::string socket_;
    std::string conf_;
    pid_t pid_ = 0;
    bool ready_ = false;
};

} // namespace vt_bench
