// The deflate encoder whose output must match, byte for byte, the packed
// files the update server describes: hash chains over 3-byte strings, lazy
// match evaluation and per-block Huffman trees built with the classic rules
// (ties broken by subtree depth, overlong codes fixed by moving leaves).
// Every detail that changes the output bytes (window refill and slide, the
// bytes beyond the input at its end, block-end heuristics, run-length coding
// of code lengths) is deliberate; do not "simplify" any of it.
#include "webservices/streams/gzip_deflate.h"

#include <vtux/gzip_deflate.h>

#include <zlib.h>

#include <cstdint>
#include <cstring>

namespace {

constexpr unsigned kWSize = 0x8000;
constexpr unsigned kWMask = kWSize - 1;
// Two halves of 32 KiB. fill_window moves the upper half down when the matcher nears the end, so
// positions stay below 65536 and fit the 16-bit entries of head and prev.
constexpr unsigned kWindowSize = 2 * kWSize;
constexpr unsigned kHashBits = 15;
constexpr unsigned kHashSize = 1u << kHashBits;
constexpr unsigned kHashMask = kHashSize - 1;
// (15 + 3 - 1) / 3 = 5 bits per byte. After three further updates a byte has been shifted out of
// the 15-bit hash, so ins_h depends on the last three bytes alone and needs no explicit removal.
constexpr unsigned kHashShift = (kHashBits + 3 - 1) / 3;
constexpr unsigned kMinMatch = 3;
constexpr unsigned kMaxMatch = 258;
// 258 + 3 + 1 = 262. Both deflate loops refill the window when less than this is left, so until
// the input ends a full-length match and the hash after it can be read.
constexpr unsigned kMinLookahead = kMaxMatch + kMinMatch + 1;
// 32768 - 262 = 32506. The window slides once strstart reaches 32768 + 32506, so a string within
// this distance lies in the half that is kept.
constexpr unsigned kMaxDist = kWSize - kMinLookahead;
constexpr unsigned kTooFar = 4096;

constexpr int kMaxBits = 15;
constexpr int kMaxBlBits = 7;
constexpr int kLengthCodes = 29;
constexpr int kLiterals = 256;
constexpr int kEndBlock = 256;
constexpr int kLCodes = kLiterals + 1 + kLengthCodes;
constexpr int kDCodes = 30;
constexpr int kBlCodes = 19;
constexpr int kHeapSize = 2 * kLCodes + 1;
constexpr int kRep3_6 = 16;
constexpr int kRepz3_10 = 17;
constexpr int kRepz11_138 = 18;
constexpr unsigned kLitBufSize = 0x8000;
constexpr unsigned kDistBufSize = kLitBufSize;
constexpr unsigned kOutBufSize = 16384;

const int kExtraLBits[kLengthCodes] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
const int kExtraDBits[kDCodes] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                  6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
const int kExtraBlBits[kBlCodes] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 3, 7};
// Order in which the code length code's own lengths are sent. Lengths that are often zero come
// last, so build_bl_tree can leave off the tail.
const uint8_t kBlOrder[kBlCodes] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// Search effort for one level. A previous match of length good cuts the chain limit to a quarter,
// a match of length nice ends the search, and chain caps the candidates tried. For the lazy
// matcher, lazy is the previous length from which no better match is sought; for the fast one, it
// is the longest match whose inner strings are hashed.
struct LevelConfig {
    unsigned good, lazy, nice, chain;
};
const LevelConfig kLevels[10] = {{0, 0, 0, 0},     {4, 4, 8, 4},       {4, 5, 16, 8},      {4, 6, 32, 32},
                                 {4, 4, 16, 16},   {8, 16, 32, 32},    {8, 16, 128, 128},  {8, 32, 128, 256},
                                 {32, 128, 258, 1024}, {32, 258, 258, 4096}};

// Both fields change meaning while a tree is built, so the order of steps matters: build_tree
// stores parents, gen_bitlen turns them into lengths while it still needs the frequencies, and
// gen_codes overwrites the frequencies last.
struct TreeNode {
    uint16_t freq_or_code; // frequency while building, code afterwards
    uint16_t dad_or_len;   // parent while building, length afterwards
};

// Input for build_tree, which fills in max_code, the highest symbol in use. Symbols from
// extra_base on carry extra_bits. A null static_tree, as for the code length tree, means no
// fixed-code cost is added up.
struct TreeDesc {
    TreeNode *dyn_tree;
    const TreeNode *static_tree;
    const int *extra_bits;
    int extra_base;
    int elems;
    int max_length;
    int max_code;
};

// All engine state; process-wide by design (one compression at a time).
struct Engine {
    // input
    FILE *in = nullptr;
    FILE *out = nullptr;
    uint32_t crc = 0;
    uint32_t bytes_in = 0;
    int level = 9;

    // matcher
    uint8_t window[kWindowSize];
    // Links each position, masked with kWMask, to the previous one with the same hash. Zero ends a
    // chain.
    uint16_t prev[kWSize];
    // Latest position for each hash value. Zero stands for none, so the string at window position
    // 0 is not offered as a match.
    uint16_t head[kHashSize];
    unsigned ins_h = 0;
    // Signed, because a window slide can move the start of a long block below zero;
    // flush_current_block then has no stored copy to offer.
    long block_start = 0;
    unsigned strstart = 0;
    unsigned lookahead = 0;
    unsigned match_start = 0;
    unsigned prev_length = 0;
    int eofile = 0;
    unsigned max_chain = 0, max_lazy = 0, good_match = 0, nice_match = 0;

