// The installation under test: staged by the build's own install step (or
// one given with --stage), its default settings file with what the run
// adds, the log folder on a small file system of its own (the database
// beside it, so that a full log disk leaves the rows that tell of the plain
// log's losses), the stand-ins of the outside world on loopback, and the
// daemons in the documented order. The scan daemon runs the installed
// engine: the module over libclamav with a signature database the run
// writes, where the build has it, else the stand-in engine.
#include "bench/soak/soak.h"

#include "agent-framework/config/agent_config.h"

#include <agentfw/agent_link.h>
#include <agentfw/exceptions.h>
#include <vtux/xsettings.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace soak {

namespace {

const std::string kLogger = "/VTUX/LoggerDaemon/";
const std::string kMessages = kLogger + "Config/Messages/Enum/";
const std::string kGlobal = kLogger + "Config/GlobalPluginSettings/";
const std::string kTuning = kLogger + "Config/PerformanceTunning/";
#if defined(VT_SOAK_ENGINE_MODULE)
const char kSignatures[] = "var/lib/soak-signatures";
#endif
// Large enough for the logs of a long run, small enough to fill in a moment.
const char kLogFolderSize[] = "size=256m,mode=0750";

bool link_program(const std::string &from, const std::string &to)
{
    unlink(to.c_str());
    return symlink(from.c_str(), to.c_str()) == 0;
}

// Replaces `to` with the bytes of `from`; false when `from` is empty or
// missing or `to` cannot be written.
bool copy_file(const std::string &from, const std::string &to)
{
    std::string bytes = vt_test::TempInstall::read_file(from);
    FILE *f = fopen(to.c_str(), "wb");
    bool written = f != nullptr && !bytes.empty() && fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    if (f != nullptr)
        written = fclose(f) == 0 && written;
    return written;
}

} // namespace

Suite::Suite(const Options &options) : options_(options) {}

Suite::~Suite()
{
    stop();
    daemons_.clear();
    mgmt_.reset();
    if (no_diskfull_.empty())
        umount2(path("var/log").c_str(), MNT_DETACH);
}

Daemon *Suite::daemon(const std::string &name)
{
    for (Daemon &d : daemons_)
        if (d.name == name)
            return &d;
    return nullptr;
}

std::string Suite::stage()
{
    // The agent's message queue is keyed by the installation folder: the
    // key is held so that agents of tests running beside never share it.
    temp_ = std::make_unique<vt_test::TempInstall>(std::initializer_list<int>{AGENT_IPC_KEY_ID});
    if (options_.stage.empty()) {
        root_ = temp_->root();
        printf("staging a fresh installation in %s\n", root_.c_str());
        fflush(stdout);
        vt_test::RunResult r =
            vt_test::run_program({VT_SOAK_CMAKE, "--install", options_.build.empty() ? VT_SOAK_BUILD_DIR : options_.build,
                                  "--prefix", root_},
                                 {}, 600000);
        if (r.status != 0)
            return "staging failed: " + r.err;
    } else {
        root_ = options_.stage;
        setenv("VT_INSTALL_DIR", root_.c_str(), 1);
    }
    // Written over the staged file, which keeps its mode.
    for (const auto &[relative, file] : options_.replace)
        if (!copy_file(file, path(relative)))
            return "cannot put " + file + " in place of the staged " + relative;
    std::string scan = path("var/lib/scan");
    mkdir(scan.c_str(), 0755);
    mkdir((scan + "/Plugins").c_str(), 0755);
#if defined(VT_SOAK_ENGINE_MODULE)
    // The installed module, with one signature: the test virus. A real
    // database would spend a short run loading it at every engine switch.
    mkdir(path(kSignatures).c_str(), 0755);
    FILE *db = fopen(path(std::string(kSignatures) + "/soak.ndb").c_str(), "wb");
    if (db == nullptr)
        return "cannot write the signature database";
    fprintf(db, "%s:0:*:", kSignatureName);
    for (unsigned char c : test_virus())
        fprintf(db, "%02x", c);
    fprintf(db, "\n");
    fclose(db);
#else
    if (!copy_file(std::string(VT_TEST_LIB_DIR) + "/vtcore.so", scan + "/vtcore.so"))
        return "cannot put the build's stand-in engine in place";
#endif
    FILE *f = fopen((scan + "/Plugins/update.txt").c_str(), "wb");
    if (f != nullptr) {
        fputs("Engine signatures\r\nVersion: 5.001 build\n", f);
        fclose(f);
    }
    // Both editions installed: the mail and file daemon stand-ins, and
    // their marks that the management plug-in of the logger reads.
    FILE *mark = fopen(path("var/mail.inf").c_str(), "wb");
    if (mark != nullptr)
        fclose(mark);
    mark = fopen(path("var/samba.inf").c_str(), "wb");
    if (mark != nullptr)
        fclose(mark);
    if (!link_program(VT_TEST_BIN_DIR "/vtmaild", program("vtmaild")) ||
        !link_program(VT_TEST_BIN_DIR "/vtfiled", program("vtfiled")))
        return "cannot install the edition stand-ins";
    for (const char *dir : {"var/lib/avx", "var/tmp", "var/vtem", "var/db", "srv"})
        mkdir(path(dir).c_str(), 0755);
    return {};
}

