/*
 * Converts version records to and from the fixed byte layout of the version section and enciphers
 * the section's body. Sealing lays out the record and the locale directory first and enciphers the
 * body last; opening checks the header, deciphers a private copy and only then fills the caller's
 * area. Both directions share one set of offsets and one key, so a change to either makes sections
 * sealed earlier unreadable. No state is kept between calls, as each cipher run sets up its own
 * context.
 */
#include "core/version/section_format.h"

#include <vtux/encoding.h>

#include "core/base/byte_order.h"

#include <cstring>
#include <vector>

namespace vt::version_section {

namespace {

using vt::get_le32;
using vt::put_le32;

// Hides nothing secret; it only keeps the record from being edited in place.
const unsigned char kSectionKey[13] = {'V', 'a', 'n', 't', 'r', 'e', 'l', 'V', 'e', 'r', 'K', 'e', 'y'};

// Longer texts are cut to field - 1 characters, so a terminator always fits, and the unused rest
// of the field is zero.
void put_text(unsigned char *p, size_t field, const char *text)
{
    std::memset(p, 0, field);
    size_t n = strnlen(text, field - 1);
    std::memcpy(p, text, n);
}

// The stored bytes need not be terminated: the last one is overwritten, so a completely filled
// field loses its final character.
void get_text(char *out, size_t field, const unsigned char *p)
{
    std::memcpy(out, p, field);
    out[field - 1] = '\0';
}

// Offsets of the record's fields in its 512 bytes.
enum : size_t {
    // The build number at 508 takes the last 4 of the 512 bytes; the first 4 hold the reserved
    // word.
    kCompany = 4, kName = 104, kMajor = 256, kMinor = 260, kRevision = 264, kFurther = 268,
    kRelease = 272, kMachine = 276, kDate = 376, kTextDomain = 476, kBuild = 508,
};

// Works in place on exactly kBodySize bytes, which is 512 whole Blowfish blocks of 8. On false the
// body has not been touched.
bool run_cipher(unsigned char *body, bool encipher)
{
    blowfish_context context{};
    if (blowfish_init(&context, kSectionKey, sizeof kSectionKey) != 0)
        return false;
    if (encipher)
        blowfish_encode(&context, body, body, static_cast<int>(kBodySize));
    else
        blowfish_decode(&context, body, body, static_cast<int>(kBodySize));
    blowfish_uninit(&context);
    return true;
}

} // namespace

// Writing field by field fixes the byte order, whatever machine runs this. Negative numbers
// survive the trip through uint32_t and back.
void record_to_bytes(const version_info &r, unsigned char *bytes)
{
    std::memset(bytes, 0, kRecordSize);
    put_le32(bytes, static_cast<uint32_t>(r.reserved));
    put_text(bytes + kCompany, sizeof r.company, r.company);
    put_text(bytes + kName, sizeof r.name, r.name);
    put_le32(bytes + kMajor, static_cast<uint32_t>(r.major));
    put_le32(bytes + kMinor, static_cast<uint32_t>(r.minor));
    put_le32(bytes + kRevision, static_cast<uint32_t>(r.revision));
    put_le32(bytes + kFurther, static_cast<uint32_t>(r.further));
    put_le32(bytes + kRelease, static_cast<uint32_t>(r.release));
    put_text(bytes + kMachine, sizeof r.machine, r.machine);
    put_text(bytes + kDate, sizeof r.date, r.date);
    put_text(bytes + kTextDomain, sizeof r.textdomain, r.textdomain);
    put_le32(bytes + kBuild, r.build);
}

version_info record_from_bytes(const unsigned char *bytes)
{
    version_info r{};
    r.reserved = static_cast<int32_t>(get_le32(bytes));
    get_text(r.company, sizeof r.company, bytes + kCompany);
    get_text(r.name, sizeof r.name, bytes + kName);
    r.major = static_cast<int32_t>(get_le32(bytes + kMajor));
    r.minor = static_cast<int32_t>(get_le32(bytes + kMinor));
    r.revision = static_cast<int32_t>(get_le32(bytes + kRevision));
    r.further = static_cast<int32_t>(get_le32(bytes + kFurther));
    r.release = static_cast<int32_t>(get_le32(bytes + kRelease));
    get_text(r.machine, sizeof r.machine, bytes + kMachine);
    get_text(r.date, sizeof r.date, bytes + kDate);
    get_text(r.textdomain, sizeof r.textdomain, bytes + kTextDomain);
    r.build = get_le32(bytes + kBuild);
    return r;
}

// The caller provides kSectionSize bytes and may use them only when the result is true.
bool seal(const version_info &record, const std::string &locale_dir, unsigned char *section)
{
    std::memset(section, 0, kSectionSize);
    put_le32(section + 4, kFormatVersion);
    put_le32(section + 8, kEnciphered);
    unsigned char *body = section + kHeaderSize;
    record_to_bytes(record, body);
    put_text(body + kLocaleDirOffset, kLocaleDirSize, locale_dir.c_str());
    return run_cipher(body, true);
}

bool open(const unsigned char *section, size_t size, version_area *area)
{
    // The 16 trailing bytes are not required, so 4112 bytes are enough.
    if (section == nullptr || size < kHeaderSize + kBodySize)
        return false;
    uint32_t format = get_le32(section + 4);
    uint32_t flag = get_le32(section + 8);
    // Compares the format first and the flag only on a tie: (4, 0) passes, (3, 0) does not. The
    // fourth header word is not looked at.
    bool recent = format > kFormatVersion || (format == kFormatVersion && flag >= kEnciphered);
    if (!recent)
        return false;
    std::vector<unsigned char> body(section + kHeaderSize, section + kHeaderSize + kBodySize);
    if (!run_cipher(body.data(), false))
        return false;
    area->info = record_from_bytes(body.data());
    // The rest keeps its offsets from the body, so kLocaleDirOffset is valid in the area too. The
    // record's own 512 bytes are left out because info holds them.
    std::memcpy(area->body + kRecordSize, body.data() + kRecordSize, kBodySize - kRecordSize);
    area->body[kLocaleDirOffset + kLocaleDirSize - 1] = 0;
    return true;
}

// Points into the area, so it lives only as long as the area does. A zeroed area that was never
// opened gives an empty string.
const char *locale_dir(const version_area *area)
{
    return reinterpret_cast<const char *>(area->body + kLocaleDirOffset);
}

} // namespace vt::version_section
