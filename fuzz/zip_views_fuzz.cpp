// Fuzz target of the reader of every view of a zip layer, which the engine
// module runs on every zip-based layer: the input is the layer's bytes.
#include "engines/clamav/zip_views.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    constexpr size_t kMaxMembers = 64;
    vt_clamav::zip_views v = vt_clamav::read_zip_views(data, size, kMaxMembers);
    // Members are collected up to the cap, one per local header offset, in
    // their order; a plain layer names its members in the local walk and
    // the directory alike and expects no more than it names.
    if (v.members.size() > kMaxMembers || (v.plain && v.why != nullptr) ||
        (!v.plain && v.why == nullptr) || v.expected > v.members.size() || (v.plain && !v.found))
        abort();
    for (size_t i = 1; i < v.members.size(); i++)
        if (v.members[i - 1].local_offset >= v.members[i].local_offset)
            abort();
    for (const vt_clamav::zip_member &m : v.members)
        if (v.plain && (m.views & (vt_clamav::kLocalWalk | vt_clamav::kDirectoryAtOffset)) !=
                           (vt_clamav::kLocalWalk | vt_clamav::kDirectoryAtOffset))
            abort();
    return 0;
}
