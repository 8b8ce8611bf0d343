// SHA-1 (FIPS 180-1) behind the context interface of RFC 3174. Whole blocks
// of the input are compressed in place; only a partial block is buffered.
#include <vtux/xar.h>

#include <cstring>

namespace {

inline uint32_t rotl(uint32_t word, int bits)
{
    return (word << bits) | (word >> (32 - bits));
}

void compress(uint32_t hash[5], const uint8_t *block)
{
    uint32_t w[80];
    for (int t = 0; t < 16; ++t)
        w[t] = static_cast<uint32_t>(block[t * 4]) << 24 | static_cast<uint32_t>(block[t * 4 + 1]) << 16 |
               static_cast<uint32_t>(block[t * 4 + 2]) << 8 | static_cast<uint32_t>(block[t * 4 + 3]);
    for (int t = 16; t < 80; ++t)
        w[t] = rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
    uint32_t a = hash[0], b = hash[1], c = hash[2], d = hash[3], e = hash[4];
    auto step = [&](uint32_t f, uint32_t k, uint32_t word) {
        uint32_t temp = rotl(a, 5) + f + e + k + word;
        e = d;
        d = c;
        c = rotl(b, 30);
        b = a;
        a = temp;
    };
    for (int t = 0; t < 20; ++t)
        step((b & c) | (~b & d), 0x5A827999u, w[t]);
    for (int t = 20; t < 40; ++t)
        step(b ^ c ^ d, 0x6ED9EBA1u, w[t]);
    for (int t = 40; t < 60; ++t)
        step((b & c) | (b & d) | (c & d), 0x8F1BBCDCu, w[t]);
    for (int t = 60; t < 80; ++t)
        step(b ^ c ^ d, 0xCA62C1D6u, w[t]);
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
    if ((bytes >> 61) != 0 || length + bits < length)
        return false;
    length += bits;
    context->Length_Low = static_cast<uint32_t>(length);
    context->Length_High = static_cast<uint32_t>(length >> 32);
    return true;
}

} // namespace

extern "C" {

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

VT_EXPORT void SHA1ProcessMessageBlock(SHA1Context *context)
{
    compress(context->Intermediate_Hash, context->Message_Block);
    context->Message_Block_Index = 0;
}

VT_EXPORT int SHA1Input(SHA1Context *context, const uint8_t *message_array, unsigned int length)
{
    if (length == 0)
        return shaSuccess;
    if (context == nullptr || message_array == nullptr)
        return shaNull;
    if (context->Computed) {
        context->Corrupted = shaStateError;
        return shaStateError;
    }
    if (context->Corrupted)
        return context->Corrupted;
    if (!count_bits(context, length)) {
        context->Corrupted = shaInputTooLong;
        return shaInputTooLong;
    }
    const uint8_t *in = message_array;
    size_t left = length;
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
    if (left != 0) {
        memcpy(context->Message_Block, in, left);
        context->Message_Block_Index = static_cast<int_least16_t>(left);
    }
    return shaSuccess;
}

VT_EXPORT void SHA1PadMessage(SHA1Context *context)
{
    int index = context->Message_Block_Index;
    context->Message_Block[index++] = 0x80;
    if (index > 56) {
        memset(context->Message_Block + index, 0, static_cast<size_t>(64 - index));
        SHA1ProcessMessageBlock(context);
        index = 0;
    }
    memset(context->Message_Block + index, 0, static_cast<size_t>(56 - index));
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
    if (!context->Computed) {
        SHA1PadMessage(context);
        memset(context->Message_Block, 0, sizeof context->Message_Block);
        context->Length_Low = 0;
        context->Length_High = 0;
        context->Computed = 1;
    }
    for (int i = 0; i < SHA1HashSize; ++i)
        Message_Digest[i] = static_cast<uint8_t>(context->Intermediate_Hash[i >> 2] >> (8 * (3 - (i & 3))));
    return shaSuccess;
}

} // extern "C"
