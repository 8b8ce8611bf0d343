/*
 * Drives the settings store through its C interface and checks both return codes and stored state:
 * path lookup, typed reads, error texts, and the XML files written and read back. Stores made by
 * fresh() are owned by a smart pointer, and the get_ helpers fold a value or an error code into
 * one string, so one comparison covers both outcomes. The file tests share a fixture that supplies
 * a temporary install with an etc folder. They usually save, look at the file text, and load into
 * a second store, so that a value left in memory cannot hide a loss on disk.
 */
#include "core/settings_store/xs_owner.h"

#include <vtux/xsettings.h>

#include <vt_test/daemon_process.h>
#include <vt_test/temp_install.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Store = vt::xs_store_ptr;

Store fresh()
{
    return Store(xs_alloc());
}

// Returns the value on success and the error code in angle brackets on failure, so a missing key
// reads as "<-3>". A stored string of that same form could not be told from an error.
std::string get_string(xs_store *s, const char *path)
{
    char *text = nullptr;
    int rc = xs_get_string_alloc(s, path, &text);
    std::string out = rc == 0 ? std::string(text) : "<" + std::to_string(rc) + ">";
    // The pointer starts as null, so freeing it is harmless when the call fails without setting
    // it.
    free(text);
    return out;
}

std::string get_blob(xs_store *s, const char *path)
{
    void *bytes = nullptr;
    uint32_t n = 0;
    int rc = xs_get_blob_alloc(s, path, &bytes, &n);
    // Built from pointer and length, so zero bytes inside the blob are kept.
    std::string out = rc == 0 ? std::string(static_cast<char *>(bytes), n) : "<" + std::to_string(rc) + ">";
    free(bytes);
    return out;
}

// A folder that cannot be opened gives the same empty list as an empty one, so a check for
// emptiness means something only when the caller can read the folder.
std::vector<std::string> list_dir(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
                names.emplace_back(e->d_name);
        closedir(d);
    }
    return names;
}

TEST(XsStore, PathRules)
{
    auto s = fresh();
    ASSERT_EQ(0, xs_set_string(s.get(), "/VTUX/A/B", "v"));
    // These differ from the stored path in letter case, a missing leading slash, doubled slashes
    // and trailing slashes.
    const char *spellings[] = {"/vtux/a/b", "VTUX/A/B", "/VTUX//A/B", "/VTUX/A/B/", "//VTUX/A/B//"};
    xmlnode *want = nullptr;
    ASSERT_EQ(0, xs_path_get(s.get(), "/VTUX/A/B", &want));
    for (const char *p : spellings) {
        xmlnode *n = nullptr;
        EXPECT_EQ(0, xs_path_get(s.get(), p, &n)) << p;
        // Comparing node pointers proves that the spellings reach the same key, not merely keys
        // with equal values.
        EXPECT_EQ(want, n) << p;
    }
    // Setting /VTUX/A/B created the parents on the way, and such a parent reads as an empty
    // string, not as a missing key.
    EXPECT_EQ("", get_string(s.get(), "/VTUX/A"));
    xmlnode *n = nullptr;
    EXPECT_EQ(-3, xs_path_get(s.get(), "/VTUX/A/C", &n));
    // Both "/" and the empty path lead to the root, whose own name is empty.
    ASSERT_EQ(0, xs_path_get(s.get(), "/", &n));
    EXPECT_EQ(0, xs_path_get(s.get(), "", &n));
    EXPECT_STREQ("", n->name);

    // The longest name allowed for one key is 1024 bytes; one byte more is refused with -1.
    std::string name(1024, 'k');
    EXPECT_EQ(0, xs_set_string(s.get(), ("/" + name).c_str(), "x"));
    EXPECT_EQ(-1, xs_set_string(s.get(), ("/" + name + "k").c_str(), "x"));
    // Names that the registry file could not carry are refused up front.
    EXPECT_EQ(-1, xs_set_string(s.get(), "/VTUX/bad\x01name", "x"));
    // A tab is refused in a name, although a value may hold one, as the round-trip test further
    // down shows.
    EXPECT_EQ(-1, xs_set_string(s.get(), "/VTUX/tab\tname", "x"));
}

