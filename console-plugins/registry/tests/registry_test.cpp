// The registry console plug-in run as "vtsafe registry ..." against a real
// vtregd: tables of command lines with their exact output, exit status and
// the keys afterwards (each table on one registry, in order); dumps loaded
// into a fresh registry; hostile standard input; and who the registry
// daemon admits once local users are configured through the console.
#include <vt_test/console_cases.h>
#include <vt_test/console_registry.h>
#include <vt_test/daemon_process.h>
#include <vt_test/lipc_tap.h>
#include <vt_test/planted_server.h>
#include <vt_test/product_member.h>

#include <vtux/encoding.h>
#include <vtux/xreg.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Keys = vt_test::SettingsKeys;

// Given as a key's expected value, this means that the key must not exist after the command, while
// "" means that it exists with an empty value.
const std::string A = "<absent>";
// The whole error output for a missing key: the two prefixes registry_error prints, then the
// registry's own text and the line end.
const std::string NOKEY = "Error: Registry error: The specified key does not exist\n";

using Case = vt_test::ConsoleCase;

// GoogleTest builds a new fixture for each test, so keys set in one test are not there in the
// next; within a test the cases of `run` and direct calls such as xreg_set_string work on the same
// tree.
class Registry : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps GoogleTest from running the test body, so no test goes on
    // with a registry that is not ready.
    void SetUp() override
    {
        ASSERT_TRUE(reg.ok());
        reg.console.add_plugin("registry");
    }
    void run(const std::vector<Case> &cases) { vt_test::run_console_cases(reg, "registry", cases); }
    // Decodes in two calls: the first, without a buffer, yields the length, the second fills a
    // string of that length plus one. A result of zero or less returns a marker with the stored
    // text, so a failed comparison shows what the key held.
    std::string decoded(const std::string &path)
    {
        std::string stored = reg.get(path);
        int n = DecodeString(stored.c_str(), nullptr);
        if (n <= 0)
            return "<not encoded: " + stored + ">";
        std::string text(static_cast<size_t>(n) + 1, '\0');
        DecodeString(stored.c_str(), text.data());
        return text.c_str();
    }

    // Parents such as /VTUX/UpraDaemon are not listed here but exist all the same, with empty
    // values, as the getkeys output below shows. Sub-keys are listed in the order they were
    // created, so changing this order changes the expected dumps.
    vt_test::ConsoleRegistry reg{{{"/VTUX/UpraDaemon/LogLevel", "info"},
                                  {"/VTUX/UpraDaemon/UpdateServers/Default/Host", "upd.example:80"},
                                  {"/VTUX/UpraDaemon/UpdateServers/second", ""},
                                  {"/VTUX/Other", "o"}}};
};

// Covers the commands on one key with their short forms. A path without a leading slash names the
// same key as with one: "VTUX/New/Key" is set and then found at "/VTUX/New/Key". A trailing slash
// makes getkey list the names of the direct sub-keys instead of the value, so Default appears but
// its Host does not.
TEST_F(Registry, SingleKeys)
{
    // The cases build on one another: deleting /VTUX/New works because the two setkey cases before
    // it created keys below it, and it takes those sub-keys along. "silent" changes neither the
    // exit status of a failed delete nor the message that refuses the root.
    run({
        {{"getkey", "VTUX/UpraDaemon/LogLevel"}, 0, "info\n"},
        {{"g", "/VTUX/UpraDaemon/UpdateServers/"}, 0, "Default\nsecond\n"},
        {{"getkey", "/VTUX/Nothing"}, 3, "", NOKEY},
        {{"getkey", "/VTUX/Nothing/"}, 3, "", NOKEY},
        {{"setkey", "VTUX/New/Key", "a value"}, 0, "", "", {{"/VTUX/New/Key", "a value"}}},
        {{"s", "/VTUX/New/Empty", ""}, 0, "", "", {{"/VTUX/New/Empty", ""}}},
        {{"delkey", "/VTUX/Nothing", "silent"}, 3},
        {{"delkey", "/VTUX/Nothing"}, 3, "", NOKEY},
        {{"d", "/VTUX/Nothing", "verbose"}, 3, "", NOKEY},
        {{"delkey", "/VTUX/New"}, 0, "", "", {{"/VTUX/New/Key", A}, {"/VTUX/New", A}}},
        // The root in any spelling is never deleted.
        {{"delkey", ""}, 3, "", "Error: The root key cannot be deleted\n", {{"/VTUX/Other", "o"}}},
        {{"delkey", "/"}, 3, "", "Error: The root key cannot be deleted\n", {{"/VTUX/Other", "o"}}},
        {{"delkey", "//", "silent"}, 3, "", "Error: The root key cannot be deleted\n", {{"/VTUX/Other", "o"}}},
        // A link's target stays inside the registry's settings folder.
        {{"setlink", "/VTUX/Other", "/etc/passwd"},
         3,
         "",
         "Error: Registry error: Internal error in registry service\n"},
        {{"encode", ""}, 3, "", "Error: Failed to encode password\n"},
    });
}

