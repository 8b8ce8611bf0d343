// Scan requests and the pool of workers that serve them, one engine
// instance each; the main loop grows and shrinks the pool with the queue.
#include "daemons/vtscand/scand.h"

#include "core/base/test_hooks.h"
#include "core/ipc/request_owner.h"
#include "protection/clients/scan/scan_protocol.h"

#include <vtux/liblog.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

// Serves scan requests on a pool of detached threads and adjusts the size of that pool to the
// load. Each worker receives a request from scand_server and passes it to scand_handle_request,
// which has it parsed, scanned and turned into a reply, sends that and destroys the request.
// scand_balance_threads compares the waiting requests with the workers and either starts a thread
// or raises scand_pending_removal, which a worker takes up by ending itself. The list and that
// count are shared under scand_settings_lock, while scand_creation_lock covers only the start-up
// handshake.
std::vector<scand_worker *> scand_workers;
int scand_pending_removal = 0;
volatile sig_atomic_t i_vtscand_should_exit = 0;
int i_vtscand_has_started = 0;
const char *vtscand_socket = "vtscand";
lipc_handle *scand_server = nullptr;

namespace {

using namespace scan_protocol;

uint64_t now_us()
{
    timeval tv{};
    gettimeofday(&tv, nullptr);
    // The seconds are widened to 64 bits before multiplying, so the product cannot overflow a
    // narrower time type.
    return static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec);
}

core_error_code add_number(request_node *node, uint32_t id, uint32_t value)
{
    return requestAddParameter(node, id, &value);
}

core_error_code build_reply(scand_instance *in, core_error_code scanned, uint64_t elapsed, void **out,
                            uint32_t *length)
{
    request_node *raw = nullptr;
    core_error_code rc = requestInitRoot(&raw);
    if (rc != VT_OK)
        return rc;
    // None of the returns below frees raw; that is left to this wrapper.
    vt::request_tree root(raw);
    if (scanned != VT_OK) {
        // A failed scan is answered with these two numbers alone. The code in scanned is not
        // passed on: the client sees VT_EUNKNOWN beside the engine's own result.
        if ((rc = add_number(raw, kDaemonResult, VT_EUNKNOWN)) != VT_OK ||
            (rc = add_number(raw, kEngineResult, static_cast<uint32_t>(in->scan_result))) != VT_OK)
            return rc;
        return requestSaveTree(raw, out, length);
    }
    // The time has 64 bits and add_number carries 32, so it travels as a blob.
    request_blob time{&elapsed, sizeof elapsed};
    if ((rc = add_number(raw, kDaemonResult, 0)) != VT_OK ||
        (rc = add_number(raw, kEngineResult, static_cast<uint32_t>(in->scan_result))) != VT_OK ||
        (rc = requestAddParameter(raw, kScanTime, &time)) != VT_OK ||
        (rc = requestAddParameter(raw, kSignatureVersion, in->engine->signature_version.c_str())) != VT_OK)
        return rc;
    // The value is 0 either way; it is the presence of the parameter that tells the client about
    // the depth.
    if (in->depth_exceeded && (rc = add_number(raw, kTooDeep, 0)) != VT_OK)
        return rc;
    for (scand_item *item = in->items; item != nullptr; item = item->next) {
        request_node *child = nullptr;
        if ((rc = requestAddChild(raw, &child)) != VT_OK ||
            (rc = requestAddParameter(child, kObjectName, item->name.c_str())) != VT_OK ||
            (rc = requestAddParameter(child, kMalwareName, item->sub.c_str())) != VT_OK ||
            (rc = requestAddParameter(child, kDetail, vt::hook::threat_answered(item->threat.c_str()))) != VT_OK ||
            (rc = add_number(child, kCategory, item->category)) != VT_OK ||
            (rc = add_number(child, kStatus, item->status)) != VT_OK ||
            (rc = add_number(child, kExtra, item->flags)) != VT_OK)
            return rc;
    }
    return requestSaveTree(raw, out, length);
}

} // namespace

