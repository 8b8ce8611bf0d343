/*
 * Tests the AVL tree through its public calls and by reading its nodes directly. A recursive
 * checker verifies order, balance and stored heights, and collects the keys so that a test can
 * compare them with a model or count them. The trees hold pointers to items owned by the tests, so
 * those items must stay in place until the tree is cleared. The tests also pin down the numeric
 * return codes and how the count and the lock behave.
 */
#include <vtux/containers.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <set>
#include <thread>
#include <vector>

namespace {

int cmp_int(const void *a, const void *b)
{
    int x = *static_cast<const int *>(a);
    int y = *static_cast<const int *>(b);
    // Comparing instead of subtracting avoids overflow for values far apart.
    return (x > y) - (x < y);
}

// Checks order and balance; returns the subtree height.
int check(const avl_node *n, const int *lo, const int *hi, std::vector<int> &seen)
{
    // An empty subtree has height -1, which makes a leaf max(-1, -1) + 1 = 0, the value its stored
    // height must match.
    if (n == nullptr)
        return -1;
    int v = *static_cast<const int *>(n->item);
    if (lo != nullptr) {
        EXPECT_GT(v, *lo);
    }
    if (hi != nullptr) {
        EXPECT_LT(v, *hi);
    }
    // The bounds narrow on the way down and are strict, so an equal key in either subtree fails
    // too. Adding v between the two calls leaves seen in ascending order.
    int l = check(n->left, lo, &v, seen);
    seen.push_back(v);
    int r = check(n->right, &v, hi, seen);
    EXPECT_LE(std::abs(l - r), 1);
    int h = std::max(l, r) + 1;
    EXPECT_EQ(h, n->height);
    return h;
}

TEST(AvlTree, RandomOperationsKeepOrderAndBalance)
{
    avl_tree t;
    ASSERT_EQ(0, avl_create(&t, cmp_int, 0));
    std::vector<int> pool(500);
    for (int i = 0; i < 500; ++i)
        pool[i] = i;
    std::set<int> model;
    // A fixed seed makes any failure repeatable.
    std::mt19937 rng(7);
    for (int step = 0; step < 5000; ++step) {
        int k = static_cast<int>(rng() % 500);
        if (rng() % 3 != 0) {
            // The expected code comes from the model before it is updated: insert gives 0 for a
            // new key and 1 for a present one, erase gives 0 for a hit and 2 for a miss.
            EXPECT_EQ(model.count(k) ? 1 : 0, avl_insert(&t, &pool[k]));
            model.insert(k);
        } else {
            EXPECT_EQ(model.count(k) ? 0 : 2, avl_erase(&t, &pool[k]));
            model.erase(k);
        }
    }
    std::vector<int> seen;
    int h = check(t.root, nullptr, nullptr, seen);
    EXPECT_EQ(std::vector<int>(model.begin(), model.end()), seen);
    EXPECT_LE(h, 12); // 1.44 log2(500) bounds a balanced tree
    // The probe has its own address, so a hit must return the stored item and not the pointer
    // searched with.
    int probe = 42;
    EXPECT_EQ(model.count(42) ? &pool[42] : nullptr, avl_search(&t, &probe));
    avl_clear(&t);
}

TEST(AvlTree, CountFollowsCallsNotContents)
{
    avl_tree t;
    ASSERT_EQ(0, avl_create(&t, cmp_int, 1));
    int a = 1, b = 2, a2 = 1;
    EXPECT_EQ(0, avl_insert(&t, &a));
    // An equal key is refused, and the search below still finds a, yet the count rises to 2; the
    // failed erase then lowers it to 1.
    EXPECT_EQ(1, avl_insert(&t, &a2));
    EXPECT_EQ(2, t.count);
    EXPECT_EQ(&a, avl_search(&t, &a2));
    EXPECT_EQ(2, avl_erase(&t, &b));
    EXPECT_EQ(1, t.count);
    // Toggling twice leaves the tree as it was and the count alone.
    EXPECT_EQ(3, avl_remove_all(&t, &b));
    EXPECT_EQ(4, avl_remove_all(&t, &b));
    EXPECT_EQ(1, t.count);
    EXPECT_EQ(nullptr, avl_search(&t, &b));
    EXPECT_EQ(&a, avl_search(&t, &a));
    avl_clear(&t);
    EXPECT_EQ(0, t.count);
    EXPECT_EQ(nullptr, t.lock);
}

TEST(AvlTree, ClearKeysFreesItemsAndKeepsTheLock)
{
    avl_tree t;
    ASSERT_EQ(0, avl_create(&t, cmp_int, 1));
    for (int i = 0; i < 100; ++i) {
        // Each item is a separate heap block to which the test keeps no pointer, leaving its
        // release to avl_clear_keys.
        int *p = static_cast<int *>(malloc(sizeof(int)));
        *p = i;
        ASSERT_EQ(0, avl_insert(&t, p));
    }
    EXPECT_EQ(0, avl_clear_keys(&t));
    EXPECT_EQ(nullptr, t.root);
    EXPECT_EQ(0, t.count);
    ASSERT_NE(nullptr, t.lock);
    // This item is on the stack, so the tree must be emptied with avl_clear, which leaves items
    // alone.
    int x = 5;
    EXPECT_EQ(0, avl_insert(&t, &x));
    avl_clear(&t);
}

TEST(AvlTree, LockedTreeSerialisesThreads)
{
    avl_tree t;
    ASSERT_EQ(0, avl_create(&t, cmp_int, 1));
    std::vector<int> pool(4000);
    std::vector<std::jthread> threads;
    for (int w = 0; w < 4; ++w) {
        // w is copied because the loop goes on changing it. Each worker fills its own 1000 slots
        // of a vector that is never resized, so only the tree is shared.
        threads.emplace_back([&, w] {
            for (int i = 0; i < 1000; ++i) {
                pool[w * 1000 + i] = w * 1000 + i;
                avl_insert(&t, &pool[w * 1000 + i]);
            }
        });
    }
    // Joining first matters, since the checks below read the tree without its lock.
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(4000, t.count);
    std::vector<int> seen;
    check(t.root, nullptr, nullptr, seen);
    EXPECT_EQ(4000u, seen.size());
    avl_clear(&t);
}

} // namespace
