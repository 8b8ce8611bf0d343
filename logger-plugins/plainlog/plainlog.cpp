// plainlog: one text line per log message in the configured file, with
// rotation by entries, size or age and pruning of old rotated files. The
// text of a line holds the message's fields as their sender sent them, so
// its line breaks and control bytes are escaped. Each log file has a control
// file beside it ("<path>.ctl": creation time, entries written, rotated-file
// count, then one stamp per rotated file, oldest first, each a 64-bit
// little-endian word). Both files stay open between lines and are reopened
// when the name on disk no longer leads to the file held, so a log moved
// away by an outside rotation goes on in a new file. Lines are counted in
// the control file after they are written. When the daemon hands over a run
// of queued messages (logger_plugin_batch), the lines of the run go out in
// one write per file at its end (or once they fill 64 KiB) and the names are
// looked at once per run; otherwise every line is written at once.
// A log that does not take a write whole (a full disk, an I/O error) is cut
// back to the last whole line, so no part of a line is left to be glued to
// the next one; the lines it did not take are counted, and the first write
// that works again begins with one ERROR line that says how many were lost.
// The same lines are counted for the daemon as well
// (logger_plugin_undelivered), which reports them through its other
// plug-ins at once: the line in the file explains its gap to whoever reads
// it, but comes only once the file takes lines again, never while the disk
// stays full, and not at all when the daemon stops first.
#include <vtux/gettext.h>
#include <vtux/liblog.h>
#include <vtux/logger_plugin.h>
#include <vtux/pctx.h>

#include "core/base/byte_order.h"
#include "core/base/full_io.h"
#include "core/base/ownership.h"
#include "core/base/private_file.h"
#include "core/base/test_hooks.h"
#include "core/text/escape.h"
#include "logger-plugins/common/config_options.h"
#include "logger-plugins/common/undelivered.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <type_traits>

