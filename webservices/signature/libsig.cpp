/*
 * Recovers the text inside an RSA signature block, using a public key read from a PEM file.
 * libsig_open loads and checks the key, libsig_get_checksum opens one block with it, and
 * libsig_close ends the handle's life. Failures after opening leave a message and a code in the
 * handle through record. A zero result means just that the block opened under this key, so the
 * caller still has to compare the text.
 */
#include "webservices/signature/libsig.h"

#include "core/base/ownership.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

constexpr size_t kMaxKeyFile = 4096;

// The message is cleared before it is formatted, so no argument may point into k->message. Text
// beyond 99 characters is cut off.
__attribute__((format(printf, 3, 4))) void record(libsig_key *k, int code, const char *format, ...)
{
    memset(k->message, 0, sizeof k->message);
    va_list ap;
    va_start(ap, format);
    vsnprintf(k->message, sizeof k->message, format, ap);
    va_end(ap);
    k->code = code;
}

// Reports the oldest entry in the OpenSSL error queue and drops the rest, so that a later failure
// is not described by a leftover error.
void record_ssl(libsig_key *k)
{
    unsigned long e = ERR_get_error();
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    record(k, static_cast<int>(e), "SSL error: %s", text);
    ERR_clear_error();
}

// Sets k->key as the last step, so on failure libsig_open has just the record itself to free.
bool load_key(libsig_key *k, FILE *f)
{
    struct stat st;
    if (fstat(fileno(f), &st) != 0) {
        record(k, errno, "%s", strerror(errno));
        return false;
    }
    if (st.st_size <= 0 || static_cast<size_t>(st.st_size) > kMaxKeyFile) {
        record(k, kLibsigFileSize, "The file specified does not meet size restrictions");
        return false;
    }
    unsigned char buf[kMaxKeyFile] = {0};
    if (fread(buf, 1, static_cast<size_t>(st.st_size), f) != static_cast<size_t>(st.st_size)) {
        record(k, errno, "%s", strerror(errno));
        return false;
    }
    // The whole zero-padded buffer is offered; PEM parsing stops at the END line, before the
    // padding.
    vt::c_ptr<BIO, BIO_free> bio(BIO_new_mem_buf(buf, sizeof buf));
    EVP_PKEY *key = bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    if (!key) {
        record_ssl(k);
        return false;
    }
    // A PEM public key may be of another type, but libsig_get_checksum sets RSA padding on it.
    if (!EVP_PKEY_is_a(key, "RSA")) {
        EVP_PKEY_free(key);
        record(k, 0, "SSL error: %s", "not an RSA public key");
        return false;
    }
    k->key = key;
    return true;
}

} // namespace

libsig_handle libsig_open(const char *pem_path)
{
    FILE *f = pem_path ? fopen(pem_path, "rb") : nullptr;
    if (!f)
        return nullptr;
    auto *k = static_cast<libsig_key *>(calloc(1, sizeof(libsig_key)));
    if (k && !load_key(k, f)) {
        free(k);
        k = nullptr;
    }
    fclose(f);
    return k;
}

void libsig_close(libsig_handle handle)
{
    if (!handle)
        return;
    EVP_PKEY_free(handle->key);
    free(handle);
}

int libsig_get_checksum(libsig_handle handle, char **out, const unsigned char *signature, size_t length)
{
    if (!handle || !handle->key || !out || !signature)
        return -1;
    const int key_size = EVP_PKEY_get_size(handle->key);
    // An RSA signature is as long as the modulus: a 1024-bit key takes exactly 128 bytes.
    if (key_size <= 0 || length != static_cast<size_t>(key_size)) {
        record(handle, kLibsigSignatureSize, "Invalid signature: file size differs from key size");
        return -1;
    }
    // The spare zeroed byte keeps the recovered text terminated.
    auto *text = static_cast<unsigned char *>(calloc(static_cast<size_t>(key_size) + 1, 1));
    if (!text) {
        record(handle, kLibsigMemory, "Insufficient free system resources");
        return -1;
    }
    vt::c_ptr<EVP_PKEY_CTX, EVP_PKEY_CTX_free> ctx(EVP_PKEY_CTX_new(handle->key, nullptr));
    size_t recovered = static_cast<size_t>(key_size);
    if (!ctx || EVP_PKEY_verify_recover_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
        EVP_PKEY_verify_recover(ctx.get(), text, &recovered, signature, length) <= 0) {
        free(text);
        record_ssl(handle);
        return -1;
    }
    *out = reinterpret_cast<char *>(text);
    return 0;
}

void libsig_free_checksum(libsig_handle, char **text)
{
    if (!text)
        return;
    free(*text);
    *text = nullptr;
}
