// Request parameter trees and their serialised form.
//
// Every node points at its root's running total (the byte count that saving
// writes after the leading length word), so saving allocates exactly once.
// Walks (save, free) climb parent links instead of recursing, so trees of any
// depth are safe; loading is iterative as well.
#include <vtux/request.h>

#include "core/base/byte_order.h"

#include <climits>
#include <cstdlib>
#include <cstring>

// Builds request trees in memory, finds parameters by id, and turns whole trees into a flat
// little-endian buffer and back. The entry points check their arguments and leave linking to the
// helpers, so append_child and push_param keep lists and counts in step. Each added child or
// parameter is also charged to the shared running total, which requestSaveTree later uses as its
// buffer size. requestLoadTree builds through the same helpers, so the total is counted anew
// instead of being taken from the input. A tree starts with requestInitRoot or requestLoadTree and
// ends with __requestFreeNode.
struct request_param {
    uint32_t id;
    uint32_t number;
    void *bytes;     // text (NUL-terminated) or blob bytes
    uint32_t length; // blob length, or text length + 1
    request_param *next;
};

// A node must stay at its address once it has children: they hold raw pointers to it, and every
// descendant's root_total points into the root itself.
struct request_node {
    uint32_t total; // root only
    uint32_t child_count;
    uint32_t param_count;
    request_param *params; // newest first
    request_node *parent;
    uint32_t *root_total;
    request_node *first_child;
    request_node *next_sibling;
    request_node *last_child; // kept on the first child
    bool load_complete;       // loading: the last child has been announced
};

