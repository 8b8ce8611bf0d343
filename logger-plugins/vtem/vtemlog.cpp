// vtem: the management statistics plug-in. It sees every message the
// logger daemon receives (its receive hook runs on the daemon's receiving
// thread, before the sender is acknowledged), turns information and error
// messages into management events of the editions concerned, update
// summaries into update events, counts malware, spam and scans per edition,
// keeps the malware and spam messages until the next report, and writes one
// statistics report per installed edition, sent as a virus event. Counters
// and kept messages survive restarts in "var/vtem/vtem.dat".
//
// The common path is a counter update, a list append or, for information
// and errors, handing the text to the edition's sender, whose own thread
// writes the event's folder and documents; reports happen when a list is
// full, when more than 17999 seconds passed since the last one, or when
// asked through "/temp/vtem/flushreport" (a notification placed again after
// a restart of the registry daemon, which forgets it). A report that fails
// is tried again a minute later, not at every message. The plug-in takes no lock of
// its own: init and uninit run while nothing is received. Failures go to
// standard error, never through the logger it runs in.
//
// Whether management is on is read from the registry at init. A registry
// that does not answer then (busy, or away for a moment while the daemon
// reloads) decides nothing: the plug-in keeps the messages it receives and
// asks again at most once a second, on the receiving thread, as the flush
// watch places itself again; once the registry answers, the messages kept
// meanwhile are accounted in their order when management is on, and let go
// when it is off. Taking an unanswered read for "off" left the plug-in idle
// until the next reload, every information line acknowledged and made into
// no event, and nothing counted.
//
// What the plug-in loses is counted for the daemon
// (logger_plugin_undelivered): an event a sender could not queue, make,
// keep in its spool or hand over (the senders count theirs there too); a
// malware or spam message it cannot keep for the report, because its list
// is full while the report cannot be written, or because there is no
// memory for its copy; a message received while the registry did not
// answer, beyond what it keeps, or still kept when the plug-in is unloaded
// and the registry does not answer then either.
#include "logger-plugins/common/undelivered.h"
#include "logger-plugins/vtem/vtem_files.h"
#include "logger-plugins/vtem/vtem_report.h"
#include "logger-plugins/vtem/vtem_state.h"
#include "management-client/events/emevent.h"
#include "management-client/events/event_queue.h"

#include "core/base/clock.h"
#include "core/base/test_hooks.h"
#include "core/registry/notify_watch.h"
#include "core/log/log_request_owner.h"

#include <vtux/liblog.h>
#include <vtux/logger_plugin.h>
#include <vtux/xreg.h>

#include <strings.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <type_traits>
#include <vector>

extern "C" VT_EXPORT logger_plugin_interface_t logger_plugin_interface;

