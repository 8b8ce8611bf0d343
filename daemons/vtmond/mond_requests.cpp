// The request server of the watchdog: watch requests keep a daemon's
// connection, whose loss restarts the daemon; malfunction reports are
// queued per daemon and handled by one recovery thread per daemon
// (mond_recover), which answers in the daemon's place.
#include "daemons/vtmond/mond.h"
#include "core/product/owner_rule.h"

#include "core/base/error_table.h"
#include "core/base/full_io.h"
#include "core/base/ownership.h"
#include "core/base/replace_file.h"
#include "core/ipc/lipc_connection.h"
#include "core/ipc/request_owner.h"
#include "protection/clients/scan/scan_protocol.h"

#include <vtux/daemon.h>
#include <vtux/liblog.h>
#include <vtux/request.h>

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

int mond_forward_timeout_ms = 120000;

namespace {

// Answers wait for a peer's socket only while the peer reads them (the
// local-IPC server's bound), so that one that does not read holds up no
// other daemon's report.
constexpr int kReplyWait = -1;
constexpr int kSlots = 32;
// The mail client's mail path. The sender and recipients come under the ids
// the scan protocol names; mail requests carry them under the same ones.
constexpr uint32_t kParamMail = 0x0200;
using Clock = std::chrono::steady_clock;

struct mond_watch {
    lipc_connection *connection;
    mond_daemon *daemon;
    mond_watch *next;
    Clock::time_point last_seen; // of the latest heartbeat on the connection
    pid_t process;               // that watches: the connection's peer
};

// A daemon an earlier watchdog watched, awaited until its watch request
// comes (it holds a use of the table), and its process then.
struct awaited_daemon {
    mond_daemon *daemon;
    Clock::time_point since;
    pid_t process;
};

struct RequestState {
    std::mutex lock; // slots, their count, the watch list and the awaited daemons
    mond_report *slots[kSlots] = {};
    int busy = 0;
    mond_watch *watches = nullptr;
    std::vector<awaited_daemon> awaited;
    // The names kept in kWatchedFile: every daemon that has watched and not
    // said goodbye; `watched_dirty` until the file holds them.
    std::set<std::string> watched_names;
    bool watched_dirty = false;
    lipc_handle *server = nullptr;
    bool quarantine_all = false;
};

// Daemons watched across restarts of the watchdog. A daemon whose watch
// connection an earlier instance held cannot reach this one at once (its
// heartbeat comes once a second), and when it ends meanwhile no connection
// closes here. So the names of the daemons that watch are kept in this
// file of the socket folder (it goes with the folder at a reboot, when
// nothing runs any more) until each says goodbye.
constexpr const char *kWatchedFile = "vtmond.watched";
std::mutex g_watched_write; // one writer of the file at a time

RequestState g_req;

void release_request(mond_report *r)
{
    if (r->server != nullptr && r->request != nullptr)
        LIPC_server_destroy_request(r->server, r->request);
    r->request = nullptr;
}

void send_kept_reply(mond_report *r)
{
    if (r->replied || r->server == nullptr || r->request == nullptr)
        return;
    LIPC_server_send_request_reply(r->server, r->request, nullptr, r->reply.empty() ? nullptr : r->reply.data(),
                                   static_cast<uint32_t>(r->reply.size()), kReplyWait);
}

void mond_recovery_thread(mond_report *r)
{
    while (r != nullptr) {
        mond_recover(r, g_req.quarantine_all);
        send_kept_reply(r);
        release_request(r);
        mond_report *next;
        {
            std::lock_guard<std::mutex> lock(g_req.lock);
            next = r->next;
            g_req.slots[r->slot] = next;
            if (next == nullptr)
                g_req.busy--;
            // Given back together with the count, so that a shutdown that
            // finds no busy slot finds no use of the table held either.
            mond_release_daemon(r->daemon->name.c_str());
        }
        delete r;
        r = next;
    }
}

mond_watch *find_watch(const mond_daemon *d)
{
    for (mond_watch *w = g_req.watches; w != nullptr; w = w->next)
        if (strcasecmp(w->daemon->name.c_str(), d->name.c_str()) == 0)
            return w;
    return nullptr;
}

// Ends the wait for an awaited daemon that watches now (request lock held).
void stop_awaiting(const mond_daemon *d)
{
    auto it = std::find_if(g_req.awaited.begin(), g_req.awaited.end(),
                           [d](const awaited_daemon &a) { return a.daemon == d; });
    if (it == g_req.awaited.end())
        return;
    mond_release_daemon(it->daemon->name.c_str());
    g_req.awaited.erase(it);
}

// Keeps a name in the file of watched daemons, or drops it (request lock
// held); save_watched() writes the change.
void note_watched(const mond_daemon *d, bool watched)
{
    bool changed = watched ? g_req.watched_names.insert(d->name).second : g_req.watched_names.erase(d->name) > 0;
    g_req.watched_dirty = g_req.watched_dirty || changed;
}

// Writes the names of the watched daemons when they changed (without the
// request lock: it is file work).
void save_watched()
{
    std::lock_guard<std::mutex> writing(g_watched_write);
    std::string text;
    {
        std::lock_guard<std::mutex> lock(g_req.lock);
        if (!g_req.watched_dirty)
            return;
        g_req.watched_dirty = false;
        for (const std::string &name : g_req.watched_names)
            text += name + "\n";
    }
    char path[4096] = "";
    if (daemon_sockpath(kWatchedFile, path, sizeof path) != VT_OK ||
        !vt::replace_file(path, text.data(), text.size(), 0644))
        mond_log(LOG_MSG_ERROR, nullptr, "failed to write \"%s\": %s", path, strerror(errno));
}

// Called with the request lock held; the replies are sent after it is let
// go, since the server's own lock may not be taken under it.
core_error_code mond_watch_request(mond_report *r, uint32_t state, const char **answer)
{
    if (state != 0) {
        stop_awaiting(r->daemon);
        if (mond_watch *known = find_watch(r->daemon)) {
            if (known->connection == r->request)
                known->last_seen = Clock::now();
            mond_release_daemon(r->daemon->name.c_str());
            *answer = "Ok, I've got me eye on you";
            return VT_OK;
        }
        auto *w = new (std::nothrow)
            mond_watch{r->request, r->daemon, g_req.watches, Clock::now(), static_cast<pid_t>(r->request->peer_pid)};
        if (w == nullptr) {
            mond_release_daemon(r->daemon->name.c_str());
            *answer = "Sorry, something went wrong";
            return VT_ENOMEM;
        }
        g_req.watches = w;
        note_watched(r->daemon, true);
        *answer = "Ok, I've got me eye on you";
        return VT_OK;
    }
    core_error_code rc = VT_ENOENT;
    *answer = "Dude, I don't know who you are";
    for (mond_watch **p = &g_req.watches; *p != nullptr; p = &(*p)->next) {
        if (strcasecmp((*p)->daemon->name.c_str(), r->daemon->name.c_str()) != 0)
            continue;
        mond_watch *w = *p;
        *p = w->next;
        note_watched(w->daemon, false);
        mond_release_daemon(w->daemon->name.c_str());
        delete w;
        *answer = "Ok, you can go now";
        rc = VT_OK;
        break;
    }
    mond_release_daemon(r->daemon->name.c_str());
    return rc;
}

// A watched daemon's connection closed (the daemon ended without saying
// goodbye; `error` VT_EDISCONNECTED), or its heartbeat stopped (it hangs,
// so its stop may end in SIGKILL; VT_ETIMEOUT). It is restarted on a
// thread of its own: a lost connection is noticed on the server's listener
// with the server locked. The lines name the error, so that the log tells
// a crash from a hang. All this is about `process` (0: not known): a
// daemon that runs as another process by now was started again since,
// and is left alone (it watches anew).
void restart_watched(mond_daemon *d, pid_t process, int stop_flags, core_error_code error)
{
    const char *name = d->name.c_str();
    const auto code = static_cast<int32_t>(error);
    std::unique_lock<std::mutex> one_at_a_time(d->recovering);
    pid_t holder = 0;
    const mond_pid_state state = mond_pid_file_state(d, &holder);
    const bool replaced = (state == mond_pid_state::held || state == mond_pid_state::stopping) && holder != 0 &&
                          process != 0 && holder != process;
    if (replaced || mond_stopped_in_order(d)) {
        // nothing to recover: started again since, or stopped in order
    } else if (mond_stop_by_name(name, stop_flags) != VT_OK) {
        mond_log(LOG_MSG_ERROR, d, "Daemon %s is malfunctioning (%d - %s) and could not be restarted", name, code,
                 mond_error_name(code));
    } else {
        mond_log(LOG_MSG_ERROR, d, "Daemon %s is malfunctioning (%d - %s). Attempting to recover...", name, code,
                 mond_error_name(code));
        if (mond_start_daemon(name, 0) != VT_OK)
            mond_log(LOG_MSG_ERROR, d, "Daemon %s is malfunctioning (%d - %s) and could not be restarted", name,
                     code, mond_error_name(code));
        else
            mond_log_held(d);
    }
    one_at_a_time.unlock();
    mond_release_daemon(name);
    std::lock_guard<std::mutex> lock(g_req.lock);
    g_req.busy--;
}

// Starts restart_watched for a daemon whose use of the table the caller
// hands over, after counting it busy (under the request lock) so that
// updates and the shutdown wait for it.
void spawn_restart(mond_daemon *d, pid_t process, int stop_flags, core_error_code error)
{
    try {
        std::thread(restart_watched, d, process, stop_flags, error).detach();
    } catch (...) {
        mond_release_daemon(d->name.c_str());
        std::lock_guard<std::mutex> lock(g_req.lock);
        g_req.busy--;
    }
}

} // namespace

