// The conf console plug-in: "conf save" writes the registry's settings tree
// below "/VTUX" into the text settings file (a new file gets a commented
// dump, an existing one is merged so that its untouched text stays), and
// "conf load" makes the registry equal to the file, then asks every daemon
// registered below "/temp/UpdateSettings" to reload.
//
// A load checks the whole file (syntax, encodings, names, nesting, path
// lengths, that it is a whole settings tree: every key a daemon needs, no
// key that no program reads unless the administrator accepts them), so a
// refused file changes nothing, then saves the registry as it is into
// "var/backups" (a file that loads it back; the 10 newest are kept) before
// its first write.
// Every file the plug-in writes goes through a temporary file in the same
// folder and a rename.
#include "console-plugins/common/console_print.h"
#include "console-plugins/conf/conf_check.h"
#include "console-plugins/conf/conf_file.h"
#include "console-plugins/conf/conf_merge.h"
#include "core/base/full_io.h"
#include "core/base/ownership.h"
#include "core/base/replace_file.h"
#include "core/registry/xreg_owners.h"
#include "core/registry/xreg_tree.h"
#include "core/settings/reload_keys.h"
#include "core/settings_store/xs_owner.h"
#include "core/settings_store/xs_results.h"
#include "core/text/install_path.h"

#include <vtux/errors.h>
#include <vtux/gettext.h>
#include <vtux/install.h>
#include <vtux/util.h>
#include <vtux/vtsafe_plugin.h>
#include <vtux/xreg.h>
#include <vtux/xsettings.h>

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

namespace {

using vt::registry_key;

const char kRoot[] = "/VTUX";

std::string conf_default_path()
{
    return vt::install_path() + "/etc/vtsettings.conf";
}

// The option of "conf load" that loads keys no program of the suite reads.
const char kAcceptUnknown[] = "--accept-unknown";

// The words of the "path" list: the first one that is not an option names
// the file (else the default file); further words are ignored.
struct conf_words {
    std::string path = conf_default_path();
    bool accept_unknown = false;
};

conf_words words_of(vtsafe_param_t *params, uint32_t count)
{
    conf_words words;
    bool named = false;
    auto *list = count > 0 ? static_cast<vtsafe_param_list_t *>(params[0].value) : nullptr;
    for (uint32_t i = 0; list != nullptr && list->items != nullptr && i < list->count; ++i) {
        const char *word = list->items[i];
        if (word == nullptr)
            continue;
        if (strcmp(word, kAcceptUnknown) == 0) {
            words.accept_unknown = true;
        } else if (!named) {
            words.path = word;
            named = true;
        }
    }
    return words;
}

bool skipped(const char *name)
{
    for (const char *skip : conf_skip_names)
        if (strcasecmp(name, skip) == 0)
            return true;
    return false;
}

// Takes the sub-keys of `key` (at `path`, `depth` below "/VTUX", read
// before without the volatile branches) into `list`, in the enumeration's
// order. Returns 0 or the first registry failure (reported), in the order a
// key-by-key walk meets them; CONF_EINVALID for a tree nested deeper than
// the file allows or, when the tree is read for saving, a key named "." or
// ".." (a load refuses such names, so the file would not load back);
// CONF_ETOOLONG for a key path the file cannot hold.
int take_children(registry_key &key, const std::string &path, conf_list &list, int depth, bool saving)
{
    if (key.list_result != 0) {
        console_error(VT_("Registry error: %s"), XRegErrString(key.list_result));
        return key.list_result;
    }
    if (!key.children.empty() && depth > kConfMaxNesting) {
        console_error(VT_("The keys below '%s' are nested deeper than %d levels"), path.c_str(), kConfMaxNesting);
        return CONF_EINVALID;
    }
    for (registry_key &sub : key.children) {
        if (saving && (sub.name == "." || sub.name == "..")) {
            console_error(VT_("The key '%s/%s' cannot be saved: its name is not allowed in the settings file"),
                          path.c_str(), sub.name.c_str());
            return CONF_EINVALID;
        }
        auto node = std::make_unique<conf_node>();
        node->name = std::move(sub.name);
        node->link = sub.link;
        std::string child = path + "/" + node->name;
        if (child.size() > kConfMaxKeyPath) {
            console_error(VT_("A key path below '%s' is longer than %zu bytes"), path.c_str(), kConfMaxKeyPath);
            return CONF_ETOOLONG;
        }
        if (sub.value_result != 0) {
            console_error(VT_("Registry error: %s"), XRegErrString(sub.value_result));
            return sub.value_result;
        }
        if (sub.value_type == XRKT_BLOB)
            node->value = conf_value::binary(std::move(sub.value));
        else if (!sub.value.empty())
            node->value = conf_value::text(std::move(sub.value));
        int crc = take_children(sub, child, node->children, depth + 1, saving);
        if (crc != 0)
            return crc;
        list.push_back(std::move(node));
    }
    return 0;
}

// The registry's tree below "/VTUX" as the single top-level entry "VTUX",
// read whole first.
int conf_read_registry(conf_list &tree, bool saving)
{
    registry_key registry;
    vt::read_registry_tree(kRoot, &registry, skipped);
    auto top = std::make_unique<conf_node>();
    top->name = "VTUX";
    int rc = take_children(registry, kRoot, top->children, 1, saving);
    tree.push_back(std::move(top));
    return rc;
}

// Reads the whole file. 0, or the system error when it cannot be opened or
// read (reported).
int conf_read_text(const std::string &path, std::string &text)
{
    vt::unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
        int err = errno;
        console_error(VT_("File open error: '%s' on file '%s'"), strerror(err), path.c_str());
        return err;
    }
    struct stat st;
    int err = 0;
    if (fstat(fd.get(), &st) != 0)
        err = errno;
    else if (!S_ISREG(st.st_mode))
        err = EINVAL;
    else if (size_t(st.st_size) > kConfMaxFileSize)
        err = EFBIG;
    if (err != 0) {
        console_error(VT_("File mapping error: '%s'."), strerror(err));
        return err;
    }
    text.assign(size_t(st.st_size), '\0');
    if (!vt::read_full(fd.get(), text.data(), text.size())) {
        int err = errno != 0 ? errno : EIO;
        console_error(VT_("File mapping error: '%s'."), strerror(err));
        return err;
    }
    return 0;
}