    // trees
    TreeNode dyn_ltree[kHeapSize];
    TreeNode dyn_dtree[2 * kDCodes + 1];
    // 288 entries: two more than the symbols in use, because the fixed code is numbered over all
    // 288 lengths.
    TreeNode static_ltree[kLCodes + 2];
    TreeNode static_dtree[kDCodes];
    TreeNode bl_tree[2 * kBlCodes + 1];
    TreeDesc l_desc{}, d_desc{}, bl_desc{};
    uint16_t bl_count[kMaxBits + 1];
    // Shared by two structures in build_tree: the heap occupies the indexes from 1 up, and the
    // nodes taken from it are stacked from the end down to heap_max.
    int heap[2 * kLCodes + 1];
    int heap_len = 0, heap_max = 0;
    uint8_t depth[2 * kLCodes + 1];
    uint8_t length_code[kMaxMatch - kMinMatch + 1];
    // The first 256 entries are indexed by the distance less one, the others by that value >> 7,
    // because from 256 on each code spans a multiple of 128 distances.
    uint8_t dist_code[512];
    int base_length[kLengthCodes];
    int base_dist[kDCodes];
    bool static_ready = false;

    // symbol buffer
    uint8_t l_buf[kLitBufSize];
    // Holds distances less one, for matches alone, so it is filled more slowly than l_buf and
    // needs its own index.
    uint16_t d_buf[kDistBufSize];
    uint8_t is_match[kLitBufSize];
    unsigned last_lit = 0, last_dist = 0;
    // All three are counted in bits: the current block with its own trees, the same block with the
    // fixed trees, and the whole output so far.
    unsigned long opt_len = 0, static_len = 0, compressed_len = 0;

    // bit writer and output
    uint8_t outbuf[kOutBufSize];
    unsigned outcnt = 0;
    uint64_t bi_buf = 0;
    int bi_valid = 0;
};

Engine g;

// ---- output ----

void flush_outbuf()
{
    unsigned done = 0;
    // fwrite may accept fewer bytes than asked, so the loop goes on from done. Without an output
    // stream the bytes are dropped, and the buffer is emptied either way.
    while (g.out && done < g.outcnt) {
        size_t n = fwrite(g.outbuf + done, 1, g.outcnt - done, g.out);
        if (n == 0)
            break; // the rest of this buffer is lost; the caller's digest check catches it
        done += static_cast<unsigned>(n);
    }
    g.outcnt = 0;
}

inline void put_byte(uint8_t c)
{
    g.outbuf[g.outcnt++] = c;
    if (g.outcnt == kOutBufSize)
        flush_outbuf();
}

// Packs values from the lowest bit up and writes full pairs of bytes. Fewer than 16 bits are
// pending on entry and the callers pass at most 15, so the buffer cannot overflow. The value must
// have no bits set above length, or they would be mixed into the next value.
inline void send_bits(unsigned value, int length)
{
    g.bi_buf |= static_cast<uint64_t>(value) << g.bi_valid;
    g.bi_valid += length;
    while (g.bi_valid >= 16) {
        put_byte(static_cast<uint8_t>(g.bi_buf));
        put_byte(static_cast<uint8_t>(g.bi_buf >> 8));
        g.bi_buf >>= 16;
        g.bi_valid -= 16;
    }
}

// Writes the pending bits and fills the last byte with zeros, so that the next output starts on a
// byte boundary.
void bi_windup()
{
    while (g.bi_valid > 0) {
        put_byte(static_cast<uint8_t>(g.bi_buf));
        g.bi_buf >>= 8;
        g.bi_valid -= 8;
    }
    g.bi_buf = 0;
    g.bi_valid = 0;
}

void copy_block(const uint8_t *buf, unsigned len, bool header)
{
    // Stored data begins on a byte boundary, after its length and the complement of that length,
    // both 16 bits with the low byte first.
    bi_windup();
    if (header) {
        put_byte(static_cast<uint8_t>(len));
        put_byte(static_cast<uint8_t>(len >> 8));
        put_byte(static_cast<uint8_t>(~len));
        put_byte(static_cast<uint8_t>(~len >> 8));
    }
    while (len--)
        put_byte(*buf++);
}

// Huffman codes are sent from their highest bit, while send_bits starts from the lowest, so codes
// are kept reversed. For example, code 6 (110) of length 3 becomes 3 (011).
unsigned bi_reverse(unsigned code, int len)
{
    unsigned res = 0;
    do {
        res |= code & 1;
        code >>= 1;
        res <<= 1;
    } while (--len > 0);
    return res >> 1;
}

// ---- trees ----

void gen_codes(TreeNode *tree, int max_code)
{
    // Codes of one length are consecutive numbers in symbol order, so the lengths alone define
    // them; bl_count must match the lengths in the tree. With lengths 1, 2, 2 the first codes are
    // 0 for length 1 and (0 + 1) << 1 = 2 for length 2, giving 0, 10 and 11, stored reversed as 0,
    // 1 and 3.
    uint16_t next_code[kMaxBits + 1];
    unsigned code = 0;
    for (int bits = 1; bits <= kMaxBits; bits++) {
        code = (code + g.bl_count[bits - 1]) << 1;
        next_code[bits] = static_cast<uint16_t>(code);
    }
    for (int n = 0; n <= max_code; n++) {
        int len = tree[n].dad_or_len;
        if (len == 0)
            continue;
        tree[n].freq_or_code = static_cast<uint16_t>(bi_reverse(next_code[len]++, len));
    }
}

