// Height-balanced binary search tree of caller-owned items.
#include <vtux/containers.h>

#include "core/base/pthread_lock.h"

#include <cstdlib>

namespace {

// Every call runs under the tree's own mutex, when it has one.
class TreeLock : public vt::PthreadLock {
public:
    explicit TreeLock(avl_tree *tree) : vt::PthreadLock(tree->lock) {}
};

// An empty subtree counts as -1, so that a leaf comes out as 0.
int height(const avl_node *n)
{
    return n == nullptr ? -1 : n->height;
}

void update_height(avl_node *n)
{
    int l = height(n->left);
    int r = height(n->right);
    n->height = (l > r ? l : r) + 1;
}

// Needs a left child, which becomes the root of the subtree and is returned for the caller to link
// in. The heights are updated bottom up: n now lies below l, so l's height depends on it.
avl_node *rotate_right(avl_node *n)
{
    avl_node *l = n->left;
    n->left = l->right;
    l->right = n;
    update_height(n);
    update_height(l);
    return l;
}

// Mirror of rotate_right; needs a right child.
avl_node *rotate_left(avl_node *n)
{
    avl_node *r = n->right;
    n->right = r->left;
    r->left = n;
    update_height(n);
    update_height(r);
    return r;
}

// Expects both subtrees to be balanced already and to differ by at most two levels, as after one
// insertion or removal. Returns the root of the subtree, which may be another node, so the caller
// must store it.
avl_node *rebalance(avl_node *n)
{
    update_height(n);
    int balance = height(n->left) - height(n->right);
    if (balance > 1) {
        // A taller inner grandchild needs two rotations. Inserting 3, 1, 2 gives node 3 a balance
        // of 1 - (-1) = 2 with 2 on the inner side: rotating left at 1 and then right at 3 puts 2
        // on top. Equal heights, possible after a removal, need just the single rotation.
        if (height(n->left->right) > height(n->left->left))
            n->left = rotate_left(n->left);
        return rotate_right(n);
    }
    if (balance < -1) {
        if (height(n->right->left) > height(n->right->right))
            n->right = rotate_right(n->right);
        return rotate_left(n);
    }
    return n;
}

// result: 0 inserted, 1 present, -1 no memory.
avl_node *insert(avl_tree *tree, avl_node *n, void *item, int *result)
{
    if (n == nullptr) {
        // Zeroed memory is already a correct leaf: no children and height 0.
        auto *node = static_cast<avl_node *>(calloc(1, sizeof(avl_node)));
        if (node == nullptr) {
            *result = -1;
            return nullptr;
        }
        node->item = item;
        *result = 0;
        return node;
    }
    int c = tree->compare(item, n->item);
    // An equal item leaves the tree as it is; the new one is not stored and remains the caller's.
    if (c == 0) {
        *result = 1;
        return n;
    }
    if (c < 0)
        n->left = insert(tree, n->left, item, result);
    else
        n->right = insert(tree, n->right, item, result);
    // Without a new node no height changed, so the path back up is left alone.
    return *result == 0 ? rebalance(n) : n;
}

// Removes the leftmost node of a subtree, handing its item back.
avl_node *remove_leftmost(avl_node *n, void **item)
{
    // The subtree must not be empty. The leftmost node has no left child, so its right subtree can
    // take its place.
    if (n->left == nullptr) {
        avl_node *right = n->right;
        *item = n->item;
        free(n);
        return right;
    }
    n->left = remove_leftmost(n->left, item);
    return rebalance(n);
}

// Returns the new root of the subtree. Nodes are freed but the stored item is not, since items
// belong to the caller.
avl_node *erase(avl_tree *tree, avl_node *n, const void *item, bool *found)
{
    if (n == nullptr)
        return nullptr;
    int c = tree->compare(item, n->item);
    if (c < 0) {
        n->left = erase(tree, n->left, item, found);
    } else if (c > 0) {
        n->right = erase(tree, n->right, item, found);
    } else {
        *found = true;
        if (n->left == nullptr || n->right == nullptr) {
            avl_node *child = n->left != nullptr ? n->left : n->right;
            free(n);
            return child;
        }
        // With two children the node stays, and takes over the item of its successor, the leftmost
        // node on the right. That keeps the order, and the successor's node is freed instead.
        n->right = remove_leftmost(n->right, &n->item);
    }
    return *found ? rebalance(n) : n;
}

// Recurses to the left and loops to the right, reading the right link before the node is freed.
// With `items` set, the items must come from malloc, as they go to free.
void free_nodes(avl_node *n, bool items)
{
    while (n != nullptr) {
        free_nodes(n->left, items);
        avl_node *right = n->right;
        if (items)
            free(n->item);
        free(n);
        n = right;
    }
}

avl_node *find(avl_tree *tree, const void *item)
{
    avl_node *n = tree->root;
    while (n != nullptr) {
        int c = tree->compare(item, n->item);
        if (c == 0)
            return n;
        n = c < 0 ? n->left : n->right;
    }
    return nullptr;
}

} // namespace

