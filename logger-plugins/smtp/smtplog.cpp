// smtp: alert mails from log messages. For every configuration that takes a
// message the plug-in fills a mail template (a file of the administrator's
// marked "${Vantrel}", else the built-in text of the message's kind) with the
// message's variables and sends it to the configuration's destinations
// through the first configured server that accepts it. Content-filter
// messages go to the filtered mail's own sender or recipients instead, and a
// malware message of the mail daemon can also alert that mail's real sender
// and real recipients.
//
// The mails of one message are gathered before any is sent: one per
// configuration, then one to the infected mail's sender and one to its
// recipients, each to its own addresses only; an address that an earlier
// mail of the line gives the same text (subject, body, extra header) is
// left out of the later ones, so two entries that cover one line for one
// address send it one mail, and a mail left without an address is not
// sent. A line whose mail is given up (no server took it,
// or its sender or every recipient is refused) is counted for the daemon
// (logger_plugin_undelivered) with the reason, once per line whatever the
// number of its mails.
//
// A server that says nothing within its time (it does not take the
// connection or does not greet) is passed over by the following mails for a
// minute, as a mail system remembers a dead host: they go to the other
// servers first, and try it only when none of those took them, so that a
// silent first server costs one mail its wait, not every mail of the minute
// (the fixed waits of the dialogue stay as they are).
//
// Everything runs on the plug-in's one worker thread (init and uninit while
// it stands still), so the state and the template cache take no lock.
// Failures go to standard error, never through the logger the plug-in runs in.
#include "logger-plugins/common/config_options.h"
#include "logger-plugins/common/undelivered.h"
#include "logger-plugins/smtp/smtp_client.h"
#include "core/base/clock.h"
#include "core/base/test_hooks.h"
#include "core/product/trusted_object.h"
#include "core/template/pctx_owner.h"

#include <vtux/gettext.h>
#include <vtux/liblog.h>
#include <vtux/logger_plugin.h>
#include <vtux/pctx.h>
#include <vtux/sync.h>

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