// Fills the lookup tables from lengths and distances to codes, and the fixed trees. The tables are
// used for every kind of compressed block and by ct_tally, so this must run before the first
// symbol is recorded.
void init_static_trees()
{
    int length = 0, code;
    for (code = 0; code < kLengthCodes - 1; code++) {
        g.base_length[code] = length;
        for (int n = 0; n < (1 << kExtraLBits[code]); n++)
            g.length_code[length++] = static_cast<uint8_t>(code);
    }
    // Length 258 has two codes (284 + 5 bits, or 285); use the shorter one.
    g.length_code[length - 1] = static_cast<uint8_t>(code);
    g.base_length[kLengthCodes - 1] = 0;
    int dist = 0;
    for (code = 0; code < 16; code++) {
        g.base_dist[code] = dist;
        for (int n = 0; n < (1 << kExtraDBits[code]); n++)
            g.dist_code[dist++] = static_cast<uint8_t>(code);
    }
    // The first 16 codes cover the values 0 to 255. From here dist counts in units of 128: 256 >>
    // 7 = 2, so the upper half of the table is filled from index 258.
    dist >>= 7;
    for (; code < kDCodes; code++) {
        g.base_dist[code] = dist << 7;
        for (int n = 0; n < (1 << (kExtraDBits[code] - 7)); n++)
            g.dist_code[256 + dist++] = static_cast<uint8_t>(code);
    }
    for (int bits = 0; bits <= kMaxBits; bits++)
        g.bl_count[bits] = 0;
    int n = 0;
    while (n <= 143)
        g.static_ltree[n++].dad_or_len = 8, g.bl_count[8]++;
    while (n <= 255)
        g.static_ltree[n++].dad_or_len = 9, g.bl_count[9]++;
    while (n <= 279)
        g.static_ltree[n++].dad_or_len = 7, g.bl_count[7]++;
    while (n <= 287)
        g.static_ltree[n++].dad_or_len = 8, g.bl_count[8]++;
    // Lengths for all 288 symbols are numbered, including the two that are not sent, since leaving
    // them out would shift the 8-bit and 9-bit codes.
    gen_codes(g.static_ltree, kLCodes + 1);
    for (n = 0; n < kDCodes; n++) {
        g.static_dtree[n].dad_or_len = 5;
        g.static_dtree[n].freq_or_code = static_cast<uint16_t>(bi_reverse(static_cast<unsigned>(n), 5));
    }
    g.static_ready = true;
}

// Must run before the first block and after each one: ct_tally and scan_tree only add to the
// frequencies, and the trees leave codes in the same fields.
void init_block()
{
    for (int n = 0; n < kLCodes; n++)
        g.dyn_ltree[n].freq_or_code = 0;
    for (int n = 0; n < kDCodes; n++)
        g.dyn_dtree[n].freq_or_code = 0;
    for (int n = 0; n < kBlCodes; n++)
        g.bl_tree[n].freq_or_code = 0;
    // Each block ends with exactly one end marker, which ct_tally does not count.
    g.dyn_ltree[kEndBlock].freq_or_code = 1;
    g.opt_len = g.static_len = 0;
    g.last_lit = g.last_dist = 0;
}

// On equal frequency the shallower subtree comes first, which keeps the tree flat. The choice
// affects the code lengths and thus the output.
inline bool smaller(const TreeNode *tree, int n, int m)
{
    return tree[n].freq_or_code < tree[m].freq_or_code ||
           (tree[n].freq_or_code == tree[m].freq_or_code && g.depth[n] <= g.depth[m]);
}

// Restores the heap order below k after its entry was replaced: the smaller child moves up until v
// fits. The children of k are at 2k and 2k + 1, which is why index 0 is not used.
void pqdownheap(const TreeNode *tree, int k)
{
    int v = g.heap[k];
    int j = k << 1;
    while (j <= g.heap_len) {
        if (j < g.heap_len && smaller(tree, g.heap[j + 1], g.heap[j]))
            j++;
        if (smaller(tree, v, g.heap[j]))
            break;
        g.heap[k] = g.heap[j];
        k = j;
        j <<= 1;
    }
    g.heap[k] = v;
}

// Turns parent links into code lengths. The nodes above heap_max lie in reverse order of removal,
// so a parent comes before its children and its length is known when they need it. The block cost
// is added to opt_len and static_len along the way.
void gen_bitlen(TreeDesc *desc)
{
    TreeNode *tree = desc->dyn_tree;
    const int *extra = desc->extra_bits;
    int base = desc->extra_base;
    int max_code = desc->max_code;
    int max_length = desc->max_length;
    const TreeNode *stree = desc->static_tree;
    int overflow = 0;
    int h, n, bits;

    for (bits = 0; bits <= kMaxBits; bits++)
        g.bl_count[bits] = 0;
    tree[g.heap[g.heap_max]].dad_or_len = 0; // root of the heap

    for (h = g.heap_max + 1; h < kHeapSize; h++) {
        n = g.heap[h];
        bits = tree[tree[n].dad_or_len].dad_or_len + 1;
        // Inner nodes are clamped and counted as well, so their children also end at max_length
        // and overflow covers all nodes cut short.
        if (bits > max_length)
            bits = max_length, overflow++;
        tree[n].dad_or_len = static_cast<uint16_t>(bits);
        if (n > max_code)
            continue; // not a leaf
        g.bl_count[bits]++;
        int xbits = n >= base ? extra[n - base] : 0;
        unsigned long f = tree[n].freq_or_code;
        g.opt_len += f * static_cast<unsigned long>(bits + xbits);
        if (stree)
            g.static_len += f * static_cast<unsigned long>(stree[n].dad_or_len + xbits);
    }
    if (overflow == 0)
        return;

    // Move leaves up from the deepest level until every length fits.
    do {
        // Each round takes the deepest leaf above the last level and puts it one level lower
        // beside an overlong leaf. With a limit of 7 and a leaf at 6, level 6 loses one, while
        // level 7 gains two and gives up one. Two overflowing nodes are settled this way.
        bits = max_length - 1;
        while (g.bl_count[bits] == 0)
            bits--;
        g.bl_count[bits]--;
        g.bl_count[bits + 1] += 2;
        g.bl_count[max_length]--;
        overflow -= 2;
    } while (overflow > 0);

    // The counts now fit but the leaves still carry old lengths. Walking back from the end meets
    // the least frequent leaves first, so these get the longest codes, and opt_len is corrected by
    // the change in length times the frequency.
    for (bits = max_length; bits != 0; bits--) {
        n = g.bl_count[bits];
        while (n != 0) {
            int m = g.heap[--h];
            if (m > max_code)
                continue;
            if (tree[m].dad_or_len != static_cast<unsigned>(bits)) {
                g.opt_len += static_cast<unsigned long>((static_cast<long>(bits) - tree[m].dad_or_len) *
                                                        static_cast<long>(tree[m].freq_or_code));
                tree[m].dad_or_len = static_cast<uint16_t>(bits);
            }
            n--;
        }
    }
}

