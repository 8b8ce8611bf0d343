// Container formats of updated files: unpack a packed file into the form the
// binary patches are made against, and pack a patched result again. Seven
// formats are tried in a fixed order; every operation returns 1 when it
// handled the input and 0 otherwise (nothing else is reported).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Tries every format in order: 1 when one of them handled the input.
int container_unpack(FILE *in, FILE *out);
int container_repack(FILE *in, FILE *out);

// One format each: 1 when the input is of that format and was converted.
int checksummed_unpack(FILE *in, FILE *out);
int checksummed_repack(FILE *in, FILE *out);
int avxs_unpack(FILE *in, FILE *out);
int avxs_repack(FILE *in, FILE *out);
int unpd_unpack(FILE *in, FILE *out);
int unpd_repack(FILE *in, FILE *out);
int cran_unpack(FILE *in, FILE *out);
int cran_repack(FILE *in, FILE *out);
int headed_unpack(FILE *in, FILE *out);
int headed_repack(FILE *in, FILE *out);
int blocktable_unpack(FILE *in, FILE *out);
int blocktable_repack(FILE *in, FILE *out);
int sdxs_unpack(FILE *in, FILE *out);
int sdxs_repack(FILE *in, FILE *out);

// Continues a CRC-32 register (IEEE polynomial, reflected, no final inversion).
uint32_t crc32_update(const void *bytes, size_t count, uint32_t reg);
// Size of a stream, found by seeking to its end and back; 0 when unknown.
long stream_size(FILE *stream);

// The scramblers and fixed values of the formats, for the tools and tests
// that build packed files.
namespace container_detail {
constexpr uint32_t kMaxPayload = 67108864; // largest unpacked payload accepted
// The block table format's fixed mask word.
uint32_t blocktable_mask();
// In-place scramblers of the formats and their inverses.
void checksummed_scramble(uint8_t *body, size_t n);
void checksummed_unscramble(uint8_t *body, size_t n);
void headed_scramble(uint8_t *data, size_t n);
void headed_unscramble(uint8_t *data, size_t n);
// mode = block offset in the packed file mod 7.
void blocktable_scramble(uint8_t *data, size_t n, unsigned mode);
void blocktable_unscramble(uint8_t *data, size_t n, unsigned mode);
} // namespace container_detail
