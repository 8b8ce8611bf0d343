/* Blowfish (ECB, halves taken little-endian) and the encoded form of stored
 * secrets. */
#ifndef VTUX_ENCODING_H
#define VTUX_ENCODING_H

#include <stdint.h>
#include <vtux/export.h>

VT_EXTERN_C_BEGIN

typedef struct blowfish_context {
    uint32_t *sbox;   /* 4 x 256 words */
    uint32_t *parray; /* 18 words */
} blowfish_context;

#define BLOWFISH_DEFAULT_KEY_SIZE 56

/* 0, or -1 when the tables cannot be allocated. */
VT_EXPORT int blowfish_init(blowfish_context *context, const unsigned char *key, int key_length);
VT_EXPORT void blowfish_uninit(blowfish_context *context);
/* n rounded up to a multiple of 8. */
VT_EXPORT int blowfish_size(int n);
/* Enciphers blowfish_size(count) bytes; the last partial block is padded
 * with zeros. Source and destination may be the same buffer (holding the
 * rounded size). Returns the rounded size. */
VT_EXPORT int blowfish_encode(blowfish_context *context, const unsigned char *source,
                              unsigned char *destination, int count);
/* Deciphers count bytes (a multiple of 8); returns count. */
VT_EXPORT int blowfish_decode(blowfish_context *context, const unsigned char *source,
                              unsigned char *destination, int count);
/* The built-in default key of the string encoding; stores its length. */
VT_EXPORT const unsigned char *blowfish_default_key(int *length);

/* Encoded length (2p + 4, p the text length rounded up to 8), 0 for an empty
 * text or a failure. With output, writes the text and a zero: output must
 * hold 2p + 5 bytes. The key is the installation's "/etc/vtkey" when that
 * file exists, else the built-in default. */
VT_EXPORT int EncodeString(const char *text, char *output);
/* Data length L (text plus padding zeros), 0 for a malformed or corrupted
 * text. With output, writes the deciphered L bytes and a zero: output must
 * hold L + 1 bytes. */
VT_EXPORT int DecodeString(const char *encoded, char *output);

VT_EXTERN_C_END

#endif
