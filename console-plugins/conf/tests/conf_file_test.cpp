// The text settings file without processes: lines to trees and errors, the
// written forms of values and names read back, the fresh file, the two
// merges (saved text, registry writes) and the whole-tree check of a load.
#include "console-plugins/conf/conf_check.h"
#include "console-plugins/conf/conf_file.h"
#include "console-plugins/conf/conf_merge.h"
#include "console-plugins/conf/tests/conf_texts.h"
#include "core/settings_store/xs_owner.h"
#include "core/settings/entry_keys.h"

#include <vtux/xsettings.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace {

// "name=value" for a text, "name:<hex>" for a blob, "name{...}" for a
// block, entries joined by ";"; bytes outside printable ASCII as \xHH.
std::string dump(const conf_list &list)
{
    std::string out;
    auto bytes = [&](const std::string &s) {
        // The loop variable is unsigned so that bytes from 0x80 up compare as 128 to 255. As a
        // signed char, 0xC3 would be negative and print sign-extended, as FFFFFFC3 instead of C3.
        // The name bytes C3 A9 thus come out as \xC3\xA9.
        for (unsigned char c : s) {
            if (c < 0x20 || c >= 0x7F) {
                char buf[8];
                snprintf(buf, sizeof buf, "\\x%02X", c);
                out += buf;
            } else {
                out += char(c);
            }
        }
    };
    for (const auto &n : list) {
        if (!out.empty() && out.back() != '{')
            out += ';';
        bytes(n->name);
        // A bare name and a name with an empty text print alike, since neither has a value
        // present: "a :base64 =" gives "a". An empty blob is present, so "a :blob =" gives "a:"
        // with nothing after the colon.
        if (n->value.present) {
            out += n->value.blob ? ':' : '=';
            bytes(n->value.bytes);
        }
        // Tests the flag and not the sub-entries, so an empty block prints as "a{}" and stays
        // distinct from a bare "a".
        if (n->is_block) {
            out += '{';
            out += dump(n->children);
            out += '}';
        }
    }
    return out;
}

// Drops the return code and hands back the tree even after an error, so a test that cares about
// failure must pass r and look at its code. The nodes hold offsets into the text and not the lines
// themselves, so whoever later builds the merged text needs this same text again.
conf_list parse(const std::string &text, conf_parse_result *r = nullptr)
{
    conf_list tree;
    conf_parse(text.data(), text.size(), tree, r);
    return tree;
}

TEST(ConfParse, LinesGiveTrees)
{
    // Every case here must parse with code 0, a block left open included.
    struct Case {
        std::string text;
        std::string tree;
        int unclosed = 0;
    };
    // A "#" starts a comment when it is the first non-blank of a line; in "Threads = 4 # four" it
    // belongs to the value. A bare name and a valued line of one name fold into one entry,
    // whichever comes first, but a value line and a block of one name stay two entries in text
    // order, as in "Proxy=on;x=1;Proxy{Host=h}". The merges join those two through their twin
    // pointers.
    const Case cases[] = {
        {"Threads=4", "Threads=4"},
        {" \t Threads \t = \t 4 \t \r\r", "Threads=4"},
        {"Threads = 4 # four", "Threads=4 # four"},
        {"# comment\n\n   # indented\nA = 1\n", "A=1"},
        {"", ""},
        {"# only\n#comments\n", ""},
        {"bare\nempty =\n", "bare;empty"},
        {"a\na = 1", "a=1"},
        {"a = 1\na", "a=1"},
        {"Proxy = on\nx = 1\nProxy = {\nHost = h\n}\n", "Proxy=on;x=1;Proxy{Host=h}"},
        {"Proxy = {\nHost = h\n}\nProxy = on\n", "Proxy{Host=h};Proxy=on"},
        {"a = {\nb = {\nc = 1\n}\n}\nd = 2", "a{b{c=1}};d=2"},
        {"a = {\nb = 1\n", "a{b=1}", 1},
        {"a = {\nb = {\nc = 1\n}\n", "a{b{c=1}}", 1},
        {"a = {\n} trailing words\n", "a{}"},
        {"v = a = b", "v=a = b"},
        {"v = }", "v=}"},
        {"n@m:*.-_9 = x", "n@m:*.-_9=x"},
        {"t = a\tb", "t=a\\x09b"},
        // The forms only this reader knows.
        {"a :base64 = IGIg", "a= b "},
        {"a :base64 =", "a"},
        {"a:base64 = x", "a:base64=x"},
        {"a :blob = AAH/", "a:\\x00\\x01\\xFF"},
        {"a :blob =", "a:"},
        {"%VlRVWA = 1", "VTUX=1"},
        {"%YSBi :base64 = ew==", "a b={"},
        {"%w6k = x", "\\xC3\\xA9=x"},
        {"%YQ = {\n}\na = 1", "a{};a=1"},
        // Names match as the registry matches them: ASCII case ignored.
        {"p = on\nP = {\nh = x\n}", "p=on;P{h=x}"},
    };
    for (const Case &c : cases) {
        conf_parse_result r;
        conf_list tree = parse(c.text, &r);
        EXPECT_EQ(r.code, 0) << c.text << ": " << r.message;
        EXPECT_EQ(dump(tree), c.tree) << c.text;
        EXPECT_EQ(r.unclosed_line, c.unclosed) << c.text;
    }
}

