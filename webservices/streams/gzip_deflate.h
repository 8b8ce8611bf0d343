// File driver of the gzip deflate engine (see <vtux/gzip_deflate.h>).
#pragma once

#include <cstdio>

// Compression level of the next deflate_file call (1 to 9; 9 by default).
void deflate_set_level(int level);

// Compresses `in` into a raw deflate stream on `out` and appends the CRC-32
// and the length (mod 2^32) of the input, each little-endian. Returns 0.
int deflate_file(FILE *in, FILE *out);
