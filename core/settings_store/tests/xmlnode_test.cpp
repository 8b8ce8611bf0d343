#include <vtux/errors.h>
#include <vtux/xmlnode.h>

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct NodeDeleter {
    void operator()(xmlnode *n) const { xmlnode_free(n); }
};
using NodePtr = std::unique_ptr<xmlnode, NodeDeleter>;

NodePtr make(const char *name)
{
    xmlnode *n = nullptr;
    EXPECT_EQ(0, xmlnode_alloc_string(name, "", &n));
    return NodePtr(n);
}

TEST(XmlNode, NameRules)
{
    std::string max(1024, 'n');
    xmlnode *n = nullptr;
    EXPECT_EQ(0, xmlnode_alloc_string(max.c_str(), "v", &n));
    EXPECT_EQ(2u, n->value_size);
    xmlnode_free(n);
    EXPECT_EQ(-1, xmlnode_alloc_string((max + "n").c_str(), "v", &n));
    EXPECT_EQ(-1, xmlnode_alloc_string("a/b", "v", &n));
    EXPECT_EQ(0, xmlnode_alloc_blob(nullptr, nullptr, 5, &n));
    EXPECT_STREQ("", n->name);
    EXPECT_EQ(1u, n->value_size);
    EXPECT_TRUE(n->flags & XMLNODE_FLAG_BLOB);
    xmlnode_free(n);
}

TEST(XmlNode, FindIsCaseInsensitiveInEveryLocale)
{
    auto parent = make("p");
    xmlnode *child = nullptr;
    ASSERT_EQ(0, xmlnode_add_child_alloc_string(parent.get(), "Quarantine", "x", &child));
    ASSERT_EQ(0, xmlnode_add_child_alloc_string(parent.get(), "Über", "y", nullptr));
    const char *locales[] = {"C", "C.UTF-8", "POSIX"};
    for (const char *loc : locales) {
        setlocale(LC_ALL, loc);
        xmlnode *found = nullptr;
        EXPECT_EQ(0, xmlnode_find_child(parent.get(), "QUARANTINE", &found)) << loc;
        EXPECT_EQ(child, found);
        EXPECT_EQ(0, xmlnode_find_child(parent.get(), "ÜBER", &found)) << loc;
        EXPECT_EQ(-3, xmlnode_find_child(parent.get(), "über", &found)) << "only ASCII folds";
    }
    setlocale(LC_ALL, "C");
    // Replacing through the add call keeps one child.
    ASSERT_EQ(0, xmlnode_add_child_alloc_blob(parent.get(), "quarantine", "ab", 2, &child));
    EXPECT_TRUE(child->flags & XMLNODE_FLAG_BLOB);
    EXPECT_EQ(3u, child->value_size);
    EXPECT_EQ(child, parent->child);
    EXPECT_EQ(nullptr, child->next->next);
}

TEST(XmlNode, NameCompareOrder)
{
    EXPECT_EQ(0, xmlnode_name_compare("VTUX", "vtux"));
    EXPECT_LT(xmlnode_name_compare("ab", "abc"), 0);
    EXPECT_GT(xmlnode_name_compare("b", "A"), 0);
    EXPECT_NE(0, xmlnode_name_compare("a\xC0", "a\xC0")); // undecodable never matches
    EXPECT_LT(xmlnode_name_compare("z", "\xC3\xA4"), 0);       // ASCII before every other code point
    EXPECT_EQ(0, xmlnode_name_compare("\xC3\xA4x", "\xC3\xA4X")); // folding goes on after a decoded one
}