const char *mond_error_name(int32_t error)
{
    static const char *const names[] = {"timeout",
                                        "out of memory",
                                        "connection is in progress",
                                        "invalid argument",
                                        "again",
                                        "bad file descriptor",
                                        "connection refused",
                                        "broken pipe",
                                        "file exists",
                                        "file not found",
                                        "operation aborted",
                                        "operation cancelled",
                                        "memory fault",
                                        "invalid socket",
                                        "permission denied",
                                        "operation would block",
                                        "disconnected"};
    if (error <= -2 && error >= -18)
        return names[-error - 2];
    // What reporters send today: a core_error_code, named from the one
    // table of codes.
    const vt::error_entry *entry = error != 0 ? vt::error_entry_of(static_cast<core_error_code>(error)) : nullptr;
    return entry != nullptr ? entry->name : "unknown error";
}

core_error_code mond_requests_init(lipc_handle *server, bool quarantine_all)
{
    g_req.server = server;
    g_req.quarantine_all = quarantine_all;
    return VT_OK;
}

void mond_requests_uninit()
{
    g_req.server = nullptr;
}

int mond_busy_slots()
{
    std::lock_guard<std::mutex> lock(g_req.lock);
    return g_req.busy;
}

core_error_code mond_reply(mond_report *r, const char *format, ...)
{
    if (r->server == nullptr || r->request == nullptr)
        return VT_EINVAL;
    char text[2048];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    request_node *root = nullptr;
    if (requestInitRoot(&root) != VT_OK)
        return VT_EUNKNOWN;
    vt::request_tree tree(root);
    if (requestAddParameter(root, REQUEST_PARAM_VERDICT, text) != VT_OK)
        return VT_EUNKNOWN;
    void *bytes = nullptr;
    uint32_t length = 0;
    if (requestSaveTree(root, &bytes, &length) != VT_OK)
        return VT_EUNKNOWN;
    core_error_code rc = LIPC_server_send_request_reply(r->server, r->request, nullptr, bytes, length, kReplyWait);
    free(bytes);
    if (rc != VT_OK)
        return VT_EUNKNOWN;
    r->replied = true;
    return VT_OK;
}

