// SHA-1 (FIPS 180-1) behind the context interface of RFC 3174. Whole blocks
// of the input are compressed in place; only a partial block is buffered.
#include <vtux/xar.h>

#include "core/base/byte_order.h"

#include <cstring>

namespace {

// bits must lie between 1 and 31, since a shift by 32 is undefined for a 32-bit word. The callers
// here pass 1, 5 and 30.
inline uint32_t rotl(uint32_t word, int bits)
{
    return (word << bits) | (word >> (32 - bits));
}

// One 64-byte block, fully unrolled over a rolling 16-word schedule.
void compress(uint32_t hash[5], const uint8_t *block)
{
    uint32_t w[16];
    for (int t = 0; t < 16; ++t)
        w[t] = vt::get_be32(block + 4 * t);
    uint32_t a = hash[0], b = hash[1], c = hash[2], d = hash[3], e = hash[4];

// Modulo 16 the offsets 13, 8 and 2 mean t-3, t-8 and t-14, and slot t still holds word t-16. Step
// 16 reads slots 13, 8, 2 and 0 and stores into 0. Because it overwrites the slot, it must be
// evaluated once per step and in rising order of t.
#define SHA1_W(t) (w[(t) & 15] = rotl(w[((t) + 13) & 15] ^ w[((t) + 8) & 15] ^ w[((t) + 2) & 15] ^ w[(t) & 15], 1))
// Changes only e and b. The usual shift of the five variables is done by the caller, who passes
// the names rotated by one on the next step. The argument word appears once in the body, which
// matters because SHA1_W has a side effect.
#define SHA1_STEP(f, k, word, a, b, c, d, e)                                                                          \
    do {                                                                                                              \
        e += rotl(a, 5) + (f) + (k) + (word);                                                                          \
        b = rotl(b, 30);                                                                                              \
    } while (0)
// Picks the bit of c where b is set and the bit of d elsewhere, without needing a complement.
#define F1(b, c, d) (d ^ (b & (c ^ d)))
#define F2(b, c, d) (b ^ c ^ d)
// Bitwise majority of the three words.
#define F3(b, c, d) ((b & c) | (d & (b | c)))
#define R0(a, b, c, d, e, t) SHA1_STEP(F1(b, c, d), 0x5A827999u, w[t], a, b, c, d, e)
// Same function and constant as R0, but from step 16 on the word must first be derived from the
// schedule.
#define R1(a, b, c, d, e, t) SHA1_STEP(F1(b, c, d), 0x5A827999u, SHA1_W(t), a, b, c, d, e)
#define R2(a, b, c, d, e, t) SHA1_STEP(F2(b, c, d), 0x6ED9EBA1u, SHA1_W(t), a, b, c, d, e)
#define R3(a, b, c, d, e, t) SHA1_STEP(F3(b, c, d), 0x8F1BBCDCu, SHA1_W(t), a, b, c, d, e)
#define R4(a, b, c, d, e, t) SHA1_STEP(F2(b, c, d), 0xCA62C1D6u, SHA1_W(t), a, b, c, d, e)
// After five steps the rotated names are back in their starting order, so each use can begin again
// with a, b, c, d, e.
#define FIVE(R, t)                                                                                                    \
    R(a, b, c, d, e, (t));                                                                                            \
    R(e, a, b, c, d, (t) + 1);                                                                                        \
    R(d, e, a, b, c, (t) + 2);                                                                                        \
    R(c, d, e, a, b, (t) + 3);                                                                                        \
    R(b, c, d, e, a, (t) + 4)

    FIVE(R0, 0); FIVE(R0, 5); FIVE(R0, 10);
    // Step 15 takes the last word loaded from the block and step 16 the first derived one, so this
    // group of five cannot use FIVE.
    R0(a, b, c, d, e, 15); R1(e, a, b, c, d, 16); R1(d, e, a, b, c, 17); R1(c, d, e, a, b, 18); R1(b, c, d, e, a, 19);
    FIVE(R2, 20); FIVE(R2, 25); FIVE(R2, 30); FIVE(R2, 35);
    FIVE(R3, 40); FIVE(R3, 45); FIVE(R3, 50); FIVE(R3, 55);
    FIVE(R4, 60); FIVE(R4, 65); FIVE(R4, 70); FIVE(R4, 75);

#undef FIVE
#undef R4
#undef R3
#undef R2
#undef R1
#undef R0
#undef F3
#undef F2
#undef F1
#undef SHA1_STEP
#undef SHA1_W
    // Eighty steps are sixteen full turns of the names, so a to e again line up with hash[0] to
    // hash[4].
    hash[0] += a;
    hash[1] += b;
    hash[2] += c;
    hash[3] += d;
    hash[4] += e;
}

// Adds bits to the 64-bit message length; false when it overflows.
bool count_bits(SHA1Context *context, uint64_t bytes)
{
    uint64_t length = static_cast<uint64_t>(context->Length_High) << 32 | context->Length_Low;
    uint64_t bits = bytes << 3;
    // Shifting by three would lose bits from 2^61 bytes upward, and a wrapped sum is smaller than
    // the old length. Both cases return before the context is changed.
    if ((bytes >> 61) != 0 || length + bits < length)
        return false;
    length += bits;
    context->Length_Low = static_cast<uint32_t>(length);
    context->Length_High = static_cast<uint32_t>(length >> 32);
    return true;
}

} // namespace

