// Opening an archive from a stream the caller opened itself: the script
// host checks a resource's file on the descriptor it opened and reads the
// archive from that same descriptor, never by name again.
#pragma once

#include <vtux/xar.h>

#include <cstdio>

// Opens the archive read from `file` (taken over, closed on failure as with
// the handle); `path` is the name it is known by. As vtxar_archive_open.
extern "C" vtxar_archive *vtxar_archive_open_file(FILE *file, const char *path);