TEST_F(Registry, EncodeAndUuid)
{
    vt_test::RunResult one = reg.run({"registry", "encode", "a"});
    ASSERT_EQ(one.status, 0);
    // One character becomes 20 upper-case hexadecimal digits. regex_match needs the whole output
    // to fit, so a second line or a missing line end fails too.
    EXPECT_TRUE(std::regex_match(one.out, std::regex("[0-9A-F]{20}\n"))) << one.out;
    // "-" reads the secret from standard input, so it stays out of the
    // process list.
    vt_test::RunResult piped = reg.run({"registry", "e", "-"}, "a\r\n");
    // The secret is "a" in both runs, so neither the carriage return nor the line feed of the
    // piped line may count as part of it.
    EXPECT_EQ(piped.out, one.out);
    // The length 4 must be given: built from the literal alone, the string would end at the NUL
    // and only "a" would be sent.
    vt_test::RunResult bad = reg.run({"registry", "encode", "-"}, std::string("a\0b\n", 4));
    EXPECT_EQ(bad.status, 3);
    EXPECT_EQ(bad.err, "Error: The password read from standard input holds a NUL byte\n");

    vt_test::RunResult u1 = reg.run({"registry", "genuuid"});
    vt_test::RunResult u2 = reg.run({"registry", "u"});
    // Lower-case digits in groups of 8, 4, 4, 4 and 12, then the line end; both the long and the
    // short form of the command must print this.
    std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\n");
    EXPECT_TRUE(std::regex_match(u1.out, uuid)) << u1.out;
    EXPECT_TRUE(std::regex_match(u2.out, uuid)) << u2.out;
    // Guards against a fixed value, which would pass the pattern check both times.
    EXPECT_NE(u1.out, u2.out);
}

TEST_F(Registry, GetkeysDumpsSubtreesDepthFirst)
{
    // A "<>" inside a value may stay in a dump, because setkeys splits at the first one, which
    // follows the path. The key is created last and is therefore listed after UpdateServers and
    // everything below it.
    ASSERT_EQ(xreg_set_string("/VTUX/UpraDaemon/Path", "a<>b stays"), 0);
    // The input shows how getkeys tidies a path. "/VTUX/UpraDaemon   \r trailing" is cut at the
    // carriage return and then loses its blanks; "VTUX/Other/" gains a leading slash and loses the
    // trailing one. For the missing key, dump fails on the value and returns before it opens a
    // listing, so there is one error and not two.
    run({
        {{"getkeys"},
         0,
         "/VTUX/UpraDaemon<>\n"
         "/VTUX/UpraDaemon/LogLevel<>info\n"
         "/VTUX/UpraDaemon/UpdateServers<>\n"
         "/VTUX/UpraDaemon/UpdateServers/Default<>\n"
         "/VTUX/UpraDaemon/UpdateServers/Default/Host<>upd.example:80\n"
         "/VTUX/UpraDaemon/UpdateServers/second<>\n"
         "/VTUX/UpraDaemon/Path<>a<>b stays\n"
         "/VTUX/Other<>o\n",
         "",
         {},
         "# comments and empty lines are skipped\n\n/VTUX/UpraDaemon   \r trailing\nVTUX/Other/\n"},
        {{"G"}, 3, "", NOKEY, {}, "/VTUX/Nothing\n"},
    });
}