extern "C" {

// Must run before the first input. Message_Block is left as it is: with the index at 0, its bytes
// are written before they are read.
VT_EXPORT int SHA1Reset(SHA1Context *context)
{
    if (context == nullptr)
        return shaNull;
    context->Length_Low = 0;
    context->Length_High = 0;
    context->Message_Block_Index = 0;
    context->Intermediate_Hash[0] = 0x67452301u;
    context->Intermediate_Hash[1] = 0xEFCDAB89u;
    context->Intermediate_Hash[2] = 0x98BADCFEu;
    context->Intermediate_Hash[3] = 0x10325476u;
    context->Intermediate_Hash[4] = 0xC3D2E1F0u;
    context->Computed = 0;
    context->Corrupted = 0;
    return shaSuccess;
}

// Expects all 64 bytes of Message_Block to be filled. The message length is not touched here; the
// callers account for it.
VT_EXPORT void SHA1ProcessMessageBlock(SHA1Context *context)
{
    compress(context->Intermediate_Hash, context->Message_Block);
    context->Message_Block_Index = 0;
}

VT_EXPORT int SHA1Input(SHA1Context *context, const uint8_t *message_array, unsigned int length)
{
    // Tested first, so an empty input succeeds even with null pointers or after the digest was
    // taken.
    if (length == 0)
        return shaSuccess;
    if (context == nullptr || message_array == nullptr)
        return shaNull;
    // Once computed, the hash words already include the padding, so more data cannot be added. The
    // error is kept in Corrupted and also makes later SHA1Result calls fail.
    if (context->Computed) {
        context->Corrupted = shaStateError;
        return shaStateError;
    }
    if (context->Corrupted)
        return context->Corrupted;
    // Counted before a byte is consumed, so a message that is too long leaves the hash words
    // alone.
    if (!count_bits(context, length)) {
        context->Corrupted = shaInputTooLong;
        return shaInputTooLong;
    }
    const uint8_t *in = message_array;
    size_t left = length;
    // Tops up the buffered block first. With 60 bytes held and 10 coming in, 4 complete the block
    // and 6 go on. If the block stays short, left is 0 and the steps below do nothing.
    if (context->Message_Block_Index != 0) {
        size_t room = 64 - static_cast<size_t>(context->Message_Block_Index);
        size_t take = left < room ? left : room;
        memcpy(context->Message_Block + context->Message_Block_Index, in, take);
        context->Message_Block_Index = static_cast<int_least16_t>(context->Message_Block_Index + take);
        in += take;
        left -= take;
        if (context->Message_Block_Index == 64)
            SHA1ProcessMessageBlock(context);
    }
    while (left >= 64) {
        compress(context->Intermediate_Hash, in);
        in += 64;
        left -= 64;
    }
    // The buffer is empty whenever bytes remain here, so the rest goes to its start.
    if (left != 0) {
        memcpy(context->Message_Block, in, left);
        context->Message_Block_Index = static_cast<int_least16_t>(left);
    }
    return shaSuccess;
}

VT_EXPORT void SHA1PadMessage(SHA1Context *context)
{
    // The index is at most 63, because a full block is compressed at once, so the 0x80 marker
    // always has room.
    int index = context->Message_Block_Index;
    context->Message_Block[index++] = 0x80;
    // The last eight bytes are reserved for the length. With 55 bytes held the index is now 56 and
    // one block is enough; with 56 it is 57, so this block is zero-filled and a second one carries
    // the length.
    if (index > 56) {
        memset(context->Message_Block + index, 0, static_cast<size_t>(64 - index));
        SHA1ProcessMessageBlock(context);
        index = 0;
    }
    memset(context->Message_Block + index, 0, static_cast<size_t>(56 - index));
    // Stores the bit count in big-endian order, the high word at 56 to 59 and the low word at 60
    // to 63.
    for (int i = 0; i < 4; ++i) {
        context->Message_Block[56 + i] = static_cast<uint8_t>(context->Length_High >> (24 - 8 * i));
        context->Message_Block[60 + i] = static_cast<uint8_t>(context->Length_Low >> (24 - 8 * i));
    }
    SHA1ProcessMessageBlock(context);
}

VT_EXPORT int SHA1Result(SHA1Context *context, uint8_t Message_Digest[SHA1HashSize])
{
    if (context == nullptr || Message_Digest == nullptr)
        return shaNull;
    if (context->Corrupted)
        return context->Corrupted;
    // Pads on the first call only. Later calls copy out the same hash words, so the digest can be
    // read repeatedly.
    if (!context->Computed) {
        SHA1PadMessage(context);
        memset(context->Message_Block, 0, sizeof context->Message_Block);
        context->Length_Low = 0;
        context->Length_High = 0;
        context->Computed = 1;
    }
    // Takes the bytes of each word from the top down: i = 5 reads word 1 shifted right by 16.
    for (int i = 0; i < SHA1HashSize; ++i)
        Message_Digest[i] = static_cast<uint8_t>(context->Intermediate_Hash[i >> 2] >> (8 * (3 - (i & 3))));
    return shaSuccess;
}

} // extern "C"
