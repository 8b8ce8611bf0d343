// The red-black tree against std::map under random operations, with its
// colour rules checked after each one, and the edge cases of its calls.
#include <vtux/vtcache.h>

#include "core/containers/rbtree_node.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

namespace {

// Checks order and the colour rules; returns the black height.
int check(const vtrb_node *n, const uintptr_t *lo, const uintptr_t *hi)
{
    // An empty subtree counts as one black level, so a red leaf has height 1 and a black leaf
    // height 2.
    if (n == nullptr)
        return 1;
    // The bounds come from the ancestors and are exclusive, which also rules out duplicates. They
    // are pointers because any key value is valid, so null can mean that side is open.
    if (lo != nullptr) {
        EXPECT_GT(n->key, *lo);
    }
    if (hi != nullptr) {
        EXPECT_LT(n->key, *hi);
    }
    if (n->red) {
        EXPECT_FALSE(n->link[0] != nullptr && n->link[0]->red) << "red child of a red node";
        EXPECT_FALSE(n->link[1] != nullptr && n->link[1]->red) << "red child of a red node";
    }
    // Each side narrows the range: below key 20 in the range 10 to 30, the left subtree gets 10 to
    // 20 and the right one 20 to 30.
    int l = check(n->link[0], lo, &n->key);
    int r = check(n->link[1], &n->key, hi);
    EXPECT_EQ(l, r) << "black heights differ below " << n->key;
    return l + (n->red ? 0 : 1);
}

// Walk callback: out is the vector passed to the walk or set as callback_arg, and returning 0 lets
// the walk go on.
int collect(uintptr_t key, void *, void *out)
{
    static_cast<std::vector<uintptr_t> *>(out)->push_back(key);
    return 0;
}

TEST(RedBlackTree, MatchesAMapUnderRandomOperations)
{
    vtrb_tree *t = nullptr;
    ASSERT_EQ(VT_OK, vtrb_tree_init(&t));
    std::map<uintptr_t, uintptr_t> model;
    // The fixed seed repeats the same sequence in each run, so a failure can be reproduced.
    std::mt19937 rng(7);
    for (int i = 0; i < 4000; i++) {
        // With 300 keys over 4000 steps, inserts of present keys and deletes of absent ones both
        // come up often.
        uintptr_t key = rng() % 300;
        // Starts non-null so that an expected null proves the call wrote to out.
        void *out = reinterpret_cast<void *>(1);
        if (rng() % 3 != 0) {
            // The step number makes a repeated insert carry another value: key 5 gives 53 at step
            // 3 and 58 at step 8. A tree that replaced the old value would differ from the model.
            ASSERT_EQ(VT_OK, vtrb_tree_insert(t, key, reinterpret_cast<void *>(key * 10 + i), &out));
            auto found = model.find(key);
            EXPECT_EQ(found == model.end() ? nullptr : reinterpret_cast<void *>(found->second), out);
            // emplace leaves an existing entry alone, just as the tree does.
            model.emplace(key, key * 10 + i);
        } else {
            core_error_code rc = vtrb_tree_delete(t, key, &out);
            auto found = model.find(key);
            EXPECT_EQ(found == model.end() ? VT_ENOENT : VT_OK, rc);
            EXPECT_EQ(found == model.end() ? nullptr : reinterpret_cast<void *>(found->second), out);
            model.erase(key);
        }
        ASSERT_FALSE(t->root != nullptr && t->root->red);
        check(t->root, nullptr, nullptr);
        // Stops at the first step that breaks a rule, since later steps would work on a damaged
        // tree.
        if (HasFailure())
            break;
    }
    std::vector<uintptr_t> keys;
    vtrb_tree_walk(t, collect, &keys);
    // Equal sizes, plus finding each model key below, show that both hold the same keys.
    EXPECT_EQ(model.size(), keys.size());
    for (const auto &[key, value] : model) {
        void *v = nullptr;
        ASSERT_EQ(VT_OK, vtrb_tree_find(t, key, &v));
        EXPECT_EQ(reinterpret_cast<void *>(value), v);
    }
    vtrb_tree_uninit(t);
}

TEST(RedBlackTree, WalkIsPostOrderAndStopsEarly)
{
    vtrb_tree *t = nullptr;
    ASSERT_EQ(VT_OK, vtrb_tree_init(&t));
    // Ascending keys would form a chain without rebalancing; the rotation brings 2 to the root,
    // which the walk order below depends on.
    for (uintptr_t k : {1, 2, 3})
        vtrb_tree_insert(t, k, nullptr, nullptr);
    ASSERT_EQ(2u, t->root->key);
    std::vector<uintptr_t> keys;
    EXPECT_EQ(0, vtrb_tree_walk(t, collect, &keys));
    EXPECT_EQ((std::vector<uintptr_t>{1, 3, 2}), keys);
    // Key 3 is visited second, so 42 comes back before the root is reached.
    auto stop_at_3 = [](uintptr_t key, void *, void *) { return key == 3 ? 42 : 0; };
    EXPECT_EQ(42, vtrb_tree_walk(t, stop_at_3, nullptr));
    EXPECT_EQ(0, vtrb_tree_walk(t, nullptr, nullptr)) << "no entry callback set";

    // The entry callback, where a caller put one in the handle, serves the
    // walk without callback and the final clean-up.
    std::vector<uintptr_t> seen;
    t->entry_callback = collect;
    t->callback_arg = &seen;
    EXPECT_EQ(0, vtrb_tree_walk(t, nullptr, nullptr));
    // The clean-up runs the callback over the nodes once more, so seen must still exist here and
    // ends up holding the order twice.
    vtrb_tree_uninit(t);
    EXPECT_EQ((std::vector<uintptr_t>{1, 3, 2, 1, 3, 2}), seen);
}

TEST(RedBlackTree, EdgeCasesOfTheCalls)
{
    vtrb_tree *t = nullptr;
    EXPECT_EQ(VT_EINVAL, vtrb_tree_init(nullptr));
    ASSERT_EQ(VT_OK, vtrb_tree_init(&t));
    void *out = nullptr;
    EXPECT_EQ(VT_EINVAL, vtrb_tree_insert(nullptr, 1, nullptr, &out));
    EXPECT_EQ(VT_EINVAL, vtrb_tree_find(nullptr, 1, &out));
    EXPECT_EQ(VT_EINVAL, vtrb_tree_delete(nullptr, 1, &out));
    EXPECT_EQ(VT_ENOENT, vtrb_tree_find(t, 1, &out));
    EXPECT_EQ(VT_OK, vtrb_tree_delete(t, 1, nullptr)) << "absent, no out";
    // Passing out is what turns the absent key into VT_ENOENT.
    EXPECT_EQ(VT_ENOENT, vtrb_tree_delete(t, 1, &out));
    EXPECT_EQ(nullptr, out);
    int a = 1, b = 2;
    EXPECT_EQ(VT_OK, vtrb_tree_insert(t, 5, &a, &out));
    EXPECT_EQ(nullptr, out);
    EXPECT_EQ(VT_OK, vtrb_tree_insert(t, 5, &b, &out)) << "present: nothing changes";
    // out receives the value already stored, so a caller can tell from a non-null out that its own
    // was not taken.
    EXPECT_EQ(&a, out);
    EXPECT_EQ(VT_OK, vtrb_tree_find(t, 5, &out));
    EXPECT_EQ(&a, out);
    EXPECT_EQ(VT_OK, vtrb_tree_delete(t, 5, nullptr)) << "present, no out";
    EXPECT_EQ(VT_ENOENT, vtrb_tree_find(t, 5, &out));
    vtrb_tree_uninit(t);
    vtrb_tree_uninit(nullptr);
}

} // namespace