TEST(XsStore, Utf8Refused)
{
    auto s = fresh();
    ASSERT_EQ(0, xs_set_string(s.get(), "/K", "old"));
    // The text ends in 0xC0, a byte that cannot start a valid sequence, so the expected message
    // speaks of an overlong encoding and not of a sequence cut short.
    EXPECT_EQ(-8, xs_set_string(s.get(), "/K", "a\xC0"));
    EXPECT_NE(nullptr, strstr(s->message, "overlong"));
    // A refused write must leave the earlier value in place.
    EXPECT_EQ("old", get_string(s.get(), "/K"));
    EXPECT_EQ(-8, xs_set_string(s.get(), "/K\xFF", "x"));
    xmlnode *n = nullptr;
    // Lookups check the path as well, so bad bytes give -8 and not the -3 of a key that does not
    // exist.
    EXPECT_EQ(-8, xs_path_get(s.get(), "/\x80", &n));
    char buf[64];
    // The code -8 has no fixed text of its own; the detail is found in the store's message.
    EXPECT_STREQ("Unknown error", xse_errstr(s.get(), -8, buf, sizeof buf));
}

TEST(XsStore, TypedReads)
{
    auto s = fresh();
    xs_set_string(s.get(), "/S", "abcdef");
    xs_set_blob(s.get(), "/B", "\0\1\2", 3);
    // Filled with 'x' so that the terminator found later must have been written by the call.
    char buf[4] = {'x', 'x', 'x', 'x'};
    // Six characters do not fit into four bytes. The call still returns 0 and delivers three
    // characters and a terminator, so success does not mean that the whole value was copied.
    EXPECT_EQ(0, xs_get_string(s.get(), "/S", buf, sizeof buf));
    EXPECT_STREQ("abc", buf);
    // The type mismatch has two codes: -4 for reading a blob as a string, -5 for reading a string
    // as a blob.
    EXPECT_EQ(-4, xs_get_string(s.get(), "/B", buf, sizeof buf));
    EXPECT_EQ(-5, xs_get_blob(s.get(), "/S", buf, sizeof buf));
    EXPECT_EQ(std::string("\0\1\2", 3), get_blob(s.get(), "/B"));
    EXPECT_EQ("<-3>", get_blob(s.get(), "/none"));
}

TEST(XsStore, ErrorTexts)
{
    auto s = fresh();
    char buf[256];
    EXPECT_STREQ("Key does not exist", xse_errstr(s.get(), -3, buf, sizeof buf));
    EXPECT_STREQ("Unknown error", xse_errstr(s.get(), -9, buf, sizeof buf));
    strcpy(s->message, "boom");
    // For -101 the text is built from the message held in the store, which is why the store is
    // passed along with the code.
    EXPECT_STREQ("Error: boom", xse_errstr(s.get(), -101, buf, sizeof buf));
    // The text for -100 comes from errno at the time of the call, so nothing may run between
    // setting it and asking for the text.
    errno = ENOENT;
    EXPECT_STREQ("System error: No such file or directory", xse_errstr(s.get(), -100, buf, sizeof buf));
}

// Gives a file test its temporary install and the path of the main settings file in it.
class XsFile : public ::testing::Test {
protected:
    vt_test::TempInstall inst;
    // Its initializer uses inst, so inst has to stay declared before it: members are initialized
    // in the order of their declaration.
    std::string file = inst.path("etc/vtsettings.xml");
    // Writing a placeholder makes sure that etc exists, because a save into a folder that does not
    // exist fails with -100.
    void SetUp() override { inst.write_file("etc/.keep", ""); }
};

