// Archive handles: create, open and close an archive, look entries up, walk
// and describe them; what the adding and extracting code share (vtxar_impl
// in xar_internal.h) lives here too.
//
// The file system is reached through directory descriptors (openat and its
// relatives) rather than by changing the process working directory; names
// from the archive are checked before they become paths.
#include "scripting/archive/xar_internal.h"

#include "core/base/byte_order.h"
#include "core/text/split.h"
#include "core/text/safe_path.h"
#include "scripting/vfile/vt_fail.h"

#include <vtux/fileutil.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace vtxar_impl;
using vt::get_le16;
using vt::get_le64;
using vt::put_le16;
using vt::put_le64;
using vt_fail::fail;
using vt_fail::fail_system;

namespace {

// Creates, opens, queries, walks and closes archives that consist of a fixed head, a heap of
// stored member bytes and a packed directory behind it. Opening checks the header, unpacks the
// directory into memory and compares its digest; lookups and walks then use only that tree,
// following 32-bit child ids. Relative paths start at the handle's current entry, which create and
// open set to the root and chdir moves. The directory and header are written back by
// vtxar_archive_close, and only if the handle is marked modified. Failures are reported as -1 or
// null with the last error set.
const unsigned char kMagic[8] = {0x21, 0xE7, 'X', 'A', 'R', 'A', 'R', 'C'};
// Limit of a decompressed directory: far above any real archive, small
// enough that a hostile one cannot exhaust memory.
constexpr uint64_t kMaxDirectory = 256ull << 20;

// A factor of 0 counts as 1, so the chunk size cannot become zero through the factor.
size_t chunk_size(const vtxar_archive *a)
{
    return static_cast<size_t>(a->chunk_factor == 0 ? 1 : a->chunk_factor) * VTXAR_CHUNK_SIZE;
}

// Adapts the archiver's untyped callback to the handle's hook. The hook is called without a null
// test, so pump passes this function on only when a hook is set.
int progress_bridge(void *data)
{
    auto *info = static_cast<vtxar_progress_info *>(data);
    return info->archive->progress_hook(info);
}

// Tests presence only: position, size, codec, hash kind and both digests. Whether the values make
// sense is checked in member_window.
bool has_member_properties(const xaradent *e)
{
    return has_int(e, XARPROP_OFFSET, nullptr) && has_int(e, XARPROP_SIZE, nullptr) &&
           has_int(e, XARPROP_ARC_TYPE, nullptr) && has_int(e, XARPROP_HASH_TYPE, nullptr) &&
           quiet_get(e, XARPROP_COMP_HASH) != nullptr && quiet_get(e, XARPROP_UNCOMP_HASH) != nullptr;
}

} // namespace

