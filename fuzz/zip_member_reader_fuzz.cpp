// Fuzz target of the reading of zip members again, which the engine module
// runs on the members libclamav left: the input is a layer's bytes; every
// member its views find is read under each of its descriptions, each
// compressed stream to its end, each byte for two members at most (the seeds
// hold members packed with bzip2 and LZMA whose records understate their
// size, and a bzip2 zip written to a stream behind an image).
#include "engines/clamav/zip_member_reader.h"
#include "engines/clamav/zip_views.h"

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    vt_clamav::zip_limits limits;
    limits.max_members = 8;
    const vt_clamav::zip_views v = vt_clamav::read_zip_views(data, size, limits);
    vt_clamav::decode_counts counts;
    vt_clamav::read_limits reading;
    reading.max_member_size = 1u << 20;
    reading.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    reading.counts = &counts; // as the engine reads them: members that overlap are bounded
    for (const vt_clamav::zip_member &m : v.members) {
        counts.member_done();
        for (const vt_clamav::member_description &d : m.descriptions) {
            const vt_clamav::member_data out = vt_clamav::read_member(data, size, m, d, reading);
            // What was read is in the file, within the limit; the shorter
            // lengths lie below it, longest first, none too short to scan.
            if (out.size > reading.max_member_size ||
                (out.fd && lseek(out.fd.get(), 0, SEEK_END) != static_cast<off_t>(out.size)))
                abort();
            uint64_t above = out.size;
            for (uint64_t length : out.shorter) {
                if (length >= above || length < vt_clamav::kSmallestScanned)
                    abort();
                above = length;
            }
        }
    }
    return 0;
}
