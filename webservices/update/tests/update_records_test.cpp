/*
 * Checks how update records are read, named and written for both protocols, without a server or a
 * library handle. Index lines, versions.id and install lists go in as text, and the tests compare
 * the parsed fields or the exact refusal code. Naming starts from a location, whose folder, key,
 * id and type decide the remote and local paths that name_file or name_file_v2 gives a file. The
 * round-trip tests join these steps: they build a location, name a file in it, format the install
 * list and parse it back. Tables hold bad input next to good, so a changed limit or code shows up
 * as one failing row.
 */
#include "webservices/update/update_records.h"

#include <vt_test/temp_install.h>
#include <vtux/md5.h>

#include <gtest/gtest.h>

#include <string>

using namespace vt_update;

namespace {

// Mixes lower and upper case, so the parsers must accept both and hand the digits back unchanged.
const std::string kMd5 = "0123456789abcdef0123456789ABCDEF";

// Each folder step counts as a whole: "a..b/c" passes because ".." is only part of a name, while
// "..", "." and empty steps are refused wherever they stand. Absolute paths and control
// characters, 0x7f included, are refused as well.
TEST(UpdateNames, OutsideNamesAreCheckedBeforeUse)
{
    struct Case {
        const char *name;
        bool ok;
    } cases[] = {
        {"a/b.txt", true},    {"system/x", true}, {"a..b/c", true}, {"/etc/passwd", false}, {"../x", false},
        {"a/../../x", false}, {"a/./x", false},   {"a//x", false},  {"a/", false},          {"", false},
        {"a\x01x", false},    {"a\nb", false},    {"a\x7f", false}, {"..", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(safe_relative_path(c.name), c.ok) << c.name;
    // The length is given because a plain C string would end at the zero byte and be tested as the
    // harmless name "a".
    EXPECT_FALSE(safe_relative_path(std::string("a\0b", 3)));
}

TEST(UpdateIndex, VersionsDatLines)
{
    struct Case {
        std::string line;
        // 0 means a parsed line, 1 a line too short to be an entry, which is skipped, and -1 a
        // malformed one. The later columns count only where the result is 0.
        int result;
        char sign;
        const char *path;
        int size;
    } cases[] = {
        {"+ " + kMd5 + " a/b.txt 10\n", 0, '+', "a/b.txt", 10},
        {"*x " + kMd5 + " system/x 3\n", 0, '*', "system/x", 3},
        {"- " + kMd5 + " gone 0\n", 0, '-', "gone", 0},
        {"0 " + kMd5 + " y 7", 0, '0', "y", 7},
        {std::string(30, 'x') + "\n", 1, 0, "", 0},              // 31 characters: skipped
        {"+ " + kMd5 + "0 a 1\n", -1, 0, "", 0},                 // 33-character MD5
        {"+ " + kMd5 + " a\n", -1, 0, "", 0},                    // no third blank
        {"? " + kMd5 + " a 1\n", -1, 0, "", 0},                  // unknown sign
        {"+ " + std::string(31, 'a') + "g a 1\n", -1, 0, "", 0}, // not hexadecimal
    };
    for (const auto &c : cases) {
        // A new record for each row, so no field can pass on a value left from the row before.
        IndexLine out;
        EXPECT_EQ(parse_versions_dat_line(c.line, out), c.result) << c.line;
        if (c.result == 0) {
            EXPECT_EQ(out.sign, c.sign);
            EXPECT_EQ(out.path, c.path);
            EXPECT_EQ(out.size, c.size);
        }
    }
}

TEST(UpdateIndex, PatchLines)
{
    // The two MD5s differ in digits and case, so swapped or case-folded fields would fail the
    // comparison.
    const std::string from(32, 'a'), to = "ABCDEF0123456789ABCDEF0123456789";
    PatchLine p;
    // The third field packs three values: 32 digits, a dash, 32 digits, a dash, then the name. The
    // name therefore starts 66 characters in and is a bare file name without folders.
    ASSERT_TRUE(parse_patch_line("* " + kMd5 + " " + from + "-" + to + "-b.txt 20\n", p));
    EXPECT_EQ(p.from_md5, from);
    EXPECT_EQ(p.to_md5, to);
    EXPECT_EQ(p.name, "b.txt");
    EXPECT_EQ(p.size, 20);
    // Each line differs from the good one in a single field or separator. The record p is reused,
    // as only the return value matters here.
    for (const std::string &bad : {"+ " + kMd5 + " " + from + "-" + to + "-b.txt 20", // sign not '*'
                                   "* " + kMd5 + " " + from + "-" + to + "-a/b 20",   // a folder in the name
                                   "* " + kMd5 + " " + from + "-" + to + "-.. 20",    // climbs out
                                   "* " + kMd5 + " " + from + to + "-b.txt 20",       // no "-" between MD5s
                                   "* " + kMd5 + " " + from + "-" + to + "- 20",      // empty name
                                   "* " + kMd5 + " x-y-z 20"})
        EXPECT_FALSE(parse_patch_line(bad, p)) << bad;
}

// One location is renamed step by step: changing its id or type takes effect at the next name_file
// call, so the blocks below depend on their order.
TEST(UpdateIndex, LocalAndRemoteNames)
{
    vt_test::TempInstall tmp;
    Layout layout;
    const std::string sysdir = tmp.path("sys");
    // The layout keeps only the pointer, so sysdir must outlive every use of the layout.
    layout.system_dir = sysdir.c_str();
    auto loc = make_location("loc", nullptr, tmp.path("cache").c_str(), 1, layout);
    ASSERT_TRUE(loc);
    char key[33] = {};
    // The key is the MD5 of the three bytes of the remote name, without the terminator. The buffer
    // has 33 bytes for 32 digits and a closing zero.
    MD5Buffer("loc", 3, key);
    EXPECT_EQ(loc->key, key);
    EXPECT_EQ(loc->dat_upd, tmp.path("cache") + "/versions.dat." + loc->key + ".upd");
    EXPECT_EQ(loc->pdat_gz, tmp.path("cache") + "/patches.dat." + loc->key + ".gz");

    UpdFile f;
    f.md5 = kMd5;
    // With id 0 the remote folder is plain "loc", and an ordinary file goes under "avx/". Locally
    // that folder does not appear, and the download and backup names are the target plus a suffix.
    ASSERT_TRUE(name_file(f, "a/b.txt", *loc, layout));
    EXPECT_EQ(*f.remote, "loc/avx/a/b.txt.gzip");
    EXPECT_EQ(f.target, tmp.path("cache") + "/a/b.txt");
    EXPECT_EQ(f.download, f.target + ".gzip");
    EXPECT_EQ(f.bak2, f.target + ".bak2");
    EXPECT_EQ(f.base, "b.txt");
    EXPECT_TRUE(f.local_md5.empty());

    // From here on the id becomes part of the remote folder: "loc" turns into "loc_12".
    loc->id = 12;
    UpdFile s;
    s.md5 = kMd5;
    // The "system/" prefix is taken off the path and kept as a flag. The remote name still has the
    // prefix but no "avx/", and the target moves to the layout's system folder.
    ASSERT_TRUE(name_file(s, "system/x", *loc, layout));
    EXPECT_EQ(s.system, 1);
    EXPECT_EQ(s.path, "x");
    EXPECT_EQ(*s.remote, "loc_12/system/x.gzip");
    EXPECT_EQ(s.target, sysdir + "/x");

    // Type 2 switches the remote names to the repository, where a file is found by its MD5 instead
    // of its folder.
    loc->type = 2;
    UpdFile r;
    // Starts with letters so that the upper-casing shows: "abcd" becomes the folders A/B/C/D,
    // while the MD5 inside the file name keeps its case.
    r.md5 = "abcd" + kMd5.substr(4);
    ASSERT_TRUE(name_file(r, "a/c.bin", *loc, layout));
    EXPECT_EQ(*r.remote, "v2/repository/A/B/C/D/c.bin." + r.md5 + ".gzip");
    // The folder-based name can still be derived for the same record, although its remote name now
    // points into the repository.
    EXPECT_EQ(classic_remote_path(r, *loc), "loc_12/avx/a/c.bin.gzip");

    Layout mirror;
    // A mirror keeps the server's tree: versions.id sits under the remote name without a key, and
    // a file's target is the compressed repository file itself.
    mirror.mirror = mirror.repository = true;
    auto mloc = make_location("loc", nullptr, tmp.path("m").c_str(), 0, mirror);
    ASSERT_TRUE(mloc);
    EXPECT_EQ(mloc->id_path, tmp.path("m") + "/loc/versions.id");
    UpdFile m;
    m.md5 = r.md5;
    ASSERT_TRUE(name_file(m, "a/c.bin", *mloc, mirror));
    EXPECT_EQ(m.target, tmp.path("m") + "/v2/repository/A/B/C/D/c.bin." + r.md5 + ".gzip");
    // The temporary name replaces ".gzip" instead of following it.
    EXPECT_EQ(m.tmp1, tmp.path("m") + "/v2/repository/A/B/C/D/c.bin." + r.md5 + ".tmp.1");

    UpdFile bad;
    bad.md5 = kMd5;
    EXPECT_FALSE(name_file(bad, "../../etc/x", *loc, layout));
    // Once the prefix is removed nothing is left to name, so a bare "system/" is refused like a
    // path that climbs out.
    EXPECT_FALSE(name_file(bad, "system/", *loc, layout));
}

TEST(UpdateIndex, VersionsIdResults)
{
    // The MD5 value runs on after its 32 digits; the check of id.md5 below shows that only those
    // 32 are kept.
    const std::string ok = "<v><all><id value=\"7\"/><md5 value=\"" + kMd5 +
                           "EXTRA\"/></all><sig>QUJD</sig>"
                           "<type val=\"2\"/></v>";
    struct Case {
        std::string xml;
        int result;
    } cases[] = {
        {"<v><all>", -3},
        {"", -3},
        {"<v/>", -5},
        {"<v><all/></v>", -6},
        {"<v><all><id/></all></v>", -7},
        {"<v><all><id value=\"1\"/></all></v>", -8},
        {"<v><all><id value=\"1\"/><md5/></all></v>", -9},
        {"<v><all><id value=\"1\"/><md5 value=\"x\"/></all></v>", -10},
        {"<v><all><id value=\"1\"/><md5 value=\"x\"/></all><sig/></v>", -11},
        {ok, 0},
    };
    for (const auto &c : cases) {
        VersionsId id;
        EXPECT_EQ(parse_versions_id(c.xml, true, id), c.result) << c.xml;
    }
    VersionsId id;
    ASSERT_EQ(parse_versions_id(ok, false, id), 0);
    EXPECT_EQ(id.id, 7);
    EXPECT_EQ(id.md5, kMd5);
    EXPECT_EQ(id.sig, "QUJD");
    EXPECT_EQ(id.type, 0); // no "Server" header seen
    // The same text and the same record; only the flag changed, and now the type is taken from the
    // XML.
    ASSERT_EQ(parse_versions_id(ok, true, id), 0);
    EXPECT_EQ(id.type, 2);
    // A failed parse is not undone: the id was already overwritten when the missing md5 ended it,
    // while the md5 keeps its old value. After an error the record is a mix of old and new.
    VersionsId partial{5, "old", "oldsig", 0};
    EXPECT_EQ(parse_versions_id("<v><all><id value=\"9\"/></all></v>", true, partial), -8);
    EXPECT_EQ(partial.id, 9);
    EXPECT_EQ(partial.md5, "old");
}

TEST(UpdateInstallList, HandBuiltTextIsRead)
{
    // Written by hand, not by format_install_list, so that reader and writer cannot share a
    // mistake. It has the line breaks and the blank before ">" that the writer's layout also uses.
    const std::string text = "<?xml version=\"1.0\"?>\n<VTUpdateV1>\n"
                             " <l remoteLocation=\"r\" md5=\"" +
                             kMd5 +
                             "\" path=\"/c/d\" id=\"3\" >\n"
                             "  <f sign=\"+\" md5=\"" +
                             kMd5 +
                             "\" path=\"system/a/b\" />\n"
                             "  <f sign=\"-\" md5=\"" +
                             kMd5 +
                             "\" path=\"old\" />\n"
                             " </l>\n</VTUpdateV1>\n";
    std::vector<ListedLocation> out;
    ASSERT_EQ(parse_install_list(text, out), 0);
    // ASSERT, because the lines below index into the vector and must not run when it is empty.
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(*out[0].remote, "r");
    EXPECT_EQ(out[0].path, "/c/d");
    ASSERT_EQ(out[0].files.size(), 2u);
    // The reader returns the path with its "system/" prefix; splitting it off is left to
    // name_file.
    EXPECT_EQ(out[0].files[0].path, "system/a/b");
    EXPECT_EQ(out[0].files[1].sign, '-');
}

TEST(UpdateInstallList, RefusedEntries)
{
    // Wraps one location and its files, so a row spells out only the attributes it is about.
    auto list = [](const std::string &l, const std::string &f) {
        return "<VTUpdateV1><l " + l + ">" + f + "</l></VTUpdateV1>";
    };
    // Has no remoteLocation, and the last row succeeds with it, so that attribute is optional
    // while md5 and path are not.
    const std::string good_l = "md5=\"" + kMd5 + "\" path=\"/c\"";
    struct Case {
        std::string xml;
        // -3 is text that is not XML, -1113 a bad location and -1111 a bad file entry. An md5 of
        // "../x" is refused too, since anything but a real MD5 must not pass as one.
        int result;
    } cases[] = {
        {"<VTUpdateV1", -3},
        {list("path=\"/c\"", ""), -1113},
        {list("md5=\"" + kMd5 + "\"", ""), -1113},
        {list("md5=\"../x\" path=\"/c\"", ""), -1113},
        {list(good_l, "<f md5=\"" + kMd5 + "\" path=\"a\"/>"), -1111},
        {list(good_l, "<f sign=\"x\" md5=\"" + kMd5 + "\" path=\"a\"/>"), -1111},
        {list(good_l, "<f sign=\"\" md5=\"" + kMd5 + "\" path=\"a\"/>"), -1111},
        {list(good_l, "<f sign=\"+\" md5=\"" + kMd5 + "\" path=\"../../etc/x\"/>"), -1111},
        {list(good_l, "<f sign=\"+\" md5=\"" + kMd5 + "\" path=\"/etc/x\"/>"), -1111},
        {list(good_l, "<f sign=\"+\" md5=\"" + kMd5 + "\" path=\"a\"/>"), 0},
    };
    for (const auto &c : cases) {
        std::vector<ListedLocation> out;
        EXPECT_EQ(parse_install_list(c.xml, out), c.result) << c.xml;
        if (c.result != 0) {
            // Also holds for the -1111 rows, where the location was fine and only its file was
            // bad: a refused list hands out nothing at all.
            EXPECT_TRUE(out.empty());
        }
    }
}

TEST(UpdateInstallList, MalformedUtf8IsRefusedBeforeParsing)
{
    // Stops inside the open path attribute; each ending supplies the rest of the path and the
    // closing tags.
    const std::string head =
        "<VTUpdateV1><l md5=\"" + kMd5 + "\" path=\"/c\"><f sign=\"+\" md5=\"" + kMd5 + "\" path=\"";
    std::vector<ListedLocation> out;
    // A correct two-byte character passes and comes back byte for byte, so the check does not
    // simply refuse everything outside ASCII.
    EXPECT_EQ(parse_install_list(head + "caf\xc3\xa9\"/></l></VTUpdateV1>", out), 0);
    EXPECT_EQ(out[0].files[0].path, "caf\xc3\xa9");
    // In turn: a lead byte with nothing after it, an overlong form of "/", a stray lead byte after
    // the root element, a surrogate half (U+D800), and a value above U+10FFFF. All give -3, the
    // code for malformed XML.
    for (const char *bad : {"\xe3\"/></l></VTUpdateV1>", "\xc0\xaf\"/></l></VTUpdateV1>", "x\"/></l></VTUpdateV1>\xe3",
                            "\xed\xa0\x80\"/></l></VTUpdateV1>", "\xf5\x80\x80\x80\"/></l></VTUpdateV1>"})
        EXPECT_EQ(parse_install_list(head + bad, out), -3) << bad;
    VersionsId id;
    // versions.id is held to the same rule, even where the stray byte stands outside the elements
    // that are read.
    EXPECT_EQ(parse_versions_id("<v><all><id value=\"1\"/></all>\xe3</v>", true, id), -3);
}

TEST(UpdateInstallList, WrittenWithEscapingAndReadBack)
{
    vt_test::TempInstall tmp;
    std::list<std::unique_ptr<UpdLocation>> locations;
    Layout layout;
    // Holds all five characters that XML escapes in attributes, so a single one left raw would
    // break the text or the comparison below.
    const std::string dir = tmp.path("a\"b&<c>'");
    locations.push_back(make_location("r\"&<", nullptr, dir.c_str(), 1, layout));
    locations.back()->id = 4;
    auto f = std::make_unique<UpdFile>();
    f->sign = '+';
    f->md5 = kMd5;
    // The record must be named before it is moved into the list, as f is empty afterwards.
    ASSERT_TRUE(name_file(*f, "system/s&t", *locations.back(), layout));
    locations.back()->install.push_back(std::move(f));

    std::string text = format_install_list(locations);
    EXPECT_NE(text.find("remoteLocation=\"r&quot;&amp;&lt;\""), std::string::npos) << text;
    // The "system/" prefix that name_file took off is written back, so the list can be named again
    // later without a separate flag.
    EXPECT_NE(text.find("  <f sign=\"+\" md5=\"" + kMd5 + "\" path=\"system/s&amp;t\" />\n"), std::string::npos);
    // The closing tag with its newline has 14 characters, so this proves that nothing follows it.
    EXPECT_EQ(text.rfind("</VTUpdateV1>\n"), text.size() - 14);

    std::vector<ListedLocation> out;
    ASSERT_EQ(parse_install_list(text, out), 0);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(*out[0].remote, "r\"&<");
    EXPECT_EQ(out[0].path, dir);
    // A location's md5 attribute is its key, the MD5 of the remote name, and not a checksum of its
    // files.
    EXPECT_EQ(out[0].md5, locations.back()->key);
    ASSERT_EQ(out[0].files.size(), 1u);
    EXPECT_EQ(out[0].files[0].path, "system/s&t");
}

} // namespace

namespace {

// The parser judges only the form of the two extra numbers; their range is left to the record.
// Component 33 therefore parses with 0 here, although name_file_v2 refuses it. At most nine digits
// are taken, leading zeros included, which keeps every value within a 32-bit int.
TEST(UpdateIndexV2, VersionsListLines)
{
    struct Case {
        std::string line;
        int result;
        const char *path;
        int audience, component;
    } cases[] = {
        {"+ " + kMd5 + " a/b.txt 10 2 7\n", 0, "a/b.txt", 2, 7},
        {"* " + kMd5 + " x 3 0 32", 0, "x", 0, 32},
        {"- " + kMd5 + " x 3 4 33\n", 0, "x", 4, 33},  // out of range: the record refuses it
        {std::string(30, 'x') + "\n", 1, "", 0, 0},    // 31 characters: skipped
        {"+ " + kMd5 + " a 10 2\n", -1, "", 0, 0},     // four blanks
        {"+ " + kMd5 + " a 10 two 1\n", -1, "", 0, 0}, // audience not decimal
        {"+ " + kMd5 + " a 10 1 1x\n", -1, "", 0, 0},  // component not decimal
        {"+ " + kMd5 + " a 10 1 000000007\n", 0, "a", 1, 7},
        {"+ " + kMd5 + " a 10 1 0000000007\n", -1, "", 0, 0}, // ten digits
        {"+ " + kMd5 + " a 10 1 -7\n", 0, "a", 1, -7},        // a sign is a number; the record judges it
        {"+ " + kMd5 + " a 10 1 +7\n", -1, "", 0, 0},
        {"+ " + kMd5 + " a 10 1 \n", -1, "", 0, 0},                  // no component
        {"? " + kMd5 + " a 10 1 1\n", -1, "", 0, 0},                 // unknown sign
        {"+ " + std::string(31, 'a') + "g a 1 0 1\n", -1, "", 0, 0}, // not hexadecimal
    };
    for (const auto &c : cases) {
        IndexLineV2 out;
        EXPECT_EQ(parse_versions_dat_line_v2(c.line, out), c.result) << c.line;
        // Fields are compared only for parsed lines, so the values in the refused rows are
        // fillers.
        if (c.result == 0) {
            EXPECT_EQ(out.path, c.path);
            EXPECT_EQ(out.audience, c.audience);
            EXPECT_EQ(out.component, c.component);
        }
    }
}

TEST(UpdateIndexV2, LocationAndFileNames)
{
    vt_test::TempInstall tmp;
    const std::string id = "0123456789abcdef0123456789ABCDEF";
    const std::string name = v2_location_name(id);
    // The first twelve digits become three folders of four, followed by the whole id again. An id
    // of 31 digits gives an empty name, not a shortened one.
    EXPECT_EQ(name, "v2/locations/0123/4567/89ab/" + id);
    EXPECT_EQ(v2_location_name(id.substr(1)), "");
    std::optional<std::string> components[kComponents];
    const std::string dir = tmp.path("cache"), c5 = tmp.path("five");
    // Components are numbered from 1 and the array from 0, so index 4 is component 5.
    components[4] = c5;
    auto loc = make_location_v2(name, "web", nullptr, dir.c_str(), components, 1, 0, 0, false);
    ASSERT_TRUE(loc);
    char key[33] = {};
    // The key covers the location name alone; the relative web path "web" has no part in it.
    MD5Buffer(name.data(), name.size(), key);
    EXPECT_EQ(loc->key, key);
    EXPECT_EQ(loc->dat_path, dir + "/versions.dat." + loc->key);
    EXPECT_EQ(loc->dat_gz, dir + "/versions." + loc->key + ".gzip");
    EXPECT_EQ(loc->pdat_received(), dir + "/patches.dat." + loc->key + ".gz");

    UpdFile f;
    f.md5 = "abcd" + kMd5.substr(4);
    f.component = 5;
    // The target lies in the folder of the file's component, not in the location's own folder,
    // which holds the index files. The remote name gets "web/" in front of the repository path.
    ASSERT_TRUE(name_file_v2(f, "a/c.bin", *loc, false));
    EXPECT_EQ(f.target, c5 + "/a/c.bin");
    EXPECT_EQ(f.bak2, c5 + "/a/c.bin.bak2");
    EXPECT_EQ(*f.remote, "web/v2/repository/A/B/C/D/c.bin." + f.md5 + ".gzip");
    // Three different reasons: 0 is below the first component, 4 is a valid number but no folder
    // was set for it, and 33 is above the highest, 32.
    for (int component : {0, 4, 33}) {
        UpdFile bad = f;
        bad.component = component;
        EXPECT_FALSE(name_file_v2(bad, "a/c.bin", *loc, false)) << component;
    }
    UpdFile loud = f;
    // One above the highest audience, 4. The copied record is valid otherwise, so this alone
    // causes the refusal.
    loud.audience = 5;
    EXPECT_FALSE(name_file_v2(loud, "a/c.bin", *loc, false));
    EXPECT_FALSE(name_file_v2(f, "../c.bin", *loc, false));

    auto mirror = make_location_v2(name, nullptr, nullptr, dir.c_str(), components, 0, 0, 0, true);
    ASSERT_TRUE(mirror);
    // Mirror index names contain the id, and a new location with id 0 starts as versions_0.
    EXPECT_EQ(mirror->dat_path, dir + "/" + name + "/versions_0.gzip");
    mirror->id = 7;
    // Changing the id does not rename anything by itself; the index names have to be built again,
    // after which they say 7.
    name_index_v2(*mirror, true);
    EXPECT_EQ(mirror->dat_upd, dir + "/" + name + "/versions_7.gzip.upd");
    EXPECT_EQ(mirror->dat_gz, dir + "/" + name + "/versions_7.upd");
    EXPECT_EQ(mirror->pdat_received(), dir + "/" + name + "/patches_7.gzip.upd");
    EXPECT_EQ(mirror->pdat_plain(), dir + "/" + name + "/patches_7.upd");
    // The same record is named again for the mirror. The component folder no longer matters: the
    // target follows the repository path below dir, and without a relative web path the remote
    // name has no prefix.
    ASSERT_TRUE(name_file_v2(f, "a/c.bin", *mirror, true));
    EXPECT_EQ(f.target, dir + "/v2/repository/A/B/C/D/c.bin." + f.md5 + ".gzip");
    EXPECT_EQ(*f.remote, "v2/repository/A/B/C/D/c.bin." + f.md5 + ".gzip");

    std::optional<std::string> none[kComponents];
    // Outside a mirror, a location without a single component folder has nowhere to install to and
    // is not created.
    EXPECT_FALSE(make_location_v2(name, nullptr, nullptr, dir.c_str(), none, 0, 0, 0, false));
}

TEST(UpdateInstallListV2, HandBuiltTextIsRead)
{
    // The first location has every attribute and one file; the second leaves out relativeWebPath
    // and has no files, which is still a valid entry.
    const std::string text = "<?xml version=\"1.0\"?>\n<VTUpdateV2>\n"
                             " <l name=\"v2/locations/n\" md5=\"" +
                             kMd5 +
                             "\" localPath=\"/c/d\" id=\"3\" "
                             "relativeWebPath=\"web\" >\n"
                             "  <f sign=\"+\" md5=\"" +
                             kMd5 +
                             "\" path=\"a/b\" toWhomItApplies=\"2\" component=\"5\" />\n"
                             " </l>\n"
                             " <l name=\"v2/locations/m\" md5=\"" +
                             kMd5 +
                             "\" localPath=\"/e\" id=\"0\" >\n"
                             " </l>\n</VTUpdateV2>\n";
    std::vector<ListedLocationV2> out;
    ASSERT_EQ(parse_install_list_v2(text, out), 0);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].name, "v2/locations/n");
    EXPECT_EQ(*out[0].rel_web, "web");
    EXPECT_EQ(out[0].local_path, "/c/d");
    EXPECT_EQ(out[0].id, 3);
    ASSERT_EQ(out[0].files.size(), 1u);
    EXPECT_EQ(out[0].files[0].audience, 2);
    EXPECT_EQ(out[0].files[0].component, 5);
    // A missing attribute stays distinct from an empty one: the optional holds no value.
    EXPECT_FALSE(out[1].rel_web);
}

TEST(UpdateInstallListV2, RefusedEntries)
{
    auto list = [](const std::string &l, const std::string &f) {
        return "<VTUpdateV2><l " + l + ">" + f + "</l></VTUpdateV2>";
    };
    // Unlike in protocol 1, the name and a numeric id are required too. The first rows below drop
    // or spoil one attribute each.
    const std::string good_l = "name=\"n\" md5=\"" + kMd5 + "\" localPath=\"/c\" id=\"1\"";
    // Sign, MD5 and path are valid here, so a row built with this is judged by its audience and
    // component alone.
    auto file = [](const std::string &attrs) {
        return "<f sign=\"+\" md5=\"" + kMd5 + "\" path=\"a\" " + attrs + "/>";
    };
    struct Case {
        std::string xml;
        // The same three codes as for protocol 1. The rows fix the limits: audience 4 and
        // component 32 are accepted together, while audience 5 and components 0 and 33 are
        // refused, as is leaving either attribute out.
        int result;
    } cases[] = {
        {"<VTUpdateV2", -3},
        {list("md5=\"" + kMd5 + "\" localPath=\"/c\" id=\"1\"", ""), -1113},   // no name
        {list("name=\"n\" md5=\"" + kMd5 + "\" localPath=\"/c\"", ""), -1113}, // no id
        {list("name=\"n\" md5=\"" + kMd5 + "\" localPath=\"/c\" id=\"x\"", ""), -1113},
        {list("name=\"n\" md5=\"" + kMd5 + "\" id=\"1\"", ""), -1113}, // no localPath
        {list("name=\"n\" localPath=\"/c\" id=\"1\"", ""), -1113},     // no md5
        {list(good_l, file("toWhomItApplies=\"0\" component=\"33\"")), -1111},
        {list(good_l, file("toWhomItApplies=\"0\" component=\"0\"")), -1111},
        {list(good_l, file("toWhomItApplies=\"5\" component=\"1\"")), -1111},
        {list(good_l, file("toWhomItApplies=\"0\"")), -1111},
        {list(good_l, file("component=\"1\"")), -1111},
        {list(good_l, "<f sign=\"+\" md5=\"" + kMd5 + "\" path=\"../x\" toWhomItApplies=\"0\" component=\"1\"/>"),
         -1111},
        {list(good_l, "<f sign=\"x\" md5=\"" + kMd5 + "\" path=\"a\" toWhomItApplies=\"0\" component=\"1\"/>"), -1111},
        {list(good_l, file("toWhomItApplies=\"4\" component=\"32\"")), 0},
    };
    for (const auto &c : cases) {
        std::vector<ListedLocationV2> out;
        EXPECT_EQ(parse_install_list_v2(c.xml, out), c.result) << c.xml;
        if (c.result != 0) {
            // One bad file entry empties the whole result, its valid location included.
            EXPECT_TRUE(out.empty());
        }
    }
}

TEST(UpdateInstallListV2, WrittenWithEscapingAndReadBack)
{
    vt_test::TempInstall tmp;
    std::optional<std::string> components[kComponents];
    // Only component 1 has a folder, so the file below has to use it to be named at all.
    components[0] = tmp.path("one");
    std::list<std::unique_ptr<UpdLocation>> locations;
    const std::string dir = tmp.path("a\"b&<c>'");
    // The 4 is the id that shows up in the text as id="4". "w&b" needs escaping, which the
    // relative web path must get like any other attribute.
    locations.push_back(make_location_v2(v2_location_name(std::string(32, 'e')), "w&b", nullptr, dir.c_str(),
                                         components, 1, 0, 4, false));
    // The counterpart without a web path and with id 0: it shows how the writer leaves the
    // attribute out.
    locations.push_back(make_location_v2(v2_location_name(std::string(32, 'f')), nullptr, nullptr, dir.c_str(),
                                         components, 1, 0, 0, false));
    auto f = std::make_unique<UpdFile>();
    f->sign = '+';
    f->md5 = kMd5;
    f->audience = 3;
    // Audience and component are set before naming, because name_file_v2 checks both and picks the
    // target folder by the component.
    f->component = 1;
    ASSERT_TRUE(name_file_v2(*f, "s&t", *locations.front(), false));
    locations.front()->install.push_back(std::move(f));

    std::string text = format_install_list_v2(locations);
    // All five special characters appear in their escaped form. The search text runs on to the end
    // of the tag, so it fixes the order of the attributes as well.
    EXPECT_NE(text.find(" localPath=\"" + tmp.path("a&quot;b&amp;&lt;c&gt;&apos;") +
                        "\" id=\"4\" "
                        "relativeWebPath=\"w&amp;b\" >\n"),
              std::string::npos)
        << text;
    EXPECT_NE(
        text.find("  <f sign=\"+\" md5=\"" + kMd5 + "\" path=\"s&amp;t\" toWhomItApplies=\"3\" component=\"1\" />\n"),
        std::string::npos);
    EXPECT_NE(text.find("\" id=\"0\" >\n"), std::string::npos); // no relative web path

    std::vector<ListedLocationV2> out;
    ASSERT_EQ(parse_install_list_v2(text, out), 0);
    ASSERT_EQ(out.size(), 2u);
    // What comes back is the location's own folder; the component folder "one" is not what
    // localPath stands for.
    EXPECT_EQ(out[0].local_path, dir);
    EXPECT_EQ(*out[0].rel_web, "w&b");
    EXPECT_EQ(out[0].md5, locations.front()->key);
    EXPECT_EQ(out[0].files[0].path, "s&t");
    // The absent web path survives the round trip as absent and does not turn into an empty
    // string.
    EXPECT_FALSE(out[1].rel_web);
}

} // namespace
