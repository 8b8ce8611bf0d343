// Statistics files: a 1064-byte header (magic, column count, sixteen column
// names, time of the last row, mode) followed by rows of sixteen 32-bit
// counters, all little-endian, one row per 300-second interval.
#include <vtux/install.h>
#include <vtux/stats.h>

#include "core/base/byte_order.h"
#include "core/base/full_io.h"
#include "core/base/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <vector>

namespace {

using vt::get_le32;
using vt::get_le64;
using vt::put_le32;
using vt::put_le64;

// Keeps named 32-bit counters in a file of fixed-size rows, with the column names, time of the
// last row and mode in a header. Opening creates or checks the header, lets a writer add rows for
// missed intervals, and loads the last row into the handle's current values. Setting a value
// changes only the handle, and libstats_write_stats turns the current values into one new row.
// Reading returns the newest rows, one array per requested name. File-changing steps run under
// Locked, whose `ok` must be checked first; helpers such as load_locked and append_row expect
// their caller to hold it.
constexpr unsigned char kMagic[LIBSTATS_MAGIC_SIZE] = {0xE7, 0,   'V', 'T', 'S', 'F', 'F',
                                                      'S',  'T', 'V', 0,   0x7E, 0};
// The fields lie back to back: sixteen names of 64 bytes run from 24 to 1048, the 64-bit time ends
// at 1056 and the 32-bit mode at 1060. The last four of the 1064 bytes stay zero.
constexpr size_t kCountOffset = 16;
constexpr size_t kReservedOffset = 20;
constexpr size_t kNamesOffset = 24;
constexpr size_t kTimeOffset = 1048;
constexpr size_t kModeOffset = 1056;

// The product user and group, looked up once per process.
struct ProductIds {
    // -1 marks an id that was not found; libstats_file_open refuses to go on with it.
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
};

const ProductIds &product_ids()
{
    static ProductIds ids;
    static std::once_flag once;
    // A failed lookup is remembered as well, so a process that found no product user keeps failing
    // until it is restarted.
    std::call_once(once, [] {
        ids.uid = vtuid(nullptr, 0);
        ids.gid = vtgid(nullptr, 0);
    });
    return ids;
}

// Cuts the name to 63 bytes and fills the rest of the slot with zeros, so the slot is always
// terminated and no stray memory reaches the file. Names that share their first 63 bytes become
// the same column.
void copy_name(char *slot, const char *name)
{
    memset(slot, 0, LIBSTATS_NAME_SIZE);
    size_t n = strnlen(name, LIBSTATS_NAME_SIZE - 1);
    memcpy(slot, name, n);
}

// Time and mode come from the handle, so both must be set before this is called. `count` may not
// exceed sixteen, or the names would run into the time field.
void encode_header(const libstats_handle *h, const char (*names)[LIBSTATS_NAME_SIZE], uint32_t count,
                   unsigned char *out)
{
    memset(out, 0, LIBSTATS_HEADER_SIZE);
    memcpy(out, kMagic, sizeof kMagic);
    put_le32(out + kCountOffset, count);
    for (uint32_t i = 0; i < count; i++)
        memcpy(out + kNamesOffset + i * LIBSTATS_NAME_SIZE, names[i], LIBSTATS_NAME_SIZE);
    put_le64(out + kTimeOffset, static_cast<uint64_t>(h->last_time));
    put_le32(out + kModeOffset, h->mode);
}

void encode_row(const uint32_t *counters, unsigned char *out)
{
    // All sixteen slots are written whatever the column count, which keeps rows equally long and
    // lets a column be added without rewriting the file.
    for (int i = 0; i < LIBSTATS_MAX_COLUMNS; i++)
        put_le32(out + 4 * i, counters[i]);
}

void decode_row(const unsigned char *in, uint32_t *counters)
{
    for (int i = 0; i < LIBSTATS_MAX_COLUMNS; i++)
        counters[i] = get_le32(in + 4 * i);
}

// The entries point at the names inside the handle and remember each one's place in a row. Columns
// "mem", "cpu" give the index cpu→1, mem→0. It must be rebuilt whenever columns change, because
// find_column searches it by halves.
void build_index(libstats_handle *h)
{
    h->index_size = h->column_count;
    for (uint32_t i = 0; i < h->column_count; i++)
        h->index[i] = {h->columns[i], i};
    std::sort(h->index, h->index + h->index_size, [](const libstats_index_entry &a, const libstats_index_entry &b) {
        return strcmp(a.name, b.name) < 0;
    });
}

int find_column(const libstats_handle *h, const char *name)
{
    char key[LIBSTATS_NAME_SIZE];
    // The sought name is cut the same way as the stored ones, so a name over 63 bytes still finds
    // its column.
    copy_name(key, name);
    auto end = h->index + h->index_size;
    auto it = std::lower_bound(h->index, end, key,
                               [](const libstats_index_entry &e, const char *k) { return strcmp(e.name, k) < 0; });
    if (it == end || strcmp(it->name, key) != 0)
        return -1;
    return static_cast<int>(it->column);
}

// Rows and the offset past the last complete one, from the file's size.
bool count_rows(libstats_handle *h)
{
    struct stat st {};
    if (fstat(h->fd, &st) != 0)
        return false;
    // A file of 1266 bytes has 202 after the header: three rows of 64 and 10 left over, so
    // rows_end is 1256. A file no longer than the header has no rows, and rows_end is 1064.
    int64_t body = st.st_size > LIBSTATS_HEADER_SIZE ? st.st_size - LIBSTATS_HEADER_SIZE : 0;
    h->row_count = static_cast<uint32_t>(body / LIBSTATS_ROW_SIZE);
    h->rows_end = LIBSTATS_HEADER_SIZE + static_cast<int64_t>(h->row_count) * LIBSTATS_ROW_SIZE;
    return true;
}

// A handle opened read-only cannot hold the fcntl write lock; its threads
// are serialised by a process-wide mutex instead, and the writers' locked
// updates never leave a complete row half written.
std::mutex readonly_mutex;

// If the flags cannot be read, the descriptor counts as writable and the record lock is tried.
bool is_readonly(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_ACCMODE) == O_RDONLY;
}

