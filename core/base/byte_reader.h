// Reading byte formats field by field from a buffer of outside bytes: every
// read is checked against what is left, and a read that does not fit takes
// nothing, so a short or lying length never reads past the end.
#pragma once

#include "core/base/byte_order.h"

#include <cstddef>
#include <cstdint>

namespace vt {

// A bounded cursor over bytes it does not own.
class byte_reader {
public:
    byte_reader(const unsigned char *data, size_t size) : p_(data), left_(size) {}

    // The number of bytes not read yet.
    size_t left() const { return left_; }

    // The next 4-byte word, least (le32) or most (be32) significant byte
    // first; false when fewer than 4 bytes are left.
    bool le32(uint32_t &v) { return word(v, get_le32); }
    bool be32(uint32_t &v) { return word(v, get_be32); }
    // The next 2- and 8-byte words, least significant byte first; false
    // when fewer bytes are left.
    bool le16(uint16_t &v) { return word(v, get_le16); }
    bool le64(uint64_t &v) { return word(v, get_le64); }

    // The next n bytes (`out` points into the buffer); false when fewer are left.
    bool bytes(size_t n, const unsigned char *&out) { return take(n, out); }

    // A reader over just the next n bytes, which this one moves past; false
    // when fewer are left.
    bool sub(size_t n, byte_reader &inner)
    {
        const unsigned char *at = nullptr;
        if (!take(n, at))
            return false;
        inner = byte_reader(at, n);
        return true;
    }

private:
    template <typename Word>
    bool word(Word &v, Word (*get)(const unsigned char *))
    {
        const unsigned char *at = nullptr;
        if (!take(sizeof(Word), at))
            return false;
        v = get(at);
        return true;
    }
    // Moves past the next n bytes, `at` pointing at them; false (nothing
    // taken) when fewer are left.
    bool take(size_t n, const unsigned char *&at)
    {
        if (n > left_)
            return false;
        at = p_;
        p_ += n;
        left_ -= n;
        return true;
    }

    const unsigned char *p_;
    size_t left_;
};

} // namespace vt
