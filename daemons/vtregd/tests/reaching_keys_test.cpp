// The keys whose values reach root, driven by their one table
// (regd_reach.cpp): the guide lists each with its guard, and a member of the
// product group who is not root reaches root through none of them.
#include "daemons/vtregd/regd.h"

#include "core/settings/entry_keys.h"
#include "core/settings_store/xs_owner.h"
#include "core/text/split.h"

#include <vt_test/daemon_process.h>
#include <vt_test/poll.h>
#include <vt_test/product_member.h>
#include <vt_test/settings_file.h>
#include <vt_test/temp_install.h>
#include <vt_test/update_server.h>

#include <vtux/liblog.h>
#include <vtux/quarantine.h>
#include <vtux/xreg.h>

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

const char kGuide[] = VT_TEST_SOURCE_DIR "/../../docs/admin-guide.md";

std::string guard_text(regd_reach_guard guard)
{
    return guard == regd_reach_guard::root_only ? "root only" : "checked where used";
}

// Every row of the guide's table of who may change what, as (key, guard).
std::set<std::pair<std::string, std::string>> guide_rows()
{
    std::ifstream in(kGuide);
    std::string line;
    bool inside = false;
    std::set<std::pair<std::string, std::string>> rows;
    while (std::getline(in, line)) {
        if (line.rfind("### ", 0) == 0 || line.rfind("## ", 0) == 0)
            inside = line == "### Who may change what";
        if (!inside || line.rfind("| `", 0) != 0)
            continue;
        size_t close = line.find('`', 3);
        size_t last = line.rfind('|', line.size() - 2);
        if (close == std::string::npos || last == std::string::npos)
            continue;
        std::string guard = line.substr(last + 1, line.size() - last - 2);
        guard.erase(0, guard.find_first_not_of(' '));
        guard.erase(guard.find_last_not_of(' ') + 1);
        rows.emplace(line.substr(3, close - 3), guard);
    }
    return rows;
}

TEST(ReachingKeys, TheGuideListsEveryKeyWithItsGuard)
{
    size_t count = 0;
    const regd_reaching_key *keys = regd_reaching_keys(&count);
    std::set<std::pair<std::string, std::string>> table;
    for (size_t i = 0; i < count; i++)
        table.emplace(keys[i].pattern, guard_text(keys[i].guard));
    EXPECT_EQ(guide_rows(), table);
}

// A key the suite reads: a pattern ("*" for an entry of any name) and, for
// a key inside entries, what its row of core/settings/entry_keys.h says.
struct read_key {
    std::string path;
    vt::key_reach reach = vt::key_reach::nothing;
    const char *names_instead = nullptr;
    bool in_entries = false;
};

void add_shape(const vt::key_shape &shape, const std::string &at, vt::key_reach entries, std::vector<read_key> *keys)
{
    for (const vt::shaped_key &k : shape.keys) {
        const std::string path = at + "/" + k.path;
        keys->push_back({path, k.reach, k.names_instead, true});
        if (k.below != nullptr)
            add_shape(*k.below, path, vt::key_reach::nothing, keys);
    }
    if (shape.entry_name == nullptr)
        return;
    keys->push_back({at + "/*", entries, nullptr, true});
    if (shape.entry != nullptr)
        add_shape(*shape.entry, at + "/*", vt::key_reach::nothing, keys);
}

// Whether `path` lies below `key`, not at it.
bool strictly_below(const std::string &path, const char *key)
{
    return regd_at_or_below(path.c_str(), key) && !regd_at_or_below(key, path.c_str());
}

// Every key inside entries, from the table of keys, and every fixed key of
// the default settings: the rows of the guide's "Settings keys", from
// which the build makes the default file, but those inside entries.
std::vector<read_key> keys_the_suite_reads()
{
    std::vector<read_key> keys;
    for (const vt::entry_list &list : vt::kEntryLists)
        add_shape(*list.shape, list.key, list.reach, &keys);
    std::ifstream in(kGuide);
    std::string line;
    bool inside = false;
    while (std::getline(in, line)) {
        if (line.rfind("## ", 0) == 0)
            inside = line == "## Settings keys";
        if (!inside || line.rfind("| `/", 0) != 0)
            continue;
        std::string key = line.substr(3, line.find('`', 3) - 3);
        if (std::none_of(std::begin(vt::kEntryLists), std::end(vt::kEntryLists),
                         [&](const vt::entry_list &list) { return strictly_below(key, list.key); }))
            keys.push_back({key});
    }
    return keys;
}

