// The request server of the watchdog: watch requests keep a daemon's
// connection, whose loss restarts the daemon; malfunction reports are
// queued per daemon and handled by one recovery thread per daemon, which
// forwards the report, restarts the daemon (first as its alternate
// instance when allowed) and answers in the daemon's place.
#include "daemons/vtmond/mond.h"
#include "core/product/owner_rule.h"

#include "core/base/error_table.h"
#include "core/base/full_io.h"
#include "core/base/ownership.h"
#include "core/base/replace_file.h"
#include "core/ipc/request_owner.h"
#include "protection/clients/scan/scan_protocol.h"

#include <vtux/daemon.h>
#include <vtux/liblog.h>
#include <vtux/quarantine.h>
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
};

// A daemon an earlier watchdog watched, awaited until its watch request
// comes (it holds a use of the table).
struct awaited_daemon {
    mond_daemon *daemon;
    Clock::time_point since;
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

bool text_param(request_node *root, uint32_t id, std::string &out)
{
    char *text = nullptr;
    if (requestAllocAndGetParameter(root, id, reinterpret_cast<void **>(&text)) != VT_OK || text == nullptr)
        return false;
    out = text;
    free(text);
    return true;
}

void release_request(mond_report *r)
{
    if (r->server != nullptr && r->request != nullptr)
        LIPC_server_destroy_request(r->server, r->request);
    r->request = nullptr;
}

// The forwarded request goes to the daemon's own socket, or to that of its
// alternate instance while that runs.
core_error_code mond_forward_request(mond_report *r)
{
    std::string name = r->daemon->name.substr(0, 31);
    for (char &c : name)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    char path[4096];
    if (daemon_sockpath(name.c_str(), path, sizeof path) != VT_OK)
        return VT_EUNKNOWN;
    std::string socket = path;
    if (r->daemon->alternate_running)
        socket += "2";
    lipc_handle *client = nullptr;
    if (LIPC_client_init(&client, socket.c_str()) != VT_OK)
        return VT_EUNKNOWN;
    lipc_request *rq = nullptr;
    uint32_t zero = 0;
    void *reply = nullptr;
    uint32_t reply_len = 0;
    // A daemon that hangs must not hold the recovery (and with it updates
    // and the shutdown) for ever.
    core_error_code rc = LIPC_client_send_request(client, &rq, nullptr, nullptr, r->payload, r->payload_len, &zero,
                                                  &reply, &reply_len, mond_forward_timeout_ms);
    if (rc == VT_OK) {
        const auto *bytes = static_cast<const unsigned char *>(reply);
        r->reply.assign(bytes, bytes + (bytes != nullptr ? reply_len : 0));
        r->has_reply = true;
    }
    if (rq != nullptr)
        LIPC_client_destroy_request(client, rq);
    LIPC_client_uninit(client);
    return rc == VT_OK ? VT_OK : VT_EUNKNOWN;
}

libquar2_qdir *g_deferred = nullptr;
bool g_quarantine_library = false;

struct Metadata {
    lq_filedata *set = nullptr;
    ~Metadata() { lq_filedata_destroy(set); }
};

bool set_text(lq_filedata *set, uint32_t id, const char *value)
{
    return lq_filedata_set_param(set, id, value) == 0 || lq_filedata_add_param(set, id, value) == 0;
}

// The metadata of a quarantined object: who put it there and for whom; a
// mail's sender and recipients for the daemons that handle mail.
lq_filedata *mond_make_filedata(mond_report *r)
{
    Metadata md;
    md.set = lq_filedata_create();
    if (md.set == nullptr || !set_text(md.set, QPN_SZ_AGENT, "vtmond") ||
        !set_text(md.set, QPN_SZ_FORAGENT, r->daemon->name.c_str()))
        return nullptr;
    const char *name = r->daemon->name.c_str();
    if (strcasecmp(name, "vtmaild") == 0 || strcasecmp(name, "vtscand") == 0) {
        request_node *root = nullptr;
        core_error_code loaded = requestLoadTree(&root, r->payload, static_cast<int32_t>(r->payload_len));
        vt::request_tree tree(root);
        std::string from, to;
        if (loaded != VT_OK || !text_param(root, scan_protocol::kSender, from) ||
            !text_param(root, scan_protocol::kRecipients, to) ||
            !set_text(md.set, QPN_SZ_MAILFROM, from.c_str()) || !set_text(md.set, QPN_SZ_RCPTTO, to.c_str()))
            return nullptr;
    }
    lq_filedata *result = md.set;
    md.set = nullptr;
    return result;
}

core_error_code mond_quarantine_object(mond_report *r)
{
    if (!r->has_object_path)
        return VT_EINVAL;
    Metadata md;
    md.set = mond_make_filedata(r);
    if (md.set == nullptr)
        return VT_EUNKNOWN;
    if (g_deferred == nullptr) {
        mond_log(LOG_MSG_ERROR, r->daemon, "failed to quarantine file");
        return VT_ENOENT;
    }
    // Moved: the object leaves its place for the quarantine.
    return libquar2_add_file(g_deferred, r->object_path.c_str(), md.set, 0) == VT_OK ? VT_OK : VT_EUNKNOWN;
}

void mond_copy_to_quarantine(mond_report *r)
{
    if (!g_req.quarantine_all || !r->has_object_path)
        return;
    Metadata md;
    md.set = mond_make_filedata(r);
    if (md.set == nullptr)
        return;
    if (g_deferred != nullptr)
        libquar2_add_file(g_deferred, r->object_path.c_str(), md.set, VTQ_JUST_COPY);
    else
        mond_log(LOG_MSG_ERROR, r->daemon, "failed to copy file to quarantine");
}

void send_kept_reply(mond_report *r)
{
    if (r->replied || r->server == nullptr || r->request == nullptr)
        return;
    LIPC_server_send_request_reply(r->server, r->request, nullptr, r->reply.empty() ? nullptr : r->reply.data(),
                                   static_cast<uint32_t>(r->reply.size()), kReplyWait);
}

// A daemon stopped in order (its administrator's "-k", or any SIGTERM) is
// not malfunctioning: what comes here are the requests it turns away while
// it finishes those it took. Killing it would cut its last answers short,
// and starting it would undo the stop. So the report waits for the stop to
// end, up to the kill time-out (a daemon that still stops then hangs in its
// stop and is recovered as any other), goes to the daemon once more (whoever
// stopped it may have started it again) and is otherwise refused with the
// verdict the watchdog gives while it shuts down itself: an empty reply
// would pass for the logger's acknowledgement. The daemon then counts as
// stopped in order while it stays down, so that the reports that come after
// its end do not start it either. True when the report was handled so.
bool answer_ordered_stop(mond_report *r)
{
    mond_daemon *d = r->daemon;
    mond_pid_state state = mond_pid_file_state(d);
    if (state == mond_pid_state::stopping) {
        if (!mond_wait_ordered_stop(d))
            return false;
        d->stopped_in_order = true;
    } else if (state != mond_pid_state::none || !d->stopped_in_order) {
        if (state != mond_pid_state::none)
            d->stopped_in_order = false; // it ran since
        return false;
    }
    if (mond_forward_request(r) == VT_OK)
        d->stopped_in_order = false;
    else
        mond_reply(r, "%s", kMondShuttingDown);
    return true;
}

void recover(mond_report *r)
{
    mond_daemon *d = r->daemon;
    const char *name = d->name.c_str();
    if (mond_forward_request(r) == VT_OK) {
        d->stopped_in_order = false;
        return;
    }
    if (answer_ordered_stop(r))
        return;
    if (mond_stop_by_name(name, MOND_KILL) != VT_OK) {
        mond_log(LOG_MSG_ERROR, d, "Daemon %s is malfunctioning (%d - %s) and could not be restarted", name, r->error,
                 mond_error_name(r->error));
        return;
    }
    d->failures++;
    if (r->error != d->last_error) {
        mond_log(LOG_MSG_ERROR, d, "Daemon %s is malfunctioning (%d - %s). Attempting to recover...", name, r->error,
                 mond_error_name(r->error));
        mond_copy_to_quarantine(r);
        d->last_error = r->error;
    }
    bool served = false, running = false;
    if (mond_start_daemon(name, MOND_ALTERNATE) == VT_OK) {
        running = true;
        served = mond_forward_request(r) == VT_OK;
    } else {
        mond_log(LOG_MSG_ERROR, d, "Daemon %s is malfunctioning (%d - %s) and could not be restarted", name, r->error,
                 mond_error_name(r->error));
    }
    if (!served) {
        if (mond_quarantine_object(r) == VT_OK)
            mond_reply(r, "quarantined");
        else
            mond_reply(r, "internal error (failed to quarantine)");
    }
    if (mond_stop_by_name(name, MOND_KILL) == VT_OK)
        running = mond_start_daemon(name, 0) == VT_OK;
    if (running)
        mond_log_held(d);
}

void mond_recovery_thread(mond_report *r)
{
    while (r != nullptr) {
        recover(r);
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
        auto *w = new (std::nothrow) mond_watch{r->request, r->daemon, g_req.watches, Clock::now()};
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
// a crash from a hang.
void restart_watched(mond_daemon *d, int stop_flags, core_error_code error)
{
    const char *name = d->name.c_str();
    const auto code = static_cast<int32_t>(error);
    if (mond_stop_by_name(name, stop_flags) != VT_OK) {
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
    mond_release_daemon(name);
    std::lock_guard<std::mutex> lock(g_req.lock);
    g_req.busy--;
}

// Starts restart_watched for a daemon whose use of the table the caller
// hands over, after counting it busy (under the request lock) so that
// updates and the shutdown wait for it.
void spawn_restart(mond_daemon *d, int stop_flags, core_error_code error)
{
    try {
        std::thread(restart_watched, d, stop_flags, error).detach();
    } catch (...) {
        mond_release_daemon(d->name.c_str());
        std::lock_guard<std::mutex> lock(g_req.lock);
        g_req.busy--;
    }
}

} // namespace

void mond_quarantine_open()
{
    if (libquar2_init() != VT_OK)
        return;
    g_quarantine_library = true;
    if (libquar2_open_quarantine("deferred", VTQ_CREATE, &g_deferred) != VT_OK)
        g_deferred = nullptr;
}

void mond_quarantine_close()
{
    if (g_deferred != nullptr)
        libquar2_close_quarantine(g_deferred);
    g_deferred = nullptr;
    if (g_quarantine_library)
        libquar2_uninit();
    g_quarantine_library = false;
}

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
    if (loaded != VT_OK || !text_param(root, REQUEST_PARAM_DAEMON_TAG, tag))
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
            uint32_t id = strcasecmp(d->name.c_str(), "vtscand") == 0 ? scan_protocol::kPath : kParamMail;
            r->has_object_path = text_param(root, id, r->object_path);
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
    {
        std::lock_guard<std::mutex> lock(g_req.lock);
        for (mond_watch **p = &g_req.watches; *p != nullptr; p = &(*p)->next) {
            if ((*p)->connection != connection)
                continue;
            mond_watch *w = *p;
            *p = w->next;
            d = w->daemon;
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
    spawn_restart(d, 0, VT_EDISCONNECTED);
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
    std::vector<mond_daemon *> silent;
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
            silent.push_back(w->daemon);
            delete w;
            g_req.busy++;
        }
    }
    for (mond_daemon *d : silent)
        spawn_restart(d, MOND_KILL, VT_ETIMEOUT);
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
    std::vector<mond_daemon *> ended;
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
            switch (mond_pid_file_state(d)) {
            case mond_pid_state::none: // stopped in order while no watchdog ran
                g_req.watched_dirty = true;
                mond_release_daemon(d->name.c_str());
                break;
            case mond_pid_state::held:
            case mond_pid_state::stopping: // its goodbye may still come
                g_req.watched_names.insert(d->name);
                g_req.awaited.push_back({d, Clock::now()});
                break;
            case mond_pid_state::left:
                g_req.watched_names.insert(d->name);
                d->watch_losses++;
                g_req.busy++;
                ended.push_back(d);
                break;
            }
        }
    }
    for (mond_daemon *d : ended)
        spawn_restart(d, 0, VT_EDISCONNECTED);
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
    for (const awaited_daemon &a : snapshot)
        states.push_back(mond_pid_file_state(a.daemon));
    std::vector<std::pair<mond_daemon *, bool>> restarts; // the daemon, and whether it hangs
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
            g_req.awaited.erase(it);
            if (states[i] == mond_pid_state::none) {
                note_watched(d, false);
                mond_release_daemon(d->name.c_str());
                continue;
            }
            d->watch_losses++;
            g_req.busy++;
            restarts.emplace_back(d, hangs);
        }
    }
    for (const auto &[d, hangs] : restarts)
        spawn_restart(d, hangs ? MOND_KILL : 0, hangs ? VT_ETIMEOUT : VT_EDISCONNECTED);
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
