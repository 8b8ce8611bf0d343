// Items leaving the quarantine: restored as files, resent over SMTP or
// exported to an mbox file. Item content and metadata are what was caught,
// so every name taken from them is checked before it becomes a path.
#include "protection/quarantine/quar_internal.h"

#include "core/base/byte_order.h"
#include "core/text/safe_path.h"

#include <vtux/gettext.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Returns the pointer held in the item's metadata without copying it, so it must not be used once
// that metadata is gone. Null means the parameter is absent.
const char *text_param(lq_quarfile *item, uint32_t id)
{
    lq_param *p = lq_filedata_get_param(item->metadata, id);
    return p != nullptr ? p->value.text : nullptr;
}

// An item counts as mail only when both envelope sender and recipient are present. Only null is
// tested, so an empty sender string still counts as present.
bool is_mail(lq_quarfile *item)
{
    return text_param(item, QPN_SZ_MAILFROM) != nullptr && text_param(item, QPN_SZ_RCPTTO) != nullptr;
}

// Accepts a null status because export_one extracts without one. Text longer than the message
// buffer is cut short.
void status_message(lq_restore_status *status, const char *text)
{
    if (status != nullptr)
        snprintf(status->message, sizeof status->message, "%s", text);
}

// Opens base/parts... for writing, creating directories on the way, never
// following a symbolic link below base.
FILE *open_below(const std::string &base, const std::vector<std::string> &parts)
{
    // Only what lies below base is guarded against symbolic links; base itself is opened without
    // O_NOFOLLOW. The parts vector must not be empty, as its last entry is taken as the file name.
    if (lq_mkdir_owned(base.c_str()) != 0)
        return nullptr;
    vt::unique_fd dir(open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir)
        return nullptr;
    struct stat st {};
    // Each pass goes one directory deeper, stopping before the last part. For a, b, c.txt it
    // creates or enters a and b and leaves c.txt for the file step below.
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        const char *c = parts[i].c_str();
        bool made = mkdirat(dir.get(), c, 0755) == 0;
        if (!made && errno != EEXIST)
            return nullptr;
        // The argument is evaluated before reset closes the old descriptor, so the parent is still
        // open during the lookup. Working from descriptors rather than a joined path means a
        // component swapped for a link makes the open fail instead of redirecting it. Only
        // directories made here change owner.
        dir.reset(openat(dir.get(), c, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!dir || (made && !lq_own_fd(dir.get())))
            return nullptr;
    }
    // As lq_fopen_owned: a new file is the product user's and group's, an
    // existing one keeps its owner and mode and is written only when plain.
    const char *leaf = parts.back().c_str();
    // O_EXCL tells a new file from an existing one, which decides whether ownership may be
    // changed. The file starts as 0600 and is opened to the group only after the owner is set;
    // fchmod also makes the final mode independent of the umask.
    vt::unique_fd fd(openat(dir.get(), leaf, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd) {
        if (!lq_own_fd(fd.get()) || fchmod(fd.get(), 0640) != 0)
            return nullptr;
    } else if (errno == EEXIST) {
        // O_TRUNC is left out on purpose: nothing is emptied until fstat has shown that the opened
        // object is a regular file.
        fd.reset(openat(dir.get(), leaf, O_RDWR | O_NOFOLLOW | O_CLOEXEC));
        if (!fd)
            return nullptr;
        if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
            // A successful fstat does not set errno, and the caller reports the failure through
            // strerror(errno), so a value is set here.
            errno = EINVAL;
            return nullptr;
        }
        if (ftruncate(fd.get(), 0) != 0)
            return nullptr;
    }
    dir.reset();
    if (!fd)
        return nullptr;
    // With fdopen the "w+" mode does not truncate, which is why the existing-file branch does it
    // itself. If fdopen fails, fd still owns the descriptor and closes it.
    FILE *f = fdopen(fd.get(), "w+");
    if (f != nullptr)
        fd.release(); // the stream has it
    return f;
}

