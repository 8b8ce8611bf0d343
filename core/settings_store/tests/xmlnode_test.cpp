/*
 * Exercises the xmlnode tree, its UTF-8 check and the line-wise Base64 coder through their public
 * C calls. The tree tests build small trees under a root held by a NodePtr, which frees everything
 * still linked below it; a node that was unlinked belongs to the test and is freed or linked in
 * again by hand. One long pseudo-random test compares two parents with plain vectors after every
 * step. The Base64 tests go through two helpers, encode and decode, which run the create, feed,
 * finish and free calls in the order the coder needs.
 */
#include <vtux/errors.h>
#include <vtux/xmlnode.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Releases a whole tree, so only its root may be held in a NodePtr; a linked child held the same
// way would be freed twice.
struct NodeDeleter {
    void operator()(xmlnode *n) const { xmlnode_free(n); }
};
using NodePtr = std::unique_ptr<xmlnode, NodeDeleter>;

// EXPECT is used because ASSERT cannot leave a function that returns a value. After a failure the
// pointer is empty.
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
    // The size counts the terminator: "v" takes 2 bytes.
    EXPECT_EQ(2u, n->value_size);
    xmlnode_free(n);
    EXPECT_EQ(-1, xmlnode_alloc_string((max + "n").c_str(), "v", &n));
    // A slash separates the names in a full path and therefore cannot be part of one.
    EXPECT_EQ(-1, xmlnode_alloc_string("a/b", "v", &n));
    // A null name becomes an empty one, and null bytes make an empty value whatever the count
    // says: the 5 is ignored and only the terminator remains.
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
        // "ÜBER" matches the stored "Über" because only "ber" needs folding; "über" begins with a
        // different code point.
        EXPECT_EQ(0, xmlnode_find_child(parent.get(), "ÜBER", &found)) << loc;
        EXPECT_EQ(-3, xmlnode_find_child(parent.get(), "über", &found)) << "only ASCII folds";
    }
    setlocale(LC_ALL, "C");
    // Replacing through the add call keeps one child.
    ASSERT_EQ(0, xmlnode_add_child_alloc_blob(parent.get(), "quarantine", "ab", 2, &child));
    EXPECT_TRUE(child->flags & XMLNODE_FLAG_BLOB);
    EXPECT_EQ(3u, child->value_size);
    // The node found under the old spelling is changed in place: it is still the first child, and
    // only "Über" follows it.
    EXPECT_EQ(child, parent->child);
    EXPECT_EQ(nullptr, child->next->next);
}

TEST(XmlNode, NameCompareOrder)
{
    EXPECT_EQ(0, xmlnode_name_compare("VTUX", "vtux"));
    // A name that is the beginning of another sorts before it.
    EXPECT_LT(xmlnode_name_compare("ab", "abc"), 0);
    EXPECT_GT(xmlnode_name_compare("b", "A"), 0);
    EXPECT_NE(0, xmlnode_name_compare("a\xC0", "a\xC0")); // undecodable never matches
    EXPECT_LT(xmlnode_name_compare("z", "\xC3\xA4"), 0);       // ASCII before every other code point
    EXPECT_EQ(0, xmlnode_name_compare("\xC3\xA4x", "\xC3\xA4X")); // folding goes on after a decoded one
}

TEST(XmlNode, FullPathAndUnlink)
{
    // Two unnamed levels lie above VTUX, yet its path has a single leading slash, and the path of
    // the unnamed child is empty.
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
    // "/VTUX/A" needs 8 bytes with its terminator, so 5 are refused.
    EXPECT_EQ(-2, xmlnode_get_full_path(a, buf, 5));

    xmlnode *b, *c, *got;
    xmlnode_add_child_alloc_string(vtux, "B", "", &b);
    xmlnode_add_child_alloc_string(vtux, "C", "", &c);
    // Removing the middle child by name, in other letter case, must join its neighbours in both
    // directions. The node is handed to the caller, who frees it.
    ASSERT_EQ(0, xmlnode_unlink_by_name(vtux, "b", &got));
    EXPECT_EQ(b, got);
    EXPECT_EQ(c, a->next);
    EXPECT_EQ(a, c->prev);
    xmlnode_free(got);
    ASSERT_EQ(0, xmlnode_unlink_first_child(vtux, &got));
    EXPECT_EQ(a, got);
    EXPECT_EQ(c, vtux->child);
    // The new first child must not keep a link to the node that was taken away and freed.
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
    // Four names of 1000 characters, each with its slash, make 4 * 1001 = 4004.
    EXPECT_EQ(0, xmlnode_get_full_path(cur, buf.data(), buf.size())); // 4004 bytes
    xmlnode_add_child_alloc_string(cur, "y123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890",
                                   "", &cur);
    // The buffer of 8192 bytes would hold this path too, so the -2 comes from a limit on the path
    // itself.
    EXPECT_EQ(-2, xmlnode_get_full_path(cur, buf.data(), buf.size()));
}

