// Archive operations: create, open, add trees, close, look up, walk, extract
// and open members.
//
// The file system is reached through directory descriptors (openat and its
// relatives) rather than by changing the process working directory. On
// extraction every component below the destination is opened without
// following symbolic links, so no link in the archive (or one placed by an
// earlier member) can lead a later member out of the destination folder;
// names from the archive are checked before they become paths.
#include <vtux/fileutil.h>
#include <vtux/xar.h>

#include "core/base/byte_order.h"
#include "scripting/vfile/vt_fail.h"
#include "scripting/archive/xar_internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/random.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using vt_fail::fail;
using vt_fail::fail_system;
using vt::get_le16;
using vt::get_le32;
using vt::get_le64;
using vt::put_le16;
using vt::put_le32;
using vt::put_le64;

namespace {

const unsigned char kMagic[8] = {0x21, 0xE7, 'X', 'A', 'R', 'A', 'R', 'C'};
// Limit of a decompressed directory: far above any real archive, small
// enough that a hostile one cannot exhaust memory.
constexpr uint64_t kMaxDirectory = 256ull << 20;
// Deepest tree walked or extracted; paths are limited to 4096 bytes anyway.
constexpr int kMaxDepth = 2048;
constexpr size_t kMaxPath = 4096;

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd()
    {
        if (fd >= 0)
            close(fd);
    }
};

struct VfCloser {
    void operator()(VFILE *vf) const { vfclose(vf); }
};
using VfPtr = std::unique_ptr<VFILE, VfCloser>;

struct ArchiverFree {
    void operator()(vtxar_archiver *a) const { vtxar_archiver_free(a); }
};
using ArchiverPtr = std::unique_ptr<vtxar_archiver, ArchiverFree>;

struct FreeText {
    void operator()(char *p) const { free(p); }
};
using TextPtr = std::unique_ptr<char, FreeText>;

int fail_text(core_error_code code, const char *text)
{
    vt_set_last_error(code, "%s", VT_(text));
    return -1;
}

// Property lookups that leave the last error alone: absence is an answer
// here, and a failure being reported must not be overwritten.
xarprop *quiet_get(const xaradent *e, uint32_t tag)
{
    const xarproplist &list = e->properties;
    uint32_t low = 0, high = list.count;
    while (low < high) {
        uint32_t mid = low + (high - low) / 2;
        if (list.items[mid].tag < tag)
            low = mid + 1;
        else
            high = mid;
    }
    return low < list.count && list.items[low].tag == tag ? &list.items[low] : nullptr;
}

bool children_of(const xaradent *e, const uint32_t **ids, uint32_t *count)
{
    xarprop *p = quiet_get(e, XARPROP_CHILDREN);
    *ids = p != nullptr ? reinterpret_cast<const uint32_t *>(p->data) : nullptr;
    *count = p != nullptr ? p->length / 4 : 0;
    return p != nullptr;
}

bool has_int(const xaradent *e, uint32_t tag, uint64_t *value)
{
    xarprop *p = quiet_get(e, tag);
    if (p == nullptr || (p->tag >> 16) != XARPROP_KIND_INT)
        return false;
    if (value != nullptr)
        *value = p->intval;
    return true;
}

uint64_t int_or(const xaradent *e, uint32_t tag, uint64_t fallback)
{
    uint64_t v = 0;
    return has_int(e, tag, &v) ? v : fallback;
}

const char *string_or_null(const xaradent *e, uint32_t tag)
{
    xarprop *p = quiet_get(e, tag);
    if (p == nullptr || (p->tag >> 16) != XARPROP_KIND_STRING || p->data == nullptr)
        return nullptr;
    return reinterpret_cast<const char *>(p->data);
}

int entry_type(const xaradent *e)
{
    uint64_t type = 0;
    return has_int(e, XARPROP_TYPE, &type) && type <= 4 ? static_cast<int>(type) : 0;
}

xaradent *parent_of(vtxar_archive *a, const xaradent *e)
{
    if (e->id == 0)
        return nullptr;
    return xarad_adent_get(&a->directory, e->parent_id);
}

bool excluded(const vtxar_archive *a, const char *name)
{
    for (size_t i = 0; i < a->exclude_count; ++i)
        if (strcmp(a->excludes[i], name) == 0)
            return true;
    return false;
}

// A name from the archive may become one path component and nothing more.
int check_member_name(const char *name)
{
    bool bad = name == nullptr || name[0] == '\0' || strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
    for (const char *c = name; !bad && *c != '\0'; ++c)
        bad = *c == '/' || static_cast<unsigned char>(*c) < 0x20 || *c == 0x7F;
    if (bad)
        return fail_text(VT_EINVAL, "The archive holds an entry name that cannot be extracted safely");
    return 0;
}

const char *member_name(const xaradent *e)
{
    return string_or_null(e, XARPROP_NAME);
}

xaradent *find_child(vtxar_archive *a, const xaradent *dir, const char *name)
{
    const uint32_t *children = nullptr;
    uint32_t count = 0;
    if (!children_of(dir, &children, &count))
        return nullptr;
    for (uint32_t i = 0; i < count; ++i) {
        xaradent *child = xarad_adent_get(&a->directory, children[i]);
        const char *child_name = child != nullptr ? member_name(child) : nullptr;
        if (child_name != nullptr && strcmp(child_name, name) == 0)
            return child;
    }
    return nullptr;
}

int link_child(xaradent *parent, const xaradent *child)
{
    if (child->id > UINT32_MAX)
        return fail(VT_ENOSPC);
    return xaradent_propset_intlist(parent, XARPROP_CHILDREN, static_cast<uint32_t>(child->id));
}

// Removes the entries from `first` on (a failed add) from the directory, the
// indexes and the children list of their parents.
void drop_entries_from(vtxar_archive *a, uint64_t first)
{
    vtxar_arcidx_forget_from(a->devino_index, first);
    vtxar_arcidx_forget_from(a->id_index, first);
    for (uint64_t i = 0; i < first && i < a->directory.count; ++i) {
        xarprop *children = quiet_get(a->directory.entries[i], XARPROP_CHILDREN);
        if (children == nullptr)
            continue;
        uint32_t kept = 0;
        uint32_t count = children->length / 4;
        auto *ids = reinterpret_cast<uint32_t *>(children->data);
        for (uint32_t j = 0; j < count; ++j)
            if (ids[j] < first)
                ids[kept++] = ids[j];
        children->length = kept * 4;
    }
    while (a->directory.count > first && a->directory.count > 1)
        xarad_trim_last(&a->directory);
}

// ---- header ----

void encode_header(const vtxar_header &h, unsigned char out[VTXAR_HEADER_SIZE])
{
    memset(out, 0, VTXAR_HEADER_SIZE);
    memcpy(out, h.magic, 8);
    put_le16(out + 8, h.version1);
    put_le16(out + 10, h.version2);
    vt::put_le32(out + 12, h.reserved);
    vt::put_le32(out + 16, h.hash_kind);
    vt::put_le32(out + 20, h.compression_kind);
    put_le64(out + 24, h.directory_offset);
    put_le64(out + 32, h.directory_size);
    put_le64(out + 40, h.heap_offset);
    put_le64(out + 48, h.heap_size);
    memcpy(out + 56, h.directory_digest, 32);
}

void decode_header(const unsigned char in[VTXAR_HEADER_SIZE], vtxar_header *h)
{
    memcpy(h->magic, in, 8);
    h->version1 = get_le16(in + 8);
    h->version2 = get_le16(in + 10);
    h->reserved = vt::get_le32(in + 12);
    h->hash_kind = vt::get_le32(in + 16);
    h->compression_kind = vt::get_le32(in + 20);
    h->directory_offset = get_le64(in + 24);
    h->directory_size = get_le64(in + 32);
    h->heap_offset = get_le64(in + 40);
    h->heap_size = get_le64(in + 48);
    memcpy(h->directory_digest, in + 56, 32);
}

