// Archives for tests (see vt_test/archives.h). minizip writes only to files,
// so a zip goes through a temporary file; the tar is made in memory.
#include <vt_test/archives.h>
#include <vt_test/temp_install.h>

#include "core/base/byte_order.h"

#include <bzlib.h>
#include <minizip/zip.h>
#include <zlib.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vt_test {

// Returns an empty string on any failure. A password that is not empty encrypts every member.
std::string zip_archive(const std::vector<ArchiveMember> &members, const std::string &password)
{
    const char *tmp = getenv("TMPDIR");
    std::string path = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vt-zip-XXXXXX";
    // mkstemp fills in the X's in place and creates the file. The descriptor is closed at once
    // because minizip opens the file by its path.
    int fd = mkstemp(path.data());
    if (fd < 0)
        return {};
    close(fd);
    zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    bool ok = zip != nullptr;
    // The first failure ends the loop, but the zip is still closed below so that its handle is
    // released.
    for (const ArchiveMember &m : members) {
        if (!ok)
            break;
        zip_fileinfo info{};
        // minizip wants the CRC before the data when it encrypts, so it is computed up front from
        // the whole content.
        uLong crc = crc32(0L, reinterpret_cast<const Bytef *>(m.content.data()), static_cast<uInt>(m.content.size()));
        ok = zipOpenNewFileInZip3_64(zip, m.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                     Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY,
                                     password.empty() ? nullptr : password.c_str(), crc, 0) == ZIP_OK &&
             zipWriteInFileInZip(zip, m.content.data(), static_cast<unsigned>(m.content.size())) == ZIP_OK &&
             zipCloseFileInZip(zip) == ZIP_OK;
    }
    // Closing writes the directory, so it has to come before the file is read back, and a failure
    // here spoils the archive too.
    if (zip != nullptr && zipClose(zip, nullptr) != ZIP_OK)
        ok = false;
    std::string bytes = ok ? TempInstall::read_file(path) : std::string();
    unlink(path.c_str());
    return bytes;
}

namespace {

// A header field: the number in octal, zero-padded to fill all but the
// field's last byte, which stays NUL.
void octal(char *field, size_t width, unsigned long long value)
{
    // With width 8, 0644 becomes "0000644" and a NUL.
    snprintf(field, width, "%0*llo", static_cast<int>(width - 1), value);
}

// `data` deflated: with `window_bits` MAX_WBITS + 16 in a gzip stream,
// with -MAX_WBITS raw, as zip members hold it.
std::string deflated(const std::string &data, int window_bits)
{
    z_stream z{};
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY) != Z_OK)
        return {};
    // The bound is asked for after deflateInit2, so it covers the chosen wrapper, and one call
    // with Z_FINISH can take all the input. Even empty data yields a few bytes, so an empty result
    // means failure.
    std::string out(deflateBound(&z, data.size()), '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef *>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return rc == Z_STREAM_END ? out : std::string();
}

} // namespace

// Each member is a 512-byte header followed by its content, padded to whole blocks. Owner, group
// and time are zero, so equal members give equal bytes.
std::string tar_archive(const std::vector<ArchiveMember> &members)
{
    constexpr size_t kBlock = 512;
    std::string tar;
    for (const ArchiveMember &m : members) {
        // The name field has 100 bytes and keeps a closing NUL; one longer name makes the whole
        // result empty.
        if (m.name.size() > 99)
            return {};
        char header[kBlock] = {};
        memcpy(header, m.name.data(), m.name.size());
        octal(header + 100, 8, 0644);
        octal(header + 108, 8, 0);
        octal(header + 116, 8, 0);
        octal(header + 124, 12, m.content.size());
        octal(header + 136, 12, 0);
        header[156] = '0';
        // The magic takes its NUL along as the sixth byte, while the version "00" has none.
        memcpy(header + 257, "ustar", 6);
        memcpy(header + 263, "00", 2);
        // The checksum is taken with its own field as blanks.
        memset(header + 148, ' ', 8);
        unsigned sum = 0;
        // The bytes are summed as unsigned, so those above 127 in a name add to the sum instead of
        // lowering it.
        for (unsigned char c : header)
            sum += c;
        // Six digits and a NUL fill seven bytes; the eighth keeps its blank from the memset.
        snprintf(header + 148, 8, "%06o", sum);
        tar.append(header, kBlock);
        tar += m.content;
        // 700 bytes of content need 512 - 188 = 324 bytes of padding. The outer remainder turns a
        // full 512 into 0 when the content already ends on a block.
        tar.append((kBlock - m.content.size() % kBlock) % kBlock, '\0');
    }
    // Two zero blocks end a tar, so even an empty member list gives 1024 bytes and an empty result
    // can only mean a refused name.
    tar.append(2 * kBlock, '\0');
    return tar;
}

