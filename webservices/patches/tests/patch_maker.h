// Test-side maker of binary patch files: given the old and the new file and
// the control triples (x diff bytes, y extra bytes, old position moves by z),
// it computes the diff and extra blocks, the digests and the checksum.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

namespace patch_maker {

using Bytes = std::vector<uint8_t>;

struct Triple {
    int64_t x, y, z;
};

void put_number(uint8_t *out, int64_t value);
// A plain diff: one triple per 4 KiB piece of the new file, diffed against
// the same offsets of the old file; the part past the old file's end is extra.
std::vector<Triple> simple_triples(const Bytes &old_file, const Bytes &new_file);
Bytes make_patch(const Bytes &old_file, const Bytes &new_file, const std::vector<Triple> &triples,
                 const Bytes &after_tag = {});
// Lays out a patch from given blocks and digests (for malformed patches).
Bytes assemble(const Bytes &old_md5, const Bytes &new_md5, const Bytes &control, const Bytes &diff,
               const Bytes &extra, int64_t new_size, const Bytes &after_tag = {});
Bytes control_block(const std::vector<Triple> &triples);
// Recomputes the checksum field after the test changed bytes from offset 16.
void fix_checksum(Bytes &patch);
Bytes md5(const Bytes &data);

// A temporary stream holding `bytes`, positioned at the start.
FILE *file_of(const Bytes &bytes);
// Everything a stream holds, whatever its position; the position is kept.
Bytes contents(FILE *f);

} // namespace patch_maker
