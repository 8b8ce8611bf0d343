/* Settings node tree: named keys with a string or blob value, the key-name
 * comparison, the UTF-8 check of key paths and texts, and the Base64 line
 * codec used for blob values in the registry file. */
#ifndef VTUX_XMLNODE_H
#define VTUX_XMLNODE_H

#include <stddef.h>
#include <stdint.h>
#include <vtux/export.h>

VT_EXTERN_C_BEGIN

#define XMLNODE_MAX_NAME 1024
#define XMLNODE_FLAG_BLOB 0x0001u
#define XMLNODE_MAX_PATH 4095

/* A node comes only from xmlnode_alloc_* (or the *_alloc_* adders) and its
 * links (next, prev, parent, child) change only through these functions:
 * each node keeps hidden bookkeeping of its children beside the record. */
typedef struct xmlnode {
    char *name;             /* never null; "" for an unnamed node */
    char *value;            /* never null; one zero byte past the value */
    uint32_t value_size;    /* value bytes + 1 */
    char *link;             /* external file holding the subtree, or null */
    struct xmlnode *next;
    struct xmlnode *prev;
    struct xmlnode *parent;
    struct xmlnode *child;
    uint16_t flags;         /* XMLNODE_FLAG_BLOB */
    uintptr_t user_data;    /* owned by the user of the tree */
} xmlnode;

/* Results: 0, -1 invalid name, -2 no memory, -3 not found. */
VT_EXPORT int xmlnode_alloc_blob(const char *name, const void *bytes, uint32_t count, xmlnode **out);
VT_EXPORT int xmlnode_alloc_string(const char *name, const char *text, xmlnode **out);
VT_EXPORT void xmlnode_free(xmlnode *node);
VT_EXPORT int xmlnode_add_child(xmlnode *parent, xmlnode *child);
VT_EXPORT int xmlnode_add_child_alloc_string(xmlnode *parent, const char *name, const char *text,
                                             xmlnode **out);
VT_EXPORT int xmlnode_add_child_alloc_blob(xmlnode *parent, const char *name, const void *bytes,
                                           uint32_t count, xmlnode **out);
VT_EXPORT int xmlnode_set_string(xmlnode *node, const char *text);
VT_EXPORT int xmlnode_set_string_nc(xmlnode *node, char *text);
VT_EXPORT int xmlnode_set_blob(xmlnode *node, const void *bytes, uint32_t count);
VT_EXPORT int xmlnode_set_blob_nc(xmlnode *node, void *buffer, uint32_t count);
VT_EXPORT int xmlnode_find_child(xmlnode *parent, const char *name, xmlnode **out);
VT_EXPORT int xmlnode_unlink(xmlnode *node);
VT_EXPORT int xmlnode_unlink_by_name(xmlnode *parent, const char *name, xmlnode **out);
VT_EXPORT int xmlnode_unlink_first_child(xmlnode *parent, xmlnode **out);
VT_EXPORT int xmlnode_get_full_path(const xmlnode *node, char *buffer, size_t size);

typedef int (*xmlnode_callback)(xmlnode *node, void *user);
/* phase 1 on entering, 0 on leaving; clearing *descend on entering skips the children. */
typedef int (*xmlnode_callback_ex)(xmlnode *node, int phase, int depth, int *descend, void *user);
VT_EXPORT int xmlnode_recurse_tree(xmlnode *node, xmlnode_callback callback, void *user);
VT_EXPORT int xmlnode_recurse_tree_ex(xmlnode *node, xmlnode_callback_ex callback, void *user);

/* Marks: what a settings file tells the tools about a key, beside the value
 * that the programs read. XMLNODE_MARK_NEEDED names the programs (separated
 * by blanks) that do not start or reload without the key;
 * XMLNODE_MARK_SUBKEYS is "any" for a key below which the programs read keys
 * of any name. The store loads them from, and saves them to, the attributes
 * of the key's element that bear these names; readers that do not know them
 * pass over them. A mark stays with the key until the key is freed. */
#define XMLNODE_MARK_NEEDED "needed"
#define XMLNODE_MARK_SUBKEYS "subkeys"
/* Sets the mark to a copy of the text, or removes it (null or empty text).
 * 0, -1 for a mark of another name, -2 without memory (the mark unchanged). */
VT_EXPORT int xmlnode_set_mark(xmlnode *node, const char *mark, const char *text);
/* The mark's text, or null when the key has none (or the name is no mark). */
VT_EXPORT const char *xmlnode_get_mark(const xmlnode *node, const char *mark);

VT_EXPORT uintptr_t xmlnode_set_user_data(xmlnode *node, uintptr_t word);
VT_EXPORT uintptr_t xmlnode_get_user_data(const xmlnode *node);

VT_EXPORT void *memdup(const void *bytes, size_t count);

/* Case-insensitive key-name order, the same in every locale. */
VT_EXPORT int xmlnode_name_compare(const char *a, const char *b);
/* 0 for valid UTF-8; -1 with the thread's last error (VT_EINVAL) set. */
VT_EXPORT int xmlnode_utf8_check(const char *text);

typedef struct b64_encoder {
    const unsigned char *input;
    uint32_t input_length;
    uint32_t left;
    char line[77];
} b64_encoder;

typedef struct b64_decoder {
    char *text;
    uint32_t length;
} b64_decoder;

VT_EXPORT int b64_encoder_create(b64_encoder **out);
VT_EXPORT void b64_encoder_free(b64_encoder *state);
VT_EXPORT void b64_encoder_init(b64_encoder *state, const void *bytes, uint32_t count);
VT_EXPORT void b64_encoder_next_line(b64_encoder *state);
VT_EXPORT int b64_decoder_create(b64_decoder **out);
VT_EXPORT void b64_decoder_free(b64_decoder *state);
VT_EXPORT int b64_decoder_append(b64_decoder *state, const char *text, uint32_t length);
/* -7 corrupt input, -2 no memory; *out (zero-terminated) is the caller's to free. */
VT_EXPORT int b64_decoder_finish(b64_decoder *state, unsigned char **out, uint32_t *count);

VT_EXTERN_C_END

#endif
