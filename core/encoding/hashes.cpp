// The string hash family used for keys of caches, counters and reports.
// Every byte counts as a signed 8-bit value and all arithmetic wraps at 32
// bits, so that keys hash alike wherever they were computed before.
#include <vtux/checksum.h>

namespace {

// Sign extension makes byte 0xFF become 0xFFFFFFFF, so adding it subtracts one.
uint32_t sbyte(const char *text, int i)
{
    return static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(text[i])));
}

// k must lie between 1 and 31, since a shift by 32 is undefined; the callers here use 4 to 25.
uint32_t rotl(uint32_t x, int k)
{
    return (x << k) | (x >> (32 - k));
}

// Clearing the top bit keeps a result non-negative when held as a signed 32-bit integer. BJ_hash
// and BJ_hash2 do not apply it and return all 32 bits.
constexpr uint32_t kLow31 = 0x7FFFFFFFu;

// Each step uses values the previous one just changed, so reordering them changes the hashes.
void mix96(uint32_t &a, uint32_t &b, uint32_t &c)
{
    a -= b; a -= c; a ^= (c >> 13);
    b -= c; b -= a; b ^= (a << 8);
    c -= a; c -= b; c ^= (b >> 13);
    a -= b; a -= c; a ^= (c >> 12);
    b -= c; b -= a; b ^= (a << 16);
    c -= a; c -= b; c ^= (b >> 5);
    a -= b; a -= c; a ^= (c >> 3);
    b -= c; b -= a; b ^= (a << 10);
    c -= a; c -= b; c ^= (b >> 15);
}

void mix3(uint32_t &a, uint32_t &b, uint32_t &c)
{
    a -= c; a ^= rotl(c, 4);  c += b;
    b -= a; b ^= rotl(a, 6);  a += c;
    c -= b; c ^= rotl(b, 8);  b += a;
    a -= c; a ^= rotl(c, 16); c += b;
    b -= a; b ^= rotl(a, 19); a += c;
    c -= b; c ^= rotl(b, 4);  b += a;
}

// Used by BJ_hash2 for the last one to three characters only, in place of mix3.
void final3(uint32_t &a, uint32_t &b, uint32_t &c)
{
    c ^= b; c -= rotl(b, 14);
    a ^= c; a -= rotl(c, 11);
    b ^= a; b -= rotl(a, 25);
    c ^= b; c -= rotl(b, 16);
    a ^= c; a -= rotl(c, 4);
    b ^= a; b -= rotl(a, 14);
    c ^= b; c -= rotl(b, 24);
}

} // namespace

