// Reading zip members as each reader reads them (see zip_member_reader.h).
#include "engines/clamav/zip_member_reader.h"
#include "engines/clamav/zip_streams.h"

#include "core/base/byte_order.h"
#include "core/base/full_io.h"

#include <archive.h>
#include <archive_entry.h>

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

// The layer's bytes data[from, to) may be decoded for the member read now;
// noted as decoded when they may.
bool take(const read_limits &limits, uint64_t from, uint64_t to, member_data &out)
{
    if (limits.counts == nullptr)
        return true;
    if (!limits.counts->may_decode(from, to)) {
        out.status = read_status::overlapping;
        return false;
    }
    limits.counts->decoded(from, to);
    return true;
}

// The data as it lies, layer[at, at + available).
void copy_stored(const unsigned char *layer, uint64_t at, uint64_t available, const read_limits &limits,
                 member_data &out)
{
    member_writer writer(out, limits);
    if (!writer.ready())
        return;
    for (uint64_t done = 0; done < available; done += kPiece) {
        if (past(limits)) {
            out.status = read_status::time_limit;
            return;
        }
        const size_t n = static_cast<size_t>(std::min<uint64_t>(kPiece, available - done));
        if (!take(limits, at + done, at + done + n, out) || !writer.put(layer + at + done, n))
            return;
    }
    out.status = read_status::whole;
}

// A compressed stream decoded from layer[at, at + to_layer_end) to its own
// end, past the `stated` compressed size where it goes on: what a streaming
// reader gets before the stream ends or breaks. What the stated size gives,
// where it gives less, is noted as a shorter length.
void decode_stream(member_stream &stream, const unsigned char *layer, uint64_t at, uint64_t stated,
                   uint64_t to_layer_end, const read_limits &limits, member_data &out)
{
    member_writer writer(out, limits);
    if (!writer.ready())
        return;
    const unsigned char *data = layer + at;
    unsigned char piece[kPiece];
    uint64_t fed = 0;
    uint64_t counted = 0; // the input the decoder took that was counted
    uint64_t reach = std::min(stated, to_layer_end);
    uint64_t at_stated = UINT64_MAX;
    for (;;) {
        if (past(limits)) {
            out.status = read_status::time_limit;
            return;
        }
        if (stream.input_left() == 0 && fed < reach) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(kPiece, reach - fed));
            stream.feed(data + fed, n);
            fed += n;
        }
        size_t made = 0;
        bool ended = false;
        const bool going = stream.step(piece, sizeof piece, made, ended);
        // What the decoder took, and no more: a stream that ends before the
        // piece fed to it does not pass over the bytes after it.
        const uint64_t taken = fed - stream.input_left();
        if (!take(limits, at + counted, at + taken, out))
            return;
        counted = taken;
        if (made > 0 && !writer.put(piece, made))
            return;
        if (ended)
            break;
        if (!going) {
            // Damaged data: readers stop here with what they had.
            if (out.size == 0) {
                out.detail = std::string(stream.name()) + ": " + stream.error();
                return;
            }
            break;
        }
        if (stream.input_left() == 0 && made < sizeof piece && fed == reach) {
            if (reach == to_layer_end)
                break; // the end of what the layer holds
            // The stated compressed size is used up and the stream goes on.
            at_stated = out.size;
            reach = to_layer_end;
        }
    }
    out.status = read_status::whole;
    if (at_stated >= kSmallestScanned && at_stated < out.size)
        out.shorter.push_back(at_stated);
}

std::string error_of(archive *a)
{
    const char *text = archive_error_string(a);
    return text != nullptr ? text : "libarchive gave no reason";
}

// libarchive's streaming reader from the member's local header on.
// Counted as layer[data_start, data_start + stated), the member's data as
// its records state it, from_header[0, size) lying at local_offset.
void read_with_libarchive(const unsigned char *from_header, size_t size, uint64_t local_offset, uint64_t data_start,
                          uint64_t stated, const read_limits &limits, member_data &out)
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
    // libarchive takes what it needs: counted as the member's stated data.
    if (!take(limits, data_start, data_start + std::min<uint64_t>(stated, size - (data_start - local_offset)), out))
        return;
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

member_writer::member_writer(member_data &out, const read_limits &limits) : out_(out), limits_(limits)
{
    out_.fd = scratch_file();
    if (!out_.fd)
        out_.detail = "no temporary file for the member's data";
}

bool member_writer::put(const void *bytes, size_t n)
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

// libclamav can scan what was read before the deadline, at
// kSlowestScanRate.
bool member_writer::scannable_in_time() const
{
    const auto left = limits_.deadline - std::chrono::steady_clock::now();
    const auto needed = std::chrono::milliseconds(out_.size * 1000 / kSlowestScanRate);
    return needed <= left;
}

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
    const uint64_t to_layer_end = size - m.data_start;
    // Where the bound on overlapping members refuses the member's first
    // byte, nothing is set up for it.
    if (limits.counts != nullptr && to_layer_end > 0 && !limits.counts->may_decode(m.data_start, m.data_start + 1)) {
        out.status = read_status::overlapping;
        return out;
    }
    if (d.method == kStored) {
        copy_stored(layer, m.data_start, std::min<uint64_t>(d.compressed, to_layer_end), limits, out);
    } else if (decoded_here(d.method)) {
        const uint16_t flags = m.local_header ? vt::get_le16(layer + m.local_offset + 6) : 0;
        std::unique_ptr<member_stream> stream =
            open_stream(d.method, flags, layer + m.data_start, to_layer_end, out.detail);
        if (stream) {
            const size_t header = stream->header();
            const uint64_t stated = d.compressed > header ? d.compressed - header : 0;
            const uint64_t left = to_layer_end - header;
            decode_stream(*stream, layer, m.data_start + header, stated,
                          stream->ends_itself() ? left : std::min(stated, left), limits, out);
        }
    } else if (vt::get_le16(layer + m.local_offset + 8) == d.method) {
        read_with_libarchive(layer + m.local_offset, size - m.local_offset, m.local_offset, m.data_start,
                             d.compressed, limits, out);
    } else {
        out.detail = "method " + std::to_string(d.method) +
                     ", which the local header does not name, so no library here decodes it";
    }
    // A reader that stops at the stated unpacked size gives its first bytes.
    if ((out.status == read_status::whole || out.status == read_status::size_limit) &&
        d.uncompressed >= kSmallestScanned && d.uncompressed < out.size &&
        std::find(out.shorter.begin(), out.shorter.end(), d.uncompressed) == out.shorter.end())
        out.shorter.push_back(d.uncompressed);
    std::sort(out.shorter.rbegin(), out.shorter.rend());
    return out;
}

} // namespace vt_clamav
