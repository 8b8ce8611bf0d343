// The archives libclamav unpacks inside another file's bytes: its type
// recognition looks for each kind below at every offset of a layer (a
// self-extractor's archive behind its program, a zip appended to an image)
// and, when archives are opened, unpacks what it finds there. A request
// that leaves archives unopened leaves these too, so a layer that holds one
// was not scanned whole. The kinds and their marks are the ones libclamav
// recognises on its own, without a database.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vt_clamav {

// The kind of a RAR archive.
constexpr char kRarKind[] = "RAR";

struct embedded_archive {
    const char *kind = nullptr; // "zip", "7z", ...; null when there is none
    uint64_t offset = 0;
};

// The first archive (by offset) past the start of data[0, size) that
// libclamav would unpack there; of that `kind` alone when one is named.
embedded_archive find_embedded_archive(const unsigned char *data, size_t size, const char *kind = nullptr);

} // namespace vt_clamav
