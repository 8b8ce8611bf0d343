// The keys whose values reach root: every key of the suite whose value
// names code that a program loads or runs, a path that a daemon running as
// root writes, creates, deletes or moves, a path it reads and passes on, or
// who is admitted. Each is either written by root alone, or its value can
// lead nowhere but to what root put there because the program checks it
// where it uses it. The registry refuses a write of a root-only key by
// anyone else; the guide's list of root-only keys is tested against this
// table, and so is every row's guard, by a member of the product group.
// The rows of the keys inside entries answer for the rows of
// core/settings/entry_keys.h that say their value reaches root, and a test
// holds the two tables to each other and finds every key the suite reads
// whose name sounds like code or a path but that has neither a row here
// nor a reason there.
#include "daemons/vtregd/regd.h"

#include "core/text/split.h"

#include <vtux/xmlnode.h>

#include <string>
#include <vector>

namespace {

using guard = regd_reach_guard;

const regd_reaching_key kReachingKeys[] = {
    // Who is admitted, and who runs what.
    {"/VTUX/Registry", "who the registry admits (LocalUsers)", guard::root_only},
    {"/VTUX/Uid", "the product user, whom every daemon admits", guard::root_only},
    {"/VTUX/Gid", "the product group, whom every daemon admits", guard::root_only},
    {"/VTUX/WatchDog/Watch", "the programs the watchdog starts as root, and the users they run as", guard::root_only},
    {"/VTUX/WatchDog/DefaultUser", "the user the watched daemons run as", guard::root_only},
    {"/VTUX/WatchDog/DefaultGroup", "the group the watched daemons run as", guard::root_only},
    // Code.
    {"/VTUX/LoggerDaemon/Plugins/BasePath", "the folder vtlogd loads its plug-ins from", guard::root_only},
    // A name is only ever a file below BasePath, loaded when it and every
    // folder on its way are root's (core/product/trusted_object.h).
    {"/VTUX/LoggerDaemon/Plugins/Enum/*", "a logger plug-in, by its name below BasePath", guard::checked_at_use},
    {"/VTUX/LoggerDaemon/Config/GlobalPluginSettings/tablelog/BackendPath",
     "the folder the database plug-in loads its back ends from", guard::root_only},
    {"/VTUX/LoggerDaemon/Config/GlobalPluginSettings/tablelog/Backends",
     "the back ends the database plug-in loads, and the database files they write", guard::root_only},
    {"/VTUX/ScanDaemon/Core", "the engine module vtscand loads", guard::root_only},
    {"/VTUX/ScanDaemon/Plugins", "the engine's folder of signatures and plug-ins", guard::root_only},
    // The engine runs what the database holds (bytecode signatures), and
    // decides every verdict by it.
    {"/VTUX/ScanDaemon/Database", "the signature database the engine reads as root", guard::root_only},
    // Paths written as root. No check where the file is opened can tell a
    // log file from a system file that root may write: only root names them.
    {"/VTUX/LoggerDaemon/Config/Messages/Enum/*/plainlog/Path", "the text log file vtlogd appends lines to as root",
     guard::root_only},
    {"/VTUX/Quarantine/BasePath", "the folder of the quarantines, where items are written and deleted as root",
     guard::root_only},
    // A quarantine is a folder of that one name below BasePath; names that
    // lead elsewhere are refused where the quarantines are read.
    {"/VTUX/Quarantine/Directories/*", "a quarantine, by its folder's name below BasePath", guard::checked_at_use},
    {"/VTUX/UpraDaemon/UpdateLocations",
     "the folders vtuprad writes updates to as root, and whether they take unsigned updates", guard::root_only},
    {"/VTUX/InstallPath", "the folder below which vtscand writes the product information page", guard::root_only},
    // What vtuprad downloads is used only once it is the publisher's: the
    // index's signatures match the update key ("etc/certs/update.pem") and
    // every file its listed MD5, else nothing of it is installed. Only a
    // location root allowed (UpdateLocations) takes unsigned updates.
    {"/VTUX/UpraDaemon/UpdateServers", "the update servers vtuprad downloads updates from as root",
     guard::checked_at_use},
    // Paths read as root and passed on.
    {"/VTUX/LoggerDaemon/Config/GlobalPluginSettings/smtp/TemplatePath",
     "the folder of the alert mails' templates, read as root and mailed out", guard::root_only},
    // A template is a file below TemplatePath, read there only when it and
    // every folder on its way are root's; its name is root's too, as the
    // templates are no everyday setting.
    {"/VTUX/LoggerDaemon/Config/GlobalPluginSettings/smtp/TemplateFile",
     "an alert template, by its name below TemplatePath", guard::root_only},
    {"/VTUX/LoggerDaemon/Config/GlobalPluginSettings/smtp/SenderTemplate",
     "an alert template, by its name below TemplatePath", guard::root_only},
    {"/VTUX/LoggerDaemon/Config/GlobalPluginSettings/smtp/ReceiverTemplate",
     "an alert template, by its name below TemplatePath", guard::root_only},
    {"/VTUX/LoggerDaemon/Config/Messages/Enum/*/smtp/TemplateFile", "an alert template, by its name below TemplatePath",
     guard::root_only},
    {"/VTUX/FileDaemon/SMBCONFPath", "the Samba configuration the management client reads as root", guard::root_only},
    // The HTTP proxy's settings (a daemon outside this system, through the
    // library's settings loader) read these files and serve them to the
    // proxy's web clients.
    {"/VTUX/ProxyDaemon/HTTP/TemplateFile", "the page the HTTP proxy reads and serves for malware", guard::root_only},
    {"/VTUX/ProxyDaemon/HTTP/BlockTemplateFile", "the page the HTTP proxy reads and serves for a blocked request",
     guard::root_only},
    {"/VTUX/ProxyDaemon/HTTP/FrontEndFile", "the front-end page the HTTP proxy reads and serves", guard::root_only},
    // The mail and file daemons outside this system, run as root (or in
    // the product group), read these through the same registry: what they
    // run, the folders and the socket they write, and what they mail out.
    {"/VTUX/Agents/Qmail/QmailQueuePath", "the program the Qmail agent runs to queue each mail", guard::root_only},
    {"/VTUX/Agents/Courier/SubmitPath", "the program the Courier agent runs to submit each mail", guard::root_only},
    {"/VTUX/Agents/CommuniGate/BaseDirectory", "the folder below which the CommuniGate agent writes and moves mail",
     guard::root_only},
    {"/VTUX/Agents/Milter/SockPath", "the socket the milter agent makes (and removes first) as root", guard::root_only},
    {"/VTUX/MailDaemon/Antivirus/FeedbackTemplate", "the template the mail daemon reads and mails out as feedback",
     guard::root_only},
    {"/VTUX/FileDaemon/Quarantine", "the file daemon's quarantine, where it writes the files it takes away",
     guard::root_only},
};

// The names of a key path, as the store walks them: empty ones (a leading,
// doubled or trailing '/') name no key.
std::vector<std::string> parts_of(const char *path)
{
    return vt::split_nonempty(path, '/');
}

// How `path` lies to the keys `pattern` stands for; with `wildcards`, a "*"
// of the pattern stands for one key of any name. Names are matched by the
// store's own comparison: a rule that folded less than the store would miss
// a key that the store finds under another spelling.
enum class relation { apart, at_or_below, above };

relation relate(const char *path, const char *pattern, bool wildcards)
{
    std::vector<std::string> have = parts_of(path);
    std::vector<std::string> want = parts_of(pattern);
    size_t common = have.size() < want.size() ? have.size() : want.size();
    for (size_t i = 0; i < common; i++) {
        if (wildcards && want[i] == "*")
            continue;
        if (xmlnode_name_compare(have[i].c_str(), want[i].c_str()) != 0)
            return relation::apart;
    }
    return have.size() >= want.size() ? relation::at_or_below : relation::above;
}

} // namespace

