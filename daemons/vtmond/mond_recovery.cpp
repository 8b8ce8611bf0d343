// The recovery of one malfunction report: the report goes to the daemon
// process that is there now, and only a process that failed it is stopped
// and the daemon started again (first as its alternate instance when the
// report allows it); an object that keeps failing is quarantined. Runs on
// the recovery thread of the report's daemon.
#include "daemons/vtmond/mond.h"

#include "core/ipc/lipc_server_process.h"
#include "core/ipc/request_owner.h"
#include "protection/clients/scan/scan_protocol.h"

#include <vtux/daemon.h>
#include <vtux/liblog.h>
#include <vtux/quarantine.h>
#include <vtux/request.h>

#include <strings.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// How often a forward to a daemon process that is still starting is tried.
constexpr auto kStartLook = std::chrono::milliseconds(250);
// Processes that were started again, one after the other, while a report
// was handled, that the report is passed on to before the last of them
// counts as failing it.
constexpr int kSuccessors = 3;

// The forwarded request goes to the daemon's own socket, or to that of its
// alternate instance while that runs. *reached (when not null) is the
// process that took it, 0 when none did.
core_error_code mond_forward_request(mond_report *r, pid_t *reached = nullptr)
{
    if (reached != nullptr)
        *reached = 0;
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
    void *reply = nullptr;
    uint32_t reply_len = 0;
    // A daemon that hangs must not hold the recovery (and with it updates
    // and the shutdown) for ever.
    core_error_code rc = lipc::client_send(client, &rq, r->payload, r->payload_len, &reply, &reply_len,
                                           mond_forward_timeout_ms, reached);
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
        if (loaded != VT_OK || !mond_text_param(root, scan_protocol::kSender, from) ||
            !mond_text_param(root, scan_protocol::kRecipients, to) ||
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

void mond_copy_to_quarantine(mond_report *r, bool quarantine_all)
{
    if (!quarantine_all || !r->has_object_path)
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

// Forwards the report to `process`, a process of the daemon other than the
// one the report is about: it was started again since (by its
// administrator, a service manager, the watchdog), and may still be
// starting. It is given the time a daemon has to begin serving: the forward
// is tried again while it reaches no process and `process` still holds
// the PID file. VT_OK when it answered; else *reached is the process that
// took the forward and failed it, 0 when none did.
core_error_code forward_to_successor(mond_report *r, pid_t process, pid_t *reached)
{
    const auto end = Clock::now() + std::chrono::milliseconds(mond_forward_timeout_ms);
    while (true) {
        core_error_code rc = mond_forward_request(r, reached);
        if (rc == VT_OK || *reached != 0)
            return rc;
        pid_t holder = 0;
        if (mond_pid_file_state(r->daemon, &holder) != mond_pid_state::held || holder != process ||
            Clock::now() + kStartLook >= end)
            return rc;
        std::this_thread::sleep_for(kStartLook);
    }
}

// A daemon that stops (a SIGTERM, as "-k" sends it) is not malfunctioning:
// what comes here are the requests it turns away while it finishes those it
// took. Killing it would cut its last answers short, so the report waits
// for the stop to end, up to the kill time-out. A daemon stopped in order
// (its "-k" or its unit's stop left the mark, mond_stopped_in_order) stays
// down until it is started again, however many reports come after its end:
// the report goes to the daemon once more (whoever stopped it may have
// started it again: that process is given its start) and is otherwise
// refused with the verdict the watchdog gives while it shuts down itself
// (an empty reply would pass for the logger's acknowledgement), also when
// the stop still hangs after the kill time-out: finishing it is the stopper's
// business. A daemon that ended any other way, a SIGTERM from elsewhere
// included, is recovered. True when the report was handled so.
bool answer_ordered_stop(mond_report *r)
{
    mond_daemon *d = r->daemon;
    if (mond_pid_file_state(d) == mond_pid_state::stopping && !mond_wait_ordered_stop(d) && !mond_stopped_in_order(d))
        return false; // it hangs in a stop nobody ordered with "-k"
    if (!mond_stopped_in_order(d))
        return false;
    pid_t holder = 0, reached = 0;
    const bool started_again = mond_pid_file_state(d, &holder) == mond_pid_state::held && holder != 0;
    if ((started_again ? forward_to_successor(r, holder, &reached) : mond_forward_request(r)) != VT_OK)
        mond_reply(r, "%s", kMondShuttingDown);
    return true;
}

// The recovery of a report whose forward failed: the daemon process that
// failed the request is stopped (killed if need be) and the daemon started
// again, first as its alternate instance when the report allows it, which
// gets the report; the object is quarantined when that fails too; then the
// normal instance is started. A daemon that simply did not run (`down`: no
// process took the request, none ran when the recovery looked) is started
// once, as its normal instance, which gets the report, and stays unless it
// fails it too; nothing is stopped first: a process that holds the PID file
// by then was started by somebody else meanwhile (its administrator, a
// service manager) and failed nothing, and the start finds it "already
// started". The report goes to whichever process holds the PID file after
// the start, given the time a daemon has to begin serving: killed while
// still starting, another's start would fail with nothing said.
void restart_for(mond_report *r, bool down, bool quarantine_all)
{
    mond_daemon *d = r->daemon;
    const char *name = d->name.c_str();
    if (!down && mond_stop_by_name(name, MOND_KILL) != VT_OK) {
        mond_log(LOG_MSG_ERROR, d, "Daemon %s is malfunctioning (%d - %s) and could not be restarted", name, r->error,
                 mond_error_name(r->error));
        return;
    }
    d->failures++;
    if (r->error != d->last_error) {
        mond_log(LOG_MSG_ERROR, d, "Daemon %s is malfunctioning (%d - %s). Attempting to recover...", name, r->error,
                 mond_error_name(r->error));
        mond_copy_to_quarantine(r, quarantine_all);
        d->last_error = r->error;
    }
    bool served = false, running = false;
    if (mond_stopped_in_order(d)) {
        // Stopped in order by somebody else while this recovery stopped it.
        mond_reply(r, "%s", kMondShuttingDown);
        return;
    }
    if (mond_start_daemon(name, down ? 0 : MOND_ALTERNATE) == VT_OK) {
        running = true;
        pid_t holder = 0, reached = 0;
        const bool held = mond_pid_file_state(d, &holder) == mond_pid_state::held && holder != 0;
        served = (held && !d->alternate_running ? forward_to_successor(r, holder, &reached) : mond_forward_request(r)) ==
                 VT_OK;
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
    if ((!down || !served) && mond_stop_by_name(name, MOND_KILL) == VT_OK)
        running = mond_start_daemon(name, 0) == VT_OK;
    if (running)
        mond_log_held(d);
}

} // namespace

// The process a report is about is the one that took the request and
// failed it (the reporter names it; the watchdog's own forward may find it
// too), or none when the request reached no process. The daemon's
// `recovering` lock is held throughout, so that the next recovery (of this
// daemon's next report, or of a lost watch of it) finds the process this
// one started and passes its report on instead of recovering once more.
void mond_recover(mond_report *r, bool quarantine_all)
{
    mond_daemon *d = r->daemon;
    std::lock_guard<std::mutex> one_at_a_time(d->recovering);
    pid_t about = r->process, reached = 0;
    if (mond_forward_request(r, &reached) == VT_OK)
        return;
    if (reached != 0)
        about = reached;
    for (int successor = 0; successor < kSuccessors; successor++) {
        pid_t holder = 0;
        if (mond_pid_file_state(d, &holder) != mond_pid_state::held || holder == about || holder == 0)
            break;
        if (forward_to_successor(r, holder, &reached) == VT_OK)
            return;
        about = reached != 0 ? reached : holder; // it failed the report too, or never began to serve
    }
    if (answer_ordered_stop(r))
        return;
    const mond_pid_state state = mond_pid_file_state(d);
    const bool runs = state == mond_pid_state::held || state == mond_pid_state::stopping;
    restart_for(r, !runs && about == 0, quarantine_all);
}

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

bool mond_text_param(request_node *root, uint32_t id, std::string &out)
{
    char *text = nullptr;
    if (requestAllocAndGetParameter(root, id, reinterpret_cast<void **>(&text)) != VT_OK || text == nullptr)
        return false;
    out = text;
    free(text);
    return true;
}
