/* XAR archives: SHA-1, hashers, the archiver (compression with digests),
 * the archive's typed properties and directory, and the archive operations.
 * Calls return 0 or -1 (or NULL) and leave the reason in the thread's last
 * error unless stated otherwise. */
#ifndef VTUX_XAR_H
#define VTUX_XAR_H

#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <vtux/export.h>
#include <vtux/vfile.h>

/* Packs file trees into one archive file and unpacks them again, with optional compression and
   digests. An archiver moves data from a source VFILE to a destination VFILE, and it has room for
   one hasher on each side. What is known about a file sits in a directory entry as a list of
   tagged properties, and the directory finds entries by id. The archive object ties these
   together: header, directory, two entry indexes, flags and hooks. An archive starts with create
   or open, takes the add, extract, walk and stat calls, and ends with close. */
VT_EXTERN_C_BEGIN

/* ---- SHA-1 (interface of RFC 3174) ---- */

#define SHA1HashSize 20

enum { shaSuccess = 0, shaNull = 1, shaInputTooLong = 1, shaStateError = 3 };

/* Running state of one digest. Intermediate_Hash has 20 / 4 = 5 words, and Message_Block collects
   input until 64 bytes make a full block. A context must go through SHA1Reset before its first
   input. */
typedef struct SHA1Context {
    uint32_t Intermediate_Hash[SHA1HashSize / 4];
    /* Counting bits fills this word early: 512 MiB of input is 2^32 bits, so from there on the
       count needs Length_High as well. */
    uint32_t Length_Low;  /* message length in bits */
    uint32_t Length_High;
    int_least16_t Message_Block_Index;
    uint8_t Message_Block[64];
    /* Follows RFC 3174: set once the digest has been made. The padding has then been mixed in, so
       further input needs a reset first. */
    int Computed;
    int Corrupted;
} SHA1Context;

VT_EXPORT int SHA1Reset(SHA1Context *context);
/* May be called repeatedly, since the context carries the partial block and the length from one
   call to the next. The split of the message into calls does not change the digest. */
VT_EXPORT int SHA1Input(SHA1Context *context, const uint8_t *message_array, unsigned int length);
VT_EXPORT int SHA1Result(SHA1Context *context, uint8_t Message_Digest[SHA1HashSize]);
VT_EXPORT void SHA1ProcessMessageBlock(SHA1Context *context);
/* Padding adds a byte 0x80, zeros and the 8-byte bit length, and must end on a 64-byte boundary. A
   55-byte tail just fits (55 + 1 + 8 = 64), while a 56-byte tail would need 65 bytes and so spills
   into a second block. */
VT_EXPORT void SHA1PadMessage(SHA1Context *context);

/* ---- Kinds ---- */

#define VTXAR_ARC_NONE 0
/* These numbers are also what the header's compression_kind field can carry into the file, so
   renumbering them would change the meaning of existing archives. */
#define VTXAR_ARC_GZIP 1
#define VTXAR_ARC_BZ2  2

#define VTXAR_HASH_NONE 0
#define VTXAR_HASH_SHA1 1
#define VTXAR_HASH_MD5  2

/* ---- Hasher ---- */

typedef struct vtxar_hasher {
    int kind;
    uint32_t digest_size;
    int finished;
    const char *kind_name;
    SHA1Context sha1;           /* context of kind SHA-1 */
    void *md5;                  /* digest context of kind MD5 */
    unsigned char md5_digest[16];
    unsigned char sha1_digest[20]; /* SHA-1 result; MD5 keeps its hex in md5_hex */
    /* Two hexadecimal digits for each byte and a closing zero: 2 * 16 + 1 = 33 here, and 2 * 20 +
       1 = 41 for SHA-1. */
    char md5_hex[33];
    char sha1_hex[41];
} vtxar_hasher;

