// The built-in comments of the text settings file: the file's header and
// one description per known key path, looked up (and translated) while a
// fresh file is written. Keys that no program of the suite reads, or that
// only daemons outside the suite read, say so in one line naming the reader.
#include "console-plugins/conf/conf_file.h"

#include <vtux/containers.h>
#include <vtux/gettext.h>

#include <mutex>

namespace {

// The whole comment for a key whose only reader is the mail daemon, used alone as a row's text. It
// has to stay a macro that expands to one string literal, since the rows are constant data and
// hand this text to VT_ at look-up time; rewording it changes the text that VT_ is asked to
// translate for all the keys that share it.
#define MAILD "Read by the mail daemon (vtmaild), outside this system."
// The same kind of whole text for keys of the file daemon. The keys that a management policy
// writes, such as those below Actions, have rows with their own wording instead, because there the
// reader alone does not tell an administrator what the value means.
#define FILED "Read by the file daemon (vtfiled), outside this system."
// Stands only at the two keys above a group's Settings, which are containers without a value of
// their own. From Settings downwards the rows use MAILGROUP or a description ending in POLICY.
#define GROUPS "Read by the mail-group library of the mail edition, outside this system."
// The line break inside the text matters: print_comment starts a new "# " line at each "\n", so
// this text fills two comment lines in the settings file. A longer text without a break would come
// out as one long line, as nothing wraps it later.
#define MAILGROUP "Read through the mail-group library by the mail daemon (vtmaild),\noutside this system."
// Not a comment by itself but the tail of one, joined to the literal before it by the compiler.
// That literal must end in "\n" or a blank, or the bracket sticks to its last word. "The antivirus
// settings of the group\n" POLICY gives two comment lines, while the ActionsOn rows end in a blank
// because their last line still has room for it.
#define POLICY "(written by the management mail-settings policy)"
// The argument must be a string literal, since it is joined to its neighbours at compile time; a
// variable would not compile. ENGINE("URL") becomes "Y or N: use the URL filter for the group's
// mail", a line break, and then the POLICY text. The blanks around the name are part of the macro,
// so the argument carries none.
#define ENGINE(x) "Y or N: use the " x " filter for the group's mail\n" POLICY

// Each row holds a key path and its untranslated text. The path must be spelled as
// write_fresh_list builds it, from "/VTUX" with "/" and the name added at each level and no slash
// at the end; a row with another spelling is simply not found and its key is written without a
// comment. "Header" has no leading slash, so it cannot meet a key path. Its two "%s" are filled in
// by conf_write_fresh, and a translation has to keep them. No line of a text needs a "#", as
// print_comment adds it.
const char *const conf_comments[][2] = {
    {"Header",
     "This file was generated using the command:\n\t# ./vtsafe conf save %s\n\nAny changes should be applied using "
     "the following command:\n\t# ./vtsafe conf load %s\n\nNOTE:\n\t1. when saving, if the destination file exists, "
     "it will be merged into the new dump;\n\t2. some settings have been intentionally left uncommented, because\n\t"
     "   they are not meant to be altered by the user;\n\t3. not all settings have been dumped from the Registry "
     "Daemon's\n\t   database because some of them contain volatile data.\n\n\nPlease see the vtsafe(8) man "
     "page and the administrator's guide\nfor more information on vtsafe and configuration files.\n\n"},

    {"/VTUX/Hostname", "The computer's host name (read by components outside this system)"},
    {"/VTUX/InstallPath",
     "The installation directory of the suite (default /opt/Vantrel); the scan\ndaemon writes the product "
     "information page for it"},
    {"/VTUX/Lang",
     "The default language of the suite, shown and set with \"vtsafe lang\"\n(read by components outside this "
     "system; no daemon is told of a change)"},
    {"/VTUX/Proxy", "The proxy through which the suite reaches the update servers and the\nweb services"},

    {"/VTUX/ScanDaemon/Core",
     "The engine library that the scan daemon loads (default\n${VTDIR}/var/lib/scan/vtcore.so, ${VTDIR} being the "
     "installation\ndirectory); a change takes effect at the next engine switch"},
    {"/VTUX/ScanDaemon/Plugins",
     "The folder of the engine's plug-ins (default ${VTDIR}/var/lib/scan/Plugins)"},
    {"/VTUX/ScanDaemon/Threads",
     "The number of threads to use when scanning for malware (a reasonable\nnumber should be used because the "
     "antimalware scan is very CPU intensive)"},
    {"/VTUX/ScanDaemon/SigCount", "The number of signatures of the loaded engine (read-only)"},
    {"/VTUX/ScanDaemon/SigVersion", "The signature version of the loaded engine (read-only)"},
    {"/VTUX/ScanDaemon/CoreBuildString", "The version text of the loaded engine (read-only)"},
    {"/VTUX/ScanDaemon/MainPid", "The process id of the running scan daemon (read-only)"},
    {"/VTUX/ScanDaemon/ScanDepth",
     "How deep the scan daemon looks into archives and other containers:\n1 to 100 (default 16)"},
    {"/VTUX/ScanDaemon/MaxThreads",
     "The number of scan threads the scan daemon may grow to under load: from\nthe Threads value to 50 (default 50)"},

    {"/VTUX/Registry/LocalUsers",
     "Local users (names or numbers, one sub-key each) allowed to use the\nRegistry Daemon besides root, its own user "
     "and the product user and group"},

    {"/VTUX/GroupManagement/Groups", GROUPS},
    {"/VTUX/GroupManagement/Groups/Default", GROUPS},
    {"/VTUX/GroupManagement/Groups/Default/Settings",
     "The settings of the default mail group, kept by the mail-group library\n" POLICY},
    {"/VTUX/GroupManagement/Groups/Default/Settings/SmtpForward", MAILGROUP},
    {"/VTUX/GroupManagement/Groups/Default/Settings/AddFooters", "Y or N: add footers to the group's mail\n" POLICY},
    {"/VTUX/GroupManagement/Groups/Default/Settings/Antivirus", "The antivirus settings of the group\n" POLICY},
    {"/VTUX/GroupManagement/Groups/Default/Settings/Antispam", "The antispam settings of the group\n" POLICY},
    {"/VTUX/GroupManagement/Groups/Default/Settings/ContentFilter", "The content filter settings of the group\n" POLICY},
    {"/VTUX/GroupManagement/Groups/Default/Settings/SmtpForward/Enable", MAILGROUP},
    {"/VTUX/GroupManagement/Groups/Default/Settings/SmtpForward/When", MAILGROUP},
    {"/VTUX/GroupManagement/Groups/Default/Settings/SmtpForward/SMTP_IP", MAILGROUP},
    {"/VTUX/GroupManagement/Groups/Default/Settings/SmtpForward/SMTP_FORM", MAILGROUP},
    {"/VTUX/GroupManagement/Groups/Default/Settings/SmtpForward/SMTP_RCPT_TO", MAILGROUP},
    {"/VTUX/GroupManagement/Groups/Default/Settings/SmtpForward/SMTP_PORT", MAILGROUP},
    {"/VTUX/GroupManagement/Groups/Default/Settings/SmtpForward/SMTP_HELO", MAILGROUP},
    {"/VTUX/GroupManagement/Groups/Default/Settings/Antivirus/AddHeaders",
     "Y or N: add the antivirus header to the group's mail\n" POLICY},
    {"/VTUX/GroupManagement/Groups/Default/Settings/Antivirus/Enable", "Y or N: scan the group's mail for malware\n" POLICY},
    {"/VTUX/GroupManagement/Groups/Default/Settings/Antivirus/ActionsOnRiskware",
     "The actions taken on mail carrying riskware, as a list of the mail\ndaemon's actions " POLICY},
    {"/VTUX/GroupManagement/Groups/Default/Settings/Antivirus/ActionsOnSuspected",
     "The actions taken on mail carrying suspected malware, as a list of the\nmail daemon's actions " POLICY},
    {"/VTUX/GroupManagement/Groups/Default/Settings/Antivirus/ActionsOnVirus",
     "The actions taken on mail carrying malware, as a list of the mail\ndaemon's actions " POLICY},
    {"/VTUX/GroupManagement/Groups/Default/Settings/Antivirus/HeaderName", MAILGROUP},
    {"/VTUX/GroupManagement/Groups/Default/Settings/Antivirus/UseVirusActionsOnAll", MAILGROUP},
    {"/VTUX/GroupManagement/Groups/Default/Settings/Antispam/AddHeaders",
     "Y or N: add the antispam headers to the group's mail\n" POLICY},
    {"/VTUX/GroupManagement/Groups/Default/Settings/Antispam/ModifySubject",
     "Y or N: change the subject of the group's spam\n" POLICY},
    {"/VTUX/GroupManagement/Groups/Default/Settings/Antispam/WhiteList", MAILGROUP},
    {"/VTUX/GroupManagement/Groups/Default/Settings/Antispam/BlackList", MAILGROUP},
    {"/VTUX/GroupManagement/Groups/Default/Settings/Antispam/Engines",
     "The antispam filters of the group, each switched on (Y) or off (N)\n" POLICY},
    {"/VTUX/GroupManagement/Groups/Default/Settings/Antispam/SubjectTemplate", MAILGROUP},
    {"/VTUX/GroupManagement/Groups/Default/Settings/Antispam/HeaderTemplateSpam", MAILGROUP},
    {"/VTUX/GroupManagement/Groups/Default/Settings/Antispam/HeaderTemplateHam", MAILGROUP},
    {"/VTUX/GroupManagement/Groups/Default/Settings/Antispam/Enable", "Y or N: check the group's mail for spam\n" POLICY},
    {"/VTUX/GroupManagement/Groups/Default/Settings/Antispam/Aggressivity",
     "The aggressivity of the spam checks, as the management console gives it\n" POLICY},
    {"/VTUX/GroupManagement/Groups/Default/Settings/Antispam/Actions",
     "The actions taken on spam, as a list of the mail daemon's actions\n" POLICY},
    {"/VTUX/GroupManagement/Groups/Default/Settings/Antispam/HeaderName", MAILGROUP},
    {"/VTUX/GroupManagement/Groups/Default/Settings/Antispam/StampHeaderName", MAILGROUP},
    {"/VTUX/GroupManagement/Groups/Default/Settings/Antispam/Engines/UseBWFilter", ENGINE("white/black list")},
    {"/VTUX/GroupManagement/Groups/Default/Settings/Antispam/Engines/UseURLFilter", ENGINE("URL")},
    {"/VTUX/GroupManagement/Groups/Default/Settings/Antispam/Engines/UseIMGFilter", ENGINE("image")},
    {"/VTUX/GroupManagement/Groups/Default/Settings/Antispam/Engines/UseBayesFilter", ENGINE("Bayesian")},
    {"/VTUX/GroupManagement/Groups/Default/Settings/Antispam/Engines/UsePBayesFilter", ENGINE("pretrained Bayesian")},
    {"/VTUX/GroupManagement/Groups/Default/Settings/Antispam/Engines/UseHeurFilter", ENGINE("heuristic")},
    {"/VTUX/GroupManagement/Groups/Default/Settings/Antispam/Engines/UseMultiFilter", ENGINE("multipurpose")},
    {"/VTUX/GroupManagement/Groups/Default/Settings/Antispam/Engines/UseRblFilter", ENGINE("RBL")},
    {"/VTUX/GroupManagement/Groups/Default/Settings/Antispam/Engines/UseSigFilter", ENGINE("signatures")},
    {"/VTUX/GroupManagement/Groups/Default/Settings/Antispam/Engines/UseSURblFilter", MAILGROUP},
    {"/VTUX/GroupManagement/Groups/Default/Settings/Antispam/Engines/UseIpRblFilter", MAILGROUP},
    {"/VTUX/GroupManagement/Groups/Default/Settings/Antispam/Engines/UseFuzzyFilter", MAILGROUP},
    {"/VTUX/GroupManagement/Groups/Default/Settings/ContentFilter/Enable",
     "Y or N: apply the content filter to the group's mail\n" POLICY},
    {"/VTUX/GroupManagement/Groups/Default/Settings/ContentFilter/AddHeaders",
     "Y or N: add the content filter header to the group's mail\n" POLICY},
    {"/VTUX/GroupManagement/Groups/Default/Settings/ContentFilter/HeaderName", MAILGROUP},

    {"/VTUX/MailDaemon/Threads", MAILD},
    {"/VTUX/MailDaemon/Footer/Clean", MAILD},
    {"/VTUX/MailDaemon/Footer/Ignored", MAILD},
    {"/VTUX/MailDaemon/Footer/Removed", MAILD},
    {"/VTUX/MailDaemon/FailureAction", MAILD},
    {"/VTUX/MailDaemon/PushUpdate",
     "Y or N: the mail daemon takes updates pushed by the management server\n(written by the management update-settings "
     "policy)"},
    {"/VTUX/MailDaemon/PushUpdateAction", MAILD},
    {"/VTUX/MailDaemon/MaxThreads", MAILD},
    {"/VTUX/MailDaemon/Antispam",
     "The mail daemon's antispam network settings\n" POLICY},
    {"/VTUX/MailDaemon/Antispam/RTSR/Enabled", MAILD},
    {"/VTUX/MailDaemon/Antispam/RTSR/Hours", MAILD},
    {"/VTUX/MailDaemon/Antispam/RTSR/Host", MAILD},
    {"/VTUX/MailDaemon/Antispam/RblTimeout",
     "The time-out of the RBL look-ups, a whole number of at least 1\n" POLICY},
    {"/VTUX/MailDaemon/Antispam/eml/filter/rbl/CacheEnabled", "1 or 0: keep the answers of the RBL servers in a cache\n" POLICY},
    {"/VTUX/MailDaemon/Antispam/eml/filter/rbl/MaxCacheSize", MAILD},
    {"/VTUX/MailDaemon/Antispam/eml/filter/multi/AsianCharsets",
     "1 or 0: mark mail written in Asian character sets\n" POLICY},
    {"/VTUX/MailDaemon/Antispam/eml/filter/multi/CyrillicCharsets", MAILD},
    {"/VTUX/MailDaemon/Antispam/DnsServers",
     "The DNS servers of the antispam look-ups, one sub-key per IPv4 address\n" POLICY},
    {"/VTUX/MailDaemon/Antispam/RblServers",
     "The RBL servers, one sub-key per server name holding its value\n" POLICY},
    {"/VTUX/MailDaemon/Antivirus", MAILD},
    {"/VTUX/MailDaemon/Antivirus/RTVR/Enabled", MAILD},
    {"/VTUX/MailDaemon/Antivirus/RTVR/Hours", MAILD},
    {"/VTUX/MailDaemon/Antivirus/RTVR/Host", MAILD},
    {"/VTUX/MailDaemon/Antivirus/FeedbackEnable", MAILD},
    {"/VTUX/MailDaemon/Antivirus/FeedbackTemplate", MAILD},

    {"/VTUX/Agents/CommuniGate/CommuniGateAgentEnabled",
     "Y or N: the CommuniGate agent (vtcgated) is in use; the watchdog then\nrecords its memory use"},
    {"/VTUX/Agents/CommuniGate/BaseDirectory", "Read by the CommuniGate agent (vtcgated), outside this system."},
    {"/VTUX/Agents/CommuniGate/Threads", "Read by the CommuniGate agent (vtcgated), outside this system."},
    {"/VTUX/Agents/CommuniGate/Timeout", "Read by the CommuniGate agent (vtcgated), outside this system."},
    {"/VTUX/Agents/Courier/CourierAgentEnabled",
     "Y or N: the Courier agent (vtcourierd) is in use; the watchdog then\nrecords its memory use"},
    {"/VTUX/Agents/Courier/SubmitPath", "Read by the Courier agent (vtcourierd), outside this system."},
    {"/VTUX/Agents/Milter/MilterAgentEnabled",
     "Y or N: the milter agent (vtmilterd) is in use; the watchdog then\nrecords its memory use"},
    {"/VTUX/Agents/Milter/SockPath", "Read by the milter agent (vtmilterd), outside this system."},
    {"/VTUX/Agents/Qmail/QmailAgentEnabled", "Read by the Qmail agent (vtqmail), outside this system."},
    {"/VTUX/Agents/Qmail/QmailQueuePath", "Read by the Qmail agent (vtqmail), outside this system."},
    {"/VTUX/Agents/SmtpProxy/SMTPAgentEnabled",
     "Y or N: the SMTP proxy (vtsmtpd) is in use; the watchdog then records\nits memory use"},
    {"/VTUX/Agents/SmtpProxy/SMTPServer",
     "The real mail server behind the SMTP proxy, as host:port (written by the\nmanagement SMTP protocol policy; read "
     "by vtsmtpd, outside this system)"},
    {"/VTUX/Agents/SmtpProxy/Port",
     "The port on which the SMTP proxy takes mail: 1 to 65535 (written by the\nmanagement SMTP protocol policy)"},
    {"/VTUX/Agents/SmtpProxy/RelayDomains",
     "The domains the SMTP proxy relays mail for, one sub-key each (written\nby the management SMTP protocol policy)"},
    {"/VTUX/Agents/SmtpProxy/Timeout",
     "The time-out of the SMTP proxy, a whole number of at least 0 (written by\nthe management SMTP protocol policy)"},
    {"/VTUX/Agents/SmtpProxy/Threads",
     "The number of threads of the SMTP proxy, a whole number of at least 0\n(written by the management SMTP protocol "
     "policy)"},
    {"/VTUX/Agents/SmtpProxy/MaxMailSize",
     "The largest mail the SMTP proxy takes, a whole number of at least 0\n(written by the management SMTP protocol "
     "policy)"},
    {"/VTUX/Agents/SmtpProxy/Interfaces", "Read by the SMTP proxy (vtsmtpd), outside this system."},
    {"/VTUX/Agents/SmtpProxy/TrustedNetworks",
     "The trusted networks of the SMTP proxy, one sub-key per IPv4 address\nholding its network mask (written by the "
     "management SMTP protocol policy)"},
    {"/VTUX/Agents/Enterprise/EnterpriseAgentEnabled",
     "Y or N: the enterprise management integration is on (set with\n\"vtsafe vtem enable\"; read by the management "
     "logger plug-in)"},

    {"/VTUX/FileDaemon/DefaultAction", FILED},
    {"/VTUX/FileDaemon/Quarantine", FILED},
    {"/VTUX/FileDaemon/PerfTunning/ReqPerThreadRation", FILED},
    {"/VTUX/FileDaemon/PerfTunning/ReqPerThreadThreshold", FILED},
    {"/VTUX/FileDaemon/PerfTunning/ScanthreadMin", FILED},
    {"/VTUX/FileDaemon/PerfTunning/MaxConcurrentConns", FILED},
    {"/VTUX/FileDaemon/PerfTunning/ClientIdleTimeout", FILED},
    {"/VTUX/FileDaemon/PerfTunning/ScanCacheSize", FILED},
    {"/VTUX/FileDaemon/Actions/OnInfected",
     "The file daemon's actions on an infected file (written by the\nmanagement Samba protocol policy)"},
    {"/VTUX/FileDaemon/Actions/OnSuspected",
     "The file daemon's actions on a suspected file (written by the\nmanagement Samba protocol policy)"},
    {"/VTUX/FileDaemon/Actions/OnRiskware",
     "The file daemon's actions on a riskware file (written by the\nmanagement Samba protocol policy)"},
    {"/VTUX/FileDaemon/FailureAction", FILED},

    {"/VTUX/Quarantine/BasePath",
     "The folder below which each quarantine keeps its items, in a folder\nnamed after the quarantine"},
    {"/VTUX/Quarantine/Directories/spam",
     "The settings for the spam quarantine: the limits below (a missing limit\nmeans none); the oldest items go first "
     "when one is exceeded"},
    {"/VTUX/Quarantine/Directories/spam/MaxSize",
     "The largest total size of the quarantine: groups of digits, each with a\nunit b, k, m or g (2g512m for example); "
     "default 0b, no limit"},
    {"/VTUX/Quarantine/Directories/spam/MaxEntries", "The largest number of items in the quarantine; default 0, no limit"},
    {"/VTUX/Quarantine/Directories/spam/TTL",
     "The age after which items leave the quarantine: groups of digits, each\nwith a unit s, m, h, d or w (1w2d3h for "
     "example); default 0s, no limit"},
    {"/VTUX/Quarantine/Directories/malware",
     "The settings for the malware quarantine (see the spam or vtfiled\nquarantines for more details)"},
    {"/VTUX/Quarantine/Directories/deferred",
     "The quarantine of the objects that a failing daemon could not handle\n(see the spam or vtfiled quarantines for "
     "the limits)"},
    {"/VTUX/Quarantine/Directories/vtfiled",
     "The settings for the file daemon's quarantine: the limits below (a\nmissing limit means none)"},
    {"/VTUX/Quarantine/Directories/vtfiled/MaxSize",
     "The largest total size of the quarantine: groups of digits, each with a\nunit b, k, m or g (2g512m for example); "
     "default 0b, no limit"},
    {"/VTUX/Quarantine/Directories/vtfiled/MaxEntries", "The largest number of items in the quarantine; default 0, no limit"},
    {"/VTUX/Quarantine/Directories/vtfiled/TTL",
     "The age after which items leave the quarantine: groups of digits, each\nwith a unit s, m, h, d or w (1w2d3h for "
     "example); default 0s, no limit"},

    {"/VTUX/LoggerDaemon/Plugins/BasePath", "The folder of the Logger Daemon's plugin files (required)"},
    {"/VTUX/LoggerDaemon/Plugins/Enum", "The list of plugins to be loaded by the Logger Daemon"},
    {"/VTUX/LoggerDaemon/Config/PerformanceTunning/MsgQMaxSize",
     "The largest number of log messages the Logger Daemon queues: 5 to\n100000 (default 20000)"},
    {"/VTUX/LoggerDaemon/Config/PerformanceTunning/MsgQTTL",
     "The age in seconds after which a queued log message is dropped: up to\n3600 (default 600; 4 or less gives 1000)"},

    {"/VTUX/UpraDaemon/UpdateLocations",
     "The update locations to keep current, one sub-key each holding the\nlocation's path (AllowInsecureUpdate below "
     "it: true or false, default false)"},
    {"/VTUX/UpraDaemon/UpdateServers",
     "The update servers, tried in order; each has a Host and may override the\nglobal proxy (ProxyOverride)"},
    {"/VTUX/UpraDaemon/UpdateServers/Default", "The default update server"},
    {"/VTUX/UpraDaemon/UpdateServers/Default/Host",
     "The update server's host name, optionally followed by a colon and a port"},
    {"/VTUX/UpraDaemon/UpdateServers/Default/UseProxy",
     "true or false: the default server is reached through a proxy, as the\nmanagement update-settings policy writes "
     "it; the update daemon takes\nits proxy decision from ProxyOverride"},
    {"/VTUX/UpraDaemon/CheckSecs",
     "The interval in seconds between automatic update checks: 300 to 86400\n(default 28800; a value out of range "
     "gives 3600)"},
    {"/VTUX/UpraDaemon/LastCheck", "The date (in Unix time) of the last check"},
    {"/VTUX/UpraDaemon/LastUpdate", "The date (in Unix time) of the last update that installed every location"},

    {"/VTUX/Proxy/Enabled", "Use the proxy: true, yes, y or 1; false, no, n or 0 (default false)"},
    {"/VTUX/Proxy/User", "The user name given to the proxy (empty: none)"},
    {"/VTUX/Proxy/Host", "The proxy's address, normally host:port (without it the proxy is not used)"},
    {"/VTUX/Proxy/Password", "The proxy (encoded) password"},
    {"/VTUX/Proxy/Userdomain", "The domain of the proxy user (empty: none)"},

    {"/VTUX/SnmpDaemon/Port", "The SNMP daemon's port: 0 to 65535 (read by the SNMP daemon, outside\nthis system)"},
    {"/VTUX/SnmpDaemon/Host", "The SNMP daemon's host (read by the SNMP daemon, outside this system)"},
};

// Guards g_table, both the pointer and the table behind it. conf_comment and conf_comments_release
// hold it for their whole run. It is not recursive, so neither of them may be called from code
// that already holds it. The rows themselves are constant and need no lock.
std::mutex g_mutex;
// Either nullptr, meaning that the table is not built, or a table holding every row. No call
// leaves a partly filled table behind, so a look-up that finds nothing means that the key has no
// row. Both states are normal: the pointer is nullptr before the first look-up, after a failed
// build and after conf_comments_release.
lh_table *g_table = nullptr;

} // namespace