std::string tar_gz_archive(const std::vector<ArchiveMember> &members)
{
    const std::string tar = tar_archive(members);
    return tar.empty() ? tar : gzip_compressed(tar);
}

std::string gzip_compressed(const std::string &data)
{
    return deflated(data, MAX_WBITS + 16);
}

std::string bzip2_compressed(const std::string &data)
{
    // bzip2's bound for the worst case: 1% more, plus 600 bytes.
    unsigned length = static_cast<unsigned>(data.size() + data.size() / 100 + 600);
    // For 1000 bytes the buffer has 1000 + 10 + 600 = 1610. The call below takes length as the
    // capacity and sets it to the size written, to which the string is then cut.
    std::string out(length, '\0');
    if (BZ2_bzBuffToBuffCompress(out.data(), &length, const_cast<char *>(data.data()),
                                 static_cast<unsigned>(data.size()), 9, 0, 0) != BZ_OK)
        return {};
    out.resize(length);
    return out;
}

namespace {

// Appends the little-endian bytes vt::put_le* writes.
template <size_t N, class Word, void (*Put)(unsigned char *, Word)>
void append_le(std::string &out, Word v)
{
    // Put must write exactly N bytes; the wrappers below pair each width with its function.
    unsigned char bytes[N];
    Put(bytes, v);
    out.append(reinterpret_cast<const char *>(bytes), N);
}

// Takes 32 bits to spare callers the cast but writes only the low 16, so callers keep the value
// within 65535.
void le16(std::string &out, uint32_t v)
{
    append_le<2, uint16_t, vt::put_le16>(out, static_cast<uint16_t>(v));
}

void le32(std::string &out, uint32_t v)
{
    append_le<4, uint32_t, vt::put_le32>(out, v);
}

void le64(std::string &out, uint64_t v)
{
    append_le<8, uint64_t, vt::put_le64>(out, v);
}

} // namespace

