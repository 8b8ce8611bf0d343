// The registry daemon's execution of requests on its tree.
#include "daemons/vtregd/regd.h"

#include "core/base/ownership.h"
#include "core/base/test_hooks.h"
#include "core/ipc/request_owner.h"
#include "core/registry/xreg_owners.h"
#include "core/ipc/lipc_connection.h"
#include "core/registry/xreg_reply.h"
#include "core/settings_store/xs_link_guard.h"
#include "core/settings_store/xs_results.h"

#include <vtux/gettext.h>
#include <vtux/request.h>

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

pthread_mutex_t vtregd_notification_mutex = PTHREAD_MUTEX_INITIALIZER;
bool regd_tree_changed = false;

struct regd_outbox {
    std::deque<std::vector<unsigned char>> queue; // the front one may be partly sent
    size_t bytes = 0;
};

namespace {

// Notifications never wait for a watcher: what its socket does not take at
// once waits in its outbox and goes out from the flusher thread. A watcher
// that lets this much pile up has stopped reading; it loses its placement
// and its connection is closed, which its next wait reports.
constexpr size_t kOutboxMaxCount = 1000;
constexpr size_t kOutboxMaxBytes = 32u << 20;

// Placements with notifications waiting in their outboxes.
std::vector<regd_notification *> g_backlog;
std::mutex g_backlog_mutex; // with g_backlog_signal: wakes the flusher
std::condition_variable g_backlog_signal;
bool g_backlog_posted = false;

// Every live placement. A placement's connection is held by the daemon, out
// of the local-IPC server's sight, so a watcher that goes away is noticed
// only by looking at these sockets (or by a notification that fails).
std::vector<regd_notification *> g_placements;
// How often the flusher looks for watchers that went away.
constexpr auto kHangUpLookEvery = std::chrono::milliseconds(200);

// Connections of placements that failed, released once the mutex is free:
// releasing one runs the closed callback, which takes the mutex.
std::vector<std::pair<lipc_handle *, lipc_connection *>> g_dead_connections;

struct MutexLock {
    MutexLock() { pthread_mutex_lock(&vtregd_notification_mutex); }
    ~MutexLock() { pthread_mutex_unlock(&vtregd_notification_mutex); }
    MutexLock(const MutexLock &) = delete;
    MutexLock &operator=(const MutexLock &) = delete;
};

regd_notification *placements_of(const xmlnode *node)
{
    return reinterpret_cast<regd_notification *>(xmlnode_get_user_data(node));
}

void unlink_placement(regd_notification *p)
{
    if (p->key != nullptr) {
        if (placements_of(p->key) == p)
            xmlnode_set_user_data(p->key, reinterpret_cast<uintptr_t>(p->next));
        if (p->prev)
            p->prev->next = p->next;
        if (p->next)
            p->next->prev = p->prev;
    }
    p->key = nullptr;
    p->next = p->prev = nullptr;
}

// Ends a placement: the connection loses its word and is handed back to the
// local-IPC server once the mutex is free. A watcher whose key went away
// keeps a silent connection, as if the placement had never been made.
void free_placement(regd_notification *p)
{
    if (p->outbox != nullptr) {
        auto it = std::find(g_backlog.begin(), g_backlog.end(), p);
        if (it != g_backlog.end())
            g_backlog.erase(it);
        delete p->outbox;
    }
    unlink_placement(p);
    auto live = std::find(g_placements.begin(), g_placements.end(), p);
    if (live != g_placements.end())
        g_placements.erase(live);
    free(p);
}

void drop_placement(regd_notification *p)
{
    lipc_ctl_nolock(p->server, LIPC_CTL_SET_USER_WORD, p->connection, static_cast<uintptr_t>(0));
    g_dead_connections.emplace_back(p->server, p->connection);
    free_placement(p);
}

// A watcher that stopped reading: its connection is closed so that it
// learns of the lost placement, also when no notification is half sent.
void drop_stalled(regd_notification *p)
{
    lipc_ctl_nolock(p->server, LIPC_CTL_CLOSE_CONNECTION, p->connection);
    drop_placement(p);
}

// Sends the outbox's notifications as far as the socket takes them now.
// False when the placement was dropped (the pointer is gone).
bool flush_outbox(regd_notification *p)
{
    regd_outbox *box = p->outbox;
    while (!box->queue.empty()) {
        std::vector<unsigned char> &next = box->queue.front();
        core_error_code rc = LIPC_server_send_request_reply(p->server, p->connection, nullptr, next.data(),
                                                            static_cast<uint32_t>(next.size()), 0);
        if (rc == VT_ETIMEOUT)
            return true;
        if (rc != VT_OK) {
            drop_placement(p); // the watcher is gone
            return false;
        }
        box->bytes -= next.size();
        box->queue.pop_front();
    }
    return true;
}

// Hands a notification to its watcher without waiting for it.
void deliver(regd_notification *p, std::vector<unsigned char> &&payload)
{
    if (p->outbox != nullptr && !p->outbox->queue.empty()) {
        if (!flush_outbox(p))
            return;
        regd_outbox *box = p->outbox;
        if (!box->queue.empty()) {
            if (box->queue.size() >= kOutboxMaxCount || box->bytes + payload.size() > kOutboxMaxBytes) {
                drop_stalled(p);
                return;
            }
            box->bytes += payload.size();
            box->queue.push_back(std::move(payload));
            return;
        }
    }
    core_error_code rc = LIPC_server_send_request_reply(p->server, p->connection, nullptr, payload.data(),
                                                        static_cast<uint32_t>(payload.size()), 0);
    if (rc == VT_OK)
        return;
    if (rc != VT_ETIMEOUT) {
        drop_placement(p); // the watcher is gone
        return;
    }
    try {
        if (p->outbox == nullptr)
            p->outbox = new regd_outbox;
        p->outbox->bytes += payload.size();
        p->outbox->queue.push_back(std::move(payload));
        // Listed once: the flush above may have emptied a queue whose
        // placement is still listed, and a second entry would outlive the
        // placement when it is dropped.
        if (std::find(g_backlog.begin(), g_backlog.end(), p) == g_backlog.end())
            g_backlog.push_back(p);
    } catch (const std::bad_alloc &) {
        drop_stalled(p);
        return;
    }
    std::lock_guard<std::mutex> lock(g_backlog_mutex);
    g_backlog_posted = true;
    g_backlog_signal.notify_one();
}

// Ends the placements on the keys of a subtree that is about to be freed.
void drop_subtree_placements(xmlnode *top)
{
    auto drop_node = [](xmlnode *n, void *) {
        while (regd_notification *p = placements_of(n))
            drop_placement(p);
        return 0;
    };
    drop_node(top, nullptr);
    if (top->child != nullptr)
        xmlnode_recurse_tree(top->child, drop_node, nullptr);
}

// The payload carrying serialised request bytes, into `out`.
bool wrap_registry_blob(const unsigned char *bytes, uint32_t length, std::vector<unsigned char> *out)
{
    vt::malloc_ptr<void> payload;
    uint32_t payload_length = 0;
    if (xreg_wrap_payload(bytes, length, &payload, &payload_length) != 0)
        return false;
    auto *p = static_cast<const unsigned char *>(payload.get());
    out->assign(p, p + payload_length);
    return true;
}

void send_one(regd_notification *p, xmlnode *changed, const char *changed_path)
{
    char watched[XMLNODE_MAX_PATH + 1];
    if (xmlnode_get_full_path(p->key, watched, sizeof watched) != 0)
        return;
    xreg_request *raw = nullptr;
    if (libxreg_request_create(watched, XREG_REPLY_BIT | XRRT_NOTIFY, &raw) != 0)
        return;
    vt::xreg_request_ptr note(raw);
    raw->body1.notify_type = p->notify_type;
    raw->body2.changed_path = strdup(changed_path);
    if (raw->body2.changed_path == nullptr)
        return;
    bool blob = changed->flags & XMLNODE_FLAG_BLOB;
    raw->body3.value_type = blob ? XRKT_BLOB : XRKT_STRING;
    if ((p->notify_type & XRNT_WITHVALUE) && changed->value_size > 1) {
        raw->body4.value = static_cast<char *>(memdup(changed->value, changed->value_size - 1));
        if (raw->body4.value == nullptr)
            return;
        raw->body5.value_size = changed->value_size;
    }
    unsigned char *bytes = nullptr;
    uint32_t length = 0;
    if (libxreg_req_serialize(raw, &bytes, &length) != 0)
        return;
    std::vector<unsigned char> payload;
    bool wrapped = wrap_registry_blob(bytes, length, &payload);
    free(bytes);
    if (!wrapped)
        return;
    deliver(p, std::move(payload));
}

// Notifies the watchers of `changed` and those of the keys above it that
// watch their subkeys.
void regd_send_notifications(xmlnode *changed)
{
    // Most keys have no watcher: the path is only written out for one.
    char changed_path[XMLNODE_MAX_PATH + 1];
    bool have_path = false;
    for (xmlnode *node = changed; node != nullptr; node = node->parent) {
        regd_notification *p = placements_of(node);
        while (p != nullptr) {
            regd_notification *next = p->next; // a dropped placement leaves the list
            if (node == changed || (p->notify_type & XRNT_TYPE_MASK) == XRNT_SUBKEYS) {
                if (!have_path && xmlnode_get_full_path(changed, changed_path, sizeof changed_path) != 0)
                    return;
                have_path = true;
                send_one(p, changed, changed_path);
            }
            p = next;
        }
    }
}

int place(xmlnode *key, uint32_t notify_type, lipc_handle *server, lipc_connection *connection)
{
    if (server == nullptr || connection == nullptr)
        return XREG_EINTERNAL;
    auto *p = static_cast<regd_notification *>(calloc(1, sizeof(regd_notification)));
    if (p == nullptr)
        return XREG_ENOMEM;
    // The request's connection is handed out to this thread and stays so
    // for as long as the placement lives, so its word is read and written
    // without the endpoint's mutex.
    try {
        g_placements.push_back(p);
    } catch (const std::bad_alloc &) {
        free(p);
        return XREG_ENOMEM;
    }
    p->server = server;
    p->connection = connection;
    p->notify_type = notify_type;
    p->key = key;
    p->next = placements_of(key);
    if (p->next)
        p->next->prev = p;
    xmlnode_set_user_data(key, reinterpret_cast<uintptr_t>(p));
    lipc_ctl_nolock(server, LIPC_CTL_SET_USER_WORD, connection, reinterpret_cast<uintptr_t>(p));
    return 0;
}

// Writes the value of a SET to `*key`, creating the key first when it is
// null, with the checks and results of xs_set_string and xs_set_blob (a
// refused value creates nothing); a key the request found is not looked up
// again. Only this thread touches the tree, so the store's lock is not
// needed.
int set_value(xs_store *tree, const char *path, xmlnode **key, const xreg_request *req, const char *text,
              uint32_t count)
{
    bool string = req->body1.value_type == XRKT_STRING;
    if (!string && req->body1.value_type != XRKT_BLOB)
        return XS_OK;
    if (string && xmlnode_utf8_check(text) != 0)
        return XS_EUTF8;
    if (*key == nullptr) {
        int rc = xs_path_create(tree, path, key);
        if (rc != XS_OK)
            return rc;
    }
    int set = string ? xmlnode_set_string(*key, text) : xmlnode_set_blob(*key, req->body3.value, count);
    return set == 0 ? XS_OK : XS_ENOMEM;
}

int execute(xs_store *tree, xreg_request *req, const char *path, lipc_handle *server, lipc_connection *connection)
{
    uint32_t type = req->type & ~XREG_REPLY_BIT;
    xmlnode *node = nullptr;
    const int found = xs_path_get(tree, path, &node);
    // "." and ".." are no key names, in any request: they would make a
    // second path to a key, which the rules kept per path would miss. The
    // answer is that of every name the store refuses (one too long).
    if (found == XS_EBADNAME)
        return libxreg_request_to_reply(req, XREG_EINTERNAL);
    bool exists = found == XS_OK;
    int rc = 0;
    bool writes = type == XRRT_SETKEY || type == XRRT_DELKEY || type == XRRT_SETLINK || type == XRRT_UNSETLINK ||
                  type == XRRT_ADDKEY;
    if (writes && !regd_write_allowed(server, connection, path, type))
        return libxreg_request_to_reply(req, XREG_ECRED);
    // Only what the file holds needs saving soon; "/temp" never reaches it.
    if (writes && !regd_at_or_below(path, "/temp"))
        regd_tree_changed = true;
    switch (type) {
    case XRRT_GETKEY:
    case XRRT_ENUMKEY:
    case XRRT_STAT:
        return xreg_reply_from_node(req, exists ? node : nullptr);
    case XRRT_SETKEY: {
        if (vt::hook::registry_write_lost(path))
            return libxreg_request_to_reply(req, 0);
        const char *value = req->body3.value ? req->body3.value : "";
        uint32_t count = req->body1.value_type == XRKT_BLOB ? (req->body2.value_size ? req->body2.value_size - 1 : 0)
                                                            : static_cast<uint32_t>(strlen(value));
        xmlnode *key = exists ? node : nullptr;
        if (!regd_set_fits(tree, key, path, value, count))
            return libxreg_request_to_reply(req, XREG_ENOMEM);
        regd_cost_mark mark = regd_mark_key(tree, key, path);
        rc = set_value(tree, path, &key, req, value, count);
        regd_settle_key(tree, mark);
        if (rc == XS_EUTF8)
            rc = XREG_EUTF8;
        else if (rc != XS_OK)
            rc = XREG_EINTERNAL;
        if (rc == 0 && key != nullptr)
            regd_send_notifications(key);
        return libxreg_request_to_reply(req, rc);
    }
    case XRRT_DELKEY: {
        if (!exists)
            return libxreg_request_to_reply(req, XREG_ENOKEY);
        bool top = node->parent == tree->root;
        drop_subtree_placements(node);
        regd_forget_subtree(node);
        xmlnode_unlink(node);
        xmlnode_free(node);
        xmlnode *fresh = nullptr;
        if (top && xmlnode_add_child_alloc_string(tree->root, "", "", &fresh) == 0)
            regd_count_key(fresh);
        return libxreg_request_to_reply(req, 0);
    }
    case XRRT_PLACENOTIFY:
        if (!exists)
            return libxreg_request_to_reply(req, XREG_ENOKEY);
        return libxreg_request_to_reply(req, place(node, req->body1.notify_type, server, connection));
    case XRRT_SETLINK:
        if (!exists)
            return libxreg_request_to_reply(req, XREG_ENOKEY);
        {
            regd_cost_mark mark = regd_mark_key(tree, node, path);
            rc = xs_set_link(tree, path, req->body1.link_target);
            regd_settle_key(tree, mark);
            return libxreg_request_to_reply(req, rc == XS_OK ? 0 : rc == XS_ENOKEY ? XREG_ENOKEY : XREG_EINTERNAL);
        }
    case XRRT_UNSETLINK:
        if (!exists)
            return libxreg_request_to_reply(req, XREG_ENOKEY);
        if (node->link == nullptr)
            return libxreg_request_to_reply(req, XREG_ENOLINK);
        {
            regd_cost_mark mark = regd_mark_key(tree, node, path);
            rc = xs_unset_link(tree, path);
            regd_settle_key(tree, mark);
            return libxreg_request_to_reply(req, rc == XS_OK ? 0 : XREG_EINTERNAL);
        }
    case XRRT_READLINK:
        if (!exists)
            return libxreg_request_to_reply(req, XREG_ENOKEY);
        if (node->link == nullptr)
            return libxreg_request_to_reply(req, XREG_ENOLINK);
        libxreg_request_to_reply(req, 0);
        req->body1.link_target = strdup(node->link);
        if (req->body1.link_target == nullptr)
            req->result = XREG_ENOMEM;
        return 0;
    case XRRT_ADDKEY: {
        if (exists)
            return libxreg_request_to_reply(req, 0);
        if (!regd_set_fits(tree, nullptr, path, "", 0))
            return libxreg_request_to_reply(req, XREG_ENOMEM);
        regd_cost_mark mark = regd_mark_key(tree, nullptr, path);
        rc = xs_set_string(tree, path, "");
        regd_settle_key(tree, mark);
        return libxreg_request_to_reply(req, rc == XS_OK ? 0 : XREG_EINTERNAL);
    }
    default:
        return libxreg_request_to_reply(req, XREG_ECRED);
    }
}

} // namespace