// What a walk leaves behind: one text per callback, in order. With skip null the walk descends
// everywhere.
struct Visit {
    std::vector<std::string> seen;
    const char *skip = nullptr;
};

// A nonzero phase marks the entry into a node, zero the way out. Only on entry can clearing
// *descend still hold back the children. The 0 returned lets the walk go on.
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
    // Each text is sign, name and depth joined together: "+b1" is b at depth 1, "+b12" is b1 at
    // depth 2. Skipping a hides its child a1, which would be "+a12", but a itself still gets its
    // closing "-a1".
    std::vector<std::string> want = {"+r0", "+a1", "-a1", "+b1", "+b12", "-b12", "-b1", "-r0"};
    EXPECT_EQ(want, v.seen);

    std::vector<std::string> plain;
    xmlnode_recurse_tree(r.get(), [](xmlnode *n, void *u) {
        static_cast<std::vector<std::string> *>(u)->push_back(n->name);
        return strcmp(n->name, "b") == 0 ? 7 : 0;
    }, &plain);
    // The 7 returned at b ends the walk at once, so b1 is not visited.
    EXPECT_EQ((std::vector<std::string>{"r", "a", "a1", "b"}), plain);
}

TEST(XmlNode, DeepTreeFreesWithoutRecursion)
{
    xmlnode *root = nullptr;
    xmlnode_alloc_string("", "", &root);
    xmlnode *cur = root;
    // Each new node becomes the parent of the next. At 200000 levels, code that called itself once
    // per level would be likely to run out of stack.
    for (int i = 0; i < 200000; ++i)
        xmlnode_add_child_alloc_string(cur, "d", "", &cur);
    int count = 0;
    xmlnode_recurse_tree(root, [](xmlnode *, void *u) { ++*static_cast<int *>(u); return 0; }, &count);
    // The 200000 nodes and the root.
    EXPECT_EQ(200001, count);
    xmlnode_free(root);
}