namespace {

// Three 32-bit words: child count, parameter count, and a flag that tells whether another sibling
// follows.
constexpr uint32_t kNodeSize = 12;
// The serialised tree (total + 4) must stay representable as a positive
// 32-bit length, which is how a loader receives it.
constexpr uint32_t kMaxTotal = INT32_MAX - 4;

// Must agree with what write_param emits, or the save buffer has the wrong size. A number costs 8
// bytes (id and value). The text "ab" has length 3 with its NUL and costs 8 + 3 = 11.
uint32_t serialised_size(const request_param *p)
{
    switch (REQUEST_TYPE(p->id)) {
    case REQUEST_TYPE_NUMBER:
        return 8;
    case REQUEST_TYPE_TEXT:
    case REQUEST_TYPE_BLOB_REF:
    case REQUEST_TYPE_BLOB_COPY:
        return 8 + p->length;
    default:
        return 4;
    }
}

// Charges `add` bytes to the root's total, or leaves the total untouched and returns false when
// the limit would be passed.
bool grow_total(request_node *node, uint64_t add)
{
    // The sum is taken in 64 bits, so it cannot wrap before it is compared.
    if (*node->root_total + add > kMaxTotal)
        return false;
    *node->root_total += static_cast<uint32_t>(add);
    return true;
}

// A parameter and the bytes it owns come in one allocation: trees are built
// and dropped once per request, and every allocation counts there.
request_param *alloc_param(uint32_t id, size_t owned)
{
    // The owned bytes start right behind the struct, at p + 1. With nothing owned, `bytes` stays
    // null.
    auto *p = static_cast<request_param *>(malloc(sizeof(request_param) + owned));
    if (p == nullptr)
        return nullptr;
    *p = request_param{};
    p->id = id;
    if (owned != 0)
        p->bytes = p + 1;
    return p;
}

void free_param(request_param *p)
{
    // A referenced blob belongs to the caller, and inline bytes go with the block itself. A null
    // pointer also passes this test, which is harmless because free ignores null.
    if (REQUEST_TYPE(p->id) != REQUEST_TYPE_BLOB_REF && p->bytes != p + 1)
        free(p->bytes);
    free(p);
}

// Leaves an empty list behind, so a second call on the same node does nothing. __requestFreeNode
// relies on that when both of its flags are set.
void free_params(request_node *node)
{
    request_param *p = node->params;
    while (p != nullptr) {
        request_param *next = p->next;
        free_param(p);
        p = next;
    }
    node->params = nullptr;
    node->param_count = 0;
}

request_node *new_node(request_node *parent)
{
    // Zero-filled memory gives empty lists, zero counts and load_complete false.
    auto *node = static_cast<request_node *>(calloc(1, sizeof(request_node)));
    if (node == nullptr)
        return nullptr;
    node->parent = parent;
    // A root points at its own total and a child copies its parent's pointer, so the counter is
    // one step away at any depth.
    node->root_total = parent != nullptr ? parent->root_total : &node->total;
    return node;
}

core_error_code append_child(request_node *node, request_node **child)
{
    // The limit is checked before anything is allocated or linked, so the grow_total call below
    // cannot fail and its result needs no check.
    if (*node->root_total + uint64_t{kNodeSize} > kMaxTotal)
        return VT_ENOMEM;
    request_node *c = new_node(node);
    if (c == nullptr)
        return VT_ENOMEM;
    if (node->first_child == nullptr) {
        node->first_child = c;
    } else {
        node->first_child->last_child->next_sibling = c;
    }
    // For the first child this makes the node its own last_child. Later appends find the tail
    // through it without walking the list.
    node->first_child->last_child = c;
    node->child_count++;
    grow_total(node, kNodeSize);
    *child = c;
    return VT_OK;
}

// Only links the parameter. The caller has to charge its size to the total first, while a refusal
// can still be undone by freeing it.
void push_param(request_node *node, request_param *p)
{
    p->next = node->params;
    node->params = p;
    node->param_count++;
}

// Ids may repeat, since adding never replaces. The parameter pushed last is met first and wins.
request_param *find_param(request_node *node, uint32_t id)
{
    for (request_param *p = node->params; p != nullptr; p = p->next)
        if (p->id == id)
            return p;
    return nullptr;
}

// Frees every node strictly below `top`, children before parents.
void free_below(request_node *top)
{
    request_node *n = top->first_child;
    while (n != nullptr && n != top) {
        // Descend to a leaf first. A parent is reached again once its last child is gone, and by
        // then its first_child is null, so it is freed as a leaf itself.
        if (n->first_child != nullptr) {
            n = n->first_child;
            continue;
        }
        // Both links are read before n is freed, because they decide where the walk goes next.
        request_node *parent = n->parent;
        request_node *sibling = n->next_sibling;
        // n is the first remaining child of its parent.
        parent->first_child = sibling;
        if (sibling != nullptr)
            sibling->last_child = n->last_child;
        free_params(n);
        free(n);
        n = sibling != nullptr ? sibling : parent;
    }
    top->first_child = nullptr;
    top->child_count = 0;
}

uint8_t *write_param(uint8_t *out, const request_param *p)
{
    vt::put_le32(out, p->id);
    out += 4;
    switch (REQUEST_TYPE(p->id)) {
    case REQUEST_TYPE_NUMBER:
        vt::put_le32(out, p->number);
        return out + 4;
    case REQUEST_TYPE_TEXT:
    case REQUEST_TYPE_BLOB_REF:
    case REQUEST_TYPE_BLOB_COPY:
        vt::put_le32(out, p->length);
        out += 4;
        // An empty blob may have a null pointer, which must not reach memcpy even with a length of
        // zero.
        if (p->length != 0)
            memcpy(out, p->bytes, p->length);
        return out + p->length;
    default:
        return out;
    }
}

uint8_t *write_node(uint8_t *out, const request_node *n)
{
    vt::put_le32(out, n->child_count);
    vt::put_le32(out + 4, n->param_count);
    // The loader depends on this flag to know when a list of siblings ends. The root always writes
    // 0.
    vt::put_le32(out + 8, n->parent != nullptr && n->next_sibling != nullptr ? 1 : 0);
    out += kNodeSize;
    for (const request_param *p = n->params; p != nullptr; p = p->next)
        out = write_param(out, p);
    return out;
}

// `text` need not be terminated, since the NUL is added here. The stored length counts it: "abc"
// with len 3 gives length 4.
request_param *new_text_param(uint32_t id, const char *text, size_t len)
{
    request_param *p = alloc_param(id, len + 1);
    if (p == nullptr)
        return nullptr;
    char *copy = static_cast<char *>(p->bytes);
    memcpy(copy, text, len);
    copy[len] = '\0';
    p->length = static_cast<uint32_t>(len + 1);
    return p;
}

// Reads the value of parameter `id` from in[*pos] (at least four bytes are
// there) and moves *pos past it. VT_OK with the new parameter in *out (null
// when memory ran out), or VT_EINVAL for a blob that runs past `end`.
core_error_code load_param(uint32_t id, const uint8_t *in, uint32_t end, uint32_t *pos, request_param **out)
{
    request_param *p = nullptr;
    switch (REQUEST_TYPE(id)) {
    case REQUEST_TYPE_NUMBER:
        p = alloc_param(id, 0);
        if (p != nullptr)
            p->number = vt::get_le32(in + *pos);
        *pos += 4;
        break;
    case REQUEST_TYPE_BLOB_REF:
    case REQUEST_TYPE_BLOB_COPY: {
        uint32_t n = vt::get_le32(in + *pos);
        *pos += 4;
        // Comparing with the bytes left, instead of adding n to the position, keeps a huge count
        // from wrapping around.
        if (n > end - *pos)
            return VT_EINVAL;
        // A referenced blob points straight into the input buffer, so that buffer must outlive the
        // loaded tree. A copied blob has no such tie.
        bool ref = REQUEST_TYPE(id) == REQUEST_TYPE_BLOB_REF;
        p = alloc_param(id, ref ? 0 : n);
        if (p == nullptr)
            break;
        p->length = n;
        if (ref)
            p->bytes = const_cast<uint8_t *>(in + *pos);
        else if (n != 0)
            memcpy(p->bytes, in + *pos, n);
        *pos += n;
        break;
    }
    case REQUEST_TYPE_TEXT: {
        uint32_t n = vt::get_le32(in + *pos);
        *pos += 4;
        // The order matters: n > 0 guards the n - 1 index, the range check guards the read, and
        // the final zero byte keeps strlen inside the buffer. Text ends at its first NUL: for the
        // four bytes 'a', 0, 'b', 0 the result is "a" with length 2, while the position still
        // moves by 4.
        if (n > 0 && n <= end - *pos && in[*pos + n - 1] == 0) {
            const char *text = reinterpret_cast<const char *>(in + *pos);
            p = new_text_param(id, text, strlen(text));
            *pos += n;
        } else {
            // A malformed text does not fail the load; reading goes on right
            // after its count word.
            static const char kLoadError[] = "(load-error)";
            p = new_text_param(id, kLoadError, sizeof kLoadError - 1);
        }
        break;
    }
    default:
        // Other types carry no value, so the position stays where the next id is expected.
        p = alloc_param(id, 0);
        break;
    }
    *out = p;
    return VT_OK;
}

} // namespace