TEST_F(XsFile, SavesTheDocumentedFormat)
{
    auto s = fresh();
    ASSERT_EQ(0, xs_set_string(s.get(), "/VTUX/Name", "a\"b&c<d>e"));
    // 58 bytes is the shortest blob that needs a second line: 57 bytes encode to 76 characters,
    // which fill the first line, and the last byte becomes "eg==".
    ASSERT_EQ(0, xs_set_blob(s.get(), "/VTUX/Bin", std::string(58, 'z').data(), 58));
    ASSERT_EQ(0, xs_save_to_file(s.get(), file.c_str()));
    std::string text = vt_test::TempInstall::read_file(file);
    // Compared as a whole, so indentation, attribute order and the notice are all part of the
    // format. Keys without a value, such as the root, still get an empty keydata element, and size
    // holds the decoded length, not that of the base64 text.
    const char *expect =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
        "<vtsettings version=\"1.0\">\n"
        "<!--\n"
        "PLEASE NOTE:\n"
        "\tThis file will be periodically overwritten. Any modifications you\n"
        "\tmake while it's corresponding managing service is running will be\n"
        "\tlost.\n"
        "\tYou are strongly encouraged to refrain from manually modifying this\n"
        "\tfile. Use the specialized configuration tools provided instead.\n"
        "-->\n"
        "\t<key encoding=\"text/plain\" name=\"\">\n"
        "\t\t<keydata></keydata>\n"
        "\t\t<key encoding=\"text/plain\" name=\"VTUX\">\n"
        "\t\t\t<keydata></keydata>\n"
        "\t\t\t<key encoding=\"text/plain\" name=\"Name\">\n"
        "\t\t\t\t<keydata>a&quot;b&amp;c&lt;d&gt;e</keydata>\n"
        "\t\t\t</key>\n"
        "\t\t\t<key encoding=\"application/x-base64\" name=\"Bin\" size=\"58\">\n"
        "\t\t\t\t<keydata>\n"
        "\t\t\t\t\tenp6enp6enp6enp6enp6enp6enp6enp6enp6enp6enp6enp6enp6enp6enp6enp6enp6enp6enp6\n"
        "\t\t\t\t\teg==\n"
        "\t\t\t\t</keydata>\n"
        "\t\t\t</key>\n"
        "\t\t</key>\n"
        "\t</key>\n"
        "</vtsettings>\n";
    EXPECT_EQ(expect, text);
    struct stat st;
    ASSERT_EQ(0, stat(file.c_str(), &st));
    // The file must be open to its owner only, for both reading and writing.
    EXPECT_EQ(0600u, st.st_mode & 0777);

    auto back = fresh();
    // The last argument set to 1 empties the store before loading; with 0 the file is merged into
    // what is there.
    ASSERT_EQ(0, xs_load_from_file(back.get(), file.c_str(), 1));
    EXPECT_EQ("a\"b&c<d>e", get_string(back.get(), "/vtux/name"));
    EXPECT_EQ(std::string(58, 'z'), get_blob(back.get(), "/VTUX/Bin"));
}

