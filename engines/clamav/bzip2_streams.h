// A bzip2 layer read as bzip2's own tools read it. A bzip2 file may hold
// several streams end to end: `cat a.bz2 b.bz2` makes one, and parallel
// writers make one stream for each block of 900 kB of what they pack.
// bzcat, tar, 7-Zip and Python's reader decode stream after stream and give
// what they hold together as one file; libclamav decodes the first stream
// alone and takes the layer for done. So where a later stream starts in a
// layer, the engine decodes every stream through libbz2 and hands the
// joined output to libclamav as one file.
//
// What follows the last stream and starts none is ignored, as bzcat ignores
// it (and libclamav has scanned those bytes as part of the layer itself); a
// stream that starts, with the signature "BZh" and a block size, and does
// not decode to its end is a part no reader gives: the reading says so.
//
// The layer's bytes are outside input: nothing is allocated from a size they
// state, and the reading stops at the size limit and the deadline.
#pragma once

#include "engines/clamav/zip_member_reader.h"

#include <cstddef>

namespace vt_clamav {

// True when a bzip2 stream holding a block starts in data[0, size) past its
// first byte: bzip2's tools may give more than its first stream.
bool later_bzip2_stream(const unsigned char *data, size_t size);

// Decodes data[0, size) as bzcat does: each stream to its end, then the next
// one where the bytes after it start one. `status` is whole when every
// stream that starts ended; unreadable (with why in `detail`, what the
// streams before gave kept) when one did not; size_limit or time_limit when
// a limit cut the reading short. `shorter` stays empty.
member_data read_bzip2_streams(const unsigned char *data, size_t size, const read_limits &limits);

} // namespace vt_clamav