VT_EXPORT vtxar_hasher *vtxar_hasher_new(int kind);
VT_EXPORT vtxar_hasher *vtxar_hasher_new_s(const char *name);
VT_EXPORT vtxar_hasher *vtxar_hasher_dup(const vtxar_hasher *hasher);
VT_EXPORT void vtxar_hasher_free(vtxar_hasher *hasher);
VT_EXPORT void vtxar_hasher_reset(vtxar_hasher *hasher);
VT_EXPORT void vtxar_hasher_hash(vtxar_hasher *hasher, const void *bytes, size_t length);
/* The digest comes out as a pointer with its size, so the caller provides no buffer. The size
   depends on the kind: 20 bytes for SHA-1, 16 for MD5. */
VT_EXPORT int vtxar_hasher_get(vtxar_hasher *hasher, const unsigned char **digest, uint32_t *size);
VT_EXPORT const char *vtxar_hasher_getsz(vtxar_hasher *hasher, const char **text);
VT_EXPORT int vtxar_hasher_ston(const char *name);
VT_EXPORT const char *vtxar_hasher_ntos(int kind);

/* ---- Archiver ---- */

#define VTXAR_ARCHIVER_IDLE       0
#define VTXAR_ARCHIVER_COMPRESS   1
#define VTXAR_ARCHIVER_DECOMPRESS 2

/* Progress callback: a negative answer stops the work. */
typedef int (*vtxar_archiver_callback)(void *user_data);

/* One compression or decompression job. The source and destination are held as pointers next to
   the codec state, so both streams have to stay open while data is being processed. */
typedef struct vtxar_archiver {
    int kind;
    int state;
    void *stream; /* codec state */
    size_t buffer_size;
    int hash_kind;
    const char *kind_name;
    unsigned char *input_buffer;
    size_t input_count;
    VFILE *source;
    uint64_t source_size;
    uint64_t input_total;
    /* Which side is the plain data depends on the direction. When compressing, the input is the
       uncompressed content and the output the compressed one; when decompressing it is the
       reverse. Take care when pairing these two with XARPROP_UNCOMP_HASH and XARPROP_COMP_HASH. */
    vtxar_hasher *input_hasher;
    unsigned char *output_buffer;
    size_t output_size;
    VFILE *destination;
    uint64_t output_total;
    vtxar_hasher *output_hasher;
} vtxar_archiver;

VT_EXPORT vtxar_archiver *vtxar_archiver_new(int kind, int hash_kind, size_t buffer_size);
/* The suffix follows the argument types: s for a name, t for a number, with the compression first
   and the hash second. This one takes a compression name and a numeric hash kind. */
VT_EXPORT vtxar_archiver *vtxar_archiver_new_st(const char *kind, int hash_kind, size_t buffer_size);
VT_EXPORT vtxar_archiver *vtxar_archiver_new_ts(int kind, const char *hash_kind, size_t buffer_size);
VT_EXPORT vtxar_archiver *vtxar_archiver_new_ss(const char *kind, const char *hash_kind, size_t buffer_size);
VT_EXPORT int vtxar_archiver_begin_compression(vtxar_archiver *archiver, VFILE *source, VFILE *destination);
VT_EXPORT int vtxar_archiver_begin_decompression(vtxar_archiver *archiver, VFILE *source, VFILE *destination);
/* Takes no streams of its own, so one of the two begin calls must have supplied them, and the
   direction, beforehand. */
VT_EXPORT int vtxar_archiver_process_data(vtxar_archiver *archiver, vtxar_archiver_callback callback,
                                          void *user_data);
VT_EXPORT void vtxar_archiver_end(vtxar_archiver *archiver);
VT_EXPORT void vtxar_archiver_free(vtxar_archiver *archiver);
VT_EXPORT int vtxar_archiver_ston(const char *name);
VT_EXPORT const char *vtxar_archiver_ntos(int kind);

/* ---- Format ---- */

#define VTXAR_HEADER_SIZE 88
#define VTXAR_HEAD_SIZE   256
#define VTXAR_CHUNK_SIZE  131072