// Marks are attributes of the key's element beside its name; they come back
// with the key, survive a change of its value, and a reader that knows
// none of them takes the file as it takes an unmarked one.
TEST_F(XsFile, MarksTravelWithTheirKeys)
{
    auto s = fresh();
    ASSERT_EQ(0, xs_set_string(s.get(), "/VTUX/Base", "/b"));
    ASSERT_EQ(0, xs_set_string(s.get(), "/VTUX/List", ""));
    xmlnode *base = nullptr, *list = nullptr;
    ASSERT_EQ(0, xs_path_get(s.get(), "/VTUX/Base", &base));
    ASSERT_EQ(0, xs_path_get(s.get(), "/VTUX/List", &list));
    // The quote and ampersand in the mark check that attribute values are escaped on save and
    // restored on load.
    ASSERT_EQ(0, xmlnode_set_mark(base, XMLNODE_MARK_NEEDED, "vtlogd a&\"b"));
    ASSERT_EQ(0, xmlnode_set_mark(list, XMLNODE_MARK_SUBKEYS, "any"));
    // Only known mark names are accepted. An unknown one is refused with -1 and leaves nothing to
    // read back.
    EXPECT_EQ(-1, xmlnode_set_mark(list, "other", "x"));
    EXPECT_EQ(nullptr, xmlnode_get_mark(list, "other"));
    EXPECT_EQ(nullptr, xmlnode_get_mark(list, XMLNODE_MARK_NEEDED));
    ASSERT_EQ(0, xs_set_string(s.get(), "/VTUX/Base", "/changed"));
    ASSERT_EQ(0, xs_save_to_file(s.get(), file.c_str()));
    std::string text = vt_test::TempInstall::read_file(file);
    // The search text runs to the closing bracket and newline, so it also proves that no other
    // attribute follows the mark.
    EXPECT_NE(std::string::npos,
              text.find("<key encoding=\"text/plain\" name=\"Base\" needed=\"vtlogd a&amp;&quot;b\">\n"))
        << text;
    EXPECT_NE(std::string::npos, text.find("<key encoding=\"text/plain\" name=\"List\" subkeys=\"any\">\n")) << text;

    auto back = fresh();
    ASSERT_EQ(0, xs_load_from_file(back.get(), file.c_str(), 1)) << back->message;
    // The nodes are looked up again because the earlier pointers belong to the first store.
    ASSERT_EQ(0, xs_path_get(back.get(), "/VTUX/Base", &base));
    ASSERT_EQ(0, xs_path_get(back.get(), "/VTUX/List", &list));
    EXPECT_STREQ("vtlogd a&\"b", xmlnode_get_mark(base, XMLNODE_MARK_NEEDED));
    EXPECT_EQ(nullptr, xmlnode_get_mark(base, XMLNODE_MARK_SUBKEYS));
    EXPECT_STREQ("any", xmlnode_get_mark(list, XMLNODE_MARK_SUBKEYS));
    EXPECT_EQ("/changed", get_string(back.get(), "/VTUX/Base"));
    // Cleared, the attribute is gone from the next save.
    ASSERT_EQ(0, xmlnode_set_mark(base, XMLNODE_MARK_NEEDED, nullptr));
    EXPECT_EQ(nullptr, xmlnode_get_mark(base, XMLNODE_MARK_NEEDED));
    ASSERT_EQ(0, xs_save_to_file(back.get(), file.c_str()));
    EXPECT_EQ(std::string::npos, vt_test::TempInstall::read_file(file).find("needed="));
}

TEST_F(XsFile, EveryValueLoadsBackToTheSameBytes)
{
    auto s = fresh();
    std::string all;
    // Starts at 1 because a zero byte would end the C string handed to the store.
    for (int i = 1; i < 128; ++i)
        all += static_cast<char>(i);
    // Picked because plain XML text cannot carry many of them unchanged: a parser turns a carriage
    // return into a newline, and most control characters, U+FFFE and surrogates are not allowed in
    // XML at all. The empty string must come back as a value, not as a missing key.
    const std::string strings[] = {
        "tab\there", "lines\nand\r\nreturns\r", "bell\a and escape \x1b", all,
        "  leading and trailing  ", "\xEF\xBF\xBE noncharacter", "\xED\xA0\x80 surrogate", "\xE2\x82\xAC", ""};
    for (size_t i = 0; i < std::size(strings); ++i)
        ASSERT_EQ(0, xs_set_string(s.get(), ("/S/" + std::to_string(i)).c_str(), strings[i].c_str()));
    std::string bytes;
    for (int i = 0; i < 256; ++i)
        bytes += static_cast<char>(i);
    ASSERT_EQ(0, xs_set_blob(s.get(), "/B", bytes.data(), static_cast<uint32_t>(bytes.size())));
    // A null pointer is accepted when the length is 0, and the result is an empty blob that still
    // exists after loading.
    ASSERT_EQ(0, xs_set_blob(s.get(), "/E", nullptr, 0));
    ASSERT_EQ(0, xs_set_string(s.get(), "/Names/a&b\"<c>'", "x"));
    ASSERT_EQ(0, xs_save_to_file(s.get(), file.c_str()));

    auto back = fresh();
    ASSERT_EQ(0, xs_load_from_file(back.get(), file.c_str(), 1)) << back->message;
    for (size_t i = 0; i < std::size(strings); ++i)
        EXPECT_EQ(strings[i], get_string(back.get(), ("/S/" + std::to_string(i)).c_str())) << i;
    EXPECT_EQ(bytes, get_blob(back.get(), "/B"));
    EXPECT_EQ("", get_blob(back.get(), "/E"));
    EXPECT_EQ("x", get_string(back.get(), "/Names/a&b\"<c>'"));
}