TEST(ConfParse, ErrorsNameTheirLine)
{
    // The message is compared whole, so a reworded text or a shifted line number fails the case as
    // surely as a wrong code does.
    struct Case {
        std::string text;
        int code;
        std::string message;
    };
    // Redefinition is judged per block and per form. "Proxy = off" inside the Proxy block is a new
    // name there, hence the case with code 0, while after "a = {\n}" the line "a = 2" is still
    // allowed as the block's value line and "a = 3" is not. The texts with a zero byte give their
    // length, because a std::string built from the bare literal would end at that byte. Base64
    // that decodes to bytes a text may not hold gets the message about characters, not the one
    // about Base64.
    const Case cases[] = {
        {"a = 1\n= 2", CONF_ESYNTAX, "Syntax error at line 2, Option name expected."},
        {"# x\na b = c", CONF_ESYNTAX, "Syntax error at line 2. Invalid option definition, '=' expected."},
        {"}", CONF_ESYNTAX, "Syntax error at line 1. Unmatch closing bracket."},
        {"a = {\n}\n}", CONF_ESYNTAX, "Syntax error at line 3. Unmatch closing bracket."},
        {"ab$ = 1", CONF_EINVALID, "Invalid charaters in option name at line 1."},
        {"x = {y", CONF_EINVALID, "Syntax error at line 1. Unexpected token after open bracket."},
        {"Proxy = on\nProxy = {\nProxy = off\n}", 0, ""},
        {"Proxy = on\nProxy = {\n}\nProxy = off", CONF_EINVALID, "Error at line 4. Redefinition of option 'Proxy'."},
        {"a = {\n}\na = {\n}", CONF_EINVALID, "Error at line 3. Redefinition of option 'a'."},
        {"a = {\n}\nb = 1\na = 2\na = 3", CONF_EINVALID, "Error at line 5. Redefinition of option 'a'."},
        {"a = x\x01y", CONF_EINVALID, "Invalid characters in the value at line 1."},
        {"a = \xff", CONF_EINVALID, "Invalid characters in the value at line 1."},
        {std::string("a = x\0y", 7), CONF_EINVALID, "Invalid characters in the value at line 1."},
        {std::string("a\0 = 1", 6), CONF_EINVALID, "Invalid charaters in option name at line 1."},
        {"a :hex = 00", CONF_ESYNTAX, "Syntax error at line 1. Invalid option definition, '=' expected."},
        {"a :blob", CONF_ESYNTAX, "Syntax error at line 1. Invalid option definition, '=' expected."},
        {"a :blob x", CONF_ESYNTAX, "Syntax error at line 1. Invalid option definition, '=' expected."},
        {"a :base64 = YQ", CONF_EINVALID, "Invalid Base64 text in the value at line 1."},
        {"a :base64 = YR==", CONF_EINVALID, "Invalid Base64 text in the value at line 1."},
        {"a :blob = !!!!", CONF_EINVALID, "Invalid Base64 text in the value at line 1."},
        {"a :base64 = AA==", CONF_EINVALID, "Invalid characters in the value at line 1."},
        {"a :base64 = /w==", CONF_EINVALID, "Invalid characters in the value at line 1."},
        {"%YQ! = 1", CONF_EINVALID, "Invalid Base64 text in option name at line 1."},
        {"%Y = 1", CONF_EINVALID, "Invalid Base64 text in option name at line 1."},
        {"% = 1", CONF_EINVALID, "Invalid option name at line 1."},
        {"%Lg = 1", CONF_EINVALID, "Invalid option name at line 1."},
        {"%Li4 = 1", CONF_EINVALID, "Invalid option name at line 1."},
        {"%YS9i = 1", CONF_EINVALID, "Invalid option name at line 1."},
        {"%AA = 1", CONF_EINVALID, "Invalid option name at line 1."},
        {"%Cg = 1", CONF_EINVALID, "Invalid option name at line 1."},
        {"%_w = 1", CONF_EINVALID, "Invalid option name at line 1."},
        {".. = 1", CONF_EINVALID, "Invalid option name at line 1."},
        {"a = 1\nA = 2", CONF_EINVALID, "Error at line 2. Redefinition of option 'A'."},
    };
    for (const Case &c : cases) {
        conf_parse_result r;
        parse(c.text, &r);
        EXPECT_EQ(r.code, c.code) << c.text;
        // The accepted case expects an empty message, so success must leave the message unset.
        EXPECT_EQ(r.message, c.message) << c.text;
    }
}

