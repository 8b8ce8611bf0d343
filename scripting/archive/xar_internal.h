// Helpers the archive code shares inside the core library: the entry index
// of xarprop.cpp, and what archive.cpp (handles, look-ups), archive_add.cpp
// and archive_extract.cpp have in common. Functions that can fail set the
// library's last error and return -1 (or null), as the exported calls do.
#pragma once

#include "core/base/ownership.h"
#include "scripting/archive/xar_file.h"
#include "scripting/vfile/vfile_owner.h"

#include <vtux/errors.h>
#include <vtux/vfile.h>
#include <vtux/xar.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Drops index entries whose id is at least `first`.
void vtxar_arcidx_forget_from(vtxar_arcidx *index, uint64_t first);

namespace vtxar_impl {

// Deepest tree walked, added or extracted; paths are limited to 4096 bytes anyway.
constexpr int kMaxDepth = 2048;
constexpr size_t kMaxPath = 4096;

using VfPtr = vt::unique_vfile;

using ArchiverPtr = vt::c_ptr<vtxar_archiver, vtxar_archiver_free>;

using TextPtr = vt::malloc_ptr<char>;

// What one archiver pass leaves: the bytes written and both digests, copied
// out before the archiver ends.
struct Pumped {
    uint64_t stored = 0;
    std::vector<unsigned char> input_digest;
    std::vector<unsigned char> output_digest;
};

// Sets the last error to `code` with the translated `text`; returns -1.
int fail_text(core_error_code code, const char *text);

// The property `tag` of an entry, or null; leaves the last error alone, as
// do the look-ups below (absence is an answer, not a failure).
xarprop *quiet_get(const xaradent *e, uint32_t tag);
// The children ids of a directory entry; false (none) when it has no list.
bool children_of(const xaradent *e, const uint32_t **ids, uint32_t *count);
// True when the entry has the integer property `tag` (stored to *value unless null).
bool has_int(const xaradent *e, uint32_t tag, uint64_t *value);
// The integer property `tag`, or `fallback` when there is none.
uint64_t int_or(const xaradent *e, uint32_t tag, uint64_t fallback);
// The string property `tag`, or null when there is none.
const char *string_or_null(const xaradent *e, uint32_t tag);
// The entry type (VTXAR_ENTTYPE_*), 0 when missing or unknown.
int entry_type(const xaradent *e);
// The directory holding `e`; null for the root.
xaradent *parent_of(vtxar_archive *a, const xaradent *e);
// True when `name` is on the archive's exclude list.
bool excluded(const vtxar_archive *a, const char *name);
// 0 when a name from the archive can be one path component and nothing more
// (no "/", ".", "..", control character or empty name); else -1 (VT_EINVAL).
int check_member_name(const char *name);
// The entry's name property, or null.
const char *member_name(const xaradent *e);
// The child of `dir` called `name`, or null.
xaradent *find_child(vtxar_archive *a, const xaradent *dir, const char *name);
// Adds `child` to the children list of `parent`; 0 or -1.
int link_child(xaradent *parent, const xaradent *child);
// Takes the entries from id `first` on (a failed add) out of the directory,
// the indexes and the children lists of their parents.
void drop_entries_from(vtxar_archive *a, uint64_t first);

// The library's path rules (see <vtux/fileutil.h>) as a string; an empty
// path is the caller's mistake (VT_EINVAL). 0 or -1.
int normalized_path(const char *path, std::string *result);

// Runs one archiver pass (compressing or decompressing) from source to
// destination, reporting to the archive's progress hook when `progress` is
// given; 0 with the result in *out, or -1.
int pump(vtxar_archive *a, int compression, int hash, bool compress, VFILE *source, VFILE *destination,
         vtxar_progress_info *progress, Pumped *out);
// The path of `e` relative to `base` (malloc'ed), or its bare name when
// it has none; null only when memory runs out.
char *path_or_name(vtxar_archive *a, const xaradent *e, const xaradent *base);
// Finds the entry of an archive path (relative to the current directory
// unless absolute); 0 or -1.
int lookup(vtxar_archive *a, const char *archive_path, xaradent **entry);
// The stored bytes and codecs of a file member, checked to lie inside the
// heap; 0, or -1 (VT_ENOENT incomplete, VT_EINVAL out of bounds).
int member_window(vtxar_archive *a, const xaradent *e, uint64_t *offset, uint64_t *size, int *arc, int *hash);

} // namespace vtxar_impl