TEST_F(XsFile, LoadErrors)
{
    struct Case {
        const char *xml;
        int rc;
        const char *message;
    } cases[] = {
        {"not xml", -6, nullptr},
        {"<r><key name=\"\" encoding=\"text/plain\">\n<key name=\"b\"\n encoding=\"application/x-base64\"></key></key></r>", -101,
         "Missing required attribute 'size' in element 'key' on line 2"},
        {"<r><key name=\"x\"/></r>", -101, "Missing required attribute(s) in element 'key' on line 1"},
        {"<r><key name=\"x\" encoding=\"zip\"/></r>", -101, "Invalid value for attribute 'encoding' on line 1"},
        {"<r><key name=\"\" encoding=\"application/x-base64\" size=\"1\"><keydata>YW*j</keydata></key></r>", -101,
         "Data corruption detected in BASE64 encoded value"},
        {"<r><key name=\"\" encoding=\"text/plain\"><key name=\"a/b\" encoding=\"text/plain\"/></key></r>", -101,
         "Invalid key name"},
    };
    for (const auto &c : cases) {
        inst.write_file("etc/bad.xml", c.xml);
        // A new store for every case keeps a message from an earlier failure from satisfying the
        // check.
        auto s = fresh();
        EXPECT_EQ(c.rc, xs_load_from_file(s.get(), inst.path("etc/bad.xml").c_str(), 1)) << c.xml;
        if (c.message) {
            EXPECT_NE(nullptr, strstr(s->message, c.message)) << s->message;
        }
    }
    auto s = fresh();
    // A file that cannot be opened is a system error, -100, and not the -101 given for bad
    // content.
    EXPECT_EQ(-100, xs_load_from_file(s.get(), inst.path("etc/missing.xml").c_str(), 1));
}

TEST_F(XsFile, MergeWithoutClear)
{
    auto s = fresh();
    xs_set_string(s.get(), "/Keep", "1");
    xs_set_string(s.get(), "/Over", "old");
    auto f = fresh();
    // This file holds only /Over, so /Keep can survive the first load only by staying in the
    // store.
    xs_set_string(f.get(), "/Over", "new");
    ASSERT_EQ(0, xs_save_to_file(f.get(), file.c_str()));
    ASSERT_EQ(0, xs_load_from_file(s.get(), file.c_str(), 0));
    EXPECT_EQ("1", get_string(s.get(), "/Keep"));
    EXPECT_EQ("new", get_string(s.get(), "/Over"));
    ASSERT_EQ(0, xs_load_from_file(s.get(), file.c_str(), 1));
    // The same file loaded with clearing drops the key that it does not mention.
    EXPECT_EQ("<-3>", get_string(s.get(), "/Keep"));
}