// Whether a key's own name sounds as if its value named code or a path: a
// path, file, folder or template, a plug-in, back end or engine, or one of
// the suite's programs and plug-ins by name.
bool sounds_like_code_or_a_path(const std::string &path)
{
    const std::string name = path.substr(path.rfind('/') + 1);
    auto ends_with = [&](std::string_view end) {
        return name.size() >= end.size() &&
               vt::same_key_name(std::string_view(name).substr(name.size() - end.size()), end);
    };
    for (std::string_view end : {"Path", "File", "Directory", "Plugins", "Backends", "Core"})
        if (ends_with(end))
            return true;
    if (name.find("Template") != std::string::npos)
        return true;
    for (const vt::named_mask &program : vt::kLogEntrySources)
        if (std::string_view(program.name) != "*" && vt::same_key_name(program.name, name))
            return true;
    for (std::span<const vt::shaped_key> plugins : {std::span<const vt::shaped_key>(vt::kLoggerPluginNames),
                                                    std::span<const vt::shaped_key>(vt::kTablelogBackendNames)})
        for (const vt::shaped_key &plugin : plugins)
            if (vt::same_key_name(plugin.path, name))
                return true;
    return false;
}

// The table of keys and the root table say the same: each key inside
// entries whose row says its value reaches root has a root row, and each
// root row inside entries guards such a key; and every key the suite reads
// whose name sounds like code or a path has a root row, or a row of the
// table of keys that says what it names instead.
TEST(ReachingKeys, EveryKeyThatReachesRootHasARowAndEveryRowSuchAKey)
{
    const std::vector<read_key> keys = keys_the_suite_reads();
    ASSERT_GT(keys.size(), 100u) << "the keys of the table and the guide are not where this test looks";
    std::set<const regd_reaching_key *> guarding;
    for (const read_key &key : keys) {
        SCOPED_TRACE(key.path);
        const regd_reaching_key *row = regd_reaching_key_of(key.path.c_str());
        if (key.reach != vt::key_reach::nothing) {
            EXPECT_NE(nullptr, row) << "its row in core/settings/entry_keys.h says its value reaches root, and no row "
                                       "of the root table (daemons/vtregd/regd_reach.cpp) guards it";
            guarding.insert(row);
        }
        if (key.names_instead != nullptr)
            EXPECT_EQ(nullptr, row) << "a root row guards it, yet its row says it names " << key.names_instead;
        else if (row == nullptr)
            EXPECT_FALSE(sounds_like_code_or_a_path(key.path))
                << "it sounds as if it named code or a path, and has no root row"
                << (key.in_entries ? " nor, in core/settings/entry_keys.h, a reason why not (names_instead)" : "");
    }
    size_t count = 0;
    const regd_reaching_key *rows = regd_reaching_keys(&count);
    for (size_t i = 0; i < count; i++)
        for (const vt::entry_list &list : vt::kEntryLists)
            if (regd_at_or_below(rows[i].pattern, list.key))
                EXPECT_EQ(1u, guarding.count(&rows[i]))
                    << rows[i].pattern
                    << " lies inside entries, and no row of core/settings/entry_keys.h whose value "
                       "reaches root is under it";
}

// `key` with every ASCII letter in the other case.
std::string other_case(std::string key)
{
    for (char &c : key)
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
            c = static_cast<char>(c ^ 0x20);
    return key;
}