// Builds the local records and the directory side by side in one pass, then joins them and adds
// the end records. The directory holds the real CRC and sizes in each shape, while the local
// headers may hold zeros or all ones instead.
std::string zip_records(const std::vector<ArchiveMember> &members, ZipRecords shape)
{
    constexpr uint32_t kAll = 0xFFFFFFFF;
    constexpr uint16_t kDeflate = 8, kStored = 0, kVersion = 45; // 4.5: ZIP64
    constexpr uint16_t kDescriptorFlag = 0x0008;
    const uint16_t method = shape.stored ? kStored : kDeflate;
    const uint16_t flags = shape.descriptors ? kDescriptorFlag : 0;
    std::string zip, directory;
    for (const ArchiveMember &m : members) {
        std::string data = shape.stored ? m.content : deflated(m.content, -MAX_WBITS);
        uint32_t crc = static_cast<uint32_t>(
            crc32(0L, reinterpret_cast<const Bytef *>(m.content.data()), static_cast<uInt>(m.content.size())));
        // Taken before anything of this member is appended, so it is the position of its local
        // header.
        uint32_t offset = static_cast<uint32_t>(zip.size());
        // Local header: signature, version, flags, method, time, date, CRC,
        // sizes, name and extra lengths, name, extra.
        le32(zip, 0x04034b50);
        le16(zip, kVersion);
        le16(zip, flags);
        le16(zip, method);
        le32(zip, 0);
        le32(zip, shape.descriptors ? 0 : crc);
        // The ZIP64 form wins over descriptors: with both set, the size fields are all ones, not
        // zero.
        le32(zip, shape.zip64_sizes ? kAll : shape.descriptors ? 0 : static_cast<uint32_t>(data.size()));
        le32(zip, shape.zip64_sizes ? kAll : shape.descriptors ? 0 : static_cast<uint32_t>(m.content.size()));
        le16(zip, static_cast<uint32_t>(m.name.size()));
        // The extra field is 20 bytes: a 2-byte id, a 2-byte length and two 8-byte sizes.
        le16(zip, shape.zip64_sizes ? 20 : 0);
        zip += m.name;
        if (shape.zip64_sizes) {
            le16(zip, 0x0001);
            le16(zip, 16);
            // The unpacked size comes first here, the reverse of the header's own fields, where
            // the packed size leads.
            le64(zip, m.content.size());
            le64(zip, data.size());
        }
        zip += data;
        if (shape.descriptors) {
            // Data descriptor: signature, CRC, sizes.
            le32(zip, 0x08074b50);
            le32(zip, crc);
            le32(zip, static_cast<uint32_t>(data.size()));
            le32(zip, static_cast<uint32_t>(m.content.size()));
        }
        // Directory entry: as the local header, with versions, comment
        // length, disk, attributes and the local header's offset.
        le32(directory, 0x02014b50);
        le16(directory, kVersion);
        le16(directory, kVersion);
        le16(directory, flags);
        le16(directory, method);
        le32(directory, 0);
        le32(directory, crc);
        le32(directory, static_cast<uint32_t>(data.size()));
        le32(directory, static_cast<uint32_t>(m.content.size()));
        le16(directory, static_cast<uint32_t>(m.name.size()));
        le16(directory, 0);
        le16(directory, 0);
        le16(directory, 0);
        le16(directory, 0);
        le32(directory, 0);
        le32(directory, offset);
        directory += m.name;
    }
    // Must be read before the directory is appended, since this is where it will start.
    uint64_t directory_offset = zip.size();
    zip += directory;
    uint64_t count = members.size();
    if (shape.zip64_end) {
        uint64_t record = zip.size();
        // ZIP64 end record: signature, size of what follows, versions, disks,
        // counts, directory size and offset.
        le32(zip, 0x06064b50);
        // The rest of the record: 2 + 2 + 4 + 4 + 4 * 8 = 44 bytes, with the signature and this
        // field not counted.
        le64(zip, 44);
        le16(zip, kVersion);
        le16(zip, kVersion);
        le32(zip, 0);
        le32(zip, 0);
        le64(zip, count);
        le64(zip, count);
        le64(zip, directory.size());
        le64(zip, directory_offset);
        // Locator: signature, disk, the record's offset, disks.
        le32(zip, 0x07064b50);
        le32(zip, 0);
        le64(zip, record);
        le32(zip, 1);
    }
    // End record: signature, disks, counts, directory size and offset, comment length.
    le32(zip, 0x06054b50);
    le32(zip, 0);
    // All ones in the counts, size and offset tell a reader to take the values from the ZIP64
    // record.
    le16(zip, shape.zip64_end ? 0xFFFF : static_cast<uint32_t>(count));
    le16(zip, shape.zip64_end ? 0xFFFF : static_cast<uint32_t>(count));
    le32(zip, shape.zip64_end ? kAll : static_cast<uint32_t>(directory.size()));
    le32(zip, shape.zip64_end ? kAll : static_cast<uint32_t>(directory_offset));
    le16(zip, 0);
    return zip;
}

