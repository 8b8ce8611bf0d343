// Scan client: sends one scan request tree to "vtscand" through the
// watchdog-aware sender and turns the reply into verdicts and action texts.
#include "protection/clients/scan/scan_protocol.h"
#include "core/ipc/request_owner.h"

#include <vtux/gettext.h>
#include <vtux/libscan.h>
#include <vtux/lipc.h>
#include <vtux/sync.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

using namespace scan_protocol;

// Lets the first libscan_init2 do the setup and the last libscan_uninit2 the teardown. g_endpoint
// is set only by a complete setup, so null means that nothing can be sent.
vt_once_guard g_guard;
lipc_handle *g_endpoint = nullptr;

// Tests that every given bit is set. The failure codes need this because they share the high bit:
// 0x80000400 (delete failed) & 0x80000100 (disinfect failed) is nonzero, so a plain mask test
// would report the wrong failure.
bool has_all(uint32_t value, uint32_t bits)
{
    return (value & bits) == bits;
}

const char *category_label(uint32_t c)
{
    switch (c) {
    case LIBSCAN_RISKWARE:
        return VT_("Riskware");
    case LIBSCAN_SUSPECTED:
        return VT_("Suspected");
    case LIBSCAN_VIRUS:
        return VT_("Virus");
    case LIBSCAN_PASSWORD:
        return VT_("Password Protected");
    default:
        return VT_("Unknown");
    }
}

// The order of the tests is the priority: a result that is both password protected and infected
// reads "Password Protected", and "Too Deep" shows only when no earlier bit is set.
const char *status_text(uint32_t r)
{
    if (r & LIBSCAN_R_PASSWORD)
        return VT_("Password Protected");
    if (r & LIBSCAN_R_CLEAN)
        return VT_("Clean");
    if (r & LIBSCAN_R_INFECTED)
        return VT_("Infected");
    if (r & LIBSCAN_R_SUSPECTED)
        return VT_("Suspected");
    if (r & LIBSCAN_R_TOO_DEEP)
        return VT_("Too Deep");
    return VT_("Unknown");
}

// Successes are tested before failures, and "Ignored" after both, because libscan_convert_status
// sets the ignored bit together with failure bits whenever no action succeeded. Tested earlier, it
// would hide the failure texts.
const char *action_text(uint32_t r)
{
    const bool n = (r & LIBSCAN_R_UPDATE_FAIL) == 0;
    if (r & LIBSCAN_R_CLEAN)
        return VT_("None");
    if (r & LIBSCAN_R_DISINFECTED)
        return VT_("Disinfected");
    if (r & LIBSCAN_R_DELETED)
        return VT_("Deleted");
    if (r & LIBSCAN_R_UPDATED)
        return VT_("Updated");
    const bool dis = (r & LIBSCAN_R_DISINFECT_FAIL) != 0, del = (r & LIBSCAN_R_DELETE_FAIL) != 0;
    if (dis && del)
        return n ? VT_("Failed to disinfect or delete") : VT_("Failed to disinfect, delete or update");
    if (dis)
        return n ? VT_("Failed to disinfect") : VT_("Failed to disinfect or update");
    if (del)
        return n ? VT_("Failed to delete") : VT_("Failed to delete or update");
    if (r & LIBSCAN_R_UPDATE_FAIL)
        return VT_("Failed to update");
    if (r & LIBSCAN_R_IGNORED)
        return VT_("Ignored");
    return VT_("Unknown");
}

// The object name relative to the scanned path: the path, a following "=>"
// and any spaces are cut off; nothing left is the file itself.
const char *relative_name(const char *name, const char *path)
{
    // With path "/a/m" the name "/a/m=> x.exe" gives "x.exe" and "/a/m" gives "(self)". Apart from
    // that literal, the result points into name and lives only as long as it does.
    if (name == nullptr || path == nullptr)
        return name;
    size_t n = strlen(path);
    if (strncmp(name, path, n) != 0)
        return name;
    const char *rest = name + n;
    if (strncmp(rest, "=>", 2) == 0)
        rest += 2;
    while (*rest == ' ')
        rest++;
    return *rest == '\0' ? "(self)" : rest;
}