bool header_valid(const vtxar_header &h, uint64_t file_size)
{
    return memcmp(h.magic, kMagic, 8) == 0 && (h.hash_kind == 1 || h.hash_kind == 2) &&
           h.compression_kind <= 2 && h.directory_offset >= VTXAR_HEAD_SIZE && h.directory_offset < file_size &&
           h.directory_size < file_size && h.directory_size <= file_size - h.directory_offset &&
           h.heap_offset >= VTXAR_HEAD_SIZE && h.heap_offset <= h.directory_offset &&
           h.heap_size < h.directory_offset && h.heap_size <= h.directory_offset - h.heap_offset;
}

// ---- handle ----

vtxar_archive *new_handle(const char *path)
{
    auto *a = static_cast<vtxar_archive *>(calloc(1, sizeof(vtxar_archive)));
    if (a == nullptr) {
        fail(VT_ENOMEM);
        return nullptr;
    }
    a->path = strdup(path);
    a->devino_index = vtxar_arcidx_new(VTXAR_ARCIDX_DEVINO);
    a->id_index = vtxar_arcidx_new(VTXAR_ARCIDX_UID);
    a->chunk_factor = 1;
    if (a->path == nullptr || a->devino_index == nullptr || a->id_index == nullptr) {
        free(a->path);
        vtxar_arcidx_free(a->devino_index);
        vtxar_arcidx_free(a->id_index);
        free(a);
        fail(VT_ENOMEM);
        return nullptr;
    }
    return a;
}

void free_handle(vtxar_archive *a)
{
    if (a->file != nullptr)
        fclose(a->file);
    xarad_destroy(&a->directory);
    vtxar_arcidx_free(a->devino_index);
    vtxar_arcidx_free(a->id_index);
    vtxar_archive_clear_excludes(a);
    free(a->path);
    free(a);
}

size_t chunk_size(const vtxar_archive *a)
{
    return static_cast<size_t>(a->chunk_factor == 0 ? 1 : a->chunk_factor) * VTXAR_CHUNK_SIZE;
}

// Runs one archiver pass from source to destination; the digests are copied
// out before the archiver ends.
struct Pumped {
    uint64_t stored = 0;
    std::vector<unsigned char> input_digest;
    std::vector<unsigned char> output_digest;
};

int progress_bridge(void *data)
{
    auto *info = static_cast<vtxar_progress_info *>(data);
    return info->archive->progress_hook(info);
}

int pump(vtxar_archive *a, int compression, int hash, bool compress, VFILE *source, VFILE *destination,
         vtxar_progress_info *progress, Pumped *out)
{
    ArchiverPtr archiver(vtxar_archiver_new(compression, hash, chunk_size(a)));
    if (!archiver)
        return -1;
    int rc = compress ? vtxar_archiver_begin_compression(archiver.get(), source, destination)
                      : vtxar_archiver_begin_decompression(archiver.get(), source, destination);
    if (rc != 0)
        return -1;
    bool hooked = progress != nullptr && a->progress_hook != nullptr;
    if (vtxar_archiver_process_data(archiver.get(), hooked ? progress_bridge : nullptr, progress) != 0)
        return -1;
    const unsigned char *digest = nullptr;
    uint32_t size = 0;
    vtxar_hasher_get(archiver->input_hasher, &digest, &size);
    out->input_digest.assign(digest, digest + size);
    vtxar_hasher_get(archiver->output_hasher, &digest, &size);
    out->output_digest.assign(digest, digest + size);
    out->stored = archiver->output_total;
    return 0;
}

char *path_or_name(vtxar_archive *a, const xaradent *e, const xaradent *base)
{
    char *text = nullptr;
    if (vtxar_arch_get_path_alloc(a, e, base, &text) == 0)
        return text;
    const char *name = member_name(e);
    return strdup(name != nullptr ? name : "");
}

// ---- adding ----

struct Owner {
    bool present = false;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string user;
    std::string group;
};

Owner owner_of(uid_t uid, gid_t gid)
{
    Owner owner;
    std::vector<char> buffer(16384);
    struct passwd pw;
    struct passwd *pw_found = nullptr;
    struct group gr;
    struct group *gr_found = nullptr;
    if (getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &pw_found) != 0 || pw_found == nullptr)
        return owner;
    owner.user = pw.pw_name;
    if (getgrgid_r(gid, &gr, buffer.data(), buffer.size(), &gr_found) != 0 || gr_found == nullptr)
        return owner;
    owner.group = gr.gr_name;
    owner.uid = uid;
    owner.gid = gid;
    owner.present = true;
    return owner;
}

int store_owner(vtxar_archive *a, xaradent *e, const struct stat &st)
{
    uint32_t add_flags = a->flags & 0xFFFFu;
    if ((add_flags & (VTXAR_FLAG_STORE_OWNERSHIP | VTXAR_FLAG_STORE_USERNAMES | VTXAR_FLAG_STORE_PERMISSIONS)) == 0)
        return 0;
    Owner owner = owner_of(st.st_uid, st.st_gid);
    if (!owner.present)
        return 0;
    if ((add_flags & VTXAR_FLAG_STORE_OWNERSHIP) &&
        (xaradent_propset_int(e, XARPROP_USERID, owner.uid) != 0 ||
         xaradent_propset_int(e, XARPROP_GROUPID, owner.gid) != 0))
        return -1;
    if ((add_flags & VTXAR_FLAG_STORE_USERNAMES) &&
        (xaradent_propset_string(e, XARPROP_USERNAME, owner.user.c_str()) != 0 ||
         xaradent_propset_string(e, XARPROP_GROUPNAME, owner.group.c_str()) != 0))
        return -1;
    if ((add_flags & VTXAR_FLAG_STORE_PERMISSIONS) && xaradent_propset_int(e, XARPROP_MODE, st.st_mode & 0xFFF) != 0)
        return -1;
    return 0;
}

int add_item(vtxar_archive *a, xaradent *parent, int dirfd, const char *name, const struct stat &st, int depth);

int add_file_data(vtxar_archive *a, xaradent *e, int dirfd, const char *name)
{
    int fd = openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return fail_system();
    FILE *file = fdopen(fd, "r");
    if (file == nullptr) {
        close(fd);
        return fail_system();
    }
    VfPtr source(vfopen(file, 1));
    if (!source) {
        fclose(file);
        return -1;
    }
    uint64_t start = a->header.heap_offset + a->header.heap_size;
    VfPtr destination(vfoverlay(a->file, start, VFILE_NO_LIMIT, 0));
    if (!destination)
        return -1;
    TextPtr relpath(path_or_name(a, e, a->current));
    vtxar_progress_info info = {VTXAR_ADDING, a, e, source.get(), destination.get(), relpath.get()};
    Pumped result;
    if (pump(a, a->compression_kind, a->hash_kind, true, source.get(), destination.get(), &info, &result) != 0)
        return -1;
    if (xaradent_propset_int(e, XARPROP_TYPE, VTXAR_ENTTYPE_FILE) != 0 ||
        xaradent_propset_int(e, XARPROP_OFFSET, start) != 0 ||
        xaradent_propset_int(e, XARPROP_SIZE, result.stored) != 0 ||
        xaradent_propset_int(e, XARPROP_ARC_TYPE, static_cast<uint64_t>(a->compression_kind)) != 0 ||
        xaradent_propset_int(e, XARPROP_HASH_TYPE, static_cast<uint64_t>(a->hash_kind)) != 0 ||
        xaradent_propset_bstring(e, XARPROP_UNCOMP_HASH, result.input_digest.data(),
                                 static_cast<uint32_t>(result.input_digest.size())) != 0 ||
        xaradent_propset_bstring(e, XARPROP_COMP_HASH, result.output_digest.data(),
                                 static_cast<uint32_t>(result.output_digest.size())) != 0)
        return -1;
    if (!vtxar_arcidx_add(a->devino_index, e) || !vtxar_arcidx_add(a->id_index, e))
        return -1;
    a->header.heap_size += result.stored;
    return 0;
}

