// Feeds arbitrary product-update and product information files to the
// update daemon's readers: a product-update file read in full names its
// information file by a bare file name and keeps its lines within their
// limits, the version numbers read are -1 or not negative, and nothing
// crashes.
#include "daemons/vtuprad/uprad.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

FILE *open_bytes(const uint8_t *data, size_t size)
{
    // fmemopen refuses a size of 0; an empty file is a file with nothing in it.
    static char nothing = 0;
    return fmemopen(size ? const_cast<uint8_t *>(data) : reinterpret_cast<uint8_t *>(&nothing), size ? size : 1,
                    "r");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    // The first byte splits the rest into the two files.
    size_t split = size == 1 ? 0 : data[0] % size;
    data += 1;
    size -= 1;
    if (split > size)
        split = size;
    if (FILE *f = open_bytes(data, split)) {
        uprad_product_update lines;
        if (uprad_parse_product_update(f, &lines)) {
            if (lines.info_file.empty() || lines.info_file.find('/') != std::string::npos ||
                lines.info_file == ".." || lines.version.size() > 127 || lines.info_file.size() > 127 ||
                lines.url.size() > 1023)
                abort();
        }
        fclose(f);
    }
    if (FILE *f = open_bytes(data + split, size - split)) {
        long installed[3];
        uprad_parse_product_info(f, installed);
        for (long n : installed)
            if (n < -1)
                abort();
        fclose(f);
    }
    return 0;
}
