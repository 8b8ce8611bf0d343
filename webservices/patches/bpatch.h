// Binary patch files ("VTDIFF10"): control triples, a diff block whose bytes
// are added to bytes of the old file and an extra block copied as it is, all
// stored uncompressed, with a CRC-16, the MD5 digests of the old and the new
// file and a trailing tag. Applying one checks all of them.
#pragma once

#include <cstdint>
#include <cstdio>

// The streams of one patch run (bpatch_run).
struct bpatch_streams {
    FILE *old;           // installed file, read
    FILE *new_;          // receives the new file ("w+b")
    FILE *patch_header;  // the patch file: header, checksum pass and tag
    FILE *patch_control; // further handles on the patch file, one per block
    FILE *patch_diff;
    FILE *patch_extra;
    FILE *unpacked_old;  // scratch files ("w+b"), used when unpack is 1
    FILE *unpacked_new;
    int unpack;          // 1: unpack the old file from a container, repack the result
};

// Set-up and clean-up of the patch library: nothing to do; bpatch_init returns 1.
int bpatch_init();
void bpatch_uninit();

// 0 success; -12 missing stream or descriptor; -10 a stream cannot be
// rewound; -13 the result cannot be packed again; else bpatch_apply's result.
int bpatch_run(bpatch_streams *streams);

// 0 success; -1 old-file digest mismatch; -2 corrupt patch; -3 no memory;
// -4 seek, read or write failure; -5 digest failure; -6 new-file digest
// mismatch. Each failure also prints its message (see the .cpp).
int bpatch_apply(int old_fd, int patch_fd, int new_fd, int control_fd, int diff_fd, int extra_fd);

// Decodes one 8-byte sign-magnitude number.
int64_t bpatch_read_number(const uint8_t bytes[8]);