// Children of two parents against a plain list model through appends of
// repeated names, finds-or-adds, removals by name, first and middle, and
// moves between the parents; the counts climb well past the point where a
// parent starts indexing its children and fall back to none. After every
// step each list runs in model order both ways and every name (as stored
// and in other letter case) finds the first child of that name in order.
TEST(XmlNode, ChildLookupFollowsEveryChange)
{
    std::vector<std::string> pool;
    for (int i = 0; i < 150; ++i)
        pool.push_back("key" + std::to_string(i));
    // The literals are split after the escapes because "a" and "b" are hex digits and would be
    // read as part of them. "Üa" and "üa" differ since only ASCII folds. "bad\xC0" cannot be
    // decoded, so no lookup may find it.
    pool.insert(pool.end(), {"\xC3\x9C" "a", "\xC3\x9C" "b", "\xC3\xBC" "a", "", "bad\xC0", "bad\xC0"});
    // An odd number gives the name in ASCII upper case, an even one leaves it as it is.
    auto variant = [](std::string name, unsigned how) {
        for (char &c : name)
            if ((how & 1) && c >= 'a' && c <= 'z')
                c = static_cast<char>(c - 'a' + 'A');
        return name;
    };
    // The model's own rule for equal names, kept apart from the tested compare: ASCII letters
    // fold, other bytes must agree, and a name with the undecodable byte equals nothing, itself
    // included.
    auto equal = [](const std::string &a, const std::string &b) {
        return a.size() == b.size() && a.find('\xC0') == std::string::npos &&
               std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
                   return (x >= 'a' && x <= 'z' ? x - 32 : x) == (y >= 'a' && y <= 'z' ? y - 32 : y);
               });
    };
    NodePtr parents[2] = {make("p"), make("q")};
    std::vector<xmlnode *> model[2];
    // Compares both parents with their models. A null name checks the whole pool, otherwise just
    // the names equal to the given one. A failed ASSERT leaves only this lambda, so the loop has
    // to ask for fatal failures itself.
    auto check = [&](int step, const std::string *only) {
        for (int p = 0; p < 2; ++p) {
            std::vector<xmlnode *> forward, backward;
            for (xmlnode *c = parents[p]->child; c != nullptr; c = c->next) {
                ASSERT_EQ(parents[p].get(), c->parent) << step;
                forward.push_back(c);
                // From the last node the prev links are followed back to the front, which shows a
                // wrong link that a forward walk would miss.
                if (c->next == nullptr)
                    for (xmlnode *b = c; b != nullptr; b = b->prev)
                        backward.insert(backward.begin(), b);
            }
            ASSERT_EQ(model[p], forward) << step;
            ASSERT_EQ(model[p], backward) << step;
            for (const std::string &name : pool)
                for (unsigned how = 0; how < 2; ++how) {
                    if (only != nullptr && !equal(name, *only))
                        continue;
                    std::string asked = variant(name, how);
                    xmlnode *want = nullptr;
                    // The first match in model order is the one a lookup must return, as a parent
                    // may hold several children of one name.
                    for (xmlnode *c : model[p])
                        if (equal(c->name, asked)) {
                            want = c;
                            break;
                        }
                    // Neither null nor a real node: a failed lookup has to set the pointer to
                    // null, not leave it alone.
                    xmlnode *got = reinterpret_cast<xmlnode *>(1);
                    ASSERT_EQ(want ? 0 : -3, xmlnode_find_child(parents[p].get(), asked.c_str(), &got))
                        << step << " " << asked;
                    ASSERT_EQ(want, got) << step << " " << asked;
                }
        }
    };
    auto erase = [](std::vector<xmlnode *> &v, xmlnode *n) { v.erase(std::find(v.begin(), v.end(), n)); };
    // A fixed seed gives the same steps in each run, so a step number in a failure can be reached
    // again.
    unsigned seed = 12345;
    auto next = [&](unsigned n) {
        seed = seed * 1103515245u + 12345u;
        // The low bits of such a generator repeat after short periods, so they are shifted out
        // before the remainder is taken.
        return (seed >> 8) % n;
    };
    size_t most = 0;
    for (int step = 0; step < 1600; ++step) {
        int p = static_cast<int>(next(2));
        xmlnode *parent = parents[p].get();
        std::string name = variant(pool[next(pool.size())], next(2));
        // Bounds of each kind of step in ten: appends, finds-or-adds,
        // removals by name, of the first, of another (freed, else moved).
        static const unsigned grow[] = {5, 6, 7, 8, 9}, shrink[] = {1, 1, 4, 6, 9};
        // The bounds are cumulative. In the first 800 steps half of the draws append (0 to 4) and
        // one in ten finds or adds (5). Afterwards only 0 appends and nothing finds or adds; 1 to
        // 3 remove by name, 4 and 5 remove the first, 6 to 8 free another child and 9 moves one.
        const unsigned *bound = step < 800 ? grow : shrink;
        unsigned op = next(10);
        if (op < bound[0]) {
            xmlnode *n = nullptr;
            ASSERT_EQ(0, xmlnode_alloc_string(name.c_str(), "", &n));
            // This call appends even when the name is already there, which is how repeated names
            // get into the lists.
            xmlnode_add_child(parent, n);
            model[p].push_back(n);
        } else if (op < bound[1]) {
            xmlnode *n = nullptr;
            // Asked before the add: if the name exists, that child is changed in place and the
            // model must not grow.
            bool had = xmlnode_find_child(parent, name.c_str(), nullptr) == 0;
            ASSERT_EQ(0, xmlnode_add_child_alloc_string(parent, name.c_str(), "v", &n));
            if (!had)
                model[p].push_back(n);
        } else if (op < bound[2]) {
            xmlnode *n = nullptr;
            if (xmlnode_unlink_by_name(parent, name.c_str(), &n) == 0) {
                // The model drops the very node that was returned; the lookups after the step show
                // whether the next one of that name takes its place.
                erase(model[p], n);
                xmlnode_free(n);
            }
        } else if (op < bound[3]) {
            xmlnode *n = nullptr;
            if (xmlnode_unlink_first_child(parent, &n) == 0) {
                erase(model[p], n);
                xmlnode_free(n);
            }
        } else if (!model[p].empty()) {
            xmlnode *n = model[p][next(model[p].size())];
            xmlnode_unlink(n);
            erase(model[p], n);
            if (op < bound[4]) {
                xmlnode_free(n);
            } else {
                // The node goes to the end of the other parent's list under its old name, so both
                // lookups change in one step.
                xmlnode_add_child(parents[1 - p].get(), n);
                model[1 - p].push_back(n);
            }
        }
        most = std::max({most, model[0].size(), model[1].size()});
        // Every 50th step looks up the whole pool, the others only the name just drawn. The order
        // of both lists is checked each time.
        check(step, step % 50 == 49 ? nullptr : &name);
        if (HasFatalFailure())
            return;
    }
    // Guards the test itself: the lists must really have grown long and then shrunk again, or the
    // changes between the two ways of lookup went untried.
    EXPECT_GT(most, 100u);
    EXPECT_LT(model[0].size() + model[1].size(), 16u);
}