extern "C" {

core_error_code requestInitRoot(request_node **root)
{
    if (root == nullptr)
        return VT_EINVAL;
    request_node *n = new_node(nullptr);
    if (n == nullptr)
        return VT_ENOMEM;
    // The root's own header is charged here, as append_child does for every other node.
    n->total = kNodeSize;
    *root = n;
    return VT_OK;
}

core_error_code requestAddChild(request_node *node, request_node **child)
{
    if (node == nullptr || child == nullptr)
        return VT_EINVAL;
    return append_child(node, child);
}

// Adds a parameter without replacing an earlier one of the same id; both are counted and saved.
// Text and copied blobs are duplicated, but a referenced blob keeps the caller's pointer, which
// must stay valid as long as the tree uses it.
core_error_code requestAddParameter(request_node *node, uint32_t id, const void *value)
{
    if (node == nullptr)
        return VT_EINVAL;
    // A null value counts as nothing to add and succeeds, whatever the id's type.
    if (value == nullptr)
        return VT_OK;
    request_param *p = nullptr;
    switch (REQUEST_TYPE(id)) {
    case REQUEST_TYPE_TEXT: {
        const char *text = static_cast<const char *>(value);
        size_t len = strlen(text);
        // Keeps len + 1 within the 32-bit length field, and turns down hopeless sizes before
        // copying.
        if (len >= kMaxTotal)
            return VT_ENOMEM;
        p = new_text_param(id, text, len);
        break;
    }
    case REQUEST_TYPE_NUMBER:
        p = alloc_param(id, 0);
        // memcpy reads the four bytes without requiring `value` to be aligned.
        if (p != nullptr)
            memcpy(&p->number, value, sizeof(uint32_t));
        break;
    case REQUEST_TYPE_BLOB_REF:
    case REQUEST_TYPE_BLOB_COPY: {
        const auto *blob = static_cast<const request_blob *>(value);
        if (blob->data == nullptr && blob->length != 0)
            return VT_EINVAL;
        bool ref = REQUEST_TYPE(id) == REQUEST_TYPE_BLOB_REF;
        p = alloc_param(id, ref ? 0 : blob->length);
        if (p == nullptr)
            break;
        p->length = blob->length;
        if (ref)
            p->bytes = blob->data;
        else if (blob->length != 0)
            memcpy(p->bytes, blob->data, blob->length);
        break;
    }
    default:
        return VT_EINVAL;
    }
    if (p == nullptr)
        return VT_ENOMEM;
    if (!grow_total(node, serialised_size(p))) {
        // The parameter is not linked yet, so nothing else would free it.
        free_param(p);
        return VT_ENOMEM;
    }
    push_param(node, p);
    return VT_OK;
}

core_error_code requestGetParameter(request_node *node, uint32_t id, void *out, uint32_t size)
{
    if (node == nullptr || out == nullptr)
        return VT_EINVAL;
    request_param *p = find_param(node, id);
    if (p == nullptr)
        return VT_ENOENT;
    switch (REQUEST_TYPE(id)) {
    case REQUEST_TYPE_NUMBER:
        // A smaller buffer receives just the first `size` bytes of the number.
        memcpy(out, &p->number, size < 4 ? size : 4);
        return VT_OK;
    case REQUEST_TYPE_TEXT: {
        size_t len = strlen(static_cast<const char *>(p->bytes));
        size_t n = len < size ? len : size;
        memcpy(out, p->bytes, n);
        // The terminator is written only if there is room. "abc" into 4 bytes ends with a NUL;
        // into 3 bytes it fills the buffer without one, and the call still returns VT_OK.
        if (n < size)
            static_cast<char *>(out)[n] = '\0';
        return VT_OK;
    }
    case REQUEST_TYPE_BLOB_REF:
    case REQUEST_TYPE_BLOB_COPY: {
        if (size < sizeof(request_blob))
            return VT_EINVAL;
        // Hands out the stored pointer, not a copy of the blob, so the caller must not free it.
        request_blob blob{p->bytes, p->length};
        memcpy(out, &blob, sizeof blob);
        return VT_OK;
    }
    default:
        return VT_EINVAL;
    }
}

// The pointer leads into the tree or, for a referenced blob, to the borrowed bytes. It must not be
// freed, and an empty copied blob gives null.
core_error_code requestGetPointerToParameter(request_node *node, uint32_t id, void **pointer)
{
    if (node == nullptr || pointer == nullptr)
        return VT_EINVAL;
    request_param *p = find_param(node, id);
    if (p == nullptr)
        return VT_ENOENT;
    switch (REQUEST_TYPE(id)) {
    case REQUEST_TYPE_NUMBER:
        *pointer = &p->number;
        return VT_OK;
    case REQUEST_TYPE_TEXT:
    case REQUEST_TYPE_BLOB_REF:
    case REQUEST_TYPE_BLOB_COPY:
        *pointer = p->bytes;
        return VT_OK;
    default:
        return VT_EINVAL;
    }
}

// Returns a malloc'ed copy that the caller must free and that outlives the tree. Text keeps its
// NUL, because the stored length includes it.
core_error_code requestAllocAndGetParameter(request_node *node, uint32_t id, void **pointer)
{
    if (node == nullptr || pointer == nullptr)
        return VT_EINVAL;
    *pointer = nullptr;
    request_param *p = find_param(node, id);
    if (p == nullptr)
        return VT_ENOENT;
    const void *src = nullptr;
    size_t n = 0;
    switch (REQUEST_TYPE(id)) {
    case REQUEST_TYPE_NUMBER:
        src = &p->number;
        n = 4;
        break;
    case REQUEST_TYPE_TEXT:
    case REQUEST_TYPE_BLOB_REF:
    case REQUEST_TYPE_BLOB_COPY:
        src = p->bytes;
        n = p->length;
        break;
    default:
        return VT_EINVAL;
    }
    // An empty blob succeeds with a null pointer, so callers must check the pointer as well as the
    // code.
    if (src == nullptr || n == 0)
        return VT_OK;
    void *copy = malloc(n);
    if (copy == nullptr)
        return VT_ENOMEM;
    memcpy(copy, src, n);
    *pointer = copy;
    return VT_OK;
}

int requestGetChildrenCount(request_node *node)
{
    if (node == nullptr)
        return -1;
    int count = 0;
    for (request_node *c = node->first_child; c != nullptr; c = c->next_sibling)
        count++;
    return count;
}

core_error_code requestGetChildByIndex(request_node *node, request_node **child, uint32_t index)
{
    // A node without children gives VT_EINVAL here, whereas requestGetFirstChild answers
    // VT_ENOENT.
    if (node == nullptr || child == nullptr || node->first_child == nullptr ||
        index >= node->child_count)
        return VT_EINVAL;
    request_node *c = node->first_child;
    for (uint32_t i = 0; i < index && c != nullptr; i++)
        c = c->next_sibling;
    if (c == nullptr)
        return VT_ENOENT;
    *child = c;
    return VT_OK;
}

core_error_code requestGetFirstChild(request_node *node, request_node **child)
{
    if (node == nullptr || child == nullptr)
        return VT_EINVAL;
    if (node->first_child == nullptr)
        return VT_ENOENT;
    *child = node->first_child;
    return VT_OK;
}

core_error_code requestGetNextChild(request_node *child, request_node **next)
{
    if (child == nullptr || next == nullptr)
        return VT_EINVAL;
    if (child->next_sibling == nullptr)
        return VT_ENOENT;
    *next = child->next_sibling;
    return VT_OK;
}

core_error_code __requestFreeNode(request_node *node, int subtree, int self)
{
    if (node == nullptr)
        return VT_EINVAL;
    if (subtree) {
        // The descendants must go before the node itself, since the walk ends by coming back to
        // it.
        free_below(node);
        free_params(node);
    }
    if (self) {
        free_params(node);
        free(node);
    }
    return VT_OK;
}

core_error_code requestSaveTree(request_node *root, void **buffer, uint32_t *length)
{
    if (root == nullptr || buffer == nullptr || length == nullptr)
        return VT_EINVAL;
    // The total leaves out the leading length word. A root with one number has 12 + 8 = 20, so 24
    // bytes are allocated and 24 is written as the length.
    uint32_t size = *root->root_total + 4;
    auto *out = static_cast<uint8_t *>(malloc(size));
    if (out == nullptr)
        return VT_ENOMEM;
    vt::put_le32(out, size);
    uint8_t *pos = out + 4;
    // Depth first: a node, then its children's subtrees in order.
    const request_node *n = root;
    while (true) {
        pos = write_node(pos, n);
        if (n->first_child != nullptr) {
            n = n->first_child;
            continue;
        }
        // After a leaf, climb until a node has a next sibling. Testing for root first ends the
        // walk there and never looks beside it.
        while (n != root && n->next_sibling == nullptr)
            n = n->parent;
        if (n == root)
            break;
        n = n->next_sibling;
    }
    *buffer = out;
    *length = static_cast<uint32_t>(pos - out);
    return VT_OK;
}

core_error_code requestLoadTree(request_node **root, const void *buffer, int32_t length)
{
    if (root == nullptr || buffer == nullptr || length < 4)
        return VT_EINVAL;
    const auto *in = static_cast<const uint8_t *>(buffer);
    const uint32_t end = static_cast<uint32_t>(length);
    // The leading word counts itself, so it must equal the whole length. Up to this point a
    // failure leaves *root untouched; later failures leave it null.
    if (vt::get_le32(in) != end)
        return VT_EINVAL;
    *root = nullptr;
    request_node *top = nullptr;
    core_error_code rc = requestInitRoot(&top);
    if (rc != VT_OK)
        return rc;

    uint32_t pos = 4;
    request_node *node = top;
    while (true) {
        if (end - pos < kNodeSize) {
            rc = VT_EINVAL;
            break;
        }
        uint32_t children = vt::get_le32(in + pos);
        uint32_t params = vt::get_le32(in + pos + 4);
        uint32_t more_siblings = vt::get_le32(in + pos + 8);
        pos += kNodeSize;
        // This node is the last of its siblings, so its parent will expect no more children once
        // this subtree is done.
        if (more_siblings == 0 && node->parent != nullptr)
            node->parent->load_complete = true;

        for (uint32_t i = 0; i < params && rc == VT_OK; i++) {
            // Room for an id and one more word is checked on each round, so an inflated count
            // stops when the input runs out.
            if (end - pos < 8) {
                rc = VT_EINVAL;
                break;
            }
            uint32_t id = vt::get_le32(in + pos);
            pos += 4;
            request_param *p = nullptr;
            rc = load_param(id, in, end, &pos, &p);
            if (rc != VT_OK)
                break;
            // load_param reports lack of memory as VT_OK with a null parameter, which becomes
            // VT_ENOMEM here.
            if (p == nullptr || !grow_total(node, serialised_size(p))) {
                if (p != nullptr)
                    free_param(p);
                rc = VT_ENOMEM;
                break;
            }
            push_param(node, p);
        }
        if (rc != VT_OK)
            break;

        // Only zero or nonzero matters here. Further children are added one by one as the sibling
        // flags announce them, and append_child does the counting.
        if (children != 0) {
            rc = append_child(node, &node);
            if (rc != VT_OK)
                break;
            continue;
        }
        // Climb to the nearest ancestor that still expects a child.
        request_node *n = node;
        // Say the root has children A and B, and A has one child C. After C, A is complete, so the
        // climb stops at A, whose parent still waits for B, and B is appended to the root.
        while (n->parent != nullptr && n->parent->load_complete)
            n = n->parent;
        if (n->parent == nullptr)
            break; // the root is complete
        rc = append_child(n->parent, &node);
        if (rc != VT_OK)
            break;
    }
    if (rc != VT_OK) {
        // Every node was linked as soon as it was made, so freeing from the top releases the whole
        // partial tree.
        __requestFreeNode(top, 1, 1);
        return rc;
    }
    *root = top;
    return VT_OK;
}

} // extern "C"
