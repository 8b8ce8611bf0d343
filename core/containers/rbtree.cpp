// Red-black tree keyed by machine words, with single-pass top-down insertion
// and deletion: rotations and colour changes happen on the way down, so no
// parent links and no second pass up the tree are needed. The node for an
// insertion is allocated before the tree is touched, so running out of
// memory leaves the tree exactly as it was.
#include "core/containers/rbtree_node.h"

#include <cstdlib>

namespace {

// A missing child counts as black, so callers can test links without checking them first.
bool is_red(const vtrb_node *n)
{
    return n != nullptr && n->red;
}

int compare(const vtrb_tree *t, uintptr_t a, uintptr_t b)
{
    if (t->compare != nullptr)
        return t->compare(a, b);
    return a < b ? -1 : a > b ? 1 : 0;
}

// The side to descend to from a node with key `node_key`: right (1) when the
// node's key sorts first, else left.
int side(const vtrb_tree *t, uintptr_t node_key, uintptr_t key)
{
    // Only exactly -1 leads right; a custom compare that returns another negative number would
    // send the search left.
    return compare(t, node_key, key) == -1 ? 1 : 0;
}

// Lifts the child opposite dir above root and returns it for the caller to link in. That child
// must exist. The old root turns red and the new one black, a pairing both insertion and deletion
// build on.
vtrb_node *rotate_single(vtrb_node *root, int dir)
{
    vtrb_node *save = root->link[!dir];
    root->link[!dir] = save->link[dir];
    save->link[dir] = root;
    root->red = true;
    save->red = false;
    return save;
}

// Handles an inner grandchild: the first rotation moves it to the outside, the second lifts it to
// the top.
vtrb_node *rotate_double(vtrb_node *root, int dir)
{
    root->link[!dir] = rotate_single(root->link[!dir], !dir);
    return rotate_single(root, dir);
}

// Children go first because the node's links are gone once it is freed. The callback sees each
// entry before its node is released, and its result is ignored.
void free_all(vtrb_tree *t, vtrb_node *n)
{
    if (n == nullptr)
        return;
    free_all(t, n->link[0]);
    free_all(t, n->link[1]);
    if (t->entry_callback != nullptr)
        t->entry_callback(n->key, n->value, t->callback_arg);
    free(n);
}

// Visits both subtrees before the node itself, so entries do not arrive in key order. The first
// non-zero result ends the walk and is passed up.
int walk(vtrb_node *n, vtrb_walk_fn callback, void *argument)
{
    if (n == nullptr)
        return 0;
    int rc = walk(n->link[0], callback, argument);
    if (rc == 0)
        rc = walk(n->link[1], callback, argument);
    if (rc == 0)
        rc = callback(n->key, n->value, argument);
    return rc;
}

} // namespace

