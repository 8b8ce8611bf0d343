// What the central directory of a zip layer promises: how many of its
// entries libclamav should have scanned. libclamav skips some members
// without an alert (a local header with ZIP64 sizes, data outside the
// layer, a method it cannot unpack); the engine compares this count with
// the members it saw libclamav enter, so that such a zip is answered
// "not fully scanned" instead of clean.
//
// The directory is read from the layer's own bytes, outside input: every
// record is checked against what is left before it is read, the walk is
// bounded by the directory's size, and nothing is allocated.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vt_clamav {

// libclamav does not scan a member of five bytes or fewer.
constexpr uint64_t kSmallestScanned = 6;

struct zip_directory {
    // An end-of-central-directory record was found. Without one libclamav
    // walks the local headers alone and there is nothing to compare with.
    bool found = false;
    // The directory (with its ZIP64 end record where the end record points
    // to one) lies inside the layer and holds exactly the entries the end
    // record counts, each of them whole.
    bool intact = false;
    // Entries that are files of kSmallestScanned bytes or more, or of a
    // size that cannot be read: those libclamav should have scanned.
    uint64_t members = 0;
};

// Reads the central directory of the zip in data[0, size).
zip_directory read_zip_directory(const unsigned char *data, size_t size);

} // namespace vt_clamav