namespace vtxar_impl {

// The text goes in as an argument to "%s", so a percent sign in it is not taken as a format. The
// constant -1 lets callers return the call directly.
int fail_text(core_error_code code, const char *text)
{
    vt_set_last_error(code, "%s", VT_(text));
    return -1;
}

// Property lookups that leave the last error alone: absence is an answer
// here, and a failure being reported must not be overwritten.
xarprop *quiet_get(const xaradent *e, uint32_t tag)
{
    // A binary search for the first item whose tag is not below the wanted one, so the list must
    // stay sorted by tag. With tags 3, 5, 9 and a search for 5, mid 1 sets high to 1, mid 0 sets
    // low to 1, and index 1 matches. An empty list ends at once with null.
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

// The property's length is in bytes, so 12 bytes are three ids. Without the property the outputs
// are null and 0 and the result is false; an empty list still gives true. The ids are not copied
// but point into the entry's own data.
bool children_of(const xaradent *e, const uint32_t **ids, uint32_t *count)
{
    xarprop *p = quiet_get(e, XARPROP_CHILDREN);
    *ids = p != nullptr ? reinterpret_cast<const uint32_t *>(p->data) : nullptr;
    *count = p != nullptr ? p->length / 4 : 0;
    return p != nullptr;
}

// The upper 16 bits of a tag give its kind, and a property of another kind counts as absent. A
// null value asks for presence only, and on false the caller's variable is left untouched.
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

// A property of another kind or without data also gives null. The result points into the entry and
// must not be freed.
const char *string_or_null(const xaradent *e, uint32_t tag)
{
    xarprop *p = quiet_get(e, tag);
    if (p == nullptr || (p->tag >> 16) != XARPROP_KIND_STRING || p->data == nullptr)
        return nullptr;
    return reinterpret_cast<const char *>(p->data);
}

// A missing or out-of-range type becomes 0, so callers only ever see 0 to 4.
int entry_type(const xaradent *e)
{
    uint64_t type = 0;
    return has_int(e, XARPROP_TYPE, &type) && type <= 4 ? static_cast<int>(type) : 0;
}

// The root is the entry with id 0 and has no parent; its parent_id is not consulted.
xaradent *parent_of(vtxar_archive *a, const xaradent *e)
{
    if (e->id == 0)
        return nullptr;
    return xarad_adent_get(&a->directory, e->parent_id);
}

// Names must match exactly and in full: excluding "tmp" does not exclude "tmp2", and there are no
// wildcards.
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
    if (!vt::safe_path_component(name, vt::kPlainName))
        return fail_text(VT_EINVAL, "The archive holds an entry name that cannot be extracted safely");
    return 0;
}

const char *member_name(const xaradent *e)
{
    return string_or_null(e, XARPROP_NAME);
}

// A linear scan in list order, so the first of several equal names wins. Ids that resolve to no
// entry and children without a name are passed over.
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

// Entry ids have 64 bits but a children list stores 32. Cutting the id would link the wrong entry:
// 2^32 would turn into 0, the root.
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
    // Only the entries that stay need their lists filtered; those from `first` on are removed
    // whole further down.
    for (uint64_t i = 0; i < first && i < a->directory.count; ++i) {
        xarprop *children = quiet_get(a->directory.entries[i], XARPROP_CHILDREN);
        if (children == nullptr)
            continue;
        // Compacts the list in place, which works because kept never runs ahead of j. With first =
        // 5, the ids 2, 7, 4 become 2, 4 and the length drops from 12 to 8 bytes.
        uint32_t kept = 0;
        uint32_t count = children->length / 4;
        auto *ids = reinterpret_cast<uint32_t *>(children->data);
        for (uint32_t j = 0; j < count; ++j)
            if (ids[j] < first)
                ids[kept++] = ids[j];
        children->length = kept * 4;
    }
    // Trimming from the end leaves the positions of the remaining entries unchanged. The second
    // condition keeps the root even when `first` is 0.
    while (a->directory.count > first && a->directory.count > 1)
        xarad_trim_last(&a->directory);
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

// Runs the whole source through one archiver and hands back two digests, one of the bytes read and
// one of the bytes written. The digest of the stored form is therefore output_digest when
// compressing and input_digest when decompressing. `out` is filled only on success.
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
    // The bridge needs both a progress record to carry the archive and a hook to call; if either
    // is missing, no callback is installed.
    bool hooked = progress != nullptr && a->progress_hook != nullptr;
    if (vtxar_archiver_process_data(archiver.get(), hooked ? progress_bridge : nullptr, progress) != 0)
        return -1;
    const unsigned char *digest = nullptr;
    uint32_t size = 0;
    vtxar_hasher_get(archiver->input_hasher, &digest, &size);
    // The digest is copied because the archiver that owns the hasher is released on return.
    out->input_digest.assign(digest, digest + size);
    vtxar_hasher_get(archiver->output_hasher, &digest, &size);
    out->output_digest.assign(digest, digest + size);
    out->stored = archiver->output_total;
    return 0;
}

// Gives the caller a string to free even when no full path can be built: the bare name then, or an
// empty string for an entry without one.
char *path_or_name(vtxar_archive *a, const xaradent *e, const xaradent *base)
{
    char *text = nullptr;
    if (vtxar_arch_get_path_alloc(a, e, base, &text) == 0)
        return text;
    const char *name = member_name(e);
    return strdup(name != nullptr ? name : "");
}

int lookup(vtxar_archive *a, const char *archive_path, xaradent **entry)
{
    if (archive_path == nullptr)
        return fail(VT_EINVAL);
    std::string normal;
    if (normalized_path(archive_path, &normal) != 0)
        return -1;
    // The search matches components as literal names, so "." would be looked for as a child. An
    // empty path ends at the starting entry instead, which here is the current directory.
    if (normal == ".")
        normal.clear();
    return vtxar_arch_get_by_name(a, normal.c_str(), nullptr, entry);
}

