// Virtual files. Every call re-positions the underlying FILE at the stream's
// own position first, so several windows over one FILE can be used in turn.
#include <vtux/vfile.h>

#include "scripting/vfile/vt_fail.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

using vt_fail::fail;
using vt_fail::fail_system;

namespace {

// Size of a memory stream's first buffer and the unit to which growth is rounded.
constexpr uint64_t kMemoryStep = 4096;

bool has_limit(const VFILE *vf)
{
    return vf->size_limit != VFILE_NO_LIMIT;
}

VFILE *new_vfile()
{
    // Zeroed memory gives a valid start: position and window start 0, no FILE, no buffer, no
    // flags. The open functions set only what differs.
    auto *vf = static_cast<VFILE *>(calloc(1, sizeof(VFILE)));
    if (vf == nullptr)
        fail(VT_ENOMEM);
    return vf;
}

// Length of the stream behind a FILE, leaving the FILE at offset 0.
int file_length(FILE *file, uint64_t *length)
{
    if (fseeko(file, 0, SEEK_END) != 0)
        return fail_system();
    off_t end = ftello(file);
    if (end < 0 || fseeko(file, 0, SEEK_SET) != 0)
        return fail_system();
    *length = static_cast<uint64_t>(end);
    return 0;
}

// Takes the position back from the FILE after a transfer.
int sync_position(VFILE *vf)
{
    // The FILE counts from its own start and the stream from its window, so FILE offset 150 in a
    // window starting at 100 becomes position 50. Asking the FILE keeps the position right after
    // short transfers too.
    off_t at = ftello(vf->file);
    if (at < 0)
        return fail_system();
    vf->position = static_cast<uint64_t>(at) - vf->window_start;
    return 0;
}

// Grows a memory buffer until it holds `needed` bytes: to twice its size at
// least, so that a stream filled piece by piece copies each byte a bounded
// number of times in all (growing by what each piece needs copied the whole
// buffer again for every piece: quadratic in the pieces), in 4096-byte
// steps, and never past the stream's size limit.
int reserve(VFILE *vf, uint64_t needed)
{
    if (vf->capacity >= needed)
        return 0;
    // Keeps the rounding below from wrapping around and yielding a capacity that is too small.
    if (needed > SIZE_MAX - kMemoryStep)
        return fail(VT_ENOMEM);
    const uint64_t doubled = vf->capacity > SIZE_MAX / 2 ? SIZE_MAX : vf->capacity * 2;
    // From a capacity of 4096, a need of 5000 gives 8192 either way, while a need of 100000 gives
    // 102400 because the rounded need exceeds the doubled size.
    uint64_t capacity = std::max(doubled, (needed + kMemoryStep - 1) / kMemoryStep * kMemoryStep);
    // vfwrite has already refused anything beyond the limit, so the buffer ends at the limit
    // itself, even when that is no multiple of 4096.
    if (has_limit(vf) && capacity > vf->size_limit)
        capacity = std::max(needed, vf->size_limit);
    // A failed realloc leaves the old block valid, so the stream keeps its buffer and capacity
    // until the result has been checked. After vfdetachbuffer the pointer is null and this acts as
    // a plain allocation.
    void *grown = realloc(vf->buffer, static_cast<size_t>(capacity));
    if (grown == nullptr)
        return fail(VT_ENOMEM);
    vf->buffer = static_cast<unsigned char *>(grown);
    vf->capacity = capacity;
    return 0;
}

} // namespace

