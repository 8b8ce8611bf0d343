// Copying files with their permission bits, as the update services need for
// backups of installed files and their restore.
#pragma once

#include <cstdio>

// 0 success; -1 a file cannot be opened or the mode cannot be copied; -2 a
// short write; -3 a read error. The destination is written under a
// temporary name in its folder and renamed into place only when complete.
int file_copy(const char *source, const char *destination);
// Gives the destination the source's mode & 07777. 0 or -1.
int file_copy_mode(const char *source, const char *destination);
// 0 when the path opens for reading, else -1.
int file_exists(const char *path);
// Copies the rest of `in` to `out` in 4096-byte pieces. 0; -1 a stream is
// missing; -2 a short write; -3 a read error (never a truncated success).
int stream_copy(FILE *in, FILE *out);