namespace {

enum global_option {
    G_TEMPLATE_PATH,
    G_TEMPLATE_FILE,
    G_SERVERS,
    G_TIMEOUT,
    G_MAIL_FROM,
    G_ALERT_SENDER,
    G_SENDER_TEMPLATE,
    G_ALERT_RECEIVERS,
    G_RECEIVER_TEMPLATE,
    G_ADD_HEADER,
    G_HEADER_NAME,
    G_HEADER_VALUE,
    G_COUNT
};
enum msg_option { M_DEST_EMAILS, M_TEMPLATE_FILE, M_OVERRIDE_HEADER, M_HEADER_NAME, M_HEADER_VALUE, M_COUNT };

char k_empty_path[] = "";
char k_empty_from[] = "";
char k_empty_gname[] = "";
char k_empty_gvalue[] = "";
char k_empty_mname[] = "";
char k_empty_mvalue[] = "";

constexpr int kNo = LOGGER_OPT_NOT_UNIQUE;
constexpr std::span<const vt::shaped_key> kGlobalKeys = vt::kSmtpGlobalKeys;
constexpr std::span<const vt::shaped_key> kEntryKeys = vt::kSmtpEntryKeys;
static_assert(kGlobalKeys.size() == G_COUNT && kEntryKeys.size() == M_COUNT);

constexpr char *global_key(int index)
{
    return logger_options::key(kGlobalKeys, static_cast<size_t>(index));
}

constexpr char *entry_key(int index)
{
    return logger_options::key(kEntryKeys, static_cast<size_t>(index));
}

constexpr int global_required(int index)
{
    return logger_options::required(kGlobalKeys, static_cast<size_t>(index));
}

constexpr int entry_required(int index)
{
    return logger_options::required(kEntryKeys, static_cast<size_t>(index));
}

logger_config_option_t g_global_options[G_COUNT] = {
    {global_key(G_TEMPLATE_PATH), "Path of template files", kNo, LOGGER_OPT_STRING, 0, k_empty_path, 0, nullptr,
     global_required(G_TEMPLATE_PATH)},
    {global_key(G_TEMPLATE_FILE), "Default template file", kNo, LOGGER_OPT_STRING, 0, nullptr, 0, nullptr,
     global_required(G_TEMPLATE_FILE)},
    {global_key(G_SERVERS), "List with servers to try", kNo, LOGGER_OPT_LIST, 0, nullptr, 0, nullptr,
     global_required(G_SERVERS)},
    {global_key(G_TIMEOUT), "Timeout", kNo, LOGGER_OPT_INT, 0, nullptr, 0, nullptr, global_required(G_TIMEOUT)},
    {global_key(G_MAIL_FROM), "Source email address", kNo, LOGGER_OPT_STRING, 0, k_empty_from, 0, nullptr,
     global_required(G_MAIL_FROM)},
    {global_key(G_ALERT_SENDER), "Alert sender of an infected email", kNo, LOGGER_OPT_BOOL, 0, nullptr, 0, nullptr,
     global_required(G_ALERT_SENDER)},
    {global_key(G_SENDER_TEMPLATE), "Template file name used to alert sender", kNo, LOGGER_OPT_STRING, 0, nullptr, 0,
     nullptr, global_required(G_SENDER_TEMPLATE)},
    {global_key(G_ALERT_RECEIVERS), "Alert receivers of an infected email", kNo, LOGGER_OPT_BOOL, 0, nullptr, 0,
     nullptr, global_required(G_ALERT_RECEIVERS)},
    {global_key(G_RECEIVER_TEMPLATE), "Template file name used to alert receivers", kNo, LOGGER_OPT_STRING, 0, nullptr,
     0, nullptr, global_required(G_RECEIVER_TEMPLATE)},
    {global_key(G_ADD_HEADER), "AddCustomHeader", kNo, LOGGER_OPT_BOOL, 0, nullptr, 0, nullptr,
     global_required(G_ADD_HEADER)},
    {global_key(G_HEADER_NAME), "HeaderName", kNo, LOGGER_OPT_STRING, 0, k_empty_gname, 0, nullptr,
     global_required(G_HEADER_NAME)},
    {global_key(G_HEADER_VALUE), "HeaderValue", kNo, LOGGER_OPT_STRING, 0, k_empty_gvalue, 0, nullptr,
     global_required(G_HEADER_VALUE)},
};
logger_config_option_t g_msg_options[M_COUNT] = {
    {entry_key(M_DEST_EMAILS), "List with destination emails", kNo, LOGGER_OPT_LIST, 0, nullptr, 0, nullptr,
     entry_required(M_DEST_EMAILS)},
    {entry_key(M_TEMPLATE_FILE), "Name of template file", kNo, LOGGER_OPT_STRING, 0, nullptr, 0, nullptr,
     entry_required(M_TEMPLATE_FILE)},
    {entry_key(M_OVERRIDE_HEADER), "OverrideGlobalHeader", kNo, LOGGER_OPT_BOOL, 0, nullptr, 0, nullptr,
     entry_required(M_OVERRIDE_HEADER)},
    {entry_key(M_HEADER_NAME), "HeaderName", kNo, LOGGER_OPT_STRING, 0, k_empty_mname, 0, nullptr,
     entry_required(M_HEADER_NAME)},
    {entry_key(M_HEADER_VALUE), "HeaderValue", kNo, LOGGER_OPT_STRING, 0, k_empty_mvalue, 0, nullptr,
     entry_required(M_HEADER_VALUE)},
};
logger_config_t g_global_config = {g_global_options, G_COUNT, 0, 0, 0, nullptr, PTHREAD_MUTEX_INITIALIZER};
logger_config_t g_msg_config = {g_msg_options, M_COUNT, 0, 0, 0, nullptr, PTHREAD_MUTEX_INITIALIZER};

// The built-in texts. The maker's addresses are the project's own.
#define VT_SITE "https://www.vantrel.com"
#define VT_VIRUS_INFO "https://virusinfo.vantrel.com/vfind/?q=${Malware}"

const char *const kMessageText = "Message from ${Vantrel}:\r\n\r\n${Message}";
const char *const kMailMalwareText =
    "${Vantrel} found an infected object in a message:\r\n"
    "\r\n"
    "Real receivers: ${Mail.RealRecipients}\r\n"
    "From: ${Mail.HeaderSender}\r\n"
    "To: ${begin:Mail.HeaderRecipients}\"${Recipient}\" ${end}\r\n"
    "Headers: ${begin:Mail.Headers}\"${Name}: ${Value}\" ${end}\r\n"
    "Mail subject: ${Mail.Subject}\r\n"
    "Virus: ${Malware}\r\n" VT_VIRUS_INFO "\r\n"
    "Object: ${Object}\r\n"
    "Status: ${Status}\r\n"
    "Agent: ${Agent}\r\n"
    "Action: ${TakenAction} (${TriedAction})\r\n"
    "\r\n"
    "Thank you for choosing ${Vantrel}\r\n" VT_SITE;
const char *const kFileMalwareText =
    "${Vantrel} found an infected object in a file:\r\n"
    "\r\n"
    "File: ${File.Filename}\r\n"
    "Virus: ${Malware}\r\n" VT_VIRUS_INFO "\r\n"
    "Object: ${Object}\r\n"
    "Status: ${Status}\r\n"
    "Agent: ${Agent}\r\n"
    "Action: ${TakenAction} (${TriedAction})\r\n"
    "\r\n"
    "Thank you for choosing ${Vantrel}\r\n" VT_SITE;
const char *const kSpamText =
    "${Vantrel} found a spam message:\r\n"
    "\r\n"
    "Sender: ${HeaderSender}\r\n"
    "Real receivers: ${RealRecipients}\r\n"
    "From: ${HeaderSender}\r\n"
    "To: ${begin:HeaderRecipients}\"${Recipient}\" ${end}\r\n"
    "Headers: ${begin:Headers}\"${Name}: ${Value}\" ${end}Mail subject: ${Subject}\r\n"
    "IP Sender: ${SenderIP}\r\n"
    "Score: ${SpamScore}\r\n"
    "Agent: ${Agent}\r\n"
    "Action: ${TakenAction} (${TriedAction})\r\n"
    "\r\n"
    "Thank you for choosing ${Vantrel}\r\n" VT_SITE;

constexpr uint32_t kAnySource = 0xFFFFFFFFu;

struct builtin_text {
    uint32_t kind;
    uint32_t source; // kAnySource: every source
    const char *text;
};

const builtin_text kBuiltins[] = {
    {LOG_MSG_INFO, kAnySource, kMessageText},
    {LOG_MSG_ERROR, kAnySource, kMessageText},
    {LOG_MSG_DEBUG, kAnySource, kMessageText},
    {LOG_MSG_MALWARE, LOG_SRC_VTMAILD, kMailMalwareText},
    {LOG_MSG_MALWARE, LOG_SRC_VTFILED, kFileMalwareText},
    {LOG_MSG_SPAM, kAnySource, kSpamText},
    {LOG_MSG_CONTENTFILTER, LOG_SRC_VTMAILD,
     "${ifset:SendToSender}Your mail to ${RealRecipients} was blocked because the size limit was "
     "exceeded${endifset}${ifset:SendToRecipients}${RealSender}'s e-mail, with subject '${Subject}', was blocked "
     "because the size exceeded the maximum limit set by your administrator${endifset}"},
    {LOG_MSG_NEWVERSION, kAnySource,
     "A new version of ${Newver.Product} is available (${Newver.Version}). Visit ${Newver.URL} for download and "
     "more information."},
    {LOG_MSG_NEWPATCH, kAnySource,
     "A new patch with the priority ${Newpatch.Priority} is available. Its ID is ${Newpatch.ID} and the "
     "description for it is: ${Newpatch.Description}"},
};

constexpr size_t kMaxServers = 10;
constexpr size_t kMaxHost = 511;
constexpr size_t kMaxCfRecipients = 256;
constexpr long kMaxTemplateFile = 1 << 20; // a mail template is a page of text
constexpr const char *kTemplatePathKey = "/VTUX/LoggerDaemon/Config/GlobalPluginSettings/smtp/TemplatePath";

struct server_entry {
    std::string host;
    uint16_t port = 25;
};

struct plugin_state {
    std::vector<server_entry> servers;
    int64_t timeout = 0;
    bool alert_sender = false;
    bool alert_receivers = false;
    bool add_header = false;
    // Borrowed from the loaded global configuration.
    const char *template_path = nullptr;
    const char *template_file = nullptr;
    const char *mail_from = nullptr;
    const char *sender_template = nullptr;
    const char *receiver_template = nullptr;
    const char *header_name = nullptr;
    const char *header_value = nullptr;
};

using unique_pctx = vt::pctx_ptr;

struct cached_template {
    std::string name;
    uint32_t kind = 0; // the kind it was first loaded for
    std::string text;  // assigned to `compiled`, so it lives as long
    unique_pctx compiled;
};

plugin_state g_state;
std::vector<std::unique_ptr<cached_template>> g_cache;

// How long the mails after one that met a silent server pass it over.
constexpr int64_t kSilentPassedOverMs = 60'000;
// The servers ("host:port") that were silent, and until when
// (vt_clock::steady_ms) they are passed over; kept across reloads, which do
// not make a server speak.
std::map<std::string, int64_t> g_silent_until;

// An optional extra header line.
struct extra_header {
    const char *name = nullptr;
    const char *value = nullptr;
};

bool same_text(const char *a, const char *b)
{
    return a == b || (a != nullptr && b != nullptr && strcmp(a, b) == 0);
}

// One alert mail of a message: what it says, and to whom.
struct alert_mail {
    const char *subject = nullptr;
    std::string body;
    extra_header header;
    std::vector<std::string> recipients; // one address each
};

// Addresses compared as mail systems compare them: the local part as
// written, the domain in any case.
bool same_address(const std::string &a, const std::string &b)
{
    size_t at = a.rfind('@');
    if (at != b.rfind('@') || a.compare(0, at, b, 0, at) != 0)
        return false;
    return at == std::string::npos || strcasecmp(a.c_str() + at, b.c_str() + at) == 0;
}

logger_plugins::undelivered_count g_undelivered;

const char *msg_text(const logger_msg_t *msg, int word)
{
    return static_cast<const char *>(LOGGER_MSG_FIELD(msg, word));
}

// A compiled template of the text, or null; the text must outlive it.
unique_pctx compile_template(const char *text)
{
    pctx *context = nullptr;
    if (pctx_create(&context, 0, 0, "") != 0)
        return nullptr;
    unique_pctx owned(context);
    if (pctx_assign_template(context, text) != 0)
        return nullptr;
    return owned;
}

} // namespace

