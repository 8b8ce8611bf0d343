// Registry client: one xreg_request exchange per call with the registry
// daemon, many records in flight together for readers of many keys, and
// reads answered from the settings file while it is down.
#include "core/base/ownership.h"
#include "core/ipc/request_owner.h"
#include "core/registry/xreg_owners.h"
#include "core/settings_store/xs_owner.h"
#include "core/ipc/lipc_pipeline.h"
#include "core/registry/settings_file.h"
#include "core/registry/xreg_pipeline.h"
#include "core/registry/xreg_reply.h"

#include <vtux/lipc.h>
#include <vtux/request.h>
#include <vtux/sync.h>
#include <vtux/xreg.h>
#include <vtux/xsettings.h>

#include <pthread.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>

namespace {

// The one client of the process. The mutex is held around each use of fallback_store, which stays
// null until a read has to be answered from the settings file. The guard counts users: the first
// sets the client up and the last takes it down.
struct ClientState {
    vt_once_guard guard;
    lipc_handle *client;
    char sock_path[4096];
    int fallback;
    xs_store *fallback_store;
    pthread_mutex_t mutex;
};

ClientState g_state = {{0, 0}, nullptr, {0}, 0, nullptr, PTHREAD_MUTEX_INITIALIZER};

using ReqPtr = vt::xreg_request_ptr;

// Holds the mutex for a scope. One thread must not take it twice, so exchange_failed and
// daemon_answered are called without it.
struct Lock {
    Lock() { pthread_mutex_lock(&g_state.mutex); }
    ~Lock() { pthread_mutex_unlock(&g_state.mutex); }
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;
};

int init_client(int fallback, bool set_flag)
{
    // A nonzero return means that another user has already set the client up; this call then
    // leaves the flag alone. With {1} first and {0} second, fallback stays 1.
    if (pthread_enter_once(&g_state.guard) != 0)
        return 0;
    if (set_flag)
        g_state.fallback = fallback;
    lipc_sockpath("vtregd", g_state.sock_path, sizeof g_state.sock_path);
    lipc_handle *client = nullptr;
    if (LIPC_client_init(&client, g_state.sock_path) != VT_OK || LIPC_client_start(client) != VT_OK) {
        LIPC_client_uninit(client);
        // Nobody holds the client: let a later call try again.
        __atomic_store_n(&g_state.guard.state, 0, __ATOMIC_RELEASE);
        return XREG_EINIT;
    }
    g_state.client = client;
    pthread_enter_once_done(&g_state.guard);
    return 0;
}

// Answers a read from the settings file; the record becomes the reply.
int fallback_answer(xreg_request *req)
{
    // Requests other than node reads are refused with XREG_ENODAEMON, -22, before the file is
    // looked at.
    if (!xreg_is_node_read(req->type))
        return XREG_ENODAEMON;
    // The file is loaded at the first read and the store kept for the next ones. When loading
    // fails nothing is kept, so a later read tries again.
    if (g_state.fallback_store == nullptr) {
        vt::xs_store_ptr store(xs_alloc());
        if (!store)
            return XREG_ENOMEM;
        if (xs_load_from_file(store.get(), vt::settings_file().c_str(), 0) != 0)
            return XREG_ECONNLOST;
        g_state.fallback_store = store.release();
    }
    vt::malloc_ptr<char> path(xreg_normalize_key_path(req->key_path ? req->key_path : ""));
    if (!path)
        return XREG_ENOMEM;
    xmlnode *node = nullptr;
    // A missing key is not an error here: the null node lets xreg_reply_from_node build the
    // answer, which a reader of the value sees as -3.
    if (xs_path_get(g_state.fallback_store, path.get(), &node) != 0)
        node = nullptr;
    return xreg_reply_from_node(req, node);
}

int exchange_failed(xreg_request *req)
{
    // The lock covers both the load and the lookup, since the node found belongs to the shared
    // store.
    Lock lock;
    return g_state.fallback ? fallback_answer(req) : XREG_ECONNLOST;
}

// The daemon answered again: a later fall-back reloads the file.
void daemon_answered()
{
    if (!g_state.fallback)
        return;
    Lock lock;
    xs_free(g_state.fallback_store);
    g_state.fallback_store = nullptr;
}

// Reads parameter 0x1202 of a reply tree into the record.
int read_reply(xreg_request *req, const void *reply, uint32_t reply_length, int bad_tree, int no_param)
{
    // The tree lives only for this call, so the record gets its own copy of the bytes. The caller
    // picks the codes for a broken tree and for a missing parameter.
    vt::request_tree tree;
    request_blob blob{};
    switch (xreg_unwrap_payload(reply, reply_length, &tree, &blob)) {
    case xreg_unwrap_result::not_a_tree:
        return bad_tree;
    case xreg_unwrap_result::no_registry_parameter:
        return no_param;
    case xreg_unwrap_result::ok:
        break;
    }
    // malloc(0) may return null, which would look like a lack of memory; an empty payload
    // therefore asks for one byte.
    auto *copy = static_cast<unsigned char *>(malloc(blob.length ? blob.length : 1));
    if (copy == nullptr)
        return XREG_ENOMEM;
    memcpy(copy, blob.data, blob.length);
    free(req->received);
    req->received = copy;
    req->received_length = blob.length;
    return libxreg_req_unserialize(req, nullptr, 0);
}

int simple_call(const char *path, uint32_t type, ReqPtr *out = nullptr)
{
    xreg_request *raw = nullptr;
    int rc = libxreg_request_create(path, type, &raw);
    if (rc != 0)
        return rc;
    ReqPtr req(raw);
    // Two things can fail: first the exchange, then the request itself, as told by the result in
    // the record. The record goes to out in both cases; out is left alone only when no record
    // could be created.
    rc = libxreg_request_send(req.get(), nullptr, 0);
    if (rc == 0)
        rc = req->result;
    if (out)
        *out = std::move(req);
    return rc;
}

int get_value(const char *path, uint32_t want_type, ReqPtr *out)
{
    int rc = simple_call(path, XRRT_GETKEY, out);
    if (rc != 0)
        return rc;
    // What a body member means depends on the record type, so type, value type and pointer are
    // checked before a caller uses them. A blob asked for as a string gives XREG_ETYPE.
    if ((*out)->type != (XREG_REPLY_BIT | XRRT_GETKEY) || (*out)->body1.value_type != want_type ||
        (*out)->body3.value == nullptr)
        return XREG_ETYPE;
    return 0;
}

// The records of a source as the messages of a pipelined local-IPC
// exchange; `waiting` holds those sent and not answered, oldest first.
class RecordPeer : public lipc_pipeline_peer {
public:
    explicit RecordPeer(xreg_pipeline_source &source) : source_(source) {}