// Writes the item's content into `out` (which it closes); a failed read
// removes the destination again.
core_error_code extract_into(lq_quarfile *item, vt::unique_file out, const char *destination, lq_restore_status *status)
{
    core_error_code rc = VT_OK;
    // The content begins after the fixed header and the variable-length metadata, so the offset
    // has to be computed for each item.
    if (fseek(item->stream, long(kItemHeaderSize + item->metadata_length), SEEK_SET) != 0) {
        status_message(status, strerror(errno));
        return VT_EFAULT;
    }
    unsigned char block[4096];
    size_t n;
    // The content is transformed in place block by block, so memory use does not grow with the
    // item. An item of 10000 bytes takes passes of 4096, 4096 and 1808.
    while ((n = fread(block, 1, sizeof block, item->stream)) > 0) {
        lq_scramble(block, n);
        if (fwrite(block, 1, n, out.get()) != n) {
            status_message(status, strerror(errno));
            rc = VT_EFAULT;
            break;
        }
    }
    // A zero return from fread means either end of file or an error, and only ferror tells them
    // apart. The error text is taken before the stream is closed, since closing could change
    // errno.
    if (rc == VT_OK && ferror(item->stream)) {
        status_message(status, strerror(errno));
        out.reset();
        unlink(destination);
        return VT_EFAULT;
    }
    // Buffered data may reach the disk only at fclose, so its result counts as a write result. An
    // earlier error keeps its own message. Releasing the pointer first prevents a second close.
    if (fclose(out.release()) != 0 && rc == VT_OK) {
        status_message(status, strerror(errno));
        rc = VT_EFAULT;
    }
    return rc;
}

// Where an item goes as a file; empty when it has no usable name.
std::string file_destination(libquar2_quarantine *q, lq_quarfile *item, const char *target,
                             std::vector<std::string> &parts, bool &refused)
{
    // Three outcomes reach the caller: an empty string for no name, a string with refused set for
    // an unusable name, and a string with matching parts for a usable one. The string serves
    // display and cleanup, while the file is opened from parts.
    refused = false;
    parts.clear();
    if (is_mail(item)) {
        // The name is built from the quarantine's name and the item id, not from mail content. A
        // quarantine called main and id 42 give main_42.eml.
        std::string name = std::string(q->name) + "_" + std::to_string((unsigned long long)item->id) + ".eml";
        parts.push_back(name);
        return std::string(target) + "/" + name;
    }
    const char *original = text_param(item, QPN_SZ_OFNAME);
    if (original == nullptr)
        return {};
    // The original name was the file's own path: a leading '/', "." and
    // empty parts say nothing, a ".." would leave the target.
    if (!vt::safe_relative_path(original, vt::relative_form::lenient, vt::kPlainName, &parts)) {
        // The path is still returned so that the callbacks can show which name was turned down;
        // restore_to_file stops on refused before it opens anything.
        refused = true;
        return std::string(target) + "/" + original;
    }
    return std::string(target) + "/" + original;
}

core_error_code restore_to_file(lq_quarfile *item, const char *target, const std::vector<std::string> &parts,
                                const std::string &destination, bool refused, lq_restore_status *status)
{
    if (refused) {
        status_message(status, VT_("The original name of this file cannot be used as a path"));
        return VT_EFAULT;
    }
    vt::unique_file out(open_below(target, parts));
    if (!out) {
        status_message(status, strerror(errno));
        return VT_EFAULT;
    }
    return extract_into(item, std::move(out), destination.c_str(), status);
}

// The slot is checked again under the index lock, because it may have been emptied or reused since
// the item was opened. The eight bytes read from the slot must still equal the id of the restored
// item. The data file is unlinked only after its slot is deleted.
void remove_after_restore(libquar2_quarantine *q, int32_t number, uint64_t id, const char *path)
{
    if (lq_index_lock_refresh(q) != VT_OK)
        return;
    unsigned char now[8];
    if (lq_index_read_at(q, number, 28, 8, now) == VT_OK && vt::get_le64(now) == id &&
        lq_slot_delete(q, number, nullptr) == VT_OK)
        unlink(path);
    lq_index_unlock(q);
}