extern "C" {

int smtplog_init(void);
void smtplog_uninit(void);
int smtplog_handle_message(logger_msg_t *msg, logger_config_t **configs, unsigned count);

VT_EXPORT uint64_t logger_plugin_undelivered(char *reason, size_t size);
static_assert(std::is_same_v<decltype(&logger_plugin_undelivered), logger_plugin_undelivered_t>);

VT_EXPORT LOGGER_PLUGIN_SECTION uint32_t logger_plugin_interface_version = LOGGER_PLUGIN_INTERFACE_VERSION;

VT_EXPORT LOGGER_PLUGIN_SECTION logger_plugin_interface_t logger_plugin_interface = {
    "smtp",
    "SMTP logging facility for Vantrel Logger Daemon",
    "Vantrel logging team",
    {2, 1, 0},
    "0",
    &g_msg_config,
    &g_global_config,
    nullptr, // no extra configurations
    0,
    smtplog_init,
    smtplog_uninit,
    nullptr, // no configuration checks
    nullptr,
    smtplog_handle_message,
    nullptr, // no wake-up: waits are bounded by the dialogue limit
    nullptr, // msg_configs to lstmgr: the daemon's
    nullptr,
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr, // no start and stop lines, no receive hook
    nullptr,
    nullptr,
    nullptr, // msgmgr: the daemon's
};

} // extern "C"