extern "C" {

// Presents the whole FILE as a stream, with its current length as size and no limit, so that
// writes can extend it. The FILE is moved to offset 0. When this fails the FILE still belongs to
// the caller, even with own set.
VT_EXPORT VFILE *vfopen(FILE *file, int own)
{
    if (file == nullptr) {
        fail(VT_EINVAL);
        return nullptr;
    }
    uint64_t length = 0;
    if (file_length(file, &length) != 0)
        return nullptr;
    VFILE *vf = new_vfile();
    if (vf == nullptr)
        return nullptr;
    vf->file = file;
    vf->size_limit = VFILE_NO_LIMIT;
    vf->size = length;
    vf->flags = own ? VFILE_FLAG_OWNS_FILE : 0;
    return vf;
}

VT_EXPORT VFILE *vffopen(const char *path, const char *mode)
{
    if (path == nullptr || mode == nullptr) {
        fail(VT_EINVAL);
        return nullptr;
    }
    FILE *file = fopen64(path, mode);
    if (file == nullptr) {
        fail_system();
        return nullptr;
    }
    VFILE *vf = vfopen(file, 1);
    // vfopen takes ownership only on success, so the FILE opened here has to be closed here.
    if (vf == nullptr)
        fclose(file);
    return vf;
}

// Opens a window beginning at `start`. The FILE is neither moved nor measured: a limited window
// takes its limit as its size at once, while an unlimited one starts at size 0 and grows with what
// is written.
VT_EXPORT VFILE *vfoverlay(FILE *file, uint64_t start, uint64_t limit, int own)
{
    if (file == nullptr) {
        fail(VT_EINVAL);
        return nullptr;
    }
    VFILE *vf = new_vfile();
    if (vf == nullptr)
        return nullptr;
    vf->file = file;
    vf->window_start = start;
    vf->size_limit = limit;
    vf->size = limit != VFILE_NO_LIMIT ? limit : 0;
    vf->flags = own ? VFILE_FLAG_OWNS_FILE : 0;
    return vf;
}

// A window at the current end of the file. It carries no limit, so that
// what is written to it is appended to the file.
VT_EXPORT VFILE *vfappend(FILE *file, int own)
{
    if (file == nullptr) {
        fail(VT_EINVAL);
        return nullptr;
    }
    // The caller's offset is saved and put back after the end has been measured, so opening the
    // window does not disturb other use of the FILE.
    off_t saved = ftello(file);
    if (saved < 0 || fseeko(file, 0, SEEK_END) != 0) {
        fail_system();
        return nullptr;
    }
    off_t end = ftello(file);
    if (end < 0 || fseeko(file, saved, SEEK_SET) != 0) {
        fail_system();
        return nullptr;
    }
    return vfoverlay(file, static_cast<uint64_t>(end), VFILE_NO_LIMIT, own);
}

VT_EXPORT VFILE *vfmopen(uint64_t limit)
{
    VFILE *vf = new_vfile();
    if (vf == nullptr)
        return nullptr;
    // The first step is allocated at once, even for a smaller limit; vfwrite enforces the limit,
    // not the capacity.
    vf->buffer = static_cast<unsigned char *>(malloc(kMemoryStep));
    if (vf->buffer == nullptr) {
        free(vf);
        fail(VT_ENOMEM);
        return nullptr;
    }
    vf->capacity = kMemoryStep;
    vf->size_limit = limit;
    return vf;
}

// Reads from memory that stays the caller's and must outlive the stream. A null pointer is
// accepted only together with length 0.
VFILE *vfmopen_borrowed(const void *data, uint64_t n)
{
    if (data == nullptr && n != 0) {
        fail(VT_EINVAL);
        return nullptr;
    }
    VFILE *vf = new_vfile();
    if (vf == nullptr)
        return nullptr;
    // Dropping const is acceptable only because of the borrowed flag below: with it vfwrite and
    // vfdetachbuffer refuse the stream, and vfclose does not free the buffer.
    vf->buffer = static_cast<unsigned char *>(const_cast<void *>(data));
    vf->size_limit = n;
    vf->size = n;
    vf->capacity = n;
    vf->flags = VFILE_FLAG_BORROWED_BUFFER;
    return vf;
}

// Releases the stream even when closing the FILE fails, so the pointer must not be used again
// whatever the result. Null counts as already closed.
VT_EXPORT int vfclose(VFILE *vf)
{
    if (vf == nullptr)
        return 0;
    int result = 0;
    // A FILE that is not owned stays open and is left to the caller.
    if (vf->file != nullptr && (vf->flags & VFILE_FLAG_OWNS_FILE) && fclose(vf->file) != 0)
        result = fail_system();
    if (!(vf->flags & VFILE_FLAG_BORROWED_BUFFER))
        free(vf->buffer);
    free(vf);
    return result;
}

VT_EXPORT int vfflush(VFILE *vf)
{
    if (vf == nullptr)
        return fail(VT_EINVAL);
    if (vf->file != nullptr && fflush(vf->file) != 0)
        return fail_system();
    return 0;
}

// Moves to a position from 0 to the size, the end included. The refusals come before the position
// is touched, so a rejected seek leaves it as it was. vfread and vfwrite also call this with the
// current position, to bring a shared FILE back to this stream's place.
VT_EXPORT int vfseek(VFILE *vf, int64_t offset, int whence)
{
    if (vf == nullptr || whence < SEEK_SET || whence > SEEK_END)
        return fail(VT_EINVAL);
    if (has_limit(vf) && offset > 0 && static_cast<uint64_t>(offset) > vf->size_limit)
        return fail(VT_EINVAL);
    // 128 bits hold the sum or difference of a 64-bit position and a 64-bit offset without
    // overflow, so the range check below sees the true target.
    __int128 target = 0;
    switch (whence) {
    case SEEK_SET: target = offset; break;
    case SEEK_CUR: target = static_cast<__int128>(vf->position) + offset; break;
    default: target = static_cast<__int128>(vf->size) - offset; break; // counts back from the end
    }
    if (target < 0 || target > static_cast<__int128>(vf->size))
        return fail(VT_EINVAL);
    if (vf->file == nullptr) {
        vf->position = static_cast<uint64_t>(target);
        return 0;
    }
    uint64_t absolute = vf->window_start + static_cast<uint64_t>(target);
    // The FILE offset is signed, so a larger value must be refused before the cast would turn it
    // negative.
    if (absolute > static_cast<uint64_t>(INT64_MAX))
        return fail(VT_EINVAL);
    if (fseeko(vf->file, static_cast<off_t>(absolute), SEEK_SET) != 0)
        return fail_system();
    return sync_position(vf);
}

VT_EXPORT int64_t vfwrite(const void *data, size_t item_size, size_t count, VFILE *vf)
{
    if (data == nullptr || item_size == 0 || count == 0 || vf == nullptr ||
        (vf->flags & VFILE_FLAG_BORROWED_BUFFER))
        return fail(VT_EINVAL);
    // Rejects a product of item size and count that would wrap around, before it is used as a
    // length.
    if (count > SIZE_MAX / item_size)
        return fail(VT_EINVAL);
    // Puts the FILE at this stream's position, as another window may have moved it. The seek also
    // satisfies C's rule that a positioning call must stand between reading and writing the same
    // FILE.
    if (vfseek(vf, static_cast<int64_t>(vf->position), SEEK_SET) != 0)
        return -1;
    uint64_t length = static_cast<uint64_t>(item_size) * count;
    // Comparing with the remaining room avoids an overflow in position plus length. At position 10
    // with limit 10 no room is left, so one more byte is refused; a write is never shortened to
    // fit.
    if (has_limit(vf) && (vf->position > vf->size_limit || length > vf->size_limit - vf->position))
        return fail(VT_ENOSPC);

    int64_t result = 0;
    if (vf->file != nullptr) {
        size_t written = fwrite(data, item_size, count, vf->file);
        if (written < count) {
            fail_system();
            // The error flag of a FILE is sticky. Left set, it would make a later vfread, which
            // tests it, report a failure that was not its own.
            clearerr(vf->file);
            result = -1;
        } else {
            result = static_cast<int64_t>(written);
        }
        // Done after a failed write too: the position moves past the bytes that did go out, and
        // the size below follows, while the result stays -1.
        if (sync_position(vf) != 0)
            return -1;
    } else {
        // This may move the buffer, so the copy address is computed only afterwards.
        if (reserve(vf, vf->position + length) != 0)
            return -1;
        memcpy(vf->buffer + vf->position, data, static_cast<size_t>(length));
        vf->position += length;
        result = static_cast<int64_t>(length);
    }
    // The size only grows: overwriting the middle of a stream leaves it unchanged.
    if (vf->position > vf->size)
        vf->size = vf->position;
    return result;
}

VT_EXPORT int64_t vfread(void *buffer, size_t item_size, size_t count, VFILE *vf)
{
    if (buffer == nullptr || item_size == 0 || count == 0 || vf == nullptr)
        return fail(VT_EINVAL);
    if (count > SIZE_MAX / item_size)
        return fail(VT_EINVAL);
    // Besides placing the FILE, this refuses a position beyond the size, as is left behind when
    // vfdetachbuffer empties a stream that was not rewound.
    if (vfseek(vf, static_cast<int64_t>(vf->position), SEEK_SET) != 0)
        return -1;
    // At the limit a read gives 0, the normal end of the stream, and not an error.
    if (has_limit(vf) && vf->position >= vf->size_limit)
        return 0;

    if (vf->file == nullptr) {
        uint64_t wanted = static_cast<uint64_t>(item_size) * count;
        // Cannot go negative, because the seek above made sure that the position is at most the
        // size.
        uint64_t left = vf->size - vf->position;
        uint64_t n = wanted < left ? wanted : left;
        // An empty stream may have a null buffer, which must not be given to memcpy even for 0
        // bytes.
        if (n != 0)
            memcpy(buffer, vf->buffer + vf->position, static_cast<size_t>(n));
        vf->position += n;
        return static_cast<int64_t>(n);
    }

    size_t got = 0;
    int64_t result = 0;
    if (!has_limit(vf)) {
        // Without a limit the FILE's own end stops the read.
        got = fread(buffer, item_size, count, vf->file);
        result = static_cast<int64_t>(got);
    } else {
        uint64_t left = vf->size - vf->position;
        // Only whole items inside the window are requested: with 13 bytes left and items of 8, one
        // item is read and the next call finds 5 bytes.
        uint64_t items = left / item_size;
        if (items > count)
            items = count;
        if (items == 0) {
            // Fewer bytes than one item are left: they are read, no item is.
            got = fread(buffer, 1, static_cast<size_t>(left), vf->file);
            // A short count alone can just mean that the file ends before the window does; only
            // the error flag makes it a failure.
            if (got < left && ferror(vf->file)) {
                clearerr(vf->file);
                return fail_system();
            }
            // The tail counts as consumed: in the 13-byte example the position goes from 8 to 13,
            // and the next read reports the end.
            if (sync_position(vf) != 0)
                return -1;
            return 0;
        }
        got = fread(buffer, item_size, static_cast<size_t>(items), vf->file);
        result = static_cast<int64_t>(got);
    }
    if (ferror(vf->file)) {
        clearerr(vf->file);
        return fail_system();
    }
    if (sync_position(vf) != 0)
        return -1;
    return result;
}

VT_EXPORT int64_t vftello(VFILE *vf)
{
    if (vf == nullptr)
        return fail(VT_EINVAL);
    return static_cast<int64_t>(vf->position);
}

VT_EXPORT int32_t vftell(VFILE *vf)
{
    if (vf == nullptr)
        return fail(VT_EINVAL);
    return static_cast<int32_t>(static_cast<uint32_t>(vf->position));
}

VT_EXPORT uint64_t vfsize(VFILE *vf)
{
    if (vf == nullptr) {
        // The result is unsigned, so an error is marked by the largest value.
        fail(VT_EINVAL);
        return UINT64_MAX;
    }
    return vf->size;
}

VT_EXPORT VFILE *vfrewind(VFILE *vf)
{
    if (vf != nullptr)
        vf->position = 0;
    return vf;
}

// Hands a memory stream's buffer to the caller, who must free it. FILE streams have no buffer and
// borrowed ones do not own theirs, so both are refused. The position is kept, so the stream has to
// be rewound before further use unless it was at 0.
VT_EXPORT int vfdetachbuffer(VFILE *vf, unsigned char **buffer, uint32_t *length)
{
    if (vf == nullptr || buffer == nullptr || length == nullptr || vf->buffer == nullptr ||
        (vf->flags & VFILE_FLAG_BORROWED_BUFFER))
        return fail(VT_EINVAL);
    *buffer = vf->buffer;
    *length = static_cast<uint32_t>(vf->size);
    // With the pointer cleared, vfclose cannot free the caller's buffer, and capacity 0 makes the
    // next vfwrite allocate a new one.
    vf->buffer = nullptr;
    vf->size = 0;
    vf->capacity = 0;
    return 0;
}

} // extern "C"
