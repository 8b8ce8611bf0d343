// Fuzz target of the zip central-directory reader the engine module runs on
// every zip layer: the input is the layer's bytes.
#include "engines/clamav/zip_directory.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    vt_clamav::zip_directory d = vt_clamav::read_zip_directory(data, size);
    // An intact directory was found, and counts no more members than its
    // entries of at least 46 bytes can hold.
    if ((d.intact && !d.found) || d.members > size / 46)
        abort();
    return 0;
}