// The dump of a branch reads its keys with many requests on their way to
// the daemon at once, not one exchange per key.
TEST_F(Registry, GetkeysSendsAheadOfTheDaemonsReplies)
{
    // The expected text grows in the loop that creates the keys, since the listing follows
    // creation order: k10 comes after k9, where a sorted listing would put it after k1.
    std::string expect = "/VTUX/Many<>\n";
    for (int i = 0; i < 50; i++) {
        std::string key = "/VTUX/Many/k" + std::to_string(i);
        ASSERT_EQ(xreg_set_string(key.c_str(), std::to_string(i).c_str()), 0);
        expect += key + "<>" + std::to_string(i) + "\n";
    }
    // The tap gets a socket of the daemon's name in a folder of its own and the path of the real
    // one. It is created after the keys are set, so those requests are not counted, and VTSOCKPATH
    // leads just this console run through it.
    vt_test::LipcTap tap(reg.install.path("tap/vtregd"), reg.install.sockdir() + "/vtregd");
    ASSERT_TRUE(tap.ok());
    vt_test::RunResult r = reg.run({"registry", "getkeys"}, "/VTUX/Many\n", {"VTSOCKPATH=" + reg.install.path("tap")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, expect);
    // For each of the 50 sub-keys dump reads a value and opens a listing, which makes 100, and the
    // branch itself comes on top. The floor of 101 also proves that the run really went through
    // the tap.
    EXPECT_GE(tap.requests(), 101);
    // A client that waited for each reply before its next request would never have more than one
    // under way.
    EXPECT_GT(tap.most_in_flight(), 1);
}

// Separates two outcomes: a key whose line would be misread is left out but its sub-keys are still
// dumped, while a key whose value cannot be read ends the dump of its whole branch. Both make the
// command fail after the remaining keys are printed.
TEST_F(Registry, GetkeysLeavesOutWhatSetkeysWouldMisread)
{
    // Printed as it is, this value would spill over into a second input line, "line two", which
    // setkeys would pass over for want of a separator.
    ASSERT_EQ(xreg_set_string("/VTUX/T/Broken", "line one\nline two"), 0);
    ASSERT_EQ(xreg_set_string("/VTUX/T/Broken/Child", "kept"), 0);
    // setkeys cuts a value at its first carriage return, so this one would come back as "a".
    ASSERT_EQ(xreg_set_string("/VTUX/T/CR", "a\rb"), 0);
    // The line would be "/VTUX/T/a<>b<>x", which setkeys splits into the key /VTUX/T/a with the
    // value "b<>x".
    ASSERT_EQ(xreg_set_string("/VTUX/T/a<>b", "x"), 0);
    // The value is no string, so reading it as text fails with the type mismatch and dump returns
    // before listing the sub-keys. Hidden is therefore absent from the output without a message of
    // its own.
    ASSERT_EQ(xreg_set_blob("/VTUX/T/Blob", "\x01\x02", 2), 0);
    ASSERT_EQ(xreg_set_string("/VTUX/T/Blob/Hidden", "h"), 0);
    ASSERT_EQ(xreg_set_string("/VTUX/T/Fine", "f"), 0);
    run({
        {{"getkeys"},
         3,
         "/VTUX/T<>\n/VTUX/T/Broken/Child<>kept\n/VTUX/T/Fine<>f\n",
         "Error: Key '/VTUX/T/Broken' left out: its path or value holds a line break, or its path \"<>\"\n"
         "Error: Key '/VTUX/T/CR' left out: its path or value holds a line break, or its path \"<>\"\n"
         "Error: Key '/VTUX/T/a<>b' left out: its path or value holds a line break, or its path \"<>\"\n"
         "Error: Registry error: Key type mismatch detected\n",
         {},
         "/VTUX/T\n"},
    });
}

TEST_F(Registry, SetkeysAndDelkeys)
{
    // Line numbers count comments and empty lines too, which makes the unfinished last line number
    // 8. The line without a separator is passed over silently and does not count as a failure.
    std::string input = "/VTUX/S/a<>one<>two\n"   // split at the first "<>"
                        "VTUX/S/rel<>as written\n" // no leading "/" added
                        "/VTUX/S/cr<>cut\rhere\n"
                        "# /VTUX/S/comment<>no\n"
                        "\n"
                        "/VTUX/S/without separator\n"
                        "/VTUX/S/empty<>\n"
                        "/VTUX/S/last<>never";
    // The unfinished line brings only a warning, so the first case still ends with 0. The NUL is
    // added through std::string(1, '\0') because a literal would end there. In the delkeys case
    // "/VTUX/S/cr\r" names a key that does not exist, as the carriage return belongs to the name,
    // so /VTUX/S/cr survives. That /VTUX/S/z is gone proves that the lines after a failed one are
    // still carried out.
    run({
        {{"setkeys"},
         0,
         "",
         "Warning: the last line (8) has no line end and was not used\n",
         {{"/VTUX/S/a", "one<>two"},
          {"VTUX/S/rel", "as written"},
          {"/VTUX/S/cr", "cut"},
          {"/VTUX/S/comment", A},
          {"/VTUX/S/without separator", A},
          {"/VTUX/S/empty", ""},
          {"/VTUX/S/last", A}},
         input},
        // A line that is not used fails the command; the others are set.
        {{"S"}, 3, "", "Error: Line 1 holds a NUL byte and was not used\n", {{"/VTUX/S/n", A}, {"/VTUX/S/z", "2"}},
         "/VTUX/S/n<>1" + std::string(1, '\0') + "x\n/VTUX/S/z<>2\n"},
        {{"delkeys"},
         3,
         "",
         "Error: Registry error: The specified key does not exist\n"
         "Error: The root key cannot be deleted\n"
         "Error: The root key cannot be deleted\n",
         {{"/VTUX/S/a", A}, {"/VTUX/S/cr", "cut"}, {"/VTUX/Other", "o"}, {"/VTUX/S/z", A}},
         "/VTUX/S/a\n/VTUX/S/cr\r\n/\n//\n/VTUX/S/z\n"},
    });
}

TEST_F(Registry, OverlongLinesAreRefusedAndTheRestIsRead)
{
    // The path and separator take 13 characters and the value 16 MiB plus 10, so the line is 23
    // characters over the limit. The second line checks that skipping ends at the line feed and
    // that the reader starts afresh there.
    std::string input = "/VTUX/L/big<>" + std::string((16u << 20) + 10, 'x') + "\n/VTUX/L/after<>ok\n";
    run({{{"setkeys"},
          3,
          "",
          "Error: Line 1 is longer than 16 MiB and was not used\n",
          {{"/VTUX/L/big", A}, {"/VTUX/L/after", "ok"}},
          input}});
}

TEST_F(Registry, ADumpLoadsIntoAFreshRegistryAsTheSameTree)
{
    // Each entry tests one way a reload could go wrong: trimmed blanks, a split at a later "<>", a
    // "#" taken for a comment although it does not start the line, an empty value, parents created
    // on the way. The 200000 characters exceed the 64 KiB block of the line reader, so that line
    // must be put together from several blocks. In the utf8 entry the literal is split before "e",
    // which would otherwise be read as another digit of the \x9f escape.
    Keys tricky{{"/VTUX/R/spaces", "  outer blanks  "},
                {"/VTUX/R/utf8", "gr\xc3\xbc\xc3\x9f" "e"},
                {"/VTUX/R/separators", "a<>b<>c"},
                {"/VTUX/R/hash", "#not a comment"},
                {"/VTUX/R/empty", ""},
                {"/VTUX/R/deep/er/still", "d"},
                {"/VTUX/R/long", std::string(200000, 'l')}};
    for (const auto &k : tricky)
        ASSERT_EQ(xreg_set_string(k.first.c_str(), k.second.c_str()), 0);
    // Asking for "/" dumps the whole tree, but the root gets no line of its own, so setkeys never
    // has to set it.
    vt_test::RunResult dump = reg.run({"registry", "getkeys"}, "/\n");
    ASSERT_EQ(dump.status, 0) << dump.err;
    // Taken while the first daemon still runs; it is what the reloaded tree is measured against.
    std::string before = reg.dump("/");

    // A fresh daemon on an empty tree, at the same socket.
    ASSERT_EQ(reg.regd.stop().status, 0);
    // Written between stop and start, so that the new daemon starts from the emptied settings.
    reg.install.write_file("etc/vtsettings.xml", vt_test::settings_text({}));
    ASSERT_EQ(reg.regd.start().status, 0);
    // Without this check a tree that survived the restart would satisfy the final comparison even
    // if setkeys had done nothing.
    ASSERT_EQ(reg.dump("/"), "");
    vt_test::RunResult load = reg.run({"registry", "setkeys"}, dump.out);
    ASSERT_EQ(load.status, 0) << load.err;
    EXPECT_EQ(load.err, "");
    EXPECT_EQ(reg.dump("/"), before);
}

// Who connects to the registry daemon as another user: the client's result.
int read_as(uid_t uid, gid_t gid)
{
    // The identity is changed in a child, since a process that gave up root with setuid could not
    // take it back for the rest of the test.
    return vt_test::in_child([&] {
        // The order matters: once setuid has dropped root, the process may no longer change its
        // groups. 99 marks a failed switch, apart from the results 0 and 5 the tests expect.
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
            return 99;
        // Comes after the switch, so the connection is made as the new user.
        libxreg_init();
        char buf[8];
        // Registry failures are negative here; negated they fit an exit status, 0 for an admitted
        // user and 5 for a refused one.
        return -xreg_get_string("/VTUX/Other", buf, sizeof buf);
    });
}

// The socket inodes of a process.
std::set<std::string> socket_inodes(pid_t pid)
{
    std::set<std::string> out;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(dir.c_str());
    // A folder that cannot be opened gives a null entry at once, so the result is then an empty
    // set.
    while (dirent *e = d != nullptr ? readdir(d) : nullptr) {
        // readlink writes no terminating NUL; the zeroed buffer and the size reduced by one supply
        // it.
        char target[256] = {};
        // The link of a socket reads "socket:[12345]". Skipping the 8 characters in front and
        // leaving out the bracket at the end gives 14 - 9 = 5 characters, "12345".
        if (readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1) > 0 &&
            strncmp(target, "socket:[", 8) == 0)
            out.insert(std::string(target + 8, strlen(target) - 9));
    }
    if (d != nullptr)
        closedir(d);
    return out;
}