    // Hands out the next record that can be packed. One that cannot is answered with its error at
    // once and the loop goes on, so it never enters the waiting queue.
    bool next_message(const void **payload, uint32_t *length) override
    {
        while (xreg_request *req = source_.next_request()) {
            int rc = libxreg_req_serialize(req, nullptr, nullptr);
            if (rc == 0)
                rc = xreg_wrap_payload(req->serialized, req->serialized_length, &message_, length);
            if (rc != 0) {
                source_.answered(req, rc);
                continue;
            }
            waiting.push_back(req);
            *payload = message_.get();
            return true;
        }
        return false;
    }

    void take_reply(const void *payload, uint32_t length) override
    {
        // Replies are matched by order alone: with A, B and C sent, the first reply is A's.
        xreg_request *req = waiting.front();
        waiting.pop_front();
        // One reply is enough to drop the stored settings, so the lock is not taken again for each
        // later one.
        if (!replied_) {
            replied_ = true;
            daemon_answered();
        }
        source_.answered(req, read_reply(req, payload, length, XREG_ESERIAL, XREG_EBADREQ));
    }

    std::deque<xreg_request *> waiting;

private:
    xreg_pipeline_source &source_;
    vt::malloc_ptr<void> message_;
    bool replied_ = false;
};

void copy_cut(void *buffer, uint32_t size, const char *bytes, uint32_t count)
{
    // Callers make sure size is not 0, as size - 1 would wrap. At size 4 the six bytes of abcdef
    // are cut to abc and a zero; the cut is not reported.
    memset(buffer, 0, size);
    memcpy(buffer, bytes, count < size - 1 ? count : size - 1);
}

} // namespace