core_error_code mond_handle_request(mond_report *r)
{
    core_error_code rc = VT_OK;
    request_node *root = nullptr;
    core_error_code loaded = requestLoadTree(&root, r->payload, static_cast<int32_t>(r->payload_len));
    vt::request_tree tree(root);
    std::string tag;
    mond_daemon *d = nullptr;
    if (loaded != VT_OK || !mond_text_param(root, REQUEST_PARAM_DAEMON_TAG, tag))
        rc = VT_EINVAL;
    bool alternate = false, quiet = false;
    size_t skip = 0;
    while (skip < tag.size() && (tag[skip] == '@' || tag[skip] == '#')) {
        alternate |= tag[skip] == '@';
        quiet |= tag[skip] == '#';
        skip++;
    }
    if (rc == VT_OK) {
        d = mond_find_daemon(tag.c_str() + skip);
        if (d == nullptr)
            rc = VT_ENOENT;
    }
    if (rc == VT_OK) {
        d->no_alternate = !alternate;
        d->quiet = quiet;
        r->daemon = d;
        uint32_t state = 0;
        if (requestGetParameter(root, REQUEST_PARAM_WATCH_STATE, &state, sizeof state) == VT_OK) {
            const char *answer = nullptr;
            {
                std::lock_guard<std::mutex> lock(g_req.lock);
                rc = mond_watch_request(r, state, &answer);
            }
            save_watched();
            mond_reply(r, "%s", answer);
            release_request(r);
            delete r;
            return rc;
        }
        uint32_t error = 0;
        if (requestGetParameter(root, REQUEST_PARAM_TRANSPORT_ERROR, &error, sizeof error) != VT_OK) {
            rc = VT_EINVAL;
        } else {
            r->error = static_cast<int32_t>(error);
            uint32_t process = 0;
            if (requestGetParameter(root, REQUEST_PARAM_DAEMON_PROCESS, &process, sizeof process) == VT_OK &&
                process <= static_cast<uint32_t>(INT32_MAX))
                r->process = static_cast<pid_t>(process);
            uint32_t id = strcasecmp(d->name.c_str(), "vtscand") == 0 ? scan_protocol::kPath : kParamMail;
            r->has_object_path = mond_text_param(root, id, r->object_path);
        }
    }
    if (rc == VT_OK) {
        std::lock_guard<std::mutex> lock(g_req.lock);
        int free_slot = -1;
        for (int i = 0; i < kSlots && r->slot < 0; i++) {
            mond_report *head = g_req.slots[i];
            if (head == nullptr) {
                if (free_slot < 0)
                    free_slot = i;
                continue;
            }
            if (strcasecmp(head->daemon->name.c_str(), d->name.c_str()) == 0) {
                mond_report *tail = head;
                while (tail->next != nullptr)
                    tail = tail->next;
                tail->next = r;
                r->slot = i;
            }
        }
        if (r->slot < 0) {
            if (free_slot < 0) {
                rc = VT_EUNKNOWN;
            } else {
                r->slot = free_slot;
                g_req.slots[free_slot] = r;
                g_req.busy++;
                try {
                    std::thread(mond_recovery_thread, r).detach();
                } catch (...) {
                    g_req.slots[free_slot] = nullptr;
                    g_req.busy--;
                    r->slot = -1;
                    rc = VT_EUNKNOWN;
                }
            }
        }
    }
    if (rc != VT_OK) {
        if (d != nullptr)
            mond_release_daemon(d->name.c_str());
        mond_reply(r, "internal error");
        release_request(r);
        delete r;
    }
    return rc;
}