/* The header as read or to be written; encoded field by field (little-endian). */
typedef struct vtxar_header {
    /* Taken in order without gaps, the fields fill VTXAR_HEADER_SIZE exactly: 8 + 2 + 2 + 4 + 4 +
       4 + 4 * 8 + 32 = 88. Adding or widening a field changes that sum and the position of
       everything after it. */
    unsigned char magic[8];
    uint16_t version1;
    uint16_t version2;
    uint32_t reserved;
    uint32_t hash_kind;
    uint32_t compression_kind;
    uint64_t directory_offset;
    uint64_t directory_size;
    uint64_t heap_offset;
    uint64_t heap_size;
    /* Wider than either digest kind needs: SHA-1 uses 20 of the 32 bytes and MD5 16. The hash_kind
       field is what tells how many of them count. */
    unsigned char directory_digest[32];
} vtxar_header;

#define VTXAR_ENTTYPE_FILE      1
#define VTXAR_ENTTYPE_DIRECTORY 2
#define VTXAR_ENTTYPE_HARDLINK  3
#define VTXAR_ENTTYPE_SYMLINK   4

/* The kind is the upper 16 bits of a property tag, so it can be read off any tag: XARPROP_SIZE is
   0xE7010005, and 0xE7010005 >> 16 gives 0xE701, an integer. A new tag must be numbered under the
   kind of its value. */
#define XARPROP_KIND_INT     0xE701u
#define XARPROP_KIND_STRING  0xE702u
#define XARPROP_KIND_BSTRING 0xE703u
#define XARPROP_KIND_ENTRY   0xE704u
#define XARPROP_KIND_INTLIST 0xE705u

#define XARPROP_UID         0xE7010001u
#define XARPROP_PUID        0xE7010002u
#define XARPROP_TYPE        0xE7010003u
#define XARPROP_OFFSET      0xE7010004u
#define XARPROP_SIZE        0xE7010005u
#define XARPROP_ARC_TYPE    0xE7010006u
#define XARPROP_HASH_TYPE   0xE7010007u
#define XARPROP_HARDLINK    0xE7010008u
#define XARPROP_USERID      0xE7010009u
#define XARPROP_GROUPID     0xE701000Au
#define XARPROP_MODE        0xE701000Bu
#define XARPROP_NAME        0xE7020001u
#define XARPROP_SYMLINK     0xE7020002u
#define XARPROP_USERNAME    0xE7020003u
#define XARPROP_GROUPNAME   0xE7020004u
#define XARPROP_COMP_HASH   0xE7030002u
#define XARPROP_UNCOMP_HASH 0xE7030003u
/* Tag of a whole entry, not of a single value: its kind is the one that the value forms of xarprop
   do not cover. */
#define XARPROP_ENTRY       0xE7040001u
#define XARPROP_CHILDREN    0xE7050001u

/* One property. Integers live in intval; strings (with their zero), byte
 * strings and integer lists (native 32-bit words) in data, length bytes. */
typedef struct xarprop {
    /* Decides which member below holds the value, so look at the kind in its upper half before
       touching intval or data. */
    uint32_t tag;
    /* Counts bytes, not elements: the string "abc" has length 4 with its zero, and a list of three
       integers has length 12. */
    uint32_t length;
    uint64_t intval;
    unsigned char *data;
} xarprop;

/* Properties sorted by tag; one of each tag. */
typedef struct xarproplist {
    /* The records themselves are stored here, not pointers to them. Growing the array may move
       them and an insertion in tag order shifts them, so do not keep a pointer to an item across a
       change of the list. */
    xarprop *items;
    uint32_t count;
    uint32_t capacity;
} xarproplist;

typedef struct xaradent {
    uint32_t tag;
    uint32_t length;
    uint64_t id;
    uint64_t parent_id;
    uint64_t device; /* source identity, in memory only */
    uint64_t inode;
    xarproplist properties;
} xaradent;

typedef struct xarad {
    /* An array of pointers, so enlarging it leaves the entries where they are. The indexes and the
       archive's current pointer, which hold entry addresses, depend on that. */
    xaradent **entries; /* indexed by id */
    uint64_t count;
    uint64_t capacity;
    uint64_t next_id;
    xaradent *root;
} xarad;

