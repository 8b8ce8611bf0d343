// Raw deflate data through the stacked file -> buffered -> deflate streams.
// Whatever zlib decodes completely must decode to the same bytes here (the
// one allowed difference: a distance of 32,768, which this decoder refuses).
#include "webservices/streams/streams.h"

#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

static constexpr size_t kMaxOutput = 1u << 20;

// zlib's output for the whole input into `out`, which holds kMaxOutput
// bytes and is kept from input to input (made and filled anew for each,
// it would cost more than the decoding); its length, or -1 when zlib does
// not decode the input completely.
static long zlib_inflate(const uint8_t *data, size_t size, uint8_t *out)
{
    z_stream zs{};
    if (inflateInit2(&zs, -15) != Z_OK)
        return -1;
    zs.next_in = const_cast<uint8_t *>(data);
    zs.avail_in = static_cast<uInt>(size);
    zs.next_out = out;
    zs.avail_out = static_cast<uInt>(kMaxOutput);
    int rc = inflate(&zs, Z_FINISH);
    long length = static_cast<long>(zs.total_out);
    inflateEnd(&zs);
    return rc == Z_STREAM_END ? length : -1;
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
    long length = ours.size() < kMaxOutput ? zlib_inflate(data, size, reference.data()) : -1;
    if (length >= 0 && inflater.error() != 3) {
        if (ours.size() != static_cast<size_t>(length) || !std::equal(ours.begin(), ours.end(), reference.begin()) ||
            inflater.error() != 0)
            abort();
    }
    return 0;
}