void mond_client_gone(lipc_handle *, lipc_connection *connection)
{
    mond_daemon *d = nullptr;
    pid_t process = 0;
    {
        std::lock_guard<std::mutex> lock(g_req.lock);
        for (mond_watch **p = &g_req.watches; *p != nullptr; p = &(*p)->next) {
            if ((*p)->connection != connection)
                continue;
            mond_watch *w = *p;
            *p = w->next;
            d = w->daemon;
            process = w->process;
            delete w;
            break;
        }
        if (d == nullptr)
            return;
        d->watch_losses++;
        // Counted as a running recovery so that updates and the shutdown
        // wait for it.
        g_req.busy++;
    }
    spawn_restart(d, process, 0, VT_EDISCONNECTED);
}

uint32_t mond_watch_losses(const char *name)
{
    mond_daemon *d = mond_find_daemon(name);
    if (d == nullptr)
        return 0;
    uint32_t losses = d->watch_losses.load();
    mond_release_daemon(name);
    return losses;
}

void mond_check_heartbeats(int timeout_ms)
{
    std::vector<std::pair<mond_daemon *, pid_t>> silent;
    {
        std::lock_guard<std::mutex> lock(g_req.lock);
        auto limit = Clock::now() - std::chrono::milliseconds(timeout_ms);
        for (mond_watch **p = &g_req.watches; *p != nullptr;) {
            mond_watch *w = *p;
            if (w->last_seen >= limit) {
                p = &w->next;
                continue;
            }
            *p = w->next;
            silent.emplace_back(w->daemon, w->process);
            delete w;
            g_req.busy++;
        }
    }
    for (const auto &[d, process] : silent)
        spawn_restart(d, process, MOND_KILL, VT_ETIMEOUT);
}