VT_EXPORT xarprop *xarprop_alloc(uint32_t tag);
VT_EXPORT xarprop *xarprop_intlist_alloc(uint32_t tag);
VT_EXPORT void xarprop_free(xarprop *prop);
/* List elements are 32 bits wide while entry ids are 64, so an id above 4294967295 does not fit in
   a list such as XARPROP_CHILDREN. */
VT_EXPORT int xarprop_intlist_add(xarprop *prop, uint32_t value);
VT_EXPORT int xarprop_intlist_get(const xarprop *prop, const uint32_t **values, uint32_t *count);
VT_EXPORT int xarprop_setval_int(xarprop *prop, uint64_t value);
VT_EXPORT int xarprop_setval_string(xarprop *prop, const char *text);
VT_EXPORT int xarprop_setval_bstring(xarprop *prop, const void *bytes, uint32_t length);
VT_EXPORT int xarprop_getval_int(const xarprop *prop, uint64_t *value);
VT_EXPORT int xarprop_getval_string(const xarprop *prop, const char **text);
VT_EXPORT int xarprop_getval_bstring(const xarprop *prop, const unsigned char **bytes, uint32_t *length);
/* Parses one item from the buffer; *used receives its serialised length. */
VT_EXPORT int xarprop_from_buffer(xarprop *prop, const unsigned char *buffer, size_t length, size_t *used);
VT_EXPORT int xarprop_to_file(const xarprop *prop, VFILE *vf);
VT_EXPORT uint64_t xarprop_measure(const xarprop *prop);

VT_EXPORT xarproplist *xarproplist_alloc(void);
VT_EXPORT void xarproplist_free(xarproplist *list);
/* As the list takes a copy, the property passed in still belongs to the caller, who has to free it
   if it came from xarprop_alloc. */
VT_EXPORT int xarproplist_add(xarproplist *list, const xarprop *prop); /* copies; replaces */
VT_EXPORT xarprop *xarproplist_get(const xarproplist *list, uint32_t tag);
VT_EXPORT int xarproplist_from_buff(xarproplist *list, const unsigned char *buffer, size_t length);
VT_EXPORT int xarproplist_to_file(const xarproplist *list, VFILE *vf);
VT_EXPORT uint64_t xarproplist_measure(const xarproplist *list);

VT_EXPORT int xaradent_propset_int(xaradent *entry, uint32_t tag, uint64_t value);
VT_EXPORT int xaradent_propset_string(xaradent *entry, uint32_t tag, const char *text);
VT_EXPORT int xaradent_propset_bstring(xaradent *entry, uint32_t tag, const void *bytes, uint32_t length);
VT_EXPORT int xaradent_propset_intlist(xaradent *entry, uint32_t tag, uint32_t value);
VT_EXPORT xarprop *xaradent_propget(const xaradent *entry, uint32_t tag);
VT_EXPORT int xaradent_propget_int(const xaradent *entry, uint32_t tag, uint64_t *value);
VT_EXPORT int xaradent_propget_string(const xaradent *entry, uint32_t tag, const char **text);
VT_EXPORT int xaradent_propget_bstring(const xaradent *entry, uint32_t tag, const unsigned char **bytes,
                                       uint32_t *length);
VT_EXPORT int xaradent_propget_intlist(const xaradent *entry, uint32_t tag, const uint32_t **values,
                                       uint32_t *count);
/* Change the value of a property the entry already has (VT_ENOENT otherwise). */
VT_EXPORT int xaradent_setval_int(xaradent *entry, uint32_t tag, uint64_t value);
VT_EXPORT int xaradent_setval_string(xaradent *entry, uint32_t tag, const char *text);
VT_EXPORT int xaradent_setval_bstring(xaradent *entry, uint32_t tag, const void *bytes, uint32_t length);
/* The used count lets a caller step through entries stored back to back: add it to the buffer
   position and subtract it from the remaining length before the next call. */
