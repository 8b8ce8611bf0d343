/*
 * Recovers a build-time blob's original bytes, by plain copy or zlib inflation.
 */
#include "core/embed/embedded.h"

#include <zlib.h>

namespace vt {

bool embedded_contents(const vt_embedded_blob& blob, std::string& out)
{
    if (!blob.compressed) {
        out.assign(reinterpret_cast<const char*>(blob.data), blob.size);
        return true;
    }
    out.assign(blob.raw_size, '\0');
    uLongf len = blob.raw_size;
    // A stream that inflates short still gives Z_OK, so len is compared too.
    if (uncompress(reinterpret_cast<Bytef*>(out.data()), &len, blob.data, blob.size) != Z_OK || len != blob.raw_size) {
        out.clear();
        return false;
    }
    return true;
}

}  // namespace vt