namespace {

enum option_index { OPT_PATH, OPT_TEMPLATE, OPT_ROTATE, OPT_INTERVAL, OPT_SIZE, OPT_ENTRIES, OPT_COUNT, OPT_END };

constexpr std::span<const vt::shaped_key> kKeys = vt::kPlainlogEntryKeys;
static_assert(kKeys.size() == OPT_END);

logger_config_option_t g_options[] = {
    {logger_options::key(kKeys, OPT_PATH), "File path", LOGGER_OPT_NOT_UNIQUE, LOGGER_OPT_STRING, 0, nullptr, 0,
     nullptr, logger_options::required(kKeys, OPT_PATH)},
    {logger_options::key(kKeys, OPT_TEMPLATE), "Message template", LOGGER_OPT_NOT_UNIQUE, LOGGER_OPT_TEMPLATE, 0,
     nullptr, 0, nullptr, logger_options::required(kKeys, OPT_TEMPLATE)},
    {logger_options::key(kKeys, OPT_ROTATE), "Rotate logs", LOGGER_OPT_NOT_UNIQUE, LOGGER_OPT_BOOL, 0, nullptr, 0,
     nullptr, logger_options::required(kKeys, OPT_ROTATE)},
    {logger_options::key(kKeys, OPT_INTERVAL), "Rotate interval", LOGGER_OPT_NOT_UNIQUE, LOGGER_OPT_INTERVAL, 0,
     nullptr, 0, nullptr, logger_options::required(kKeys, OPT_INTERVAL)},
    {logger_options::key(kKeys, OPT_SIZE), "Rotate size", LOGGER_OPT_NOT_UNIQUE, LOGGER_OPT_SIZE, 0, nullptr, 0,
     nullptr, logger_options::required(kKeys, OPT_SIZE)},
    {logger_options::key(kKeys, OPT_ENTRIES), "Rotate entries", LOGGER_OPT_NOT_UNIQUE, LOGGER_OPT_INT, 0, nullptr, 0,
     nullptr, logger_options::required(kKeys, OPT_ENTRIES)},
    {logger_options::key(kKeys, OPT_COUNT), "Rotate count", LOGGER_OPT_NOT_UNIQUE, LOGGER_OPT_INT, 0, nullptr, 0,
     nullptr, logger_options::required(kKeys, OPT_COUNT)},
};

logger_config_t g_msg_config = {g_options, OPT_END, 0, 0, 0, nullptr, PTHREAD_MUTEX_INITIALIZER};

const char *const kMalwareTemplate =
    "${ifset:Http}${Object}, malware: ${Malware}, status: ${Status}, action: ${TakenAction} (${TriedAction}), "
    "agent: ${Agent}, IP: ${Http.IP}, URL: \"${Http.URL}\"${ifset:Http.UserAgent} User agent: "
    "\"${Http.UserAgent}\"${endifset}${ifset:Http.Group} Matching group: \"${Http.Group}\"${endifset}${endifset}"
    "${ifset:File}${File.Filename} (${Object}), malware: ${Malware}, status: ${Status}, action: ${TakenAction} "
    "(${TriedAction})${endifset}"
    "${ifset:Mail}${Object}, malware: ${Malware}, status: ${Status}, action: ${TakenAction} (${TriedAction}), "
    "agent: ${Agent}, sender: \"${Mail.RealSender}\", recipients: \"${Mail.RealRecipients}\"${ifset:Mail.SenderIP}, "
    "sender IP: ${Mail.SenderIP}${endifset}${ifset:Mail.Subject}, subject: \"${Mail.Subject}\"${endifset}"
    "${ifset:Mail.HeaderSender}, header sender: \"${Mail.HeaderSender}\"${endifset}${ifset:Mail.HeaderRecipients}, "
    "header recipients: ( ${begin:Mail.HeaderRecipients}\"${Recipient}\" ${end})${endifset}${ifset:Mail.Headers}, "
    "headers: ( ${begin:Mail.Headers}\"${Name}: ${Value}\" ${end})${endifset}${endifset}";

struct builtin {
    uint32_t kind;
    const char *text;
};

const builtin kBuiltins[] = {
    {LOG_MSG_INFO, "${Message}"},
    {LOG_MSG_ERROR, "${Message}"},
    {LOG_MSG_DEBUG, "${Message}"},
    {LOG_MSG_SCANNING, "${Message}"},
    {LOG_MSG_MALWARE, kMalwareTemplate},
    {LOG_MSG_SPAM,
     "sender: ${RealSender}, recipients: ${RealRecipients}, sender IP: ${SenderIP}, subject: '${Subject}', score: "
     "${SpamScore}, agent: ${Agent}, action: ${TakenAction} (${TriedAction})${ifset:HeaderRecipients}, header "
     "recipients: ( ${begin:HeaderRecipients}\"${Recipient}\" ${end})${endifset}${ifset:Headers}, headers: ( "
     "${begin:Headers}\"${Name}: ${Value}\" ${end})${endifset}"},
    {LOG_MSG_CONTENTFILTER,
     "sender: ${RealSender}, recipients: ${RealRecipients}, subject: '${Subject}', header recipients: ( "
     "${begin:HeaderRecipients}\"${Recipient}\" ${end}), CF rule: ${CFRuleID} '${CFRuleName}' (${CFRuleType}), CF "
     "action: ${CFRuleAction}"},
    {LOG_MSG_NEWVERSION, "A new version of ${Newver.Product} is available (${Newver.Version}). Visit ${Newver.URL} "
                         "for download and more information."},
    {LOG_MSG_NEWPATCH,
     "A new patch is available. Priority: ${Newpatch.Priority}, id: ${Newpatch.ID}, summary: ${Newpatch.Summary}"},
    // The update daemon's summaries (kinds without a name of their own).
    {LOG_MSG_UPDATE_1, "${Message}"},
    {LOG_MSG_UPDATE_2, "${Message}"},
};
constexpr size_t kBuiltinCount = sizeof kBuiltins / sizeof kBuiltins[0];
pctx *g_builtin[kBuiltinCount] = {};

pctx *builtin_for(uint32_t kind)
{
    for (size_t i = 0; i < kBuiltinCount; i++)
        if (kBuiltins[i].kind == kind)
            return g_builtin[i];
    return nullptr;
}

constexpr size_t kHeaderSize = 24;

struct ctl_header {
    int64_t created = 0;
    uint64_t entries = 0;
    uint64_t rotated = 0;
};

// The files of one log path, kept open between lines: reopened when the
// name on disk no longer leads to the file held (moved away by a rotation
// of ours or of an outside tool, removed, replaced). Only the worker thread
// (or the main thread while no worker runs) uses them.
struct log_files {
    std::string path;
    vt::unique_fd log;
    vt::unique_fd ctl; // none: no control file for now (no counting, no rotation)
    struct stat log_id {};
    struct stat ctl_id {};
    ctl_header header;   // as on disk: counts only lines that were written
    std::string pending; // lines of the current run not written yet
    uint64_t pending_lines = 0;
    int64_t size = 0;     // bytes in the log held, as far as this process knows
    bool checked = false; // the names were looked at in the current run
    uint64_t lost = 0;    // lines the log did not take since it last said so
    int lost_error = 0;   // errno of the first of them
};

// Open files by log path; configurations naming the same path share them.
std::map<std::string, log_files> g_files;

// Lines lost since the daemon last asked (logger_plugin_undelivered).
logger_plugins::undelivered_count g_undelivered;

// True between the daemon's calls that open and close a run of messages.
bool g_in_run = false;

// Lines of a run wait for its end only up to this many bytes per file: a
// run lasts as long as the queue keeps filling, and lines held back without
// a bound would cost memory and leave the log silent for as long.
constexpr size_t kMaxPending = 64 * 1024;

void write_header(int ctl, const ctl_header &h)
{
    unsigned char bytes[kHeaderSize];
    vt::put_le64(bytes, static_cast<uint64_t>(h.created));
    vt::put_le64(bytes + 8, h.entries);
    vt::put_le64(bytes + 16, h.rotated);
    (void)vt::pwrite_full(ctl, bytes, sizeof bytes, 0);
}

ctl_header read_header(int ctl)
{
    unsigned char bytes[kHeaderSize] = {};
    ssize_t got = pread(ctl, bytes, sizeof bytes, 0);
    (void)got; // bytes that are not there read as zeros
    ctl_header h;
    h.created = static_cast<int64_t>(vt::get_le64(bytes));
    h.entries = vt::get_le64(bytes + 8);
    h.rotated = vt::get_le64(bytes + 16);
    return h;
}

bool read_stamp(int ctl, uint64_t index, int64_t *stamp)
{
    unsigned char bytes[8];
    if (!vt::pread_full(ctl, bytes, 8, static_cast<off_t>(kHeaderSize + 8 * index)))
        return false;
    *stamp = static_cast<int64_t>(vt::get_le64(bytes));
    return true;
}

void write_stamp(int ctl, uint64_t index, int64_t stamp)
{
    unsigned char bytes[8];
    vt::put_le64(bytes, static_cast<uint64_t>(stamp));
    (void)vt::pwrite_full(ctl, bytes, 8, static_cast<off_t>(kHeaderSize + 8 * index));
}

std::string rotated_name(const char *path, int64_t stamp)
{
    char name[4200];
    snprintf(name, sizeof name, "%s.%lld", path, static_cast<long long>(stamp));
    return name;
}

// True when a rule says that the log must be rotated before the next line;
// `lines` and `size` (0 without a log) include what is waiting to be written.
bool rotation_due(const logger_config_t *config, const log_files &h, uint64_t lines, int64_t size)
{
    int64_t now = static_cast<int64_t>(time(nullptr));
    int64_t entries = logger_options::number(config, OPT_ENTRIES);
    int64_t max_size = logger_options::number(config, OPT_SIZE);
    int64_t interval = logger_options::number(config, OPT_INTERVAL);
    return (entries > 0 && lines >= static_cast<uint64_t>(entries)) || (max_size > 0 && size >= max_size) ||
           (interval > 0 && static_cast<uint64_t>(now - h.header.created) > static_cast<uint64_t>(interval));
}

// Moves the log away under a new stamp and prunes the oldest rotated files.
void rotate(const logger_config_t *config, const char *path, log_files *h)
{
    int64_t now = static_cast<int64_t>(time(nullptr));
    // Two rotations within one second must not overwrite each other: the
    // stamp moves on until it names a free file.
    int64_t stamp = now;
    struct stat st;
    while (lstat(rotated_name(path, stamp).c_str(), &st) == 0)
        stamp++;
    h->header.created = now;
    h->header.entries = 0;
    write_header(h->ctl.get(), h->header);
    rename(path, rotated_name(path, stamp).c_str());
    h->header.rotated++;
    write_header(h->ctl.get(), h->header);
    write_stamp(h->ctl.get(), h->header.rotated - 1, stamp);
    int64_t keep = logger_options::number(config, OPT_COUNT);
    if (keep <= 0 || h->header.rotated <= static_cast<uint64_t>(keep))
        return;
    uint64_t n = h->header.rotated - static_cast<uint64_t>(keep);
    for (uint64_t i = 0; i < n; i++) {
        int64_t old = 0;
        if (read_stamp(h->ctl.get(), i, &old))
            unlink(rotated_name(path, old).c_str());
    }
    for (uint64_t i = 0; i < static_cast<uint64_t>(keep); i++) {
        int64_t moved = 0;
        if (read_stamp(h->ctl.get(), i + n, &moved))
            write_stamp(h->ctl.get(), i, moved);
    }
    h->header.rotated = static_cast<uint64_t>(keep);
    write_header(h->ctl.get(), h->header);
    if (ftruncate(h->ctl.get(), static_cast<off_t>(kHeaderSize + 8 * static_cast<uint64_t>(keep))) != 0) {
        // a longer control file only carries stale stamps past the count
    }
}

// True when `path` (not followed) is the file whose identity `held` records.
bool still_there(const struct stat &held, const struct stat &now, bool there)
{
    return there && now.st_dev == held.st_dev && now.st_ino == held.st_ino;
}

// Closes `fd` when `path` no longer leads to the file it holds.
void drop_if_moved(vt::unique_fd &fd, const struct stat &held, const struct stat &now, bool there)
{
    if (fd && !still_there(held, now, there))
        fd.reset();
}

// Opens (or makes) `path` 0600 and records its identity in `id`; none when
// either fails (errno tells why).
vt::unique_fd open_held(const char *path, int flags, struct stat *id)
{
    vt::unique_fd fd(vt::open_or_create_plain(path, flags, 0600, static_cast<uid_t>(-1), 0));
    if (fd && fstat(fd.get(), id) != 0)
        fd.reset();
    return fd;
}

const char *time_text(time_t now = time(nullptr));

void note_lost(log_files &f, uint64_t lines, int error)
{
    if (f.lost == 0)
        f.lost_error = error;
    f.lost += lines;
    g_undelivered.add(lines, VT_("the file '%s' could not take them: %s"), f.path.c_str(), strerror(error));
}

// Appends `text` (whole lines) to the log; the length of the lines that
// reached it whole. A write that fails or comes short is cut back to the
// last whole line it wrote, and `*error` tells why it stopped.
size_t append_whole_lines(log_files &f, const std::string &text, int *error)
{
    size_t done = vt::write_most(f.log.get(), text.data(), text.size());
    if (done == text.size()) {
        f.size += static_cast<int64_t>(done);
        return done;
    }
    *error = errno;
    size_t last = done == 0 ? std::string::npos : text.rfind('\n', done - 1);
    size_t whole = last == std::string::npos ? 0 : last + 1;
    // The log is open for appending and this process is its writer: the
    // bytes just written are the last ones of the file.
    struct stat st {};
    if (whole < done && fstat(f.log.get(), &st) == 0) {
        if (ftruncate(f.log.get(), st.st_size - static_cast<off_t>(done - whole)) != 0) {
            // giving room back does not fail for want of room
        }
    }
    f.size += static_cast<int64_t>(whole);
    return whole;
}

// The line that says how many lines the log did not take, and why.
std::string lost_notice(const log_files &f)
{
    char text[4400];
    snprintf(text, sizeof text, VT_("Vantrel Logger Daemon lost %llu line(s) that could not be written to '%s': %s"),
             static_cast<unsigned long long>(f.lost), f.path.c_str(), strerror(f.lost_error));
    std::string line = time_text();
    line += " VTLOGD ERROR: ";
    vt::append_escaped(line, text, vt::kLogLineEscapes);
    line += '\n';
    return line;
}

// Writes the lines waiting for the file in one write, then counts them:
// a writer that dies in between leaves a control file that admits fewer
// lines than the log holds, never more. After lost lines the write begins
// with the line that reports them; while that line does not go out whole,
// the waiting lines are lost too (they would follow a gap unexplained).
void flush(log_files &f)
{
    // Lines wait only while their log is open.
    if (!f.log || (f.pending.empty() && f.lost == 0))
        return;
    uint64_t written = 0;
    int error = 0;
    bool reported = true;
    if (f.lost > 0) {
        std::string notice = lost_notice(f);
        reported = append_whole_lines(f, notice, &error) == notice.size();
        if (reported) {
            f.lost = 0;
            written = 1;
        }
    }
    if (!reported) {
        note_lost(f, f.pending_lines, error);
    } else {
        size_t kept = append_whole_lines(f, f.pending, &error);
        uint64_t lines = kept == f.pending.size()
                             ? f.pending_lines
                             : static_cast<uint64_t>(std::count(f.pending.begin(), f.pending.begin() + kept, '\n'));
        if (lines < f.pending_lines)
            note_lost(f, f.pending_lines - lines, error);
        written += lines;
    }
    if (written > 0 && f.ctl) {
        f.header.entries += written;
        write_header(f.ctl.get(), f.header);
    }
    f.pending.clear();
    f.pending_lines = 0;
}

void close_files(log_files &f)
{
    flush(f);
    f.log.reset();
    f.ctl.reset();
}

// The files of the configuration's path, opened, checked and rotated for
// the next line; null when the log file cannot be opened (the line is lost,
// and counted).
// Links at either name are never followed, new files are made with O_EXCL,
// and both are 0600 whatever the umask.
log_files *files_for_line(const logger_config_t *config)
{
    const char *path = logger_options::text(config, OPT_PATH);
    if (path == nullptr)
        return nullptr;
    char ctl_path[4096];
    if (snprintf(ctl_path, sizeof ctl_path, "%s.ctl", path) >= static_cast<int>(sizeof ctl_path)) {
        g_undelivered.add(1, "%s", VT_("the path of their file is too long"));
        return nullptr;
    }
    log_files &f = g_files[path];
    if (f.path.empty())
        f.path = path;
    bool new_ctl = false;
    // Within a run the names were looked at for its first line: a file
    // moved away meanwhile is noticed at the next run.
    if (!f.checked || !f.log) {
        // Lines still waiting belong to the file held: out before it may change.
        flush(f);
        struct stat lst {
        }, cst{};
        bool log_there = lstat(path, &lst) == 0;
        bool ctl_there = lstat(ctl_path, &cst) == 0;
        drop_if_moved(f.ctl, f.ctl_id, cst, ctl_there);
        if (!f.ctl) {
            new_ctl = !ctl_there || cst.st_size % 8 != 0;
            f.ctl = open_held(ctl_path, new_ctl ? O_RDWR | O_TRUNC : O_RDWR, &f.ctl_id);
            if (f.ctl && new_ctl) {
                f.header = ctl_header{static_cast<int64_t>(time(nullptr)), 0, 0};
                write_header(f.ctl.get(), f.header);
            } else if (f.ctl) {
                f.header = read_header(f.ctl.get());
            }
        }
        drop_if_moved(f.log, f.log_id, lst, log_there);
        f.size = log_there ? static_cast<int64_t>(lst.st_size) : 0;
        f.checked = g_in_run;
    }
    // No rotation on the line that made the control file.
    if (f.ctl && !new_ctl && logger_options::number(config, OPT_ROTATE) != 0 &&
        rotation_due(config, f, f.header.entries + f.pending_lines, f.size + static_cast<int64_t>(f.pending.size()))) {
        flush(f);
        rotate(config, path, &f);
        f.log.reset();
        f.size = 0;
    }
    if (!f.log) {
        f.log = open_held(path, O_WRONLY | O_APPEND, &f.log_id);
        if (!f.log) {
            note_lost(f, 1, errno);
            return nullptr;
        }
        f.size = static_cast<int64_t>(f.log_id.st_size);
    }
    return &f;
}

// The local time stamp of a line written at `now`; made again only when the
// second changes (per thread), since lines come many to a second. (Plain arrays: a
// thread-local object with a destructor would keep the plug-in loaded.)
const char *time_text(time_t now)
{
    thread_local time_t made_for = -1;
    thread_local char text[64];
    if (now != made_for) {
        struct tm tm {};
        localtime_r(&now, &tm);
        snprintf(text, sizeof text, "%02d/%02d/%d %02d:%02d:%02d", tm.tm_mon + 1, tm.tm_mday, tm.tm_year + 1900,
                 tm.tm_hour, tm.tm_min, tm.tm_sec);
        made_for = now;
    }
    return text;
}

// The configuration's own template when one was loaded, else `fallback`;
// null when a loaded template did not compile.
pctx *template_of(const logger_config_t *config, pctx *fallback, bool *found)
{
    *found = true;
    if (const logger_config_option_t *o = logger_options::at(config, OPT_TEMPLATE); o != nullptr) {
        auto *t = static_cast<const logger_template_t *>(o->object);
        if (t != nullptr) {
            *found = t->compiled != nullptr;
            return t->compiled;
        }
    }
    *found = fallback != nullptr;
    return fallback;
}

void write_line(logger_config_t *config, const char *source, const char *kind, const char *text);

} // namespace