int regd_dispatch(xs_store *tree, xreg_request *req, lipc_handle *server, lipc_connection *connection)
{
    // Key paths are short: the normalised one is mostly made on the stack.
    const char *key_path = req->key_path ? req->key_path : "";
    size_t length = strlen(key_path);
    char on_stack[512];
    vt::malloc_ptr<char> on_heap;
    char *path = on_stack;
    if (length >= sizeof on_stack) {
        on_heap.reset(static_cast<char *>(malloc(length + 1)));
        if (!on_heap)
            return XREG_ENOMEM;
        path = on_heap.get();
    }
    xreg_normalize_key_path_to(key_path, length, path);
    std::vector<std::pair<lipc_handle *, lipc_connection *>> dead;
    int rc;
    {
        MutexLock lock;
        rc = execute(tree, req, path, server, connection);
        dead.swap(g_dead_connections);
    }
    for (auto [owner, c] : dead)
        LIPC_server_destroy_request(owner, c);
    return rc;
}

namespace {

// Drops the placements whose watchers hung up (the mutex is held); at most
// once per kHangUpLookEvery.
void drop_hung_up()
{
    static std::chrono::steady_clock::time_point last;
    auto now = std::chrono::steady_clock::now();
    if (g_placements.empty() || now - last < kHangUpLookEvery)
        return;
    last = now;
    std::vector<pollfd> fds;
    fds.reserve(g_placements.size());
    for (regd_notification *p : g_placements)
        fds.push_back({p->connection->fd, POLLRDHUP, 0});
    if (poll(fds.data(), fds.size(), 0) <= 0)
        return;
    std::vector<regd_notification *> gone;
    for (size_t i = 0; i < fds.size(); i++)
        if (fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL))
            gone.push_back(g_placements[i]);
    for (regd_notification *p : gone)
        drop_placement(p);
}

} // namespace

