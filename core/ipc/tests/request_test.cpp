/*
 * Checks the request tree's C interface, mostly through its saved byte form. Expected bytes are
 * written by hand with le32 and text and compared with what save returns, while load turns bytes
 * back into a tree for lookups or a second save. A loaded tree can point into the bytes it came
 * from, so the vector passed to load has to outlive the tree. In these tests ids ending in 00 hold
 * text, 01 numbers, and 02 or 06 blobs.
 */
#include "core/ipc/request_owner.h"

#include <vtux/request.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using Tree = vt::request_tree;

Tree new_root()
{
    request_node *root = nullptr;
    EXPECT_EQ(requestInitRoot(&root), VT_OK);
    return Tree(root);
}

using Bytes = std::vector<uint8_t>;

Bytes save(request_node *root)
{
    void *buf = nullptr;
    uint32_t len = 0;
    EXPECT_EQ(requestSaveTree(root, &buf, &len), VT_OK);
    Bytes out(static_cast<uint8_t *>(buf), static_cast<uint8_t *>(buf) + len);
    free(buf);
    return out;
}

// On a refused buffer the root pointer must still be null, which is checked here for all the
// malformed cases. The caller then gets a null Tree.
Tree load(const Bytes &b, core_error_code expect = VT_OK)
{
    request_node *root = nullptr;
    core_error_code rc = requestLoadTree(&root, b.data(), static_cast<int32_t>(b.size()));
    EXPECT_EQ(rc, expect);
    if (rc != VT_OK) {
        EXPECT_EQ(root, nullptr);
        return nullptr;
    }
    return Tree(root);
}