// Finds the comment for a key path, or for "Header", and returns it translated. The result is
// nullptr both when the key has no row and when the table could not be built. The writers treat
// the two alike and leave the comment out, so a failure here costs the file some explanations but
// none of its settings. The callers only read the text and do not free it.
const char *conf_comment(const std::string &key)
{
    // Taken before g_table is tested, so that two threads making the first call cannot both build
    // the table, and held through the look-up, so that conf_comments_release cannot destroy the
    // table while it is being searched.
    std::lock_guard<std::mutex> lock(g_mutex);
    // Loaded on first use; it lasts until the plug-in is unloaded.
    if (g_table == nullptr) {
        // The result is not tested here. The first pass of the loop below does it before it calls
        // lh_add, so a failed creation and a failed insertion leave through the same branch.
        g_table = lh_create_string_hash(4);
        // The order of the two tests in the condition matters: the null test comes first and keeps
        // lh_add from being called without a table. The casts only remove const to suit the
        // parameters of lh_add; the strings are literals, and writing to them would be undefined
        // behaviour.
        for (const auto &row : conf_comments)
            if (g_table == nullptr || lh_add(g_table, const_cast<char *>(row[0]), const_cast<char *>(row[1])) != 0) {
                // A build that stops halfway is thrown away whole. If it were kept, the rows after
                // the failing one would look like keys without a comment for as long as the
                // plug-in is loaded. The keys and texts are literals and not allocated, so there
                // is nothing to free for a single row, and nullptr is passed for both remaining
                // arguments.
                lh_destroy(g_table, nullptr, nullptr);
                // Must follow the destroy. Otherwise the next call would see a pointer that is not
                // null, skip the build and search a table that no longer exists.
                g_table = nullptr;
                // Gives up for this key only. Since g_table is nullptr again, the next call tries
                // the whole build once more, so a passing shortage of memory does not switch the
                // comments off for good.
                return nullptr;
            }
    }
    // The path has to match a row as a whole; there is no fallback to a parent key. A mail group
    // other than Default, for example, gets no comments, because the rows spell out
    // "/VTUX/GroupManagement/Groups/Default".
    const char *text = static_cast<const char *>(lh_lookup(g_table, key.c_str()));
    // The translation happens at each look-up and not while the table is built, so the table does
    // not depend on the language and stays valid if the language changes between two calls. The
    // test keeps nullptr away from VT_ and hands it on to the caller as "no comment".
    return text != nullptr ? VT_(text) : nullptr;
}

// Gives the table back, as is needed before the plug-in is unloaded. It is not final: a later
// conf_comment finds g_table empty and builds the table anew, which would then need another
// release.
void conf_comments_release()
{
    // Waits for a look-up in progress in another thread, so that the table is not destroyed under
    // it.
    std::lock_guard<std::mutex> lock(g_mutex);
    lh_destroy(g_table, nullptr, nullptr);
    // Brings back the "not built" state. Without it the next conf_comment would use the destroyed
    // table, and a second release would destroy it again.
    g_table = nullptr;
}

// Counts the rows of the array and not the entries of the hash table, so the answer is the same
// before the first look-up, after a failed build and after a release. The "Header" row is
// included, which makes the result one higher than the number of rows for key paths.
size_t conf_comment_count()
{
    // Divides the size of the whole array by that of one row, a pair of pointers. With pointers of
    // 8 bytes a row takes 16, so 10 rows would be 160 / 16 = 10. The count follows by itself when
    // rows are added or removed, is known at compile time and needs no lock.
    return sizeof conf_comments / sizeof conf_comments[0];
}