// Spellings of `key` that name the same key where the store folds their
// letters: other_case(); and, letter by letter, the characters beyond ASCII
// that Unicode folds to an ASCII letter (KELVIN SIGN, LONG S, DOTLESS I,
// I WITH DOT ABOVE).
std::vector<std::string> other_spellings(const std::string &key)
{
    const std::pair<char, const char *> folded_to[] = {
        {'k', "\xE2\x84\xAA"}, {'K', "\xE2\x84\xAA"}, {'s', "\xC5\xBF"},
        {'S', "\xC5\xBF"},     {'i', "\xC4\xB1"},     {'I', "\xC4\xB0"},
    };
    std::vector<std::string> spellings{other_case(key)};
    for (size_t i = 0; i < key.size(); i++)
        for (const auto &[letter, other] : folded_to)
            if (key[i] == letter)
                spellings.push_back(key.substr(0, i) + other + key.substr(i + 1));
    return spellings;
}

// The root-only rule matches a key under exactly the spellings by which the
// store finds it, whatever the store folds: a spelling it missed would be a
// second way for anyone to write a root-only key.
TEST(ReachingKeys, MatchEverySpellingTheStoreFindsAKeyBy)
{
    vt::xs_store_ptr tree(xs_alloc());
    std::vector<std::string> keys;
    std::set<const xmlnode *> rows;
    size_t count = 0;
    const regd_reaching_key *table = regd_reaching_keys(&count);
    for (size_t i = 0; i < count; i++) {
        if (table[i].guard != regd_reach_guard::root_only)
            continue;
        std::string key = table[i].pattern;
        for (size_t star = key.find('*'); star != std::string::npos; star = key.find('*'))
            key.replace(star, 1, "1"); // a name without letters: the same in every spelling
        xmlnode *node = nullptr;
        ASSERT_EQ(0, xs_set_string(tree.get(), key.c_str(), ""));
        ASSERT_EQ(0, xs_path_get(tree.get(), key.c_str(), &node));
        keys.push_back(key);
        rows.insert(node);
    }
    // Whether the key that `path` names is, by the store, a row's key or one
    // below it: the deepest key the store finds on its way is one of them
    // or lies below one.
    auto store_puts_below_a_row = [&](const std::string &path) {
        const xmlnode *deepest = nullptr;
        std::string walked;
        for (const std::string &name : vt::split_nonempty(path, '/')) {
            walked += "/" + name;
            xmlnode *node = nullptr;
            if (xs_path_get(tree.get(), walked.c_str(), &node) != 0)
                break;
            deepest = node;
        }
        for (; deepest != nullptr; deepest = deepest->parent)
            if (rows.count(deepest) != 0)
                return true;
        return false;
    };
    size_t found = 0;
    for (const std::string &key : keys) {
        for (const std::string &spelling : other_spellings(key)) {
            const bool below = store_puts_below_a_row(spelling);
            found += below;
            EXPECT_EQ(below, regd_root_only(spelling.c_str(), XRRT_SETKEY)) << spelling;
            EXPECT_EQ(below, regd_root_only((spelling + "/Below").c_str(), XRRT_SETKEY)) << spelling;
        }
    }
    EXPECT_GE(found, keys.size()) << "the store finds each key in the other case";
}

void copy_file(const std::string &from, const std::string &to, mode_t mode, uid_t owner)
{
    {
        std::ifstream in(from, std::ios::binary);
        std::ofstream out(to, std::ios::binary);
        out << in.rdbuf();
        ASSERT_TRUE(out.good()) << to;
    }
    ASSERT_EQ(chmod(to.c_str(), mode), 0);
    ASSERT_EQ(chown(to.c_str(), owner, static_cast<gid_t>(-1)), 0);
}

class ReachingKeysByAMember : public ::testing::Test {
protected:
    vt_test::TempInstall inst;
    vt_test::ProductMember member{inst};
    vt_test::DaemonProcess regd{inst, VT_TEST_BIN_DIR "/vtregd", "vtregd", "vtregd.pid"};
    vt_test::DaemonProcess logd{inst, VT_TEST_BIN_DIR "/vtlogd", "vtlogd", "vtlogd.pid"};
    vt_test::DaemonProcess uprad{inst, VT_TEST_BIN_DIR "/vtuprad", "", "vtuprad.pid"};
    std::string log = inst.path("var/log/all.log");