extern "C" {

int avl_create(avl_tree *tree, avl_compare_fn compare, int locked)
{
    tree->compare = compare;
    tree->root = nullptr;
    __atomic_store_n(&tree->count, 0, __ATOMIC_RELAXED);
    tree->lock = nullptr;
    // An unlocked tree keeps a null lock, and the caller must serialise access to it.
    if (locked == 0)
        return 0;
    auto *m = static_cast<pthread_mutex_t *>(malloc(sizeof(pthread_mutex_t)));
    if (m == nullptr)
        return -1;
    int rc = pthread_mutex_init(m, nullptr);
    if (rc != 0) {
        free(m);
        // Failures differ in form: -1 for no memory, otherwise the error number from
        // pthread_mutex_init.
        return rc;
    }
    tree->lock = m;
    return 0;
}

int avl_insert(avl_tree *tree, void *item)
{
    TreeLock lock(tree);
    __atomic_add_fetch(&tree->count, 1, __ATOMIC_RELAXED);
    int result = 0;
    avl_node *root = insert(tree, tree->root, item, &result);
    // On a failed allocation the old root stays; no node was added.
    if (result != -1)
        tree->root = root;
    return result;
}

int avl_erase(avl_tree *tree, const void *item)
{
    TreeLock lock(tree);
    __atomic_sub_fetch(&tree->count, 1, __ATOMIC_RELAXED);
    bool found = false;
    tree->root = erase(tree, tree->root, item, &found);
    // 0 means removed, 2 means that no equal item was there.
    return found ? 0 : 2;
}

void *avl_search(avl_tree *tree, const void *item)
{
    TreeLock lock(tree);
    avl_node *n = find(tree, item);
    return n == nullptr ? nullptr : n->item;
}

// Works as a toggle: an equal item is taken out and 4 returned; otherwise the item is inserted and
// 3 returned, or -1 without memory. Both steps run under one lock, so no other locked call comes
// between them.
int avl_remove_all(avl_tree *tree, void *item)
{
    TreeLock lock(tree);
    bool found = false;
    tree->root = erase(tree, tree->root, item, &found);
    if (found)
        return 4;
    int result = 0;
    avl_node *root = insert(tree, tree->root, item, &result);
    if (result == -1)
        return -1;
    tree->root = root;
    return 3;
}

int avl_clear_keys(avl_tree *tree)
{
    // Locked by hand because the result of the unlock is the return value. The mutex stays, so the
    // tree can be filled again.
    if (tree->lock != nullptr)
        pthread_mutex_lock(tree->lock);
    free_nodes(tree->root, true);
    tree->root = nullptr;
    __atomic_store_n(&tree->count, 0, __ATOMIC_RELAXED);
    return tree->lock != nullptr ? pthread_mutex_unlock(tree->lock) : 0;
}

int avl_clear(avl_tree *tree)
{
    // Kept in a local because tree->lock is cleared while the mutex is still held. Unlike
    // avl_clear_keys, this leaves the items to the caller and gives up the mutex, so the tree is
    // unlocked from then on.
    pthread_mutex_t *m = tree->lock;
    if (m != nullptr)
        pthread_mutex_lock(m);
    free_nodes(tree->root, false);
    tree->root = nullptr;
    __atomic_store_n(&tree->count, 0, __ATOMIC_RELAXED);
    tree->lock = nullptr;
    if (m != nullptr) {
        pthread_mutex_unlock(m);
        pthread_mutex_destroy(m);
        free(m);
    }
    return 0;
}

void avl_print_keys(avl_tree *tree)
{
    // Kept for callers that walked the tree for a debugging dump; it prints
    // nothing, but still waits for the tree's lock like every other call.
    TreeLock lock(tree);
}

} // extern "C"