void Suite::mount_log_folder()
{
    // Private mounts: the driver left the machine's mount namespace when it
    // started (main), so nothing mounted here is seen outside.
    std::string folder = path("var/log");
    mkdir(folder.c_str(), 0750);
    if (!options_.no_namespace.empty()) {
        no_diskfull_ = options_.no_namespace;
        return;
    }
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        no_diskfull_ = std::string("no private mount namespace: ") + strerror(errno);
        return;
    }
    if (mount("soak-log", folder.c_str(), "tmpfs", 0, kLogFolderSize) != 0)
        no_diskfull_ = std::string("cannot mount a tmpfs on the log folder: ") + strerror(errno);
}

bool Suite::fill_log_folder()
{
    int fd = open(path("var/log/.soak-fill").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    static const std::string chunk(1 << 20, 'f');
    ssize_t n;
    while ((n = write(fd, chunk.data(), chunk.size())) > 0) {
    }
    // The last pages: a short write stops the loop above before ENOSPC.
    while (write(fd, chunk.data(), 4096) > 0) {
    }
    while (write(fd, chunk.data(), 1) > 0) {
    }
    bool full = errno == ENOSPC;
    close(fd);
    return full;
}

void Suite::free_log_folder()
{
    unlink(path("var/log/.soak-fill").c_str());
}

std::string Suite::write_settings()
{
    const std::string file = path("etc/vtsettings.xml");
    xs_store *s = xs_alloc();
    if (s == nullptr || xs_load_from_file(s, file.c_str(), 1) != 0) {
        xs_free(s);
        return "cannot read " + file;
    }
    const std::string smtp_server = "127.0.0.1:" + std::to_string(smtp_->port());
    std::vector<std::pair<std::string, std::string>> keys = {
        {kLogger + "Plugins/Enum/tablelog", ""},
        {kLogger + "Plugins/Enum/smtp", ""},
        {kLogger + "Plugins/Enum/vtem", ""},
        {kGlobal + "smtp/Servers/" + smtp_server, ""},
        {kGlobal + "smtp/MailFrom", "alerts@vantrel.test"},
        {kGlobal + "smtp/Timeout", "10"},
        {kMessages + "*.virus/smtp", "y"},
        {kMessages + "*.virus/smtp/DestEmails", ""},
        {kMessages + "*.*/vtem", "y"},
        {kGlobal + "tablelog/Backends/sqlite/Path", database()},
        {kTuning + "MsgQTTL", std::to_string(kQueueTtlSeconds)},
        {kTuning + "MsgQGCCycle", "5"},
        {"/VTUX/Agents/Enterprise/EnterpriseAgentEnabled", "y"},
        // The failure counts date the watchdog's recoveries of reports.
        {"/VTUX/WatchDog/EnableFailureCount", "y"},
        {"/VTUX/UpraDaemon/UpdateLocations/avx", path("var/lib/avx")},
        // The product's own server would be outside: the stand-in takes its place.
        {"/VTUX/UpraDaemon/UpdateServers/Default/Host", updates_->address()},
        {"/VTUX/ScanDaemon/Core", path("var/lib/scan/vtcore.so")},
        {"/VTUX/ScanDaemon/Plugins", path("var/lib/scan/Plugins")},
#if defined(VT_SOAK_ENGINE_MODULE)
        {"/VTUX/ScanDaemon/Database", path(kSignatures)},
#endif
    };
    for (const std::string &address : kAlertAddresses)
        keys.push_back({kMessages + "*.virus/smtp/DestEmails/" + address, ""});
    // The database takes what the plain log takes but the debugging lines.
    for (const char *kind : {"info", "error", "virus", "spam", "cf", "newver", "newpatch"}) {
        const std::string spec = kMessages + "*." + kind + "/tablelog";
        keys.push_back({spec, "y"});
        keys.push_back({spec + "/ActiveBackends", ""});
        keys.push_back({spec + "/ActiveBackends/sqlite", "y"});
    }
    int rc = 0;
    for (const auto &k : keys)
        rc = rc != 0 ? rc : xs_set_string(s, k.first.c_str(), k.second.c_str());
    rc = rc != 0 ? rc : xs_save_to_file(s, file.c_str());
    xs_free(s);
    if (rc != 0)
        return "cannot write " + file;
    updates_->install_public_key(root_);
    return {};
}

// The agent names in its debug log every event it takes from its link:
// the events check follows each event the logger made to the agent.
std::string Suite::trace_agent_link()
{
    const std::string file = path("etc/vtemagentd.xml");
    const std::wstring wide(file.begin(), file.end());
    CEnterpriseAgentConfiguration config;
    try {
        config.Load(wide.c_str());
    } catch (const Exception &) {
        return "cannot read " + file;
    }
    bool set = false;
    for (CDebugChannel &channel : config.Channels)
        if (channel.number == kLinkTraceChannel)
            set = channel.active = true;
    if (!set)
        config.Channels.push_back({kLinkTraceChannel, true, L"link"});
    if (config.SaveTo(wide.c_str(), ConfigSaveOptions{}, true) != ConfigWriteStatus::kOk)
        return "cannot write " + file;
    return {};
}

std::string Suite::start()
{
    std::string failed = stage();
    if (!failed.empty())
        return failed;
    mount_log_folder();
    // Crashes leave their traces inside the installation: the daemons work
    // in the driver's folder (and the watchdog's restarts in its), and a
    // sanitizer build writes its reports beside the logs of the run. The
    // address sanitizer's quarantine, which holds memory freed back from
    // reuse, stays empty: resident memory then says what a process holds,
    // as in a build without it, so that the resource rows judge it (every
    // access to freed memory is still caught until that memory is reused).
    if (chdir(root_.c_str()) != 0)
        return "cannot work in " + root_;
    struct rlimit cores {RLIM_INFINITY, RLIM_INFINITY};
    setrlimit(RLIMIT_CORE, &cores);
    for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
        const char *old = getenv(name);
        std::string value = std::string(old != nullptr ? old : "") + (old != nullptr && *old ? ":" : "") +
                            "log_path=" + path("var/tmp/sanitizer");
        if (strcmp(name, "ASAN_OPTIONS") == 0)
            value += ":quarantine_size_mb=0";
        setenv(name, value.c_str(), 1);
    }
    smtp_ = std::make_unique<vt_test::SmtpServer>();
    updates_ = std::make_unique<vt_test::UpdateServer>("avx");
    updates_->publish({{'+', "signatures.dat", "soak signatures 1"}}, 1);
    mgmt_ = std::make_unique<vt_test::MgmtServer>();
    vt_test::MgmtScript script;
    script.keep_attachment_data = true;
    mgmt_->set_script(script);
    mgmt_->start(0);
    mgmt_port_ = mgmt_->port();
    failed = write_settings();
    if (!failed.empty())
        return failed;

    auto add = [&](const std::string &name, const std::string &socket, bool driver_restarts) {
        Daemon d;
        d.name = name;
        d.process = std::make_unique<vt_test::DaemonProcess>(*temp_, program(name), socket, name + ".pid");
        d.process->set_patience(60000);
        d.driver_restarts = driver_restarts;
        daemons_.push_back(std::move(d));
    };
    add("vtregd", "vtregd", true);
    add("vtlogd", "vtlogd", false);
    add("vtmond", "vtmond", true);
    add("vtscand", "vtscand", false);
    add("vtuprad", "", false);
    add("vtemagentd", "", true);
    add("vtemclientd", "", false);
    add("vtfiled", "vtfiled", false);

    for (Daemon &d : daemons_) {
        if (d.name == "vtemagentd") {
            // Set up as the guide says: the server and the switch through
            // the console, then the agent before the client.
            for (const std::vector<std::string> &words :
                 {std::vector<std::string>{"vtem", "host", "127.0.0.1:" + std::to_string(mgmt_port_)},
                  std::vector<std::string>{"vtem", "enable", "y"}}) {
                vt_test::RunResult r = console(words);
                if (r.status != 0)
                    return "vtsafe " + words[1] + " failed: " + r.out + r.err;
            }
            failed = trace_agent_link();
            if (!failed.empty())
                return failed;
        }
        vt_test::RunResult r = d.process->start();
        if (r.status != 0)
            return d.name + " did not start: " + r.out + r.err;
    }
    return {};
}

void Suite::stop()
{
    for (auto d = daemons_.rbegin(); d != daemons_.rend(); ++d) {
        // A daemon left stopped by a fault must go on to be stopped.
        if (pid_t p = d->process->pid(); p > 0)
            kill(p, SIGCONT);
        if (d->process->running())
            d->process->stop();
    }
}

vt_test::RunResult Suite::console(const std::vector<std::string> &words, int timeout_ms) const
{
    std::vector<std::string> argv{program("vtsafe")};
    argv.insert(argv.end(), words.begin(), words.end());
    return vt_test::run_program(argv, {"LANG=C", "LC_ALL=C"}, timeout_ms);
}

std::vector<std::string> Suite::crash_files() const
{
    std::vector<std::string> found;
    for (const std::string &file : files_below(root_)) {
        std::string name = file.substr(file.rfind('/') + 1);
        if (name == "core" || name.rfind("core.", 0) == 0 || name.rfind("sanitizer.", 0) == 0)
            found.push_back(file);
    }
    return found;
}

} // namespace soak