TEST(XmlNode, FullPathAndUnlink)
{
    auto root = make("");
    xmlnode *top, *vtux, *a;
    xmlnode_add_child_alloc_string(root.get(), "", "", &top);
    xmlnode_add_child_alloc_string(top, "VTUX", "", &vtux);
    xmlnode_add_child_alloc_string(vtux, "A", "", &a);
    char buf[64];
    ASSERT_EQ(0, xmlnode_get_full_path(top, buf, sizeof buf));
    EXPECT_STREQ("", buf);
    ASSERT_EQ(0, xmlnode_get_full_path(vtux, buf, sizeof buf));
    EXPECT_STREQ("/VTUX", buf);
    ASSERT_EQ(0, xmlnode_get_full_path(a, buf, sizeof buf));
    EXPECT_STREQ("/VTUX/A", buf);
    EXPECT_EQ(-2, xmlnode_get_full_path(a, buf, 5));

    xmlnode *b, *c, *got;
    xmlnode_add_child_alloc_string(vtux, "B", "", &b);
    xmlnode_add_child_alloc_string(vtux, "C", "", &c);
    ASSERT_EQ(0, xmlnode_unlink_by_name(vtux, "b", &got));
    EXPECT_EQ(b, got);
    EXPECT_EQ(c, a->next);
    EXPECT_EQ(a, c->prev);
    xmlnode_free(got);
    ASSERT_EQ(0, xmlnode_unlink_first_child(vtux, &got));
    EXPECT_EQ(a, got);
    EXPECT_EQ(c, vtux->child);
    EXPECT_EQ(nullptr, c->prev);
    xmlnode_free(got);
    EXPECT_EQ(-3, xmlnode_unlink_by_name(vtux, "zz", &got));
}

TEST(XmlNode, FullPathLimit)
{
    auto root = make("");
    xmlnode *cur = root.get();
    std::string name(1000, 'x');
    for (int i = 0; i < 4; ++i)
        xmlnode_add_child_alloc_string(cur, name.c_str(), "", &cur);
    std::vector<char> buf(8192);
    EXPECT_EQ(0, xmlnode_get_full_path(cur, buf.data(), buf.size())); // 4004 bytes
    xmlnode_add_child_alloc_string(cur, "y123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890",
                                   "", &cur);
    EXPECT_EQ(-2, xmlnode_get_full_path(cur, buf.data(), buf.size()));
}

struct Visit {
    std::vector<std::string> seen;
    const char *skip = nullptr;
};

int record(xmlnode *n, int phase, int depth, int *descend, void *u)
{
    auto *v = static_cast<Visit *>(u);
    v->seen.push_back(std::string(phase ? "+" : "-") + n->name + std::to_string(depth));
    if (phase && v->skip && strcmp(n->name, v->skip) == 0)
        *descend = 0;
    return 0;
}

TEST(XmlNode, RecurseExOrderAndSkip)
{
    auto r = make("r");
    xmlnode *a, *b;
    xmlnode_add_child_alloc_string(r.get(), "a", "", &a);
    xmlnode_add_child_alloc_string(a, "a1", "", nullptr);
    xmlnode_add_child_alloc_string(r.get(), "b", "", &b);
    xmlnode_add_child_alloc_string(b, "b1", "", nullptr);
    Visit v;
    v.skip = "a";
    EXPECT_EQ(0, xmlnode_recurse_tree_ex(r.get(), record, &v));
    std::vector<std::string> want = {"+r0", "+a1", "-a1", "+b1", "+b12", "-b12", "-b1", "-r0"};
    EXPECT_EQ(want, v.seen);

    std::vector<std::string> plain;
    xmlnode_recurse_tree(r.get(), [](xmlnode *n, void *u) {
        static_cast<std::vector<std::string> *>(u)->push_back(n->name);
        return strcmp(n->name, "b") == 0 ? 7 : 0;
    }, &plain);
    EXPECT_EQ((std::vector<std::string>{"r", "a", "a1", "b"}), plain);
}

TEST(XmlNode, DeepTreeFreesWithoutRecursion)
{
    xmlnode *root = nullptr;
    xmlnode_alloc_string("", "", &root);
    xmlnode *cur = root;
    for (int i = 0; i < 200000; ++i)
        xmlnode_add_child_alloc_string(cur, "d", "", &cur);
    int count = 0;
    xmlnode_recurse_tree(root, [](xmlnode *, void *u) { ++*static_cast<int *>(u); return 0; }, &count);
    EXPECT_EQ(200001, count);
    xmlnode_free(root);
}

