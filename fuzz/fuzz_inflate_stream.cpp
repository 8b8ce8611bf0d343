// Raw deflate data through the stacked file -> buffered -> deflate streams,
// judged against zlib. Whatever zlib decodes completely must decode here to
// the same bytes, unless this decoder's own rules refuse it; a refusal must
// name its rule's error and come after exactly the bytes zlib gave up to it.
// The rules that refuse what zlib takes:
//   - a set of code lengths that are all zero cannot be built (error 2, the
//     tables-failed state): zlib takes a dynamic block with no distance code,
//     whose data is literals only;
//   - a distance of 32,768, which the format allows, is refused (error 3).
// Where zlib refuses the input nothing is compared: this decoder takes what
// zlib checks (a stored block's length complement, a leading repeat code,
// over-subscribed or incomplete code sets, a distance before the output's
// start) and its output there is its own.
#include "webservices/streams/streams.h"

#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

static constexpr size_t kMaxOutput = 1u << 20;

// Where a block begins: the output bytes before it and its first input bit.
struct BlockStart {
    size_t output;
    size_t bit;
};

// zlib's output for the whole input into `out`, which holds kMaxOutput
// bytes and is kept from input to input (made and filled anew for each,
// it would cost more than the decoding), stopping at each block's end to
// note where the next one begins; its length, or -1 when zlib does not
// decode the input completely.
static long zlib_inflate(const uint8_t *data, size_t size, uint8_t *out, std::vector<BlockStart> *blocks)
{
    z_stream zs{};
    if (inflateInit2(&zs, -15) != Z_OK)
        return -1;
    zs.next_in = const_cast<uint8_t *>(data);
    zs.avail_in = static_cast<uInt>(size);
    zs.next_out = out;
    zs.avail_out = static_cast<uInt>(kMaxOutput);
    blocks->assign(1, BlockStart{0, 0});
    int rc;
    while ((rc = inflate(&zs, Z_BLOCK)) == Z_OK && zs.total_out < kMaxOutput) {
        // 128: stopped right after a block's end; the low bits are those of
        // the last byte taken that the next block begins with.
        if ((zs.data_type & 128) != 0)
            blocks->push_back({zs.total_out, zs.total_in * 8 - (zs.data_type & 7)});
        else if (zs.avail_in == 0)
            break;
    }
    long length = static_cast<long>(zs.total_out);
    inflateEnd(&zs);
    return rc == Z_STREAM_END ? length : -1;
}

// Reads the header of a dynamic block that zlib decoded, on its own (no
// code shared with either decoder): the first bit at `bit`, fields least
// significant bit first, Huffman codes most significant bit first.
class HeaderReader {
public:
    HeaderReader(const uint8_t *data, size_t size, size_t bit) : data_(data), size_(size), bit_(bit) {}

