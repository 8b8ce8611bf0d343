// The settings node tree. Every walk is iterative: trees come from files and
// requests, and their depth must not decide the size of the stack.
#include <vtux/xmlnode.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "core/settings_store/utf8.h"

namespace {

// A key may have many thousands of children (one per user, per address...),
// so each node carries, ahead of its public record, what appending and
// finding among its children needs: its last child, its number of children
// and, once there are enough of them, a hash index from name to child. The
// sibling list stays the one order of the children (files and listings
// follow it); the index only answers "which child has this name".
struct child_index {
    xmlnode **slots;  // open addressing with linear probing; null is empty
    uint32_t mask;    // slot count - 1 (a power of two)
    uint32_t size;    // children held in the slots
    uint32_t shadowed; // children whose name equals an earlier sibling's: not held
};

// The marks of a key (xmlnode_set_mark): few keys have any, so a key holds
// only a pointer to them.
struct node_marks {
    char *needed;
    char *subkeys;
};

struct node_header {
    xmlnode *last;
    uint32_t count;
    child_index *index;
    node_marks *marks;
};

struct node_block {
    node_header header;
    xmlnode node;
};

// Below this many children a scan is as quick as the index.
constexpr uint32_t kIndexFrom = 16;

// The header in front of a node made by alloc_node (every node is).
node_header *header_of(const xmlnode *node)
{
    auto *bytes = reinterpret_cast<char *>(const_cast<xmlnode *>(node));
    return &reinterpret_cast<node_block *>(bytes - offsetof(node_block, node))->header;
}

// Hash of a name under xmlnode_name_compare's equality: ASCII letters are
// folded; other bytes are taken as they are, which is sound because the
// decoder accepts one encoding per character only, so equal characters are
// equal bytes.
uint32_t name_hash(const char *name)
{
    uint32_t h = 2166136261u;
    for (const auto *p = reinterpret_cast<const unsigned char *>(name); *p != '\0'; ++p) {
        unsigned c = *p >= 'a' && *p <= 'z' ? *p - ('a' - 'A') : *p;
        h = (h ^ c) * 16777619u;
    }
    return h ^ (h >> 15);
}

bool same_name(const char *a, const char *b)
{
    return xmlnode_name_compare(a, b) == 0;
}

void index_free(child_index *index)
{
    if (index != nullptr) {
        free(index->slots);
        free(index);
    }
}

// Puts the node into a free slot; the table has room for it.
void slots_put(child_index *index, xmlnode *node)
{
    uint32_t i = name_hash(node->name) & index->mask;
    while (index->slots[i] != nullptr)
        i = (i + 1) & index->mask;
    index->slots[i] = node;
}

// Doubles the table when it would pass half full. False without memory.
bool index_reserve(child_index *index)
{
    if ((index->size + 1) * 2 <= index->mask + 1)
        return true;
    uint32_t capacity = (index->mask + 1) * 2;
    auto *fresh = static_cast<xmlnode **>(calloc(capacity, sizeof(xmlnode *)));
    if (fresh == nullptr)
        return false;
    xmlnode **old = index->slots;
    uint32_t old_capacity = index->mask + 1;
    index->slots = fresh;
    index->mask = capacity - 1;
    for (uint32_t i = 0; i < old_capacity; ++i)
        if (old[i] != nullptr)
            slots_put(index, old[i]);
    free(old);
    return true;
}

xmlnode *index_find(const child_index *index, const char *name)
{
    uint32_t i = name_hash(name) & index->mask;
    for (xmlnode *n; (n = index->slots[i]) != nullptr; i = (i + 1) & index->mask)
        if (same_name(n->name, name))
            return n;
    return nullptr;
}

// Adds a child appended after every sibling: it is found by its name unless
// an earlier sibling has that name. False without memory.
bool index_add(child_index *index, xmlnode *node)
{
    if (index_find(index, node->name) != nullptr) {
        index->shadowed++;
        return true;
    }
    if (!index_reserve(index))
        return false;
    slots_put(index, node);
    index->size++;
    return true;
}

// Takes the node out of its slot (backward-shift deletion keeps every probe
// run unbroken). False when the node holds no slot.
bool index_erase(child_index *index, const xmlnode *node)
{
    uint32_t i = name_hash(node->name) & index->mask;
    while (index->slots[i] != node) {
        if (index->slots[i] == nullptr)
            return false;
        i = (i + 1) & index->mask;
    }
    index->slots[i] = nullptr;
    index->size--;
    for (uint32_t j = (i + 1) & index->mask; index->slots[j] != nullptr; j = (j + 1) & index->mask) {
        uint32_t home = name_hash(index->slots[j]->name) & index->mask;
        // Move the entry back when the hole lies on its probe run.
        bool movable = i <= j ? (home <= i || home > j) : (home <= i && home > j);
        if (movable) {
            index->slots[i] = index->slots[j];
            index->slots[j] = nullptr;
            i = j;
        }
    }
    return true;
}

// Builds the index of a parent's children in their order. Without memory the
// parent simply has none, and look-ups scan.
void index_build(xmlnode *parent)
{
    node_header *h = header_of(parent);
    auto *index = static_cast<child_index *>(calloc(1, sizeof(child_index)));
    uint32_t capacity = 32;
    while (capacity < h->count * 2)
        capacity *= 2;
    if (index != nullptr)
        index->slots = static_cast<xmlnode **>(calloc(capacity, sizeof(xmlnode *)));
    if (index == nullptr || index->slots == nullptr) {
        index_free(index);
        return;
    }
    index->mask = capacity - 1;
    for (xmlnode *c = parent->child; c != nullptr; c = c->next)
        if (!index_add(index, c)) {
            index_free(index);
            return;
        }
    h->index = index;
}

// Keeps the parent's index in step with a child about to leave the list.
void index_remove(xmlnode *parent, const xmlnode *node)
{
    child_index *index = header_of(parent)->index;
    if (!index_erase(index, node)) {
        if (index->shadowed > 0)
            index->shadowed--;
        return;
    }
    if (index->shadowed == 0)
        return;
    // The next sibling of that name, if any, is now the one found.
    for (xmlnode *c = parent->child; c != nullptr; c = c->next)
        if (c != node && same_name(c->name, node->name)) {
            // The erase made room: no allocation here.
            index->shadowed--;
            slots_put(index, c);
            index->size++;
            return;
        }
}

void marks_free(node_marks *marks)
{
    if (marks != nullptr) {
        free(marks->needed);
        free(marks->subkeys);
        free(marks);
    }
}

// The slot of a mark by its name, or null for a name that is no mark.
char **mark_slot(node_marks *marks, const char *mark)
{
    if (mark == nullptr)
        return nullptr;
    if (strcmp(mark, XMLNODE_MARK_NEEDED) == 0)
        return &marks->needed;
    if (strcmp(mark, XMLNODE_MARK_SUBKEYS) == 0)
        return &marks->subkeys;
    return nullptr;
}

void free_node(xmlnode *node)
{
    free(node->name);
    free(node->value);
    free(node->link);
    index_free(header_of(node)->index);
    marks_free(header_of(node)->marks);
    free(reinterpret_cast<char *>(node) - offsetof(node_block, node));
}

bool name_allowed(const char *name)
{
    if (name == nullptr)
        return true;
    size_t len = strnlen(name, XMLNODE_MAX_NAME + 1);
    return len <= XMLNODE_MAX_NAME && memchr(name, '/', len) == nullptr;
}

char *copy_text(const char *text)
{
    return static_cast<char *>(memdup(text ? text : "", text ? strlen(text) : 0));
}

int alloc_node(const char *name, const void *bytes, uint32_t count, bool blob, xmlnode **out)
{
    *out = nullptr;
    if (!name_allowed(name))
        return -1;
    auto *block = static_cast<node_block *>(calloc(1, sizeof(node_block)));
    if (block == nullptr)
        return -2;
    xmlnode *node = &block->node;
    if (bytes == nullptr)
        count = 0;
    node->name = copy_text(name);
    node->value = static_cast<char *>(memdup(bytes, count));
    if (node->name == nullptr || node->value == nullptr) {
        free_node(node);
        return -2;
    }
    node->value_size = count + 1;
    node->flags = blob ? XMLNODE_FLAG_BLOB : 0;
    *out = node;
    return 0;
}

// A value of the length the key holds already is written over the old one:
// keys that are set again and again (counters, flags, states) mostly keep
// their length, and that spares an allocation each time.
bool rewrite_in_place(xmlnode *node, const void *bytes, size_t count)
{
    if (node->value_size != count + 1)
        return false;
    if (count != 0)
        memmove(node->value, bytes, count);
    node->value[count] = '\0';
    return true;
}

} // namespace