core_error_code scand_process_request(scand_instance *in, const void *payload, uint32_t length, void **reply,
                                      uint32_t *reply_length)
{
    *reply = nullptr;
    *reply_length = 0;
    request_node *raw = nullptr;
    // The length is held to INT32_MAX because it is cast to a signed 32-bit value for the loader.
    // A request that cannot be read is no error to the caller: it returns VT_OK with the reply
    // still null.
    if (payload == nullptr || length == 0 || length > INT32_MAX ||
        requestLoadTree(&raw, payload, static_cast<int32_t>(length)) != VT_OK)
        return VT_OK; // empty reply
    vt::request_tree tree(raw);
    void *path = nullptr;
    if (requestGetPointerToParameter(raw, kPath, &path) != VT_OK || path == nullptr)
        return VT_OK;
    uint32_t depth = 0;
    // The result is ignored on purpose: without the parameter depth stays 0, which selects the
    // configured depth below.
    requestGetParameter(raw, kDepth, &depth, sizeof depth);
    // The instance is reused from request to request, so the flags of the last one must be cleared
    // before the masks are merged in.
    in->archives = in->packed = in->mail = false;
    // All four masks must be present. The action bits are kept per category, but the archive,
    // packed and mail flags are merged: one category asking for archives opens them for the whole
    // scan.
    for (int c = 0; c < 4; c++) {
        uint32_t mask = 0;
        if (requestGetParameter(raw, kCategoryMask[c], &mask, sizeof mask) != VT_OK)
            return VT_OK;
        in->action_bits[c] = mask & kMaskActions;
        in->archives = in->archives || (mask & kMaskArchives);
        in->packed = in->packed || (mask & kMaskPacked);
        in->mail = in->mail || (mask & kMaskMail);
    }
    in->object_path = static_cast<const char *>(path);
    {
        // Held just long enough to read the setting. Keeping it over the scan would block the
        // other workers and the balancing.
        std::lock_guard<std::mutex> lock(scand_settings_lock);
        // A depth beyond the configured range is held to it.
        uint32_t configured = static_cast<uint32_t>(scand_config.scan_depth);
        // A request may ask for more than the configured depth, up to kScanDepthDeepest.
        in->scan_depth = depth == 0 ? configured : std::min<uint32_t>(depth, vt::kScanDepthDeepest);
    }
    scand_log(LOG_MSG_DEBUG, "scanning \"%s\"", in->object_path);
    uint64_t start = now_us();
    core_error_code scanned = scand_scan(in);
    if (vt::hook::scan_answered_clean(in->items != nullptr, vt::flag_raised(&i_vtscand_should_exit)))
        in->items = nullptr;
    uint64_t elapsed = now_us() - start;
    scand_log(LOG_MSG_DEBUG, "scanning \"%s\" 0x%x:0x%x", in->object_path, scanned,
              static_cast<unsigned>(in->scan_result));
    core_error_code rc = build_reply(in, scanned, elapsed, reply, reply_length);
    // The path points into the request tree, which goes away on return, so the instance must not
    // keep it.
    in->object_path = nullptr;
    // Only after build_reply, which still reads the items that the reset drops.
    scand_reset_instance(in);
    return rc;
}

core_error_code scand_handle_request(scand_worker *w)
{
    void *reply = nullptr;
    uint32_t reply_length = 0;
    core_error_code rc = scand_process_request(w->instance, w->payload, w->length, &reply, &reply_length);
    if (rc != VT_OK) {
        // What could not be built goes back as the failure reply's absence.
        free(reply);
        reply = nullptr;
        reply_length = 0;
    }
    // Sent even when the reply could not be built, with null and length 0, so that the client is
    // not left waiting.
    if (LIPC_server_send_request_reply(scand_server, w->connection, nullptr, reply, reply_length, -1) != VT_OK)
        rc = VT_EUNKNOWN;
    free(reply);
    // Comes last because the payload and the connection belong to the request; the worker's
    // pointers to them are cleared right after.
    LIPC_server_destroy_request(scand_server, w->connection);
    w->connection = nullptr;
    w->payload = nullptr;
    w->length = 0;
    return rc;
}

int scand_worker_count()
{
    // The mutex is not recursive, so a caller already holding it must read the list's size
    // directly, as scand_balance_threads does.
    std::lock_guard<std::mutex> lock(scand_settings_lock);
    return static_cast<int>(scand_workers.size());
}

namespace {

void close_pipe(scand_worker *w)
{
    for (int &fd : w->pipe_fds)
        if (fd >= 0) {
            close(fd);
            // Marking the descriptor closed makes a second call harmless; the worker calls this
            // after the handshake and again on its way out.
            fd = -1;
        }
}

void *scand_worker_thread(void *argument)
{
    auto *w = static_cast<scand_worker *>(argument);
    {
        std::lock_guard<std::mutex> lock(scand_settings_lock);
        // Entered before the greeting is sent, so a creator that has read the greeting can count
        // on the worker being in the list.
        scand_workers.push_back(w);
    }
    static const char kHello[] = "IAMUP";
    // The greeting is 6 bytes with its terminating null. The empty locked block then waits for
    // scand_add_thread to let go of scand_creation_lock, which it holds until its read is done.
    if (write(w->pipe_fds[1], kHello, sizeof kHello) == static_cast<ssize_t>(sizeof kHello)) {
        { std::lock_guard<std::mutex> handshake(scand_creation_lock); }
        close_pipe(w);
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(scand_settings_lock);
                // Tested and lowered under one lock, so a single pending removal ends exactly one
                // worker.
                if (scand_pending_removal > 0) {
                    scand_pending_removal--;
                    break;
                }
                if (vt::flag_raised(&i_vtscand_should_exit))
                    break;
            }
            w->instance = scand_check_instance(w->instance);
            if (w->instance == nullptr)
                break;
            uint32_t z1 = 0, z2 = 0;
            // The wait has a time limit so that an idle worker comes back to the removal count and
            // the exit flag above.
            core_error_code rc = LIPC_server_recv_request(scand_server, &w->connection, &z1, &z2, &w->payload,
                                                          &w->length, 1000);
            if (rc == VT_OK)
                scand_handle_request(w);
            else if (rc != VT_ETIMEOUT)
                sleep(1);
        }
    }
    {
        std::lock_guard<std::mutex> lock(scand_settings_lock);
        // The worker leaves the list before it is deleted, so nobody holding the lock finds a
        // dangling pointer there.
        scand_workers.erase(std::remove(scand_workers.begin(), scand_workers.end(), w), scand_workers.end());
    }
    close_pipe(w);
    scand_release_instance(w->instance);
    delete w;
    return nullptr;
}

} // namespace