// The stored bytes of a member must lie inside the heap.
int member_window(vtxar_archive *a, const xaradent *e, uint64_t *offset, uint64_t *size, int *arc, int *hash)
{
    // An incomplete entry gives VT_ENOENT, while present but impossible values give VT_EINVAL
    // below.
    if (!has_member_properties(e))
        return fail(VT_ENOENT);
    uint64_t arc_kind = int_or(e, XARPROP_ARC_TYPE, 0), hash_kind = int_or(e, XARPROP_HASH_TYPE, 0);
    *offset = int_or(e, XARPROP_OFFSET, 0);
    *size = int_or(e, XARPROP_SIZE, 0);
    // The size is compared with the room left rather than added to the offset, so a huge size
    // cannot wrap around. With a heap from 100 to 150, offset 140 allows at most 10 bytes, and
    // offset 150 only a size of 0. The outputs are usable only when 0 is returned.
    uint64_t heap_end = a->header.heap_offset + a->header.heap_size;
    if (arc_kind > VTXAR_ARC_BZ2 || hash_kind > VTXAR_HASH_MD5 || *offset < a->header.heap_offset ||
        *offset > heap_end || *size > heap_end - *offset)
        return fail(VT_EINVAL);
    *arc = static_cast<int>(arc_kind);
    *hash = static_cast<int>(hash_kind);
    return 0;
}

} // namespace vtxar_impl