// Returns null and leaves the error in *rc when the parameter cannot be read. Callers here do not
// free the text.
const char *text_of(request_node *node, uint32_t id, core_error_code *rc)
{
    void *p = nullptr;
    *rc = requestGetPointerToParameter(node, id, &p);
    return *rc == VT_OK ? static_cast<const char *>(p) : nullptr;
}

// Relies on the null entry that ends the objects array, so a partly filled array is freed
// correctly too. For details only the array is freed, since its strings come from the reply.
void free_results(libscan_request *r)
{
    if (r->objects != nullptr) {
        for (libscan_object **o = r->objects; *o != nullptr; o++)
            free(*o);
        free(r->objects);
        r->objects = nullptr;
    }
    free(r->details);
    r->details = nullptr;
}

} // namespace

extern "C" {

// Turns the daemon's status bits into result bits. For each action the success bit wins over its
// failure, so callers must settle conflicts beforehand. For example, 0xA0 (infected, disinfected)
// gives infected and disinfected, without ignored.
uint32_t libscan_convert_status(uint32_t s)
{
    if (s == 0)
        return LIBSCAN_R_CLEAN;
    // A nonzero status that names no kind of finding counts as infected.
    if ((s & (kStatusInfected | kStatusSuspected)) == 0)
        s |= kStatusInfected;
    uint32_t r = 0;
    if (s & kStatusDisinfected)
        r |= LIBSCAN_R_DISINFECTED;
    else if (has_all(s, kStatusDisinfectFailed))
        r |= LIBSCAN_R_DISINFECT_FAIL;
    if (s & kStatusDeleted)
        r |= LIBSCAN_R_DELETED;
    else if (has_all(s, kStatusDeleteFailed))
        r |= LIBSCAN_R_DELETE_FAIL;
    if (s & kStatusUpdated) {
        r |= LIBSCAN_R_UPDATED;
    } else if (has_all(s, kStatusUpdateFailed)) {
        r |= LIBSCAN_R_UPDATE_FAIL;
        // A failed update voids what was done before it: 0xA0 with 0x80001000 added ends as
        // infected, update failed, disinfect failed and, as no action is left standing, ignored.
        if (r & LIBSCAN_R_DISINFECTED)
            r = (r & ~LIBSCAN_R_DISINFECTED) | LIBSCAN_R_DISINFECT_FAIL;
        if (r & LIBSCAN_R_DELETED)
            r = (r & ~LIBSCAN_R_DELETED) | LIBSCAN_R_DELETE_FAIL;
    }
    if (s & kStatusInfected)
        r |= LIBSCAN_R_INFECTED;
    else if (s & kStatusSuspected)
        r |= LIBSCAN_R_SUSPECTED;
    if ((r & (LIBSCAN_R_DISINFECTED | LIBSCAN_R_DELETED | LIBSCAN_R_UPDATED)) == 0)
        r |= LIBSCAN_R_IGNORED;
    return r;
}

// Combines the statuses of two objects in one file so that a success holds only when it holds for
// both. Merging 0xA0 (infected, disinfected) with 0x20 (infected, nothing done) gives 0x80000120,
// disinfect failed. Merging 0xA0 with 0x220 (infected, deleted) gives 0x80000320, because a
// deletion overrides the disinfection.
uint32_t libscan_merge_status(uint32_t a, uint32_t b)
{
    // Holds the success bits only, so a status with nothing but failures, or 0, counts as no
    // action done.
    constexpr uint32_t kActions = kStatusDisinfected | kStatusDeleted | kStatusUpdated;
    uint32_t u = a | b;
    auto replace = [&u](uint32_t done, uint32_t failed) {
        if (u & done)
            u = (u & ~done) | failed;
    };
    if ((a & kActions) == 0 || (b & kActions) == 0) {
        replace(kStatusDisinfected, kStatusDisinfectFailed);
        replace(kStatusDeleted, kStatusDeleteFailed);
        replace(kStatusUpdated, kStatusUpdateFailed);
    }
    if ((u & kStatusDeleted) || has_all(u, kStatusDeleteFailed))
        replace(kStatusDisinfected, kStatusDisinfectFailed);
    if (has_all(u, kStatusUpdateFailed)) {
        replace(kStatusDisinfected, kStatusDisinfectFailed);
        replace(kStatusDeleted, kStatusDeleteFailed);
    }
    if ((u & kStatusInfected) && (u & kStatusSuspected))
        u &= ~kStatusSuspected;
    return u;
}

// Takes over the reply by storing it in r before anything can fail, so libscan_request_uninit
// frees it on every path. The request should come from libscan_request_init, since hits and extra
// flags are added to what r already holds.
core_error_code libscan_read_reply(libscan_request *r, request_node *reply)
{
    r->reply = reply;
    core_error_code rc = VT_OK;
    if (reply == nullptr)
        return VT_ENOENT; // an empty reply: the daemon refused the request
    if ((rc = requestGetParameter(reply, kDaemonResult, &r->daemon_result, sizeof r->daemon_result)) != VT_OK ||
        (rc = requestGetParameter(reply, kEngineResult, &r->engine_result, sizeof r->engine_result)) != VT_OK)
        return rc;
    if (r->daemon_result != 0 || r->engine_result != 0)
        return VT_EUNKNOWN;
    // The scan may have removed the file, so its absence is recorded and used below to correct the
    // statuses. Only ENOENT counts; a failure such as missing permission says nothing about
    // whether the file exists.
    struct stat st {};
    if (r->path != nullptr && stat(r->path, &st) != 0 && errno == ENOENT)
        r->object_gone = 1;
    request_blob time{};
    if ((rc = requestGetParameter(reply, kScanTime, &time, sizeof time)) != VT_OK)
        return rc;
    // Zeroed first because a blob shorter than 8 bytes fills only part of the field; a longer one
    // is cut at 8.
    r->scan_time_us = 0;
    if (time.data != nullptr)
        memcpy(&r->scan_time_us, time.data, time.length < 8 ? time.length : 8);
    if ((r->signature_text = text_of(reply, kSignatureVersion, &rc)) == nullptr)
        return rc;

    const int n = requestGetChildrenCount(reply);
    // Details win when both flags are set, and with neither flag only the summary is built.
    const bool details = (r->common_flags & LIBSCAN_DETAILS) != 0;
    const bool objects = !details && (r->common_flags & LIBSCAN_OBJECTS) != 0;
    if (n > 0 && details) {
        // The extra zeroed entry ends the array, also when the walk below stops early.
        r->details = static_cast<const char **>(calloc(static_cast<size_t>(n) + 1, sizeof(char *)));
        if (r->details == nullptr)
            return VT_ENOMEM;
    } else if (n > 0 && objects) {
        r->objects = static_cast<libscan_object **>(calloc(static_cast<size_t>(n) + 1, sizeof(libscan_object *)));
        if (r->objects == nullptr)
            return VT_ENOMEM;
    }
    uint32_t word = 0;
    request_node *child = nullptr;
    // An error in the walk ends the loop but not the method: the summary is still computed from
    // the children handled so far, and the error is returned at the end.
    core_error_code walk = n > 0 ? requestGetFirstChild(reply, &child) : VT_OK;
    for (int i = 0; i < n && walk == VT_OK && child != nullptr; i++) {
        uint32_t c = 0, s = 0, e = 0;
        if ((walk = requestGetParameter(child, kCategory, &c, sizeof c)) != VT_OK ||
            (walk = requestGetParameter(child, kStatus, &s, sizeof s)) != VT_OK) {
            if (details)
                walk = VT_EUNKNOWN; // detail mode reports every incomplete child alike
            break;
        }
        if (c < LIBSCAN_CATEGORIES)
            r->category[c].hits++;
        const uint32_t mask = c < LIBSCAN_CATEGORIES ? r->category[c].mask : 0;
        // Where disinfection was requested but the object was deleted, the disinfection is
        // recorded as failed: 0x220 becomes 0x80000320.
        if ((mask & LIBSCAN_DISINFECT) && (s & kStatusDeleted))
            s = (s & ~kStatusDisinfected) | kStatusDisinfectFailed;
        // A disinfected object whose file no longer exists was in effect deleted: 0xA0 becomes
        // 0x80000320.
        if (r->object_gone && (s & kStatusDisinfected))
            s = (s & ~kStatusDisinfected) | kStatusDisinfectFailed | kStatusDeleted;
        // A reported child counts as infected even with status 0, although libscan_convert_status
        // reads 0 as clean. A clean summary therefore needs a reply in which no child was handled.
        if ((s & (kStatusInfected | kStatusSuspected)) == 0)
            s |= kStatusInfected;
        if (!details && !objects) {
            // Plain OR without merging, so a success and a failure of the same action can both end
            // up in word; they are settled after the loop.
            word |= s;
        } else if (details) {
            const char *detail = text_of(child, kDetail, &walk);
            if (walk != VT_OK || (walk = requestGetParameter(child, kExtra, &e, sizeof e)) != VT_OK) {
                walk = VT_EUNKNOWN;
                break;
            }
            r->details[i] = detail;
            r->extra_flags |= e;
            // The first status is taken as it is. Merging it with the initial 0 would count as an
            // object without an action and turn 0xA0 into 0x80000120.
            word = i == 0 ? s : libscan_merge_status(word, s);
        } else {
            auto *o = static_cast<libscan_object *>(calloc(1, sizeof(libscan_object)));
            if (o == nullptr) {
                walk = VT_ENOMEM;
                break;
            }
            // Stored before its fields are read, so free_results releases it even if a read below
            // fails. Such a last object keeps null texts and a zero result.
            r->objects[i] = o;
            // The daemon puts the threat name into kDetail; kMalwareName carries
            // another text of the engine's, so the malware name is kDetail.
            const char *name = text_of(child, kObjectName, &walk);
            // The text is dropped; the call only requires the parameter to be readable, and
            // otherwise ends the walk with its error.
            if (walk == VT_OK)
                text_of(child, kMalwareName, &walk);
            if (walk == VT_OK)
                o->detail = o->malware_name = text_of(child, kDetail, &walk);
            if (walk == VT_OK)
                walk = requestGetParameter(child, kExtra, &e, sizeof e);
            if (walk != VT_OK)
                break;
            o->object_name = relative_name(name, r->path);
            r->extra_flags |= e;
            word = i == 0 ? s : libscan_merge_status(word, s);
            o->result = libscan_convert_status(s) | ((e & kExtraPassword) ? LIBSCAN_R_PASSWORD : 0u);
            o->status_text = status_text(o->result);
            o->action_text = action_text(o->result);
            if (r->object_gone)
                o->result |= LIBSCAN_R_GONE;
            o->category = c;
            o->category_label = category_label(c);
        }
        // Failing to get a next child is the normal end of the list, so walk keeps its value.
        if (requestGetNextChild(child, &child) != VT_OK)
            child = nullptr;
    }

    // Failure wins over success here, because libscan_convert_status would otherwise look at the
    // success bit first: 0x800001A0 becomes 0x80000120.
    if (has_all(word, kStatusDisinfectFailed | kStatusDisinfected))
        word &= ~kStatusDisinfected;
    if (has_all(word, kStatusDeleteFailed | kStatusDeleted))
        word &= ~kStatusDeleted;
    if (has_all(word, kStatusUpdateFailed | kStatusUpdated))
        word &= ~kStatusUpdated;
    if ((word & kStatusInfected) && (word & kStatusSuspected))
        word &= ~kStatusSuspected;
    uint32_t result = libscan_convert_status(word);
    // The loop reads the extra bits only in details and objects mode, so the summary alone does
    // not learn of a password from them.
    if (r->extra_flags & kExtraPassword)
        result |= LIBSCAN_R_PASSWORD;
    if (r->object_gone)
        result |= LIBSCAN_R_GONE;
    uint32_t too_deep = 0;
    // Only the presence of the parameter matters, not its value. Part of the file went unscanned,
    // so "clean" cannot stand and becomes ignored.
    if (requestGetParameter(reply, kTooDeep, &too_deep, sizeof too_deep) == VT_OK) {
        if (result & LIBSCAN_R_CLEAN)
            result = (result & ~LIBSCAN_R_CLEAN) | LIBSCAN_R_IGNORED;
        for (int c = 0; c < 3; c++)
            r->category[c].mask &= ~kMaskActions;
        result |= LIBSCAN_R_TOO_DEEP;
    }
    r->result = result;
    r->action_text = action_text(result);
    r->status_text = status_text(result);
    // Takes failed actions out of the first three masks. A suspected object whose disinfection
    // failed loses only that action and keeps delete; a failed update removes both, as does an
    // infection that was neither disinfected nor deleted.
    uint32_t clear = 0;
    if (result & (LIBSCAN_R_DISINFECT_FAIL | LIBSCAN_R_UPDATE_FAIL))
        clear |= LIBSCAN_DISINFECT;
    if (result & (LIBSCAN_R_DELETE_FAIL | LIBSCAN_R_UPDATE_FAIL))
        clear |= LIBSCAN_DELETE;
    if ((result & LIBSCAN_R_INFECTED) && !(result & (LIBSCAN_R_DISINFECTED | LIBSCAN_R_DELETED)))
        clear |= LIBSCAN_DISINFECT | LIBSCAN_DELETE;
    for (int c = 0; c < 3; c++)
        r->category[c].mask &= ~clear;
    // The priority is not the numeric order of the categories. Suspected is also the fallback when
    // nothing was hit, so it has meaning only together with the result.
    if (r->category[LIBSCAN_PASSWORD].hits)
        r->worst_category = LIBSCAN_PASSWORD;
    else if (r->category[LIBSCAN_VIRUS].hits)
        r->worst_category = LIBSCAN_VIRUS;
    else if (r->category[LIBSCAN_RISKWARE].hits)
        r->worst_category = LIBSCAN_RISKWARE;
    else
        r->worst_category = LIBSCAN_SUSPECTED;
    return walk;
}

// Later callers get VT_OK without any setup, even if the first one failed; the missing endpoint
// then shows up in libscan_send_request. The endpoint is published only after all three steps
// succeed, and a failed step undoes the earlier ones in reverse.
core_error_code libscan_init2(void)
{
    if (pthread_enter_once(&g_guard) != 0)
        return VT_OK;
    core_error_code rc = VT_OK;
    lipc_handle *endpoint = nullptr;
    if (LIPC_client_init(&endpoint, "vtscand") != VT_OK) {
        rc = VT_EUNKNOWN;
    } else if (LIPC_client_start(endpoint) != VT_OK) {
        LIPC_client_uninit(endpoint);
        rc = VT_EUNKNOWN;
    } else if ((rc = libmon_init()) != VT_OK) {
        LIPC_client_stop(endpoint);
        LIPC_client_uninit(endpoint);
    } else {
        g_endpoint = endpoint;
    }
    pthread_enter_once_done(&g_guard);
    return rc;
}

core_error_code libscan_uninit2(void)
{
    // Here -1 means that other users still hold the client, which stays up; it is not a failed
    // teardown.
    if (pthread_leave_once(&g_guard) != 0)
        return static_cast<core_error_code>(-1);
    lipc_handle *endpoint = g_endpoint;
    g_endpoint = nullptr;
    // Reached after a failed setup, which still entered the guard and so needs its matching close.
    if (endpoint == nullptr)
        return VT_OK;
    libmon_uninit();
    LIPC_client_stop(endpoint);
    return LIPC_client_uninit(endpoint);
}

void libscan_request_init(libscan_request *r)
{
    if (r == nullptr)
        return;
    // Overwrites the pointers without freeing them, so a request that holds results must go
    // through libscan_request_uninit first.
    memset(r, 0, sizeof *r);
    for (uint32_t c = 0; c < LIBSCAN_CATEGORIES; c++)
        r->category[c].label = category_label(c);
}

core_error_code libscan_send_request(libscan_request *r)
{
    if (r == nullptr)
        return VT_EINVAL;
    r->daemon_result = r->engine_result = 0;
    r->result = 0;
    r->status_text = r->action_text = VT_("Unknown");
    // A first init that failed leaves no endpoint: nothing can be sent.
    if (g_endpoint == nullptr)
        return VT_EUNKNOWN;
    // The tree owns the request nodes, so the early returns below release them too.
    vt::request_tree tree;
    core_error_code rc = requestInitRoot(vt::out(tree));
    if (rc != VT_OK)
        return rc;
    const uint32_t common = r->common_flags;
    uint32_t masks[4];
    // Common flags go into every mask: 0x1 with common 0x4 is sent as 0x5. The password category
    // is then stripped of actions, including any that came from the common flags.
    for (int c = 0; c < 4; c++)
        masks[c] = r->category[c].mask | common;
    masks[LIBSCAN_PASSWORD] &= ~kMaskActions;
    // From here on the first error skips all remaining steps, sending included, and leaves reply
    // null.
    if (r->path == nullptr)
        rc = VT_EINVAL;
    else
        rc = requestAddParameter(tree.get(), kPath, r->path);
    for (int c = 0; c < 4 && rc == VT_OK; c++)
        rc = requestAddParameter(tree.get(), kCategoryMask[c], &masks[c]);
    if (rc == VT_OK && r->depth != 0)
        rc = requestAddParameter(tree.get(), kDepth, &r->depth);
    if (rc == VT_OK && r->sender != nullptr)
        rc = requestAddParameter(tree.get(), kSender, r->sender);
    if (rc == VT_OK && r->recipients != nullptr)
        rc = requestAddParameter(tree.get(), kRecipients, r->recipients);
    request_node *reply = nullptr;
    uint32_t zero = 0;
    if (rc == VT_OK)
        rc = libmon_send_request(g_endpoint, "@VTSCAND", nullptr, &zero, tree.get(), &reply, r->cancel_argument,
                                 r->cancel);
    tree.reset();
    if (rc != VT_OK) {
        r->reply = reply; // the watchdog's verdict, when there is one
        return rc;
    }
    return libscan_read_reply(r, reply);
}

void libscan_request_uninit(libscan_request *r)
{
    if (r == nullptr)
        return;
    // Frees the results and the reply and nulls their pointers, so a second call finds nothing to
    // free. Hits, masks and extra flags stay as they are; libscan_request_init clears them.
    free_results(r);
    if (r->reply != nullptr)
        __requestFreeNode(r->reply, 1, 1);
    r->reply = nullptr;
    r->signature_text = nullptr;
}

void libscan_change_report_action2(libscan_request *r, const char *text)
{
    if (r == nullptr || r->objects == nullptr)
        return;
    // Every object gets the same pointer, not a copy, so the text must outlive its use through r.
    // The summary's own action_text is unchanged.
    for (libscan_object **o = r->objects; *o != nullptr; o++)
        (*o)->action_text = text;
}

} // extern "C"