int add_directory_contents(vtxar_archive *a, xaradent *dir, int fd, int depth)
{
    int listing = dup(fd);
    if (listing < 0)
        return fail_system();
    DIR *d = fdopendir(listing);
    if (d == nullptr) {
        close(listing);
        return fail_system();
    }
    std::unique_ptr<DIR, int (*)(DIR *)> guard(d, closedir);
    for (;;) {
        errno = 0;
        struct dirent *item = readdir(d);
        if (item == nullptr) {
            if (errno != 0)
                return fail_system();
            return 0;
        }
        if (strcmp(item->d_name, ".") == 0 || strcmp(item->d_name, "..") == 0)
            continue;
        struct stat st;
        if (fstatat(fd, item->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            return fail_system();
        if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode))
            continue;
        if (add_item(a, dir, fd, item->d_name, st, depth + 1) != 0)
            return -1;
    }
}

int add_item_entry(vtxar_archive *a, xaradent *parent, int dirfd, const char *name, const struct stat &st,
                   int depth)
{
    bool self = S_ISDIR(st.st_mode) && strcmp(name, ".") == 0;
    if (!self && find_child(a, parent, name) != nullptr) {
        vt_set_last_error(VT_EEXIST, nullptr);
        return -1;
    }
    if (S_ISREG(st.st_mode) && st.st_dev == a->archive_stat.st_dev && st.st_ino == a->archive_stat.st_ino) {
        if (a->message_hook != nullptr) {
            std::string text = std::string("Skipping '") + name + "' - file is the archive";
            a->message_hook(text.c_str());
        }
        return 0;
    }
    if (self) {
        Fd fd(openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (fd.fd < 0)
            return fail_system();
        return add_directory_contents(a, parent, fd.fd, depth);
    }

    xaradent *e = xarad_adent_add_fsent(&a->directory, parent);
    if (e == nullptr || xaradent_propset_string(e, XARPROP_NAME, name) != 0)
        return -1;
    e->device = st.st_dev;
    e->inode = st.st_ino;

    if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) {
        xaradent *same = vtxar_arcidx_find_devino(a->devino_index, st.st_dev, st.st_ino);
        if (same != nullptr) {
            if (xaradent_propset_int(e, XARPROP_TYPE, VTXAR_ENTTYPE_HARDLINK) != 0 ||
                xaradent_propset_int(e, XARPROP_HARDLINK, same->id) != 0)
                return -1;
            return link_child(parent, e);
        }
    }
    if (S_ISREG(st.st_mode)) {
        if (add_file_data(a, e, dirfd, name) != 0 || store_owner(a, e, st) != 0)
            return -1;
    } else if (S_ISLNK(st.st_mode)) {
        char target[kMaxPath + 1];
        ssize_t n = readlinkat(dirfd, name, target, kMaxPath);
        if (n < 0)
            return fail_system();
        target[n] = '\0';
        if (xaradent_propset_int(e, XARPROP_TYPE, VTXAR_ENTTYPE_SYMLINK) != 0 ||
            xaradent_propset_string(e, XARPROP_SYMLINK, target) != 0 || !vtxar_arcidx_add(a->devino_index, e))
            return -1;
    } else {
        if (depth > kMaxDepth)
            return fail(VT_EINVAL);
        if (xaradent_propset_int(e, XARPROP_TYPE, VTXAR_ENTTYPE_DIRECTORY) != 0 || store_owner(a, e, st) != 0)
            return -1;
        Fd fd(openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (fd.fd < 0)
            return fail_system();
        if (add_directory_contents(a, e, fd.fd, depth) != 0)
            return -1;
    }
    return link_child(parent, e);
}

int add_item(vtxar_archive *a, xaradent *parent, int dirfd, const char *name, const struct stat &st, int depth)
{
    if (excluded(a, name))
        return 0;
    uint64_t first = a->directory.count;
    uint64_t heap = a->header.heap_size;
    if (add_item_entry(a, parent, dirfd, name, st, depth) != 0) {
        drop_entries_from(a, first);
        a->header.heap_size = heap;
        return -1;
    }
    a->modified = 1;
    return 0;
}

// The library's path rules (see <vtux/fileutil.h>) as strings. An empty path
// is the caller's mistake (VT_EINVAL); any other failure has set its error.
int normalized_path(const char *path, std::string *result)
{
    if (path[0] == '\0')
        return fail(VT_EINVAL);
    char *text = nullptr;
    if (vt_path_normalize(path, &text) != 0)
        return -1;
    result->assign(text);
    free(text);
    return 0;
}

int split_path(const char *path, std::string *directory, std::string *name)
{
    if (path[0] == '\0')
        return fail(VT_EINVAL);
    char *dir = nullptr, *base = nullptr;
    if (vt_path_split(path, &dir, &base) != 0)
        return -1;
    directory->assign(dir);
    name->assign(base);
    free(dir);
    free(base);
    return 0;
}

std::vector<std::string> split_components(const std::string &path)
{
    std::vector<std::string> parts;
    size_t at = 0;
    while (at <= path.size()) {
        size_t slash = path.find('/', at);
        if (slash == std::string::npos)
            slash = path.size();
        if (slash > at)
            parts.push_back(path.substr(at, slash - at));
        at = slash + 1;
    }
    return parts;
}

// Adds `path` below the archive directory `into`, creating the intermediate
// directories of a relative path. `dir_owner` gives the owner of directories
// made by add_to_path.
int add_path(vtxar_archive *a, const char *path, int hash_kind, int compression_kind, xaradent *into)
{
    if (a == nullptr || path == nullptr)
        return fail(VT_EINVAL);
    if ((hash_kind != VTXAR_HASH_SHA1 && hash_kind != VTXAR_HASH_MD5) || compression_kind < VTXAR_ARC_NONE ||
        compression_kind > VTXAR_ARC_BZ2)
        return fail(VT_EINVAL);
    a->hash_kind = hash_kind;
    a->compression_kind = compression_kind;
    struct stat st;
    if (lstat(path, &st) != 0)
        return fail_system();
    std::string dir_part, rest;
    if (split_path(path, &dir_part, &rest) != 0)
        return -1;
    Fd dirfd(open(dir_part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dirfd.fd < 0)
        return fail_system();
    std::vector<std::string> parts = split_components(rest);
    if (parts.empty())
        parts.push_back(".");
    xaradent *parent = into;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        const char *name = parts[i].c_str();
        xaradent *existing = find_child(a, parent, name);
        if (existing != nullptr) {
            if (!xaradent_is_fsent_dir(existing)) {
                vt_set_last_error(VT_EEXIST, nullptr);
                return -1;
            }
            int next = openat(dirfd.fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (next < 0)
                return fail_system();
            close(dirfd.fd);
            dirfd.fd = next;
            parent = existing;
            continue;
        }
        struct stat part;
        if (fstatat(dirfd.fd, name, &part, AT_SYMLINK_NOFOLLOW) != 0)
            return fail_system();
        struct stat followed;
        bool link_to_dir = S_ISLNK(part.st_mode) && fstatat(dirfd.fd, name, &followed, 0) == 0 &&
                           S_ISDIR(followed.st_mode);
        if (!S_ISDIR(part.st_mode) && !link_to_dir)
            return fail_text(VT_EINVAL,
                             "A component of the specified path is not a directory or a symlink pointing to a directory");
        uint64_t first = a->directory.count;
        xaradent *e = xarad_adent_add_fsent(&a->directory, parent);
        bool ok = e != nullptr && xaradent_propset_string(e, XARPROP_NAME, name) == 0;
        if (ok && link_to_dir) {
            char target[kMaxPath + 1];
            ssize_t n = readlinkat(dirfd.fd, name, target, kMaxPath);
            ok = n >= 0;
            if (ok) {
                target[n] = '\0';
                ok = xaradent_propset_int(e, XARPROP_TYPE, VTXAR_ENTTYPE_SYMLINK) == 0 &&
                     xaradent_propset_string(e, XARPROP_SYMLINK, target) == 0 && link_child(parent, e) == 0;
            } else {
                fail_system();
            }
            if (!ok) {
                drop_entries_from(a, first);
                return -1;
            }
            a->modified = 1;
            vt_set_last_error(VT_EXARDIRLINK, nullptr);
            return 0;
        }
        ok = ok && xaradent_propset_int(e, XARPROP_TYPE, VTXAR_ENTTYPE_DIRECTORY) == 0 &&
             store_owner(a, e, part) == 0 && link_child(parent, e) == 0;
        int next = ok ? openat(dirfd.fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
        if (!ok || next < 0) {
            if (ok)
                fail_system();
            drop_entries_from(a, first);
            return -1;
        }
        a->modified = 1;
        close(dirfd.fd);
        dirfd.fd = next;
        parent = e;
    }
    const char *last = parts.back().c_str();
    if (fstatat(dirfd.fd, last, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return fail_system();
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode))
        return 0;
    return add_item(a, parent, dirfd.fd, last, st, 0);
}

// ---- lookups and entry information ----

int lookup(vtxar_archive *a, const char *archive_path, xaradent **entry)
{
    if (archive_path == nullptr)
        return fail(VT_EINVAL);
    std::string normal;
    if (normalized_path(archive_path, &normal) != 0)
        return -1;
    if (normal == ".")
        normal.clear();
    return vtxar_arch_get_by_name(a, normal.c_str(), nullptr, entry);
}

int fill_info(vtxar_archive *a, xaradent *e, vtxar_entry_info *info)
{
    memset(info, 0, sizeof *info);
    if (vtxar_arch_get_path_alloc(a, e, a->directory.root, &info->arcpath) != 0)
        return -1;
    info->relpath = nullptr;
    if (vtxar_arch_get_path_alloc(a, e, a->current, &info->relpath) != 0)
        info->relpath = strdup(info->arcpath);
    if (info->relpath == nullptr) {
        free(info->arcpath);
        info->arcpath = nullptr;
        return fail(VT_ENOMEM);
    }
    info->uid = e->id;
    info->puid = e->id == 0 ? -1 : static_cast<int64_t>(e->parent_id);
    info->type = entry_type(e);
    info->offset = int_or(e, XARPROP_OFFSET, UINT64_MAX);
    info->size = int_or(e, XARPROP_SIZE, UINT64_MAX);
    info->arc_type = static_cast<int>(int_or(e, XARPROP_ARC_TYPE, UINT64_MAX));
    info->hash_type = static_cast<int>(int_or(e, XARPROP_HASH_TYPE, UINT64_MAX));
    info->hardlink = static_cast<int64_t>(int_or(e, XARPROP_HARDLINK, UINT64_MAX));
    info->userid = static_cast<int64_t>(int_or(e, XARPROP_USERID, UINT64_MAX));
    info->groupid = static_cast<int64_t>(int_or(e, XARPROP_GROUPID, UINT64_MAX));
    info->mode = static_cast<int64_t>(int_or(e, XARPROP_MODE, UINT64_MAX));
    info->name = string_or_null(e, XARPROP_NAME);
    info->symlink = string_or_null(e, XARPROP_SYMLINK);
    info->username = string_or_null(e, XARPROP_USERNAME);
    info->groupname = string_or_null(e, XARPROP_GROUPNAME);
    xaradent_propget_bstring(e, XARPROP_COMP_HASH, &info->comp_hash, &info->comp_hash_length);
    xaradent_propget_bstring(e, XARPROP_UNCOMP_HASH, &info->uncomp_hash, &info->uncomp_hash_length);
    xaradent_propget_intlist(e, XARPROP_CHILDREN, &info->children, &info->child_count);
    return 0;
}

void free_info(vtxar_entry_info *info)
{
    free(info->arcpath);
    free(info->relpath);
    info->arcpath = nullptr;
    info->relpath = nullptr;
}

bool has_member_properties(const xaradent *e)
{
    return has_int(e, XARPROP_OFFSET, nullptr) && has_int(e, XARPROP_SIZE, nullptr) &&
           has_int(e, XARPROP_ARC_TYPE, nullptr) && has_int(e, XARPROP_HASH_TYPE, nullptr) &&
           quiet_get(e, XARPROP_COMP_HASH) != nullptr && quiet_get(e, XARPROP_UNCOMP_HASH) != nullptr;
}

// The stored bytes of a member must lie inside the heap.
int member_window(vtxar_archive *a, const xaradent *e, uint64_t *offset, uint64_t *size, int *arc, int *hash)
{
    if (!has_member_properties(e))
        return fail(VT_ENOENT);
    uint64_t arc_kind = int_or(e, XARPROP_ARC_TYPE, 0), hash_kind = int_or(e, XARPROP_HASH_TYPE, 0);
    *offset = int_or(e, XARPROP_OFFSET, 0);
    *size = int_or(e, XARPROP_SIZE, 0);
    uint64_t heap_end = a->header.heap_offset + a->header.heap_size;
    if (arc_kind > VTXAR_ARC_BZ2 || hash_kind > VTXAR_HASH_MD5 || *offset < a->header.heap_offset ||
        *offset > heap_end || *size > heap_end - *offset)
        return fail(VT_EINVAL);
    *arc = static_cast<int>(arc_kind);
    *hash = static_cast<int>(hash_kind);
    return 0;
}

int walk_report(vtxar_archive *a, xaradent *e, vtxar_walk_callback callback, void *user_data, bool start)
{
    int type = entry_type(e);
    bool complete = true;
    switch (type) {
    case VTXAR_ENTTYPE_FILE: complete = has_member_properties(e); break;
    case VTXAR_ENTTYPE_HARDLINK: complete = has_int(e, XARPROP_HARDLINK, nullptr); break;
    case VTXAR_ENTTYPE_SYMLINK: complete = string_or_null(e, XARPROP_SYMLINK) != nullptr; break;
    case VTXAR_ENTTYPE_DIRECTORY: break;
    default: return fail(start ? VT_EINVAL : VT_EFAULT);
    }
    if (!complete)
        return fail(VT_ENOENT);
    vtxar_entry_info info;
    if (fill_info(a, e, &info) != 0)
        return -1;
    info.user_data = user_data;
    int answer = callback(&info);
    free_info(&info);
    if (answer < 0)
        return fail(VT_EABORT);
    return 0;
}

int walk_below(vtxar_archive *a, xaradent *dir, vtxar_walk_callback callback, void *user_data, int depth)
{
    if (depth > kMaxDepth)
        return fail(VT_EINVAL);
    const uint32_t *children = nullptr;
    uint32_t count = 0;
    if (!children_of(dir, &children, &count))
        return 0;
    for (uint32_t i = 0; i < count; ++i) {
        xaradent *child = xarad_adent_get(&a->directory, children[i]);
        if (child == nullptr)
            return -1;
        if (walk_report(a, child, callback, user_data, false) != 0)
            return -1;
        if (xaradent_is_fsent_dir(child) && walk_below(a, child, callback, user_data, depth + 1) != 0)
            return -1;
    }
    return 0;
}

// ---- extracting ----

struct Target {
    int dirfd;
    std::string name;
};

int restore_owner_and_mode(vtxar_archive *a, const xaradent *e, int fd, bool mode_too)
{
    if (a->flags & VTXAR_FLAG_RESTORE_OWNERSHIP) {
        const char *user = string_or_null(e, XARPROP_USERNAME);
        const char *group = string_or_null(e, XARPROP_GROUPNAME);
        uid_t uid = 0;
        gid_t gid = 0;
        bool resolved = false;
        if (user != nullptr && group != nullptr) {
            std::vector<char> buffer(16384);
            struct passwd pw;
            struct passwd *pwp = nullptr;
            struct group gr;
            struct group *grp = nullptr;
            if (getpwnam_r(user, &pw, buffer.data(), buffer.size(), &pwp) == 0 && pwp != nullptr) {
                uid = pw.pw_uid;
                if (getgrnam_r(group, &gr, buffer.data(), buffer.size(), &grp) == 0 && grp != nullptr) {
                    gid = gr.gr_gid;
                    resolved = true;
                }
            }
        }
        if (!resolved) {
            uint64_t u = 0, g = 0;
            if (!has_int(e, XARPROP_USERID, &u) || !has_int(e, XARPROP_GROUPID, &g))
                return fail(VT_ENOENT);
            uid = static_cast<uid_t>(u);
            gid = static_cast<gid_t>(g);
        }
        if (fchown(fd, uid, gid) != 0)
            return fail_system();
    }
    if (mode_too && (a->flags & VTXAR_FLAG_RESTORE_PERMISSIONS)) {
        uint64_t mode = 0;
        if (!has_int(e, XARPROP_MODE, &mode))
            return fail(VT_ENOENT);
        if (fchmod(fd, static_cast<mode_t>(mode & 0xFFF)) != 0)
            return fail_system();
    }
    return 0;
}

// A fresh file beside the destination, made exclusively under a random name.
int make_temporary(int dirfd, std::string *name)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char random[6];
        if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
            return fail_system();
        static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
        std::string candidate = ".vtxar.";
        for (unsigned char r : random)
            candidate += letters[r % 62];
        int fd = openat(dirfd, candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            *name = candidate;
            return fd;
        }
        if (errno != EEXIST)
            return fail_system();
    }
    return fail(VT_EEXIST);
}

bool same_digest(const std::vector<unsigned char> &computed, const xaradent *e, uint32_t tag, int *why)
{
    const unsigned char *saved = nullptr;
    uint32_t length = 0;
    xaradent_propget_bstring(e, tag, &saved, &length);
    if (length != computed.size()) {
        *why = 1;
        return false;
    }
    if (length != 0 && memcmp(saved, computed.data(), length) != 0) {
        *why = 2;
        return false;
    }
    return true;
}

int extract_file(vtxar_archive *a, xaradent *e, const Target &to)
{
    if (excluded(a, to.name.c_str()))
        return 0;
    uint64_t offset = 0, size = 0;
    int arc = 0, hash = 0;
    if (member_window(a, e, &offset, &size, &arc, &hash) != 0)
        return -1;
    struct stat st;
    bool exists = fstatat(to.dirfd, to.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!exists && errno != ENOENT)
        return fail_system();
    if (exists && (!(a->flags & VTXAR_FLAG_RESTORE_OVERWRITE) || !S_ISREG(st.st_mode))) {
        vt_set_last_error(VT_EEXIST, nullptr);
        return -1;
    }

    std::string temporary;
    int fd = make_temporary(to.dirfd, &temporary);
    if (fd < 0)
        return -1;
    auto discard = [&]() { unlinkat(to.dirfd, temporary.c_str(), 0); };
    FILE *file = fdopen(fd, "w+");
    if (file == nullptr) {
        fail_system();
        close(fd);
        discard();
        return -1;
    }
    VfPtr destination(vfopen(file, 1));
    if (!destination) {
        fclose(file);
        discard();
        return -1;
    }
    VfPtr source(vfoverlay(a->file, offset, size, 0));
    TextPtr relpath(path_or_name(a, e, a->current));
    vtxar_progress_info info = {VTXAR_EXTRACTING, a, e, source.get(), destination.get(), relpath.get()};
    Pumped result;
    int why = 0;
    bool ok = source && pump(a, arc, hash, false, source.get(), destination.get(), &info, &result) == 0;
    if (ok && (!same_digest(result.input_digest, e, XARPROP_COMP_HASH, &why) ||
               !same_digest(result.output_digest, e, XARPROP_UNCOMP_HASH, &why))) {
        fail_text(VT_EFAULT, why == 1 ? "The recorded size for one of the hashes is out of bounds"
                                      : "One of the computed hashes does not match its saved counterpart");
        ok = false;
    }
    ok = ok && vfflush(destination.get()) == 0 && restore_owner_and_mode(a, e, fd, true) == 0;
    if (ok && exists && fsync(fd) != 0)
        ok = fail_system() == 0;
    if (ok && renameat(to.dirfd, temporary.c_str(), to.dirfd, to.name.c_str()) != 0)
        ok = fail_system() == 0;
    if (!ok) {
        destination.reset();
        discard();
        return -1;
    }
    destination.reset();
    if (!vtxar_arcidx_add(a->id_index, e))
        return -1;
    return 0;
}

int extract_symlink(vtxar_archive *a, xaradent *e, const Target &to)
{
    if (excluded(a, to.name.c_str()))
        return 0;
    const char *target = string_or_null(e, XARPROP_SYMLINK);
    if (target == nullptr)
        return fail(VT_ENOENT);
    struct stat st;
    if (fstatat(to.dirfd, to.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!(a->flags & VTXAR_FLAG_RESTORE_OVERWRITE) || !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) {
            vt_set_last_error(VT_EEXIST, nullptr);
            return -1;
        }
        if (unlinkat(to.dirfd, to.name.c_str(), 0) != 0)
            return fail_system();
    } else if (errno != ENOENT) {
        return fail_system();
    }
    if (symlinkat(target, to.dirfd, to.name.c_str()) != 0)
        return fail_system();
    return 0;
}

// Opens the directory that holds `e` below `base`, component by component,
// never following a symbolic link.
int open_parent_below(vtxar_archive *a, const xaradent *e, const xaradent *base, int basefd)
{
    std::vector<const xaradent *> chain;
    for (const xaradent *p = parent_of(a, e); p != nullptr && p != base; p = parent_of(a, p))
        chain.push_back(p);
    int fd = dup(basefd);
    if (fd < 0)
        return fail_system();
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        const char *name = member_name(*it);
        if (check_member_name(name) != 0) {
            close(fd);
            return -1;
        }
        int next = openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(fd);
        if (next < 0)
            return fail_system();
        fd = next;
    }
    return fd;
}

