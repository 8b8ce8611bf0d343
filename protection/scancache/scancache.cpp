// Scan-result cache: MD5 digests in a locked AVL tree. A full cache is
// emptied as a whole on the next add, which keeps the add path free of any
// ageing bookkeeping. The check for a full cache and the insertion are two
// tree operations, so two threads adding at once may empty it twice or let
// it pass 1000 entries by one or two.
#include <vtux/scancache.h>

#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>

namespace {

void finish(sc_hash_id *id)
{
    if (id->finished)
        return;
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(id->context, id->digest, &length) != 1)
        memset(id->digest, 0, sizeof id->digest);
    id->finished = 1;
}

} // namespace

extern "C" {

int sc_compare_hashes(const void *a, const void *b)
{
    // Two big-endian 64-bit halves order the bytes as memcmp does.
    uint64_t x[2], y[2];
    memcpy(x, a, sizeof x);
    memcpy(y, b, sizeof y);
    for (int i = 0; i < 2; i++) {
        uint64_t p = __builtin_bswap64(x[i]), q = __builtin_bswap64(y[i]);
        if (p != q)
            return p < q ? -1 : 1;
    }
    return 0;
}

sc_cache *sc_init(void)
{
    auto *cache = static_cast<sc_cache *>(calloc(1, sizeof(sc_cache)));
    if (cache != nullptr && avl_create(&cache->tree, sc_compare_hashes, 1) != 0) {
        free(cache);
        return nullptr;
    }
    return cache;
}

void sc_free(sc_cache *cache)
{
    if (cache == nullptr)
        return;
    avl_clear_keys(&cache->tree);
    avl_clear(&cache->tree);
    free(cache);
}

sc_hash_id *sc_get_hash_id(void)
{
    auto *id = static_cast<sc_hash_id *>(calloc(1, sizeof(sc_hash_id)));
    if (id == nullptr)
        return nullptr;
    id->context = EVP_MD_CTX_new();
    if (id->context == nullptr || EVP_DigestInit_ex(id->context, EVP_md5(), nullptr) != 1) {
        EVP_MD_CTX_free(id->context);
        free(id);
        return nullptr;
    }
    return id;
}

int sc_add_hash_progress(sc_hash_id *id, const void *bytes, size_t length)
{
    if (id != nullptr && !id->finished && length > 0)
        EVP_DigestUpdate(id->context, bytes, length);
    return 0;
}

int sc_finish_hash(sc_hash_id *id)
{
    if (id != nullptr)
        finish(id);
    return 0;
}

void sc_release_id(sc_hash_id *id)
{
    if (id == nullptr)
        return;
    EVP_MD_CTX_free(id->context);
    free(id);
}

int sc_is_in_cache(sc_cache *cache, sc_hash_id *id)
{
    if (cache == nullptr || id == nullptr)
        return 0;
    finish(id);
    return avl_search(&cache->tree, id->digest) != nullptr ? 1 : 0;
}

int sc_add_cache(sc_cache *cache, sc_hash_id *id)
{
    if (cache == nullptr || id == nullptr)
        return -1;
    finish(id);
    if (__atomic_load_n(&cache->tree.count, __ATOMIC_RELAXED) >= SC_MAX_ENTRIES)
        avl_clear_keys(&cache->tree);
    void *copy = malloc(SC_DIGEST_SIZE);
    if (copy == nullptr)
        return -1;
    memcpy(copy, id->digest, SC_DIGEST_SIZE);
    if (avl_insert(&cache->tree, copy) != 0)
        free(copy);
    return 0;
}

int sc_clear_cache(sc_cache *cache)
{
    return cache != nullptr ? avl_clear_keys(&cache->tree) : 0;
}

} // extern "C"