// Replaces the file at `path` with `text` (vt::replacement_file), mode
// 0600: root's file goes to the product user and group, anybody else's
// stays theirs (only root may give a file away). 0, or EIO when the file
// was not replaced (reported with its cause); the old file is untouched
// then.
int write_file(const std::string &path, const std::string &text)
{
    vt::replacement_file file(path);
    if (!file.valid() || (geteuid() == 0 && fchown(file.fd(), vtuid(nullptr, 0), vtgid(nullptr, 0)) != 0)) {
        console_error(VT_("Cannot create a temporary file beside '%s': %s"), path.c_str(), strerror(errno));
        return EIO;
    }
    if (!vt::write_full(file.fd(), text.data(), text.size()) || !file.commit(0600)) {
        console_error(VT_("Close file error: '%s' on file '%s'"), strerror(errno), path.c_str());
        return EIO;
    }
    return CONF_OK;
}

// Writes the (pruned) registry tree into the file: a fresh dump when the
// file is missing or empty, else the merged text. 0, or the failure when the
// file was not written (reported).
int conf_save_file(const std::string &path, conf_list &registry)
{
    struct stat st;
    bool fresh = stat(path.c_str(), &st) != 0 || st.st_size == 0;
    std::string text;
    if (fresh) {
        int rc = conf_write_fresh(text, registry, path);
        if (rc != CONF_OK) {
            console_error("%s", VT_("A key path is too long for the settings file"));
            return rc;
        }
        return write_file(path, text);
    }
    std::string old;
    if (int rc = conf_read_text(path, old); rc != CONF_OK)
        return rc;
    conf_list file;
    conf_parse_result parsed;
    if (conf_parse(old.data(), old.size(), file, &parsed) != CONF_OK) {
        console_error("%s", parsed.message.c_str());
        return parsed.code;
    }
    merge_to_conf(registry, file);
    text = conf_merged_text(old, file);
    if (text == old)
        return 0;
    return write_file(path, text);
}