// Splits "host[:port]" into an entry; a port outside 1-65535, or none, is 25.
void smtplog_parse_server(const char *text, server_entry *entry)
{
    std::string copy(text != nullptr ? text : "");
    if (copy.size() > kMaxHost)
        copy.resize(kMaxHost);
    size_t colon = copy.find(':');
    entry->host = copy.substr(0, colon);
    entry->port = 25;
    if (colon == std::string::npos)
        return;
    char *end = nullptr;
    unsigned long port = strtoul(copy.c_str() + colon + 1, &end, 10);
    if (end != copy.c_str() + colon + 1 && port >= 1 && port <= 65535)
        entry->port = static_cast<uint16_t>(port);
}

// Reads `TemplatePath`/`name` and compiles it when it carries the
// "${Vantrel}" mark; null for a missing, unreadable, unmarked, oversized or
// broken file, and without a folder. Root reads it and mails it out, so it
// is read only when it lies below the folder and it and every folder on its
// way are root's and closed to others (core/product/trusted_object.h); a
// file refused so is told on standard error.
std::unique_ptr<cached_template> smtplog_load_template(const char *path, const char *name)
{
    const std::string folder = path != nullptr ? path : "";
    if (folder.empty())
        return nullptr;
    const std::string file = folder + (folder.back() == '/' ? "" : "/") + name;
    std::string fault;
    vt::OwnerFault refused = vt::OwnerFault::none;
    vt::unique_fd fd = vt::open_trusted_object(folder, name, &fault, &refused);
    if (refused != vt::OwnerFault::none && (refused != vt::OwnerFault::unopened || errno != ENOENT))
        fprintf(stderr,
                VT_("WARNING: smtp: the template '%s' below the folder that \"%s\" names, '%s', %s; the built-in "
                    "template is used\n"),
                name, kTemplatePathKey, file.c_str(), fault.c_str());
    FILE *f = fd ? fdopen(fd.get(), "rt") : nullptr;
    if (f == nullptr)
        return nullptr;
    fd.release();
    auto entry = std::make_unique<cached_template>();
    entry->name = name;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0 && entry->text.size() <= kMaxTemplateFile)
        entry->text.append(chunk, n);
    fclose(f);
    if (entry->text.size() > kMaxTemplateFile) {
        fprintf(stderr, VT_("WARNING: smtp: template file '%s' is larger than %ld bytes and is ignored\n"),
                file.c_str(), kMaxTemplateFile);
        return nullptr;
    }
    if (entry->text.find("${Vantrel}") == std::string::npos)
        return nullptr;
    entry->compiled = compile_template(entry->text.c_str());
    if (entry->compiled == nullptr)
        return nullptr;
    return entry;
}