void export_one(lq_quarfile *item, const char *mbox_path)
{
    time_t now = time(nullptr);
    char temp[] = "/tmp/vtquar_mbexp_XXXXXX";
    vt::unique_fd fd(mkstemp(temp));
    if (!fd)
        return;
    // The content goes to the temporary file through one stream (which
    // extract_into closes) and is read back through a second descriptor.
    vt::unique_fd keep(dup(fd.get()));
    vt::unique_file tmp(keep ? fdopen(fd.get(), "w+") : nullptr);
    if (tmp)
        fd.release();
    if (!tmp || extract_into(item, std::move(tmp), temp, nullptr) != VT_OK) {
        unlink(temp);
        return;
    }
    vt::unique_file in(fdopen(keep.get(), "r"));
    if (in)
        keep.release();
    // The mbox is opened only once extraction has succeeded, so an unreadable item adds nothing to
    // it. Append mode lets successive items collect in one file.
    vt::unique_file mbox(in ? fopen(mbox_path, "a") : nullptr);
    if (!in || !mbox) {
        unlink(temp);
        return;
    }
    // Duplicated descriptors share one file offset, which the writing left at the end of the file.
    // Without the rewind nothing would be read back.
    rewind(in.get());
    struct tm tm_now {};
    char when[64] = {};
    localtime_r(&now, &tm_now);
    asctime_r(&tm_now, when);
    char line[256];
    snprintf(line, sizeof line, "From %s %s", text_param(item, QPN_SZ_MAILFROM), when);
    // asctime_r ends its text with a newline, and the sender could contain one too. Cutting at the
    // first newline keeps the separator on a single line.
    line[strcspn(line, "\n")] = 0;
    fprintf(mbox.get(), "%s\n", line);
    char piece[256];
    bool line_start = true;
    while (fgets(piece, sizeof piece, in.get()) != nullptr) {
        // Leading '>' characters are skipped for the test only, so already quoted lines gain one
        // more: "From x" becomes ">From x", and ">From x" becomes ">>From x". This keeps the
        // quoting reversible.
        const char *p = piece;
        while (*p == '>')
            ++p;
        if (line_start && strncmp(p, "From ", 5) == 0)
            fprintf(mbox.get(), ">%s", piece);
        else
            fputs(piece, mbox.get());
        size_t n = strlen(piece);
        // Lines longer than 255 characters arrive in several pieces. Only a piece that follows a
        // newline starts a line, so "From " in the middle of a long line is not quoted.
        line_start = n > 0 && piece[n - 1] == '\n';
    }
    fputs("\n", mbox.get());
    mbox.reset();
    in.reset();
    unlink(temp);
}

} // namespace

core_error_code lq_quarfile_extract(lq_quarfile *item, const char *destination, lq_restore_status *status)
{
    if (item == nullptr || destination == nullptr)
        return VT_EFAULT;
    vt::unique_file out(lq_fopen_owned(destination, "w+"));
    if (!out) {
        status_message(status, strerror(errno));
        return VT_EFAULT;
    }
    return extract_into(item, std::move(out), destination, status);
}