VT_EXPORT int xaradent_from_buffer(xaradent *entry, const unsigned char *buffer, size_t length, size_t *used);
VT_EXPORT int xaradent_to_file(xaradent *entry, VFILE *vf);
VT_EXPORT int xaradent_is_fsent_dir(const xaradent *entry);

VT_EXPORT int xarad_init(xarad *directory);
VT_EXPORT void xarad_destroy(xarad *directory);
VT_EXPORT xaradent *xarad_adent_alloc(xarad *directory);
VT_EXPORT xaradent *xarad_adent_get(const xarad *directory, uint64_t id);
VT_EXPORT xaradent *xarad_adent_add_fsent(xarad *directory, const xaradent *parent);
/* Neither this call nor xarad_trim_last names an entry. Both work on the directory's own state, so
   which entry is meant depends on the calls made before. */
VT_EXPORT int xarad_link_last(xarad *directory);
VT_EXPORT int xarad_trim_last(xarad *directory);
VT_EXPORT int xarad_to_file(xarad *directory, VFILE *vf);
VT_EXPORT int xarad_from_buffer(xarad *directory, const unsigned char *buffer, size_t length);

/* ---- Entry indexes ---- */

#define VTXAR_ARCIDX_DEVINO 0
#define VTXAR_ARCIDX_UID    1

/* Holds pointers to entries, not copies, so an entry must not be freed while an index that can
   still be searched refers to it. */
typedef struct vtxar_arcidx {
    int kind;
    xaradent **entries;
    size_t count;
    size_t capacity;
    int sorted;
} vtxar_arcidx;

VT_EXPORT vtxar_arcidx *vtxar_arcidx_new(int kind);
VT_EXPORT void vtxar_arcidx_free(vtxar_arcidx *index);
VT_EXPORT int vtxar_arcidx_add(vtxar_arcidx *index, xaradent *entry);
VT_EXPORT xaradent *vtxar_arcidx_find_uid(vtxar_arcidx *index, uint64_t id);
/* Needs both numbers, because an inode number is unique only within its device. The pair is kept
   in memory only, so entries read back from an archive file do not bring it along. */
VT_EXPORT xaradent *vtxar_arcidx_find_devino(vtxar_arcidx *index, uint64_t device, uint64_t inode);

/* ---- Archive operations ---- */

#define VTXAR_FLAG_STORE_OWNERSHIP     0x00001u
/* Store flags use the low 16 bits and restore flags the high ones, so both sets share one 32-bit
   word: 0x1 | 0x4 | 0x10000 gives 0x10005. A new flag must stay clear of the bits of the other
   half. */
#define VTXAR_FLAG_STORE_USERNAMES     0x00002u
#define VTXAR_FLAG_STORE_PERMISSIONS   0x00004u
#define VTXAR_FLAG_RESTORE_OWNERSHIP   0x10000u
#define VTXAR_FLAG_RESTORE_PERMISSIONS 0x20000u
#define VTXAR_FLAG_RESTORE_OVERWRITE   0x40000u

#define VTXAR_FLAGS_ADD     0
#define VTXAR_FLAGS_EXTRACT 1

#define VTXAR_ADDING     0
#define VTXAR_EXTRACTING 1

struct vtxar_archive;

/* Has no user pointer of its own; a progress hook gets at its data through archive, whose
   progress_data member is meant for it. */
typedef struct vtxar_progress_info {
    int operation;
    struct vtxar_archive *archive;
    xaradent *entry;
    VFILE *source;
    VFILE *destination;
    const char *path;
} vtxar_progress_info;

typedef int (*vtxar_progress_hook)(vtxar_progress_info *info);
typedef void (*vtxar_message_hook)(const char *text);

typedef struct vtxar_owner_info {
    const char *username;
    const char *groupname;
    /* Zero cannot stand for "left out", since user id 0 is root. A record cleared to zeros
       therefore asks for owner 0, group 0 and mode 0; set -1 for each value that is not wanted. */
    int64_t uid;   /* -1: left out */
    int64_t gid;
    int64_t mode;
} vtxar_owner_info;