extern "C" {

int plainlog_init(void);
void plainlog_uninit(void);
int plainlog_handle_message(logger_msg_t *msg, logger_config_t **configs, unsigned count);
void plainlog_daemon_started(logger_config_t **configs, unsigned count);
void plainlog_daemon_stopped(logger_config_t **configs, unsigned count);

VT_EXPORT void logger_plugin_batch(int open);
VT_EXPORT uint64_t logger_plugin_undelivered(char *reason, size_t size);
static_assert(std::is_same_v<decltype(&logger_plugin_undelivered), logger_plugin_undelivered_t>);

VT_EXPORT LOGGER_PLUGIN_SECTION uint32_t logger_plugin_interface_version = LOGGER_PLUGIN_INTERFACE_VERSION;

VT_EXPORT LOGGER_PLUGIN_SECTION logger_plugin_interface_t logger_plugin_interface = {
    "plainlog",
    "File logging facility for Vantrel Logger Daemon",
    "Vantrel logging team",
    {2, 1, 0},
    "0",
    &g_msg_config,
    nullptr,
    nullptr,
    0,
    plainlog_init,
    plainlog_uninit,
    nullptr,
    nullptr,
    plainlog_handle_message,
    nullptr,
    nullptr,
    nullptr,
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    plainlog_daemon_started,
    plainlog_daemon_stopped,
    nullptr,
    nullptr,
};

int plainlog_init(void)
{
    for (size_t i = 0; i < kBuiltinCount; i++) {
        if (pctx_create(&g_builtin[i], 1, 0, "") != 0 || pctx_assign_template(g_builtin[i], kBuiltins[i].text) != 0)
            return static_cast<int>(VT_ENOMEM);
    }
    return 0;
}

void logger_plugin_batch(int open)
{
    g_in_run = open != 0;
    if (g_in_run)
        return;
    for (auto &entry : g_files) {
        flush(entry.second);
        entry.second.checked = false;
    }
}

uint64_t logger_plugin_undelivered(char *reason, size_t size)
{
    return g_undelivered.take(reason, size);
}

void plainlog_uninit(void)
{
    for (pctx *&c : g_builtin)
        pctx_destroy(&c);
    for (auto &entry : g_files)
        close_files(entry.second);
    g_files.clear();
}

int plainlog_handle_message(logger_msg_t *msg, logger_config_t **configs, unsigned count)
{
    // A configuration without a text for this kind (a template that did
    // not compile) writes nothing; the configurations after it still get
    // their lines, whatever the order of the selections. Lines that are
    // not written for want of a text are lost like lines the file did not
    // take, and counted.
    bool without_text = false;
    for (unsigned i = 0; i < count; i++) {
        bool found = false;
        pctx *tmpl = template_of(configs[i], builtin_for(msg->type), &found);
        if (!found) {
            g_undelivered.add(1, "%s", VT_("no template gives them a text"));
            without_text = true;
            continue;
        }
        int rc = logger_plugin_interface.populate_vars(msg, tmpl);
        char *text = nullptr;
        int length = 0;
        if (rc == 0 && pctx_run_template(tmpl, &text, &length, 0) != 0)
            rc = static_cast<int>(VT_EFAULT);
        if (rc != 0) {
            g_undelivered.add(count - i, VT_("their text could not be made from the template (code 0x%08X)"),
                              static_cast<unsigned>(rc));
            return rc;
        }
        if (text[0] != '\0')
            write_line(configs[i], msg->source_name, msg->type_name, text);
        free(text);
    }
    return without_text ? static_cast<int>(VT_EINVAL) : 0;
}

} // extern "C"