bool is_below(vtxar_archive *a, const xaradent *e, const xaradent *base)
{
    for (const xaradent *p = parent_of(a, e); p != nullptr; p = parent_of(a, p))
        if (p == base)
            return true;
    return false;
}

int extract_hardlink(vtxar_archive *a, xaradent *e, const Target &to, const xaradent *base, int basefd)
{
    if (excluded(a, to.name.c_str()))
        return 0;
    uint64_t target_id = 0;
    if (!has_int(e, XARPROP_HARDLINK, &target_id))
        return fail(VT_ENOENT);
    xaradent *target = vtxar_arcidx_find_uid(a->id_index, target_id);
    if (target == nullptr || !is_below(a, target, base) || check_member_name(member_name(target)) != 0)
        return fail(VT_EFAULT);
    Fd parent(open_parent_below(a, target, base, basefd));
    if (parent.fd < 0)
        return -1;
    if (linkat(parent.fd, member_name(target), to.dirfd, to.name.c_str(), 0) != 0)
        return fail_system();
    return 0;
}

int extract_tree(vtxar_archive *a, xaradent *dir, const xaradent *base, int basefd, int parentfd, int depth)
{
    if (depth > kMaxDepth)
        return fail(VT_EINVAL);
    Fd own;
    int fd = parentfd;
    if (dir != base) {
        const char *name = member_name(dir);
        if (check_member_name(name) != 0)
            return -1;
        struct stat st;
        if (fstatat(parentfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (!S_ISDIR(st.st_mode) || !(a->flags & VTXAR_FLAG_RESTORE_OVERWRITE)) {
                vt_set_last_error(VT_EEXIST, nullptr);
                return -1;
            }
        } else if (errno != ENOENT) {
            return fail_system();
        } else if (mkdirat(parentfd, name, 0755) != 0) {
            return fail_system();
        }
        own.fd = openat(parentfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (own.fd < 0)
            return fail_system();
        fd = own.fd;
        if (restore_owner_and_mode(a, dir, fd, false) != 0)
            return -1;
    }
    const uint32_t *children = nullptr;
    uint32_t count = 0;
    children_of(dir, &children, &count);
    for (uint32_t i = 0; i < count; ++i) {
        xaradent *child = xarad_adent_get(&a->directory, children[i]);
        if (child == nullptr)
            return -1;
        const char *name = member_name(child);
        if (check_member_name(name) != 0)
            return -1;
        Target to = {fd, name};
        int rc = 0;
        switch (entry_type(child)) {
        case VTXAR_ENTTYPE_FILE: rc = extract_file(a, child, to); break;
        case VTXAR_ENTTYPE_DIRECTORY: rc = extract_tree(a, child, base, basefd, fd, depth + 1); break;
        case VTXAR_ENTTYPE_HARDLINK: rc = extract_hardlink(a, child, to, base, basefd); break;
        case VTXAR_ENTTYPE_SYMLINK: rc = extract_symlink(a, child, to); break;
        default: rc = fail(VT_EINVAL); break;
        }
        if (rc != 0)
            return -1;
    }
    // Permissions last, so that a read-only directory can still be filled.
    if (dir != base && (a->flags & VTXAR_FLAG_RESTORE_PERMISSIONS)) {
        uint64_t mode = 0;
        if (!has_int(dir, XARPROP_MODE, &mode))
            return fail(VT_ENOENT);
        if (fchmod(fd, static_cast<mode_t>(mode & 0xFFF)) != 0)
            return fail_system();
    }
    return 0;
}

// Splits a caller's destination path into its folder (opened) and last name.
int open_destination(const std::string &path, Target *to, Fd *holder)
{
    std::string dir = ".", name = path;
    size_t slash = path.rfind('/');
    if (slash != std::string::npos) {
        dir = slash == 0 ? "/" : path.substr(0, slash);
        name = path.substr(slash + 1);
    }
    holder->fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (holder->fd < 0)
        return fail_system();
    to->dirfd = holder->fd;
    to->name = name;
    return 0;
}

} // namespace

extern "C" {

VT_EXPORT vtxar_archive *vtxar_archive_create(const char *path, int hash_kind, int compression_kind)
{
    if (path == nullptr || (hash_kind != VTXAR_HASH_SHA1 && hash_kind != VTXAR_HASH_MD5) ||
        compression_kind < VTXAR_ARC_NONE || compression_kind > VTXAR_ARC_BZ2) {
        fail(VT_EINVAL);
        return nullptr;
    }
    vtxar_archive *a = new_handle(path);
    if (a == nullptr)
        return nullptr;
    static const unsigned char zeros[VTXAR_HEAD_SIZE] = {};
    a->file = fopen64(path, "w+");
    bool ok = a->file != nullptr;
    if (!ok)
        fail_system();
    if (ok && (fwrite(zeros, 1, sizeof zeros, a->file) != sizeof zeros || fstat(fileno(a->file), &a->archive_stat) != 0))
        ok = fail_system() == 0;
    if (ok && xarad_init(&a->directory) != 0)
        ok = false;
    if (!ok) {
        if (a->file != nullptr)
            unlink(path);
        free_handle(a);
        return nullptr;
    }
    memcpy(a->header.magic, kMagic, 8);
    a->header.version1 = 3;
    a->header.version2 = 1;
    a->header.hash_kind = static_cast<uint32_t>(hash_kind);
    a->header.compression_kind = static_cast<uint32_t>(compression_kind);
    a->header.heap_offset = VTXAR_HEAD_SIZE;
    a->hash_kind = hash_kind;
    a->compression_kind = compression_kind;
    a->current = a->directory.root;
    a->modified = 1;
    return a;
}

VT_EXPORT vtxar_archive *vtxar_archive_open(const char *path, int writable)
{
    if (path == nullptr) {
        fail(VT_EINVAL);
        return nullptr;
    }
    FILE *file = fopen64(path, writable ? "r+" : "r");
    if (file == nullptr) {
        fail_system();
        return nullptr;
    }
    return vtxar_archive_open_file(file, path);
}

vtxar_archive *vtxar_archive_open_file(FILE *file, const char *path)
{
    vtxar_archive *a = new_handle(path);
    if (a == nullptr) {
        fclose(file);
        return nullptr;
    }
    auto failed = [&]() -> vtxar_archive * {
        free_handle(a);
        return nullptr;
    };
    a->file = file;
    if (fstat(fileno(a->file), &a->archive_stat) != 0) {
        fail_system();
        return failed();
    }
    unsigned char raw[VTXAR_HEADER_SIZE];
    if (fread(raw, 1, sizeof raw, a->file) != sizeof raw) {
        if (ferror(a->file))
            fail_system();
        else
            fail(VT_EINVAL);
        return failed();
    }
    decode_header(raw, &a->header);
    uint64_t file_size = static_cast<uint64_t>(a->archive_stat.st_size);
    if (!header_valid(a->header, file_size)) {
        fail(VT_EINVAL);
        return failed();
    }

    VfPtr stored(vfoverlay(a->file, a->header.directory_offset, a->header.directory_size, 0));
    VfPtr plain(vfmopen(kMaxDirectory));
    if (!stored || !plain)
        return failed();
    Pumped result;
    if (pump(a, static_cast<int>(a->header.compression_kind), static_cast<int>(a->header.hash_kind), false,
             stored.get(), plain.get(), nullptr, &result) != 0) {
        if (*__debug_get_error() != VT_ESYSTEM && *__debug_get_error() != VT_ENOMEM)
            fail(VT_EINVAL);
        return failed();
    }
    // The recorded digest of the stored directory catches damage that the
    // codec itself cannot see (always the case for uncompressed archives).
    if (memcmp(result.input_digest.data(), a->header.directory_digest, result.input_digest.size()) != 0) {
        fail(VT_EINVAL);
        return failed();
    }
    if (xarad_from_buffer(&a->directory, plain->buffer, static_cast<size_t>(plain->size)) != 0) {
        if (*__debug_get_error() != VT_ENOMEM)
            fail(VT_EINVAL);
        return failed();
    }
    a->hash_kind = static_cast<int>(a->header.hash_kind);
    a->compression_kind = static_cast<int>(a->header.compression_kind);
    a->current = a->directory.root;
    a->modified = 0;
    return a;
}

VT_EXPORT int vtxar_archive_close(vtxar_archive *a)
{
    if (a == nullptr)
        return fail(VT_EINVAL);
    int result = 0;
    if (a->modified) {
        VfPtr plain(vfmopen(VFILE_NO_LIMIT));
        uint64_t start = a->header.heap_offset + a->header.heap_size;
        VfPtr stored(vfoverlay(a->file, start, VFILE_NO_LIMIT, 0));
        Pumped pumped;
        bool ok = plain && stored && xarad_to_file(&a->directory, plain.get()) == 0 &&
                  pump(a, static_cast<int>(a->header.compression_kind), static_cast<int>(a->header.hash_kind), true,
                       plain.get(), stored.get(), nullptr, &pumped) == 0;
        if (ok) {
            memcpy(a->header.magic, kMagic, 8);
            a->header.version1 = 3;
            a->header.version2 = 1;
            a->header.reserved = 0;
            a->header.directory_offset = start;
            a->header.directory_size = pumped.stored;
            memset(a->header.directory_digest, 0, sizeof a->header.directory_digest);
            memcpy(a->header.directory_digest, pumped.output_digest.data(),
                   pumped.output_digest.size() < 32 ? pumped.output_digest.size() : 32);
            unsigned char raw[VTXAR_HEADER_SIZE];
            encode_header(a->header, raw);
            if (fseeko(a->file, 0, SEEK_SET) != 0 || fwrite(raw, 1, sizeof raw, a->file) != sizeof raw ||
                fflush(a->file) != 0)
                ok = fail_system() == 0;
        }
        if (!ok)
            result = -1;
    }
    FILE *file = a->file;
    a->file = nullptr;
    if (file != nullptr && fclose(file) != 0 && result == 0)
        result = fail_system();
    free_handle(a);
    return result;
}

VT_EXPORT int vtxar_archive_add(vtxar_archive *a, const char *path, int hash_kind, int compression_kind)
{
    if (a == nullptr)
        return fail(VT_EINVAL);
    xaradent *saved = a->current;
    int rc = add_path(a, path, hash_kind, compression_kind, a->current);
    a->current = saved;
    return rc;
}

// The archive directory is resolved from the current directory; missing
// components are created as directories carrying the owner given.
VT_EXPORT int vtxar_archive_add_to_path(vtxar_archive *a, const char *path, int hash_kind, int compression_kind,
                                        const char *archive_dir, const vtxar_owner_info *owner)
{
    if (a == nullptr)
        return fail(VT_EINVAL);
    if (archive_dir == nullptr || archive_dir[0] == '\0')
        return vtxar_archive_add(a, path, hash_kind, compression_kind);
    std::string normal;
    if (normalized_path(archive_dir, &normal) != 0)
        return -1;
    xaradent *into = normal[0] == '/' ? a->directory.root : a->current;
    uint64_t first = a->directory.count;
    for (const auto &part : split_components(normal)) {
        if (part == "." || part == "..")
            return fail(VT_EINVAL);
        xaradent *existing = find_child(a, into, part.c_str());
        if (existing != nullptr) {
            if (!xaradent_is_fsent_dir(existing))
                return fail(VT_EEXIST);
            into = existing;
            continue;
        }
        xaradent *e = xarad_adent_add_fsent(&a->directory, into);
        uint32_t add_flags = a->flags & 0xFFFFu;
        bool ok = e != nullptr && xaradent_propset_string(e, XARPROP_NAME, part.c_str()) == 0 &&
                  xaradent_propset_int(e, XARPROP_TYPE, VTXAR_ENTTYPE_DIRECTORY) == 0;
        if (ok && owner != nullptr) {
            if ((add_flags & VTXAR_FLAG_STORE_OWNERSHIP) && owner->uid >= 0)
                ok = xaradent_propset_int(e, XARPROP_USERID, static_cast<uint64_t>(owner->uid)) == 0;
            if (ok && (add_flags & VTXAR_FLAG_STORE_OWNERSHIP) && owner->gid >= 0)
                ok = xaradent_propset_int(e, XARPROP_GROUPID, static_cast<uint64_t>(owner->gid)) == 0;
            if (ok && (add_flags & VTXAR_FLAG_STORE_USERNAMES) && owner->username != nullptr)
                ok = xaradent_propset_string(e, XARPROP_USERNAME, owner->username) == 0;
            if (ok && (add_flags & VTXAR_FLAG_STORE_USERNAMES) && owner->groupname != nullptr)
                ok = xaradent_propset_string(e, XARPROP_GROUPNAME, owner->groupname) == 0;
            if (ok && (add_flags & VTXAR_FLAG_STORE_PERMISSIONS) && owner->mode >= 0)
                ok = xaradent_propset_int(e, XARPROP_MODE, static_cast<uint64_t>(owner->mode) & 0xFFF) == 0;
        }
        if (!ok || link_child(into, e) != 0) {
            drop_entries_from(a, first);
            return -1;
        }
        a->modified = 1;
        into = e;
    }
    xaradent *saved = a->current;
    int rc = add_path(a, path, hash_kind, compression_kind, into);
    a->current = saved;
    return rc;
}

VT_EXPORT int vtxar_archive_extract(vtxar_archive *a, const char *archive_path, const char *fs_path)
{
    if (a == nullptr || fs_path == nullptr)
        return fail(VT_EINVAL);
    xaradent *e = nullptr;
    std::string destination;
    if (lookup(a, archive_path, &e) != 0)
        return -1;
    if (normalized_path(fs_path, &destination) != 0)
        return -1;
    int type = entry_type(e);
    if (type == VTXAR_ENTTYPE_FILE || type == VTXAR_ENTTYPE_SYMLINK) {
        struct stat st;
        Target to;
        Fd holder;
        if (lstat(destination.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            const char *name = member_name(e);
            if (check_member_name(name) != 0)
                return -1;
            holder.fd = open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (holder.fd < 0)
                return fail_system();
            to = {holder.fd, name};
        } else if (open_destination(destination, &to, &holder) != 0) {
            return -1;
        }
        return type == VTXAR_ENTTYPE_FILE ? extract_file(a, e, to) : extract_symlink(a, e, to);
    }
    if (type == VTXAR_ENTTYPE_DIRECTORY) {
        Fd base(open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (base.fd < 0)
            return fail_system();
        xaradent *parent = e == a->directory.root ? e : parent_of(a, e);
        return extract_tree(a, e, parent, base.fd, base.fd, 0);
    }
    if (type == VTXAR_ENTTYPE_HARDLINK) {
        xaradent *target = xarad_adent_get(&a->directory, int_or(e, XARPROP_HARDLINK, UINT64_MAX));
        TextPtr target_path(target != nullptr ? path_or_name(a, target, a->directory.root) : strdup(""));
        vt_set_last_error(VT_EFAULT,
                          VT_("The object you have requested is a hardlink to '%s'. Please extract that file instead."),
                          target_path ? target_path.get() : "");
        return -1;
    }
    return fail(VT_EFAULT);
}

VT_EXPORT int vtxar_archive_walk(vtxar_archive *a, const char *archive_path, vtxar_walk_callback callback,
                                 void *user_data, int recursive)
{
    if (a == nullptr || callback == nullptr)
        return fail(VT_EINVAL);
    xaradent *start = a->current;
    if (archive_path != nullptr && lookup(a, archive_path, &start) != 0)
        return -1;
    if (!xaradent_is_fsent_dir(start) || !recursive)
        return walk_report(a, start, callback, user_data, true);
    return walk_below(a, start, callback, user_data, 0);
}

VT_EXPORT int vtxar_archive_stat(vtxar_archive *a, const char *archive_path, vtxar_entry_info *info)
{
    if (a == nullptr || info == nullptr)
        return fail(VT_EINVAL);
    xaradent *e = nullptr;
    if (lookup(a, archive_path, &e) != 0)
        return -1;
    return fill_info(a, e, info);
}

VT_EXPORT VFILE *vtxar_archive_vfopen(vtxar_archive *a, const char *archive_path, int allow_temporary)
{
    if (a == nullptr) {
        fail(VT_EINVAL);
        return nullptr;
    }
    xaradent *e = nullptr;
    if (lookup(a, archive_path, &e) != 0)
        return nullptr;
    if (entry_type(e) != VTXAR_ENTTYPE_FILE) {
        fail(VT_EINVAL);
        return nullptr;
    }
    uint64_t offset = 0, size = 0;
    int arc = 0, hash = 0;
    if (member_window(a, e, &offset, &size, &arc, &hash) != 0)
        return nullptr;
    if (arc == VTXAR_ARC_NONE)
        return vfoverlay(a->file, offset, size, 0);
    if (!allow_temporary) {
        fail(VT_EABORT);
        return nullptr;
    }
    char name[] = "/tmp/vtxarXXXXXX";
    int fd = mkstemp64(name);
    if (fd < 0) {
        fail_system();
        return nullptr;
    }
    unlink(name);
    FILE *file = fdopen(fd, "r+");
    if (file == nullptr) {
        fail_system();
        close(fd);
        return nullptr;
    }
    VFILE *out = vfopen(file, 1);
    if (out == nullptr) {
        fclose(file);
        return nullptr;
    }
    VfPtr source(vfoverlay(a->file, offset, size, 0));
    Pumped result;
    if (!source || pump(a, arc, hash, false, source.get(), out, nullptr, &result) != 0) {
        core_error_code code = *__debug_get_error();
        vfclose(out);
        *__debug_get_error() = code;
        return nullptr;
    }
    return vfrewind(out);
}

VT_EXPORT int vtxar_archive_chdir(vtxar_archive *a, const char *archive_path)
{
    if (a == nullptr || archive_path == nullptr)
        return fail(VT_EINVAL);
    std::string normal;
    if (normalized_path(archive_path, &normal) != 0)
        return -1;
    xaradent *at = normal[0] == '/' ? a->directory.root : a->current;
    for (const auto &part : split_components(normal)) {
        if (part == ".")
            continue;
        if (part == "..") {
            xaradent *up = parent_of(a, at);
            if (up != nullptr)
                at = up;
            continue;
        }
        xaradent *next = nullptr;
        if (vtxar_arch_get_by_name(a, part.c_str(), at, &next) != 0)
            return -1;
        at = next;
    }
    if (!xaradent_is_fsent_dir(at))
        return fail(VT_EINVAL);
    a->current = at;
    return 0;
}

VT_EXPORT void vtxar_archive_set_flags(vtxar_archive *a, int selector, uint32_t flags)
{
    if (a == nullptr)
        return;
    if (selector == VTXAR_FLAGS_ADD && (flags & 0xFFFFu) != 0)
        a->flags |= flags & 0xFFFFu;
    else if (selector == VTXAR_FLAGS_EXTRACT && (flags & 0xFFFF0000u) != 0)
        a->flags |= flags & 0xFFFF0000u;
}

VT_EXPORT void vtxar_archive_unset_flags(vtxar_archive *a, int selector, uint32_t flags)
{
    if (a == nullptr)
        return;
    if (selector == VTXAR_FLAGS_ADD && (flags & 0xFFFFu) != 0)
        a->flags &= ~(flags & 0xFFFFu);
    else if (selector == VTXAR_FLAGS_EXTRACT && (flags & 0xFFFF0000u) != 0)
        a->flags &= ~(flags & 0xFFFF0000u);
}

VT_EXPORT int vtxar_archive_exclude(vtxar_archive *a, const char *text)
{
    if (a == nullptr || text == nullptr)
        return fail(VT_EINVAL);
    for (const auto &piece : [&] {
             std::vector<std::string> pieces;
             std::string s = text;
             size_t at = 0;
             while (at <= s.size()) {
                 size_t colon = s.find(':', at);
                 if (colon == std::string::npos)
                     colon = s.size();
                 if (colon > at)
                     pieces.push_back(s.substr(at, colon - at));
                 at = colon + 1;
             }
             return pieces;
         }()) {
        char *copy = strdup(piece.c_str());
        void *grown = copy != nullptr ? realloc(a->excludes, (a->exclude_count + 1) * sizeof(char *)) : nullptr;
        if (grown == nullptr) {
            free(copy);
            return fail(VT_ENOMEM);
        }
        a->excludes = static_cast<char **>(grown);
        a->excludes[a->exclude_count++] = copy;
    }
    return 0;
}

VT_EXPORT void vtxar_archive_clear_excludes(vtxar_archive *a)
{
    if (a == nullptr)
        return;
    for (size_t i = 0; i < a->exclude_count; ++i)
        free(a->excludes[i]);
    free(a->excludes);
    a->excludes = nullptr;
    a->exclude_count = 0;
}

VT_EXPORT int vtxar_arch_get_by_name(vtxar_archive *a, const char *archive_path, xaradent *start, xaradent **entry)
{
    if (a == nullptr || archive_path == nullptr || entry == nullptr)
        return fail(VT_EINVAL);
    xaradent *at = start != nullptr ? start : a->current;
    if (archive_path[0] == '/')
        at = a->directory.root;
    for (const auto &part : split_components(archive_path)) {
        if (part.size() > 4095)
            return fail_text(VT_EFAULT,
                             "A component of the specified path is too large for the XAR library to handle correctly");
        if (!xaradent_is_fsent_dir(at))
            return fail(VT_EINVAL);
        xaradent *next = find_child(a, at, part.c_str());
        if (next == nullptr)
            return fail(VT_ENOENT);
        at = next;
    }
    *entry = at;
    return 0;
}

VT_EXPORT int vtxar_arch_get_path(vtxar_archive *a, const xaradent *entry, const xaradent *base, char *buffer,
                                  size_t size)
{
    if (a == nullptr || entry == nullptr || buffer == nullptr)
        return fail(VT_EINVAL);
    if (base == nullptr)
        base = a->directory.root;
    std::vector<const char *> names;
    const xaradent *at = entry;
    while (at != base) {
        if (at == nullptr || at->id == 0)
            return fail(VT_EINVAL); // not below the base
        const char *name = member_name(at);
        names.push_back(name != nullptr ? name : "");
        at = parent_of(a, at);
    }
    std::string path = base == a->directory.root ? "/" : "";
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        if (it != names.rbegin())
            path += '/';
        path += *it;
    }
    if (path.size() + 1 > size)
        return fail(VT_ENOSPC);
    memcpy(buffer, path.c_str(), path.size() + 1);
    return 0;
}

VT_EXPORT int vtxar_arch_get_path_alloc(vtxar_archive *a, const xaradent *entry, const xaradent *base, char **text)
{
    if (text == nullptr)
        return fail(VT_EINVAL);
    char buffer[kMaxPath];
    if (vtxar_arch_get_path(a, entry, base, buffer, sizeof buffer) != 0)
        return -1;
    *text = strdup(buffer);
    return *text != nullptr ? 0 : fail(VT_ENOMEM);
}

} // extern "C"
