// Fuzz target of the reading of a bzip2 layer stream after stream, which the
// engine module runs on every bzip2 layer in which a later stream starts:
// the input is the layer's bytes (the seeds hold two streams end to end, a
// stream after bytes that start none, and a second stream cut short).
#include "engines/clamav/bzip2_streams.h"

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    vt_clamav::read_limits limits;
    limits.max_member_size = 1u << 20;
    limits.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    if (!vt_clamav::later_bzip2_stream(data, size))
        return 0;
    const vt_clamav::member_data out = vt_clamav::read_bzip2_streams(data, size, limits);
    // What was read is in the file, within the limit; a reading that did not
    // end whole says why, unless a limit stopped it.
    if (out.size > limits.max_member_size ||
        (out.fd && lseek(out.fd.get(), 0, SEEK_END) != static_cast<off_t>(out.size)) ||
        (out.status == vt_clamav::read_status::unreadable && out.detail.empty()))
        abort();
    return 0;
}
