// Replies to registry reads built from a settings-store node.
#include "core/registry/xreg_reply.h"
#include "core/ipc/request_owner.h"

#include <cstdlib>
#include <cstring>

namespace {

// Carries registry requests over local IPC and turns reads into replies. xreg_wrap_payload stores
// serialised bytes as one parameter of a request tree and saves that tree; xreg_unwrap_payload
// does the reverse and leaves the tree with the caller. xreg_reply_from_node first converts the
// request to a reply and then fills its body from the node, so filling errors land in the record's
// result and not in the return value.
uint32_t value_type_of(const xmlnode *node)
{
    return (node->flags & XMLNODE_FLAG_BLOB) ? XRKT_BLOB : XRKT_STRING;
}

// The keys below the node, name and value facts each; no array for none.
void reply_enumkey(xreg_request *req, const xmlnode *node)
{
    uint32_t count = 0;
    for (const xmlnode *c = node->child; c; c = c->next)
        ++count;
    if (count == 0)
        return;
    auto *entries = static_cast<xreg_enum_entry *>(calloc(count, sizeof(xreg_enum_entry)));
    if (entries == nullptr) {
        req->result = XREG_ENOMEM;
        return;
    }
    // The reply owns the array from here, also when it stays incomplete.
    req->body1.entries = entries;
    // The count is set together with the array, before any name is copied: calloc left the names
    // null, so the record can be freed or serialised even if a strdup below fails.
    req->body2.entry_count = count;
    uint32_t i = 0;
    for (const xmlnode *c = node->child; c; c = c->next, ++i) {
        entries[i].name = strdup(c->name);
        if (entries[i].name == nullptr)
            req->result = XREG_ENOMEM;
        entries[i].value_type = value_type_of(c);
        // The node's size is one more than the value's length, and the entry reports the length: a
        // node size of 4 gives 3.
        entries[i].value_size = c->value_size - 1;
        entries[i].link_flag = c->link != nullptr;
    }
}

} // namespace

int xreg_wrap_payload(const void *bytes, uint32_t length, vt::malloc_ptr<void> *payload, uint32_t *payload_length)
{
    request_node *root = nullptr;
    if (requestInitRoot(&root) != VT_OK)
        return XREG_ESERIAL;
    vt::request_tree tree(root);
    request_blob blob{const_cast<void *>(bytes), length};
    if (requestAddParameter(root, REQUEST_PARAM_REGISTRY, &blob) != VT_OK)
        return XREG_ESERIAL;
    void *saved = nullptr;
    if (requestSaveTree(root, &saved, payload_length) != VT_OK)
        return XREG_ENOMEM;
    payload->reset(saved);
    return 0;
}

xreg_unwrap_result xreg_unwrap_payload(const void *payload, uint32_t length, vt::request_tree *tree,
                                       request_blob *blob)
{
    request_node *root = nullptr;
    if (requestLoadTree(&root, payload, static_cast<int32_t>(length)) != VT_OK)
        return xreg_unwrap_result::not_a_tree;
    // The caller gets the tree before the lookup, because the blob points into it and must outlive
    // this call.
    tree->reset(root);
    *blob = request_blob{};
    if (requestGetParameter(root, REQUEST_PARAM_REGISTRY, blob, sizeof *blob) != VT_OK || blob->data == nullptr)
        return xreg_unwrap_result::no_registry_parameter;
    return xreg_unwrap_result::ok;
}

bool xreg_is_node_read(uint32_t type)
{
    return type == XRRT_GETKEY || type == XRRT_ENUMKEY || type == XRRT_STAT;
}

int xreg_reply_from_node(xreg_request *req, const xmlnode *node)
{
    uint32_t type = req->type & ~XREG_REPLY_BIT;
    if (!xreg_is_node_read(type))
        return XREG_EBADREQ;
    if (node == nullptr)
        return libxreg_request_to_reply(req, XREG_ENOKEY);
    // This must come before the switch: the getkey setters refuse a record whose type lacks the
    // reply bit.
    libxreg_request_to_reply(req, 0);
    switch (type) {
    case XRRT_GETKEY: {
        int rc = (node->flags & XMLNODE_FLAG_BLOB)
                     ? libxreg_reply_spec_getkey_blob(req, node->value, node->value_size - 1)
                     : libxreg_reply_spec_getkey_string(req, node->value);
        if (rc != 0)
            req->result = rc;
        break;
    }
    case XRRT_ENUMKEY:
        reply_enumkey(req, node);
        break;
    case XRRT_STAT:
        req->body1.key_name = strdup(node->name);
        if (req->body1.key_name == nullptr)
            req->result = XREG_ENOMEM;
        req->body2.value_type = value_type_of(node);
        req->body3.value_size = node->value_size - 1;
        req->body4.link_flag = node->link != nullptr;
        break;
    }
    return 0;
}

size_t xreg_normalize_key_path_to(const char *path, size_t length, char *out)
{
    size_t j = 0;
    for (size_t i = 0; i < length; ++i) {
        // Compares with the last byte written, so a run of slashes of any length shrinks to one.
        if (path[i] == '/' && j > 0 && out[j - 1] == '/')
            continue;
        out[j++] = path[i];
    }
    // At most one slash can be left at the end. "/a//b/" becomes "/a/b" and returns 4, while "/"
    // alone becomes the empty string and returns 0.
    if (j > 0 && out[j - 1] == '/')
        --j;
    out[j] = '\0';
    return j;
}