// Builds the Huffman tree for one alphabet from its frequencies, then its lengths and codes.
// Symbols with frequency 0 get length 0, meaning no code. It adds to opt_len, so each tree must be
// built once per block.
void build_tree(TreeDesc *desc)
{
    TreeNode *tree = desc->dyn_tree;
    const TreeNode *stree = desc->static_tree;
    int elems = desc->elems;
    int max_code = -1;
    int node = elems;

    g.heap_len = 0;
    g.heap_max = kHeapSize;
    for (int n = 0; n < elems; n++) {
        if (tree[n].freq_or_code != 0) {
            g.heap[++g.heap_len] = max_code = n;
            g.depth[n] = 0;
        } else {
            tree[n].dad_or_len = 0;
        }
    }
    // At least two codes of non-zero frequency, so that one bit is always sent.
    while (g.heap_len < 2) {
        // The added symbol is not really sent, so the bit it will cost is taken off in advance.
        // For empty input opt_len wraps below zero here and comes back when gen_bitlen adds the
        // lengths; unsigned arithmetic makes that exact.
        int added = g.heap[++g.heap_len] = (max_code < 2 ? ++max_code : 0);
        tree[added].freq_or_code = 1;
        g.depth[added] = 0;
        g.opt_len--;
        if (stree)
            g.static_len -= stree[added].dad_or_len;
    }
    desc->max_code = max_code;

    for (int n = g.heap_len / 2; n >= 1; n--)
        pqdownheap(tree, n);

    // Joins the two least frequent nodes under a new one until one is left. Both go to the sorted
    // end of the array first, because gen_bitlen reads them from there.
    do {
        int n = g.heap[1];
        g.heap[1] = g.heap[g.heap_len--];
        pqdownheap(tree, 1);
        int m = g.heap[1];
        g.heap[--g.heap_max] = n;
        g.heap[--g.heap_max] = m;
        // The sum fits in 16 bits: a block holds at most 32767 symbols plus the end marker.
        tree[node].freq_or_code = static_cast<uint16_t>(tree[n].freq_or_code + tree[m].freq_or_code);
        g.depth[node] = static_cast<uint8_t>((g.depth[n] > g.depth[m] ? g.depth[n] : g.depth[m]) + 1);
        tree[n].dad_or_len = tree[m].dad_or_len = static_cast<uint16_t>(node);
        g.heap[1] = node++;
        pqdownheap(tree, 1);
    } while (g.heap_len >= 2);
    g.heap[--g.heap_max] = g.heap[1];

    gen_bitlen(desc);
    gen_codes(tree, max_code);
}

// Counts which code length symbols send_tree will need, in the same steps, so the two must be
// changed together. A run of ten 8s, for example, becomes one 8, a repeat of 6 and a repeat of 3.
void scan_tree(TreeNode *tree, int max_code)
{
    int prevlen = -1;
    int nextlen = tree[0].dad_or_len;
    int count = 0;
    int max_count = 7, min_count = 4;
    if (nextlen == 0)
        max_count = 138, min_count = 3;
    // Differs from any real length, so the last run ends at max_code. It stays in place for
    // send_tree, which reads the same entry.
    tree[max_code + 1].dad_or_len = 0xffff; // guard

    for (int n = 0; n <= max_code; n++) {
        int curlen = nextlen;
        nextlen = tree[n + 1].dad_or_len;
        if (++count < max_count && curlen == nextlen)
            continue;
        if (count < min_count) {
            g.bl_tree[curlen].freq_or_code = static_cast<uint16_t>(g.bl_tree[curlen].freq_or_code + count);
        } else if (curlen != 0) {
            if (curlen != prevlen)
                g.bl_tree[curlen].freq_or_code++;
            g.bl_tree[kRep3_6].freq_or_code++;
        } else if (count <= 10) {
            g.bl_tree[kRepz3_10].freq_or_code++;
        } else {
            g.bl_tree[kRepz11_138].freq_or_code++;
        }
        count = 0;
        prevlen = curlen;
        // The limits depend on what comes next: zeros have repeat codes for up to 138, a run
        // already begun can be repeated 3 to 6 times, and a new length must first be sent once,
        // hence 7 and 4.
        if (nextlen == 0)
            max_count = 138, min_count = 3;
        else if (curlen == nextlen)
            max_count = 6, min_count = 3;
        else
            max_count = 7, min_count = 4;
    }
}

