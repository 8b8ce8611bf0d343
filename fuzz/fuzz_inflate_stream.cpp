// Raw deflate data through the stacked file -> buffered -> deflate streams.
#include "streams/streams.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FILE *f = fmemopen(const_cast<uint8_t *>(data), size ? size : 1, "rb");
    if (!f)
        return 0;
    CFileStream file;
    CBufferedStream buffered;
    CDeflateStream inflater;
    file.Attach(f);
    if (size && buffered.Attach(&file)) {
        inflater.Attach(&buffered);
        uint8_t out[4096];
        size_t total = 0;
        int n;
        while (total < (8u << 20) && (n = inflater.Read(out, sizeof out)) > 0)
            total += static_cast<size_t>(n);
    }
    fclose(f);
    return 0;
}