// Adds a loaded template to the end of the cache; returns its context.
pctx *smtplog_cache_template(std::unique_ptr<cached_template> entry, uint32_t kind)
{
    entry->kind = kind;
    pctx *context = entry->compiled.get();
    g_cache.push_back(std::move(entry));
    return context;
}

// The mail text of a message: from the named template file when it loads,
// else from the first built-in text of the kind and source; false when there
// is none or it expands to nothing.
bool smtplog_build_body(logger_msg_t *msg, const char *name, std::string *body)
{
    pctx *context = nullptr;
    if (name != nullptr && name[0] != '\0') {
        for (const auto &entry : g_cache)
            if (entry->name == name) {
                context = entry->compiled.get();
                break;
            }
        if (context == nullptr) {
            std::unique_ptr<cached_template> loaded = smtplog_load_template(g_state.template_path, name);
            if (loaded != nullptr)
                context = smtplog_cache_template(std::move(loaded), msg->type);
        }
    }
    unique_pctx once; // a built-in text compiled for this one use
    if (context == nullptr) {
        for (const builtin_text &b : kBuiltins)
            if (b.kind == msg->type && (b.source == kAnySource || b.source == msg->source_id)) {
                once = compile_template(b.text);
                break;
            }
        context = once.get();
    }
    if (context == nullptr)
        return false;
    if (logger_plugin_interface.populate_vars(msg, context) != 0)
        return false;
    if (pctx_set_var(context, "Vantrel", "Vantrel") != 0) {
        pctx_clear_var_tree(context);
        return false;
    }
    if (msg->type == LOG_MSG_CONTENTFILTER) {
        const char *notify = msg_text(msg, LOGGER_MSG_CF_RULE_NOTIFY);
        const char *variable = notify == nullptr                      ? nullptr
                               : strcasecmp(notify, "sender") == 0     ? "SendToSender"
                               : strcasecmp(notify, "recipients") == 0 ? "SendToRecipients"
                                                                       : nullptr;
        if (variable == nullptr || pctx_set_var(context, variable, "1") != 0) {
            pctx_clear_var_tree(context);
            return false;
        }
    }
    char *text = nullptr;
    int length = 0;
    bool ok = pctx_run_template(context, &text, &length, 0) == 0 && text != nullptr && text[0] != '\0';
    if (ok)
        body->assign(text, static_cast<size_t>(length));
    free(text);
    return ok;
}