// Applies the registry tree's marks; reports each failed key. 0, or the
// registry's result of the last write that failed (the others are still
// made).
int write_xml(const conf_list &registry)
{
    std::vector<conf_write> writes;
    conf_plan_writes(registry, kRoot, writes);
    int result = 0;
    for (const conf_write &w : writes) {
        int rc;
        if (w.remove)
            rc = xreg_del_key(w.path.c_str());
        else if (w.value.blob)
            rc = xreg_set_blob(w.path.c_str(), w.value.bytes.data(), uint32_t(w.value.bytes.size()));
        else
            rc = xreg_set_string(w.path.c_str(), w.value.bytes.c_str());
        if (rc != 0) {
            console_error(VT_("Registry error: %s (key '%s')"), XRegErrString(rc), w.path.c_str());
            result = rc;
        }
    }
    return result;
}

// The backups a load keeps: the newest, by the time in their names.
constexpr size_t kKeptBackups = 10;
const char kBackupPrefix[] = "vtsettings-";
const char kBackupSuffix[] = ".conf";

// The order of a backup's name "vtsettings-<UTC time>[-<n>].conf" (the
// first of a second has no number), or false for a name of another form.
bool backup_order(const std::string &name, std::pair<std::string, unsigned long> *order)
{
    const size_t prefix = sizeof kBackupPrefix - 1, suffix = sizeof kBackupSuffix - 1;
    if (name.size() <= prefix + suffix || name.compare(0, prefix, kBackupPrefix) != 0 ||
        name.compare(name.size() - suffix, suffix, kBackupSuffix) != 0)
        return false;
    std::string stem = name.substr(prefix, name.size() - prefix - suffix);
    size_t dash = stem.find('-');
    order->first = stem.substr(0, dash);
    order->second = 1;
    if (dash == std::string::npos)
        return true;
    std::string number = stem.substr(dash + 1);
    if (number.empty() || number.size() > 9 || number.find_first_not_of("0123456789") != std::string::npos)
        return false;
    order->second = std::stoul(number);
    return true;
}

// Removes the backups of `folder` but the kKeptBackups newest; files of
// other names are left alone. A backup that cannot be removed is reported.
void prune_backups(const std::string &folder)
{
    vt::unique_dir dir(opendir(folder.c_str()));
    if (!dir)
        return;
    std::vector<std::pair<std::pair<std::string, unsigned long>, std::string>> backups;
    while (const dirent *e = readdir(dir.get())) {
        std::pair<std::string, unsigned long> order;
        if (backup_order(e->d_name, &order))
            backups.emplace_back(order, e->d_name);
    }
    if (backups.size() <= kKeptBackups)
        return;
    std::sort(backups.begin(), backups.end());
    for (size_t i = 0; i + kKeptBackups < backups.size(); ++i)
        if (unlinkat(dirfd(dir.get()), backups[i].second.c_str(), 0) != 0 && errno != ENOENT)
            console_warning(VT_("Cannot remove the old backup '%s/%s': %s"), folder.c_str(), backups[i].second.c_str(),
                            strerror(errno));
}

// Saves the (pruned) registry tree as "conf save" writes a new file, into
// "var/backups/vtsettings-<UTC time>.conf" below the installation directory
// (numbered on from the newest backup of that second), says where, and
// removes the backups but the kKeptBackups newest. 0, or the failure
// (reported).
int backup_registry(const conf_list &registry)
{
    std::string folder = vt::install_path() + "/var/backups";
    // Made by the installation; made here too, for root's eyes only (the
    // files hold the encoded passwords), should it have gone.
    mkdir((vt::install_path() + "/var").c_str(), 0755);
    if (mkdir(folder.c_str(), 0750) != 0 && errno != EEXIST) {
        console_error(VT_("Cannot make the folder '%s' for the backup of the settings: %s"), folder.c_str(),
                      strerror(errno));
        return errno;
    }
    char stamp[32];
    time_t now = time(nullptr);
    struct tm utc;
    strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", gmtime_r(&now, &utc));
    // One past the newest backup of this second, not the first free name:
    // a name pruned within its second would come back and, sorting as the
    // oldest, be pruned by its own load.
    unsigned long newest = 0;
    if (vt::unique_dir dir{opendir(folder.c_str())}) {
        while (const dirent *e = readdir(dir.get())) {
            std::pair<std::string, unsigned long> order;
            if (backup_order(e->d_name, &order) && order.first == stamp)
                newest = std::max(newest, order.second);
        }
    }
    std::string path = folder + "/" + kBackupPrefix + stamp + kBackupSuffix;
    if (newest > 0)
        path = folder + "/" + kBackupPrefix + stamp + "-" + std::to_string(newest + 1) + kBackupSuffix;
    std::string text;
    if (conf_write_fresh(text, registry, path) != CONF_OK) {
        console_error("%s", VT_("A key path is too long for the settings file"));
        return CONF_ETOOLONG;
    }
    int rc = write_file(path, text);
    if (rc == CONF_OK) {
        console_print(VT_("The settings before this load were saved to '%s'"), path.c_str());
        fflush(stdout); // before any message on standard error
        prune_backups(folder);
    }
    return rc;
}

