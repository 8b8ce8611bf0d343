// Finding archives inside a layer's bytes (see embedded_archives.h).
#include "engines/clamav/embedded_archives.h"

#include "engines/clamav/byte_search.h"

#include "core/base/byte_order.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace vt_clamav {

namespace {

using namespace std::string_view_literals;

// A local header whose name and extra fields fit: libclamav takes it as a
// member of its own.
bool zip_header_fits(const unsigned char *at, size_t left)
{
    constexpr size_t kLocalSize = 30;
    return left >= kLocalSize && kLocalSize + vt::get_le16(at + 26) + vt::get_le16(at + 28) <= left;
}

// An ARJ main header: after the mark, its size (2 bytes), the first
// header's size, the versions, the host and flags (6 bytes), then the
// security version 0 to 2 and the file type 2 (the main header).
bool arj_header_fits(const unsigned char *at, size_t left)
{
    return left >= 11 && at[9] <= 2 && at[10] == 2;
}

// An AutoIt script's mark, then "AU3!EA05" or "AU3!EA06".
bool autoit_version_fits(const unsigned char *at, size_t left)
{
    return left >= 24 && memcmp(at + 16, "AU3!EA0", 7) == 0 && (at[23] == '5' || at[23] == '6');
}

// An InstallShield header: its mark, 292 bytes, eight bytes of version,
// 16 bytes, then four zeros and a one.
bool installshield_fits(const unsigned char *at, size_t left)
{
    constexpr size_t kVersion = 14 + 292, kFlag = kVersion + 8 + 16;
    return left >= kFlag + 5 && memcmp(at + kVersion, "\x06\0\0\0\0\0\0\0", 8) == 0 &&
           memcmp(at + kFlag, "\0\0\0\0\x01", 5) == 0;
}

struct mark {
    const char *kind;
    std::string_view bytes;
    bool (*fits)(const unsigned char *at, size_t left); // null: the mark alone is enough
};

const mark kMarks[] = {
    {"zip", "PK\x03\x04"sv, zip_header_fits},
    {kRarKind, "Rar!\x1a\x07\x00"sv, nullptr},
    {"7z", "7z\xbc\xaf\x27\x1c"sv, nullptr},
    {"CAB", "MSCF\0\0\0\0"sv, nullptr},
    {"ARJ", "\x60\xea"sv, arj_header_fits},
    {"NSIS", "\xef\xbe\xad\xdeNullsoftInst"sv, nullptr},
    {"AutoIt", "\xa3\x48\x4b\xbe\x98\x6c\x4a\xa9\x99\x4c\x53\x0a\x86\xd6\x48\x7d"sv, autoit_version_fits},
    {"InstallShield", "InstallShield\0"sv, installshield_fits},
};

} // namespace

embedded_archive find_embedded_archive(const unsigned char *data, size_t size, const char *kind)
{
    embedded_archive first;
    if (data == nullptr)
        return first;
    for (const mark &m : kMarks) {
        if (kind != nullptr && strcmp(kind, m.kind) != 0)
            continue;
        // Past the start only: an archive at offset 0 is the layer itself.
        // Nothing beyond an archive already found needs looking at.
        const size_t before = first.kind != nullptr ? static_cast<size_t>(first.offset) : size;
        const size_t window_end = std::min(size, before + m.bytes.size() - 1);
        for (size_t at = 1; at < before;) {
            const size_t offset = find_next(data, at, window_end, m.bytes);
            if (offset >= before)
                break;
            if (m.fits == nullptr || m.fits(data + offset, size - offset)) {
                first = {m.kind, offset};
                break;
            }
            at = offset + 1;
        }
    }
    return first;
}

} // namespace vt_clamav
