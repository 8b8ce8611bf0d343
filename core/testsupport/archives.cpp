// Archives for tests (see vt_test/archives.h). minizip writes only to files,
// so a zip goes through a temporary file; the tar is made in memory.
#include <vt_test/archives.h>
#include <vt_test/temp_install.h>

#include <minizip/zip.h>
#include <zlib.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vt_test {

std::string zip_archive(const std::vector<ArchiveMember> &members, const std::string &password)
{
    const char *tmp = getenv("TMPDIR");
    std::string path = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vt-zip-XXXXXX";
    int fd = mkstemp(path.data());
    if (fd < 0)
        return {};
    close(fd);
    zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    bool ok = zip != nullptr;
    for (const ArchiveMember &m : members) {
        if (!ok)
            break;
        zip_fileinfo info{};
        uLong crc = crc32(0L, reinterpret_cast<const Bytef *>(m.content.data()), static_cast<uInt>(m.content.size()));
        ok = zipOpenNewFileInZip3_64(zip, m.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                     Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY,
                                     password.empty() ? nullptr : password.c_str(), crc, 0) == ZIP_OK &&
             zipWriteInFileInZip(zip, m.content.data(), static_cast<unsigned>(m.content.size())) == ZIP_OK &&
             zipCloseFileInZip(zip) == ZIP_OK;
    }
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
    snprintf(field, width, "%0*llo", static_cast<int>(width - 1), value);
}

std::string gzip(const std::string &data)
{
    z_stream z{};
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, MAX_WBITS + 16, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY) != Z_OK)
        return {};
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

std::string tar_gz_archive(const std::vector<ArchiveMember> &members)
{
    constexpr size_t kBlock = 512;
    std::string tar;
    for (const ArchiveMember &m : members) {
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
        memcpy(header + 257, "ustar", 6);
        memcpy(header + 263, "00", 2);
        // The checksum is taken with its own field as blanks.
        memset(header + 148, ' ', 8);
        unsigned sum = 0;
        for (unsigned char c : header)
            sum += c;
        snprintf(header + 148, 8, "%06o", sum);
        tar.append(header, kBlock);
        tar += m.content;
        tar.append((kBlock - m.content.size() % kBlock) % kBlock, '\0');
    }
    tar.append(2 * kBlock, '\0');
    return gzip(tar);
}

} // namespace vt_test