namespace {

void write_line(logger_config_t *config, const char *source, const char *kind, const char *text)
{
    log_files *f = files_for_line(config);
    if (f == nullptr)
        return;
    f->pending.append(time_text(vt::hook::line_stamped(source, time(nullptr))))
        .append(" ")
        .append(source)
        .append(" ")
        .append(kind);
    f->pending.append(": ");
    vt::append_escaped(f->pending, text, vt::kLogLineEscapes);
    f->pending += '\n';
    f->pending_lines++;
    if (!g_in_run || f->pending.size() >= kMaxPending)
        flush(*f);
}

void announce(logger_config_t **configs, unsigned count, const char *format)
{
    char message[1024];
    snprintf(message, sizeof message, format, "Vantrel Logger Daemon");
    for (unsigned i = 0; i < count; i++) {
        bool found = false;
        pctx *tmpl = template_of(configs[i], builtin_for(LOG_MSG_INFO), &found);
        if (!found)
            return;
        if (pctx_set_var(tmpl, "Message", message) != 0)
            return;
        char *text = nullptr;
        int length = 0;
        if (pctx_run_template(tmpl, &text, &length, 0) != 0)
            return;
        if (text[0] != '\0')
            write_line(configs[i], "VTLOGD", "INFO", text);
        free(text);
    }
}

} // namespace

extern "C" {

void plainlog_daemon_started(logger_config_t **configs, unsigned count)
{
    announce(configs, count, VT_("%s has started"));
}

void plainlog_daemon_stopped(logger_config_t **configs, unsigned count)
{
    announce(configs, count, VT_("%s has stopped"));
}

} // extern "C"
