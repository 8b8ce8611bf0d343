// vtregd: keeps the settings tree in memory, serves the registry protocol on
// the socket "vtregd", fires notifications and saves the tree to its file
// every 30 seconds and when it stops.
#include "daemons/vtregd/regd.h"

#include "core/daemon/pid_file.h"
#include "core/daemon/signal_flag.h"
#include "core/log/log_report.h"
#include "core/product/checked_path.h"
#include "core/registry/settings_file.h"
#include "core/registry/xreg_reply.h"
#include "core/settings_store/xs_results.h"
#include "core/text/install_path.h"

#include <vtux/daemon.h>
#include <vtux/gettext.h>
#include <vtux/request.h>
#include <vtux/version.h>

#include <libintl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

// Program state, each a global symbol of the program.
xs_store *reg_tree = nullptr;
char setts_fname[4096];
char *_conf_paths[20];
int _conf_paths_count = 0;
char settings_path_all_unices[4096];
char settings_path_platform[4096];
char vtregd_sock_path[4096];
char vtregd_pidfile_path[4096];
lipc_handle *ipc_server_handle = nullptr;
volatile sig_atomic_t _sepuku_request = 0;

namespace {

constexpr int kMaxConfPaths = 18;
constexpr int kSaveIntervalSeconds = 29;
// Answers wait for a peer's socket only while the peer reads them (the
// local-IPC server's bound): this one thread answers everyone.
constexpr int kReplyTimeoutMs = -1;
// A change to what the file holds is saved within this time (and the file
// written at most this often); a daemon killed outright loses at most the
// changes of the last second.
constexpr int kChangeSaveMs = 1000;

void regd_build_paths()
{
    std::string platform = vt::settings_file();
    if (platform.size() < sizeof settings_path_platform)
        memcpy(settings_path_platform, platform.c_str(), platform.size() + 1);
    // The system-wide file belongs to the standard installation; a relocated
    // one (VT_INSTALL_DIR) keeps to its own folder.
    const char *relocated = getenv("VT_INSTALL_DIR");
    if (relocated == nullptr || *relocated == '\0')
        libversion_sprintf(settings_path_all_unices, sizeof settings_path_all_unices, "/etc/%c/vtsettings.xml",
                           &VTUX_VERSION.info);
    else
        settings_path_all_unices[0] = '\0';
    snprintf(vtregd_sock_path, sizeof vtregd_sock_path, "%s", daemon_sockpath2("vtregd"));
    snprintf(vtregd_pidfile_path, sizeof vtregd_pidfile_path, "%s", daemon_sockpath2("vtregd.pid"));
}

void add_conf_path(const char *path)
{
    if (_conf_paths_count >= kMaxConfPaths || path[0] == '\0')
        return;
    char *copy = strdup(path);
    if (copy != nullptr)
        _conf_paths[_conf_paths_count++] = copy;
}

// Once one user is allowed, a server admits only root, its own user and the
// allowed users. The suite itself runs as the product user and in the
// product group, so the registry keeps admitting them beside the listed
// users, judged by each peer's own credentials as with no list: the list
// only adds users and never shuts the suite out of its own registry.
void allow_local_users()
{
    xmlnode *users = nullptr;
    if (xs_path_get(reg_tree, "/VTUX/Registry/LocalUsers", &users) != 0)
        return;
    for (xmlnode *u = users->child; u != nullptr; u = u->next)
        lipc_ctl(ipc_server_handle, LIPC_CTL_ALLOW_USER, u->name);
    lipc_ctl(ipc_server_handle, LIPC_CTL_KEEP_PRODUCT_IDENTITY, 1);
}

// The rule of the settings file and of every folder from "/" down to it:
// the tree decides what runs, is read and is written as root, so root (or
// the user the daemon runs as) owns each of them and neither group nor
// others may write any, else whoever may write one of them decides.
vt::OwnerRule settings_rule()
{
    return vt::OwnerRule({0, geteuid()}, vt::OwnerRule::kGroupOrOthers);
}

// The folder of the settings file in use, as the check at the load opened
// it: a save goes only to this folder, found again by the check before the
// save (see save_refusal), so that the file is written where it was checked.
vt::unique_fd g_settings_folder;

// Opens and loads one candidate. True when it loaded; else `*why` says why
// not, and a file that exists but was refused or does not load is reported
// on standard error.
bool regd_load_candidate(const char *candidate, std::string *why)
{
    vt::OwnerRule rule = settings_rule();
    vt::checked_path found;
    std::string where;
    vt::OwnerFault fault = vt::open_checked_path(rule, candidate, false, &found, &where);
    int error = errno;
    if (fault == vt::OwnerFault::unopened && error == ENOENT) {
        *why = VT_("missing");
        return false;
    }
    if (fault == vt::OwnerFault::not_file && where == found.path) {
        *why = VT_("not a regular file");
        return false;
    }
    if (fault != vt::OwnerFault::none) {
        *why = vt::trust_refusal(found.path.empty() ? candidate : found.path, false, fault, where, error);
        fprintf(stderr, VT_("Error: refused to load the settings file \"%s\": %s\n"), candidate, why->c_str());
        return false;
    }
    if (strlen(candidate) >= sizeof setts_fname) {
        *why = VT_("its name is too long");
        return false;
    }
    snprintf(setts_fname, sizeof setts_fname, "%s", candidate);
    // Read from the descriptor that was checked; the name places the
    // linked keys' files, as it always did, and each of them passes the
    // rule of the file as it is read.
    std::string link_refusal;
    int rc =
        xs_load_guarded(reg_tree, found.file.get(), 1, setts_fname, vt::checked_link_guard(rule, found, &link_refusal));
    if (rc != 0 && !link_refusal.empty()) {
        *why = link_refusal;
        fprintf(stderr, VT_("Error: refused to load the settings file \"%s\": %s\n"), candidate, why->c_str());
        return false;
    }
    if (rc != 0) {
        // Reported, and never written: only the file that loaded is saved.
        *why = xs_load_error_text(reg_tree, rc);
        fprintf(stderr, VT_("Error: cannot load the settings file \"%s\": %s\n"), setts_fname, why->c_str());
        return false;
    }
    g_settings_folder = std::move(found.folder);
    return true;
}

int regd_load_tree()
{
    reg_tree = xs_alloc();
    if (reg_tree == nullptr) {
        fputs(VT_("Error: insufficient free system resources to start the Registry daemon\n"), stderr);
        return -1;
    }
    std::vector<std::string> reasons;
    for (int i = 0; i < _conf_paths_count; ++i) {
        std::string why;
        if (!regd_load_candidate(_conf_paths[i], &why)) {
            reasons.push_back(why);
            continue;
        }
        regd_count_tree(reg_tree);
        if (LIPC_server_init(&ipc_server_handle, vtregd_sock_path) != VT_OK)
            return static_cast<int>(VT_EFAULT);
        lipc_ctl(ipc_server_handle, LIPC_CTL_CLOSED_CALLBACK, regd_request_gone);
        allow_local_users();
        if (LIPC_server_start(ipc_server_handle) != VT_OK)
            return static_cast<int>(VT_EFAULT);
        return 0;
    }
    setts_fname[0] = '\0';
    // Each file of the list with the reason it was not loaded, last of all:
    // a service manager shows a failed unit's last lines.
    fputs(VT_("The Registry Daemon has failed to load the  registry tree from any of the\n"
              "specified  sources. Please ensure that  at least one of the  files in the\n"
              "list below is accessible  for reading and writing to the  Registry Daemon:\n"
              "a regular file holding a well-formed settings tree, which root owns and\n"
              "neither group nor others may write, in folders that are root's and closed\n"
              "to them in the same way.\n\n"),
          stderr);
    fputs(VT_("NOTE: you can specify additional search paths via the '-c' and '--config'\n"
              "command-line options.  Please refer to the 'vtregd' man page for detailed\n"
              "information on these options.\n"),
          stderr);
    fputs(VT_("Search paths:\n"), stderr);
    for (int i = 0; i < _conf_paths_count; ++i)
        fprintf(stderr, "  %s: %s\n", _conf_paths[i], reasons[static_cast<size_t>(i)].c_str());
    return static_cast<int>(VT_EFAULT);
}

// Read once per request; the saves are timed in seconds, so the coarse clock
// (a few milliseconds fine, and cheaper to read) is enough.
long long ms_now()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Why the settings file may not be written now, or the empty text: the
// file and its folders are checked again, since anyone who could write one
// of them since the load could have put their own content there, and a save
// over the file would hide that (it would be root's and closed again). The
// folder the path leads to must be the one the load checked; as every
// folder on the way is root's and closed, nobody else can change where the
// path leads between this check and the save. A file that has gone is
// written anew, in the folder it was loaded from. `*now` is the check, for
// the linked keys' files, which the save reaches below its folder.
std::string save_refusal(vt::checked_path *now)
{
    vt::OwnerRule rule = settings_rule();
    std::string where;
    vt::OwnerFault fault = vt::open_checked_path(rule, setts_fname, true, now, &where);
    if (fault != vt::OwnerFault::none)
        return vt::trust_refusal(now->path.empty() ? setts_fname : now->path, false, fault, where, errno) +
               VT_("; it is left as it is");
    struct stat held {};
    struct stat found {};
    if (fstat(g_settings_folder.get(), &held) != 0 || fstat(now->folder.get(), &found) != 0 ||
        held.st_dev != found.st_dev || held.st_ino != found.st_ino)
        return VT_("its folder is no longer the one it was loaded from; it is left as it is");
    return "";
}

// Saves the tree; a failure is logged through the logger daemon once until
// a save succeeds again, and the changes stay marked for the next try.
void save_tree(bool *failing)
{
    regd_tree_changed = false;
    vt::checked_path now;
    std::string reason = save_refusal(&now);
    if (reason.empty()) {
        // A linked file that others may now write is not written over.
        const xs_link_guard guard = vt::checked_link_guard(settings_rule(), now);
        int rc = regd_save_tree(reg_tree, setts_fname, &guard);
        if (rc == 0) {
            *failing = false;
            return;
        }
        char err[1024];
        reason = xse_errstr(reg_tree, rc, err, sizeof err);
    }
    regd_tree_changed = true;
    if (*failing)
        return;
    *failing = true;
    std::string text = std::string("cannot save the settings file \"") + setts_fname + "\": " + reason;
    fprintf(stderr, "%s\n", text.c_str());
    log_report(LOG_MSG_ERROR, text);
}

int regd_loop()
{
    long long last_save = ms_now();
    bool failing = false;
    lipc_connection *held = nullptr;
    std::vector<unsigned char> reply;
    // Notifications that slow watchers did not take at once go out from here.
    std::atomic<bool> stop_flusher{false};
    std::thread flusher([&stop_flusher] {
        while (!stop_flusher.load())
            regd_wait_for_backlog(regd_flush_outboxes() ? 5 : 200);
    });
    while (!vt::flag_raised(&_sepuku_request)) {
        long long since = ms_now() - last_save;
        if ((regd_tree_changed && since >= kChangeSaveMs) || since > kSaveIntervalSeconds * 1000LL) {
            save_tree(&failing);
            last_save = ms_now();
            since = 0;
        }
        if (held != nullptr) {
            LIPC_server_destroy_request(ipc_server_handle, held);
            held = nullptr;
        }
        int wait_ms = regd_tree_changed ? static_cast<int>(std::max(1LL, kChangeSaveMs - since)) : 1000;
        uint32_t zero1 = 0, zero2 = 0, length = 0;
        void *payload = nullptr;
        core_error_code rc =
            LIPC_server_recv_request(ipc_server_handle, &held, &zero1, &zero2, &payload, &length, wait_ms);
        if (rc == VT_ETIMEOUT)
            continue;
        if (rc != VT_OK)
            break;
        reply.clear();
        if (regd_handle_payload(reg_tree, payload, length, ipc_server_handle, held, &reply)) {
            core_error_code sent = LIPC_server_send_request_reply(ipc_server_handle, held, nullptr, reply.data(),
                                                                  static_cast<uint32_t>(reply.size()), kReplyTimeoutMs);
            // A placement keeps its connection; it is released when a
            // notification can no longer be delivered, or at the end.
            if (sent == VT_OK && regd_holds_placement(ipc_server_handle, held))
                held = nullptr;
        }
    }
    if (held != nullptr)
        LIPC_server_destroy_request(ipc_server_handle, held);
    stop_flusher.store(true);
    flusher.join();
    LIPC_server_stop(ipc_server_handle);
    LIPC_server_uninit(ipc_server_handle);
    ipc_server_handle = nullptr;
    save_tree(&failing);
    xs_free(reg_tree);
    reg_tree = nullptr;
    return 0;
}

int regd_start(daemon_option *)
{
    daemon_set_notification_var(&_sepuku_request);
    int rc = regd_load_tree();
    if (rc != 0)
        return rc;
    daemon_detach();
    return regd_loop();
}

int regd_debug(daemon_option *)
{
    // Before the socket and the settings file: beside a running instance
    // it would take over the one and overwrite the other.
    if (int taken = vt::take_pid_file(getpid()); taken != 0)
        return taken;
    daemon_set_notification_var(&_sepuku_request);
    daemon_catch_keyboard();
    int rc = regd_load_tree();
    if (rc != 0)
        return rc;
    return regd_loop();
}

} // namespace