inline void send_code(int c, const TreeNode *tree)
{
    send_bits(tree[c].freq_or_code, tree[c].dad_or_len);
}

// Sends the lengths in the run-length form counted by scan_tree. It needs the codes that
// build_tree made for bl_tree, and the guard after max_code.
void send_tree(const TreeNode *tree, int max_code)
{
    int prevlen = -1;
    int nextlen = tree[0].dad_or_len;
    int count = 0;
    int max_count = 7, min_count = 4;
    if (nextlen == 0)
        max_count = 138, min_count = 3;

    for (int n = 0; n <= max_code; n++) {
        int curlen = nextlen;
        nextlen = tree[n + 1].dad_or_len;
        if (++count < max_count && curlen == nextlen)
            continue;
        if (count < min_count) {
            do
                send_code(curlen, g.bl_tree);
            while (--count != 0);
        } else if (curlen != 0) {
            // A repeat code refers to the length before it, so a new length is sent once and the
            // rest repeated: 7 equal lengths give one code plus a repeat of 6, sent as 6 - 3 = 3.
            if (curlen != prevlen) {
                send_code(curlen, g.bl_tree);
                count--;
            }
            send_code(kRep3_6, g.bl_tree);
            send_bits(static_cast<unsigned>(count - 3), 2);
        } else if (count <= 10) {
            send_code(kRepz3_10, g.bl_tree);
            send_bits(static_cast<unsigned>(count - 3), 3);
        } else {
            send_code(kRepz11_138, g.bl_tree);
            send_bits(static_cast<unsigned>(count - 11), 7);
        }
        count = 0;
        prevlen = curlen;
        if (nextlen == 0)
            max_count = 138, min_count = 3;
        else if (curlen == nextlen)
            max_count = 6, min_count = 3;
        else
            max_count = 7, min_count = 4;
    }
}

// Must follow the two main trees, whose lengths it encodes. Both scans add to the same
// frequencies, because one code serves both trees. The result is the rank of the last length to
// send, at least 3, since the count is sent less 4.
int build_bl_tree()
{
    scan_tree(g.dyn_ltree, g.l_desc.max_code);
    scan_tree(g.dyn_dtree, g.d_desc.max_code);
    build_tree(&g.bl_desc);
    int max_blindex;
    for (max_blindex = kBlCodes - 1; max_blindex >= 3; max_blindex--)
        if (g.bl_tree[kBlOrder[max_blindex]].dad_or_len != 0)
            break;
    // Cost of the tree header: 3 bits for each length sent, plus the three counts of 5, 5 and 4
    // bits.
    g.opt_len += 3 * (static_cast<unsigned long>(max_blindex) + 1) + 5 + 5 + 4;
    return max_blindex;
}

// The counts go first, each reduced by its smallest legal value, then the code length code,
// without which the two trees after it cannot be read.
void send_all_trees(int lcodes, int dcodes, int blcodes)
{
    send_bits(static_cast<unsigned>(lcodes - 257), 5);
    send_bits(static_cast<unsigned>(dcodes - 1), 5);
    send_bits(static_cast<unsigned>(blcodes - 4), 4);
    for (int rank = 0; rank < blcodes; rank++)
        send_bits(g.bl_tree[kBlOrder[rank]].dad_or_len, 3);
    send_tree(g.dyn_ltree, lcodes - 1);
    send_tree(g.dyn_dtree, dcodes - 1);
}

// Takes the distance less one. For 300 it reads entry 256 + (300 >> 7) = 258, which holds code 16;
// compress_block then sends 300 - 256 = 44 in 7 extra bits.
inline unsigned d_code(unsigned dist)
{
    return dist < 256 ? g.dist_code[dist] : g.dist_code[256 + (dist >> 7)];
}

// Replays the recorded symbols in order, and the tables must be the ones the block header
// announced. A match of length 14 is kept as 11: it has length code 9 with base 10, so symbol 266
// is sent and then 1 in one extra bit.
void compress_block(const TreeNode *ltree, const TreeNode *dtree)
{
    unsigned dx = 0;
    for (unsigned lx = 0; lx < g.last_lit; lx++) {
        int lc = g.l_buf[lx];
        if (!g.is_match[lx]) {
            send_code(lc, ltree);
            continue;
        }
        unsigned code = g.length_code[lc];
        send_code(static_cast<int>(code) + kLiterals + 1, ltree);
        int extra = kExtraLBits[code];
        if (extra != 0)
            send_bits(static_cast<unsigned>(lc - g.base_length[code]), extra);
        unsigned dist = g.d_buf[dx++];
        code = d_code(dist);
        send_code(static_cast<int>(code), dtree);
        extra = kExtraDBits[code];
        if (extra != 0)
            send_bits(dist - static_cast<unsigned>(g.base_dist[code]), extra);
    }
    send_code(kEndBlock, ltree);
}