extern "C" {

core_error_code vtrb_tree_init(vtrb_tree **tree)
{
    if (tree == nullptr)
        return VT_EINVAL;
    *tree = static_cast<vtrb_tree *>(calloc(1, sizeof(vtrb_tree)));
    return *tree != nullptr ? VT_OK : VT_ENOMEM;
}

void vtrb_tree_uninit(vtrb_tree *tree)
{
    if (tree == nullptr)
        return;
    free_all(tree, tree->root);
    free(tree);
}

// An existing key keeps its value: the call still returns VT_OK, hands that value back through out
// and frees the new node. A null in out therefore means inserted, unless null values are stored.
core_error_code vtrb_tree_insert(vtrb_tree *tree, uintptr_t key, void *value, void **out)
{
    if (tree == nullptr)
        return VT_EINVAL;
    if (out != nullptr)
        *out = nullptr;
    auto *fresh = static_cast<vtrb_node *>(malloc(sizeof(vtrb_node)));
    if (fresh == nullptr)
        return VT_EUNKNOWN;
    *fresh = vtrb_node{true, key, value, {nullptr, nullptr}};
    if (tree->root == nullptr) {
        tree->root = fresh;
        fresh->red = false;
        return VT_OK;
    }
    // The false root gives the real one a parent, so a rotation at the top needs no special case.
    vtrb_node head{false, 0, nullptr, {nullptr, tree->root}}; // false root
    vtrb_node *g = nullptr, *t = &head, *p = nullptr, *q = tree->root;
    int dir = 0, last = 0;
    bool inserted = false;
    for (;;) {
        if (q == nullptr) {
            p->link[dir] = q = fresh;
            inserted = true;
        } else if (is_red(q->link[0]) && is_red(q->link[1])) {
            q->red = true; // colour flip
            q->link[0]->red = q->link[1]->red = false;
        }
        // Two reds in a row are repaired at g, below t. Inserting 10, 20, 30 puts red 30 under red
        // 20 on the same outer side, so one rotation lifts 20 over 10 and 30; an inner child takes
        // the double rotation.
        if (is_red(q) && is_red(p)) {
            int dir2 = t->link[1] == g;
            t->link[dir2] = q == p->link[last] ? rotate_single(g, !last) : rotate_double(g, !last);
        }
        if (inserted)
            break;
        if (compare(tree, q->key, key) == 0) {
            if (out != nullptr)
                *out = q->value;
            break;
        }
        last = dir;
        dir = side(tree, q->key, key);
        // Until there is a grandparent, t stays on the false root, which is the parent a rotation
        // at the real root needs.
        if (g != nullptr)
            t = g;
        g = p;
        p = q;
        q = q->link[dir];
    }
    tree->root = head.link[1];
    tree->root->red = false;
    if (!inserted)
        free(fresh);
    return VT_OK;
}

// Removes the value without running entry_callback; the caller receives it through out. An absent
// key may still cause rotations and recolouring, but no entry is lost.
core_error_code vtrb_tree_delete(vtrb_tree *tree, uintptr_t key, void **out)
{
    if (tree == nullptr)
        return VT_EINVAL;
    void *found_value = nullptr;
    bool found = false;
    if (tree->root != nullptr) {
        vtrb_node head{false, 0, nullptr, {nullptr, tree->root}};
        vtrb_node *q = &head, *p = nullptr, *g = nullptr, *f = nullptr;
        int dir = 1;
        // Push a red node down the search path, so that the node finally
        // unlinked (the last one on the path) is red or becomes so.
        while (q->link[dir] != nullptr) {
            int last = dir;
            g = p;
            p = q;
            q = q->link[dir];
            dir = side(tree, q->key, key);
            // The descent does not stop at a match. Equality leads left and then right, so q ends
            // on the key's in-order predecessor, or on f itself if it has no left child.
            if (compare(tree, q->key, key) == 0)
                f = q;
            if (!is_red(q) && !is_red(q->link[dir])) {
                // A red child on the other side is rotated above q, which turns q red; p must
                // follow to that new parent.
                if (is_red(q->link[!dir])) {
                    p = p->link[last] = rotate_single(q, dir);
                } else {
                    vtrb_node *s = p->link[!last];
                    // At the real root, p is the false root, whose left link is null, so there is
                    // no sibling to use.
                    if (s == nullptr)
                        continue;
                    // A sibling without red children can join q and p in a colour flip. Otherwise
                    // a rotation at p borrows its red child, double if that child is on the inner
                    // side.
                    if (!is_red(s->link[!last]) && !is_red(s->link[last])) {
                        p->red = false; // colour flip
                        s->red = true;
                        q->red = true;
                    } else {
                        int dir2 = g->link[1] == p;
                        if (is_red(s->link[last]))
                            g->link[dir2] = rotate_double(p, last);
                        else
                            g->link[dir2] = rotate_single(p, last);
                        q->red = g->link[dir2]->red = true;
                        g->link[dir2]->link[0]->red = false;
                        g->link[dir2]->link[1]->red = false;
                    }
                }
            }
        }
        if (f != nullptr) {
            found = true;
            found_value = f->value;
            // The entry of q moves into f and q's node is unlinked instead. Deleting 20 from a
            // root 20 with children 10 and 30 copies 10 into the root and frees the node that held
            // 10.
            f->key = q->key;
            f->value = q->value;
            p->link[p->link[1] == q] = q->link[q->link[0] == nullptr];
            free(q);
        }
        tree->root = head.link[1];
        if (tree->root != nullptr)
            tree->root->red = false;
    }
    // Without out, an absent key also yields VT_OK; only callers passing out can tell the
    // difference.
    if (out == nullptr)
        return VT_OK;
    *out = found_value;
    return found ? VT_OK : VT_ENOENT;
}

// On a miss out is left untouched, and a null out turns the call into a presence test.
core_error_code vtrb_tree_find(vtrb_tree *tree, uintptr_t key, void **out)
{
    if (tree == nullptr)
        return VT_EINVAL;
    for (vtrb_node *n = tree->root; n != nullptr;) {
        int c = compare(tree, n->key, key);
        if (c == 0) {
            if (out != nullptr)
                *out = n->value;
            return VT_OK;
        }
        n = n->link[c == -1 ? 1 : 0];
    }
    return VT_ENOENT;
}

int vtrb_tree_walk(vtrb_tree *tree, vtrb_walk_fn callback, void *argument)
{
    if (tree == nullptr)
        return 0;
    // Falling back to the tree's own callback also replaces argument with the one stored beside
    // it.
    if (callback == nullptr) {
        callback = tree->entry_callback;
        argument = tree->callback_arg;
    }
    return callback != nullptr ? walk(tree->root, callback, argument) : 0;
}

} // extern "C"