// The limit is inclusive: 1024 levels pass and the next one is refused, with the error naming its
// line. The expected numbers are written out and not taken from kConfMaxNesting and CONF_EINVALID,
// so changing either constant fails here.
TEST(ConfParse, NestingIsCappedAt1024Blocks)
{
    conf_parse_result r;
    parse(conf_nested(1024), &r);
    EXPECT_EQ(r.code, 0) << r.message;
    parse(conf_nested(1025), &r);
    EXPECT_EQ(r.code, 22);
    EXPECT_EQ(r.message, "Blocks nested too deeply at line 1025.");
}

// One registry key's written line, and the same key read back.
TEST(ConfWrite, EveryValueAndNameReadsBack)
{
    struct Case {
        std::string name;
        conf_value value;
        std::string line;
    };
    // "#x" may stand plainly as a value, but a name "#" must be escaped or its line would read as
    // a comment. The bytes ED A0 80 encode half of a surrogate pair: that is not valid UTF-8, so
    // the plain form is ruled out, yet each lead byte has its continuation bytes, so the
    // registry's looser rule lets the text read back. "vtux" stays plain because the wrapper is
    // recognised by its exact spelling.
    const Case cases[] = {
        {"a", conf_value::text("x y"), "a = x y"},
        {"a", conf_value::text(""), "a"},
        {"a", conf_value::text("#x"), "a = #x"},
        {"a", conf_value::text("\xC3\xA9"), "a = \xC3\xA9"},
        {"a", conf_value::text(" x"), "a :base64 = IHg="},
        {"a", conf_value::text("x\t"), "a :base64 = eAk="},
        {"a", conf_value::text("x\ty"), "a :base64 = eAl5"},
        {"a", conf_value::text("x\ny"), "a :base64 = eAp5"},
        {"a", conf_value::text("x\r"), "a :base64 = eA0="},
        {"a", conf_value::text("\x7f"), "a :base64 = fw=="},
        {"a", conf_value::text("{"), "a :base64 = ew=="},
        {"a", conf_value::text("{x"), "a :base64 = e3g="},
        {"a", conf_value::text("\xED\xA0\x80"), "a :base64 = 7aCA"},
        {"a", conf_value::binary(std::string("\0\1\xff", 3)), "a :blob = AAH/"},
        {"a", conf_value::binary(""), "a :blob ="},
        {"a b", conf_value::text("x"), "%YSBi = x"},
        {"VTUX", conf_value::text("x"), "%VlRVWA = x"},
        {"vtux", conf_value::text("x"), "vtux = x"},
        {"}", conf_value::text("x"), "%fQ = x"},
        {"#", conf_value::text("x"), "%Iw = x"},
        {"\xC3\xA9t\xC3\xA9", conf_value::text("x"), "%w6l0w6k = x"},
        {"?>", conf_value::text("x"), "%Pz4 = x"},
    };
    for (const Case &c : cases) {
        conf_node n;
        n.name = c.name;
        n.value = c.value;
        std::string out;
        // The node has neither sub-entries nor the block flag, so a single value line comes out
        // and the comparison can expect exactly one line feed.
        conf_print_entry(out, n, 0);
        EXPECT_EQ(out, c.line + "\n") << c.name;
        conf_parse_result r;
        conf_list back = parse(out, &r);
        // These two checks must stop the test: after a failed parse the tree may be empty, and
        // indexing back[0] below would then be undefined behaviour.
        ASSERT_EQ(r.code, 0) << out << r.message;
        ASSERT_EQ(back.size(), 1u);
        EXPECT_EQ(back[0]->name, c.name);
        // Equality covers presence, kind and bytes together, so a blob that came back as a text of
        // the same bytes would fail.
        EXPECT_TRUE(back[0]->value == c.value) << out;
    }
}

