// Signature check of update index files: an RSA signature block (PKCS #1
// v1.5, block type 1) is opened with the publisher's public key and the
// recovered text handed back for the caller to compare.
#pragma once

#include <cstddef>

typedef struct evp_pkey_st EVP_PKEY;

// Key record behind a handle: the last error (message and code: an errno
// value, an OpenSSL error code, or 100000 file size, 100001 signature size,
// 100002 memory) and the public key.
struct libsig_key {
    char message[100];
    int code;
    EVP_PKEY *key;
};
typedef libsig_key *libsig_handle; // from libsig_open, freed by libsig_close

constexpr int kLibsigFileSize = 100000;
constexpr int kLibsigSignatureSize = 100001;
constexpr int kLibsigMemory = 100002;

// Reads a PEM public key (SubjectPublicKeyInfo, RSA) of 1 to 4096 bytes.
libsig_handle libsig_open(const char *pem_path);
// Frees the handle and its key (null is ignored).
void libsig_close(libsig_handle handle);
// 0 with a new text (the recovered bytes and at least one zero) in *out; -1.
int libsig_get_checksum(libsig_handle handle, char **out, const unsigned char *signature, size_t length);
// Frees a text from libsig_get_checksum and clears the pointer.
void libsig_free_checksum(libsig_handle handle, char **text);