namespace {

// ---- header ----

void encode_header(const vtxar_header &h, unsigned char out[VTXAR_HEADER_SIZE])
{
    // Each field has a fixed little-endian place, so the file does not depend on the host's byte
    // order or struct padding. The fields take bytes 0 to 87, ending with the 32 digest bytes at
    // 56; clearing first makes any byte after them zero.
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

// The offsets mirror encode_header and must change together with it. Nothing is judged here, so
// header_valid has to pass before a field is used.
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
    // Requires the order head, heap, directory without overlap and inside the file; a gap between
    // heap and directory is allowed. Each subtraction follows a test that keeps it from going
    // below zero. In a file of 1000 bytes with the directory at 900, the directory may have at
    // most 100 bytes, and a heap starting at 600 at most 300.
    return memcmp(h.magic, kMagic, 8) == 0 && (h.hash_kind == 1 || h.hash_kind == 2) && h.compression_kind <= 2 &&
           h.directory_offset >= VTXAR_HEAD_SIZE && h.directory_offset < file_size && h.directory_size < file_size &&
           h.directory_size <= file_size - h.directory_offset && h.heap_offset >= VTXAR_HEAD_SIZE &&
           h.heap_offset <= h.directory_offset && h.heap_size < h.directory_offset &&
           h.heap_size <= h.directory_offset - h.heap_offset;
}

// ---- handle ----

vtxar_archive *new_handle(const char *path)
{
    // Zeroed memory gives a handle with no file, no excludes and a heap size of 0, so free_handle
    // can take it before create or open has filled in the rest.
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
    // The file is null when create could not open it, and when close has already closed it to
    // check the result.
    if (a->file != nullptr)
        fclose(a->file);
    xarad_destroy(&a->directory);
    vtxar_arcidx_free(a->devino_index);
    vtxar_arcidx_free(a->id_index);
    vtxar_archive_clear_excludes(a);
    free(a->path);
    free(a);
}

// ---- entry information ----

int fill_info(vtxar_archive *a, xaradent *e, vtxar_entry_info *info)
{
    // On success arcpath and relpath are allocated copies that the holder of info must free, while
    // the name, symlink, user and group strings point into the entry. On failure nothing is left
    // to free.
    memset(info, 0, sizeof *info);
    if (vtxar_arch_get_path_alloc(a, e, a->directory.root, &info->arcpath) != 0)
        return -1;
    info->relpath = nullptr;
    // An entry that does not lie below the current directory has no relative path, so the full one
    // is copied in its place.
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
    // UINT64_MAX marks a missing number and turns into -1 in the signed fields. That keeps it
    // apart from a real 0, such as user id 0.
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

// Refuses an entry that lacks what its type needs before the callback sees it. `start` only picks
// the error for an unknown type: VT_EINVAL for the entry the caller chose, VT_EFAULT for one met
// during a walk.
int walk_report(vtxar_archive *a, xaradent *e, vtxar_walk_callback callback, void *user_data, bool start)
{
    int type = entry_type(e);
    bool complete = true;
    switch (type) {
    case VTXAR_ENTTYPE_FILE:
        complete = has_member_properties(e);
        break;
    case VTXAR_ENTTYPE_HARDLINK:
        complete = has_int(e, XARPROP_HARDLINK, nullptr);
        break;
    case VTXAR_ENTTYPE_SYMLINK:
        complete = string_or_null(e, XARPROP_SYMLINK) != nullptr;
        break;
    case VTXAR_ENTTYPE_DIRECTORY:
        break;
    default:
        return fail(start ? VT_EINVAL : VT_EFAULT);
    }
    if (!complete)
        return fail(VT_ENOENT);
    vtxar_entry_info info;
    if (fill_info(a, e, &info) != 0)
        return -1;
    info.user_data = user_data;
    // Both paths are freed as soon as the callback returns, so it must copy them if it wants to
    // keep them.
    int answer = callback(&info);
    free_info(&info);
    // Only a negative answer stops the walk, with VT_EABORT; zero and positive answers let it go
    // on.
    if (answer < 0)
        return fail(VT_EABORT);
    return 0;
}

int walk_below(vtxar_archive *a, xaradent *dir, vtxar_walk_callback callback, void *user_data, int depth)
{
    // The child ids come from the archive, and a list that leads back to an ancestor would recurse
    // without end. The depth limit turns that into an error.
    if (depth > kMaxDepth)
        return fail(VT_EINVAL);
    const uint32_t *children = nullptr;
    uint32_t count = 0;
    // A directory without a children property is simply empty, which is not an error.
    if (!children_of(dir, &children, &count))
        return 0;
    for (uint32_t i = 0; i < count; ++i) {
        xaradent *child = xarad_adent_get(&a->directory, children[i]);
        if (child == nullptr)
            return -1;
        if (walk_report(a, child, callback, user_data, false) != 0)
            return -1;
        // A directory is reported before its contents, and a failure at any depth ends the whole
        // walk.
        if (xaradent_is_fsent_dir(child) && walk_below(a, child, callback, user_data, depth + 1) != 0)
            return -1;
    }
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
    // Reserves the head with zeros so that the heap can begin right after it. The real header is
    // written when the archive is closed.
    static const unsigned char zeros[VTXAR_HEAD_SIZE] = {};
    a->file = fopen64(path, "w+");
    bool ok = a->file != nullptr;
    if (!ok)
        fail_system();
    // fail_system records the error and its non-zero result makes the comparison false, so one
    // expression both reports and clears ok.
    if (ok &&
        (fwrite(zeros, 1, sizeof zeros, a->file) != sizeof zeros || fstat(fileno(a->file), &a->archive_stat) != 0))
        ok = fail_system() == 0;
    if (ok && xarad_init(&a->directory) != 0)
        ok = false;
    // The half-made file is removed only if opening it succeeded; a path that could not be opened
    // is left alone.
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
    // Marked modified from the start, so closing writes a directory and header even if nothing was
    // added. Otherwise only the zeroed head would remain.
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

// Takes over the file whatever happens: it is closed directly if no handle can be made, by
// free_handle on later failures, and otherwise when the archive is closed.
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
        // Tells a read error from a file that is merely too short to hold a header; the latter
        // counts as an invalid archive.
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

    // The overlay covers just the directory's bytes, using the offsets header_valid has accepted.
    // The unpacked side is capped at kMaxDirectory, 256 MiB.
    VfPtr stored(vfoverlay(a->file, a->header.directory_offset, a->header.directory_size, 0));
    VfPtr plain(vfmopen(kMaxDirectory));
    if (!stored || !plain)
        return failed();
    Pumped result;
    if (pump(a, static_cast<int>(a->header.compression_kind), static_cast<int>(a->header.hash_kind), false,
             stored.get(), plain.get(), nullptr, &result) != 0) {
        // System and memory errors are kept as they are, since they say nothing about the archive.
        // Other codec failures are reported uniformly as an invalid archive.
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
    // The bytes now match their digest but may still not form a directory, which is again an
    // invalid archive unless memory ran out.
    if (xarad_from_buffer(&a->directory, plain->buffer, static_cast<size_t>(plain->size)) != 0) {
        if (*__debug_get_error() != VT_ENOMEM)
            fail(VT_EINVAL);
        return failed();
    }
    a->hash_kind = static_cast<int>(a->header.hash_kind);
    a->compression_kind = static_cast<int>(a->header.compression_kind);
    a->current = a->directory.root;
    // With the mark at 0, closing writes nothing to the file unless it has been set in the
    // meantime.
    a->modified = 0;
    return a;
}

VT_EXPORT int vtxar_archive_close(vtxar_archive *a)
{
    if (a == nullptr)
        return fail(VT_EINVAL);
    int result = 0;
    // The directory is first laid out in memory and then packed straight behind the last heap
    // byte. pump returns the size and digest that the header has to record.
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
            // The field has 32 bytes, but SHA-1 fills 20 and MD5 16, so the rest is cleared.
            // Opening compares only as many bytes as the digest has.
            memset(a->header.directory_digest, 0, sizeof a->header.directory_digest);
            memcpy(a->header.directory_digest, pumped.output_digest.data(),
                   pumped.output_digest.size() < 32 ? pumped.output_digest.size() : 32);
            unsigned char raw[VTXAR_HEADER_SIZE];
            encode_header(a->header, raw);
            // The header goes last because it holds the offset, size and digest of the directory
            // just stored. Flushing here brings a write error out while it can still be reported.
            if (fseeko(a->file, 0, SEEK_SET) != 0 || fwrite(raw, 1, sizeof raw, a->file) != sizeof raw ||
                fflush(a->file) != 0)
                ok = fail_system() == 0;
        }
        if (!ok)
            result = -1;
    }
    // The file is detached so that free_handle does not close it a second time. Closing it here
    // allows its result to be checked, and an earlier failure keeps its own error.
    FILE *file = a->file;
    a->file = nullptr;
    if (file != nullptr && fclose(file) != 0 && result == 0)
        result = fail_system();
    // The handle is gone whether or not writing worked, so the caller must not use it or close it
    // again after a -1.
    free_handle(a);
    return result;
}

VT_EXPORT int vtxar_archive_walk(vtxar_archive *a, const char *archive_path, vtxar_walk_callback callback,
                                 void *user_data, int recursive)
{
    if (a == nullptr || callback == nullptr)
        return fail(VT_EINVAL);
    xaradent *start = a->current;
    if (archive_path != nullptr && lookup(a, archive_path, &start) != 0)
        return -1;
    // A null path starts at the current entry. A file, or any start without `recursive`, reports
    // just that entry; a recursive walk reports what lies below the directory but not the
    // directory itself.
    if (!xaradent_is_fsent_dir(start) || !recursive)
        return walk_report(a, start, callback, user_data, true);
    return walk_below(a, start, callback, user_data, 0);
}

// Unlike a walk, this does not demand that the entry be complete; missing numbers show as their
// markers. On success the caller owns the two path strings in info.
VT_EXPORT int vtxar_archive_stat(vtxar_archive *a, const char *archive_path, vtxar_entry_info *info)
{
    if (a == nullptr || info == nullptr)
        return fail(VT_EINVAL);
    xaradent *e = nullptr;
    if (lookup(a, archive_path, &e) != 0)
        return -1;
    return fill_info(a, e, info);
}

VT_EXPORT int vtxar_archive_chdir(vtxar_archive *a, const char *archive_path)
{
    if (a == nullptr || archive_path == nullptr)
        return fail(VT_EINVAL);
    std::string normal;
    if (normalized_path(archive_path, &normal) != 0)
        return -1;
    // The walk uses a local pointer and stores it only at the end, so a failed change leaves the
    // current directory as it was. From /a/b, the path "../c" steps to /a and then to /a/c.
    xaradent *at = normal[0] == '/' ? a->directory.root : a->current;
    for (const auto &part : vt::split_nonempty(normal, '/')) {
        if (part == ".")
            continue;
        if (part == "..") {
            xaradent *up = parent_of(a, at);
            // The root has no parent, so ".." there stays at the root instead of failing.
            if (up != nullptr)
                at = up;
            continue;
        }
        xaradent *next = nullptr;
        // One component at a time, with the directory reached so far as the start; a step through
        // something that is not a directory fails inside this call.
        if (vtxar_arch_get_by_name(a, part.c_str(), at, &next) != 0)
            return -1;
        at = next;
    }
    // The steps above check only the entries they pass through, so the last one may still be a
    // file.
    if (!xaradent_is_fsent_dir(at))
        return fail(VT_EINVAL);
    a->current = at;
    return 0;
}

// Both flag sets share one word: the low 16 bits belong to adding, the high 16 to extracting. Bits
// outside the selected half are ignored, so VTXAR_FLAGS_ADD with 0x00030001 sets only 0x0001.
VT_EXPORT void vtxar_archive_set_flags(vtxar_archive *a, int selector, uint32_t flags)
{
    if (a == nullptr)
        return;
    if (selector == VTXAR_FLAGS_ADD && (flags & 0xFFFFu) != 0)
        a->flags |= flags & 0xFFFFu;
    else if (selector == VTXAR_FLAGS_EXTRACT && (flags & 0xFFFF0000u) != 0)
        a->flags |= flags & 0xFFFF0000u;
}

// Clears bits in the selected half only: VTXAR_FLAGS_EXTRACT with 0xFFFFFFFF empties the high half
// and leaves the adding flags alone.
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
    // Empty pieces are skipped, so "a::b" adds two names. Names are appended to earlier ones, and
    // those added before a failure stay.
    for (const auto &piece : vt::split_nonempty(text, ':')) {
        char *copy = strdup(piece.c_str());
        void *grown = copy != nullptr ? realloc(a->excludes, (a->exclude_count + 1) * sizeof(char *)) : nullptr;
        // When realloc fails the old array is still valid and still held by the handle, so only
        // the new copy is released.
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
    // The null pointer and zero count let a later vtxar_archive_exclude start a fresh array on the
    // same handle.
    a->excludes = nullptr;
    a->exclude_count = 0;
}

VT_EXPORT int vtxar_arch_get_by_name(vtxar_archive *a, const char *archive_path, xaradent *start, xaradent **entry)
{
    if (a == nullptr || archive_path == nullptr || entry == nullptr)
        return fail(VT_EINVAL);
    // A null start means the current directory, and a leading slash overrides either with the
    // root. A path without components yields the starting entry itself.
    xaradent *at = start != nullptr ? start : a->current;
    if (archive_path[0] == '/')
        at = a->directory.root;
    for (const auto &part : vt::split_nonempty(archive_path, '/')) {
        if (part.size() > 4095)
            return fail_text(VT_EFAULT,
                             "A component of the specified path is too large for the XAR library to handle correctly");
        // Going through a file is VT_EINVAL, whereas a name that does not exist is VT_ENOENT.
        // `entry` is written only once every component has been found.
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
    // Climbs from the entry to the base and collects names from the leaf upwards. Reaching the
    // root without meeting the base means the entry does not lie below it.
    while (at != base) {
        if (at == nullptr || at->id == 0)
            return fail(VT_EINVAL); // not below the base
        const char *name = member_name(at);
        names.push_back(name != nullptr ? name : "");
        at = parent_of(a, at);
    }
    // The names are joined in reverse. For entry c in /a/b the result is "/a/b/c" from the root
    // and "b/c" from base /a; an entry that is its own base gives "/" for the root and an empty
    // string otherwise.
    std::string path = base == a->directory.root ? "/" : "";
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        if (it != names.rbegin())
            path += '/';
        path += *it;
    }
    // The terminator counts too, so a path of 10 characters needs a buffer of 11. Nothing is
    // copied if it does not fit.
    if (path.size() + 1 > size)
        return fail(VT_ENOSPC);
    memcpy(buffer, path.c_str(), path.size() + 1);
    return 0;
}

VT_EXPORT int vtxar_arch_get_path_alloc(vtxar_archive *a, const xaradent *entry, const xaradent *base, char **text)
{
    if (text == nullptr)
        return fail(VT_EINVAL);
    // The path is built in a fixed buffer first, so one that does not fit in kMaxPath bytes with
    // its terminator fails with VT_ENOSPC. On success the caller frees the copy.
    char buffer[kMaxPath];
    if (vtxar_arch_get_path(a, entry, base, buffer, sizeof buffer) != 0)
        return -1;
    *text = strdup(buffer);
    return *text != nullptr ? 0 : fail(VT_ENOMEM);
}

} // extern "C"