extern "C" {

// The multiplier changes at every step and wraps as well, so a character's weight depends on its
// position.
uint32_t RS_hash(const char *text, int length)
{
    uint32_t h = 0, b = 63689;
    for (int i = 0; i < length; i++) {
        h = h * b + sbyte(text, i);
        b *= 378551;
    }
    return h & kLow31;
}

uint32_t JS_hash(const char *text, int length)
{
    uint32_t h = 1315423911u;
    for (int i = 0; i < length; i++)
        h ^= (h << 5) + sbyte(text, i) + (h >> 2);
    return h & kLow31;
}

uint32_t PJW_hash(const char *text, int length)
{
    uint32_t h = 0;
    for (int i = 0; i < length; i++) {
        h = (h << 4) + sbyte(text, i);
        uint32_t t = h & 0xF0000000u;
        // The top four bits are folded into bits 4 to 7 and cleared, keeping h below 2^28:
        // 0x12345678 becomes 0x02345668.
        if (t != 0)
            h = (h ^ (t >> 24)) & 0x0FFFFFFFu;
    }
    return h & kLow31;
}

uint32_t ELF_hash(const char *text, int length)
{
    uint32_t h = 0;
    for (int i = 0; i < length; i++) {
        h = (h << 4) + sbyte(text, i);
        uint32_t t = h & 0x80000000u;
        // Unlike PJW_hash, only bit 31 is folded back, into bit 7; bits 28 to 30 stay and leave
        // through later shifts.
        if (t != 0)
            h = (h ^ (t >> 24)) & ~t;
    }
    return h & kLow31;
}

// "ab" gives 97 * 131 + 98 = 12805.
uint32_t BKDR_hash(const char *text, int length)
{
    uint32_t h = 0;
    for (int i = 0; i < length; i++)
        h = h * 131 + sbyte(text, i);
    return h & kLow31;
}

uint32_t SDBM_hash(const char *text, int length)
{
    uint32_t h = 0;
    for (int i = 0; i < length; i++)
        h = h * 65599 + sbyte(text, i);
    return h & kLow31;
}

// Empty text gives the seed 5381; "a" gives 5381 * 33 + 97 = 177670.
uint32_t DJB_hash(const char *text, int length)
{
    uint32_t h = 5381;
    for (int i = 0; i < length; i++)
        h = h * 33 + sbyte(text, i);
    return h & kLow31;
}

// Even and odd positions are mixed differently, so swapping neighbours matters.
uint32_t AP_hash(const char *text, int length)
{
    uint32_t h = 0;
    for (int i = 0; i < length; i++) {
        uint32_t c = sbyte(text, i);
        if (i % 2 == 0)
            h ^= (h << 7) ^ c ^ (h >> 3);
        else
            h ^= (h << 11) ^ (h >> 5) ^ ~c;
    }
    return h & kLow31;
}

// The length is the seed: "a" starts at 1, rotates to 32, and 32 ^ 97 gives 65.
uint32_t DEK_hash(const char *text, int length)
{
    uint32_t h = static_cast<uint32_t>(length);
    for (int i = 0; i < length; i++)
        h = rotl(h, 5) ^ sbyte(text, i);
    return h & kLow31;
}

// ASCII lower-case letters are folded to upper case, so "Key" and "KEY" hash alike. Twelve bytes
// at a time go into a, b and c; a tail of 0 to 11 bytes is added before the last mix.
uint32_t BJ_hash(const char *text, int length)
{
    auto byte = [text](int i) {
        char ch = text[i];
        if (ch >= 'a' && ch <= 'z')
            ch = static_cast<char>(ch - 'a' + 'A');
        return static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(ch)));
    };
    // Little-endian, but summed and not OR-ed: a negative byte also alters the bytes above it.
    auto word = [&](int i) { return byte(i) + (byte(i + 1) << 8) + (byte(i + 2) << 16) + (byte(i + 3) << 24); };
    uint32_t a = 0x9E3779B9u, b = 0x9E3779B9u, c = 123456;
    int i = 0;
    int left = length;
    for (; left >= 12; i += 12, left -= 12) {
        a += word(i);
        b += word(i + 4);
        c += word(i + 8);
        mix96(a, b, c);
    }
    // The leftover count occupies the low byte of c, which is why tail bytes 8 to 10 start at bit
    // 8. The cases fall through: with 5 left, byte 4 goes into b and bytes 3 to 0 into a.
    c += static_cast<uint32_t>(left);
    switch (left) {
    case 11: c += byte(i + 10) << 24; [[fallthrough]];
    case 10: c += byte(i + 9) << 16; [[fallthrough]];
    case 9: c += byte(i + 8) << 8; [[fallthrough]];
    case 8: b += byte(i + 7) << 24; [[fallthrough]];
    case 7: b += byte(i + 6) << 16; [[fallthrough]];
    case 6: b += byte(i + 5) << 8; [[fallthrough]];
    case 5: b += byte(i + 4); [[fallthrough]];
    case 4: a += byte(i + 3) << 24; [[fallthrough]];
    case 3: a += byte(i + 2) << 16; [[fallthrough]];
    case 2: a += byte(i + 1) << 8; [[fallthrough]];
    case 1: a += byte(i); break;
    default: break;
    }
    mix96(a, b, c);
    return c;
}

// Case matters here, unlike in BJ_hash. Empty text skips all mixing and returns the seed.
uint32_t BJ_hash2(const char *text, int length)
{
    uint32_t a, b, c;
    a = b = c = 0xDEADBEEFu + (static_cast<uint32_t>(length) << 2) + 0x9E3779B9u;
    int i = 0;
    int left = length;
    // The strict comparison leaves the last three characters to final3: length 6 runs one round
    // here, not two.
    for (; left > 3; i += 3, left -= 3) {
        a += sbyte(text, i);
        b += sbyte(text, i + 1);
        c += sbyte(text, i + 2);
        mix3(a, b, c);
    }
    switch (left) {
    case 3: c += sbyte(text, i + 2); [[fallthrough]];
    case 2: b += sbyte(text, i + 1); [[fallthrough]];
    case 1: a += sbyte(text, i); final3(a, b, c); break;
    default: break;
    }
    return c;
}

} // extern "C"