extern "C" {

core_error_code libquar2_restore(libquar2_qdir *handle, const char *target, uint32_t selector, const void *pattern,
                                 uint32_t flags, libquar2_restore_callback before, libquar2_restore_callback after)
{
    if (!(flags & (VTQ_FILE | VTQ_SMTP)))
        return VT_EINVAL;
    if (target == nullptr)
        return VT_EFAULT;
    libquar2_quarantine *q = nullptr;
    std::vector<int32_t> numbers;
    core_error_code rc = lq_handle_items(handle, &q, numbers);
    if (rc != VT_OK)
        return rc;
    // One connection serves the whole run and is opened before any item is touched. Here target
    // names the server, whereas for files it is the base directory.
    smtp_session *session = nullptr;
    if (flags & VTQ_SMTP) {
        if ((rc = smtp_session_create(&session)) != VT_OK)
            return rc;
        if (smtp_session_connect(session, target) != VT_OK) {
            snprintf(q->message, sizeof q->message, "%s", smtp_session_message(session));
            smtp_session_destroy(session);
            return VT_EFAULT;
        }
    }
    rc = VT_OK;
    for (int32_t number : numbers) {
        lq_quarfile_ptr item(lq_quarfile_open(q, number, 1));
        if (!item)
            continue;
        if (!lq_item_selected(item.get(), selector, pattern))
            continue;
        bool mail = is_mail(item.get());
        std::vector<std::string> parts;
        bool refused = false;
        std::string destination;
        if (mail)
            destination = (flags & VTQ_FILE) ? file_destination(q, item.get(), target, parts, refused) : target;
        else if (!(flags & VTQ_SMTP))
            destination = file_destination(q, item.get(), target, parts, refused);
        // Items without envelope data cannot be resent. In a bulk selection they are passed over;
        // when a single item was asked for by id, the caller gets an error instead.
        if (!mail && (flags & VTQ_SMTP)) {
            if (selector == VTQ_SELECT_UNIQUE_ID) {
                snprintf(q->message, sizeof q->message, "%s",
                         VT_("Cannot resend this file (sender and/or recipient information missing)"));
                rc = VT_EFAULT;
                break;
            }
            continue;
        }
        if (destination.empty()) // a file item without its original name
            continue;
        lq_restore_status status{};
        status.path = item->path;
        // The callbacks get a pointer into a string that lives for this pass only, so they must
        // copy the path if they want to keep it.
        status.destination = const_cast<char *>(destination.c_str());
        if (before != nullptr)
            before(&status);
        core_error_code one;
        if (mail && (flags & VTQ_SMTP)) {
            one = smtp_session_send_item(session, item.get(), flags);
            snprintf(status.message, sizeof status.message, "%s", smtp_session_message(session));
        } else {
            one = restore_to_file(item.get(), target, parts, destination, refused, &status);
        }
        status.failed = one != VT_OK;
        if (after != nullptr)
            after(&status);
        // The first failure ends the run and its message is kept in the quarantine handle. Items
        // handled earlier stay restored, and removed where that applied.
        if (one != VT_OK) {
            snprintf(q->message, sizeof q->message, "%s", status.message);
            rc = VT_EFAULT;
            break;
        }
        // The quarantined copy is given up only after a successful restore or send, and stays when
        // VTQ_JUST_COPY is set.
        if (!(flags & VTQ_JUST_COPY))
            remove_after_restore(q, number, item->id, item->path);
        if (selector == VTQ_SELECT_UNIQUE_ID)
            break;
    }
    smtp_session_destroy(session);
    return rc;
}

// Restores listed items to files only and leaves them in the quarantine. A failed item does not
// stop the rest; failures are reported through the after callback, while the return value stays
// VT_OK.
core_error_code libquar2_restore_su(libquar2_qdir *handle, const char *target, const siduuid *list, int count,
                                    libquar2_restore_callback before, libquar2_restore_callback after)
{
    if (handle == nullptr || handle->quarantine == nullptr || target == nullptr)
        return VT_OK;
    libquar2_quarantine *q = handle->quarantine;
    for (int i = 0; list != nullptr && i < count; ++i) {
        lq_quarfile_ptr item(lq_quarfile_open(q, int32_t(list[i].sid), 1));
        // The sid picks the slot and the uuid confirms it, so a slot that now holds another item
        // is skipped.
        if (!item || item->id != list[i].uuid)
            continue;
        std::vector<std::string> parts;
        bool refused = false;
        std::string destination = file_destination(q, item.get(), target, parts, refused);
        if (!destination.empty()) {
            lq_restore_status status{};
            status.path = item->path;
            status.destination = const_cast<char *>(destination.c_str());
            if (before != nullptr)
                before(&status);
            status.failed = restore_to_file(item.get(), target, parts, destination, refused, &status) != VT_OK;
            if (after != nullptr)
                after(&status);
        }
    }
    return VT_OK;
}

core_error_code libquar2_export_mbox(libquar2_qdir *handle, const char *mbox_path, const char *const *uuids, int count)
{
    if (handle == nullptr || handle->quarantine == nullptr || mbox_path == nullptr || count < 0)
        return VT_EFAULT;
    std::vector<uint64_t> ids;
    try {
        // Negative counts were rejected above, so the conversion cannot wrap to a huge size. The
        // loop adds at most count entries and never needs to grow the vector again.
        ids.reserve(size_t(count));
    } catch (const std::bad_alloc &) {
        return VT_ENOMEM;
    }
    for (int i = 0; uuids != nullptr && i < count; ++i) {
        unsigned long long id = 0;
        if (uuids[i] != nullptr && sscanf(uuids[i], "%llu", &id) == 1)
            ids.push_back(id);
    }
    // binary_search below needs sorted ids. Since the loop runs over the stored items, an id given
    // twice still exports its item once.
    std::sort(ids.begin(), ids.end());
    libquar2_quarantine *q = nullptr;
    std::vector<int32_t> numbers;
    core_error_code rc = lq_handle_items(handle, &q, numbers);
    if (rc != VT_OK || ids.empty())
        return rc;
    for (int32_t number : numbers) {
        lq_quarfile_ptr item(lq_quarfile_open(q, number, 1));
        if (item && is_mail(item.get()) && std::binary_search(ids.begin(), ids.end(), item->id))
            export_one(item.get(), mbox_path);
    }
    return VT_OK;
}

core_error_code libquar2_export_mbox_su(libquar2_qdir *handle, const char *mbox_path, const siduuid *list, int count)
{
    if (handle == nullptr || handle->quarantine == nullptr || mbox_path == nullptr)
        return VT_OK;
    // This loop follows the caller's list, so items are appended in list order and a repeated
    // entry is appended again.
    for (int i = 0; list != nullptr && i < count; ++i) {
        lq_quarfile_ptr item(lq_quarfile_open(handle->quarantine, int32_t(list[i].sid), 1));
        if (item && item->id == list[i].uuid && is_mail(item.get()))
            export_one(item.get(), mbox_path);
    }
    return VT_OK;
}

} // extern "C"
