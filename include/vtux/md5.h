/* MD5 digests (RFC 1321) of buffers, files, descriptors and gzip streams. */
#ifndef VTUX_MD5_H
#define VTUX_MD5_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <vtux/export.h>

VT_EXTERN_C_BEGIN

typedef struct MD5Context {
    uint32_t state[4];
    uint32_t count[2]; /* bit count, low word first */
    unsigned char buffer[64];
} MD5Context;

/* A digest text is 32 upper-case hexadecimal digits and a zero: 33 bytes. */
#define MD5_TEXT_SIZE 33

VT_EXPORT void MD5Init(MD5Context *context);
VT_EXPORT void MD5Update(MD5Context *context, const void *data, size_t length);
VT_EXPORT void MD5Final(unsigned char digest[16], MD5Context *context);

VT_EXPORT int MD5Buffer(const void *data, size_t length, char *text);
VT_EXPORT int MD5FileDescriptor(FILE *stream, char *text);
VT_EXPORT int MD5File_A(const char *path, char *text);
VT_EXPORT int MD5BufferDigest(const void *data, size_t length, unsigned char digest[16]);
VT_EXPORT int MD5DescriptorDigest(int fd, unsigned char digest[16]);
VT_EXPORT int MD5PathDigest(const char *path, unsigned char digest[16]);
VT_EXPORT int MD5GzStreamDigest(FILE *stream, unsigned char digest[16]);
VT_EXPORT int MD5GzStreamText(FILE *stream, char *text);

VT_EXTERN_C_END

#endif
