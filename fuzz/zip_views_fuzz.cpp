// Fuzz target of the reader of every view of the zips in a layer, which the
// engine module runs on every layer: the input is the layer's bytes, a zip
// or anything with zips behind or inside it (the seeds hold zips behind an
// image, a launcher and a spanning marker, with and without descriptors).
#include "engines/clamav/zip_views.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    vt_clamav::zip_limits limits;
    limits.max_members = 64;
    vt_clamav::zip_views v = vt_clamav::read_zip_views(data, size, limits);
    // Members are kept up to the cap, one per local header offset, in their
    // order, each with a description that gives data to scan and no more
    // descriptions than are kept; a plain layer names its members in the
    // local walk and the directory alike, with one description each.
    if (v.members.size() > limits.max_members || (v.plain && v.why != nullptr) || (!v.plain && v.why == nullptr) ||
        (v.plain && !v.found) || (!v.members.empty() && !v.found) || v.timed_out)
        abort();
    for (size_t i = 1; i < v.members.size(); i++)
        if (v.members[i - 1].local_offset >= v.members[i].local_offset)
            abort();
    for (const vt_clamav::zip_member &m : v.members) {
        if (m.descriptions.empty() || m.descriptions.size() > 4 || (m.local_header && m.data_start > size + 2 * 65535))
            abort();
        for (const vt_clamav::member_description &d : m.descriptions)
            if (vt_clamav::holds_nothing(d) || (d.views & m.views) != d.views)
                abort();
        if (v.plain && ((m.views & (vt_clamav::kLocalWalk | vt_clamav::kDirectoryAtOffset)) !=
                            (vt_clamav::kLocalWalk | vt_clamav::kDirectoryAtOffset) ||
                        m.descriptions.size() != 1))
            abort();
    }
    return 0;
}