// Sends one mail through the first server that takes it; 0 sent, -1 not,
// and then `why` says what stopped it, in words that follow "could not
// deliver N lines: ".
int smtplog_send(const char *from, const alert_mail &mail, std::string *why)
{
    vt_smtp::CSMTP smtp;
    if (!smtp.SetSender(from)) {
        fputs(VT_("WARNING: smtp: the sender address is refused: it is empty or holds a line break, a control "
                  "character or an angle bracket\n"),
              stderr);
        *why = VT_("their alert mails were given up: the sender address (MailFrom) is refused");
        return -1;
    }
    int refused = 0;
    for (const std::string &r : mail.recipients)
        refused += smtp.AddRecipients(r.c_str());
    if (refused > 0)
        fprintf(stderr,
                VT_("WARNING: smtp: %d recipient address(es) refused: each holds a control character or an angle "
                    "bracket, or is too long\n"),
                refused);
    smtp.SetSubject(mail.subject);
    smtp.SetBody(mail.body.c_str(), vt_smtp::ENCODER_QUOTED, true);
    if (mail.header.name != nullptr && !smtp.SetExtraHeader(mail.header.name, mail.header.value))
        fputs(VT_("WARNING: smtp: the extra header is refused (it holds a line break); the alert goes without it\n"),
              stderr);
    if (g_state.timeout > 0 && g_state.timeout <= INT32_MAX)
        smtp.SetDialogueLimit(static_cast<int>(g_state.timeout));
    if (smtp.Recipients().empty()) {
        *why = VT_("their alert mails were given up: no recipient address is acceptable");
        return -1;
    }
    if (g_state.servers.empty()) {
        *why = VT_("their alert mails were given up: no mail server is configured");
        return -1;
    }
    // The servers in their order, those silent within the last minute after
    // the others.
    const int64_t now = vt_clock::steady_ms();
    std::erase_if(g_silent_until, [now](const auto &silent) { return silent.second <= now; });
    auto name = [](const server_entry &s) { return s.host + ":" + std::to_string(s.port); };
    std::vector<const server_entry *> order;
    for (const server_entry &s : g_state.servers)
        if (!g_silent_until.contains(name(s)))
            order.push_back(&s);
    for (const server_entry &s : g_state.servers)
        if (g_silent_until.contains(name(s)))
            order.push_back(&s);
    std::string last;
    for (const server_entry *s : order) {
        smtp.SetServer(s->host.c_str(), s->port);
        const bool sent = smtp.Send();
        if (smtp.Silent())
            g_silent_until[name(*s)] = vt_clock::steady_ms() + kSilentPassedOverMs;
        else
            g_silent_until.erase(name(*s));
        if (sent)
            return 0;
        last = name(*s) + " " + smtp.Failure();
    }
    fprintf(stderr, VT_("WARNING: smtp: no mail server accepted the alert '%s' (the last, %s)\n"), mail.subject,
            last.c_str());
    *why = std::string(VT_("no mail server took their alert mails (the last, ")) + last + ")";
    return -1;
}

