/* Scan-result cache: remembers the MD5 digests of objects a scanning daemon
 * has dealt with. The caller feeds an object's bytes into a digest, asks
 * whether the digest is known before scanning and adds it after a scan
 * whose result allows skipping the object next time. The cache holds about
 * 1000 digests and is emptied when an add finds it full. Colliding files
 * share a digest: an accepted risk of an MD5-keyed cache. */
#ifndef VTUX_SCANCACHE_H
#define VTUX_SCANCACHE_H

#include <stddef.h>
#include <stdint.h>
#include <vtux/containers.h>
#include <vtux/export.h>

VT_EXTERN_C_BEGIN

#define SC_DIGEST_SIZE 16
#define SC_MAX_ENTRIES 1000

/* A locked AVL tree of owned 16-byte digests. */
typedef struct sc_cache {
    avl_tree tree;
} sc_cache;

typedef struct evp_md_ctx_st sc_digest_context; /* OpenSSL's EVP_MD_CTX */

/* One digest in progress; belongs to one thread. */
typedef struct sc_hash_id {
    sc_digest_context *context;
    unsigned char digest[SC_DIGEST_SIZE];
    uint16_t finished; /* 0 while bytes can still be added */
} sc_hash_id;

/* A new empty cache; null when memory runs out. */
VT_EXPORT sc_cache *sc_init(void);
/* Frees every entry and the cache. */
VT_EXPORT void sc_free(sc_cache *cache);
/* A new digest in progress; null when memory runs out. */
VT_EXPORT sc_hash_id *sc_get_hash_id(void);
/* Feeds bytes; those added after the digest was finished change nothing. 0. */
VT_EXPORT int sc_add_hash_progress(sc_hash_id *id, const void *bytes, size_t length);
/* Finishes the digest unless it is finished already. 0. */
VT_EXPORT int sc_finish_hash(sc_hash_id *id);
VT_EXPORT void sc_release_id(sc_hash_id *id);
/* Finishes the digest when needed; 1 when the cache holds it, else 0. */
VT_EXPORT int sc_is_in_cache(sc_cache *cache, sc_hash_id *id);
/* Finishes the digest when needed, empties a full cache, adds a copy of the
 * digest; 0, or -1 when the copy cannot be allocated. */
VT_EXPORT int sc_add_cache(sc_cache *cache, sc_hash_id *id);
/* Removes all entries; the result of avl_clear_keys. */
VT_EXPORT int sc_clear_cache(sc_cache *cache);
/* Compares two 16-byte digests like memcmp. */
VT_EXPORT int sc_compare_hashes(const void *a, const void *b);

VT_EXTERN_C_END

#endif