// Records one literal (dist 0) or match; returns true when the block should end.
bool ct_tally(unsigned dist, unsigned lc)
{
    // For a match, lc is the length less 3, so 3 to 258 fits in a byte.
    g.l_buf[g.last_lit] = static_cast<uint8_t>(lc);
    if (dist == 0) {
        g.is_match[g.last_lit] = 0;
        g.dyn_ltree[lc].freq_or_code++;
    } else {
        g.is_match[g.last_lit] = 1;
        dist--;
        g.dyn_ltree[g.length_code[lc] + kLiterals + 1].freq_or_code++;
        g.dyn_dtree[d_code(dist)].freq_or_code++;
        g.d_buf[g.last_dist++] = static_cast<uint16_t>(dist);
    }
    g.last_lit++;

    // From level 3 on, every 4096 symbols a rough size is worked out, with 8 bits for each literal
    // or length and 5 plus the extra bits for each distance. The block ends early if fewer than
    // half of the symbols are matches and the estimate is below half of the input, so that new
    // trees can follow a change in the data.
    if (g.level > 2 && (g.last_lit & 0xfff) == 0) {
        unsigned long out_length = static_cast<unsigned long>(g.last_lit) * 8;
        unsigned long in_length = static_cast<unsigned long>(static_cast<long>(g.strstart) - g.block_start);
        for (int dcode = 0; dcode < kDCodes; dcode++)
            out_length += static_cast<unsigned long>(g.dyn_dtree[dcode].freq_or_code) *
                          static_cast<unsigned long>(5 + kExtraDBits[dcode]);
        out_length >>= 3;
        if (g.last_dist < g.last_lit / 2 && out_length < in_length / 2)
            return true;
    }
    // Stopping at 32767 symbols keeps the 16-bit frequencies and their sums from overflowing.
    return g.last_lit == kLitBufSize - 1 || g.last_dist == kDistBufSize;
}

// Picks the cheapest form for the block and writes it, then resets the counters. The main trees
// are built first because build_bl_tree encodes their lengths. Returns the bytes of output so far,
// before the trailer.
unsigned long flush_block(const uint8_t *buf, unsigned long stored_len, bool eof)
{
    build_tree(&g.l_desc);
    build_tree(&g.d_desc);
    int max_blindex = build_bl_tree();

    // Adds the 3 header bits and rounds up to bytes: 7 bits of data give (7 + 3 + 7) >> 3 = 2.
    unsigned long opt_lenb = (g.opt_len + 3 + 7) >> 3;
    unsigned long static_lenb = (g.static_len + 3 + 7) >> 3;
    if (static_lenb <= opt_lenb)
        opt_lenb = static_lenb;

    // A stored block needs 4 more bytes for its length fields, and the input must still be in the
    // window. The 3 bits sent in each branch are the last-block flag and, above it, the type: 0
    // stored, 1 fixed codes, 2 own trees.
    if (stored_len + 4 <= opt_lenb && buf != nullptr) {
        send_bits((0u << 1) + (eof ? 1 : 0), 3);
        // The header bits are followed by padding up to a byte boundary, as copy_block writes it.
        g.compressed_len = (g.compressed_len + 3 + 7) & ~7UL;
        g.compressed_len += (stored_len + 4) << 3;
        copy_block(buf, static_cast<unsigned>(stored_len), true);
    } else if (static_lenb == opt_lenb) {
        send_bits((1u << 1) + (eof ? 1 : 0), 3);
        compress_block(g.static_ltree, g.static_dtree);
        g.compressed_len += 3 + g.static_len;
    } else {
        send_bits((2u << 1) + (eof ? 1 : 0), 3);
        send_all_trees(g.l_desc.max_code + 1, g.d_desc.max_code + 1, max_blindex + 1);
        compress_block(g.dyn_ltree, g.dyn_dtree);
        g.compressed_len += 3 + g.opt_len;
    }
    init_block();
    if (eof) {
        bi_windup();
        // Rounds the final bit count up to whole bytes, matching the padding just written.
        g.compressed_len += 7;
    }
    return g.compressed_len >> 3;
}

unsigned long flush_current_block(bool eof)
{
    const uint8_t *buf = g.block_start >= 0 ? g.window + g.block_start : nullptr;
    return flush_block(buf, static_cast<unsigned long>(static_cast<long>(g.strstart) - g.block_start), eof);
}

// ---- matcher ----

unsigned read_input(uint8_t *buf, unsigned size)
{
    if (!g.in)
        return 0;
    size_t n = fread(buf, 1, size, g.in);
    if (n > 0) {
        // Checksum and size cover the input as it is read, so deflate_file can write them after
        // the last block.
        g.crc = static_cast<uint32_t>(crc32(g.crc, buf, static_cast<uInt>(n)));
        g.bytes_in += static_cast<uint32_t>(n);
    }
    return static_cast<unsigned>(n);
}

// Reads more input behind the look-ahead, first making room when strstart is near the end. The
// callers come here with less than 262 bytes left, so without a slide at least 65536 - 261 - 65273
// = 2 bytes are free: a read of zero therefore means no more input, and the two zero bytes written
// then fit.
void fill_window()
{
    unsigned more = kWindowSize - g.lookahead - g.strstart;
    if (g.strstart >= kWSize + kMaxDist) {
        memcpy(g.window, g.window + kWSize, kWSize);
        // All positions move by the same amount, so distances such as strstart - match_start stay
        // right even if match_start wraps.
        g.match_start -= kWSize;
        g.strstart -= kWSize;
        g.block_start -= static_cast<long>(kWSize);
        // Positions in the dropped half become 0, which ends their chains; the others move with
        // the data.
        for (unsigned n = 0; n < kHashSize; n++) {
            unsigned m = g.head[n];
            g.head[n] = static_cast<uint16_t>(m >= kWSize ? m - kWSize : 0);
        }
        for (unsigned n = 0; n < kWSize; n++) {
            unsigned m = g.prev[n];
            g.prev[n] = static_cast<uint16_t>(m >= kWSize ? m - kWSize : 0);
        }
        more += kWSize;
    }
    if (!g.eofile) {
        unsigned n = read_input(g.window + g.strstart + g.lookahead, more);
        if (n == 0) {
            g.eofile = 1;
            // Keep bytes past the end out of the hash of the last strings.
            memset(g.window + g.strstart + g.lookahead, 0, kMinMatch - 1);
        } else {
            g.lookahead += n;
        }
    }
}