// Refuses a file that is no whole settings tree, judged against the default
// settings file as shipped ("share/vtsettings.xml"): each unknown key and
// the first missing needed key are reported. 0, or CONF_EINVALID when the
// load must not go on.
int check_whole_tree(const conf_list &file, const conf_list &registry, bool accept_unknown)
{
    std::string shipped = vt::install_path() + "/share/vtsettings.xml";
    vt::xs_store_ptr defaults(xs_alloc());
    xmlnode *root = nullptr;
    int rc = defaults ? xs_load_from_file(defaults.get(), shipped.c_str(), 1) : XS_ENOMEM;
    if (rc != 0 || xs_path_get(defaults.get(), kRoot, &root) != 0) {
        char why[1024] = "";
        if (defaults)
            xse_errstr(defaults.get(), rc != 0 ? rc : XS_ENOKEY, why, sizeof why);
        console_error(VT_("Cannot read the default settings file '%s' (%s), which names the keys the daemons "
                          "need; nothing was loaded"),
                      shipped.c_str(), why);
        return CONF_EINVALID;
    }
    conf_tree_problems problems = conf_check_tree(file, root, registry);
    for (const std::string &key : problems.unknown) {
        if (accept_unknown)
            console_warning(VT_("No program of the suite reads the key '%s'; it is loaded as %s asks"), key.c_str(),
                            kAcceptUnknown);
        else
            console_error(VT_("Unknown key '%s': no program of the suite reads it and the registry does not hold "
                              "it"),
                          key.c_str());
    }
    if (!problems.missing.empty())
        console_error(VT_("The file lacks the key '%s', which %s needs; a file to load holds the whole settings "
                          "tree"),
                      problems.missing.c_str(), problems.missing_by.c_str());
    for (const vt::entry_fault &f : problems.lacking)
        console_error(VT_("The entry '%s' is in use and %s, without which it does nothing; set the key, or switch "
                          "the entry off"),
                      f.part.c_str(), f.describe().c_str());
    bool whole = problems.missing.empty() && problems.lacking.empty();
    if (!whole || (!problems.unknown.empty() && !accept_unknown)) {
        if (whole)
            console_error(VT_("Nothing was loaded: correct the keys, or load them anyway with %s"), kAcceptUnknown);
        else
            console_error("%s", VT_("Nothing was loaded"));
        return CONF_EINVALID;
    }
    return 0;
}

// Asks every daemon registered below "/temp/UpdateSettings" to reload; with
// no daemon registered (none but vtregd runs) there is nobody to ask.
void conf_signal_daemons()
{
    vt::xreg_enum_ptr en;
    int rc = XRegEnumOpen2(LOCAL_MACHINE, vt::kReloadFolder, vt::out(en));
    if (rc == XREG_ENOKEY)
        return;
    if (rc != 0) {
        console_error(VT_("Registry error: %s"), XRegErrString(rc));
        return;
    }
    char name[50];
    while (XRegEnumRead2(LOCAL_MACHINE, en.get(), name, sizeof name) == 0) {
        std::string key = std::string(vt::kReloadFolder) + "/" + name;
        char value[9];
        if (XRegGetValue(LOCAL_MACHINE, key.c_str(), value, sizeof value) == 0)
            XRegSetValue(LOCAL_MACHINE, key.c_str(), "1");
    }
}

// Reads and checks the whole file into a pruned tree. 0, or the error's
// result after its message.
int read_checked_file(const std::string &path, conf_list &file)
{
    std::string text;
    int rc = conf_read_text(path, text);
    if (rc != CONF_OK)
        return rc;
    conf_parse_result parsed;
    if (conf_parse(text.data(), text.size(), file, &parsed) != CONF_OK) {
        console_error("%s", parsed.message.c_str());
        return parsed.code;
    }
    if (parsed.unclosed_line != 0) {
        console_error(VT_("Syntax error at line %d. The block opened there is not closed."), parsed.unclosed_line);
        return CONF_ESYNTAX;
    }
    conf_prune(file);
    if (file.empty()) {
        console_error(VT_("The file '%s' holds no settings; nothing was loaded."), path.c_str());
        return CONF_EINVALID;
    }
    std::string err = conf_check_paths(file);
    if (!err.empty()) {
        console_error("%s", err.c_str());
        return CONF_EINVALID;
    }
    return 0;
}

