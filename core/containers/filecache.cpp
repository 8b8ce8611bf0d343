// Process-wide cache of whole small files and of named memory contents.
// Entries are keyed by the case-folding BJ_hash of their name, so different
// names can share a key ("/x/A" and "/x/a" always do): every entry keeps its
// name, and a hit counts only when the name matches exactly. A file whose
// key belongs to another name is read from disk and not cached.
//
// Lock order: the file-cache mutex, then the cache's own lock. The mutex is
// let go while a file is read, so two threads may read one file at once;
// the second add then finds the key taken and uses the first copy.
#include <vtux/checksum.h>
#include <vtux/vtcache.h>

#include "core/base/full_io.h"
#include "core/base/ownership.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

constexpr char kMemoryPrefix[] = "dummy://";

struct file_entry {
    char *name;
    uintptr_t key;
    void *data;
    uint32_t size;
};

std::mutex g_mutex;
vtcache *g_cache = nullptr;

void free_entry(file_entry *e)
{
    if (e == nullptr)
        return;
    free(e->name);
    free(e->data);
    free(e);
}

void delete_entry(uintptr_t, void *value)
{
    free_entry(static_cast<file_entry *>(value));
}

// Takes ownership of data (freed on failure).
file_entry *new_entry(const char *name, uintptr_t key, void *data, uint32_t size)
{
    auto *e = static_cast<file_entry *>(malloc(sizeof(file_entry)));
    char *copy = strdup(name);
    if (e == nullptr || copy == nullptr) {
        free(e);
        free(copy);
        free(data);
        return nullptr;
    }
    *e = file_entry{copy, key, data, size};
    return e;
}

uintptr_t key_of(const char *name)
{
    return BJ_hash(name, static_cast<int>(strlen(name)));
}

bool same_name(const file_entry *e, const char *name)
{
    return e != nullptr && strcmp(e->name, name) == 0;
}

int32_t copy_out(const void *data, uint32_t size, void *buffer, int32_t length)
{
    uint32_t n = static_cast<uint32_t>(length) < size ? static_cast<uint32_t>(length) : size;
    if (n > 0)
        memcpy(buffer, data, n);
    return static_cast<int32_t>(n);
}

// Reads a whole regular file of at most VTFILECACHE_MAX_SIZE bytes.
core_error_code read_whole(const char *path, void **data, uint32_t *size)
{
    if (access(path, R_OK) != 0)
        return VT_EINVAL;
    // Non-blocking: a FIFO put in place of the file must not hang the reader.
    vt::unique_fd fd(open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd)
        return VT_EUNKNOWN;
    struct stat st {};
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return VT_EUNKNOWN;
    if (st.st_size > static_cast<off_t>(VTFILECACHE_MAX_SIZE))
        return VT_EINVAL;
    const auto length = static_cast<size_t>(st.st_size);
    vt::malloc_ptr<char> buf(static_cast<char *>(malloc(length > 0 ? length : 1)));
    if (buf == nullptr)
        return VT_ENOMEM;
    if (!vt::read_full(fd.get(), buf.get(), length))
        return VT_EUNKNOWN; // the file shrank or cannot be read
    *data = buf.release();
    *size = static_cast<uint32_t>(length);
    return VT_OK;
}

} // namespace

extern "C" {

core_error_code vtfilecache_init(void)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_cache != nullptr)
        return VT_OK;
    auto *c = static_cast<vtcache *>(malloc(sizeof(vtcache)));
    if (c == nullptr || vtcache_init(c, VTCACHE_UNLIMITED, VTFILECACHE_MAX_SIZE) != VT_OK) {
        free(c);
        return VT_ENOMEM;
    }
    vtcache_set_delete_proc(c, delete_entry);
    g_cache = c;
    return VT_OK;
}

core_error_code vtfilecache_uninit(void)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_cache == nullptr)
        return VT_OK;
    vtcache_uninit(g_cache);
    free(g_cache);
    g_cache = nullptr;
    return VT_OK;
}

core_error_code vtfilecache_flush(void)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_cache != nullptr ? vtcache_flush(g_cache) : VT_OK;
}

int32_t vtfilecache_read(const char *path, void *buffer, int32_t length)
{
    if (path == nullptr || buffer == nullptr || length < 0)
        return static_cast<int32_t>(VT_EINVAL);
    const uintptr_t key = key_of(path);
    bool taken = false; // the key belongs to another name
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_cache == nullptr)
            return static_cast<int32_t>(VT_EINVAL);
        auto *e = static_cast<file_entry *>(vtcache_find(g_cache, key));
        if (same_name(e, path))
            return copy_out(e->data, e->size, buffer, length);
        taken = e != nullptr;
    }
    if (strncmp(path, kMemoryPrefix, sizeof kMemoryPrefix - 1) == 0)
        return static_cast<int32_t>(VT_ENOENT);
    void *data = nullptr;
    uint32_t size = 0;
    core_error_code rc = read_whole(path, &data, &size);
    if (rc != VT_OK)
        return static_cast<int32_t>(rc);
    if (!taken) {
        std::lock_guard<std::mutex> lock(g_mutex);
        file_entry *e = g_cache != nullptr ? new_entry(path, key, data, size) : nullptr;
        if (e != nullptr) {
            void *present = nullptr;
            rc = vtcache_add(g_cache, key, e, size, &present);
            if (rc == VT_OK)
                return copy_out(e->data, e->size, buffer, length);
            auto *other = static_cast<file_entry *>(present);
            int32_t n = rc == VT_EEXIST && same_name(other, path) ? copy_out(other->data, other->size, buffer, length)
                                                                  : copy_out(e->data, e->size, buffer, length);
            free_entry(e);
            return n;
        }
        if (g_cache != nullptr)
            return static_cast<int32_t>(VT_ENOMEM); // new_entry freed the data
    }
    int32_t n = copy_out(data, size, buffer, length);
    free(data);
    return n;
}

core_error_code vtfilecache_insert(const char *name, const void *data, uint32_t size)
{
    if (name == nullptr || data == nullptr)
        return VT_EINVAL;
    void *copy = malloc(size > 0 ? size : 1);
    if (copy == nullptr)
        return VT_ENOMEM;
    memcpy(copy, data, size);
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_cache == nullptr) {
        free(copy);
        return VT_EINVAL;
    }
    file_entry *e = new_entry(name, key_of(name), copy, size);
    if (e == nullptr)
        return VT_ENOMEM;
    void *present = nullptr;
    core_error_code rc = vtcache_add(g_cache, e->key, e, size, &present);
    if (rc == VT_OK)
        return VT_OK;
    free_entry(e);
    // A present key counts as stored only when it holds this very name.
    if (rc == VT_EEXIST)
        return same_name(static_cast<file_entry *>(present), name) ? VT_OK : VT_EEXIST;
    return rc;
}

} // extern "C"
