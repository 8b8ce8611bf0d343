// Digest of a stream behind one interface: none, SHA-1 (our own) or MD5
// (OpenSSL's EVP digest).
#include <vtux/xar.h>

#include "scripting/vfile/vt_fail.h"
#include "core/text/hex.h"

#include <openssl/evp.h>
#include <strings.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

using vt_fail::fail;

namespace {

const char *kind_name(int kind)
{
    switch (kind) {
    case VTXAR_HASH_NONE:
        return "none";
    case VTXAR_HASH_SHA1:
        return "sha1";
    case VTXAR_HASH_MD5:
        return "md5";
    default:
        return "unknown";
    }
}

// Opens a fresh digest. Only MD5 can report failure. Kind none counts as finished from the outset,
// so take_digest() has nothing to do for it.
bool start(vtxar_hasher *hasher)
{
    hasher->finished = 0;
    switch (hasher->kind) {
    case VTXAR_HASH_SHA1:
        SHA1Reset(&hasher->sha1);
        return true;
    case VTXAR_HASH_MD5: {
        auto *ctx = static_cast<EVP_MD_CTX *>(hasher->md5);
        return EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1;
    }
    default:
        hasher->finished = 1;
        return true;
    }
}

// Finalising closes the underlying context, so the finished flag limits it to once per digest;
// repeated reads return the stored bytes and text. 20 bytes of SHA-1 become 40 hex digits, 16 of
// MD5 become 32.
void take_digest(vtxar_hasher *hasher)
{
    if (hasher->finished)
        return;
    if (hasher->kind == VTXAR_HASH_SHA1) {
        SHA1Result(&hasher->sha1, hasher->sha1_digest);
        vt::hex_encode(hasher->sha1_digest, 20, hasher->sha1_hex);
    } else if (hasher->kind == VTXAR_HASH_MD5) {
        unsigned int size = 0;
        EVP_DigestFinal_ex(static_cast<EVP_MD_CTX *>(hasher->md5), hasher->md5_digest, &size);
        vt::hex_encode(hasher->md5_digest, 16, hasher->md5_hex);
    }
    hasher->finished = 1;
}

} // namespace

extern "C" {

// Null and unknown names map to kind none, so vtxar_hasher_new_s() with a misspelt name gives a
// hasher that ignores its input instead of an error.
VT_EXPORT int vtxar_hasher_ston(const char *name)
{
    if (name == nullptr)
        return VTXAR_HASH_NONE;
    if (strcasecmp(name, "sha1") == 0)
        return VTXAR_HASH_SHA1;
    if (strcasecmp(name, "md5") == 0)
        return VTXAR_HASH_MD5;
    return VTXAR_HASH_NONE;
}

VT_EXPORT const char *vtxar_hasher_ntos(int kind)
{
    return kind_name(kind);
}

VT_EXPORT vtxar_hasher *vtxar_hasher_new(int kind)
{
    if (kind != VTXAR_HASH_NONE && kind != VTXAR_HASH_SHA1 && kind != VTXAR_HASH_MD5) {
        fail(VT_EINVAL);
        return nullptr;
    }
    auto *hasher = static_cast<vtxar_hasher *>(calloc(1, sizeof(vtxar_hasher)));
    if (hasher == nullptr) {
        fail(VT_ENOMEM);
        return nullptr;
    }
    hasher->kind = kind;
    hasher->kind_name = kind_name(kind);
    hasher->digest_size = kind == VTXAR_HASH_SHA1 ? 20 : kind == VTXAR_HASH_MD5 ? 16 : 0;
    if (kind == VTXAR_HASH_MD5) {
        hasher->md5 = EVP_MD_CTX_new();
        if (hasher->md5 == nullptr) {
            free(hasher);
            fail(VT_ENOMEM);
            return nullptr;
        }
    }
    // An MD5 context may already be allocated, so cleanup goes through vtxar_hasher_free() and not
    // a bare free().
    if (!start(hasher)) {
        vtxar_hasher_free(hasher);
        fail(VT_ENOMEM);
        return nullptr;
    }
    return hasher;
}

VT_EXPORT vtxar_hasher *vtxar_hasher_new_s(const char *name)
{
    return vtxar_hasher_new(vtxar_hasher_ston(name));
}

// Takes over the kind alone: the new hasher starts empty, whatever the given one has digested.
VT_EXPORT vtxar_hasher *vtxar_hasher_dup(const vtxar_hasher *hasher)
{
    if (hasher == nullptr) {
        fail(VT_EINVAL);
        return nullptr;
    }
    return vtxar_hasher_new(hasher->kind);
}

VT_EXPORT void vtxar_hasher_free(vtxar_hasher *hasher)
{
    if (hasher == nullptr)
        return;
    // Accepts null, which is what the zeroed structure holds for the kinds other than MD5.
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX *>(hasher->md5));
    free(hasher);
}

VT_EXPORT void vtxar_hasher_reset(vtxar_hasher *hasher)
{
    if (hasher != nullptr && hasher->finished && hasher->kind != VTXAR_HASH_NONE)
        start(hasher);
}

VT_EXPORT void vtxar_hasher_hash(vtxar_hasher *hasher, const void *bytes, size_t length)
{
    if (hasher == nullptr || hasher->kind == VTXAR_HASH_NONE || length == 0)
        return;
    // Reading a digest closes it, and the next non-empty input begins a new one. Hashing "a",
    // reading, then hashing "b" gives the digest of "b", not of "ab".
    if (hasher->finished)
        start(hasher);
    const auto *in = static_cast<const uint8_t *>(bytes);
    if (hasher->kind == VTXAR_HASH_MD5) {
        EVP_DigestUpdate(static_cast<EVP_MD_CTX *>(hasher->md5), in, length);
        return;
    }
    while (length > 0) {
        // SHA1Input() is handed an unsigned int length, so larger input is split. The mask makes a
        // full piece a multiple of the 64-byte SHA-1 block: 5000000000 bytes go in as 4294967232
        // and then 705032768.
        unsigned int piece = length > UINT_MAX ? UINT_MAX & ~63u : static_cast<unsigned int>(length);
        SHA1Input(&hasher->sha1, in, piece);
        in += piece;
        length -= piece;
    }
}

// The digest pointer leads into the hasher itself: it dies with the hasher, and its bytes change
// when a later digest is read. For kind none the size is 0, so callers must go by the size. Either
// output may be null.
VT_EXPORT int vtxar_hasher_get(vtxar_hasher *hasher, const unsigned char **digest, uint32_t *size)
{
    if (hasher == nullptr)
        return fail(VT_EINVAL);
    take_digest(hasher);
    if (digest != nullptr)
        *digest = hasher->kind == VTXAR_HASH_SHA1 ? hasher->sha1_digest : hasher->md5_digest;
    if (size != nullptr)
        *size = hasher->digest_size;
    return 0;
}

VT_EXPORT const char *vtxar_hasher_getsz(vtxar_hasher *hasher, const char **text)
{
    if (hasher == nullptr) {
        fail(VT_EINVAL);
        return nullptr;
    }
    take_digest(hasher);
    // For SHA-1 and MD5 the text lives in the hasher, so copy it before freeing the hasher or
    // reading a new digest.
    const char *hex = hasher->kind == VTXAR_HASH_SHA1  ? hasher->sha1_hex
                      : hasher->kind == VTXAR_HASH_MD5 ? hasher->md5_hex
                                                       : "";
    if (text != nullptr)
        *text = hex;
    return hex;
}

} // extern "C"