inline void update_hash(unsigned c)
{
    g.ins_h = ((g.ins_h << kHashShift) ^ c) & kHashMask;
}

// Makes s the newest entry of its hash chain and returns the entry before it. The hash must
// already hold the two bytes at s and s + 1, so strings have to be inserted one after another, or
// the hash seeded again after a gap.
inline unsigned insert_string(unsigned s)
{
    update_hash(g.window[s + kMinMatch - 1]);
    unsigned match_head = g.head[g.ins_h];
    g.prev[s & kWMask] = static_cast<uint16_t>(match_head);
    g.head[g.ins_h] = static_cast<uint16_t>(s);
    return match_head;
}

// Walks the chain from cur_match to older positions and keeps the longest match, the nearest one
// on a tie. The result is more than prev_length only if something better was found; otherwise
// match_start is unchanged. It may exceed the look-ahead, which the callers correct.
unsigned longest_match(unsigned cur_match)
{
    // Locals, not engine fields: byte stores through window pointers would
    // otherwise force every field to be reloaded in the hot loop.
    const uint8_t *const window = g.window;
    const uint16_t *const prev = g.prev;
    const unsigned strstart = g.strstart;
    const unsigned nice_match = g.nice_match;
    unsigned chain_length = g.max_chain;
    const uint8_t *scan = window + strstart;
    unsigned best_len = g.prev_length;
    unsigned match_start = g.match_start;
    // Entries at or below this are too far away or end the chain. It also stops the walk at ring
    // entries that newer positions have reused.
    const unsigned limit = strstart > kMaxDist ? strstart - kMaxDist : 0;
    const uint8_t *strend = window + strstart + kMaxMatch;
    uint8_t scan_end1 = scan[best_len - 1];
    uint8_t scan_end = scan[best_len];

    // With a good match already in hand, a quarter of the chain is enough: 4096 becomes 1024 at
    // level 9.
    if (g.prev_length >= g.good_match)
        chain_length >>= 2;

    do {
        const uint8_t *match = window + cur_match;
        // A longer match must agree at best_len, so the bytes there are tested first and most
        // candidates fall out early. The third byte needs no test: with equal hashes and equal
        // first two bytes it is equal too.
        if (match[best_len] != scan_end || match[best_len - 1] != scan_end1 || match[0] != scan[0] ||
            match[1] != scan[1])
            continue;
        const uint8_t *s = scan + 2;
        const uint8_t *m = match + 2;
        // Compare up to 258 bytes (the scan may run into bytes past the input,
        // which the caller trims to the look-ahead).
        while (*++s == *++m && *++s == *++m && *++s == *++m && *++s == *++m && *++s == *++m &&
               *++s == *++m && *++s == *++m && *++s == *++m && s < strend) {
        }
        // s stands on the first difference, so this is its offset from scan. After 32 rounds of 8
        // bytes s equals strend and the length is 258.
        unsigned len = kMaxMatch - static_cast<unsigned>(strend - s);
        if (len > best_len) {
            match_start = cur_match;
            best_len = len;
            if (len >= nice_match)
                break;
            scan_end1 = scan[best_len - 1];
            scan_end = scan[best_len];
        }
    } while ((cur_match = prev[cur_match & kWMask]) > limit && --chain_length != 0);
    g.match_start = match_start;
    return best_len;
}

void lm_init()
{
    const LevelConfig &c = kLevels[g.level];
    g.max_lazy = c.lazy;
    g.good_match = c.good;
    g.nice_match = c.nice;
    g.max_chain = c.chain;
    // head, prev and the window keep data from an earlier run, so they are cleared; old positions
    // would otherwise be taken for matches.
    memset(g.head, 0, sizeof g.head);
    memset(g.prev, 0, sizeof g.prev);
    memset(g.window, 0, sizeof g.window);
    g.strstart = 0;
    g.block_start = 0;
    g.match_start = 0;
    g.ins_h = 0;
    g.lookahead = read_input(g.window, kWindowSize);
    // With no input the deflate loops do not run and the result is a single empty last block.
    if (g.lookahead == 0) {
        g.eofile = 1;
        return;
    }
    g.eofile = 0;
    while (g.lookahead < kMinLookahead && !g.eofile)
        fill_window();
    // Puts the first two bytes into the hash, as insert_string adds just the third.
    for (unsigned j = 0; j < kMinMatch - 1; j++)
        update_hash(g.window[j]);
}

// A candidate must exist and be near enough, and strstart must leave room in the window for
// longest_match to read 258 bytes ahead.
bool can_search(unsigned hash_head)
{
    return hash_head != 0 && g.strstart - hash_head <= kMaxDist && g.strstart <= kWindowSize - kMinLookahead;
}