    // Reads `key` as root, with a registry client of this process's own
    // that no child of it inherits. XREG_ENOKEY and the like for a key
    // that cannot be read.
    std::pair<int, std::string> read_as_root(const std::string &key)
    {
        if (libxreg_init() != 0)
            return {XREG_EINIT, ""};
        char value[4096] = {};
        int rc = xreg_get_string(key.c_str(), value, sizeof value);
        libxreg_uninit();
        return {rc, value};
    }

    // Runs `body` in a child as the member; its exit status.
    int as_member(const std::function<int()> &body)
    {
        return vt_test::in_child([&] {
            if (setgroups(1, &member.gid) != 0 || setgid(member.gid) != 0 || setuid(member.uid) != 0)
                return 99;
            if (libxreg_init() != 0)
                return 98;
            return body();
        });
    }
    int member_writes(const std::string &key, const std::string &value)
    {
        return -as_member([&] { return -xreg_set_string(key.c_str(), value.c_str()); });
    }
    bool planted_ran() { return access(inst.path("planted-ran").c_str(), F_OK) == 0; }
    bool logged(const std::string &text)
    {
        for (const std::string &l : vt_test::read_lines(log))
            if (l.find(text) != std::string::npos)
                return true;
        return false;
    }
};

// For each key of the table: a root-only key is refused to the member and
// keeps its value; a key checked where it is used takes the member's value,
// which then reaches nothing of the member's: her object planted where the
// value leads never runs, and vtlogd keeps its previous settings and says
// which key named what.
TEST_F(ReachingKeysByAMember, ReachesRootThroughNone)
{
    if (!member.ok())
        GTEST_SKIP() << vt_test::ProductMember::needs();
    // Root's plug-in folder, in which the member's own object turned up;
    // and the member's folder with her object, which a root-only key would
    // name.
    const std::string plugins = inst.path("var/lib/logger");
    ASSERT_EQ(mkdir(plugins.c_str(), 0755), 0);
    copy_file(VT_TEST_LIB_DIR "/plainlog.so", plugins + "/plainlog.so", 0755, 0);
    copy_file(VT_TEST_LIB_DIR "/vt_test_planted.so", plugins + "/planted.so", 0755, member.uid);
    const std::string own = member.home();
    copy_file(VT_TEST_LIB_DIR "/vt_test_planted.so", own + "/plainlog.so", 0755, member.uid);
    const std::string specs = "/VTUX/LoggerDaemon/Config/Messages/Enum/*.*/plainlog";
    // The publisher of the updates, whose key the installation holds.
    vt_test::UpdateServer publisher{"avx"};
    publisher.install_public_key(inst.root());
    inst.write_file("var/lib/avx/.keep", "");
    inst.write_file("var/log/.keep", "");
    inst.write_file("etc/vtsettings.xml", vt_test::settings_text({
                                              {"/VTUX/LoggerDaemon/Plugins/BasePath", plugins},
                                              {"/VTUX/LoggerDaemon/Plugins/Enum/plainlog", ""},
                                              {specs, "y"},
                                              {specs + "/Path", log},
                                              {"/VTUX/Quarantine/BasePath", inst.path("var/quarantine")},
                                              {"/VTUX/Quarantine/Directories/malware", ""},
                                              {"/VTUX/UpraDaemon/UpdateLocations/avx", inst.path("var/lib/avx")},
                                              {"/VTUX/UpraDaemon/UpdateServers/main/Host", publisher.address()},
                                              {"/VTUX/ScanDaemon/ScanDepth", "2"},
                                          }));
    ASSERT_EQ(0, regd.start().status);
    ASSERT_EQ(0, logd.start().status);
    ASSERT_TRUE(vt_test::poll_until([&] { return logged("Logger Daemon has started"); }));

    // What each key checked where it is used is tried with; `key` is the
    // row's pattern with "*" made a name.
    const std::map<std::string, std::function<void(const std::string &key)>> tried_at_use = {
        {"/VTUX/LoggerDaemon/Plugins/Enum/*",
         [&](const std::string &) {
             const std::string key = "/VTUX/LoggerDaemon/Plugins/Enum/planted";
             ASSERT_EQ(0, member_writes(key, ""));
             ASSERT_EQ(0, member_writes("/temp/UpdateSettings/vtlogd", "1"));
             EXPECT_TRUE(vt_test::poll_until([&] {
                 return logged("\"" + key + "\" name, '" + plugins +
                               "/planted.so', belongs to a user who may not own it;");
             }));
             // The previous settings are in force: plainlog writes on.
             ASSERT_EQ(VT_OK, liblogng_init(LOG_SRC_VTSCAND));
             liblogng_log_string(LOG_MSG_INFO, "still the previous settings");
             liblogng_uninit();
             EXPECT_TRUE(vt_test::poll_until([&] { return logged("still the previous settings"); }));
         }},
        {"/VTUX/Quarantine/Directories/*",
         [&](const std::string &) {
             // ".." names no key: the registry refuses it before a
             // quarantine could be named so.
             EXPECT_EQ(XREG_EINTERNAL, member_writes("/VTUX/Quarantine/Directories/../MaxEntries", "1"));
             ASSERT_EQ(0, libxreg_init());
             std::set<std::string> names;
             if (libquar2_init() == VT_OK) {
                 libquar2_qdir **table = nullptr;
                 int count = 0;
                 EXPECT_EQ(VT_OK, libquar2_get_qdirs(&table, &count));
                 for (int i = 0; i < count; i++)
                     names.insert(table[i]->name);
                 libquar2_uninit();
             }
             libxreg_uninit();
             EXPECT_EQ(names, std::set<std::string>{"malware"}) << "\"..\" would be the folder above BasePath";
         }},
        {"/VTUX/UpraDaemon/UpdateServers",
         [&](const std::string &) {
             // Her server publishes a file of hers, signed with her own key.
             vt_test::UpdateServer hers{"avx"};
             hers.publish({{'+', "planted.txt", "hers"}}, 2);
             ASSERT_EQ(0, member_writes("/VTUX/UpraDaemon/UpdateServers/main/Host", hers.address()));
             vt_test::RunResult started = uprad.start();
             ASSERT_EQ(0, started.status) << started.err;
             EXPECT_TRUE(vt_test::poll_until(
                 [&] { return logged("Failed to check for updates on server '" + hers.address() + "': -2001"); }));
             EXPECT_FALSE(hers.requested().empty()) << "vtuprad asked her server";
             EXPECT_NE(access(inst.path("var/lib/avx/planted.txt").c_str(), F_OK), 0) << "her file was installed";
             EXPECT_TRUE(uprad.running());
             uprad.stop();
         }},
    };

    size_t count = 0;
    const regd_reaching_key *keys = regd_reaching_keys(&count);
    for (size_t i = 0; i < count; i++) {
        std::string key = keys[i].pattern;
        SCOPED_TRACE(key);
        std::replace(key.begin(), key.end(), '*', 'x');
        if (keys[i].guard == regd_reach_guard::root_only) {
            const std::pair<int, std::string> before = read_as_root(key);
            EXPECT_EQ(XREG_ECRED, member_writes(key, own));
            // The store finds the key under this spelling too.
            EXPECT_EQ(XREG_ECRED, member_writes(other_case(key), own));
            EXPECT_EQ(before, read_as_root(key));
            continue;
        }
        auto tried = tried_at_use.find(keys[i].pattern);
        if (tried == tried_at_use.end()) {
            ADD_FAILURE() << "no way to try a key checked where it is used";
            continue;
        }
        tried->second(key);
    }
    // A link names a file that vtregd writes and reads as root, whatever
    // its key: an everyday key's link is refused too, and so is taking one
    // away.
    const std::string everyday = "/VTUX/ScanDaemon/ScanDepth";
    EXPECT_EQ(XREG_ECRED, -as_member([&] { return -xreg_link_set(everyday.c_str(), "member.xml"); }));
    EXPECT_EQ(XREG_ECRED, -as_member([&] { return -xreg_link_unset(everyday.c_str()); }));
    EXPECT_EQ(0, member_writes(everyday, "3")) << "an everyday key stays the group's";
    EXPECT_FALSE(planted_ran()) << "the member's object ran as uid "
                                << vt_test::TempInstall::read_file(inst.path("planted-ran"));
    EXPECT_EQ(0, logd.stop().status) << "vtlogd ran on";
    regd.stop();
}

} // namespace