struct Locked {
    libstats_handle *h;
    bool readonly;
    bool ok;
    // The kind of lock is decided once and kept, so the destructor releases the same one that was
    // taken. Neither failure nor success is thrown; `ok` carries it.
    explicit Locked(libstats_handle *handle) : h(handle), readonly(is_readonly(handle->fd))
    {
        if (readonly) {
            readonly_mutex.lock();
            ok = true;
        } else {
            ok = lq_reclock_acquire(handle->lock) == 0;
        }
    }
    ~Locked()
    {
        if (readonly)
            readonly_mutex.unlock();
        else if (ok)
            lq_reclock_release(h->lock);
    }
    Locked(const Locked &) = delete;
    Locked &operator=(const Locked &) = delete;
};

// Writes at the very end of the file, not at rows_end, so a partial row must have been cut off
// beforehand. It neither syncs nor updates row_count and rows_end; load_locked does both after its
// loop.
bool append_row(libstats_handle *h, const uint32_t *counters, int64_t stamp)
{
    unsigned char row[LIBSTATS_ROW_SIZE];
    encode_row(counters, row);
    struct stat st {};
    if (fstat(h->fd, &st) != 0 || !vt::pwrite_full(h->fd, row, sizeof row, st.st_size))
        return false;
    unsigned char t[8];
    put_le64(t, static_cast<uint64_t>(stamp));
    if (!vt::pwrite_full(h->fd, t, sizeof t, kTimeOffset))
        return false;
    h->last_time = stamp;
    return true;
}