void le32(Bytes &b, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The length word counts the terminating NUL: "@VTSCAND" has 8 characters, so the word is 9 and 9
// bytes follow.
void text(Bytes &b, const std::string &s)
{
    le32(b, static_cast<uint32_t>(s.size() + 1));
    b.insert(b.end(), s.begin(), s.end());
    b.push_back(0);
}

uint32_t number(request_node *n, uint32_t id)
{
    uint32_t v = 0;
    EXPECT_EQ(requestGetParameter(n, id, &v, sizeof v), VT_OK);
    return v;
}

std::string get_text(request_node *n, uint32_t id)
{
    char buf[256] = {};
    EXPECT_EQ(requestGetParameter(n, id, buf, sizeof buf), VT_OK);
    return buf;
}

TEST(RequestTree, EmptyRootIsSixteenBytes)
{
    Tree root = new_root();
    Bytes expect;
    for (uint32_t w : {16u, 0u, 0u, 0u})
        le32(expect, w);
    EXPECT_EQ(save(root.get()), expect);
}

TEST(RequestTree, SavesHandBuiltLayout)
{
    Tree root = new_root();
    uint32_t num = 0xA1B2C3D4;
    ASSERT_EQ(requestAddParameter(root.get(), 0x1101, &num), VT_OK);
    ASSERT_EQ(requestAddParameter(root.get(), 0x2400, "@VTSCAND"), VT_OK);
    // The total of 41 is 16 for the length word and root header, 4 + 4 + 9 for the text's id,
    // count and bytes, and 4 + 4 for the number. The text comes first although it was added last,
    // because parameters are saved newest first.
    Bytes expect;
    for (uint32_t w : {41u, 0u, 2u, 0u, 0x2400u})
        le32(expect, w);
    text(expect, "@VTSCAND");
    le32(expect, 0x1101);
    le32(expect, num);
    EXPECT_EQ(save(root.get()), expect);
}

TEST(RequestTree, ChildrenCarrySiblingFlagsAndLoadBack)
{
    Tree root = new_root();
    request_node *a = nullptr, *b = nullptr, *a1 = nullptr;
    ASSERT_EQ(requestAddChild(root.get(), &a), VT_OK);
    ASSERT_EQ(requestAddChild(root.get(), &b), VT_OK);
    ASSERT_EQ(requestAddChild(a, &a1), VT_OK);
    uint32_t one = 1, two = 2, three = 3;
    requestAddParameter(a, 0x0901, &one);
    requestAddParameter(b, 0x0901, &two);
    requestAddParameter(a1, 0x0901, &three);
    // Nodes are written depth first, so a1 comes between a and b. The total is 76: one 4-byte
    // length word, four 12-byte headers of child count, parameter count and sibling flag, and
    // three 8-byte numeric parameters.
    Bytes expect;
    for (uint32_t w : {4 + 4 * 12 + 3 * 8u, 2u, 0u, 0u,  // root
                       1u, 1u, 1u, 0x0901u, 1u,           // a, more siblings
                       0u, 1u, 0u, 0x0901u, 3u,           // a1, last child of a
                       0u, 1u, 0u, 0x0901u, 2u})          // b, last child of root
        le32(expect, w);
    Bytes saved = save(root.get());
    EXPECT_EQ(saved, expect);

    Tree loaded = load(saved);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(requestGetChildrenCount(loaded.get()), 2);
    request_node *la = nullptr, *lb = nullptr, *la1 = nullptr;
    ASSERT_EQ(requestGetFirstChild(loaded.get(), &la), VT_OK);
    ASSERT_EQ(requestGetNextChild(la, &lb), VT_OK);
    ASSERT_EQ(requestGetFirstChild(la, &la1), VT_OK);
    // lb is both input and output here and is used again below, so a failed step must leave the
    // output pointer untouched. Running off the end of the siblings is VT_ENOENT, while an index
    // past the last child is VT_EINVAL.
    EXPECT_EQ(requestGetNextChild(lb, &lb), VT_ENOENT);
    EXPECT_EQ(number(la, 0x0901), 1u);
    EXPECT_EQ(number(lb, 0x0901), 2u);
    EXPECT_EQ(number(la1, 0x0901), 3u);
    request_node *byindex = nullptr;
    EXPECT_EQ(requestGetChildByIndex(loaded.get(), &byindex, 1), VT_OK);
    EXPECT_EQ(byindex, lb);
    EXPECT_EQ(requestGetChildByIndex(loaded.get(), &byindex, 2), VT_EINVAL);
    EXPECT_EQ(save(loaded.get()), saved);
}

TEST(RequestTree, RoundTripReversesParameterOrderAndKeepsValues)
{
    Tree root = new_root();
    uint32_t n = 7;
    std::string big(5000, 'x');
    request_blob copied{big.data(), static_cast<uint32_t>(big.size())};
    request_blob empty{nullptr, 0};
    ASSERT_EQ(requestAddParameter(root.get(), 0x0101, &n), VT_OK);
    ASSERT_EQ(requestAddParameter(root.get(), 0x0200, "first"), VT_OK);
    ASSERT_EQ(requestAddParameter(root.get(), 0x0306, &copied), VT_OK);
    ASSERT_EQ(requestAddParameter(root.get(), 0x0402, &empty), VT_OK);
    ASSERT_EQ(requestAddParameter(root.get(), 0x0200, "second"), VT_OK);
    EXPECT_EQ(get_text(root.get(), 0x0200), "second"); // newest first

    Bytes once = save(root.get());
    // Saving writes the newest parameter first and loading reverses the order, so the lookup that
    // gave "second" now gives "first".
    Tree loaded = load(once);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(get_text(loaded.get(), 0x0200), "first"); // earliest after a load
    EXPECT_EQ(number(loaded.get(), 0x0101), 7u);
    request_blob b{};
    ASSERT_EQ(requestGetParameter(loaded.get(), 0x0306, &b, sizeof b), VT_OK);
    ASSERT_EQ(b.length, big.size());
    EXPECT_EQ(std::string(static_cast<char *>(b.data), b.length), big);
    ASSERT_EQ(requestGetParameter(loaded.get(), 0x0402, &b, sizeof b), VT_OK);
    EXPECT_EQ(b.length, 0u);

    Bytes twice = save(loaded.get());
    ASSERT_EQ(twice.size(), once.size());
    // Loading again restores the original order: saving is stable over two loads.
    Tree again = load(twice);
    EXPECT_EQ(save(again.get()), once);
}

TEST(RequestTree, BlobByReferencePointsIntoLoadedBuffer)
{
    Tree root = new_root();
    char data[] = "abc";
    request_blob ref{data, 3};
    ASSERT_EQ(requestAddParameter(root.get(), 0x1202, &ref), VT_OK);
    // Declared before loaded and so destroyed after it, which keeps the referenced bytes alive as
    // long as the tree.
    Bytes saved = save(root.get());
    Tree loaded = load(saved);
    ASSERT_TRUE(loaded);
    void *p = nullptr;
    ASSERT_EQ(requestGetPointerToParameter(loaded.get(), 0x1202, &p), VT_OK);
    EXPECT_GE(static_cast<uint8_t *>(p), saved.data());
    EXPECT_LT(static_cast<uint8_t *>(p), saved.data() + saved.size());
    EXPECT_EQ(memcmp(p, "abc", 3), 0);
}

TEST(RequestTree, TextLookupCopiesWithoutTerminatorWhenBufferIsFull)
{
    Tree root = new_root();
    ASSERT_EQ(requestAddParameter(root.get(), 0x0100, "sixchr"), VT_OK);
    char buf[8];
    memset(buf, '#', sizeof buf);
    // A capacity of 6 holds the characters but no NUL, and the two '#' bytes behind them must
    // survive. With 7 the terminator fits.
    ASSERT_EQ(requestGetParameter(root.get(), 0x0100, buf, 6), VT_OK);
    EXPECT_EQ(std::string(buf, 8), "sixchr##");
    ASSERT_EQ(requestGetParameter(root.get(), 0x0100, buf, 7), VT_OK);
    EXPECT_STREQ(buf, "sixchr");
    void *copy = nullptr;
    ASSERT_EQ(requestAllocAndGetParameter(root.get(), 0x0100, &copy), VT_OK);
    EXPECT_STREQ(static_cast<char *>(copy), "sixchr");
    free(copy);
}

TEST(RequestTree, ArgumentAndLookupErrors)
{
    Tree root = new_root();
    uint32_t v = 0;
    EXPECT_EQ(requestAddParameter(nullptr, 0x0101, &v), VT_EINVAL);
    // A null value is accepted but stores nothing, as the VT_ENOENT lookup and the 16-byte save
    // below confirm.
    EXPECT_EQ(requestAddParameter(root.get(), 0x0101, nullptr), VT_OK);
    EXPECT_EQ(requestAddParameter(root.get(), 0x0103, &v), VT_EINVAL);
    EXPECT_EQ(requestGetParameter(root.get(), 0x0101, &v, 4), VT_ENOENT);
    EXPECT_EQ(requestGetChildrenCount(nullptr), -1);
    request_node *c = nullptr;
    EXPECT_EQ(requestGetFirstChild(root.get(), &c), VT_ENOENT);
    EXPECT_EQ(requestGetChildByIndex(root.get(), &c, 0), VT_EINVAL);
    EXPECT_EQ(save(root.get()).size(), 16u); // nothing was added
}

TEST(RequestTree, MalformedTextLoadsAsLoadError)
{
    Bytes b;
    for (uint32_t w : {0u, 0u, 1u, 0u, 0x0100u, 3u})
        le32(b, w);
    b.insert(b.end(), {'a', 'b', 'c'}); // no NUL: the count word is followed by the next field
    // Puts the real size, 27 bytes, into the length word, so that the text is the only thing
    // wrong. The load still succeeds and substitutes a marker text.
    b[0] = static_cast<uint8_t>(b.size());
    Tree t = load(b);
    ASSERT_TRUE(t);
    EXPECT_EQ(get_text(t.get(), 0x0100), "(load-error)");
}

TEST(RequestTree, RejectsMalformedBuffers)
{
    struct Case {
        const char *what;
        std::vector<uint32_t> words;
        int32_t length_delta;
    };
    // A leading 0 is a placeholder that the loop replaces with the real size, so a case fails for
    // its named reason and not for a wrong length. The first case keeps 99 against 16 actual
    // bytes. The blob case claims 100 bytes where 4 remain.
    const Case cases[] = {
        {"length word differs", {99, 0, 0, 0}, 0},
        {"truncated node header", {0, 0, 0}, 0},
        {"truncated parameter", {0, 0, 1, 0, 0x0101}, 0},
        {"blob past the end", {0, 0, 1, 0, 0x0106, 100, 1}, 0},
        {"count exceeds bytes", {0, 0, 1000000, 0, 0x0101, 1}, 0},
        {"missing child record", {0, 1, 0, 0}, 0},
        {"sibling promised but absent", {0, 1, 0, 0, 0, 0, 1}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes b;
        for (uint32_t w : c.words)
            le32(b, w);
        if (c.words[0] == 0)
            b[0] = static_cast<uint8_t>(b.size());
        load(b, VT_EINVAL);
    }
    request_node *root = nullptr;
    uint8_t four[4] = {4, 0, 0, 0};
    EXPECT_EQ(requestLoadTree(&root, four, 0), VT_EINVAL);
    EXPECT_EQ(requestLoadTree(&root, nullptr, 4), VT_EINVAL);
}

TEST(RequestTree, DeepNestingNeedsNoRecursion)
{
    Tree root = new_root();
    request_node *n = root.get();
    // Each call takes n as parent and as output, so the chain grows one level per step. With the
    // root that makes 200001 nodes, and a walk that recursed per level could exhaust the stack.
    for (int i = 0; i < 200000; i++)
        ASSERT_EQ(requestAddChild(n, &n), VT_OK);
    Bytes saved = save(root.get());
    EXPECT_EQ(saved.size(), 4u + 12u * 200001u);
    Tree loaded = load(saved);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(save(loaded.get()), saved);
}

} // namespace