bool regd_flush_outboxes()
{
    std::vector<std::pair<lipc_handle *, lipc_connection *>> dead;
    bool waiting;
    {
        MutexLock lock;
        drop_hung_up();
        std::vector<regd_notification *> backlog = g_backlog;
        for (regd_notification *p : backlog)
            if (flush_outbox(p) && p->outbox->queue.empty())
                g_backlog.erase(std::find(g_backlog.begin(), g_backlog.end(), p));
        waiting = !g_backlog.empty();
        dead.swap(g_dead_connections);
    }
    for (auto [server, c] : dead)
        LIPC_server_destroy_request(server, c);
    return waiting;
}

void regd_wait_for_backlog(int ms)
{
    std::unique_lock<std::mutex> lock(g_backlog_mutex);
    g_backlog_signal.wait_for(lock, std::chrono::milliseconds(ms), [] { return g_backlog_posted; });
    g_backlog_posted = false;
}

bool regd_holds_placement(lipc_handle *server, lipc_connection *connection)
{
    uintptr_t word = 0;
    return server != nullptr && connection != nullptr &&
           lipc_ctl_nolock(server, LIPC_CTL_GET_USER_WORD, connection, &word) == VT_OK && word != 0;
}

void regd_request_gone(lipc_handle *server, lipc_connection *connection)
{
    // Connections without a placement are the common case and need no lock.
    // A connection with one is held by the daemon and released only by its
    // own thread (a failed notification, or the end of the server), never by
    // the listener, so this never waits for the mutex while the listener
    // holds the endpoint's.
    if (!regd_holds_placement(server, connection))
        return;
    MutexLock lock;
    uintptr_t word = 0;
    lipc_ctl_nolock(server, LIPC_CTL_GET_USER_WORD, connection, &word);
    auto *p = reinterpret_cast<regd_notification *>(word);
    if (p == nullptr)
        return;
    free_placement(p);
    lipc_ctl_nolock(server, LIPC_CTL_SET_USER_WORD, connection, static_cast<uintptr_t>(0));
}