// True when one of the inodes is a TCP socket in the LISTEN state.
bool listens_on_tcp(const std::set<std::string> &inodes)
{
    // These tables show the sockets of every process in the network namespace, hence the match by
    // inode. A table that cannot be opened yields no lines and so no match.
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        // Drops the line of column headings.
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string f[10];
            for (auto &x : f)
                fields >> x;
            // Counted from 0, column 3 is the state, with 0A for LISTEN, and column 9 the inode.
            if (f[3] == "0A" && inodes.count(f[9]) != 0)
                return true;
        }
    }
    return false;
}

// Takes the configure group from an empty configuration to a complete one and back, then checks
// that replacing a password works and that a stored TCPListen opens no port in the daemon.
TEST_F(Registry, AccessConfiguration)
{
    const std::string R = "/VTUX/Registry/";
    // The lines holding a single blank are the separators of config_dump: one at the start and one
    // after each block.
    const std::string none = " \nAllow remote connections : no\n \nNo bind interfaces defined\n \n"
                             "No local users defined\n \nNo remote users defined\n \n";
    const std::string invalid = "Error: Invalid name 'a/b' (a name is not empty and holds neither '/' nor control "
                                "characters)\n";
    // The order of the cases carries the test. Switching tcplisten on is refused first for want of
    // an interface, then for want of a remote user, and succeeds once eth0 and bob exist; it
    // stores "Y" whichever word was given. The password of 1017 characters is one over the limit.
    // "0" is accepted as a local user because a name of digits alone is looked up as a user id,
    // here root's. Switching off has no conditions.
    run({
        {{"configure"}, 0, none},
        {{"configure", "tcplisten"}, 0, "no\n"},
        {{"configure", "interfaces"}, 0, " \nNo bind interfaces defined\n \n"},
        {{"configure", "tcplisten", "yes"}, 3, "",
         "Error: You must specify at least one bind interface before enabling TCP listen\n", {{R + "TCPListen", A}}},
        {{"configure", "interfaces", "add", "eth0"}, 0, "", "", {{R + "Interfaces/eth0", ""}}},
        {{"configure", "interfaces", "add", "eth0"}, 3, "", "Error: That interface has already been added\n"},
        // Key names compare without letter case: "ETH0" is that same key.
        {{"configure", "interfaces", "add", "ETH0"}, 3, "", "Error: That interface has already been added\n"},
        {{"configure", "interfaces", "add", "a/b"}, 3, "", invalid, {{R + "Interfaces/a", A}}},
        {{"configure", "interfaces", "add", ""}, 3, "",
         "Error: Invalid name '' (a name is not empty and holds neither '/' nor control characters)\n"},
        {{"configure", "interfaces", "delete", "eth1"}, 3, "", "Error: No such interface has been defined\n"},
        {{"configure", "tcplisten", "y"}, 3, "",
         "Error: You must add at least one remote user before enabling TCP listen\n"},
        {{"configure", "remoteusers", "add", "bob", ""}, 3, "", "Error: Cannot set empty passwords\n",
         {{R + "RemoteUsers/bob", A}}},
        {{"configure", "remoteusers", "add", "bob", "-"}, 3, "", "Error: Cannot set empty passwords\n",
         {{R + "RemoteUsers/bob", A}}, ""},
        {{"configure", "remoteusers", "add", "bob", std::string(1017, 'p')}, 3, "",
         "Error: The password is too long (at most 1016 characters)\n", {{R + "RemoteUsers/bob", A}}},
        {{"configure", "remoteusers", "add", "bob", "-"}, 0, "", "", {}, "s3cret\n"},
        {{"configure", "remoteusers", "add", "bob", "other"}, 3, "", "Error: That user already exists\n"},
        {{"configure", "remoteusers", "add", "Bob", "other"}, 3, "", "Error: That user already exists\n"},
        {{"configure", "remoteusers", "password", "eve", "x"}, 3, "", "Error: No such user exists\n"},
        {{"configure", "remoteusers", "add", "a\tb", "x"}, 3, "",
         "Error: Invalid name 'a\\x09b' (a name is not empty and holds neither '/' nor control characters)\n"},
        {{"configure", "tcplisten", "true"}, 0, "", "", {{R + "TCPListen", "Y"}}},
        {{"configure", "tcplisten"}, 0, "yes\n"},
        {{"configure", "localusers", "add", "no-such-user-here"}, 3, "",
         "Error: 'no-such-user-here' is not a user of this system\n", {{R + "LocalUsers/no-such-user-here", A}}},
        {{"configure", "localusers", "add", "nobody"}, 0, "", "", {{R + "LocalUsers/nobody", ""}}},
        {{"configure", "localusers", "add", "0"}, 0, "", "", {{R + "LocalUsers/0", ""}}},
        {{"configure", "localusers", "add", "nobody"}, 3, "", "Error: That user already exists\n"},
        {{"configure", "localusers", "delete", "0"}, 0, "", "", {{R + "LocalUsers/0", A}}},
        {{"configure", "localusers", "delete", "0"}, 3, "", "Error: No such user exists\n"},
        {{"configure"},
         0,
         " \nAllow remote connections : yes\n \nBind interfaces:\n   eth0\n \nLocal users:\n   nobody\n \n"
         "Remote users:\n   bob\n \n"},
        {{"configure", "tcplisten", "no"}, 0, "", "", {{R + "TCPListen", "N"}}},
        {{"configure", "remoteusers", "delete", "bob"}, 0, "", "", {{R + "RemoteUsers/bob", A}}},
    });
    // The table ended by deleting bob, so he is added again; otherwise the password command would
    // refuse him as unknown.
    ASSERT_EQ(reg.run({"registry", "configure", "remoteusers", "add", "bob", "s3cret"}).status, 0);
    ASSERT_EQ(reg.run({"registry", "configure", "remoteusers", "password", "bob", "-"}, "n3w\n").status, 0);
    // Neither the first password nor the line feed of the piped one may remain.
    EXPECT_EQ(decoded(R + "RemoteUsers/bob"), "n3w");
    // Stored for components outside the suite: the registry daemon itself
    // never listens on TCP.
    ASSERT_EQ(reg.run({"registry", "configure", "tcplisten", "yes"}).status, 0);
    // The restart gives the daemon the chance to act on the stored setting when it starts, so the
    // check below does not pass merely because the running daemon had not read it.
    ASSERT_EQ(reg.regd.stop().status, 0);
    ASSERT_EQ(reg.regd.start().status, 0);
    EXPECT_FALSE(listens_on_tcp(socket_inodes(reg.regd.pid())));
}