namespace {

logger_config_t g_msg_config = {nullptr, 0, 0, 0, 0, nullptr, PTHREAD_MUTEX_INITIALIZER};

constexpr const char *kEnabledKey = "/VTUX/Agents/Enterprise/EnterpriseAgentEnabled";
constexpr const char *kFlushKey = "/temp/vtem/flushreport";
constexpr const char *kStateFile = "/var/vtem/vtem.dat";
constexpr const char *kMailReport = "/var/tmp/vtem-report-vtmvn.xml";
constexpr const char *kSambaReport = "/var/tmp/vtem-report-vtsamba.xml";
constexpr uint32_t kReportAfter = 17999; // seconds after the last report
constexpr uint32_t kRetryAfter = 60;     // seconds after a failed report
// The flush key is looked at no more often than this: each look waits a
// little for the registry, and it would delay every acknowledgement.
constexpr auto kFlushLookEvery = std::chrono::milliseconds(200);
// While the registry has not said whether management is on, it is asked
// again no more often than this.
constexpr auto kSwitchAskEvery = std::chrono::seconds(1);

enum edition { MAIL = 1, SAMBA = 2 };

struct bit_counter {
    uint32_t bit;
    vtem::counter counter;
};

const bit_counter kMailBits[] = {
    {LOG_MALWARE_INFECTED, vtem::MAIL_INFECTED},       {LOG_MALWARE_SUSPICIOUS, vtem::MAIL_SUSPICIOUS},
    {LOG_MALWARE_DISINFECTED, vtem::MAIL_DISINFECTED}, {LOG_MALWARE_DELETED, vtem::MAIL_DELETED},
    {LOG_MALWARE_QUARANTINED, vtem::MAIL_MOVED},       {LOG_MALWARE_COPIED, vtem::MAIL_COPIED},
    {LOG_MALWARE_DROPPED, vtem::MAIL_DROPPED},         {LOG_MALWARE_REJECTED, vtem::MAIL_REJECTED},
    {LOG_MALWARE_IGNORED, vtem::MAIL_IGNORED},
};
const bit_counter kSambaBits[] = {
    {LOG_MALWARE_INFECTED, vtem::SAMBA_INFECTED},       {LOG_MALWARE_SUSPICIOUS, vtem::SAMBA_SUSPICIOUS},
    {LOG_MALWARE_DISINFECTED, vtem::SAMBA_DISINFECTED}, {LOG_MALWARE_DELETED, vtem::SAMBA_DELETED},
    {LOG_MALWARE_QUARANTINED, vtem::SAMBA_MOVED},       {LOG_MALWARE_COPIED, vtem::SAMBA_COPIED},
    {LOG_MALWARE_IGNORED, vtem::SAMBA_IGNORED},         {LOG_MALWARE_ACCESS_DENIED, vtem::SAMBA_DENIED},
};
// The counters each edition's report shows and resets.
const vtem::counter kMailCounters[] = {
    vtem::MAIL_SCANNED,     vtem::MAIL_INFECTED, vtem::MAIL_SUSPICIOUS, vtem::MAIL_DISINFECTED, vtem::MAIL_DELETED,
    vtem::MAIL_MOVED,       vtem::MAIL_COPIED,   vtem::MAIL_DROPPED,    vtem::MAIL_REJECTED,    vtem::MAIL_IGNORED,
    vtem::ANTISPAM_SCANNED, vtem::SPAM_DROPPED,  vtem::SPAM_REJECTED,   vtem::SPAM_NO_ACTION,
};
const vtem::counter kSambaCounters[] = {
    vtem::SAMBA_SCANNED, vtem::SAMBA_INFECTED, vtem::SAMBA_SUSPICIOUS, vtem::SAMBA_DISINFECTED, vtem::SAMBA_DELETED,
    vtem::SAMBA_MOVED,   vtem::SAMBA_COPIED,   vtem::SAMBA_IGNORED,    vtem::SAMBA_DENIED,
};

// A kept message: the plug-in's own copy and the time it was received.
struct kept {
    uint32_t time;
    logger_msg_t *msg;
};

struct plugin_state {
    emevent_t *senders[3] = {}; // by edition
    std::vector<kept> malware;  // MALWARE of VTMAILD and VTFILED, in arrival order
    std::vector<kept> spam;
    std::unique_ptr<vt::notify_watch> flush; // while management is on
    std::chrono::steady_clock::time_point flush_looked;
    vtem::header head;
    uint32_t retry_at = 0; // after a failed report, no new try before this time
    // The registry did not answer whether management is on: the messages
    // received since (copies, in order, at most kListLimit), and when it
    // was last asked.
    bool undecided = false;
    std::vector<logger_msg_t *> waiting;
    std::chrono::steady_clock::time_point asked;
};

plugin_state g;
logger_plugins::undelivered_count g_undelivered;

// The plug-in's standing with the registry; code inside the logger daemon
// never logs through it, so a loss and a return go to standard error.
vt::registry_link g_registry([](uint32_t type, const char *text) {
    fprintf(stderr, "%s: vtem: %s\n", type == LOG_MSG_ERROR ? "ERROR" : "INFO", text);
});

const char *text_of(const logger_msg_t *m, int word)
{
    return static_cast<const char *>(LOGGER_MSG_FIELD(m, word));
}

void free_kept(std::vector<kept> *list)
{
    for (const kept &k : *list)
        logger_plugin_interface.msgmgr->msg_free(k.msg);
    list->clear();
}

// The editions whose administrators hear of a source's information and errors.
unsigned editions_of(uint32_t source)
{
    switch (source) {
    case LOG_SRC_VTLOGD:
    case LOG_SRC_VTSCAND:
    case LOG_SRC_VTMOND:
    case LOG_SRC_VTUPRAD:
    case LOG_SRC_VTSNMPD:
    case LOG_SRC_VTEMAGENT:
    case LOG_SRC_VTEMCLIENT:
    case LOG_SRC_VTRADMIND:
    case 0xFFFFFFFFu:
        return MAIL | SAMBA;
    case LOG_SRC_VTSMTPD:
    case LOG_SRC_VTMILTERD:
    case LOG_SRC_VTMAILD:
        return MAIL;
    case LOG_SRC_VTFILED:
        return SAMBA;
    default:
        return 0;
    }
}

// The action mask of a MALWARE or SPAM message, read from the request bytes
// the message carries; 0 when the sender gave none.
uint32_t action_mask(const logger_msg_t *m)
{
    vt::log_request_ptr request;
    if (m->request == nullptr || m->request_length > INT32_MAX ||
        liblog_request_from_stream(vt::out(request), m->request, static_cast<int>(m->request_length)) != VT_OK)
        return 0;
    uint32_t mask = 0;
    if (liblog_request_get_param(request.get(), LOG_P_ACTION_MASK, &mask) != VT_OK)
        mask = 0;
    return mask;
}

void count_bits(uint32_t mask, const bit_counter *bits, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (mask & bits[i].bit)
            g.head.counters[bits[i].counter]++;
}

// Appends a message to a kept list; false (nothing kept) when it is full.
bool keep(std::vector<kept> *list, const kept &entry)
{
    if (list->size() >= vtem::kListLimit)
        return false;
    list->push_back(entry);
    return true;
}

// The list a message is kept in until its report: MALWARE of the mail or
// file edition and SPAM, while the edition's sender exists; else none.
std::vector<kept> *list_for(const logger_msg_t *m)
{
    switch (m->type) {
    case LOG_MSG_MALWARE:
        if (m->source_id == LOG_SRC_VTMAILD)
            return g.senders[MAIL] != nullptr ? &g.malware : nullptr;
        if (m->source_id == LOG_SRC_VTFILED)
            return g.senders[SAMBA] != nullptr ? &g.malware : nullptr;
        return nullptr;
    case LOG_MSG_SPAM:
        return g.senders[MAIL] != nullptr ? &g.spam : nullptr;
    default:
        return nullptr;
    }
}

void send_text_event(const logger_msg_t *m, int type)
{
    if (vt::hook::management_text_dropped())
        return;
    const char *text = text_of(m, LOGGER_MSG_TEXT);
    unsigned editions = editions_of(m->source_id);
    for (int e : {MAIL, SAMBA})
        if ((editions & e) && g.senders[e] != nullptr && text != nullptr && emevent_send(g.senders[e], type, text) != 0)
            g_undelivered.add(1, "%s", "their management events could not be queued for the agent");
}

void send_update_event(const logger_msg_t *m, int type)
{
    const char *text = text_of(m, LOGGER_MSG_UPDATE_TEXT);
    const char *number = text_of(m, LOGGER_MSG_UPDATE_NUMBER);
    int value = number != nullptr ? static_cast<int>(strtoul(number, nullptr, 10)) : 0;
    for (emevent_t *sender : g.senders)
        if (sender != nullptr && emevent_send(sender, type, value, text != nullptr ? text : "") != 0)
            g_undelivered.add(1, "%s", "their management update events could not be queued for the agent");
}

std::vector<vtem::entry_bytes> bytes_of(const std::vector<kept> &list)
{
    std::vector<vtem::entry_bytes> out;
    for (const kept &k : list)
        if (k.msg->request != nullptr)
            out.push_back({k.msg->request, k.msg->request_length});
    return out;
}

void save_state()
{
    std::string path = vtem::install_path(kStateFile);
    mkdir(vtem::install_path("/var/vtem").c_str(), 0750);
    if (!vtem::write_state_file(path, g.head, bytes_of(g.malware), bytes_of(g.spam)))
        fprintf(stderr, "WARNING: vtem: the state file '%s' could not be written\n", path.c_str());
}

// Turns a state file's entries back into kept messages of the right kind;
// false when one does not convert or does not belong to its list.
bool restore(const std::vector<vtem::raw_entry> &entries, uint32_t kind, uint32_t time, std::vector<kept> *list)
{
    for (const vtem::raw_entry &bytes : entries) {
        logger_msg_t *m = nullptr;
        if (logger_plugin_interface.msgmgr->msg_from_stream(&m, bytes.data(), static_cast<uint32_t>(bytes.size())) !=
            0) {
            if (m != nullptr)
                logger_plugin_interface.msgmgr->msg_free(m);
            return false;
        }
        bool fits = m->type == kind &&
                    (kind == LOG_MSG_SPAM || m->source_id == LOG_SRC_VTMAILD || m->source_id == LOG_SRC_VTFILED);
        // Messages of an edition that has gone are let go.
        bool wanted = kind == LOG_MSG_SPAM ? g.senders[MAIL] != nullptr
                                           : g.senders[m->source_id == LOG_SRC_VTMAILD ? MAIL : SAMBA] != nullptr;
        if (!fits || !wanted || !keep(list, {time, m}))
            logger_plugin_interface.msgmgr->msg_free(m);
        if (!fits)
            return false;
    }
    return true;
}

void load_state()
{
    std::string path = vtem::install_path(kStateFile);
    vtem::state_contents contents;
    std::string why;
    vtem::read_result r = vtem::read_state_file(path, &contents, &why);
    if (r == vtem::read_result::ok) {
        g.head = contents.head;
        uint32_t now = static_cast<uint32_t>(vt_clock::now());
        if (restore(contents.malware, LOG_MSG_MALWARE, now, &g.malware) &&
            restore(contents.spam, LOG_MSG_SPAM, now, &g.spam))
            return;
        why = "a kept message in it is not one";
    }
    if (r != vtem::read_result::missing)
        fprintf(stderr, "WARNING: vtem: the state file '%s' is damaged (%s); the statistics start afresh\n",
                path.c_str(), why.c_str());
    free_kept(&g.malware);
    free_kept(&g.spam);
    g.head = vtem::header{};
}

void reset(const vtem::counter *counters, size_t n)
{
    for (size_t i = 0; i < n; i++)
        g.head.counters[counters[i]] = 0;
}

// Writes one edition's report and hands it to the edition's sender; on
// success the report's kept messages go and its counters start again.
bool report_edition(int edition, uint32_t time)
{
    std::vector<vtem::malware_entry> malware;
    uint32_t source = edition == MAIL ? LOG_SRC_VTMAILD : LOG_SRC_VTFILED;
    for (const kept &k : g.malware)
        if (k.msg->source_id == source)
            malware.push_back({edition == MAIL ? text_of(k.msg, LOGGER_MSG_MAL_REAL_SENDER) : nullptr,
                               edition == MAIL ? text_of(k.msg, LOGGER_MSG_MAL_REAL_RECIPIENTS) : nullptr,
                               text_of(k.msg, LOGGER_MSG_MAL_MALWARE)});
    std::vector<vtem::traffic_sample> samples;
    bool traffic = vtem::read_traffic(
        vtem::install_path(edition == MAIL ? "/var/stats/vtmaild.stats" : "/var/stats/vtfiled.stats"),
        edition == MAIL ? "Scanned" : "SCANNED", time, g.head.last_report, &samples);
    std::string text;
    if (edition == MAIL) {
        std::vector<std::string_view> spam_senders;
        for (const kept &k : g.spam)
            spam_senders.emplace_back(text_of(k.msg, LOGGER_MSG_SPAM_REAL_SENDER) != nullptr
                                          ? text_of(k.msg, LOGGER_MSG_SPAM_REAL_SENDER)
                                          : "");
        text = vtem::mail_report(time, g.head, malware, spam_senders, traffic ? &samples : nullptr);
    } else {
        text = vtem::samba_report(time, g.head, malware, traffic ? &samples : nullptr);
    }
    std::string path = vtem::install_path(edition == MAIL ? kMailReport : kSambaReport);
    if (!vtem::replace_file(path, text)) {
        fprintf(stderr, "WARNING: vtem: the report '%s' could not be written\n", path.c_str());
        return false;
    }
    if (emevent_send(g.senders[edition], EMEVENT_VIRUS, path.c_str()) != 0) {
        fprintf(stderr, "WARNING: vtem: the report '%s' could not be queued for the management agent\n", path.c_str());
        return false;
    }
    std::vector<kept> others;
    for (const kept &k : g.malware)
        if (k.msg->source_id == source)
            logger_plugin_interface.msgmgr->msg_free(k.msg);
        else
            others.push_back(k);
    g.malware.swap(others);
    if (edition == MAIL)
        free_kept(&g.spam);
    if (edition == MAIL)
        reset(kMailCounters, std::size(kMailCounters));
    else
        reset(kSambaCounters, std::size(kSambaCounters));
    return true;
}

// Whether management is on, as the registry says: 1 on, 0 off (the switch
// missing or other than "y"), -1 when the registry did not answer.
int management_switch()
{
    char enabled[31] = {};
    const int rc = XRegGetValue(LOCAL_MACHINE, kEnabledKey, enabled, sizeof enabled);
    if (rc == XREG_ENOKEY)
        return 0;
    if (rc != 0)
        return -1;
    return strcasecmp(enabled, "y") == 0 ? 1 : 0;
}

// The installed editions' senders, the state file and the flush watch:
// management at work. 0, or why not.
int start_management(bool mail, bool samba)
{
    // The senders' own losses (events they could not make, keep or hand
    // over) are the plug-in's: its standard error leads nowhere.
    SetEventLossCount([](uint64_t events, const char *reason) { g_undelivered.add(events, "%s", reason); });
    g.senders[MAIL] = mail ? emevent_create(EMEVENT_KIND_MAIL) : nullptr;
    g.senders[SAMBA] = samba ? emevent_create(EMEVENT_KIND_SAMBA) : nullptr;
    if (g.senders[MAIL] == nullptr && g.senders[SAMBA] == nullptr)
        return static_cast<int>(VT_ENOMEM);
    load_state();
    if (g.head.last_report == 0)
        g.head.last_report = static_cast<uint32_t>(vt_clock::now());
    // A registry that does not answer now is tried again by the watch.
    g.flush = std::make_unique<vt::notify_watch>(g_registry, kFlushKey, XRNT_KEYONLY, "0");
    g.flush->place();
    return 0;
}

// Counts the messages kept while the registry did not answer as lost, and
// lets them go.
void drop_waiting(const char *why)
{
    if (!g.waiting.empty())
        g_undelivered.add(g.waiting.size(), "%s", why);
    for (logger_msg_t *m : g.waiting)
        logger_plugin_interface.msgmgr->msg_free(m);
    g.waiting.clear();
}

} // namespace