// The console's start of the plug-in: its result is a core_error_code, as
// for every plug-in.
int conf_init(void)
{
    int rc = XRegInit2();
    if (rc != 0) {
        console_error(VT_("Error: XRegInit2() has failed (%d : %s)"), rc, XRegErrString(rc));
        return static_cast<int>(VT_EUNKNOWN);
    }
    return 0;
}

void conf_uninit(void)
{
    XRegUninit(LOCAL_MACHINE);
    conf_comments_release();
}

int conf_save(vtsafe_param_t *params, uint32_t count)
{
    conf_list registry;
    int rc = conf_read_registry(registry, true);
    if (rc != 0)
        return rc;
    conf_prune(registry);
    return conf_save_file(words_of(params, count).path, registry);
}

// The registry as it was is saved once the file passed every check and
// before the first change, so that every load that changes anything leaves
// a file that brings the tree back, and a refused file or a mistyped path
// leaves nothing; read for saving, a tree that no file can hold is not
// loaded over either.
int conf_load(vtsafe_param_t *params, uint32_t count)
{
    // A load replaces the whole tree, keys only root may change among them,
    // and keeps the tree as it was in var/backups, which only root may
    // write: refused to anybody else before anything is read or changed.
    if (geteuid() != 0) {
        console_error("%s", VT_("Only root may load a settings file: a load replaces every key, those only root may "
                                "change among them, and saves a backup into var/backups, which only root may write. "
                                "Change single keys with \"vtsafe registry setkey\" or the commands of their "
                                "plug-in"));
        return static_cast<int>(VT_EACCESS);
    }
    conf_words words = words_of(params, count);
    conf_list registry, file;
    int rc = conf_read_registry(registry, true);
    if (rc == 0) {
        conf_prune(registry);
        rc = read_checked_file(words.path, file);
    }
    if (rc == 0)
        rc = check_whole_tree(file, registry, words.accept_unknown);
    if (rc == 0)
        rc = backup_registry(registry);
    if (rc == 0) {
        merge_to_xml(file, registry);
        rc = write_xml(registry);
    }
    conf_signal_daemons();
    return rc;
}

vtsafe_param_t conf_path_param[] = {
    {VTSAFE_PARAM_LIST, nullptr, 0, nullptr, "path", nullptr, nullptr, nullptr},
};

vtsafe_command_t conf_commands[] = {
    {"load", "load", nullptr, 0, conf_path_param, 1, 0, conf_load,
     "Read conf file and load configuration into vtregd\n    ./vtsafe conf ${bold}load${normal} [file] "
     "[--accept-unknown]\n    \nThe file must hold the whole settings tree; keys that no program reads are "
     "refused\nunless --accept-unknown is given. Before the first change the settings are saved\nto var/backups "
     "(the 10 newest are kept).\nFor more information, please consult the vtsafe(8) man page\n",
     nullptr, nullptr},
    {"save", "save", nullptr, 0, conf_path_param, 1, 0, conf_save,
     "Write conf file with all configuration from vtregd\n    ./vtsafe conf ${bold}save${normal} [file]\n    \nFor "
     "more information, please consult the vtsafe(8) man page\n",
     nullptr, nullptr},
};

} // namespace

VTSAFE_PLUGIN_INTERFACE = {
    "conf",
    "re:(conf|co)",
    "Vantrel",
    "Provides conf export and import functionality",
    {2, 2, 0, 0},
    VTSAFE_PLUGIN_INTERFACE_VERSION,
    conf_init,
    conf_uninit,
    conf_commands,
    2,
    nullptr,
    "Provides conf export and import functionality\n\nUsage:\n${normal}        ./vtsafe  <command> [file]\n\n${normal}"
    "Commands:\n${normal}  1. ${bold}save${normal} [file]\n${normal}  2. ${bold}load${normal} [file]\n",
    nullptr,
};
