// Blowfish in ECB mode. The key schedule is the standard one; each 8-byte
// block's halves are read and written as little-endian words, which is what
// the stored secrets and the version sections were written with.
#include <vtux/encoding.h>

#include "core/base/byte_order.h"
#include "core/encoding/blowfish_tables.h"

#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

constexpr int kRounds = 16;

// The four S-boxes lie in one flat array, 256 words each, and each byte of x indexes its own box.
// For x = 0x01020304 the entries are 1, 258, 515 and 772.
uint32_t feistel(const uint32_t *s, uint32_t x)
{
    return ((s[x >> 24] + s[256 + ((x >> 16) & 0xFF)]) ^ s[512 + ((x >> 8) & 0xFF)]) +
           s[768 + (x & 0xFF)];
}

void encipher(const blowfish_context *c, uint32_t &left, uint32_t &right)
{
    uint32_t l = left, r = right;
    for (int i = 0; i < kRounds; i++) {
        l ^= c->parray[i];
        r ^= feistel(c->sbox, l);
        std::swap(l, r);
    }
    // The loop also swaps after its last round; this undoes that, so that the two remaining
    // subkeys meet the right halves.
    std::swap(l, r);
    r ^= c->parray[16];
    l ^= c->parray[17];
    left = l;
    right = r;
}

// The same network as encipher with the P-array walked backwards, 17 down to 0; the S-boxes are
// used unchanged.
void decipher(const blowfish_context *c, uint32_t &left, uint32_t &right)
{
    uint32_t l = left, r = right;
    for (int i = kRounds + 1; i > 1; i--) {
        l ^= c->parray[i];
        r ^= feistel(c->sbox, l);
        std::swap(l, r);
    }
    std::swap(l, r);
    r ^= c->parray[1];
    l ^= c->parray[0];
    left = l;
    right = r;
}

// Both halves are read before either is written, so in and out may be the same block.
template <typename Cipher> void apply_block(const blowfish_context *c, const unsigned char *in,
                                            unsigned char *out, Cipher cipher)
{
    uint32_t left = vt::get_le32(in);
    uint32_t right = vt::get_le32(in + 4);
    cipher(c, left, right);
    vt::put_le32(out, left);
    vt::put_le32(out + 4, right);
}

// A fixed phrase stretched to 56 bytes; the same in every deliverable.
// Installations that want their own put a key into "/etc/vtkey".
const unsigned char kDefaultKey[BLOWFISH_DEFAULT_KEY_SIZE] = {
    'V', 'a', 'n', 't', 'r', 'e', 'l', ' ', 's', 't', 'o', 'r', 'e', 'd', ' ', 's',
    'e', 'c', 'r', 'e', 't', 's', ' ', 'k', 'e', 'y', ':', ' ', '7', 'f', '3', 'a',
    '9', 'c', '1', 'e', '5', 'b', '8', 'd', '2', '0', '4', '6', 'e', '9', 'a', '1',
    'c', '7', 'f', '0', '3', 'b', '5', 'd',
};

} // namespace

extern "C" {

// Returns 0 with two tables the caller must release through blowfish_uninit, or -1 with both
// pointers null.
int blowfish_init(blowfish_context *context, const unsigned char *key, int key_length)
{
    context->sbox = static_cast<uint32_t *>(std::malloc(sizeof(uint32_t) * 4 * 256));
    context->parray = static_cast<uint32_t *>(std::malloc(sizeof(uint32_t) * 18));
    if (context->sbox == nullptr || context->parray == nullptr || key == nullptr || key_length <= 0) {
        // One allocation may have succeeded alone; free accepts the null one.
        blowfish_uninit(context);
        return -1;
    }
    std::memcpy(context->sbox, vt::blowfish::kInitialS, sizeof(uint32_t) * 4 * 256);
    std::memcpy(context->parray, vt::blowfish::kInitialP, sizeof(uint32_t) * 18);
    int k = 0;
    for (int i = 0; i < 18; i++) {
        // The key taken cyclically, four bytes at a time, big-endian.
        uint32_t word = 0;
        for (int n = 0; n < 4; n++) {
            word = word << 8 | key[k];
            // With a 5-byte key the first word takes bytes 0 to 3 and the second bytes 4, 0, 1, 2.
            k = (k + 1) % key_length;
        }
        context->parray[i] ^= word;
    }
    // Each result is both stored and enciphered again for the next pair, under tables already
    // partly replaced. The chain runs on from the P-array into the S-boxes, so neither the order
    // nor a reset of left and right can be changed without changing all ciphertext.
    uint32_t left = 0, right = 0;
    for (int i = 0; i < 18; i += 2) {
        encipher(context, left, right);
        context->parray[i] = left;
        context->parray[i + 1] = right;
    }
    for (int i = 0; i < 4 * 256; i += 2) {
        encipher(context, left, right);
        context->sbox[i] = left;
        context->sbox[i + 1] = right;
    }
    return 0;
}

void blowfish_uninit(blowfish_context *context)
{
    std::free(context->sbox);
    std::free(context->parray);
    context->sbox = nullptr;
    context->parray = nullptr;
}

// Rounds up to whole blocks: 0 stays 0, 1 to 8 give 8, 9 gives 16.
int blowfish_size(int n)
{
    return (n + 7) / 8 * 8;
}

// The destination must hold blowfish_size(count) bytes. For count 13, one block is enciphered
// directly, the other 5 bytes are padded with zeros to a second block, and 16 is returned.
int blowfish_encode(blowfish_context *context, const unsigned char *source,
                    unsigned char *destination, int count)
{
    int whole = count / 8 * 8;
    for (int i = 0; i < whole; i += 8)
        apply_block(context, source + i, destination + i, encipher);
    if (whole < count) {
        unsigned char last[8] = {};
        std::memcpy(last, source + whole, static_cast<size_t>(count - whole));
        apply_block(context, last, destination + whole, encipher);
    }
    return blowfish_size(count);
}

// Only whole blocks are deciphered: for count 20, destination bytes 16 to 19 are not written,
// though 20 is returned. Zero padding added by blowfish_encode stays in the output.
int blowfish_decode(blowfish_context *context, const unsigned char *source,
                    unsigned char *destination, int count)
{
    for (int i = 0; i + 8 <= count; i += 8)
        apply_block(context, source + i, destination + i, decipher);
    return count;
}

// The key is static storage, so the caller must not free it.
const unsigned char *blowfish_default_key(int *length)
{
    if (length != nullptr)
        *length = BLOWFISH_DEFAULT_KEY_SIZE;
    return kDefaultKey;
}

} // extern "C"