    // Whether the block is a dynamic one all of whose distance code lengths
    // are zero.
    bool distance_codes_absent()
    {
        static const int order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
        int type, hlit, hdist, hclen;
        if (take(1) < 0 || (type = take(2)) != 2 || (hlit = take(5)) < 0 || (hdist = take(5)) < 0 ||
            (hclen = take(4)) < 0)
            return false;
        int code_lengths[19] = {};
        for (int i = 0; i < hclen + 4; i++)
            if ((code_lengths[order[i]] = take(3)) < 0)
                return false;
        const int total = hlit + 257 + hdist + 1;
        std::vector<int> lengths;
        while (static_cast<int>(lengths.size()) < total) {
            const int symbol = decode(code_lengths);
            if (symbol < 0)
                return false;
            if (symbol < 16) {
                lengths.push_back(symbol);
                continue;
            }
            const int value = symbol == 16 && !lengths.empty() ? lengths.back() : 0;
            const int repeat = symbol == 16 ? 3 + take(2) : symbol == 17 ? 3 + take(3) : 11 + take(7);
            if (repeat < 3 || (symbol == 16 && lengths.empty()))
                return false;
            lengths.insert(lengths.end(), static_cast<size_t>(repeat), value);
        }
        return std::all_of(lengths.begin() + hlit + 257, lengths.begin() + total, [](int l) { return l == 0; });
    }

private:
    // The next `count` bits as a number; -1 past the end.
    int take(int count)
    {
        int value = 0;
        for (int i = 0; i < count; i++, bit_++) {
            if (bit_ / 8 >= size_)
                return -1;
            value |= ((data_[bit_ / 8] >> (bit_ % 8)) & 1) << i;
        }
        return value;
    }
    // One symbol of the canonical code of these 19 lengths; -1 for none.
    int decode(const int (&lengths)[19])
    {
        int code = 0;
        for (int length = 1; length <= 7; length++) {
            const int next = take(1);
            if (next < 0)
                return -1;
            code = code << 1 | next;
            // The canonical code's first value of this length, and its symbols.
            int first = 0;
            for (int shorter = 1; shorter < length; shorter++)
                first = (first + static_cast<int>(std::count(lengths, lengths + 19, shorter))) << 1;
            int index = code - first;
            for (int symbol = 0; symbol < 19; symbol++)
                if (lengths[symbol] == length && index-- == 0)
                    return symbol;
        }
        return -1;
    }

    const uint8_t *data_;
    size_t size_;
    size_t bit_;
};

// Whether the decoder stopped on one of its rules that refuse what zlib
// takes, after `delivered` bytes: a set of code lengths that are all zero
// (zlib took the input, so only a distance set can be so) in a block that
// begins there; a distance of 32,768, which reaches back to the output's
// first byte at the earliest, after as many bytes.
static bool refused_by_rule(const CDeflateStream &s, size_t delivered, const uint8_t *data, size_t size,
                            const std::vector<BlockStart> &blocks)
{
    if (s.state() == CDeflateStream::kTableFailed && s.error() == CDeflateStream::kBadBlock)
        return std::any_of(blocks.begin(), blocks.end(), [&](const BlockStart &b) {
            return b.output == delivered && HeaderReader(data, size, b.bit).distance_codes_absent();
        });
    return s.state() == CDeflateStream::kStopped && s.error() == CDeflateStream::kFarDistance && delivered >= 32768;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    FILE *f = fmemopen(const_cast<uint8_t *>(data), size, "rb");
    if (!f)
        return 0;
    CFileStream file;
    CBufferedStream buffered;
    CDeflateStream inflater;
    file.Attach(f);
    static std::vector<uint8_t> ours; // its room is kept from input to input
    ours.clear();
    if (buffered.Attach(&file)) {
        inflater.Attach(&buffered);
        uint8_t piece[4096];
        int n;
        // Alternate bulk reads and single bytes: both paths must agree.
        while (ours.size() < kMaxOutput) {
            if (ours.size() % 3 == 1) {
                uint8_t b;
                if (!inflater.ReadByte(&b))
                    break;
                ours.push_back(b);
                continue;
            }
            if ((n = inflater.Read(piece, sizeof piece)) <= 0)
                break;
            ours.insert(ours.end(), piece, piece + n);
        }
    }
    fclose(f);
    static std::vector<uint8_t> reference(kMaxOutput);
    static std::vector<BlockStart> blocks;
    long length = ours.size() < kMaxOutput ? zlib_inflate(data, size, reference.data(), &blocks) : -1;
    if (length < 0)
        return 0;
    const size_t theirs = static_cast<size_t>(length);
    if (ours.size() > theirs || !std::equal(ours.begin(), ours.end(), reference.begin()))
        abort();
    const bool whole = ours.size() == theirs && inflater.state() == CDeflateStream::kStopped &&
                       inflater.error() == CDeflateStream::kNone;
    if (!whole && !refused_by_rule(inflater, ours.size(), data, size, blocks))
        abort();
    return 0;
}