TEST(ConfWrite, IndentStopsAtDepth25)
{
    conf_node n;
    n.name = "k";
    n.value = conf_value::text("v");
    // Indentation is four blanks a level up to depth 24, which gives 96, and drops to none from
    // depth 25 on, so depths 25 and 30 both start at the first column. The values 24 and 25 sit on
    // either side of that step.
    for (int depth : {0, 1, 24, 25, 30}) {
        std::string out;
        conf_print_entry(out, n, depth);
        EXPECT_EQ(out, std::string(depth < 25 ? size_t(depth) * 4 : 0, ' ') + "k = v\n") << depth;
    }
}

TEST(ConfWrite, FreshFile)
{
    // This tree is not folded by as_keys, so Quarantine reaches the writer as two entries, a value
    // line and a block, and each is written in its place. Custom and Blob have no description,
    // which shows that such keys get their line alone.
    conf_list registry = parse("Lang = en\nScanDaemon = {\nThreads = 4\nCustom = x\n}\n"
                               "Quarantine = q\nQuarantine = {\nBasePath = /q\n}\nBlob :blob = AAE=\n");
    std::string out;
    ASSERT_EQ(conf_write_fresh(out, registry, "/opt/Vantrel/etc/vtsettings.conf"), 0);
    // A comment takes the indentation of the key it describes, and a blank line follows each
    // closing bracket. That blank line is part of the written form, so the expected texts of the
    // merges carry it too wherever a new block is added.
    EXPECT_EQ(out, conf_header("/opt/Vantrel/etc/vtsettings.conf") +
                       "# The default language of the suite, shown and set with \"vtsafe lang\"\n"
                       "# (read by components outside this system; no daemon is told of a change)\n"
                       "Lang = en\n"
                       "ScanDaemon = {\n"
                       "    # The number of threads to use when scanning for malware (a reasonable\n"
                       "    # number should be used because the antimalware scan is very CPU intensive)\n"
                       "    Threads = 4\n"
                       "    Custom = x\n"
                       "}\n"
                       "\n"
                       "Quarantine = q\n"
                       "Quarantine = {\n"
                       "    # The folder below which each quarantine keeps its items, in a folder\n"
                       "    # named after the quarantine\n"
                       "    BasePath = /q\n"
                       "}\n"
                       "\n"
                       "Blob :blob = AAE=\n");
    // Adding or removing a described key changes this count, and the number here has to follow.
    EXPECT_EQ(conf_comment_count(), 152u);
}

// A registry tree given in the file's own syntax: each name's value line
// and block become one key, as the registry holds it.
conf_list as_keys(conf_list &lines)
{
    // Builds new nodes and leaves the given lines as they were. "p = on" followed by "p = {\nh =
    // x\n}" becomes one key p with the value "on" and the sub-key h. Names are compared exactly
    // here, unlike in the merges, so a registry text must spell both lines of a key alike or it
    // yields two keys.
    conf_list keys;
    for (auto &n : lines) {
        conf_node *key = nullptr;
        for (auto &k : keys)
            if (k->name == n->name)
                key = k.get();
        if (key == nullptr) {
            keys.push_back(std::make_unique<conf_node>());
            key = keys.back().get();
            key->name = n->name;
        }
        // A block carries no value of its own; assigning it regardless would wipe the value taken
        // from an earlier value line.
        if (!n->is_block)
            key->value = n->value;
        conf_list children = as_keys(n->children);
        for (auto &c : children)
            key->children.push_back(std::move(c));
    }
    return keys;
}

