// The version section "vantrel.ver" of every file of the suite: four 32-bit
// little-endian words (0, format version, enciphered flag, 0), a 4096-byte
// body and 16 zero bytes. The body is enciphered with Blowfish under a fixed
// 13-byte key; its first 512 bytes are the version record, followed here by
// the file's message-catalogue directory.
#pragma once

#include <vtux/version.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace vt::version_section {

constexpr size_t kSectionSize = 4128;     // header, body and 16 zero bytes
constexpr size_t kHeaderSize = 16;        // the four words
constexpr size_t kBodySize = 4096;        // enciphered body
constexpr size_t kRecordSize = 512;       // version record at the body's start
constexpr size_t kLocaleDirOffset = 512;  // catalogue directory in the body
constexpr size_t kLocaleDirSize = 256;
constexpr uint32_t kFormatVersion = 3;    // header word 1
constexpr uint32_t kEnciphered = 1;       // header word 2

// A locale directory that does not begin with "/" lies below the
// installation directory.
constexpr char kDefaultLocaleDir[] = "var/locale";

// The section's four header words, in order.
struct Header {
    uint32_t words[4];
};

// The record as a body's first 512 bytes, field by field.
void record_to_bytes(const version_info &record, unsigned char *bytes);
// The record read back from those 512 bytes.
version_info record_from_bytes(const unsigned char *bytes);

// A complete section for the record and the locale directory (cut to 255
// characters). False when the cipher cannot be set up.
bool seal(const version_info &record, const std::string &locale_dir, unsigned char *section);

// Deciphers a section into area when its words 1 to 3 are at least
// (3, 1, 0); false (area untouched) for an older or plain section, a short
// one, or a cipher failure.
bool open(const unsigned char *section, size_t size, version_area *area);

// The locale directory kept in an opened area (always terminated).
const char *locale_dir(const version_area *area);

} // namespace vt::version_section