// Describes one empty member in two ways: the ZIP64 records claim a directory of `entries`
// identical entries, while the plain end records claim the single entry after them. All the
// entries point at the one local header at offset 0.
std::string zip_directory_bomb(uint32_t entries, uint32_t end_records, const std::string &name)
{
    constexpr uint32_t kLocal = 0x04034b50, kEntry = 0x02014b50, kZip64End = 0x06064b50, kLocator = 0x07064b50,
                       kEnd = 0x06054b50;
    constexpr uint16_t kVersion = 20, kZip64Version = 45;
    constexpr uint16_t kRecordsAfterDirectory = 56 + 20 + 22; // ZIP64 end record, locator, end record
    const auto length = static_cast<uint16_t>(name.size());
    std::string zip;
    // Local header (signature, version, flags, method, time, date, CRC,
    // sizes, name and extra lengths): stored, no data.
    le32(zip, kLocal);
    le16(zip, kVersion);
    le16(zip, 0);
    le16(zip, 0);
    le32(zip, 0);
    le32(zip, 0);
    le32(zip, 0);
    le32(zip, 0);
    le16(zip, length);
    le16(zip, 0);
    zip += name;
    const uint64_t directory = zip.size();
    // A directory entry naming it at offset 0: as the local header, with
    // versions, comment length, disk, attributes and the offset.
    std::string entry;
    le32(entry, kEntry);
    le16(entry, kVersion);
    le16(entry, kVersion);
    le16(entry, 0);
    le16(entry, 0);
    le32(entry, 0);
    le32(entry, 0);
    le32(entry, 0);
    le32(entry, 0);
    le16(entry, length);
    le16(entry, 0);
    le16(entry, 0);
    le16(entry, 0);
    le16(entry, 0);
    le32(entry, 0);
    le32(entry, 0);
    entry += name;
    // The factors are widened to 64 bits before multiplying, so large counts do not wrap. The
    // added 1 is for the single entry.
    zip.reserve(directory + (uint64_t{entries} + 1) * entry.size() + uint64_t{end_records} * kRecordsAfterDirectory);
    for (uint32_t i = 0; i < entries; i++)
        zip += entry;
    // Where the extra entry starts and the repeated ones end, so single - directory is the size of
    // the ZIP64 directory.
    const uint64_t single = zip.size();
    zip += entry;
    for (uint32_t i = 0; i < end_records; i++) {
        const uint64_t record = zip.size();
        // ZIP64 end record: size of what follows, versions, disks, counts,
        // directory size and offset; its locator.
        le32(zip, kZip64End);
        le64(zip, 44);
        le16(zip, kZip64Version);
        le16(zip, kZip64Version);
        le32(zip, 0);
        le32(zip, 0);
        le64(zip, entries);
        le64(zip, entries);
        le64(zip, single - directory);
        le64(zip, directory);
        le32(zip, kLocator);
        le32(zip, 0);
        le64(zip, record);
        le32(zip, 1);
        // End record: disks, counts, directory size and offset, and a
        // comment that holds the records after it.
        le32(zip, kEnd);
        le16(zip, 0);
        le16(zip, 0);
        le16(zip, 1);
        le16(zip, 1);
        le32(zip, static_cast<uint32_t>(entry.size()));
        le32(zip, static_cast<uint32_t>(single));
        // Each comment reaches exactly to the end of the file: three sets get 196, 98 and 0. The
        // field has 16 bits, which allows 668 later sets (65464 bytes), so end_records may be at
        // most 669.
        le16(zip, (end_records - 1 - i) * kRecordsAfterDirectory);
    }
    return zip;
}