conf_list tree(const std::string &text)
{
    conf_parse_result r;
    conf_list t = parse(text, &r);
    // A fatal assertion needs a function that returns void, so a bad text is reported here without
    // stopping the caller.
    EXPECT_EQ(r.code, 0) << text;
    // Pruning has to come before the folding. It tells an escaped "VTUX" from the wrapper by the
    // escaped flag, which as_keys does not carry over, so in the other order a lone key of that
    // name would be dissolved.
    conf_prune(t);
    return as_keys(t);
}

TEST(ConfMerge, SavingKeepsTheFileWhereNothingChanged)
{
    struct Case {
        std::string note;
        std::string registry;
        std::string file;
        std::string merged;
    };
    // In the case with "# about b", the old text is copied up to offset 6, the end of the "a"
    // line. The changed line ends at offset 22, and the writer jumps there, which drops the
    // comment in between; then it writes "b = 3" and appends the rest. In "a bare line that moved"
    // the folded entry sits at the later, valued line, so the bare "a" is passed over as plain
    // text and the third line is the one rewritten.
    const Case cases[] = {
        {"unchanged", "a = 1\nb = {\nc = 2\n}\n", "# top\na = 1\n\nb = {\n  # c\n  c = 2\n}\n\n",
         "# top\na = 1\n\nb = {\n  # c\n  c = 2\n}\n\n"},
        {"changed value drops the comment above it", "a = 1\nb = 3\n", "a = 1\n# about b\nb = 2\n# end\n",
         "a = 1\nb = 3\n# end\n"},
        {"changed value inside a block", "s = {\nx = 1\ny = 9\n}\n", "s = {\n    x = 1\n    y = 2\n}\n",
         "s = {\n    x = 1\n    y = 9\n}\n"},
        {"deleted key goes with its comments", "a = 1\n", "a = 1\n# about b\n#\nb = 2\n", "a = 1\n"},
        {"deleted block", "a = 1\n", "# s\ns = {\n  x = 1\n}\n\na = 1\n", "\na = 1\n"},
        {"added key at the end of its block", "s = {\nx = 1\nnew = n\n}\nt = 2\n", "s = {\n    x = 1\n}\n\n",
         "s = {\n    x = 1\n    new = n\n}\nt = 2\n\n"},
        {"added block", "a = 1\nb = {\nc = {\nd = 4\n}\n}\n", "a = 1\n",
         "a = 1\nb = {\n    c = {\n        d = 4\n    }\n\n}\n\n"},
        {"value gone", "a\n", "a = 1\n", "a\n"},
        {"value becomes a blob", "a :blob = AAE=\n", "a = 1\n", "a :blob = AAE=\n"},
        {"same value in another form", "a = x\n", "a :base64 = eA==\n", "a :base64 = eA==\n"},
        {"escaped name", "%YSBi = 1\n", "%YSBi = 1\n", "%YSBi = 1\n"},
        {"registry value, file block only", "p = on\np = {\nh = x\n}\n", "# p\np = {\n    h = x\n}\n",
         "p = on\n# p\np = {\n    h = x\n}\n"},
        {"registry sub-keys, file value line only", "p = on\np = {\nh = x\n}\n", "p = on\nq = 1\n",
         "p = on\np = {\n    h = x\n}\n\n"},
        {"twins kept", "p = on\np = {\nh = y\n}\n", "p = on\np = {\n    h = x\n}\n", "p = on\np = {\n    h = y\n}\n"},
        {"registry key without sub-keys empties the block", "p = on\n", "p = on\np = {\n  h = x\n}\n",
         "p = on\np = {\n}\n"},
        {"a bare line that moved", "a = 2\nb = 1\n", "a\nb = 1\na = 1\n", "a\nb = 1\na = 2\n"},
        {"block left open", "s = {\nx = 1\ny = 2\n}\n", "s = {\n    x = 1\n", "s = {\n    x = 1\n    y = 2\n"},
        {"trailing text stays", "a = 2\n", "a = 1\n\n# end\n", "a = 2\n\n# end\n"},
        {"wrapped file is unwrapped", "a = 1\n", "VTUX = {\n    a = 1\n}\n", "a = 1\n"},
        {"skipped branch in the file is dropped", "a = 1\n", "a = 1\nStats = {\nx = 1\n}\n", "a = 1\n"},
        {"spelling of the file kept", "Threads = 4\n", "threads = 4\n", "threads = 4\n"},
        {"added key after a last line without its line feed", "a = 1\nb = 2\n", "a = 1", "a = 1\nb = 2\n"},
        {"added key after a closing line without its line feed", "s = {\nx = 1\n}\nt = 2\n", "s = {\n    x = 1\n}",
         "s = {\n    x = 1\n}\nt = 2\n"},
        {"added key in a block left open on a line without its line feed", "s = {\nx = 1\ny = 2\n}\n",
         "s = {\n    x = 1", "s = {\n    x = 1\n    y = 2\n"},
    };
    for (const Case &c : cases) {
        conf_list registry = tree(c.registry);
        // The file is merged unpruned. A "VTUX" block or a "Stats" branch is therefore an entry
        // the registry lacks and gets deleted, while the keys that stood inside the wrapper are
        // added anew at the top level.
        conf_list file = parse(c.file);
        merge_to_conf(registry, file);
        // The text must be the very one the tree was parsed from, since the writer cuts it at the
        // offsets stored in the nodes.
        EXPECT_EQ(conf_merged_text(c.file, file), c.merged) << c.note;
    }
}

