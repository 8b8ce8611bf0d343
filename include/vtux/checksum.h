/* CRCs of the library's formats and the string hash family. All are pure
 * functions of their input. */
#ifndef VTUX_CHECKSUM_H
#define VTUX_CHECKSUM_H

#include <stdint.h>
#include <vtux/export.h>

VT_EXTERN_C_BEGIN

/* CRC-16/ARC (reflected 0xA001), no final inversion, from the given seed. */
VT_EXPORT uint16_t crc16_update(uint16_t seed, const void *data, int length);
/* CRC-32 of IEEE 802.3 as zlib computes it; 0 for absent data or a
 * negative length. */
VT_EXPORT uint32_t crc32_buffer(const void *data, int length);
/* The same over a file's content; 0 when it cannot be examined or read. */
VT_EXPORT uint32_t crc32_file(const char *path);
/* CRC-16 (reflected 0xA001) seeded with 0x8005, no final inversion. */
VT_EXPORT uint16_t crc16_seeded_buffer(const void *data, int length);
VT_EXPORT uint16_t crc16_seeded_file(const char *path);
VT_EXPORT uint16_t CRC16_hash(const void *data, int length);
VT_EXPORT uint32_t CRC32_hash(const void *data, int length);

/* String hashes over exactly length bytes, each byte taken as signed. */
VT_EXPORT uint32_t RS_hash(const char *text, int length);
VT_EXPORT uint32_t JS_hash(const char *text, int length);
VT_EXPORT uint32_t PJW_hash(const char *text, int length);
VT_EXPORT uint32_t ELF_hash(const char *text, int length);
VT_EXPORT uint32_t BKDR_hash(const char *text, int length);
VT_EXPORT uint32_t SDBM_hash(const char *text, int length);
VT_EXPORT uint32_t DJB_hash(const char *text, int length);
VT_EXPORT uint32_t AP_hash(const char *text, int length);
VT_EXPORT uint32_t DEK_hash(const char *text, int length);
/* Jenkins' 1996 hash, ignoring ASCII case. */
VT_EXPORT uint32_t BJ_hash(const char *text, int length);
/* Jenkins' 2006 word hash with one word per byte. */
VT_EXPORT uint32_t BJ_hash2(const char *text, int length);

VT_EXTERN_C_END

#endif