// Returns an empty string if size does not fit the 32-bit size fields or if deflate fails.
std::string zip_deflate_bomb(uint64_t size)
{
    // A mebibyte of zeros compressed once, its blocks repeated: each starts
    // afresh after a full flush.
    z_stream z{};
    if (size >= (uint64_t{1} << 32) ||
        deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        return {};
    std::string zeros(1u << 20, '\0'), block(1u << 16, '\0'), last(1u << 16, '\0');
    z.next_in = reinterpret_cast<Bytef *>(zeros.data());
    z.avail_in = static_cast<uInt>(zeros.size());
    z.next_out = reinterpret_cast<Bytef *>(block.data());
    z.avail_out = static_cast<uInt>(block.size());
    // A full flush ends on a byte boundary and drops the history, which is what lets the block be
    // repeated as plain bytes.
    deflate(&z, Z_FULL_FLUSH);
    block.resize(block.size() - z.avail_out);
    z.next_in = reinterpret_cast<Bytef *>(zeros.data());
    // The rest after the whole mebibytes: a size of 2.5 MiB gives two copies of block and a last
    // part of 524288 zeros. For an exact multiple the last part only ends the stream.
    z.avail_in = static_cast<uInt>(size % zeros.size());
    z.next_out = reinterpret_cast<Bytef *>(last.data());
    z.avail_out = static_cast<uInt>(last.size());
    int rc = deflate(&z, Z_FINISH);
    last.resize(last.size() - z.avail_out);
    deflateEnd(&z);
    if (rc != Z_STREAM_END)
        return {};
    std::string data;
    data.reserve(size / zeros.size() * block.size() + last.size());
    for (uint64_t i = 0; i < size / zeros.size(); i++)
        data += block;
    data += last;
    // The records of a zip of one member, its data put in afterwards.
    std::string zip = zip_records({{"zeros", ""}});
    // 30 bytes of fixed header and 5 of the name "zeros". What lies from there to the directory is
    // the empty member's own stream, which gives way to data.
    const size_t data_start = 30 + 5, first_entry = zip_directory_entry(zip, 0);
    zip.replace(data_start, first_entry - data_start, data);
    // The directory moved when the data went in, so its place is computed again from the new
    // length.
    const size_t entry = data_start + data.size(), end = zip_end_record(zip);
    // The packed size sits at 18 in the local header and at 20 in the directory entry; the
    // unpacked size follows 4 bytes later in both.
    for (size_t at : {size_t{18}, entry + 20})
        put_le32(zip, at, static_cast<uint32_t>(data.size()));
    for (size_t at : {size_t{22}, entry + 24})
        put_le32(zip, at, static_cast<uint32_t>(size));
    // The end record's directory offset still holds the old position.
    put_le32(zip, end + 16, static_cast<uint32_t>(entry));
    return zip;
}

// All members share one compressed run of zeros. A member's stream starts with a stored block that
// quotes the next member's local header and then runs on into that member's stream, so the same
// bytes serve as data for one and as a header for the other.
std::string zip_overlap_bomb(uint64_t zeros, uint32_t members)
{
    constexpr uint32_t kLocal = 0x04034b50, kEntry = 0x02014b50, kEnd = 0x06054b50;
    constexpr uint16_t kVersion = 20, kDeflate = 8;
    constexpr size_t kStoredBlock = 5; // not final, stored; its length and the length's complement
    // The end record counts members in 16 bits, and sizes are written in 32.
    if (members == 0 || members > 0xFFFF || zeros >= (uint64_t{1} << 32))
        return {};
    // The zeros as one final deflate stream, and their CRC-32.
    std::string kernel(zeros / 1000 + 64 * 1024, '\0');
    z_stream z{};
    if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        return {};
    std::string piece(1u << 20, '\0');
    uLong crc = crc32(0L, Z_NULL, 0);
    z.next_out = reinterpret_cast<Bytef *>(kernel.data());
    z.avail_out = static_cast<uInt>(kernel.size());
    int rc = Z_OK;
    // Feeds the same mebibyte of zeros until done reaches the total; that last call finishes the
    // stream, and its Z_STREAM_END ends the loop. A full buffer breaks out with another code and
    // so gives an empty result.
    for (uint64_t done = 0; rc == Z_OK;) {
        const uInt n = static_cast<uInt>(std::min<uint64_t>(piece.size(), zeros - done));
        crc = crc32(crc, reinterpret_cast<const Bytef *>(piece.data()), n);
        done += n;
        z.next_in = reinterpret_cast<Bytef *>(piece.data());
        z.avail_in = n;
        rc = deflate(&z, done == zeros ? Z_FINISH : Z_NO_FLUSH);
        if (rc == Z_BUF_ERROR || (rc == Z_OK && z.avail_out == 0))
            break;
    }
    kernel.resize(kernel.size() - z.avail_out);
    deflateEnd(&z);
    if (rc != Z_STREAM_END)
        return {};
    // Each member's local header states what it holds: the last member the
    // zeros, each other one the header after it quoted, then what that
    // member holds.
    auto local_header = [](const std::string &name, uint32_t crc, uint64_t packed, uint64_t size) {
        std::string h;
        le32(h, kLocal);
        le16(h, kVersion);
        le16(h, 0);
        le16(h, kDeflate);
        le32(h, 0);
        le32(h, crc);
        le32(h, static_cast<uint32_t>(packed));
        le32(h, static_cast<uint32_t>(size));
        le16(h, static_cast<uint32_t>(name.size()));
        le16(h, 0);
        return h + name;
    };
    struct Record {
        std::string name, header;
        uint32_t crc = 0;
        uint64_t packed = 0, size = 0;
    };
    std::vector<Record> records(members);
    // Runs from the last member to the first, because each header states a CRC and sizes that
    // depend on the finished header after it.
    for (uint32_t i = members; i-- > 0;) {
        Record &r = records[i];
        r.name = std::to_string(i);
        if (i + 1 == members) {
            r.crc = static_cast<uint32_t>(crc);
            r.packed = kernel.size();
            r.size = zeros;
        } else {
            const Record &next = records[i + 1];
            const uLong quoted = crc32(0L, reinterpret_cast<const Bytef *>(next.header.data()),
                                       static_cast<uInt>(next.header.size()));
            // Joins the CRC of the quoted header with that of the next member's content by length
            // alone, without reading the zeros again.
            r.crc = static_cast<uint32_t>(crc32_combine(quoted, next.crc, static_cast<z_off_t>(next.size)));
            // With three members, 31-byte headers and a kernel of K bytes for Z zeros, the packed
            // sizes from last to first are K, K + 36 and K + 72, and the unpacked sizes Z, Z + 31
            // and Z + 62.
            r.packed = kStoredBlock + next.header.size() + next.packed;
            r.size = next.header.size() + next.size;
        }
        if (r.packed >= (uint64_t{1} << 32) || r.size >= (uint64_t{1} << 32))
            return {};
        r.header = local_header(r.name, r.crc, r.packed, r.size);
    }
    std::string zip, directory;
    for (uint32_t i = 0; i < members; i++) {
        const Record &r = records[i];
        // Its directory entry: as the local header, with versions, comment
        // length, disk, attributes and the header's offset.
        le32(directory, kEntry);
        le16(directory, kVersion);
        // Copies the 26 fixed bytes after the signature, from the version to the extra length,
        // which a directory entry holds in the same order.
        directory += r.header.substr(4, 26);
        le16(directory, 0);
        le16(directory, 0);
        le16(directory, 0);
        le32(directory, 0);
        le32(directory, static_cast<uint32_t>(zip.size()));
        directory += r.name;
        zip += r.header;
        if (i + 1 < members) {
            const auto quoted = static_cast<uint16_t>(records[i + 1].header.size());
            // Opens the stored block that quotes the next header: a zero byte for "not final,
            // stored", then the length and its complement, such as 0x001F and 0xFFE0 for 31 bytes.
            // The next round appends the header itself.
            zip.push_back('\0');
            le16(zip, quoted);
            le16(zip, static_cast<uint16_t>(~quoted));
        }
    }
    zip += kernel;
    const auto directory_at = static_cast<uint32_t>(zip.size());
    zip += directory;
    le32(zip, kEnd);
    le16(zip, 0);
    le16(zip, 0);
    le16(zip, members);
    le16(zip, members);
    le32(zip, static_cast<uint32_t>(directory.size()));
    le32(zip, directory_at);
    le16(zip, 0);
    return zip;
}

// Wraps a mebibyte of fill in levels of zips, each holding `copies` of the layer below: 2 levels
// of 10 copies unpack to 100 MiB in all. With no levels the innermost zip is returned.
std::string zip_nested_bomb(int levels, int copies, char fill)
{
    std::string layer = zip_records({{"filled", std::string(1u << 20, fill)}});
    for (int level = 0; level < levels; level++) {
        std::vector<ArchiveMember> members;
        for (int i = 0; i < copies; i++)
            members.push_back({"layer" + std::to_string(i) + ".zip", layer});
        layer = zip_records(members);
    }
    return layer;
}

// Counts entries from 0 and returns npos if there are fewer. It searches for the signature bytes
// alone, so member data that contains them would be counted as an entry.
size_t zip_directory_entry(const std::string &zip, int n)
{
    const std::string signature("PK\x01\x02", 4);
    size_t at = zip.find(signature);
    while (n-- > 0 && at != std::string::npos)
        at = zip.find(signature, at + 1);
    return at;
}

size_t zip_end_record(const std::string &zip)
{
    // Searches from the back, since the end record comes last; a comment holding the same bytes
    // would be found instead.
    return zip.rfind(std::string("PK\x05\x06", 4));
}

// Entry n must exist, as its position is used unchecked. The length is 46 fixed bytes plus the
// name, extra and comment lengths stored in the entry.
std::string zip_directory_entry_bytes(const std::string &zip, int n)
{
    const size_t at = zip_directory_entry(zip, n);
    const auto *entry = reinterpret_cast<const unsigned char *>(zip.data()) + at;
    return zip.substr(at, 46 + vt::get_le16(entry + 28) + vt::get_le16(entry + 30) + vt::get_le16(entry + 32));
}

// Rebuilds the directory with entry n in ZIP64 form and copies the other entries and all local
// records unchanged.
std::string zip_with_zip64_entry(const std::string &zip, int n, bool sizes, bool offset)
{
    constexpr uint32_t kAll = 0xFFFFFFFF;
    const size_t first = zip_directory_entry(zip, 0), end = zip_end_record(zip);
    const auto *bytes = reinterpret_cast<const unsigned char *>(zip.data());
    const int count = vt::get_le16(bytes + end + 10);
    std::string directory;
    for (int i = 0; i < count; i++) {
        std::string entry = zip_directory_entry_bytes(zip, i);
        if (i == n) {
            const auto *e = reinterpret_cast<const unsigned char *>(entry.data());
            // The extra field's values in the order of the entry's fields
            // they stand for: unpacked size, packed size, offset.
            std::string field;
            le16(field, 0x0001);
            // The length of the values that follow: 16 for the sizes, 8 for the offset, 24 for
            // both.
            le16(field, (sizes ? 16 : 0) + (offset ? 8 : 0));
            if (sizes) {
                le64(field, vt::get_le32(e + 24));
                le64(field, vt::get_le32(e + 20));
            }
            if (offset)
                le64(field, vt::get_le32(e + 42));
            // Read before the insert below, which may move the string's bytes and leave e
            // dangling. The values in field were likewise copied before all ones overwrite them.
            const size_t name = vt::get_le16(e + 28), extra = vt::get_le16(e + 30);
            if (sizes) {
                put_le32(entry, 20, kAll);
                put_le32(entry, 24, kAll);
            }
            if (offset)
                put_le32(entry, 42, kAll);
            // Goes after any extra data already there and before the comment; the extra length
            // then grows by the whole field, 28 bytes when both kinds are moved.
            entry.insert(46 + name + extra, field);
            put_le16(entry, 30, static_cast<uint16_t>(extra + field.size()));
        }
        directory += entry;
    }
    std::string records = zip.substr(end);
    // Only the directory's size changes; it still starts at first, so the offset in the end record
    // holds.
    put_le32(records, 12, static_cast<uint32_t>(directory.size()));
    return zip.substr(0, first) + directory + records;
}

// Overwrites bytes in place without growing the string, so at + 2 must not pass its end; put_le32
// needs 4 bytes in the same way.
void put_le16(std::string &bytes, size_t at, uint16_t v)
{
    vt::put_le16(reinterpret_cast<unsigned char *>(bytes.data()) + at, v);
}

void put_le32(std::string &bytes, size_t at, uint32_t v)
{
    vt::put_le32(reinterpret_cast<unsigned char *>(bytes.data()) + at, v);
}

} // namespace vt_test