// Guards the agreement between the fresh writer and the reader: no entry may end up marked, so the
// header, the indentation and the blank lines after nested blocks are all copied through as old
// text.
TEST(ConfMerge, FreshFileSavedAgainIsUnchanged)
{
    conf_list registry = tree("a = 1\nb = {\nc = {\nd = 2\n}\n}\n");
    std::string fresh;
    ASSERT_EQ(conf_write_fresh(fresh, registry, "/x"), 0);
    conf_list file = parse(fresh);
    merge_to_conf(registry, file);
    EXPECT_EQ(conf_merged_text(fresh, file), fresh);
}

std::string writes(const std::string &registry, const std::string &file)
{
    conf_list r = tree(registry), f = parse(file);
    // The registry side is folded into keys, while the file side keeps its separate value lines
    // and blocks, which merge_to_xml joins itself. Unlike in saving, the file is pruned first;
    // otherwise a skipped branch would be planned as a new key.
    conf_prune(f);
    merge_to_xml(f, r);
    std::vector<conf_write> out;
    conf_plan_writes(r, "/VTUX", out);
    std::string text;
    // A key without a value still prints the blank after its path, so "set /VTUX/a " with nothing
    // behind it means that the value is cleared.
    for (const conf_write &w : out) {
        if (w.remove)
            text += "del " + w.path + "\n";
        else
            text += "set " + w.path + (w.value.blob ? " blob " + conf_text::base64(w.value.bytes) : " " + w.value.bytes) + "\n";
    }
    return text;
}