extern "C" {

void *memdup(const void *bytes, size_t count)
{
    if (count == SIZE_MAX)
        return nullptr;
    auto *copy = static_cast<char *>(malloc(count + 1));
    if (copy == nullptr)
        return nullptr;
    if (count != 0)
        memcpy(copy, bytes, count);
    copy[count] = '\0';
    return copy;
}

int xmlnode_alloc_blob(const char *name, const void *bytes, uint32_t count, xmlnode **out)
{
    return alloc_node(name, bytes, count, true, out);
}

int xmlnode_alloc_string(const char *name, const char *text, xmlnode **out)
{
    return alloc_node(name, text, text ? static_cast<uint32_t>(strlen(text)) : 0, false, out);
}

void xmlnode_free(xmlnode *node)
{
    // Post-order walk down the first-child chain, freeing each leaf.
    xmlnode *cur = node;
    while (cur != nullptr) {
        if (cur->child != nullptr) {
            cur = cur->child;
            continue;
        }
        xmlnode *next = (cur == node) ? nullptr : (cur->next ? cur->next : cur->parent);
        if (cur != node && cur->parent != nullptr && cur->parent->child == cur)
            cur->parent->child = cur->next;
        free_node(cur);
        cur = next;
    }
}

int xmlnode_add_child(xmlnode *parent, xmlnode *child)
{
    node_header *h = header_of(parent);
    child->parent = parent;
    child->next = nullptr;
    child->prev = h->last;
    if (h->last != nullptr)
        h->last->next = child;
    else
        parent->child = child;
    h->last = child;
    h->count++;
    if (h->index != nullptr) {
        if (!index_add(h->index, child)) {
            index_free(h->index);
            h->index = nullptr;
        }
    } else if (h->count >= kIndexFrom) {
        index_build(parent);
    }
    return 0;
}

int xmlnode_find_child(xmlnode *parent, const char *name, xmlnode **out)
{
    if (name == nullptr)
        name = "";
    xmlnode *found = nullptr;
    if (const child_index *index = header_of(parent)->index) {
        found = index_find(index, name);
    } else {
        for (xmlnode *c = parent->child; c != nullptr && found == nullptr; c = c->next)
            if (same_name(c->name, name))
                found = c;
    }
    if (out)
        *out = found;
    return found != nullptr ? 0 : -3;
}

int xmlnode_add_child_alloc_string(xmlnode *parent, const char *name, const char *text, xmlnode **out)
{
    xmlnode *node = nullptr;
    int rc;
    if (xmlnode_find_child(parent, name, &node) == 0) {
        rc = xmlnode_set_string(node, text);
    } else {
        rc = xmlnode_alloc_string(name, text, &node);
        if (rc == 0)
            xmlnode_add_child(parent, node);
    }
    if (out)
        *out = rc == 0 ? node : nullptr;
    return rc;
}

int xmlnode_add_child_alloc_blob(xmlnode *parent, const char *name, const void *bytes, uint32_t count,
                                 xmlnode **out)
{
    xmlnode *node = nullptr;
    int rc;
    if (xmlnode_find_child(parent, name, &node) == 0) {
        rc = xmlnode_set_blob(node, bytes, count);
    } else {
        rc = xmlnode_alloc_blob(name, bytes, count, &node);
        if (rc == 0)
            xmlnode_add_child(parent, node);
    }
    if (out)
        *out = rc == 0 ? node : nullptr;
    return rc;
}

int xmlnode_set_string(xmlnode *node, const char *text)
{
    if (text != nullptr && rewrite_in_place(node, text, strlen(text))) {
        node->flags &= static_cast<uint16_t>(~XMLNODE_FLAG_BLOB);
        return 0;
    }
    char *copy = copy_text(text);
    if (copy == nullptr)
        return -2;
    return xmlnode_set_string_nc(node, copy);
}

int xmlnode_set_string_nc(xmlnode *node, char *text)
{
    if (text == nullptr) {
        text = copy_text(nullptr);
        if (text == nullptr)
            return -2;
    }
    free(node->value);
    node->value = text;
    node->value_size = static_cast<uint32_t>(strlen(text)) + 1;
    node->flags &= static_cast<uint16_t>(~XMLNODE_FLAG_BLOB);
    return 0;
}

int xmlnode_set_blob(xmlnode *node, const void *bytes, uint32_t count)
{
    if (bytes == nullptr)
        count = 0;
    if (rewrite_in_place(node, bytes, count)) {
        node->flags |= XMLNODE_FLAG_BLOB;
        return 0;
    }
    void *copy = memdup(bytes, count);
    if (copy == nullptr)
        return -2;
    return xmlnode_set_blob_nc(node, copy, count);
}

int xmlnode_set_blob_nc(xmlnode *node, void *buffer, uint32_t count)
{
    if (buffer == nullptr || count == 0) {
        free(buffer);
        buffer = copy_text(nullptr);
        count = 0;
        if (buffer == nullptr)
            return -2;
    }
    free(node->value);
    node->value = static_cast<char *>(buffer);
    node->value_size = count + 1;
    node->flags |= XMLNODE_FLAG_BLOB;
    return 0;
}

int xmlnode_unlink(xmlnode *node)
{
    if (xmlnode *parent = node->parent) {
        node_header *h = header_of(parent);
        if (h->index != nullptr)
            index_remove(parent, node);
        if (h->last == node)
            h->last = node->prev;
        if (--h->count == 0) {
            index_free(h->index);
            h->index = nullptr;
        }
    }
    if (node->parent != nullptr && node->parent->child == node)
        node->parent->child = node->next;
    if (node->prev != nullptr)
        node->prev->next = node->next;
    if (node->next != nullptr)
        node->next->prev = node->prev;
    node->parent = node->next = node->prev = nullptr;
    return 0;
}

int xmlnode_unlink_by_name(xmlnode *parent, const char *name, xmlnode **out)
{
    xmlnode *node = nullptr;
    if (xmlnode_find_child(parent, name, &node) != 0) {
        if (out)
            *out = nullptr;
        return -3;
    }
    xmlnode_unlink(node);
    if (out)
        *out = node;
    return 0;
}

int xmlnode_unlink_first_child(xmlnode *parent, xmlnode **out)
{
    xmlnode *node = parent->child;
    if (node == nullptr) {
        if (out)
            *out = nullptr;
        return -3;
    }
    xmlnode_unlink(node);
    if (out)
        *out = node;
    return 0;
}

int xmlnode_get_full_path(const xmlnode *node, char *buffer, size_t size)
{
    // Measure first, then fill from the end so that no intermediate copy is needed.
    size_t total = 0;
    for (const xmlnode *n = node; n != nullptr; n = n->parent) {
        if (n->name[0] != '\0')
            total += 1 + strlen(n->name);
        if (total > XMLNODE_MAX_PATH)
            return -2;
    }
    if (buffer == nullptr || size == 0)
        return total < size ? 0 : -2;
    if (total >= size)
        return -2;
    buffer[total] = '\0';
    size_t pos = total;
    for (const xmlnode *n = node; n != nullptr; n = n->parent) {
        if (n->name[0] == '\0')
            continue;
        size_t len = strlen(n->name);
        pos -= len;
        memcpy(buffer + pos, n->name, len);
        buffer[--pos] = '/';
    }
    return 0;
}

int xmlnode_recurse_tree(xmlnode *node, xmlnode_callback callback, void *user)
{
    xmlnode *cur = node;
    int depth = 0;
    while (cur != nullptr) {
        int rc = callback(cur, user);
        if (rc != 0)
            return rc;
        if (cur->child != nullptr) {
            cur = cur->child;
            ++depth;
            continue;
        }
        while (cur != nullptr && cur->next == nullptr) {
            if (depth == 0)
                return 0;
            cur = cur->parent;
            --depth;
        }
        if (cur != nullptr)
            cur = cur->next;
    }
    return 0;
}

int xmlnode_recurse_tree_ex(xmlnode *node, xmlnode_callback_ex callback, void *user)
{
    xmlnode *cur = node;
    int depth = 0;
    while (cur != nullptr) {
        int descend = 1;
        int rc = callback(cur, 1, depth, &descend, user);
        if (rc != 0)
            return rc;
        if (descend && cur->child != nullptr) {
            cur = cur->child;
            ++depth;
            continue;
        }
        for (;;) {
            int ignored = 0;
            rc = callback(cur, 0, depth, &ignored, user);
            if (rc != 0)
                return rc;
            if (cur->next != nullptr) {
                cur = cur->next;
                break;
            }
            if (depth == 0)
                return 0;
            cur = cur->parent;
            --depth;
        }
    }
    return 0;
}

int xmlnode_set_mark(xmlnode *node, const char *mark, const char *text)
{
    node_marks probe{};
    if (node == nullptr || mark_slot(&probe, mark) == nullptr)
        return -1;
    node_header *h = header_of(node);
    bool clear = text == nullptr || *text == '\0';
    if (h->marks == nullptr) {
        if (clear)
            return 0;
        h->marks = static_cast<node_marks *>(calloc(1, sizeof(node_marks)));
        if (h->marks == nullptr)
            return -2;
    }
    char **slot = mark_slot(h->marks, mark);
    char *copy = nullptr;
    if (!clear && (copy = copy_text(text)) == nullptr)
        return -2;
    free(*slot);
    *slot = copy;
    if (h->marks->needed == nullptr && h->marks->subkeys == nullptr) {
        marks_free(h->marks);
        h->marks = nullptr;
    }
    return 0;
}

const char *xmlnode_get_mark(const xmlnode *node, const char *mark)
{
    if (node == nullptr)
        return nullptr;
    node_marks *marks = header_of(node)->marks;
    char **slot = marks != nullptr ? mark_slot(marks, mark) : nullptr;
    return slot != nullptr ? *slot : nullptr;
}

uintptr_t xmlnode_set_user_data(xmlnode *node, uintptr_t word)
{
    if (node == nullptr)
        return 0;
    uintptr_t old = node->user_data;
    node->user_data = word;
    return old;
}

uintptr_t xmlnode_get_user_data(const xmlnode *node)
{
    return node ? node->user_data : 0;
}

int xmlnode_name_compare(const char *a, const char *b)
{
    const auto *pa = reinterpret_cast<const unsigned char *>(a);
    const auto *pb = reinterpret_cast<const unsigned char *>(b);
    for (;;) {
        if (*pa == '\0' || *pb == '\0')
            return (*pa != '\0') - (*pb != '\0');
        // Names are nearly always ASCII: fold and compare those bytes
        // without decoding (the same order as the code points below).
        if (*pa < 0x80 && *pb < 0x80) {
            unsigned ca = *pa >= 'a' && *pa <= 'z' ? *pa - ('a' - 'A') : *pa;
            unsigned cb = *pb >= 'a' && *pb <= 'z' ? *pb - ('a' - 'A') : *pb;
            if (ca != cb)
                return ca < cb ? -1 : 1;
            pa++;
            pb++;
            continue;
        }
        uint32_t ca, cb;
        int la = vt_utf8_decode(pa, &ca);
        int lb = vt_utf8_decode(pb, &cb);
        if (la <= 0 || lb <= 0)
            return la <= 0 ? 1 : -1;
        if (ca < 0x80 && ca >= 'a' && ca <= 'z')
            ca -= 'a' - 'A';
        if (cb < 0x80 && cb >= 'a' && cb <= 'z')
            cb -= 'a' - 'A';
        if (ca != cb)
            return ca < cb ? -1 : 1;
        pa += la;
        pb += lb;
    }
}

} // extern "C"