extern "C" {

// Does not set the fall-back flag, which is 0 at the start and again after the last user has left.
int libxreg_init(void)
{
    return init_client(0, false);
}

int libxreg_init_ex(const xreg_settings *settings)
{
    if (settings == nullptr)
        return XREG_EINVAL;
    return init_client(settings->fallback, true);
}

int libxreg_uninit(void)
{
    // While other users remain this returns XREG_EINIT and the client keeps running, but the call
    // has still given up one user.
    if (pthread_leave_once(&g_state.guard) != 0)
        return XREG_EINIT;
    LIPC_client_stop(g_state.client);
    LIPC_client_uninit(g_state.client);
    g_state.client = nullptr;
    Lock lock;
    xs_free(g_state.fallback_store);
    g_state.fallback_store = nullptr;
    g_state.fallback = 0;
    return 0;
}

int libxreg_after_fork(void)
{
    if (g_state.client != nullptr)
        lipc_ctl(g_state.client, LIPC_CTL_AFTER_FORK, 1);
    return 0;
}

// A return of 0 says that an answer was read into the record; whether the request succeeded is in
// req->result. When the caller passes pending, a successful exchange with the daemon leaves the
// IPC request open for the caller to cancel, while an answer from the settings file leaves
// *pending null.
int libxreg_request_send(xreg_request *req, lipc_request **pending, int keep)
{
    if (pending)
        *pending = nullptr;
    int rc = libxreg_req_serialize(req, nullptr, nullptr);
    if (rc != 0)
        return rc;
    vt::malloc_ptr<void> message;
    uint32_t message_length = 0;
    rc = xreg_wrap_payload(req->serialized, req->serialized_length, &message, &message_length);
    if (rc != 0)
        return rc;

    lipc_handle *client = g_state.client;
    lipc_request *lreq = nullptr;
    void *reply = nullptr;
    uint32_t reply_length = 0;
    core_error_code sent = VT_EUNKNOWN;
    if (client != nullptr)
        sent = LIPC_client_send_request(client, &lreq, nullptr, nullptr, message.get(), message_length, nullptr,
                                        &reply, &reply_length, XREG_TIMEOUT_MS);
    if (sent != VT_OK) {
        if (lreq != nullptr)
            LIPC_client_destroy_request(client, lreq);
        return exchange_failed(req);
    }
    // A reply shows that the daemon is up whatever it says, so this comes before its content is
    // judged.
    daemon_answered();
    if (lipc_ctl(client, LIPC_CTL_KEEP_PAYLOAD, lreq, keep) != VT_OK)
        rc = XREG_ESERIAL;
    else
        rc = read_reply(req, reply, reply_length, XREG_ESERIAL, XREG_EBADREQ);
    // The record has its own copy of the reply, so the request can go unless the caller wants it
    // and all went well.
    if (pending != nullptr && rc == 0)
        *pending = lreq;
    else
        LIPC_client_destroy_request(client, lreq);
    return rc;
}

} // extern "C"

void xreg_send_pipelined(xreg_pipeline_source &source)
{
    RecordPeer peer(source);
    if (g_state.client != nullptr &&
        lipc_client_pipeline(g_state.client, peer, XREG_TIMEOUT_MS) == VT_OK)
        return;
    // The exchange broke off or there is no client. Records sent but not answered come first,
    // oldest first, then those not yet sent; each gets the answer a single failed call would get.
    while (!peer.waiting.empty()) {
        xreg_request *req = peer.waiting.front();
        peer.waiting.pop_front();
        source.answered(req, exchange_failed(req));
    }
    // The source is asked again after each answer, so records it adds because of an answer are
    // handled too.
    while (xreg_request *req = source.next_request())
        source.answered(req, exchange_failed(req));
}