extern "C" {

int vtemlog_init(void);
void vtemlog_uninit(void);
void vtemlog_receive(logger_msg_t *msg);
static void settle_waiting(int on);

VT_EXPORT uint64_t logger_plugin_undelivered(char *reason, size_t size);
static_assert(std::is_same_v<decltype(&logger_plugin_undelivered), logger_plugin_undelivered_t>);

VT_EXPORT LOGGER_PLUGIN_SECTION uint32_t logger_plugin_interface_version = LOGGER_PLUGIN_INTERFACE_VERSION;

VT_EXPORT LOGGER_PLUGIN_SECTION logger_plugin_interface_t logger_plugin_interface = {
    "vtem",
    "Enterprise Management logging facility for Vantrel Logger Daemon",
    "Vantrel management team",
    {2, 2, 0},
    "0",
    &g_msg_config,
    nullptr, // no global configuration
    nullptr,
    0,
    vtemlog_init,
    vtemlog_uninit,
    nullptr, // no configuration checks
    nullptr,
    nullptr, // no worker: everything happens in the receive hook
    nullptr,
    nullptr, // msg_configs to lstmgr: the daemon's
    nullptr,
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr, // no start and stop lines
    nullptr,
    vtemlog_receive,
    nullptr, // msgmgr: the daemon's
};

// Writes and sends the reports of the installed editions; the time of the
// last report moves on when all of them went.
int vtemlog_flush_reports(uint32_t time)
{
    if (g.senders[MAIL] == nullptr && g.senders[SAMBA] == nullptr)
        return static_cast<int>(VT_EINVAL);
    bool all = true;
    for (int e : {MAIL, SAMBA})
        if (g.senders[e] != nullptr)
            all = report_edition(e, time) && all;
    if (all) {
        g.head.last_report = time;
        g.retry_at = 0;
    } else {
        g.retry_at = time + kRetryAfter;
    }
    save_state();
    return all ? 0 : static_cast<int>(VT_EUNKNOWN);
}

// The dispatch by kind, then the reports when they are due.
void vtemlog_account(const logger_msg_t *m, uint32_t time)
{
    switch (m->type) {
    case LOG_MSG_INFO:
        send_text_event(m, EMEVENT_INFO);
        break;
    case LOG_MSG_ERROR:
        send_text_event(m, EMEVENT_ERROR);
        break;
    case LOG_MSG_MALWARE:
        if (m->source_id == LOG_SRC_VTMAILD) {
            count_bits(action_mask(m), kMailBits, std::size(kMailBits));
        } else if (m->source_id == LOG_SRC_VTFILED) {
            count_bits(action_mask(m), kSambaBits, std::size(kSambaBits));
        }
        break;
    case LOG_MSG_SPAM: {
        uint32_t mask = action_mask(m);
        if (mask & LOG_SPAM_DROPPED)
            g.head.counters[vtem::SPAM_DROPPED]++;
        else if (mask & LOG_SPAM_REJECTED)
            g.head.counters[vtem::SPAM_REJECTED]++;
        else if (mask & LOG_SPAM_NO_ACTION)
            g.head.counters[vtem::SPAM_NO_ACTION]++;
        break;
    }
    case LOG_MSG_SCANNING:
        if (m->source_id == LOG_SRC_VTMAILD) {
            g.head.counters[vtem::MAIL_SCANNED]++;
            g.head.counters[vtem::ANTISPAM_SCANNED]++;
        } else if (m->source_id == LOG_SRC_VTFILED) {
            g.head.counters[vtem::SAMBA_SCANNED]++;
        }
        break;
    case LOG_MSG_UPDATE_1:
        send_update_event(m, EMEVENT_UPDATE_1);
        break;
    case LOG_MSG_UPDATE_2:
        send_update_event(m, EMEVENT_UPDATE_2);
        break;
    default:
        break;
    }

    if (time < g.retry_at)
        return;
    bool due = g.spam.size() >= vtem::kListLimit || g.malware.size() >= vtem::kListLimit ||
               int64_t{time} - int64_t{g.head.last_report} > kReportAfter;
    auto now = std::chrono::steady_clock::now();
    if (!due && g.flush != nullptr && now - g.flush_looked >= kFlushLookEvery) {
        g.flush_looked = now;
        due = g.flush->poll(0) == vt::notify_watch::poll_result::fired;
    }
    if (due)
        vtemlog_flush_reports(time);
}

int vtemlog_init(void)
{
    g = plugin_state{};
    const int on = management_switch();
    if (on == 0)
        return 0; // management is off: the plug-in stays idle
    bool mail = vtem::readable("/var/mail.inf");
    bool samba = vtem::readable("/var/samba.inf");
    if (!mail && !samba)
        return static_cast<int>(VT_ENOENT);
    if (logger_plugin_interface.msgmgr == nullptr) {
        fputs("WARNING: vtem: no message entry enables the plug-in, so it cannot keep messages; enable it "
              "for \"*.*\"\n",
              stderr);
        return static_cast<int>(VT_EINCOMPLETECONFIG);
    }
    if (on < 0) {
        fputs("WARNING: vtem: the registry did not answer whether management is on; the messages are kept until "
              "it does\n",
              stderr);
        g.undecided = true;
        g.asked = std::chrono::steady_clock::now();
        return 0;
    }
    return start_management(mail, samba);
}

void vtemlog_uninit(void)
{
    // The registry is asked once more: a loss counted here is told by no
    // one when the daemon stops, while the senders' spool keeps the events
    // of the messages kept meanwhile for the next start.
    if (g.undecided) {
        const int on = management_switch();
        if (on >= 0)
            settle_waiting(on);
    }
    drop_waiting("they were received while the registry did not answer whether management is on, and the plug-in "
                 "was unloaded before it did");
    g.flush.reset();
    if (g.senders[MAIL] != nullptr || g.senders[SAMBA] != nullptr) {
        save_state();
        free_kept(&g.malware);
        free_kept(&g.spam);
    }
    for (emevent_t *&sender : g.senders) {
        emevent_destroy(sender);
        sender = nullptr;
    }
    SetEventLossCount(nullptr);
    g.head = vtem::header{};
}

void vtemlog_accept(logger_msg_t *msg);

// The registry has answered whether management is on (`on`: 1 or 0): the
// messages kept meanwhile are accounted in their order when it is, and let
// go when it is not.
static void settle_waiting(int on)
{
    g.undecided = false;
    if (on == 0) {
        for (logger_msg_t *m : g.waiting)
            logger_plugin_interface.msgmgr->msg_free(m);
        g.waiting.clear();
        return;
    }
    if (start_management(vtem::readable("/var/mail.inf"), vtem::readable("/var/samba.inf")) != 0) {
        drop_waiting("they were received while the registry did not answer whether management is on, and the "
                     "management senders could not be started once it did");
        return;
    }
    std::vector<logger_msg_t *> waiting;
    waiting.swap(g.waiting);
    for (logger_msg_t *m : waiting) {
        vtemlog_accept(m);
        logger_plugin_interface.msgmgr->msg_free(m);
    }
}

// While the registry has not said whether management is on: asks it again
// (at most once a second) and, once it answers, accounts the messages kept
// meanwhile or lets them go. True when it has answered; else the message is
// kept (or counted when too many wait).
bool vtemlog_decided(logger_msg_t *msg)
{
    const auto now = std::chrono::steady_clock::now();
    const int on = now - g.asked >= kSwitchAskEvery ? management_switch() : -1;
    if (on < 0) {
        if (now - g.asked >= kSwitchAskEvery)
            g.asked = now;
        logger_msg_t *copy = nullptr;
        if (g.waiting.size() >= vtem::kListLimit || logger_plugin_interface.msgmgr->msg_dup(&copy, msg) != 0)
            g_undelivered.add(1, "%s",
                              "they were received while the registry did not answer whether management is on, "
                              "beyond the messages the plug-in keeps meanwhile");
        else
            g.waiting.push_back(copy);
        return false;
    }
    settle_waiting(on);
    return true;
}

void vtemlog_receive(logger_msg_t *msg)
{
    if (g.undecided && !vtemlog_decided(msg))
        return;
    vtemlog_accept(msg);
}

// Accounts a message: counted, kept for the report or made into an event.
void vtemlog_accept(logger_msg_t *msg)
{
    if (g.senders[MAIL] == nullptr && g.senders[SAMBA] == nullptr)
        return;
    kept entry{static_cast<uint32_t>(vt_clock::now()), nullptr};
    // Only a message that is kept needs a copy of its own; one whose copy
    // fails is left out of the counts as well. A list that fills is reported
    // at once; it stays full only while its report cannot be written.
    std::vector<kept> *list = list_for(msg);
    if (list != nullptr && list->size() >= vtem::kListLimit) {
        g_undelivered.add(1, "%s",
                          "they are left out of the management report: its list is full and the report "
                          "cannot be written");
    } else if (list != nullptr) {
        if (logger_plugin_interface.msgmgr->msg_dup(&entry.msg, msg) != 0) {
            g_undelivered.add(1, "%s", "they are left out of the management statistics: no memory to keep them");
            return;
        }
        list->push_back(entry);
    }
    vtemlog_account(msg, entry.time);
}

uint64_t logger_plugin_undelivered(char *reason, size_t size)
{
    return g_undelivered.take(reason, size);
}

} // extern "C"
