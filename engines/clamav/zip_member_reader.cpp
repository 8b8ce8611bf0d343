// Reading zip members through libarchive (see zip_member_reader.h).
#include "engines/clamav/zip_member_reader.h"

#include <archive.h>
#include <archive_entry.h>

#include <sys/mman.h>
#include <unistd.h>

#include "core/base/full_io.h"

namespace vt_clamav {

namespace {

using archive_ptr = vt::c_ptr<archive, archive_read_free>;

// Pieces of member data are copied through this much at a time.
constexpr size_t kPiece = 64 * 1024;

archive_ptr open_reader(const unsigned char *bytes, size_t size, bool seekable)
{
    archive_ptr a(archive_read_new());
    if (!a)
        return a;
    int rc = seekable ? archive_read_support_format_zip_seekable(a.get())
                      : archive_read_support_format_zip_streamable(a.get());
    if (rc != ARCHIVE_OK || archive_read_support_filter_none(a.get()) != ARCHIVE_OK ||
        archive_read_open_memory(a.get(), bytes, size) != ARCHIVE_OK)
        a.reset();
    return a;
}

std::string error_of(archive *a)
{
    const char *text = archive_error_string(a);
    return text != nullptr ? text : "libarchive gave no reason";
}

// Copies the data of the entry just read into an anonymous file.
void read_data(archive *a, archive_entry *entry, const read_limits &limits, member_data &out)
{
    const char *name = archive_entry_pathname(entry);
    out.name = name != nullptr ? name : "";
    if (archive_entry_is_data_encrypted(entry) > 0) {
        out.status = read_status::encrypted;
        return;
    }
    out.fd.reset(memfd_create("vtcore-member", MFD_CLOEXEC));
    if (!out.fd) {
        out.detail = "no anonymous file for the member's data";
        return;
    }
    char piece[kPiece];
    for (;;) {
        if (std::chrono::steady_clock::now() > limits.deadline) {
            out.status = read_status::time_limit;
            return;
        }
        la_ssize_t n = archive_read_data(a, piece, sizeof piece);
        if (n == 0)
            break;
        if (n < 0) {
            out.status = archive_entry_is_encrypted(entry) > 0 ? read_status::encrypted : read_status::unreadable;
            out.detail = error_of(a);
            return;
        }
        size_t take = static_cast<size_t>(n);
        bool cut = limits.max_member_size - out.size < take;
        if (cut)
            take = static_cast<size_t>(limits.max_member_size - out.size);
        if (!vt::write_full(out.fd.get(), piece, take)) {
            out.status = read_status::unreadable;
            out.detail = "the member's data could not be kept";
            return;
        }
        out.size += take;
        if (cut) {
            out.status = read_status::size_limit;
            return;
        }
    }
    out.status = read_status::whole;
}

} // namespace

member_data read_streaming_member(const unsigned char *bytes, size_t size, const read_limits &limits)
{
    member_data out;
    archive_ptr a = open_reader(bytes, size, false);
    archive_entry *entry = nullptr;
    if (!a) {
        out.detail = "libarchive cannot be set up";
        return out;
    }
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
        out.detail = error_of(a.get());
        return out;
    }
    read_data(a.get(), entry, limits, out);
    return out;
}

bool read_seekable_members(const unsigned char *layer, size_t size, const read_limits &limits,
                           const std::function<bool(member_data &)> &each)
{
    archive_ptr a = open_reader(layer, size, true);
    if (!a)
        return false;
    archive_entry *entry = nullptr;
    bool any = false;
    for (;;) {
        int rc = archive_read_next_header(a.get(), &entry);
        if (rc == ARCHIVE_EOF)
            return true;
        if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN)
            return any;
        any = true;
        member_data m;
        read_data(a.get(), entry, limits, m);
        if (!each(m))
            return true;
    }
}

} // namespace vt_clamav