int vtregd_main(int argc, char **argv)
{
    // Its own lines (a failed save, refused connections) carry its name.
    liblogng_set_source(LOG_SRC_VTREGD);
    regd_build_paths();
    setlocale(LC_ALL, "");
    bindtextdomain("vtcommon", (vt::install_path() + "/var/locale").c_str());
    textdomain("vtcommon");

    std::vector<char *> args;
    std::vector<std::string> files;
    if (!regd_parse_config_args(argc, argv, &args, &files))
        return -1;
    for (const auto &f : files)
        add_conf_path(f.c_str());
    add_conf_path(settings_path_all_unices);
    add_conf_path(settings_path_platform);

    char name[1024];
    libversion_sprintf(name, sizeof name, VT_("%c %n"), &VTUX_VERSION.info);
    core_error_code rc = daemon_init(static_cast<int>(args.size()) - 1, args.data(), name, vtregd_pidfile_path, 1);
    if (rc != VT_OK) {
        fputs(VT_("Daemon initialisation failed\n"), stderr);
        return static_cast<int>(rc);
    }
    daemon_set_stop_timeout(15);
    daemon_set_version_info(&VTUX_VERSION.info);
    char config_help[4096 + 128];
    snprintf(config_help, sizeof config_help, VT_("Specify a configuration file to be used (default: %s)"),
             settings_path_platform);
    daemon_add_option("-s;--start", VT_("Create a daemon process"), regd_start, 1);
    daemon_add_option("-k;--stop", VT_("Stop the daemon process"), nullptr, 4);
    daemon_add_option("-d;--debug", VT_("Start the process in debug mode"), regd_debug, 16);
    daemon_add_option("-h;--help", VT_("Show this help"), nullptr, 128);
    daemon_add_option("-V;--version", VT_("Print version information"), nullptr, 2);
    daemon_add_option("-c;--config=file", config_help, nullptr, 0);
    int status = daemon_run();
    daemon_uninit();
    for (int i = 0; i < _conf_paths_count; ++i)
        free(_conf_paths[i]);
    return status;
}

int main(int argc, char **argv)
{
    return vtregd_main(argc, argv);
}