TEST(ConfMerge, LoadingWritesOnlyWhatDiffers)
{
    struct Case {
        std::string note;
        std::string registry;
        std::string file;
        std::string writes;
    };
    // Writes follow the registry's list order, with keys new to it at the end: the escaped "VTUX"
    // case deletes a before it sets the new key. A parent comes before its sub-keys, and parents
    // that did not change produce no write. A key that loses its sub-keys gets one deletion for
    // each direct sub-key and stays itself. Paths use the registry's spelling where it has the
    // key, so THREADS in the file writes to "/VTUX/Threads".
    const Case cases[] = {
        {"equal", "a = 1\nb = {\nc = 2\n}\n", "a = 1\nb = {\nc = 2\n}\n", ""},
        {"equal in other forms", "a = x\nb :blob = AAE=\n", "a :base64 = eA==\nb :blob = AAE=\n", ""},
        {"changed", "a = 1\n", "a = 2\n", "set /VTUX/a 2\n"},
        {"value dropped", "a = 1\n", "a\n", "set /VTUX/a \n"},
        {"kind changed", "a = AAE=\n", "a :blob = AAE=\n", "set /VTUX/a blob AAE=\n"},
        {"new branch", "a = 1\n", "a = 1\nn = {\nm = x\nk\n}\n", "set /VTUX/n \nset /VTUX/n/m x\nset /VTUX/n/k \n"},
        {"top-level branch missing", "a = 1\nLoggerDaemon = {\nx = 1\n}\n", "a = 1\n", "del /VTUX/LoggerDaemon\n"},
        {"key written without sub-entries", "p = on\np = {\nh = 1\ni = 2\n}\n", "p = on\n",
         "del /VTUX/p/h\ndel /VTUX/p/i\n"},
        {"empty block", "p = {\nh = 1\n}\n", "p = {\n}\n", "del /VTUX/p/h\n"},
        {"twins merged", "p = {\nh = 1\n}\n", "p = on\np = {\nh = 2\n}\n", "set /VTUX/p on\nset /VTUX/p/h 2\n"},
        {"wrapper", "a = 1\nb = 2\n", "VTUX = {\na = 1\nb = 3\n}\n", "set /VTUX/b 3\n"},
        {"skipped branch never deleted nor written", "a = 1\n", "a = 1\nWatchDog = {\nx = 1\n}\n", ""},
        {"escaped names", "%YSBi = 1\n", "%YSBi = 2\n%VlRVWA = v\n", "set /VTUX/a b 2\nset /VTUX/VTUX v\n"},
        {"deep change", "s = {\nt = {\nu = 1\nv = 2\n}\n}\n", "s = {\nt = {\nu = 1\n}\n}\n", "del /VTUX/s/t/v\n"},
        {"other spelling, same key", "Threads = 4\n", "threads = 4\n", ""},
        {"escaped VTUX is a key, not the wrapper", "a = 1\n", "%VlRVWA = {\nb = 2\n}\n",
         "del /VTUX/a\nset /VTUX/VTUX \nset /VTUX/VTUX/b 2\n"},
        {"other spelling, new value", "Threads = 4\n", "THREADS = 5\n", "set /VTUX/Threads 5\n"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(writes(c.registry, c.file), c.writes) << c.note;
}

TEST(ConfMerge, PathsLongerThanTheRegistryTakesAreFound)
{
    // "/VTUX" and n names of 1001 bytes each: 131 names make 131136 bytes.
    auto nested = [](int n) {
        std::string name(1000, 'n'), text;
        // Opens n - 1 blocks, one a line, so the innermost name stands on line n. For 131 that is
        // the line the error names, as no shorter path exceeds the limit. With 130 names the
        // longest path has 5 + 130 * 1001 = 130135 bytes and passes.
        for (int i = 0; i < n - 1; ++i)
            text += name + " = {\n";
        text += name + " = 1\n";
        for (int i = 0; i < n - 1; ++i)
            text += "}\n";
        conf_list t = parse(text);
        conf_prune(t);
        return conf_check_paths(t);
    };
    EXPECT_EQ(nested(131), "Key path longer than 131071 bytes at line 131.");
    EXPECT_EQ(nested(130), "");
}

// Names match as the registry matches them; the two lines of a name given
// twice are one key; below an unknown key nothing more is reported; below
// a key of entries, an entry's name is known when its reader takes it and
// its keys when the reader reads them (or the registry holds them); a
// needed key is asked for in file order unless a load never touches its
// branch.
TEST(ConfCheck, WholeTree)
{
    vt::xs_store_ptr defaults(xs_alloc());
    xmlnode *node = nullptr;
    // Setting "/VTUX/L/x" also brings its parent "/VTUX/L" into being, and the loop over the marks
    // below looks that parent up.
    for (const char *key : {"/VTUX/A", "/VTUX/L/x", "/VTUX/B/Needed", "/VTUX/WatchDog/W"})
        ASSERT_EQ(xs_set_string(defaults.get(), key, ""), 0);
    const struct {
        const char *key, *mark, *text;
    } marks[] = {{"/VTUX/A", XMLNODE_MARK_NEEDED, "vtlogd"},
                 {"/VTUX/L", XMLNODE_MARK_SUBKEYS, "any"},
                 {"/VTUX/B/Needed", XMLNODE_MARK_NEEDED, "vtuprad vtsafe"},
                 {"/VTUX/WatchDog/W", XMLNODE_MARK_NEEDED, "vtmond"}};
    for (const auto &m : marks) {
        ASSERT_EQ(xs_path_get(defaults.get(), m.key, &node), 0);
        ASSERT_EQ(xmlnode_set_mark(node, m.mark, m.text), 0);
    }
    xmlnode *vtux = nullptr;
    ASSERT_EQ(xs_path_get(defaults.get(), "/VTUX", &vtux), 0);
    // Hides the function of the same name on purpose of the check: this one prunes but does not
    // fold, so a value line and its block reach conf_check_tree as two entries.
    auto tree = [](const std::string &text) {
        conf_list list;
        EXPECT_EQ(conf_parse(text.data(), text.size(), list, nullptr), CONF_OK) << text;
        conf_prune(list);
        return list;
    };
    // Nothing in the defaults names R or "odd". They count as known because this tree holds them,
    // and "odd" just below "held": the same name below the entry x is reported.
    const conf_list registry = tree("R = {\nS = 1\n}\nL = {\nheld = {\nodd = 1\n}\n}\n");
    // Below "/VTUX/L" entries of any name but "bad", each with "deep" and
    // "Rot" with "Rot/Size" below it.
    const vt::shaped_key entry_keys[] = {{"deep"}, {"Rot"}, {"Rot/Size"}};
    const vt::key_shape entry{entry_keys};
    const vt::key_shape list{{}, [](std::string_view name) { return name != "bad"; }, &entry};
    const vt::entry_list lists[] = {{"/VTUX/L", &list}};
    // The unknown paths are compared as a whole list, so order and repeats count. A name given
    // twice is reported once, as with "/VTUX/A/Q", and its sub-key P is not listed. The path takes
    // the known spelling, "/VTUX/L/x/odd", although the file wrote "l". A single missing key is
    // reported, together with the text of its mark; no case supplies "/VTUX/WatchDog/W", and none
    // expects it as missing.
    const struct {
        const char *file;
        std::vector<std::string> unknown;
        const char *missing, *by;
    } cases[] = {
        {"a = 1\nb = {\nneeded\n}\nL = {\nany = {\ndeep = 1\nrot = {\nsize = 1\n}\n}\n}\nR = {\nS = 2\n}\n",
         {},
         "",
         ""},
        {"A\nB = {\nNeeded\n}\nL = {\nany = {\nDeeep = 1\nRot = {\nSiz = 1\n}\n}\nbad = {\n}\n}\n",
         {"/VTUX/L/any/Deeep", "/VTUX/L/any/Rot/Siz", "/VTUX/L/bad"},
         "",
         ""},
        {"A\nB = {\nNeeded\n}\nl = {\nHELD = {\nodd = 2\n}\nx = {\nodd = 2\n}\n}\n", {"/VTUX/L/x/odd"}, "", ""},
        {"A = 1\nA = {\n}\nB = {\nNeeded\n}\n", {}, "", ""},
        {"A = 1\nA = {\nQ = 1\nQ = {\nP = 1\n}\n}\nB = {\nNeeded\n}\n", {"/VTUX/A/Q"}, "", ""},
        {"X = {\nY = 1\n}\nA\nR = {\nT = 1\n}\n", {"/VTUX/X", "/VTUX/R/T"}, "/VTUX/B/Needed", "vtuprad vtsafe"},
        {"VTUX = {\nB = {\nNeeded = 1\n}\n}\n", {}, "/VTUX/A", "vtlogd"},
    };
    for (const auto &c : cases) {
        conf_tree_problems p = conf_check_tree(tree(c.file), vtux, registry, lists);
        EXPECT_EQ(p.unknown, c.unknown) << c.file;
        EXPECT_EQ(p.missing, c.missing) << c.file;
        EXPECT_EQ(p.missing_by, c.by) << c.file;
    }
}

} // namespace