TEST_F(XsFile, LinkedSubtreeLivesInItsOwnFile)
{
    auto s = fresh();
    xs_set_string(s.get(), "/VTUX/Ext/Child", "c");
    xs_set_string(s.get(), "/VTUX/Ext", "own");
    ASSERT_EQ(0, xs_save_to_file(s.get(), file.c_str())); // learns the settings folder
    ASSERT_EQ(0, xs_set_link(s.get(), "/VTUX/Ext", "ext.xml"));
    ASSERT_EQ(0, xs_save_to_file(s.get(), file.c_str()));
    std::string main = vt_test::TempInstall::read_file(file);
    std::string ext = vt_test::TempInstall::read_file(inst.path("etc/ext.xml"));
    // The main file keeps the linked key with its link attribute, while the children are written
    // only to the linked file.
    EXPECT_EQ(std::string::npos, main.find("Child"));
    EXPECT_NE(std::string::npos, main.find("link=\"ext.xml\""));
    EXPECT_NE(std::string::npos, ext.find("Child"));
    xmlnode *n = nullptr;
    ASSERT_EQ(0, xs_path_get(s.get(), "/VTUX/Ext/Child", &n)) << "children are put back after the save";

    auto back = fresh();
    ASSERT_EQ(0, xs_load_from_file(back.get(), file.c_str(), 1)) << back->message;
    EXPECT_EQ("c", get_string(back.get(), "/VTUX/Ext/Child"));
    EXPECT_EQ("own", get_string(back.get(), "/VTUX/Ext"));
    ASSERT_EQ(0, xs_path_get(back.get(), "/VTUX/Ext", &n));
    EXPECT_STREQ("ext.xml", n->link);

    // With the linked file gone the whole load fails; the key is not quietly loaded without its
    // children.
    unlink(inst.path("etc/ext.xml").c_str());
    auto missing = fresh();
    EXPECT_EQ(-101, xs_load_from_file(missing.get(), file.c_str(), 1));
    EXPECT_NE(nullptr, strstr(missing->message, "Failed to load external link"));
}

TEST_F(XsFile, LinkTargetsStayInTheSettingsFolder)
{
    auto s = fresh();
    xs_set_string(s.get(), "/K", "");
    ASSERT_EQ(0, xs_save_to_file(s.get(), file.c_str()));
    // The second target enters a subfolder first and then climbs out of the settings folder, so
    // looking only at how a path begins would not catch it.
    const char *refused[] = {"../x.xml", "sub/../../x.xml", "/tmp/x.xml", "", "a\x01.xml"};
    for (const char *t : refused)
        EXPECT_EQ(-1, xs_set_link(s.get(), "/K", t)) << t;
    // An absolute path is accepted when it lies inside the settings folder: the place counts, not
    // the form.
    EXPECT_EQ(0, xs_set_link(s.get(), "/K", (inst.path("etc") + "/abs.xml").c_str()));
    // The target is acceptable here, so -3 reports the missing key.
    EXPECT_EQ(-3, xs_set_link(s.get(), "/None", "x.xml"));

    // A hand-written file cannot reach outside either, nor through a symbolic link.
    inst.write_file("outside.xml", "<r><key name=\"\" encoding=\"text/plain\"><key name=\"Secret\" encoding=\"text/plain\"/></key></r>");
    ASSERT_EQ(0, symlink(inst.path("outside.xml").c_str(), inst.path("etc/sym.xml").c_str()));
    ASSERT_EQ(0, mkdir(inst.path("etc/d").c_str(), 0700));
    // This link leads from inside etc back to the install root, so d/up/outside.xml names the
    // outside file without any ".." in its text.
    ASSERT_EQ(0, symlink(inst.path("").c_str(), inst.path("etc/d/up").c_str()));
    const char *targets[] = {"../outside.xml", "sym.xml", "d/up/outside.xml"};
    for (const char *t : targets) {
        inst.write_file("etc/vtsettings.xml", std::string("<r><key name=\"\" encoding=\"text/plain\"><key name=\"L\" encoding=\"text/plain\" link=\"") +
                                                  t + "\"/></key></r>");
        auto l = fresh();
        EXPECT_EQ(-101, xs_load_from_file(l.get(), file.c_str(), 1)) << t;
        // Besides failing, the load must leave nothing from the outside file in the store.
        EXPECT_EQ("<-3>", get_string(l.get(), "/L/Secret")) << t;
    }
}

