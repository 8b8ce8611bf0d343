// The settings node tree. Every walk is iterative: trees come from files and
// requests, and their depth must not decide the size of the stack.
#include <vtux/xmlnode.h>

#include <cstdlib>
#include <cstring>

#include "core/settings_store/utf8.h"

namespace {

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
    auto *node = static_cast<xmlnode *>(calloc(1, sizeof(xmlnode)));
    if (node == nullptr)
        return -2;
    if (bytes == nullptr)
        count = 0;
    node->name = copy_text(name);
    node->value = static_cast<char *>(memdup(bytes, count));
    if (node->name == nullptr || node->value == nullptr) {
        free(node->name);
        free(node->value);
        free(node);
        return -2;
    }
    node->value_size = count + 1;
    node->flags = blob ? XMLNODE_FLAG_BLOB : 0;
    *out = node;
    return 0;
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
        free(cur->name);
        free(cur->value);
        free(cur->link);
        free(cur);
        cur = next;
    }
}

int xmlnode_add_child(xmlnode *parent, xmlnode *child)
{
    child->parent = parent;
    child->next = nullptr;
    if (parent->child == nullptr) {
        child->prev = nullptr;
        parent->child = child;
        return 0;
    }
    xmlnode *last = parent->child;
    while (last->next != nullptr)
        last = last->next;
    last->next = child;
    child->prev = last;
    return 0;
}

int xmlnode_find_child(xmlnode *parent, const char *name, xmlnode **out)
{
    for (xmlnode *c = parent->child; c != nullptr; c = c->next) {
        if (xmlnode_name_compare(c->name, name ? name : "") == 0) {
            if (out)
                *out = c;
            return 0;
        }
    }
    if (out)
        *out = nullptr;
    return -3;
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
