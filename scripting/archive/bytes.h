// 16- and 64-bit fields of the archive format, composed from the library's
// byte-order words.
#pragma once

#include "byte_order.h"

#include <cstdint>

namespace xar_bytes {

using vt::get_be32;
using vt::put_be32;

// High word first, then low word, each big-endian.
inline void put_be64(unsigned char *p, uint64_t v)
{
    put_be32(p, static_cast<uint32_t>(v >> 32));
    put_be32(p + 4, static_cast<uint32_t>(v));
}

inline uint64_t get_be64(const unsigned char *p)
{
    return static_cast<uint64_t>(get_be32(p)) << 32 | get_be32(p + 4);
}

inline void put_le16(unsigned char *p, uint16_t v)
{
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

inline uint16_t get_le16(const unsigned char *p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

inline void put_le64(unsigned char *p, uint64_t v)
{
    vt::put_le32(p, static_cast<uint32_t>(v));
    vt::put_le32(p + 4, static_cast<uint32_t>(v >> 32));
}

inline uint64_t get_le64(const unsigned char *p)
{
    return static_cast<uint64_t>(vt::get_le32(p + 4)) << 32 | vt::get_le32(p);
}

} // namespace xar_bytes