typedef struct vtxar_entry_info {
    char *arcpath; /* allocated */
    char *relpath; /* allocated */
    uint64_t uid;
    int64_t puid;  /* -1 for the root */
    int type;
    /* Unsigned, so it cannot use -1 as the ids below do; test against UINT64_MAX before using it
       as a position. */
    uint64_t offset; /* UINT64_MAX when absent */
    uint64_t size;
    int arc_type;
    int hash_type;
    int64_t hardlink;
    int64_t userid; /* these three -1 when absent */
    int64_t groupid;
    int64_t mode;
    const char *name;
    const char *symlink;
    const char *username;
    const char *groupname;
    const unsigned char *comp_hash;
    uint32_t comp_hash_length;
    const unsigned char *uncomp_hash;
    uint32_t uncomp_hash_length;
    const uint32_t *children;
    uint32_t child_count;
    void *user_data;
} vtxar_entry_info;

typedef int (*vtxar_walk_callback)(vtxar_entry_info *info);

typedef struct vtxar_archive {
    vtxar_header header;
    xarad directory;
    /* The entry that vtxar_archive_chdir selects. It points at an entry and owns nothing. */
    xaradent *current;
    char *path;
    FILE *file;
    struct stat archive_stat;
    int hash_kind;
    int compression_kind;
    vtxar_arcidx *devino_index;
    vtxar_arcidx *id_index;
    int modified;
    uint32_t flags;
    uint32_t chunk_factor;
    char **excludes;
    size_t exclude_count;
    vtxar_message_hook message_hook;
    vtxar_progress_hook progress_hook;
    void *progress_data;
} vtxar_archive;

VT_EXPORT vtxar_archive *vtxar_archive_create(const char *path, int hash_kind, int compression_kind);
VT_EXPORT vtxar_archive *vtxar_archive_open(const char *path, int writable);
/* Unlike the free functions above, this returns a result. Check it, because buffered output may
   only reach the disk, and fail, when the file is closed. */
VT_EXPORT int vtxar_archive_close(vtxar_archive *archive);
VT_EXPORT int vtxar_archive_add(vtxar_archive *archive, const char *path, int hash_kind, int compression_kind);
VT_EXPORT int vtxar_archive_add_to_path(vtxar_archive *archive, const char *path, int hash_kind,
                                        int compression_kind, const char *archive_dir,
                                        const vtxar_owner_info *owner);
VT_EXPORT int vtxar_archive_extract(vtxar_archive *archive, const char *archive_path, const char *fs_path);
/* The user_data pointer reaches the callback in the info record's member of the same name, as the
   callback has no other argument. */
VT_EXPORT int vtxar_archive_walk(vtxar_archive *archive, const char *archive_path, vtxar_walk_callback callback,
                                 void *user_data, int recursive);
VT_EXPORT int vtxar_archive_stat(vtxar_archive *archive, const char *archive_path, vtxar_entry_info *info);
VT_EXPORT VFILE *vtxar_archive_vfopen(vtxar_archive *archive, const char *archive_path, int allow_temporary);
VT_EXPORT int vtxar_archive_chdir(vtxar_archive *archive, const char *archive_path);
VT_EXPORT void vtxar_archive_set_flags(vtxar_archive *archive, int selector, uint32_t flags);
VT_EXPORT void vtxar_archive_unset_flags(vtxar_archive *archive, int selector, uint32_t flags);
VT_EXPORT int vtxar_archive_exclude(vtxar_archive *archive, const char *text);
VT_EXPORT void vtxar_archive_clear_excludes(vtxar_archive *archive);
VT_EXPORT int vtxar_arch_get_by_name(vtxar_archive *archive, const char *archive_path, xaradent *start,
                                     xaradent **entry);
VT_EXPORT int vtxar_arch_get_path(vtxar_archive *archive, const xaradent *entry, const xaradent *base,
                                  char *buffer, size_t size);
VT_EXPORT int vtxar_arch_get_path_alloc(vtxar_archive *archive, const xaradent *entry, const xaradent *base,
                                        char **text);

VT_EXTERN_C_END

#endif