TEST_F(Registry, LocalUsersOnlyAddToWhomTheDaemonAdmits)
{
    // `found` tells a user who does not exist from root, whose ids are 0 as well.
    struct Id {
        uid_t uid = 0;
        gid_t gid = 0;
        bool found = false;
    };
    auto user = [](const char *name) {
        passwd *pw = getpwnam(name);
        return pw != nullptr ? Id{pw->pw_uid, pw->pw_gid, true} : Id{};
    };
    // The product user "daemon" and the group of the user "mail" own the
    // installed library, so they are the product user and group.
    Id nobody = user("nobody"), product = user("daemon"), member = user("mail"), other = user("bin");
    // Root is needed to change file owners and to switch users in read_as. The groups must differ,
    // or the results would prove nothing: with the group of mail, bin would be admitted as a
    // member, and with that same group daemon would be admitted without being the product user.
    if (geteuid() != 0 || !nobody.found || !product.found || !member.found || !other.found ||
        member.gid == product.gid || other.gid == member.gid)
        GTEST_SKIP() << "needs root and the users nobody, daemon, mail and bin in groups of their own";
    // Other users must be able to reach the socket, so that a refusal comes from the daemon and
    // not from folder permissions.
    chmod(reg.install.root().c_str(), 0755);
    chmod(reg.install.sockdir().c_str(), 0755);
    // The file can stay empty, as the test uses only its owner and group; the daemon is restarted
    // after the chown so that it starts with them in place.
    reg.install.write_file("var/lib/libvtux.so", "");
    ASSERT_EQ(chown(reg.install.path("var/lib/libvtux.so").c_str(), product.uid, member.gid), 0);
    ASSERT_EQ(reg.regd.stop().status, 0);
    ASSERT_EQ(reg.regd.start().status, 0);

    // The starting point: without it, the later success of nobody would not show that the new
    // entry made the difference.
    EXPECT_EQ(read_as(nobody.uid, nobody.gid), 5) << "not admitted without local users";
    EXPECT_EQ(read_as(product.uid, product.gid), 0);
    ASSERT_EQ(reg.run({"registry", "configure", "localusers", "add", "nobody"}).status, 0);
    // The daemon reads its local users at start, so the entry takes effect only after this
    // restart.
    ASSERT_EQ(reg.regd.stop().status, 0);
    ASSERT_EQ(reg.regd.start().status, 0);
    EXPECT_EQ(read_as(nobody.uid, nobody.gid), 0);
    EXPECT_EQ(read_as(product.uid, product.gid), 0) << "the product user stays admitted";
    EXPECT_EQ(read_as(member.uid, member.gid), 0) << "members of the product group stay admitted";
    EXPECT_EQ(read_as(other.uid, other.gid), 5) << "another user is refused";
}

