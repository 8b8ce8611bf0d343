// Raw deflate data through the stacked file -> buffered -> deflate streams.
// Whatever zlib decodes completely must decode to the same bytes here (the
// one allowed difference: a distance of 32,768, which this decoder refuses).
#include "webservices/streams/streams.h"

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

static constexpr size_t kMaxOutput = 1u << 20;

static bool zlib_inflate(const uint8_t *data, size_t size, std::vector<uint8_t> *out)
{
    z_stream zs{};
    if (inflateInit2(&zs, -15) != Z_OK)
        return false;
    out->resize(kMaxOutput);
    zs.next_in = const_cast<uint8_t *>(data);
    zs.avail_in = static_cast<uInt>(size);
    zs.next_out = out->data();
    zs.avail_out = static_cast<uInt>(out->size());
    int rc = inflate(&zs, Z_FINISH);
    out->resize(zs.total_out);
    inflateEnd(&zs);
    return rc == Z_STREAM_END;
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
    std::vector<uint8_t> ours;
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
    std::vector<uint8_t> reference;
    if (ours.size() < kMaxOutput && zlib_inflate(data, size, &reference) && inflater.error() != 3) {
        if (ours != reference || inflater.error() != 0)
            abort();
    }
    return 0;
}
