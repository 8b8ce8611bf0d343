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
// The two decoders run side by side and are compared piece by piece to the
// end of the output, however far the input expands, in memory of a piece;
// the pieces are small, so that most inputs span several.
#include "webservices/streams/streams.h"

#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

// Bytes of output compared at a time.
static constexpr size_t kPiece = 4096;

// Where a block begins: the output bytes before it and its first input bit.
struct BlockStart {
    size_t output;
    size_t bit;
};

// zlib's output for the input, taken piece by piece, noting where each
// block begins on the way.
class Reference {
public:
    Reference(const uint8_t *data, size_t size) : blocks_(1, BlockStart{0, 0})
    {
        if (inflateInit2(&zs_, -15) != Z_OK) {
            ended_ = true;
            return;
        }
        initialised_ = true;
        zs_.next_in = const_cast<uint8_t *>(data);
        zs_.avail_in = static_cast<uInt>(size);
    }
    ~Reference()
    {
        if (initialised_)
            inflateEnd(&zs_);
    }
    Reference(const Reference &) = delete;
    Reference &operator=(const Reference &) = delete;

    // Up to `want` more bytes into `out`; fewer only where zlib's output ends.
    size_t read(uint8_t *out, size_t want)
    {
        zs_.next_out = out;
        zs_.avail_out = static_cast<uInt>(want);
        while (!ended_ && zs_.avail_out > 0) {
            const int rc = inflate(&zs_, Z_BLOCK);
            if (rc != Z_OK) {
                complete_ = rc == Z_STREAM_END;
                ended_ = true;
            } else if ((zs_.data_type & 128) != 0) {
                // Stopped right after a block's end; the low bits are those
                // of the last byte taken that the next block begins with.
                blocks_.push_back({zs_.total_out, zs_.total_in * 8 - (zs_.data_type & 7)});
            } else if (zs_.avail_in == 0 && zs_.avail_out > 0) {
                ended_ = true; // the input ends inside a block
            }
        }
        return want - zs_.avail_out;
    }
    // Reads to the end of zlib's output; whether zlib decoded the input
    // completely.
    bool finish()
    {
        static std::vector<uint8_t> sink(kPiece);
        while (read(sink.data(), sink.size()) == sink.size()) {
        }
        return complete_;
    }
    size_t total() const { return zs_.total_out; }
    const std::vector<BlockStart> &blocks() const { return blocks_; }

private:
    z_stream zs_{};
    bool initialised_ = false;
    bool ended_ = false;
    bool complete_ = false;
    std::vector<BlockStart> blocks_;
};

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
    Reference reference(data, size);
    // Their room is kept from input to input; a piece of ours ends within
    // one read past kPiece.
    static std::vector<uint8_t> ours, theirs(2 * kPiece);
    size_t delivered = 0;
    bool differ = false;
    bool more = buffered.Attach(&file);
    if (more)
        inflater.Attach(&buffered);
    while (more && !differ) {
        ours.clear();
        uint8_t piece[kPiece];
        int n;
        // Alternate bulk reads and single bytes: both paths must agree.
        while (ours.size() < kPiece) {
            if ((delivered + ours.size()) % 3 == 1) {
                uint8_t b;
                if (!inflater.ReadByte(&b)) {
                    more = false;
                    break;
                }
                ours.push_back(b);
                continue;
            }
            if ((n = inflater.Read(piece, sizeof piece)) <= 0) {
                more = false;
                break;
            }
            ours.insert(ours.end(), piece, piece + n);
        }
        const size_t taken = reference.read(theirs.data(), ours.size());
        differ = taken != ours.size() || !std::equal(ours.begin(), ours.end(), theirs.begin());
        delivered += ours.size();
    }
    fclose(f);
    if (!reference.finish())
        return 0;
    if (differ)
        abort();
    const bool whole = delivered == reference.total() && inflater.state() == CDeflateStream::kStopped &&
                       inflater.error() == CDeflateStream::kNone;
    if (!whole && !refused_by_rule(inflater, delivered, data, size, reference.blocks()))
        abort();
    return 0;
}