void mond_adopt_watches()
{
    char path[4096];
    if (daemon_sockpath(kWatchedFile, path, sizeof path) != VT_OK)
        return;
    std::string text;
    {
        // The socket folder may be the group's to write: only a file of the
        // watchdog's own user (or root's) is read, never a link or a FIFO.
        vt::OwnerFault fault = vt::OwnerFault::none;
        struct stat st {};
        vt::unique_fd fd =
            vt::OwnerRule({0, geteuid()}, vt::OwnerRule::kGroupOrOthers).open(path, vt::OwnedKind::file, &fault, &st);
        if (fault != vt::OwnerFault::none && fault != vt::OwnerFault::unopened)
            mond_log(LOG_MSG_ERROR, nullptr, "\"%s\" %s; it is not read", path, vt::describe(fault).c_str());
        // A few names; anything larger is no file of this watchdog's.
        if (!fd || st.st_size > 65536)
            return;
        text.resize(static_cast<size_t>(st.st_size));
        if (!vt::read_full(fd.get(), text.data(), text.size()))
            return;
    }
    std::vector<std::pair<mond_daemon *, pid_t>> ended; // and the process that left its PID file
    {
        std::lock_guard<std::mutex> lock(g_req.lock);
        for (size_t at = 0; at < text.size();) {
            size_t end = std::min(text.find('\n', at), text.size());
            std::string name = text.substr(at, end - at);
            at = end + 1;
            mond_daemon *d = name.empty() ? nullptr : mond_find_daemon(name.c_str());
            if (d == nullptr) {
                if (!name.empty())
                    g_req.watched_dirty = true; // no longer in the table
                continue;
            }
            if (g_req.watched_names.count(d->name) != 0) { // named twice
                mond_release_daemon(d->name.c_str());
                continue;
            }
            pid_t holder = 0;
            switch (mond_pid_file_state(d, &holder)) {
            case mond_pid_state::none: // stopped in order while no watchdog ran
                g_req.watched_dirty = true;
                mond_release_daemon(d->name.c_str());
                break;
            case mond_pid_state::held:
            case mond_pid_state::stopping: // its goodbye may still come
                g_req.watched_names.insert(d->name);
                g_req.awaited.push_back({d, Clock::now(), holder});
                break;
            case mond_pid_state::left:
                if (mond_stopped_in_order(d)) { // its "-k" ended in a kill
                    g_req.watched_dirty = true;
                    mond_release_daemon(d->name.c_str());
                    break;
                }
                g_req.watched_names.insert(d->name);
                d->watch_losses++;
                g_req.busy++;
                ended.emplace_back(d, mond_read_pid(d, nullptr, nullptr));
                break;
            }
        }
    }
    for (const auto &[d, process] : ended)
        spawn_restart(d, process > 0 ? process : 0, 0, VT_EDISCONNECTED);
    save_watched();
}

void mond_check_awaited(int timeout_ms)
{
    std::vector<awaited_daemon> snapshot;
    {
        std::lock_guard<std::mutex> lock(g_req.lock);
        snapshot = g_req.awaited;
    }
    if (snapshot.empty())
        return;
    // Entries live until the table is freed at the shutdown, after this
    // loop: a pointer taken under the lock stays good without it.
    std::vector<mond_pid_state> states;
    std::vector<bool> stopped; // in order
    for (const awaited_daemon &a : snapshot) {
        states.push_back(mond_pid_file_state(a.daemon));
        stopped.push_back(mond_stopped_in_order(a.daemon));
    }
    struct restart {
        mond_daemon *daemon;
        pid_t process; // that was awaited
        bool hangs;
    };
    std::vector<restart> restarts;
    {
        std::lock_guard<std::mutex> lock(g_req.lock);
        auto limit = Clock::now() - std::chrono::milliseconds(timeout_ms);
        for (size_t i = 0; i < snapshot.size(); ++i) {
            mond_daemon *d = snapshot[i].daemon;
            auto it = std::find_if(g_req.awaited.begin(), g_req.awaited.end(),
                                   [d](const awaited_daemon &a) { return a.daemon == d; });
            // Gone from the list: its watch request came meanwhile.
            if (it == g_req.awaited.end())
                continue;
            bool runs = states[i] == mond_pid_state::held || states[i] == mond_pid_state::stopping;
            bool hangs = runs && it->since < limit;
            if (runs && !hangs)
                continue;
            const pid_t process = it->process;
            g_req.awaited.erase(it);
            if (states[i] == mond_pid_state::none || stopped[i]) {
                note_watched(d, false);
                mond_release_daemon(d->name.c_str());
                continue;
            }
            d->watch_losses++;
            g_req.busy++;
            restarts.push_back({d, process, hangs});
        }
    }
    for (const restart &r : restarts)
        spawn_restart(r.daemon, r.process, r.hangs ? MOND_KILL : 0, r.hangs ? VT_ETIMEOUT : VT_EDISCONNECTED);
    save_watched();
}

void mond_touch_watches()
{
    std::lock_guard<std::mutex> lock(g_req.lock);
    for (mond_watch *w = g_req.watches; w != nullptr; w = w->next)
        w->last_seen = Clock::now();
    for (awaited_daemon &a : g_req.awaited)
        a.since = Clock::now();
}

void mond_free_watches()
{
    std::lock_guard<std::mutex> lock(g_req.lock);
    while (g_req.watches != nullptr) {
        mond_watch *w = g_req.watches;
        g_req.watches = w->next;
        mond_release_daemon(w->daemon->name.c_str());
        delete w;
    }
    // The file of watched daemons stays: the next watchdog takes them over.
    for (const awaited_daemon &a : g_req.awaited)
        mond_release_daemon(a.daemon->name.c_str());
    g_req.awaited.clear();
}