TEST_F(XsFile, LinkCyclesAreRefused)
{
    inst.write_file("etc/vtsettings.xml",
                    "<r><key name=\"\" encoding=\"text/plain\"><key name=\"L\" encoding=\"text/plain\" link=\"a.xml\"/></key></r>");
    // The main file links to a.xml, which links back to the main file; following the links without
    // a check would never end.
    inst.write_file("etc/a.xml",
                    "<r><key name=\"\" encoding=\"text/plain\"><key name=\"M\" encoding=\"text/plain\" link=\"vtsettings.xml\"/></key></r>");
    auto s = fresh();
    EXPECT_EQ(-101, xs_load_from_file(s.get(), file.c_str(), 1));
    EXPECT_NE(nullptr, strstr(s->message, "cycle")) << s->message;

    // A link naming the main file would overwrite it with the subtree: it is
    // refused when made, and a loaded one is never saved over the main file.
    auto t = fresh();
    xs_set_string(t.get(), "/L/Child", "x");
    ASSERT_EQ(0, xs_save_to_file(t.get(), file.c_str()));
    EXPECT_EQ(-1, xs_set_link(t.get(), "/L", "vtsettings.xml"));
    xmlnode *l = nullptr;
    ASSERT_EQ(0, xs_path_get(t.get(), "/L", &l));
    // Set directly on the node to get past the check in xs_set_link, giving the state that a
    // loaded file could bring. The node gets a heap copy of its own, not a pointer to a literal.
    l->link = strdup("vtsettings.xml");
    // The save reports the cycle but still writes the main file, with the link attribute in place.
    EXPECT_EQ(-101, xs_save_to_file(t.get(), file.c_str()));
    EXPECT_NE(nullptr, strstr(t->message, "cycle")) << t->message;
    EXPECT_NE(std::string::npos, vt_test::TempInstall::read_file(file).find("link=\"vtsettings.xml\""))
        << "the main file itself is written";
}