TEST(XmlNode, UserData)
{
    auto n = make("n");
    EXPECT_EQ(0u, xmlnode_set_user_data(n.get(), 42));
    EXPECT_EQ(42u, xmlnode_get_user_data(n.get()));
    EXPECT_EQ(0u, xmlnode_get_user_data(nullptr));
}

TEST(Utf8Check, Table)
{
    struct Case {
        const char *text;
        int rc;
        const char *message;
    } cases[] = {
        {"plain", 0, nullptr},
        {"\xE2\x82\xAC", 0, nullptr},
        {"\xED\xA0\x80", 0, nullptr}, // surrogates are not examined
        {"\xE2\x82\x41", -1, "Invalid UTF-8: invalid byte in UTF-8 sequence (sequence start at position 0, invalid byte at position 2)"},
        {"ab\xC0\x80", -1, "Invalid UTF-8 at position 2: overlong encoding (start of a 2-byte sequence but code point <= 127)"},
        {"\xF5\x80\x80\x80", -1, "Invalid UTF-8: 4-byte sequence with codepoint above 10FFFF detected at position 0"},
        {"x\xF8", -1, "Invalid UTF-8: start of 5-byte sequence detected at position 1 (restricted by RFC3629)"},
        {"\xFC", -1, "Invalid UTF-8: start of 6-byte sequence detected at position 0 (restricted by RFC3629)"},
        {"\x80", -1, "Invalid UTF-8: invalid start of sequence byte detected at position 0 (not part of the UTF-8 specification)"},
        {"\xF0\x90\x80", -1, "Invalid UTF-8: incomplete UTF-8 sequence at end of data"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.rc, xmlnode_utf8_check(c.text)) << c.text;
        if (c.message) {
            EXPECT_EQ(VT_EINVAL, *__debug_get_error());
            EXPECT_STREQ(c.message, __debug_get_errstr(VT_EINVAL));
        }
    }
}

std::vector<std::string> encode(const std::string &bytes)
{
    b64_encoder *e;
    EXPECT_EQ(0, b64_encoder_create(&e));
    b64_encoder_init(e, bytes.data(), static_cast<uint32_t>(bytes.size()));
    std::vector<std::string> lines;
    while (e->left > 0) {
        b64_encoder_next_line(e);
        lines.emplace_back(e->line);
    }
    b64_encoder_free(e);
    return lines;
}

int decode(const std::string &text, std::string *out)
{
    b64_decoder *d;
    EXPECT_EQ(0, b64_decoder_create(&d));
    EXPECT_EQ(0, b64_decoder_append(d, text.data(), static_cast<uint32_t>(text.size())));
    unsigned char *bytes = nullptr;
    uint32_t n = 0;
    int rc = b64_decoder_finish(d, &bytes, &n);
    if (rc == 0)
        out->assign(reinterpret_cast<char *>(bytes), n);
    free(bytes);
    b64_decoder_free(d);
    return rc;
}

TEST(Base64, EncodeLines)
{
    EXPECT_EQ(std::vector<std::string>{"YWJj"}, encode("abc"));
    EXPECT_EQ(std::vector<std::string>{"YQ=="}, encode("a"));
    EXPECT_EQ(std::vector<std::string>{"YWI="}, encode("ab"));
    auto lines = encode(std::string(58, 'z'));
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ(76u, lines[0].size());
    EXPECT_EQ("eg==", lines[1]);
}

TEST(Base64, Decode)
{
    std::string out;
    EXPECT_EQ(0, decode("YWJj", &out));
    EXPECT_EQ("abc", out);
    EXPECT_EQ(0, decode("YQ==", &out));
    EXPECT_EQ("a", out);
    EXPECT_EQ(-7, decode("YWJ", &out));
    EXPECT_EQ(-7, decode("YW*j", &out));
    std::string all;
    for (int i = 0; i < 256; ++i)
        all += static_cast<char>(i);
    std::string joined;
    for (const auto &l : encode(all))
        joined += l;
    EXPECT_EQ(0, decode(joined, &out));
    EXPECT_EQ(all, out);
}

} // namespace
