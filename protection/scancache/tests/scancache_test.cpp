// The scan-result cache: MD5 digests of known vectors, finishing on first
// use, duplicates, and the whole-cache flush at 1000 entries.
#include <vtux/scancache.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

// Checks the scan-result cache through its C interface: how a digest is fed, finished and frozen,
// and how the cache answers, fills up, flushes and is shared between threads. Id owns one
// sc_hash_id for a scope and feeds it its text on construction, so a test can name an object by a
// string. Adding copies the digest into the cache, so an entry outlives the Id it came from. hex
// turns the 16 digest bytes into 32 digits for comparison with known MD5 strings.
std::string hex(const unsigned char *d)
{
    char out[33];
    for (int i = 0; i < 16; i++)
        snprintf(out + 2 * i, 3, "%02x", d[i]);
    return out;
}

struct Id {
    sc_hash_id *id = sc_get_hash_id();
    // The member initializer has already created the id when this body runs. The default empty
    // text feeds nothing, since a length of 0 is ignored.
    explicit Id(const std::string &bytes = "") { sc_add_hash_progress(id, bytes.data(), bytes.size()); }
    ~Id() { sc_release_id(id); }
};

TEST(ScanCache, DigestsOfKnownVectors)
{
    // The pieces check that feeding in parts equals feeding at once. In the 80-digit case the
    // second 40-byte piece crosses MD5's 64-byte block boundary.
    struct Case {
        std::vector<std::string> pieces;
        const char *md5;
    } const cases[] = {
        {{}, "d41d8cd98f00b204e9800998ecf8427e"},
        {{"a"}, "0cc175b9c0f1b6a831c399e269772661"},
        {{"abc"}, "900150983cd24fb0d6963f7d28e17f72"},
        {{"message ", "digest"}, "f96b697d7cb7938d525a2f31aaf161d0"},
        {{"abcdefghijklmnopqrstuvwxyz"}, "c3fcd3d76192e4007dfb496cca67e13b"},
        {{"1234567890123456789012345678901234567890", "1234567890123456789012345678901234567890"},
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Case &c : cases) {
        Id id;
        for (const std::string &p : c.pieces)
            EXPECT_EQ(0, sc_add_hash_progress(id.id, p.data(), p.size()));
        EXPECT_EQ(0, sc_finish_hash(id.id));
        EXPECT_EQ(c.md5, hex(id.id->digest));
    }
}

TEST(ScanCache, AskingFinishesTheDigestForGood)
{
    sc_cache *cache = sc_init();
    ASSERT_NE(nullptr, cache);
    Id a("abc");
    // Even a lookup that misses must finish the digest, because the search needs the final 16
    // bytes.
    EXPECT_EQ(0, sc_is_in_cache(cache, a.id));
    EXPECT_NE(0, a.id->finished);
    // Bytes that arrive after finishing are dropped, so the digest stays that of "abc".
    sc_add_hash_progress(a.id, "more", 4);
    EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", hex(a.id->digest));
    EXPECT_EQ(0, sc_add_cache(cache, a.id));
    Id b("abc");
    EXPECT_EQ(1, sc_is_in_cache(cache, b.id)) << "the same bytes give the same digest";
    EXPECT_EQ(0, sc_add_cache(cache, b.id));
    EXPECT_EQ(0, sc_clear_cache(cache));
    EXPECT_EQ(0, sc_is_in_cache(cache, b.id));
    sc_free(cache);
}

TEST(ScanCache, AFullCacheIsEmptiedByTheNextAdd)
{
    sc_cache *cache = sc_init();
    // The limit is tested before inserting, so the last of these 1000 adds sees a count of 999 and
    // flushes nothing.
    for (int i = 0; i < SC_MAX_ENTRIES; i++) {
        Id id("object " + std::to_string(i));
        ASSERT_EQ(0, sc_add_cache(cache, id.id));
    }
    Id early("object 0"), late("object 999");
    EXPECT_EQ(1, sc_is_in_cache(cache, early.id));
    EXPECT_EQ(1, sc_is_in_cache(cache, late.id));
    Id next("object 1000");
    // This add finds 1000 entries, clears them all and then inserts its own digest, which leaves a
    // count of 1.
    EXPECT_EQ(0, sc_add_cache(cache, next.id));
    EXPECT_EQ(0, sc_is_in_cache(cache, early.id));
    EXPECT_EQ(0, sc_is_in_cache(cache, late.id));
    EXPECT_EQ(1, sc_is_in_cache(cache, next.id));
    EXPECT_EQ(1, cache->tree.count);
    sc_free(cache);
}

TEST(ScanCache, DuplicatesCountTowardsTheFlush)
{
    sc_cache *cache = sc_init();
    Id same("same"), other("other");
    // The flush follows the tree's count, not the number of different digests: one digest added
    // 1000 times fills the cache just as well.
    for (int i = 0; i < SC_MAX_ENTRIES; i++)
        ASSERT_EQ(0, sc_add_cache(cache, same.id));
    EXPECT_EQ(1, sc_is_in_cache(cache, same.id));
    EXPECT_EQ(0, sc_add_cache(cache, other.id));
    EXPECT_EQ(0, sc_is_in_cache(cache, same.id)) << "the count of adds reached 1000";
    sc_free(cache);
}

TEST(ScanCache, SharedByThreads)
{
    sc_cache *cache = sc_init();
    std::vector<std::thread> threads;
    // The thread number is part of each text, so 4 x 600 gives 2400 different digests, enough to
    // pass the 1000-entry limit while the threads race.
    for (int t = 0; t < 4; t++)
        threads.emplace_back([cache, t] {
            for (int i = 0; i < 600; i++) {
                Id id(std::to_string(t) + "/" + std::to_string(i));
                sc_add_cache(cache, id.id);
                sc_is_in_cache(cache, id.id);
            }
        });
    for (auto &t : threads)
        t.join();
    // Racing adds may empty the cache twice or pass 1000 by a little.
    EXPECT_LE(cache->tree.count, SC_MAX_ENTRIES + 4);
    sc_free(cache);
}

TEST(ScanCache, NullArguments)
{
    EXPECT_EQ(0, sc_is_in_cache(nullptr, nullptr));
    EXPECT_EQ(-1, sc_add_cache(nullptr, nullptr));
    // Exactly 16 bytes are compared, so the terminators of these literals play no part.
    EXPECT_EQ(0, sc_compare_hashes("0123456789abcdef", "0123456789abcdef"));
    EXPECT_LT(sc_compare_hashes("0123456789abcdee", "0123456789abcdef"), 0);
    // Compared as signed chars, 0xff would be -1 and sort before 0x01, which would reverse the
    // result.
    const unsigned char high[16] = {0xff}, low[16] = {0x01};
    EXPECT_GT(sc_compare_hashes(high, low), 0) << "bytes compare unsigned";
    sc_free(nullptr);
    sc_release_id(nullptr);
}

} // namespace