// Each set replaces value, size, type and terminator, whether or not the new
// value has the old one's length (a same-length value is written in place).
TEST(XmlNode, SetReplacesValueTypeAndTerminator)
{
    struct Step {
        bool blob;
        const char *bytes;
        uint32_t count; // blobs only
        const char *want;
        uint32_t want_count;
    } steps[] = {
        {false, "abc", 0, "abc", 3},
        {true, "x\0y", 3, "x\0y", 3},
        {false, "def", 0, "def", 3},
        {false, "de", 0, "de", 2},
        {true, nullptr, 3, "", 0},
        {true, "\0", 1, "\0", 1},
        {false, "", 0, "", 0},
        {false, "longer", 0, "longer", 6},
        {true, "blobby", 6, "blobby", 6},
    };
    auto n = make("n");
    // All steps work on one node, so each row is also judged by what the row before left behind,
    // such as "def" written over a blob of equal length.
    for (const Step &s : steps) {
        SCOPED_TRACE(s.want_count);
        EXPECT_EQ(0, s.blob ? xmlnode_set_blob(n.get(), s.bytes, s.count) : xmlnode_set_string(n.get(), s.bytes));
        EXPECT_EQ(s.blob, (n->flags & XMLNODE_FLAG_BLOB) != 0);
        // The size includes the terminator, for blobs as well.
        ASSERT_EQ(s.want_count + 1, n->value_size);
        // Compared by count, since "x\0y" would end early in a string compare.
        EXPECT_EQ(0, memcmp(s.want, n->value, s.want_count));
        EXPECT_EQ('\0', n->value[s.want_count]);
    }
    // A node set from its own value keeps it.
    EXPECT_EQ(0, xmlnode_set_string(n.get(), "same"));
    // Source and target are the same memory here: a setter that released the old value before
    // copying would read freed bytes.
    EXPECT_EQ(0, xmlnode_set_string(n.get(), n->value));
    EXPECT_STREQ("same", n->value);
}

TEST(XmlNode, UserData)
{
    auto n = make("n");
    // The call returns the previous number, which is 0 on a new node.
    EXPECT_EQ(0u, xmlnode_set_user_data(n.get(), 42));
    EXPECT_EQ(42u, xmlnode_get_user_data(n.get()));
    EXPECT_EQ(0u, xmlnode_get_user_data(nullptr));
}

TEST(Utf8Check, Table)
{
    // A null message marks text that must be accepted.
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
        // Positions in the messages count bytes from 0: in "ab\xC0\x80" the faulty sequence starts
        // at 2.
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
    // Empty input leaves nothing to take, so the result has no lines at all.
    while (e->left > 0) {
        b64_encoder_next_line(e);
        // Copied at once, because the next call writes over the same line buffer.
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
    // On failure the caller's string keeps what it held. The bytes are then still null, which
    // free() accepts.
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
    // 58 bytes are one more than a line takes: a full line of 76 characters, then "eg==" for the
    // single "z" left.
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
    // Three characters are no whole group. The next text has four and passes that check, but holds
    // a character outside the alphabet.
    EXPECT_EQ(-7, decode("YWJ", &out));
    EXPECT_EQ(-7, decode("YW*j", &out));
    // Group by group: padding may end any group, as in a file edited by hand.
    EXPECT_EQ(0, decode("YQ==YWI=YWJj", &out));
    // The three groups give "a", "ab" and "abc", simply joined.
    EXPECT_EQ("aababc", out);
    std::string all;
    for (int i = 0; i < 256; ++i)
        all += static_cast<char>(i);
    std::string joined;
    // The 256 bytes make four lines of 57 and a fifth of 28. They are joined without line breaks
    // and only the last group is padded, so every byte value must survive the way there and back.
    for (const auto &l : encode(all))
        joined += l;
    EXPECT_EQ(0, decode(joined, &out));
    EXPECT_EQ(all, out);
}

} // namespace