// Takes each match as soon as it is found. match_length is below 3 at the top of the loop, so a
// position that is not searched is sent as a literal.
unsigned long deflate_fast()
{
    unsigned match_length = 0;
    g.prev_length = kMinMatch - 1;
    while (g.lookahead != 0) {
        unsigned hash_head = insert_string(g.strstart);
        if (can_search(hash_head)) {
            match_length = longest_match(hash_head);
            // A match may run on into bytes after the input, which must not be encoded.
            if (match_length > g.lookahead)
                match_length = g.lookahead;
        }
        bool flush;
        if (match_length >= kMinMatch) {
            flush = ct_tally(g.strstart - g.match_start, match_length - kMinMatch);
            g.lookahead -= match_length;
            if (match_length <= g.max_lazy) {
                // The string at the match start is already in the table, so one fewer is inserted.
                match_length--;
                do {
                    g.strstart++;
                    insert_string(g.strstart);
                } while (--match_length != 0);
                g.strstart++;
            } else {
                g.strstart += match_length;
                match_length = 0;
                // The strings inside a long match are skipped to save time, so the rolling hash is
                // started again from the next two bytes.
                g.ins_h = g.window[g.strstart];
                update_hash(g.window[g.strstart + 1]);
            }
        } else {
            flush = ct_tally(0, g.window[g.strstart]);
            g.lookahead--;
            g.strstart++;
        }
        if (flush) {
            flush_current_block(false);
            // The next block starts at the first byte not yet recorded, so this must follow the
            // flush, which still needs the old start.
            g.block_start = g.strstart;
        }
        while (g.lookahead < kMinLookahead && !g.eofile)
            fill_window();
    }
    return flush_current_block(true);
}

// Holds each match back for one byte and uses it only if the next position has no longer one. At
// the top of the loop match_length and match_start describe the match at strstart - 1, and
// match_available says that the byte there has not been recorded yet.
unsigned long deflate_lazy()
{
    bool match_available = false;
    unsigned match_length = kMinMatch - 1;
    while (g.lookahead != 0) {
        unsigned hash_head = insert_string(g.strstart);
        g.prev_length = match_length;
        unsigned prev_match = g.match_start;
        match_length = kMinMatch - 1;

        // If the previous match is already long enough, the search is skipped; match_length stays
        // 2 and the previous match is taken below.
        if (can_search(hash_head) && g.prev_length < g.max_lazy) {
            match_length = longest_match(hash_head);
            if (match_length > g.lookahead)
                match_length = g.lookahead;
            // A match of 3 bytes more than 4096 back can cost more than three literals, so it is
            // lowered to 2, which counts as no match.
            if (match_length == kMinMatch && g.strstart - g.match_start > kTooFar)
                match_length--;
        }
        // On equal length the earlier match wins.
        if (g.prev_length >= kMinMatch && match_length <= g.prev_length) {
            bool flush = ct_tally(g.strstart - 1 - prev_match, g.prev_length - kMinMatch);
            // strstart is already one byte into the match, and the strings at its first two bytes
            // are in the table. For length 5 the look-ahead drops by 4, three more strings are
            // inserted, and the last step leaves strstart just behind the match.
            g.lookahead -= g.prev_length - 1;
            g.prev_length -= 2;
            do {
                g.strstart++;
                insert_string(g.strstart);
            } while (--g.prev_length != 0);
            match_available = false;
            match_length = kMinMatch - 1;
            g.strstart++;
            if (flush) {
                flush_current_block(false);
                g.block_start = g.strstart;
            }
        } else if (match_available) {
            // The match here is longer than the one before, or neither position has one, so the
            // previous byte goes out as a literal. The byte at strstart is still open and belongs
            // to the next block if this one ends.
            if (ct_tally(0, g.window[g.strstart - 1])) {
                flush_current_block(false);
                g.block_start = g.strstart;
            }
            g.strstart++;
            g.lookahead--;
        } else {
            match_available = true;
            g.strstart++;
            g.lookahead--;
        }
        while (g.lookahead < kMinLookahead && !g.eofile)
            fill_window();
    }
    // One byte may still be held back when the input ends. The result of ct_tally does not matter,
    // as the last block is flushed next.
    if (match_available)
        ct_tally(0, g.window[g.strstart - 1]);
    return flush_current_block(true);
}

} // namespace

// Values outside 1 to 9 leave the level as it was. Level 0 has a chain limit of 0, which
// longest_match would decrement past zero to a huge count.
void deflate_set_level(int level)
{
    if (level >= 1 && level <= 9)
        g.level = level;
}

// Compresses from the streams already set in the engine and returns the compressed size in bytes.
// It does not reset the bit writer, checksum or byte count; deflate_file does that first. Levels 1
// to 3 use the fast matcher, the others the lazy one.
extern "C" long deflateGZIP(void)
{
    if (!g.static_ready)
        init_static_trees();
    // The descriptors are set again for each run, before init_block and the first flush.
    g.l_desc = {g.dyn_ltree, g.static_ltree, kExtraLBits, kLiterals + 1, kLCodes, kMaxBits, 0};
    g.d_desc = {g.dyn_dtree, g.static_dtree, kExtraDBits, 0, kDCodes, kMaxBits, 0};
    g.bl_desc = {g.bl_tree, nullptr, kExtraBlBits, 0, kBlCodes, kMaxBlBits, 0};
    g.compressed_len = 0;
    init_block();
    lm_init();
    unsigned long len = g.level <= 3 ? deflate_fast() : deflate_lazy();
    return static_cast<long>(len);
}

// Writes the deflate data followed by the checksum and input size, and no header in front. Both
// streams stay open and belong to the caller.
int deflate_file(FILE *in, FILE *out)
{
    g.in = in;
    g.out = out;
    g.outcnt = 0;
    g.crc = static_cast<uint32_t>(crc32(0, nullptr, 0));
    g.bytes_in = 0;
    g.bi_buf = 0;
    g.bi_valid = 0;
    deflateGZIP();
    // Read after compression, when both values cover the whole input. Each is written low byte
    // first; the size is kept modulo 2^32.
    uint32_t trailer[2] = {g.crc, g.bytes_in};
    for (uint32_t v : trailer)
        for (int i = 0; i < 4; i++)
            put_byte(static_cast<uint8_t>(v >> (8 * i)));
    // put_byte writes only full buffers, so the remainder has to be pushed out here.
    flush_outbuf();
    fflush(out);
    return 0;
}