// A member of the product group may write a socket folder handed to the
// group. With root's registry stopped she runs a registry of her own at its
// name (the real daemon, on settings of hers), or links the name to a
// server of hers elsewhere: root's console takes neither for the registry,
// says whose server it found, and fails as with no registry at all. She,
// asking her own registry, is answered.
TEST_F(Registry, AServerOfAMemberAtTheRegistrysNameIsNoRegistry)
{
    vt_test::ProductMember member(reg.install);
    if (!member.ok())
        GTEST_SKIP() << vt_test::ProductMember::needs();
    ASSERT_TRUE(member.share_socket_folder());
    const std::string sockdir = reg.install.sockdir();
    ASSERT_EQ(reg.regd.stop().status, 0);
    // Records how the console fails with no daemon at all; the runs below must match its status
    // and output, with just the refusal added in front of the error text.
    const vt_test::RunResult missing = reg.run({"registry", "getkey", "/VTUX/Other"});
    ASSERT_EQ(missing.status, 3) << missing.err;
    const std::string refused = "Error: the socket \"" + sockdir + "/vtregd\" is served by user nobody (" +
                                std::to_string(member.uid) +
                                "), not by root or this program's user; it is not used\n";

    // An installation folder in the member's home. Its value "hers" differs from the "o" in root's
    // registry, so an answer shows which server gave it.
    const std::string hers = member.home() + "/inst";
    reg.install.write_file("home/inst/etc/vtsettings.xml",
                           vt_test::settings_text({{"/VTUX", ""}, {"/VTUX/Other", "hers"}}));
    // The test runs as another user than the member, so the folders and the settings file are
    // handed over for her daemon to use.
    for (const std::string &path : {hers, hers + "/etc", hers + "/etc/vtsettings.xml"})
        ASSERT_EQ(chown(path.c_str(), member.uid, member.gid), 0) << path;
    vt_test::DaemonProcess her_regd(reg.install, std::string(VT_TEST_BIN_DIR) + "/vtregd", "vtregd", "vtregd.pid");
    her_regd.run_as(member.uid, member.gid);
    ASSERT_EQ(her_regd.start({"VT_INSTALL_DIR=" + hers}).status, 0);
    vt_test::RunResult r = reg.run({"registry", "getkey", "/VTUX/Other"});
    EXPECT_EQ(r.status, missing.status);
    EXPECT_EQ(r.out, missing.out);
    EXPECT_EQ(r.err, refused + missing.err);
    // The counterpart to the refusal: her daemon does answer a console run under her own user, so
    // root's run failed because of who serves the socket and not because nothing was there.
    r = reg.console.run({"registry", "getkey", "/VTUX/Other"}, member.options({"LANG=C", "LC_ALL=C"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "hers\n");
    ASSERT_EQ(her_regd.stop().status, 0);

    const std::string elsewhere = member.home() + "/vtregd";
    vt_test::PlantedServer planted(elsewhere, member.uid, member.gid);
    ASSERT_TRUE(planted.ok());
    // symlink fails on a name that exists, so a socket left there has to go first. The result is
    // not checked, because the name may already be free; the symlink call is.
    unlink((sockdir + "/vtregd").c_str());
    ASSERT_EQ(symlink(elsewhere.c_str(), (sockdir + "/vtregd").c_str()), 0);
    r = reg.run({"registry", "getkey", "/VTUX/Other"});
    EXPECT_EQ(r.status, missing.status);
    EXPECT_EQ(r.out, missing.out);
    // The message still names the socket in the shared folder, not the place the link leads to,
    // while the user it reports is the one serving at the far end.
    EXPECT_EQ(r.err, refused + missing.err);
}

} // namespace