extern "C" {

int xreg_set_string(const char *path, const char *text)
{
    xreg_request *raw = nullptr;
    int rc = libxreg_request_create(path, XRRT_SETKEY, &raw);
    if (rc != 0)
        return rc;
    ReqPtr req(raw);
    rc = libxreg_request_spec_setkey_string(raw, text);
    if (rc == 0)
        rc = libxreg_request_send(raw, nullptr, 0);
    // An error in building or sending comes first; the result in the record counts only after a
    // completed exchange.
    return rc == 0 ? req->result : rc;
}

int xreg_set_blob(const char *path, const void *bytes, uint32_t length)
{
    xreg_request *raw = nullptr;
    int rc = libxreg_request_create(path, XRRT_SETKEY, &raw);
    if (rc != 0)
        return rc;
    ReqPtr req(raw);
    rc = libxreg_request_spec_setkey_blob(raw, bytes, length);
    if (rc == 0)
        rc = libxreg_request_send(raw, nullptr, 0);
    return rc == 0 ? req->result : rc;
}

int xreg_get_string(const char *path, char *buffer, uint32_t size)
{
    if (buffer == nullptr || size == 0)
        return XREG_EINVAL;
    ReqPtr req;
    int rc = get_value(path, XRKT_STRING, &req);
    if (rc == 0)
        copy_cut(buffer, size, req->body3.value, req->body2.value_size - 1);
    return rc;
}

int xreg_get_string2(const char *path, char **text)
{
    ReqPtr req;
    int rc = get_value(path, XRKT_STRING, &req);
    // vt::take moves the pointer out of the record, so the caller frees the text. On failure *text
    // is not written.
    if (rc == 0 && text != nullptr) {
        *text = vt::take(req->body3.value);
    }
    return rc;
}

int xreg_get_blob(const char *path, void *buffer, uint32_t size)
{
    if (buffer == nullptr || size == 0)
        return XREG_EINVAL;
    ReqPtr req;
    int rc = get_value(path, XRKT_BLOB, &req);
    // The last byte is kept for a zero here too: a two-byte blob needs a buffer of 3, and a buffer
    // of 2 gets only its first byte.
    if (rc == 0)
        copy_cut(buffer, size, req->body3.value, req->body2.value_size - 1);
    return rc;
}

int xreg_get_blob2(const char *path, void **bytes, uint32_t *length)
{
    ReqPtr req;
    int rc = get_value(path, XRKT_BLOB, &req);
    if (rc == 0) {
        // The added zero is left out of the length but is present in the bytes: 01 02 gives length
        // 2 and a third byte of 0.
        if (length)
            *length = req->body2.value_size - 1;
        if (bytes) {
            *bytes = vt::take(req->body3.value);
        }
    }
    return rc;
}

int xreg_stat(const char *path, xreg_stat_info *info)
{
    ReqPtr req;
    int rc = simple_call(path, XRRT_STAT, &req);
    // The name becomes the caller's to free. This value_size does not count an ending zero: abcdef
    // gives 6.
    if (rc == 0 && info != nullptr) {
        info->name = vt::take(req->body1.key_name);
        info->value_type = req->body2.value_type;
        info->value_size = req->body3.value_size;
        info->link_flag = req->body4.link_flag;
    }
    return rc;
}

int xreg_link_set(const char *path, const char *target)
{
    xreg_request *raw = nullptr;
    int rc = libxreg_request_create(path, XRRT_SETLINK, &raw);
    if (rc != 0)
        return rc;
    ReqPtr req(raw);
    if (target != nullptr) {
        raw->body1.link_target = strdup(target);
        if (raw->body1.link_target == nullptr)
            return XREG_ENOMEM;
    }
    rc = libxreg_request_send(raw, nullptr, 0);
    return rc == 0 ? req->result : rc;
}

int xreg_link_unset(const char *path)
{
    return simple_call(path, XRRT_UNSETLINK);
}

int xreg_link_read(const char *path, char **target)
{
    ReqPtr req;
    int rc = simple_call(path, XRRT_READLINK, &req);
    if (rc == 0 && target != nullptr) {
        *target = vt::take(req->body1.link_target);
    }
    return rc;
}

int xreg_enum_open(const char *path, xreg_enum_handle **handle)
{
    ReqPtr req;
    int rc = simple_call(path, XRRT_ENUMKEY, &req);
    if (rc == 0 && handle != nullptr) {
        auto *h = static_cast<xreg_enum_handle *>(calloc(1, sizeof(xreg_enum_handle)));
        if (h == nullptr)
            return XREG_ENOMEM;
        h->entries = vt::take(req->body1.entries);
        h->count = h->entries ? req->body2.entry_count : 0;
        // The array has moved to the handle, so the count is cleared to keep the record from going
        // through entries it no longer has.
        req->body2.entry_count = 0;
        *handle = h;
    }
    return rc;
}

int xreg_enum_read(xreg_enum_handle *handle, xreg_enum_entry **entry)
{
    if (handle == nullptr)
        return XREG_EINVAL;
    // At the end the cursor stays put, so further calls give XREG_ENOMORE again. An entry handed
    // out belongs to the handle and lasts until it is closed.
    if (handle->cursor >= handle->count)
        return XREG_ENOMORE;
    if (entry != nullptr)
        *entry = &handle->entries[handle->cursor];
    ++handle->cursor;
    return 0;
}

int xreg_enum_close(xreg_enum_handle *handle)
{
    if (handle == nullptr)
        return 0;
    for (uint32_t i = 0; i < handle->count; ++i)
        free(handle->entries[i].name);
    free(handle->entries);
    free(handle);
    return 0;
}

int xreg_del_key(const char *path)
{
    return simple_call(path, XRRT_DELKEY);
}

int xreg_add_key(const char *path)
{
    return simple_call(path, XRRT_ADDKEY);
}

int xreg_notify_place(const char *path, uint32_t notify_type, xreg_notify_handle *handle)
{
    xreg_request *raw = nullptr;
    int rc = libxreg_request_create(path, XRRT_PLACENOTIFY, &raw);
    if (rc != 0)
        return rc;
    ReqPtr req(raw);
    raw->body1.notify_type = notify_type;
    lipc_request *pending = nullptr;
    // The request is kept open because xreg_notify_wait later waits on it for the notifications.
    rc = libxreg_request_send(raw, &pending, 1);
    if (rc == 0 && req->result != 0) {
        // The exchange worked but the request was refused: it is cancelled here, and pending is
        // cleared so that the branch below does not cancel it twice.
        lipc_client_cancel_request(g_state.client, pending);
        pending = nullptr;
        rc = req->result;
    }
    if (rc == 0 && handle != nullptr)
        *handle = pending;
    else if (pending != nullptr)
        lipc_client_cancel_request(g_state.client, pending);
    return rc;
}

int xreg_notify_wait(xreg_notify_handle handle, int timeout_ms, char **changed_path, uint32_t *value_type,
                     char **value, uint32_t *value_size)
{
    if (handle == nullptr)
        return XREG_EINVAL;
    if (timeout_ms == 0)
        timeout_ms = 1;
    void *reply = nullptr;
    uint32_t reply_length = 0;
    core_error_code rc = lipc_client_wait_reply(g_state.client, handle, nullptr, &reply, &reply_length, timeout_ms);
    // No exit of this function cancels the handle, so after a timeout the caller can wait on it
    // again.
    if (rc == VT_ETIMEOUT)
        return XREG_ETIMEOUT;
    if (rc != VT_OK)
        return XREG_ECONNLOST;
    xreg_request *raw = nullptr;
    int prc = libxreg_request_create(nullptr, 0, &raw);
    if (prc != 0)
        return prc;
    ReqPtr note(raw);
    prc = read_reply(raw, reply, reply_length, XREG_EBADREQ, XREG_EBADREQ);
    if (prc != 0)
        return prc == XREG_ENOMEM ? prc : XREG_EBADREQ;
    // The reply bit is masked out, so 0x80000007 counts as type 7.
    if ((raw->type & ~XREG_REPLY_BIT) != XRRT_NOTIFY)
        return XREG_EBADREQ;
    if (changed_path)
        *changed_path = vt::take(raw->body2.changed_path);
    if (value_type)
        *value_type = raw->body3.value_type;
    // Unlike the length from xreg_get_blob2, this size includes the added zero: a value of new
    // gives 4. The value is null when the notification carried none.
    if (value_size)
        *value_size = raw->body5.value_size;
    if (value)
        *value = vt::take(raw->body4.value);
    return 0;
}

int xreg_notify_cancel(xreg_notify_handle handle)
{
    if (handle == nullptr || g_state.client == nullptr)
        return XREG_EINVAL;
    return lipc_client_cancel_request(g_state.client, handle) == VT_OK ? 0 : XREG_EINVAL;
}

// ---- public interface

int XRegRealInit(xreg_machine)
{
    return libxreg_init();
}

int XRegInit(void)
{
    return XRegRealInit(0);
}

int XRegInit2(void)
{
    return XRegRealInit(0);
}

int XRegUninit(xreg_machine)
{
    // The result is dropped, so a call with no user left, or with others remaining, returns 0 as
    // well.
    libxreg_uninit();
    return 0;
}

int XRegAddKey(xreg_machine, const char *parent, const char *name)
{
    // The 2 is for the slash and the ending zero: /VTUX and New need 5 + 3 + 2 = 10 bytes.
    size_t n = strlen(parent ? parent : "") + strlen(name ? name : "") + 2;
    vt::malloc_ptr<char> path(static_cast<char *>(malloc(n)));
    if (!path)
        return XREG_ENOMEM;
    snprintf(path.get(), n, "%s/%s", parent ? parent : "", name ? name : "");
    return xreg_add_key(path.get());
}

int XRegDelKey(xreg_machine, const char *path)
{
    return xreg_del_key(path);
}

int XRegSetValue(xreg_machine, const char *path, const char *text)
{
    return xreg_set_string(path, text);
}

int XRegGetValue(xreg_machine, const char *path, char *buffer, uint32_t size)
{
    return xreg_get_string(path, buffer, size);
}

int XRegGetValue2(xreg_machine, const char *path, char **text, uint32_t *size)
{
    xreg_stat_info info{};
    // The size is asked for first and the text second, in two exchanges. A blob passes the first
    // and fails the second with XREG_ETYPE.
    int rc = xreg_stat(path, &info);
    if (rc != 0)
        return rc;
    free(info.name);
    // Keeps value_size + 1 from wrapping to 0 in the allocation.
    if (info.value_size >= UINT32_MAX - 1)
        return XREG_ENOMEM;
    auto *buf = static_cast<char *>(calloc(info.value_size + 1, 1));
    if (buf == nullptr)
        return XREG_ENOMEM;
    rc = xreg_get_string(path, buf, info.value_size + 1);
    if (rc != 0) {
        free(buf);
        return rc;
    }
    if (text)
        *text = buf;
    else
        free(buf);
    if (size)
        *size = info.value_size;
    return 0;
}

int XRegSetLink(xreg_machine, const char *path, const char *target)
{
    return xreg_link_set(path, target);
}

xreg_enum_handle *XRegEnumOpen(xreg_machine, const char *path)
{
    xreg_enum_handle *h = nullptr;
    return xreg_enum_open(path, &h) == 0 ? h : nullptr;
}

int XRegEnumOpen2(xreg_machine, const char *path, xreg_enum_handle **handle)
{
    return xreg_enum_open(path, handle);
}

int XRegEnumRead(xreg_machine, xreg_enum_handle *handle, char *buffer, uint32_t size)
{
    xreg_enum_entry *entry = nullptr;
    int rc = xreg_enum_read(handle, &entry);
    // A long name is cut to size - 1 characters. The cursor has moved on even when no buffer is
    // given.
    if (rc == 0 && buffer != nullptr && size != 0) {
        memset(buffer, 0, size);
        snprintf(buffer, size, "%s", entry->name ? entry->name : "");
    }
    return rc;
}

int XRegEnumRead2(xreg_machine m, xreg_enum_handle *handle, char *buffer, uint32_t size)
{
    return XRegEnumRead(m, handle, buffer, size);
}

int XRegEnumClose(xreg_machine, xreg_enum_handle *handle)
{
    return xreg_enum_close(handle);
}

int XRegEnumClose2(xreg_machine, xreg_enum_handle *handle)
{
    return xreg_enum_close(handle);
}

xreg_notify_handle XRegPlaceNotify(xreg_machine, const char *path, uint32_t notify_type)
{
    if (xreg_add_key(path) != 0)
        return nullptr;
    xreg_notify_handle h = nullptr;
    return xreg_notify_place(path, notify_type, &h) == 0 ? h : nullptr;
}

int XRegCancelNotify(xreg_machine, const char *, uint32_t, xreg_notify_handle handle)
{
    return xreg_notify_cancel(handle);
}

int XRegWaitNotify(xreg_machine, xreg_notify_handle handle, int timeout_ms, void *)
{
    // Here 1 means that a notification came and 0 a timeout or failure, the opposite of the 0 for
    // success that xreg_notify_wait returns.
    return xreg_notify_wait(handle, timeout_ms, nullptr, nullptr, nullptr, nullptr) == 0 ? 1 : 0;
}

const char *XRegErrString(int code)
{
    return xreg_err_str(code);
}

// This function and the six below answer 0 without reading their arguments or asking the daemon.
int XRegCtl(xreg_machine, ...) { return 0; }
int XRegGetMachineId(xreg_machine, ...) { return 0; }
int XRegLogin(xreg_machine, ...) { return 0; }
int XRegLogin2(xreg_machine, ...) { return 0; }
int XRegLogout(xreg_machine, ...) { return 0; }
int XRegChPass(xreg_machine, ...) { return 0; }
int XRegChPass2(xreg_machine, ...) { return 0; }

} // extern "C"