// Works on a handle at any stage of opening, since null members and a negative descriptor are
// skipped. The lock goes before the descriptor it was made on.
void free_handle(libstats_handle *h)
{
    if (h == nullptr)
        return;
    if (h->lock != nullptr)
        lq_reclock_destroy(h->lock);
    if (h->fd >= 0)
        close(h->fd);
    free(h->path);
    free(h);
}

core_error_code open_file(libstats_handle *h, int create)
{
    // The statistics folder may belong to the product user while the writer
    // runs as root: a link at the name is never followed, a new file is made
    // with O_EXCL, and owner and mode are set through the checked descriptor
    // (0644 whatever the umask: readers share the file).
    if (create) {
        const ProductIds &ids = product_ids();
        h->fd = vt::open_or_create_plain(h->path, O_RDWR, 0644, ids.uid, ids.gid);
        return h->fd < 0 ? VT_EFAULT : VT_OK;
    }
    // Read and write access is tried first even for a reader, because the record lock needs a
    // writable descriptor. Only a lack of permission or a read-only file system leads to the
    // second try, and Locked then uses the mutex.
    h->fd = vt::open_existing_plain(h->path, O_RDWR);
    if (h->fd < 0 && (errno == EACCES || errno == EROFS))
        h->fd = vt::open_existing_plain(h->path, O_RDONLY);
    return h->fd < 0 ? VT_EFAULT : VT_OK;
}

// Steps after the lock is taken; the lock is released by the caller.
core_error_code load_locked(libstats_handle *h, int create)
{
    struct stat st {};
    if (fstat(h->fd, &st) != 0)
        return VT_EFAULT;
    unsigned char header[LIBSTATS_HEADER_SIZE];
    // An empty file gets its header here whether or not `create` is set. The time 0 means that no
    // row has been written, so a later opening does not fill in rows back to 1970.
    if (st.st_size == 0) {
        h->last_time = 0;
        h->column_count = h->given_count;
        memcpy(h->columns, h->given, sizeof h->columns);
        encode_header(h, h->columns, h->column_count, header);
        if (!vt::pwrite_full(h->fd, header, sizeof header, 0) || fsync(h->fd) != 0)
            return VT_EFAULT;
    } else {
        if (create && st.st_size > LIBSTATS_HEADER_SIZE) {
            // Brings the end of the file back to a row boundary for append_row: of 1266 bytes, 202
            // % 64 = 10 are cut, leaving 1256.
            off_t partial = (st.st_size - LIBSTATS_HEADER_SIZE) % LIBSTATS_ROW_SIZE;
            if (partial != 0 && ftruncate(h->fd, st.st_size - partial) != 0)
                return VT_EFAULT;
        }
        // A file shorter than the header fails the read. The column count is checked before use
        // because it bounds the loop over the sixteen-slot arrays.
        if (!vt::pread_full(h->fd, header, sizeof header, 0) || memcmp(header, kMagic, sizeof kMagic) != 0 ||
            get_le32(header + kReservedOffset) != 0 || get_le32(header + kCountOffset) > LIBSTATS_MAX_COLUMNS)
            return VT_EFAULT;
        h->column_count = get_le32(header + kCountOffset);
        for (uint32_t i = 0; i < h->column_count; i++) {
            memcpy(h->columns[i], header + kNamesOffset + i * LIBSTATS_NAME_SIZE, LIBSTATS_NAME_SIZE);
            // The bytes come from the file and might lack an end, which strcmp in the index relies
            // on.
            h->columns[i][LIBSTATS_NAME_SIZE - 1] = '\0';
        }
        // For an existing file, the mode and column names stored in it replace those given by the
        // caller.
        h->mode = get_le32(header + kModeOffset);
        h->last_time = static_cast<int64_t>(get_le64(header + kTimeOffset));
        if (!count_rows(h))
            return VT_EFAULT;
        // Rows for the intervals nobody recorded: the last values carried
        // over, or zero rows for counters per interval. Only a writer fills.
        int64_t now = time(nullptr);
        // If the clock was set back to before the last row, nothing is filled in.
        if (create && h->last_time != 0 && h->last_time < now) {
            // Only whole intervals count: 1000 seconds since the last row give 1000 / 300 = 3
            // rows.
            int64_t gaps = (now - h->last_time) / LIBSTATS_INTERVAL;
            uint32_t row[LIBSTATS_MAX_COLUMNS] = {};
            if (gaps > 0 && h->mode == LIBSTATS_MODE_CARRY && h->row_count > 0) {
                unsigned char raw[LIBSTATS_ROW_SIZE];
                if (!vt::pread_full(h->fd, raw, sizeof raw, h->rows_end - LIBSTATS_ROW_SIZE))
                    return VT_EFAULT;
                decode_row(raw, row);
            }
            // A file left alone for years must not grow without bound: one
            // day of rows is the most a reopening fills in.
            gaps = std::min<int64_t>(gaps, 24 * 3600 / LIBSTATS_INTERVAL);
            for (int64_t i = 0; i < gaps; i++)
                if (!append_row(h, row, now))
                    return VT_EFAULT;
            if (gaps > 0 && fsync(h->fd) != 0)
                return VT_EFAULT;
        }
    }
    build_index(h);
    // Counted again because the rows just filled in are not yet in row_count and rows_end.
    if (!count_rows(h))
        return VT_EFAULT;
    memset(h->current, 0, sizeof h->current);
    // The current values start from the last row, so a counter that is not set before the next
    // libstats_write_stats repeats its old value.
    if (h->row_count > 0) {
        unsigned char raw[LIBSTATS_ROW_SIZE];
        if (!vt::pread_full(h->fd, raw, sizeof raw, h->rows_end - LIBSTATS_ROW_SIZE))
            return VT_EFAULT;
        decode_row(raw, h->current);
    }
    return VT_OK;
}

} // namespace