bool regd_at_or_below(const char *path, const char *prefix)
{
    return relate(path, prefix, false) == relation::at_or_below;
}

const regd_reaching_key *regd_reaching_keys(size_t *count)
{
    *count = sizeof kReachingKeys / sizeof kReachingKeys[0];
    return kReachingKeys;
}

const regd_reaching_key *regd_reaching_key_of(const char *path)
{
    for (const regd_reaching_key &key : kReachingKeys)
        if (relate(path, key.pattern, true) == relation::at_or_below)
            return &key;
    return nullptr;
}

bool regd_root_only(const char *path, uint32_t type)
{
    // A link names a file that vtregd reads at its start and writes at
    // every save, as root, and the key takes the values that file holds:
    // whoever sets one chooses a path root writes, and can name the file
    // that another key's link names, a root-only key's among them.
    if (type == XRRT_SETLINK || type == XRRT_UNSETLINK)
        return true;
    for (const regd_reaching_key &key : kReachingKeys) {
        if (key.guard != guard::root_only)
            continue;
        relation r = relate(path, key.pattern, true);
        if (r == relation::at_or_below)
            return true;
        if (r != relation::above)
            continue;
        // Removing a key above one of them takes it along, which for a key
        // of any name below entries (a log configuration's file) only drops
        // the entry.
        if (type == XRRT_DELKEY && std::string(key.pattern).find('*') == std::string::npos)
            return true;
    }
    return false;
}