// Adds the mail of one alert (one configuration's, or one of the two to the
// infected mail's correspondents) to those of its message, addressed to its
// own recipients only, so that no mail shows one recipient's address to
// another: an address that an earlier mail of the message gives the same
// text (subject, body and extra header), or that this mail names twice, is
// left out, and a mail that this leaves without an address is dropped.
void smtplog_add_mail(std::vector<alert_mail> *mails, alert_mail mail)
{
    std::vector<std::string> addresses = std::move(mail.recipients);
    mail.recipients.clear();
    auto named = [](const std::vector<std::string> &list, const std::string &a) {
        return std::any_of(list.begin(), list.end(), [&](const std::string &b) { return same_address(a, b); });
    };
    auto says_the_same = [&](const alert_mail &m) {
        return same_text(m.subject, mail.subject) && m.body == mail.body &&
               same_text(m.header.name, mail.header.name) && same_text(m.header.value, mail.header.value);
    };
    for (std::string &a : addresses) {
        bool got_it = named(mail.recipients, a) || std::any_of(mails->begin(), mails->end(), [&](const alert_mail &m) {
                          return says_the_same(m) && named(m.recipients, a);
                      });
        if (!got_it)
            mail.recipients.push_back(std::move(a));
    }
    // A mail that had no address to begin with goes on, to be given up and
    // counted as any mail that cannot be sent.
    if (mail.recipients.empty() && !addresses.empty())
        return;
    mails->push_back(std::move(mail));
}

// One alert: the content-filter rules and the body; the mail goes with the
// message's mails.
void smtplog_alert(logger_msg_t *msg, const char *template_name, std::vector<std::string> recipients,
                   const char *subject, const extra_header &header, std::vector<alert_mail> *mails)
{
    if (msg->type == LOG_MSG_CONTENTFILTER) {
        const char *notify = msg_text(msg, LOGGER_MSG_CF_RULE_NOTIFY);
        const char *action = msg_text(msg, LOGGER_MSG_CF_RULE_ACTION);
        size_t action_length = action != nullptr ? strlen(action) : 0;
        if (notify == nullptr || strcasecmp(notify, "none") == 0 || action_length <= 8 ||
            strcasecmp(action + action_length - 9, "[BLOCKED]") == 0)
            return;
    }
    alert_mail mail;
    if (!smtplog_build_body(msg, template_name, &mail.body))
        return;
    vt::hook::alert_text(msg->type, mail.body);
    if (msg->type == LOG_MSG_CONTENTFILTER) {
        recipients.clear();
        const char *notify = msg_text(msg, LOGGER_MSG_CF_RULE_NOTIFY);
        if (strcasecmp(notify, "sender") == 0) {
            recipients.emplace_back(msg_text(msg, LOGGER_MSG_CF_REAL_SENDER));
        } else if (string_list *parts = string_list_split(msg_text(msg, LOGGER_MSG_CF_REAL_RECIPIENTS), ';')) {
            for (int i = 0; i < parts->count && recipients.size() < kMaxCfRecipients; i++)
                recipients.emplace_back(parts->items[i]);
            string_list_uninit(parts);
            free(parts);
        }
    }
    mail.subject = subject;
    mail.header = header;
    for (const std::string &r : recipients)
        for (std::string &address : vt_smtp::split_addresses(r.c_str()))
            mail.recipients.push_back(std::move(address));
    smtplog_add_mail(mails, std::move(mail));
}