// Must be called without scand_settings_lock: the new thread needs that lock to enter the list
// before it sends its greeting, and this function blocks until the greeting arrives. The worker
// and its instance belong to this function until pthread_create succeeds, and to the thread from
// then on, so only the failures up to that point clean up here.
core_error_code scand_add_thread()
{
    auto *w = new scand_worker;
    if (pipe2(w->pipe_fds, O_CLOEXEC) != 0) {
        delete w;
        return VT_EUNKNOWN;
    }
    w->instance = scand_get_instance();
    if (w->instance == nullptr) {
        close_pipe(w);
        delete w;
        return VT_EUNKNOWN;
    }
    std::lock_guard<std::mutex> lock(scand_creation_lock);
    // Copied beforehand because the running thread owns w and may change it.
    int read_end = w->pipe_fds[0];
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int created = pthread_create(&thread, &attr, scand_worker_thread, w);
    pthread_attr_destroy(&attr);
    if (created != 0) {
        close_pipe(w);
        scand_release_instance(w->instance);
        delete w;
        return VT_EUNKNOWN;
    }
    // The worker closes its pipe only after this lock is released, so the
    // read end stays valid here.
    char hello[32] = {};
    ssize_t n = read(read_end, hello, sizeof hello - 1);
    // A missing greeting is only logged: the thread was created and looks after its own end.
    if (n < 6 || memcmp(hello, "IAMUP", 6) != 0)
        scand_log(LOG_MSG_DEBUG, "failed to talk with the new thread");
    return VT_OK;
}

// Returns 1 to add a worker, -1 to drop one and 0 to wait. With a threshold of 3, a load above 3
// waiting requests per worker is high and one below 1/3 is low. A change needs more than one call:
// with ticks_up at 5, five high calls return 0 and the sixth returns 1.
int scand_balance_decide(scand_settings *s, int waiting, int workers)
{
    // Without workers the load stays 0, which avoids a division by zero and leads into the low
    // branch.
    double load = 0.0;
    if (workers == 0)
        scand_log(LOG_MSG_DEBUG, "there are no running threads!");
    else
        load = static_cast<double>(waiting) / workers;
    if (load > s->threshold) {
        // A high load restarts the count towards removal, just as a low one restarts the count
        // towards growth.
        s->down_count = 0;
        if (workers < s->max_threads) {
            if (s->up_count < s->ticks_up) {
                s->up_count++;
            } else {
                s->up_count = 0;
                return 1;
            }
        }
    } else if (load == 0.0 || load < 1.0 / s->threshold) {
        s->up_count = 0;
        if (workers > s->threads) {
            if (s->down_count < s->ticks_down) {
                s->down_count++;
            } else {
                s->down_count = 0;
                return -1;
            }
        }
    }
    // A load in between reaches this point with both counts untouched, so it delays a change
    // without cancelling it.
    return 0;
}

void scand_balance_threads()
{
    int waiting = LIPC_server_get_request_count(scand_server);
    int decision;
    {
        std::lock_guard<std::mutex> lock(scand_settings_lock);
        decision = scand_balance_decide(&scand_config, waiting < 0 ? 0 : waiting,
                                        static_cast<int>(scand_workers.size()));
        // While a removal is still waiting for a worker to take it, a further one is dropped, so
        // this function never has more than one open.
        if (decision < 0 && scand_pending_removal == 0) {
            scand_pending_removal = 1;
            scand_log(LOG_MSG_DEBUG, "destroying 1 thread");
        }
    }
    if (decision > 0) {
        scand_log(LOG_MSG_DEBUG, "creating 1 thread");
        if (scand_add_thread() != VT_OK)
            scand_log(LOG_MSG_DEBUG, "failed to create a new thread");
    }
}
