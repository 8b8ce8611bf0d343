// Reading zip members as each reader reads them (see zip_member_reader.h).
#include "engines/clamav/zip_member_reader.h"

#include "core/base/byte_order.h"
#include "core/base/full_io.h"

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>

namespace vt_clamav {

namespace {

using archive_ptr = vt::c_ptr<archive, archive_read_free>;

// Member data is decoded and written this much at a time.
constexpr size_t kPiece = 64 * 1024;

bool past(const read_limits &limits)
{
    return std::chrono::steady_clock::now() > limits.deadline;
}

// Puts a member's data into its file, cut at the size limit.
class member_writer {
public:
    member_writer(member_data &out, const read_limits &limits) : out_(out), limits_(limits)
    {
        out_.fd = scratch_file();
        if (!out_.fd)
            out_.detail = "no temporary file for the member's data";
    }

    bool ready() const { return out_.fd.valid(); }

    // Appends `n` bytes; false when the reading must stop (cut at the
    // limit, or the data cannot be kept), with the status set.
    bool put(const void *bytes, size_t n)
    {
        bool cut = limits_.max_member_size - out_.size < n;
        if (cut)
            n = static_cast<size_t>(limits_.max_member_size - out_.size);
        if (!vt::write_full(out_.fd.get(), bytes, n)) {
            out_.status = read_status::unreadable;
            out_.detail = "the member's data could not be kept";
            return false;
        }
        out_.size += n;
        if (cut)
            out_.status = read_status::size_limit;
        if (!scannable_in_time()) {
            out_.status = read_status::time_limit;
            out_.detail = "too little of the scan's time is left to scan it";
            return false;
        }
        return !cut;
    }

private:
    // libclamav can scan what was read before the deadline, at
    // kSlowestScanRate.
    bool scannable_in_time() const
    {
        const auto left = limits_.deadline - std::chrono::steady_clock::now();
        const auto needed = std::chrono::milliseconds(out_.size * 1000 / kSlowestScanRate);
        return needed <= left;
    }

    member_data &out_;
    const read_limits &limits_;
};

// The data as it lies, as far as the layer holds it.
void copy_stored(const unsigned char *data, uint64_t available, const read_limits &limits, member_data &out)
{
    member_writer writer(out, limits);
    if (!writer.ready())
        return;
    for (uint64_t done = 0; done < available; done += kPiece) {
        if (past(limits)) {
            out.status = read_status::time_limit;
            return;
        }
        if (!writer.put(data + done, static_cast<size_t>(std::min<uint64_t>(kPiece, available - done))))
            return;
    }
    out.status = read_status::whole;
}

// zlib's raw inflate of the data, as far as the layer holds it: what a
// reader gets before the stream ends or breaks.
void inflate_raw(const unsigned char *data, uint64_t available, const read_limits &limits, member_data &out)
{
    member_writer writer(out, limits);
    if (!writer.ready())
        return;
    z_stream z{};
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) {
        out.detail = "zlib cannot be set up";
        return;
    }
    std::unique_ptr<z_stream, int (*)(z_stream *)> end(&z, inflateEnd);
    unsigned char piece[kPiece];
    uint64_t fed = 0;
    for (;;) {
        if (past(limits)) {
            out.status = read_status::time_limit;
            return;
        }
        if (z.avail_in == 0 && fed < available) {
            z.next_in = const_cast<Bytef *>(data + fed);
            z.avail_in = static_cast<uInt>(std::min<uint64_t>(kPiece, available - fed));
            fed += z.avail_in;
        }
        z.next_out = piece;
        z.avail_out = sizeof piece;
        int rc = inflate(&z, Z_NO_FLUSH);
        size_t made = sizeof piece - z.avail_out;
        if (made > 0 && !writer.put(piece, made))
            return;
        if (rc == Z_STREAM_END || (rc == Z_BUF_ERROR && fed == available && z.avail_in == 0))
            break; // the end of the stream, or of what the layer holds
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
            // Damaged data: readers stop here with what they had.
            if (out.size == 0) {
                out.detail = std::string("zlib: ") + (z.msg != nullptr ? z.msg : "the data does not inflate");
                return;
            }
            break;
        }
    }
    out.status = read_status::whole;
}

std::string error_of(archive *a)
{
    const char *text = archive_error_string(a);
    return text != nullptr ? text : "libarchive gave no reason";
}

// libarchive's streaming reader from the member's local header on.
void read_with_libarchive(const unsigned char *from_header, size_t size, const read_limits &limits, member_data &out)
{
    archive_ptr a(archive_read_new());
    if (!a || archive_read_support_format_zip_streamable(a.get()) != ARCHIVE_OK ||
        archive_read_support_filter_none(a.get()) != ARCHIVE_OK ||
        archive_read_open_memory(a.get(), from_header, size) != ARCHIVE_OK) {
        out.detail = "libarchive cannot be set up";
        return;
    }
    archive_entry *entry = nullptr;
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
        out.detail = "libarchive: " + error_of(a.get());
        return;
    }
    if (archive_entry_is_data_encrypted(entry) > 0) {
        out.status = read_status::encrypted;
        return;
    }
    member_writer writer(out, limits);
    if (!writer.ready())
        return;
    char piece[kPiece];
    for (;;) {
        if (past(limits)) {
            out.status = read_status::time_limit;
            return;
        }
        la_ssize_t n = archive_read_data(a.get(), piece, sizeof piece);
        if (n == 0)
            break;
        if (n < 0) {
            out.status = archive_entry_is_encrypted(entry) > 0 ? read_status::encrypted : read_status::unreadable;
            out.detail = "libarchive: " + error_of(a.get());
            return;
        }
        if (!writer.put(piece, static_cast<size_t>(n)))
            return;
    }
    out.status = read_status::whole;
}

} // namespace

vt::unique_fd scratch_file()
{
    const char *folder = getenv("TMPDIR");
    std::string dir = folder != nullptr && *folder != '\0' ? folder : "/tmp";
    vt::unique_fd fd(open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (fd || (errno != EOPNOTSUPP && errno != EISDIR))
        return fd;
    // A file system without unnamed files: a named one, unlinked at once.
    std::string path = dir + "/vtcore-XXXXXX";
    fd.reset(mkostemp(path.data(), O_CLOEXEC));
    if (fd)
        unlink(path.c_str());
    return fd;
}

member_data read_member(const unsigned char *layer, size_t size, const zip_member &m, const member_description &d,
                        const read_limits &limits)
{
    member_data out;
    if (!m.local_header || m.data_start > size) {
        out.detail = "no local header where the directory says";
        return out;
    }
    if (d.encrypted) {
        out.status = read_status::encrypted;
        return out;
    }
    const uint64_t available = std::min<uint64_t>(d.compressed, size - m.data_start);
    if (d.method == kStored) {
        copy_stored(layer + m.data_start, available, limits, out);
    } else if (d.method == kDeflated) {
        inflate_raw(layer + m.data_start, available, limits, out);
    } else if (vt::get_le16(layer + m.local_offset + 8) == d.method) {
        read_with_libarchive(layer + m.local_offset, size - m.local_offset, limits, out);
    } else {
        out.detail = "method " + std::to_string(d.method) +
                     ", which the local header does not name, so no library here decodes it";
    }
    return out;
}

} // namespace vt_clamav