int regd_save_tree(xs_store *tree, const char *file, const xs_link_guard *guard)
{
    xmlnode *temp = nullptr;
    xmlnode *parent = nullptr;
    if (xs_path_get(tree, "/temp", &temp) == 0) {
        parent = temp->parent;
        xmlnode_unlink(temp);
    }
    int rc = vt::hook::registry_save(
        tree, [&] { return guard != nullptr ? xs_save_guarded(tree, file, *guard) : xs_save_to_file(tree, file); });
    if (temp != nullptr)
        xmlnode_add_child(parent, temp);
    return rc;
}

bool regd_handle_payload(xs_store *tree, const void *payload, uint32_t length, lipc_handle *server,
                         lipc_connection *connection, std::vector<unsigned char> *reply)
{
    vt::request_tree tree_in;
    request_blob blob{};
    if (xreg_unwrap_payload(payload, length, &tree_in, &blob) != xreg_unwrap_result::ok)
        return false;
    // Decoded straight from the payload: the record keeps no copy of it.
    xreg_request *raw = nullptr;
    if (libxreg_request_create(nullptr, 0, &raw) != 0)
        return false;
    vt::xreg_request_ptr req(raw);
    if (libxreg_req_unserialize(raw, blob.data, blob.length) != 0)
        return false;
    if (regd_dispatch(tree, raw, server, connection) != 0)
        return false;
    unsigned char *bytes = nullptr;
    uint32_t n = 0;
    if (libxreg_req_serialize(raw, &bytes, &n) != 0)
        return false;
    bool ok = wrap_registry_blob(bytes, n, reply);
    free(bytes);
    return ok;
}

bool regd_parse_config_args(int argc, char **argv, std::vector<char *> *args, std::vector<std::string> *files)
{
    args->clear();
    if (argc > 0)
        args->push_back(argv[0]);
    for (int i = 1; i < argc; ++i) {
        const char *file = nullptr;
        if (strcmp(argv[i], "-c") == 0) {
            file = i + 1 < argc ? argv[++i] : "";
        } else if (strncmp(argv[i], "--config=", 9) == 0) {
            file = argv[i] + 9;
        } else {
            args->push_back(argv[i]);
            continue;
        }
        if (*file == '\0') {
            fputs(VT_("Error: you have used -c or --config but failed to specify the file name of the alternated "
                      "settings store\n"),
                  stderr);
            return false;
        }
        files->emplace_back(file);
    }
    args->push_back(nullptr);
    return true;
}
