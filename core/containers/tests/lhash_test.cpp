/*
 * Tests the linear hash table by its results and by its level, split and bucket counts. An
 * identity hash makes bucket addresses predictable, so a single split and its merge can be
 * followed by hand, while a long random run against a std::map covers growth over several levels.
 * The table keeps the key and data pointers it is given, so each test keeps them valid until
 * removal or lh_destroy.
 */
#include <vtux/containers.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

// Every key of this hash lands in bucket 0 of a four-bucket table and is
// told apart by bit 2 once that bucket splits.
int low_hash(const void *key)
{
    return *static_cast<const int *>(key);
}

// Tells only equal from different, which is enough because the table tests for zero alone.
int int_compare(const void *a, const void *b)
{
    return *static_cast<const int *>(a) != *static_cast<const int *>(b);
}

int buckets(const lh_table *t)
{
    return (1 << t->level) + t->split;
}

TEST(LinearHash, DefaultStringHash)
{
    EXPECT_EQ(0, lh_default_string_hash(""));
    // The length 1 rotated left by 5 is 0x20, and 0x20 ^ 0x61 = 0x41.
    EXPECT_EQ(0x41, lh_default_string_hash("a"));
    // Bytes above 0x7f are taken as negative 8-bit values.
    EXPECT_EQ(static_cast<int>((((1u << 5) ^ 0xFFFFFF80u)) & 0x7FFFFFFFu), lh_default_string_hash("\x80"));
}

TEST(LinearHash, GrowsOnAFullChainAndShrinksOnAnEmptyBucket)
{
    lh_table *t = lh_create(4, low_hash, int_compare);
    ASSERT_NE(nullptr, t);
    // All five are multiples of 4 and share bucket 0. The fifth add makes its count 5, over the
    // limit of 4 with 5 % 4 = 1, so the table splits once.
    std::vector<int> keys{0, 4, 8, 12, 16};
    for (int &k : keys)
        ASSERT_EQ(0, lh_add(t, &k, &k));
    EXPECT_EQ(5, buckets(t));
    EXPECT_EQ(1, t->split);
    // Keys with bit 2 set moved to bucket 4.
    EXPECT_EQ(3, t->buckets[0].count);
    EXPECT_EQ(2, t->buckets[4].count);
    for (int &k : keys)
        EXPECT_EQ(&k, lh_lookup(t, &k));
    // Separate variables show that removal matches by value, while the returned pointer is the
    // stored data.
    int four = 4, twelve = 12;
    EXPECT_EQ(&keys[1], lh_remove(t, &four, nullptr));
    EXPECT_EQ(5, buckets(t));
    // Removing 4 left one entry in bucket 4; removing 12 empties it, and that triggers the merge
    // back to four buckets.
    EXPECT_EQ(&keys[3], lh_remove(t, &twelve, nullptr));
    EXPECT_EQ(4, buckets(t));
    EXPECT_EQ(3, t->items);
    // Never below four buckets.
    for (int k : {0, 8, 16})
        EXPECT_NE(nullptr, lh_remove(t, &k, nullptr));
    EXPECT_EQ(4, buckets(t));
    EXPECT_EQ(0, t->items);
    lh_destroy(t, nullptr, nullptr);
}

TEST(LinearHash, NewestEqualKeyFirst)
{
    // A limit of 0 is replaced by the default of 4.
    lh_table *t = lh_create_string_hash(0);
    ASSERT_NE(nullptr, t);
    EXPECT_EQ(4, t->max_chain);
    // Two arrays with the same text give equal keys at different addresses. They are local, so no
    // key destructor may be set.
    char k1[] = "group", k2[] = "group";
    int d1 = 1, d2 = 2;
    ASSERT_EQ(0, lh_add(t, k1, &d1));
    ASSERT_EQ(0, lh_add(t, k2, &d2));
    EXPECT_EQ(&d2, lh_lookup(t, "group"));
    EXPECT_EQ(&d2, lh_remove(t, "group", nullptr));
    EXPECT_EQ(&d1, lh_lookup(t, "group"));
    EXPECT_EQ(nullptr, lh_remove(t, "other", nullptr));
    lh_destroy(t, nullptr, nullptr);
}

TEST(LinearHash, NullArguments)
{
    EXPECT_EQ(nullptr, lh_create(4, nullptr, int_compare));
    EXPECT_EQ(nullptr, lh_create(4, low_hash, nullptr));
    lh_table *t = lh_create_string_hash(4);
    int d = 0;
    // -22 is -EINVAL on Linux.
    EXPECT_EQ(-22, lh_add(nullptr, &d, &d));
    EXPECT_EQ(-22, lh_add(t, nullptr, &d));
    EXPECT_EQ(nullptr, lh_lookup(t, nullptr));
    EXPECT_EQ(nullptr, lh_lookup(nullptr, "x"));
    EXPECT_EQ(nullptr, lh_remove(t, nullptr, nullptr));
    lh_destroy(t, nullptr, nullptr);
}

int g_freed_keys;
int g_freed_data;

TEST(LinearHash, ManyKeysAgainstAModelAndDestructors)
{
    lh_table *t = lh_create_string_hash(2);
    ASSERT_NE(nullptr, t);
    // Keys are added as strdup copies, so the table must free them on removal as well as on
    // destruction.
    t->key_free = [](void *k) {
        ++g_freed_keys;
        free(k);
    };
    std::map<std::string, int> model;
    std::mt19937 rng(3);
    // Sized once up front, because the table holds addresses of its elements.
    std::vector<int> data(2000);
    for (int step = 0; step < 2000; ++step) {
        std::string key = "k" + std::to_string(rng() % 700);
        // An absent key is added; a present one is removed about half the time and otherwise left
        // alone, so the model never needs duplicates.
        if (model.count(key) == 0 || rng() % 2) {
            if (model.count(key)) {
                EXPECT_NE(nullptr, lh_remove(t, key.c_str(), nullptr));
                model.erase(key);
            } else {
                data[step] = step;
                ASSERT_EQ(0, lh_add(t, strdup(key.c_str()), &data[step]));
                model[key] = step;
            }
        }
    }
    EXPECT_EQ(static_cast<int>(model.size()), t->items);
    // More than 64 buckets means the starting four have doubled at least four times.
    EXPECT_GT(buckets(t), 64);
    for (const auto &[key, step] : model)
        EXPECT_EQ(&data[step], lh_lookup(t, key.c_str())) << key;
    // The chain counts must add up to items, which shows that splits and merges kept both in step.
    int total = 0;
    for (int i = 0; i < buckets(t); ++i)
        total += t->buckets[i].count;
    EXPECT_EQ(t->items, total);
    // Earlier removals already raised the key counter, so it restarts here to count only what
    // lh_destroy frees.
    g_freed_keys = 0;
    g_freed_data = 0;
    // Saved now because the table itself is gone after lh_destroy.
    int left = t->items;
    // The null key destructor selects the table's own key_free. The data one only counts, as the
    // values belong to the vector.
    lh_destroy(t, nullptr, [](void *) { ++g_freed_data; });
    EXPECT_EQ(left, g_freed_keys);
    EXPECT_EQ(left, g_freed_data);
}

} // namespace