TEST_F(XsFile, LinkTargetsMustBeSettingsFilesThatCanBeSaved)
{
    auto s = fresh();
    xs_set_string(s.get(), "/K", "");
    ASSERT_EQ(0, xs_save_to_file(s.get(), file.c_str()));
    inst.write_file("etc/vtkey", "0123456789");
    inst.write_file("etc/products.xml", "<?xml version=\"1.0\"?>\n<products/>\n");
    // The declaration and comment before the root element make sure that an existing settings file
    // is still recognized when its root is not the first thing in it.
    inst.write_file("etc/other.xml", "<?xml version=\"1.0\"?>\n<!-- x -->\n<vtsettings version=\"1.0\"></vtsettings>\n");
    ASSERT_EQ(0, mkdir(inst.path("etc/sub").c_str(), 0700));
    // The name has the right suffix, so only a check of the file type can refuse it.
    ASSERT_EQ(0, mkdir(inst.path("etc/dir.xml").c_str(), 0700));
    struct Case {
        const char *target;
        int rc;
    } cases[] = {
        {"vtkey", -1},            // the secret-encoding key, not a settings file
        {"products.xml", -1},     // an XML file of another kind
        {"dir.xml", -1},          // not a file
        {"nosuchdir/f.xml", -1},  // its folder does not exist
        {"f.txt", -1},            // no settings suffix
        {"vtsettings.xml", -1},   // the main file
        {"new.xml", 0},
        {"sub/new.xml", 0},
        {"other.xml", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.rc, xs_set_link(s.get(), "/K", c.target)) << c.target;
    // Refusing a target must not alter the file that it names.
    EXPECT_EQ("0123456789", vt_test::TempInstall::read_file(inst.path("etc/vtkey")));
}

TEST_F(XsFile, FailedSaveLeavesNothingBehind)
{
    auto s = fresh();
    xs_set_string(s.get(), "/K", "v");
    EXPECT_EQ(-100, xs_save_to_file(s.get(), inst.path("nodir/vtsettings.xml").c_str()));
    std::string dir = inst.path("ro");
    // Mode 0500 forbids creating files but still allows listing, which the final check relies on.
    ASSERT_EQ(0, mkdir(dir.c_str(), 0500));
    // Root would write into the read-only folder: the save runs in a child
    // that the mode bits hold like anyone else.
    EXPECT_EQ(0, vt_test::in_child([&] {
        // A separate exit code tells a failed setup (2) from a save that returned the wrong result
        // (1).
        if (!vt_test::drop_file_mode_override())
            return 2;
        return xs_save_to_file(s.get(), (dir + "/vtsettings.xml").c_str()) == -100 ? 0 : 1;
    }));
    // An empty folder shows that no temporary file was left over from the failed save.
    EXPECT_TRUE(list_dir(dir).empty());
}

TEST_F(XsFile, FailedLinkSaveKeepsItsOldFileAndSavesTheRest)
{
    auto s = fresh();
    xs_set_string(s.get(), "/K", "v");
    xs_set_string(s.get(), "/L/C", "x");
    ASSERT_EQ(0, mkdir(inst.path("etc/sub").c_str(), 0700));
    ASSERT_EQ(0, xs_save_to_file(s.get(), file.c_str()));
    ASSERT_EQ(0, xs_set_link(s.get(), "/L", "sub/x.xml"));
    ASSERT_EQ(0, xs_save_to_file(s.get(), file.c_str()));
    // The linked file can no longer be replaced.
    ASSERT_EQ(0, rename(inst.path("etc/sub/x.xml").c_str(), inst.path("etc/x-old.xml").c_str()));
    // A folder now stands where the linked file was, and a file cannot be renamed over a folder,
    // so replacing it fails even for root.
    ASSERT_EQ(0, mkdir(inst.path("etc/sub/x.xml").c_str(), 0700));
    xs_set_string(s.get(), "/K", "changed");
    xs_set_string(s.get(), "/L/C", "lost for now");
    // One linked file that fails turns the result into -101, but the main file is still brought up
    // to date, as the check for "changed" shows.
    EXPECT_EQ(-101, xs_save_to_file(s.get(), file.c_str()));
    EXPECT_NE(nullptr, strstr(s->message, "x.xml")) << s->message;
    EXPECT_NE(std::string::npos, vt_test::TempInstall::read_file(file).find("changed"));
    for (const std::string &d : {std::string("etc"), std::string("etc/sub")})
        for (const auto &n : list_dir(inst.path(d)))
            EXPECT_EQ(std::string::npos, n.find(".vtregd_tmp_")) << n;
    // Once it can be written again, the next save brings it up to date.
    ASSERT_EQ(0, rmdir(inst.path("etc/sub/x.xml").c_str()));
    // No key is set again before this save, so the value has to have stayed in the store through
    // the failed one.
    EXPECT_EQ(0, xs_save_to_file(s.get(), file.c_str()));
    EXPECT_NE(std::string::npos, vt_test::TempInstall::read_file(inst.path("etc/sub/x.xml")).find("lost for now"));
}

// A process killed at any moment of a save leaves either the old or the new file.
TEST_F(XsFile, KillDuringSaveLeavesALoadableFile)
{
    auto s = fresh();
    xs_set_string(s.get(), "/Gen", "0");
    // Puts a complete file in place first, so a child killed before its first save still leaves
    // something to load.
    ASSERT_EQ(0, xs_save_to_file(s.get(), file.c_str()));
    for (int round = 0; round < 20; ++round) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child never leaves its endless loop and ends only by the signal, so it cannot
            // run on into the rest of the tests, and its store needs no owner.
            xs_store *c = xs_alloc();
            std::string big(4000, 'v');
            // About 1.2 MB of values (300 times 4000 bytes) makes a save last long enough for the
            // kill to land inside it.
            for (int i = 0; i < 300; ++i)
                xs_set_string(c, ("/Bulk/" + std::to_string(i)).c_str(), big.c_str());
            for (int gen = 1;; ++gen) {
                xs_set_string(c, "/Gen", std::to_string(gen).c_str());
                xs_save_to_file(c, file.c_str());
            }
        }
        // Let the child get into its save loop, then kill it mid-flight.
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(5 + round * 3);
        while (std::chrono::steady_clock::now() < until) {
        }
        kill(pid, SIGKILL);
        int status;
        // Waiting for the child makes sure that it is gone before the file is read.
        waitpid(pid, &status, 0);
        auto l = fresh();
        ASSERT_EQ(0, xs_load_from_file(l.get(), file.c_str(), 1)) << "round " << round << ": " << l->message;
        // Any generation will do, since the kill decides which save was the last to finish; the
        // key only has to exist.
        EXPECT_NE("<-3>", get_string(l.get(), "/Gen"));
    }
}

} // namespace