extern "C" {

core_error_code libstats_file_open(libstats_handle **handle, const char *path, uint32_t mode, int create, ...)
{
    if (handle == nullptr || path == nullptr)
        return VT_EFAULT;
    *handle = nullptr;
    const ProductIds &ids = product_ids();
    if (ids.uid == static_cast<uid_t>(-1) || ids.gid == static_cast<gid_t>(-1))
        return static_cast<core_error_code>(-1);
    auto *h = static_cast<libstats_handle *>(calloc(1, sizeof(libstats_handle)));
    if (h == nullptr)
        return VT_ENOMEM;
    // The zero left by calloc would be a valid descriptor, and free_handle would close it on an
    // early failure.
    h->fd = -1;
    h->mode = mode;
    h->path = strdup(path);
    if (h->path == nullptr) {
        free_handle(h);
        return VT_ENOMEM;
    }
    va_list ap;
    va_start(ap, create);
    // The names must end with a null pointer of type char pointer, even when sixteen are given,
    // because the loop fetches one more argument after storing the last. Further names are
    // ignored.
    for (const char *name = va_arg(ap, const char *); name != nullptr && h->given_count < LIBSTATS_MAX_COLUMNS;
         name = va_arg(ap, const char *))
        copy_name(h->given[h->given_count++], name);
    va_end(ap);

    core_error_code rc = open_file(h, create);
    if (rc == VT_OK && lq_reclock_create(&h->lock, h->fd, 0, LIBSTATS_HEADER_SIZE) != 0)
        rc = VT_EFAULT;
    if (rc == VT_OK) {
        // The inner block releases the lock before free_handle below can destroy it.
        Locked lock(h);
        rc = lock.ok ? load_locked(h, create) : VT_EFAULT;
    }
    if (rc != VT_OK) {
        free_handle(h);
        return rc;
    }
    *handle = h;
    return VT_OK;
}

// Writes nothing, so values set since the last libstats_write_stats are lost. A null handle is
// accepted.
core_error_code libstats_file_close(libstats_handle *handle)
{
    free_handle(handle);
    return VT_OK;
}

// Adds the column after the existing ones, so the places of the others in old rows stay valid, and
// rewrites the header at once. A full table gives VT_ENOMEM, a name already present VT_EFAULT.
core_error_code libstats_add_column(libstats_handle *handle, const char *name)
{
    if (handle == nullptr || name == nullptr)
        return VT_EFAULT;
    Locked lock(handle);
    if (!lock.ok)
        return VT_EFAULT;
    if (handle->column_count >= LIBSTATS_MAX_COLUMNS)
        return VT_ENOMEM;
    if (find_column(handle, name) >= 0)
        return VT_EFAULT;
    copy_name(handle->columns[handle->column_count++], name);
    build_index(handle);
    unsigned char header[LIBSTATS_HEADER_SIZE];
    encode_header(handle, handle->columns, handle->column_count, header);
    if (!vt::pwrite_full(handle->fd, header, sizeof header, 0) || fsync(handle->fd) != 0)
        return VT_EFAULT;
    return VT_OK;
}

// Changes the handle alone and takes no lock; the value reaches the file with the next
// libstats_write_stats.
core_error_code libstats_set_current(libstats_handle *handle, const char *name, uint32_t value)
{
    if (handle == nullptr || name == nullptr)
        return VT_EFAULT;
    int column = find_column(handle, name);
    if (column < 0)
        return VT_ENOENT;
    handle->current[column] = value;
    return VT_OK;
}

core_error_code libstats_get_current(libstats_handle *handle, const char *name, uint32_t *value)
{
    if (handle == nullptr || name == nullptr || value == nullptr)
        return VT_EFAULT;
    int column = find_column(handle, name);
    if (column < 0)
        return VT_ENOENT;
    *value = handle->current[column];
    return VT_OK;
}

// Appends the current values as one row and then stamps the header. The values are not reset
// afterwards, so the next row repeats whatever the caller does not set again.
core_error_code libstats_write_stats(libstats_handle *handle)
{
    if (handle == nullptr)
        return VT_EFAULT;
    Locked lock(handle);
    if (!lock.ok)
        return VT_EFAULT;
    // The row goes where the last complete one ends, so that a partial row
    // left by a failed write is overwritten rather than shifting the rest.
    if (!count_rows(handle))
        return VT_EFAULT;
    unsigned char row[LIBSTATS_ROW_SIZE];
    encode_row(handle->current, row);
    if (!vt::pwrite_full(handle->fd, row, sizeof row, handle->rows_end))
        return VT_EFAULT;
    int64_t now = time(nullptr);
    unsigned char t[8];
    put_le64(t, static_cast<uint64_t>(now));
    if (!vt::pwrite_full(handle->fd, t, sizeof t, kTimeOffset))
        return VT_EFAULT;
    handle->last_time = now;
    // Takes the new row into row_count and rows_end, which libstats_read_stats relies on.
    if (!count_rows(handle) || fsync(handle->fd) != 0)
        return VT_EFAULT;
    return VT_OK;
}

// The arrays start out as zeros, which libstats_read_stats uses for rows and columns it cannot
// fill. Counts of zero still allocate one element, since calloc may answer a zero size with null,
// which would look like a failure.
core_error_code libstats_alloc_stats(uint32_t ***result, uint32_t array_count, uint32_t row_count)
{
    if (result == nullptr)
        return VT_EFAULT;
    *result = nullptr;
    auto **arrays = static_cast<uint32_t **>(calloc(array_count ? array_count : 1, sizeof(uint32_t *)));
    if (arrays == nullptr)
        return VT_ENOMEM;
    for (uint32_t i = 0; i < array_count; i++) {
        arrays[i] = static_cast<uint32_t *>(calloc(row_count ? row_count : 1, sizeof(uint32_t)));
        if (arrays[i] == nullptr) {
            // Only the first i arrays exist at this point, so only those are freed.
            libstats_free_stats(arrays, i);
            return VT_ENOMEM;
        }
    }
    *result = arrays;
    return VT_OK;
}

// `array_count` must be the number of arrays that were allocated; a larger one would read past the
// list.
void libstats_free_stats(uint32_t **arrays, uint32_t array_count)
{
    if (arrays == nullptr)
        return;
    for (uint32_t i = 0; i < array_count; i++)
        free(arrays[i]);
    free(arrays);
}

core_error_code libstats_read_stats(libstats_handle *handle, const char **names, uint32_t name_count,
                                    uint32_t row_count, uint32_t ***result)
{
    if (handle == nullptr || result == nullptr || (names == nullptr && name_count > 0))
        return VT_EFAULT;
    // The result never has more than sixteen arrays, and that lower count is the one to pass to
    // libstats_free_stats.
    name_count = std::min<uint32_t>(name_count, LIBSTATS_MAX_COLUMNS);
    core_error_code rc = libstats_alloc_stats(result, name_count, row_count);
    if (rc != VT_OK)
        return rc;
    uint32_t rows = 0;
    int64_t end = 0;
    {
        Locked lock(handle);
        if (!lock.ok) {
            libstats_free_stats(*result, name_count);
            *result = nullptr;
            return VT_EFAULT;
        }
        // Taken as the handle last counted them, at opening or at its last write; rows that
        // another handle has appended since are not seen. The lock covers only this copy, as
        // complete rows are not rewritten afterwards.
        rows = handle->row_count;
        end = handle->rows_end;
    }
    uint32_t take = std::min(rows, row_count);
    int columns[LIBSTATS_MAX_COLUMNS];
    // An unknown or null name is no error; its array stays all zeros.
    for (uint32_t i = 0; i < name_count; i++)
        columns[i] = names[i] != nullptr ? find_column(handle, names[i]) : -1;
    // Starts at the oldest wanted row: with 10 rows in the file and 5 asked for, that is 5 × 64 =
    // 320 bytes before the end.
    int64_t offset = end - static_cast<int64_t>(take) * LIBSTATS_ROW_SIZE;
    // Rows are read a block at a time: a chart of three years reads 315 360.
    constexpr uint32_t kBlockRows = 1024;
    std::vector<unsigned char> block;
    // Caught here so that the C caller gets an error code instead of an exception.
    try {
        block.resize(static_cast<size_t>(std::min(take, kBlockRows)) * LIBSTATS_ROW_SIZE);
    } catch (const std::bad_alloc &) {
        libstats_free_stats(*result, name_count);
        *result = nullptr;
        return VT_ENOMEM;
    }
    for (uint32_t first = 0; first < take; first += kBlockRows) {
        // The last block may be shorter: 2500 rows are read as 1024, 1024 and 452.
        const uint32_t n = std::min(kBlockRows, take - first);
        if (!vt::pread_full(handle->fd, block.data(), static_cast<size_t>(n) * LIBSTATS_ROW_SIZE,
                              offset + static_cast<int64_t>(first) * LIBSTATS_ROW_SIZE)) {
            libstats_free_stats(*result, name_count);
            *result = nullptr;
            return VT_EFAULT;
        }
        for (uint32_t r = 0; r < n; r++) {
            uint32_t counters[LIBSTATS_MAX_COLUMNS];
            decode_row(block.data() + static_cast<size_t>(r) * LIBSTATS_ROW_SIZE, counters);
            // Rows are aligned to the end of the arrays, newest last. With 3 rows in the file and
            // 5 asked for, they land in places 2 to 4, and places 0 and 1 stay zero.
            for (uint32_t i = 0; i < name_count; i++)
                if (columns[i] >= 0)
                    (*result)[i][row_count - take + first + r] = counters[columns[i]];
        }
    }
    return VT_OK;
}

} // extern "C"