extern "C" {

int smtplog_init(void)
{
    g_state = plugin_state{};
    const logger_config_t *global = logger_plugin_interface.global_config_loaded;
    if (global == nullptr)
        return static_cast<int>(VT_EINVAL);
    g_state.template_path = logger_options::text(global, G_TEMPLATE_PATH);
    g_state.template_file = logger_options::text(global, G_TEMPLATE_FILE);
    g_state.mail_from = logger_options::text(global, G_MAIL_FROM);
    g_state.sender_template = logger_options::text(global, G_SENDER_TEMPLATE);
    g_state.receiver_template = logger_options::text(global, G_RECEIVER_TEMPLATE);
    g_state.header_name = logger_options::text(global, G_HEADER_NAME);
    g_state.header_value = logger_options::text(global, G_HEADER_VALUE);
    g_state.timeout = logger_options::number(global, G_TIMEOUT);
    g_state.alert_sender = logger_options::number(global, G_ALERT_SENDER) != 0;
    g_state.alert_receivers = logger_options::number(global, G_ALERT_RECEIVERS) != 0;
    g_state.add_header = logger_options::number(global, G_ADD_HEADER) != 0;
    if (const logger_list_t *servers = logger_options::list(global, G_SERVERS))
        for (uint32_t i = 0; i < servers->count && g_state.servers.size() < kMaxServers; i++) {
            server_entry entry;
            smtplog_parse_server(servers->names[i], &entry);
            g_state.servers.push_back(entry);
        }
    return 0;
}

void smtplog_uninit(void)
{
    g_cache.clear();
}

int smtplog_handle_message(logger_msg_t *msg, logger_config_t **configs, unsigned count)
{
    if (vt::hook::alert_line_dropped())
        return 0;
    std::vector<alert_mail> mails;
    for (unsigned i = 0; i < count; i++) {
        const logger_config_t *config = configs[i];
        const char *subject = msg->type == LOG_MSG_NEWVERSION ? VT_("New Version Available")
                              : msg->type == LOG_MSG_NEWPATCH  ? VT_("New Patch Available")
                                                               : VT_("System information");
        bool override_header = logger_options::number(config, M_OVERRIDE_HEADER) != 0;
        bool add_header = override_header || g_state.add_header;
        const char *name = override_header ? logger_options::text(config, M_HEADER_NAME) : g_state.header_name;
        const char *value = override_header ? logger_options::text(config, M_HEADER_VALUE) : g_state.header_value;
        extra_header header;
        if (add_header && name != nullptr && value != nullptr)
            header = {name, value};
        const char *template_name = logger_options::text(config, M_TEMPLATE_FILE);
        if (template_name == nullptr)
            template_name = g_state.template_file;
        std::vector<std::string> recipients;
        if (const logger_list_t *dest = logger_options::list(config, M_DEST_EMAILS))
            for (uint32_t k = 0; k < dest->count; k++)
                recipients.emplace_back(dest->names[k]);
        vt::hook::alert_recipients(msg->type, recipients);
        smtplog_alert(msg, template_name, recipients, subject, header, &mails);
    }
    if (msg->type == LOG_MSG_MALWARE && LOG_SRC_CLASS(msg->source_id) == LOG_SRC_CLASS_MAIL) {
        // The infected mail's own correspondents: its real sender and its
        // real recipients (the header sender could be forged by anyone).
        const char *sender = msg_text(msg, LOGGER_MSG_MAL_REAL_SENDER);
        const char *receivers = msg_text(msg, LOGGER_MSG_MAL_REAL_RECIPIENTS);
        if (g_state.alert_sender && g_state.sender_template != nullptr && sender != nullptr)
            smtplog_alert(msg, g_state.sender_template, {sender}, "Infected email", {}, &mails);
        if (g_state.alert_receivers && g_state.receiver_template != nullptr && receivers != nullptr)
            smtplog_alert(msg, g_state.receiver_template, {receivers}, "Infected email", {}, &mails);
    }
    std::string why;
    bool given_up = false;
    for (const alert_mail &mail : mails)
        given_up = smtplog_send(g_state.mail_from, mail, &why) != 0 || given_up;
    if (given_up)
        g_undelivered.add(1, "%s", why.c_str());
    return 0;
}

uint64_t logger_plugin_undelivered(char *reason, size_t size)
{
    return g_undelivered.take(reason, size);
}

} // extern "C"
