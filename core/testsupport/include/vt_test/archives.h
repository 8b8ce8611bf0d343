// Archives built in memory for tests and benchmarks that scan them: zip
// (optionally encrypted with the traditional zip cipher, or written record by
// record with the ZIP64 forms, or as a bomb), tar as it is or
// gzip-compressed, and single files compressed with gzip or bzip2. An
// archive's bytes can be a member of another, for nesting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vt_test {

struct ArchiveMember {
    std::string name;
    std::string content;
};

// A zip archive of the members, deflated; with a password, each member is
// encrypted with it. Empty when the archive could not be made.
std::string zip_archive(const std::vector<ArchiveMember> &members, const std::string &password = "");
// A POSIX tar archive of the members as regular files (names up to 99
// bytes), as it is or gzip-compressed. Empty when it could not be made.
std::string tar_archive(const std::vector<ArchiveMember> &members);
std::string tar_gz_archive(const std::vector<ArchiveMember> &members);

// `data` compressed whole with gzip, or with bzip2. Empty on failure.
std::string gzip_compressed(const std::string &data);
std::string bzip2_compressed(const std::string &data);

// The records of a zip written field by field, for tests of what readers
// make of them (each member deflated; a test may then alter any field).
struct ZipRecords {
    // Each local header gives its sizes as 0xFFFFFFFF, the true ones in a
    // ZIP64 extra field, as Python's zipfile writes with force_zip64.
    bool zip64_sizes = false;
    // A ZIP64 end record and its locator come before the end record, whose
    // counts, size and offset then all say "see the ZIP64 record".
    bool zip64_end = false;
    // Each member stored rather than deflated.
    bool stored = false;
    // Flag bit 3: each local header leaves CRC and sizes at 0 and a data
    // descriptor (with its signature) follows the data, as streaming
    // writers write them.
    bool descriptors = false;
};
std::string zip_records(const std::vector<ArchiveMember> &members, ZipRecords shape = {});

// Zip bombs for tests and benchmarks that scan them.
// A zip of `entries` directory entries that all name its one member, the
// empty `name`, behind `end_records` ZIP64 end records that each name that
// directory, each followed by a classic end record that names a directory
// of one entry: libclamav reads the one entry, other readers the others,
// once for each end record if they read each.
std::string zip_directory_bomb(uint32_t entries, uint32_t end_records, const std::string &name = "e");
// A zip whose one member, "zeros", says and holds `size` bytes of zeros
// (below 4 GiB), deflated to about a thousandth of that.
std::string zip_deflate_bomb(uint64_t size);
// A zip of `members` members (at least one) whose data overlap: each
// member's deflated data is a stored block quoting the local header of the
// member after it, then runs on into that member's data, the last one's
// being one deflate stream of `zeros` bytes of zeros (below 4 GiB). Every
// record states what its member unpacks to (the zeros and the headers
// quoted after it, with their CRC-32): n members that unpack to n times the
// zeros from the bytes of one.
std::string zip_overlap_bomb(uint64_t zeros, uint32_t members);
// A zip whose layers repeat: `levels` levels of `copies` copies each of the
// one below, the lowest a zip of one mebibyte of `fill` bytes; a few
// kilobytes that unpack to copies^levels mebibytes.
std::string zip_nested_bomb(int levels, int copies, char fill = '\0');

// For tests that make a zip lie: the offset of its n-th directory entry
// (the first is 0) and of its end record, and words written at an offset,
// least significant byte first.
size_t zip_directory_entry(const std::string &zip, int n);
size_t zip_end_record(const std::string &zip);
// The bytes of the zip's n-th directory entry, its name, extra field and
// comment included.
std::string zip_directory_entry_bytes(const std::string &zip, int n);
// The zip with its n-th directory entry giving the member's sizes
// (`sizes`) and its local header's offset (`offset`) as 0xFFFFFFFF, the
// true values in a ZIP64 extra field, as writers give them past 4 GiB.
std::string zip_with_zip64_entry(const std::string &zip, int n, bool sizes, bool offset);
void put_le16(std::string &bytes, size_t at, uint16_t v);
void put_le32(std::string &bytes, size_t at, uint32_t v);

} // namespace vt_test
