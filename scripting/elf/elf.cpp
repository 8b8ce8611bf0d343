// ELF section reader for ELF32 and ELF64 objects of either byte order. Every
// table, section and name is checked against the image before it is used.
#include <vtux/elfs.h>

#include "core/base/full_io.h"
#include "core/version/section_format.h"
#include "scripting/vfile/vt_fail.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

using vt_fail::fail;
using vt_fail::fail_system;

namespace {

// An ELF32 header takes 52 bytes, so no valid object of either class is shorter. elfs_open applies
// this to files before allocating; parse repeats the check with 64 for ELF64.
constexpr size_t kMinFile = 52;
constexpr uint32_t kSectionNoBits = 8;
constexpr uint64_t kNeeded = 1;

// The text goes in as an argument to "%s", so a percent sign in it is not read as a format. The -1
// lets callers report and return in one statement.
int fail_elf(core_error_code code, const char *text)
{
    vt_set_last_error(code, "%s", VT_(text));
    return -1;
}

int not_elf()
{
    return fail_elf(VT_EELF_NOSECTION, "File is not a valid ELF object");
}

// The type is the index into the table. Types 12 and 13 are null gaps that must hold their places,
// or INIT_ARRAY would no longer sit at 14. Gaps and larger values, such as processor-specific
// types, give UNKNOWN, so the result is never null.
const char *section_type_name(uint32_t type)
{
    static const char *const names[] = {"NULL",   "PROGBITS", "SYMTAB",     "STRTAB",     "RELA",
                                        "HASH",   "DYNAMIC",  "NOTE",       "NOBITS",     "REL",
                                        "SHLIB",  "DYNSYM",   nullptr,      nullptr,      "INIT_ARRAY",
                                        "FINI_ARRAY", "PREINIT_ARRAY", "GROUP", "SYMTAB_SHNDX", "NUM"};
    if (type < sizeof names / sizeof names[0] && names[type] != nullptr)
        return names[type];
    return "UNKNOWN";
}

const char *segment_type_name(uint32_t type)
{
    static const char *const names[] = {"NULL", "LOAD", "DYNAMIC", "INTERP", "NOTE", "SHLIB", "PHDR", "TLS", "NUM"};
    return type < sizeof names / sizeof names[0] ? names[type] : "UNKNOWN";
}

// Field reader for the object's class and byte order.
struct Reader {
    const unsigned char *image;
    bool big;
    bool wide; // ELF64

    // Assembles width bytes into an integer without alignment demands on the image. For bytes 01
    // 02 and width 2, big-endian shifts are 8 and 0, giving 0x0102; little-endian shifts are 0 and
    // 8, giving 0x0201. There is no bounds check here, so the caller must already have proved that
    // at + width lies within the image.
    uint64_t get(uint64_t at, int width) const
    {
        uint64_t v = 0;
        for (int i = 0; i < width; ++i) {
            int shift = big ? 8 * (width - 1 - i) : 8 * i;
            v |= static_cast<uint64_t>(image[at + i]) << shift;
        }
        return v;
    }
    uint64_t word(uint64_t at) const { return get(at, wide ? 8 : 4); } // address-sized
};

// Compares size with the room left instead of adding offset and size, since that sum could wrap.
// With length 100, offset 90 and size 20, the room is 10 and the range is refused. An empty range
// at exactly the end is accepted.
bool inside(uint64_t offset, uint64_t size, uint64_t length)
{
    return offset <= length && size <= length - offset;
}

// Also works on tables that parse left half filled: they come zeroed from calloc, so the first
// unfilled slot ends the walk. A segment's section list is freed, but the sections in it belong to
// h->sections and are freed once, there.
void free_records(elfs_handle *h)
{
    if (h->sections != nullptr)
        for (elfs_section **s = h->sections; *s != nullptr; ++s)
            free(*s);
    if (h->segments != nullptr)
        for (elfs_segment **s = h->segments; *s != nullptr; ++s) {
            free((*s)->sections);
            free(*s);
        }
    free(h->sections);
    free(h->segments);
    h->sections = nullptr;
    h->segments = nullptr;
}

// Serves both elfs_close and every failure path of elfs_open. A borrowed image is left to its
// owner, and a negative fd means there is no descriptor to close.
void free_handle(elfs_handle *h)
{
    free_records(h);
    if (h->owns_image)
        free(h->image);
    if (h->fd >= 0)
        close(h->fd);
    free(h);
}

// Fills the handle from h->image and h->length and returns 0, or sets an error and returns
// nonzero. On failure it leaves partial tables in place for the caller to release with
// free_handle. Names, data and headers in the records point into the image, so they live no longer
// than it does.
int parse(elfs_handle *h)
{
    const unsigned char *img = h->image;
    // The length test must come first because the identification bytes are read right after it.
    // The magic is split into two literals because E is a hex digit and would otherwise be taken
    // into the \x7f escape.
    if (h->length < 16 || memcmp(img, "\x7f" "ELF", 4) != 0 || (img[4] != 1 && img[4] != 2) ||
        (img[5] != 1 && img[5] != 2))
        return not_elf();
    Reader r{img, img[5] == 2, img[4] == 2};
    h->elf_class = img[4];
    h->big_endian = r.big ? 1 : 0;
    h->header = img;
    uint64_t header_size = r.wide ? 64 : 52;
    if (h->length < header_size)
        return not_elf();
    uint64_t phoff = r.word(r.wide ? 32 : 28);
    uint64_t shoff = r.word(r.wide ? 40 : 32);
    uint64_t base = r.wide ? 54 : 42;
    uint64_t phentsize = r.get(base, 2), phnum = r.get(base + 2, 2);
    uint64_t shentsize = r.get(base + 4, 2), shnum = r.get(base + 6, 2), shstrndx = r.get(base + 8, 2);
    // The count limits are tested before the table bounds, so an oversized count reports
    // VT_EELF_FORMAT even if the table would also run past the end of the file.
    if (shnum > ELFS_MAX_SECTIONS)
        return fail_elf(VT_EELF_FORMAT, "File contains more sections than this library can handle");
    if (phnum > ELFS_MAX_SEGMENTS)
        return fail_elf(VT_EELF_FORMAT, "File contains more segments than this library can handle");
    uint64_t min_sh = r.wide ? 64 : 40, min_ph = r.wide ? 56 : 32;
    // Entries may be larger than the standard record, so the stride is the size given in the file,
    // but they may not be smaller. Counts and sizes are 16-bit fields, so their product cannot
    // overflow. A table with no entries is not checked at all.
    if ((shnum > 0 && (shentsize < min_sh || !inside(shoff, shnum * shentsize, h->length))) ||
        (phnum > 0 && (phentsize < min_ph || !inside(phoff, phnum * phentsize, h->length))))
        return not_elf();

    // One extra zeroed slot keeps each table null-terminated, which elfs_getbn and free_records
    // rely on to stop.
    h->sections = static_cast<elfs_section **>(calloc(shnum + 1, sizeof(elfs_section *)));
    h->segments = static_cast<elfs_segment **>(calloc(phnum + 1, sizeof(elfs_segment *)));
    if (h->sections == nullptr || h->segments == nullptr)
        return fail(VT_ENOMEM);
    h->section_count = static_cast<uint32_t>(shnum);
    for (uint64_t i = 0; i < shnum; ++i) {
        uint64_t at = shoff + i * shentsize;
        auto *s = static_cast<elfs_section *>(calloc(1, sizeof(elfs_section)));
        if (s == nullptr)
            return fail(VT_ENOMEM);
        // Stored in the table before any later check can fail, so that free_records finds it.
        h->sections[i] = s;
        s->header = img + at;
        s->type = static_cast<uint32_t>(r.get(at + 4, 4));
        s->offset = r.word(r.wide ? at + 24 : at + 16);
        s->size = r.word(r.wide ? at + 32 : at + 20);
        uint64_t align = r.word(r.wide ? at + 48 : at + 32);
        s->entsize = r.word(r.wide ? at + 56 : at + 36);
        s->type_name = section_type_name(s->type);
        // Stays in force when the object has no section name table, so name can be compared
        // without a null test.
        s->name = "";
        // NULL and NOBITS sections occupy no file bytes. Their offset and size are not bounded by
        // the file, and their data stays null.
        bool has_bytes = s->type != kSectionNoBits && s->type != 0;
        if (has_bytes && !inside(s->offset, s->size, h->length))
            return not_elf();
        s->data = has_bytes ? h->image + s->offset : nullptr;
        s->length = s->size;
        // length is the size padded so that the section ends on a multiple of its alignment.
        // Offset 100, size 10 and alignment 16 end at 110, which leaves 14 over, so 2 is added and
        // length becomes 12. The size of a NOBITS section may be huge, so both additions are
        // guarded against wrapping; length then remains equal to size.
        if (align > 1 && s->offset <= UINT64_MAX - s->size) {
            uint64_t rest = (s->offset + s->size) % align;
            if (rest != 0 && s->length <= UINT64_MAX - (align - rest))
                s->length += align - rest;
        }
    }
    // Names need a second pass because the name table may come anywhere in the section table, and
    // its own bounds must be checked first.
    if (shnum > 0 && shstrndx != 0) {
        if (shstrndx >= shnum || h->sections[shstrndx]->data == nullptr)
            return not_elf();
        elfs_section *names = h->sections[shstrndx];
        h->section_names = names;
        for (uint64_t i = 0; i < shnum; ++i) {
            uint64_t at = shoff + i * shentsize;
            uint64_t name = r.get(at, 4);
            // The name must start inside the table and find its terminator there, so later strcmp
            // calls cannot run past it. The first test also keeps the subtraction from wrapping.
            if (name >= names->size || memchr(names->data + name, '\0', names->size - name) == nullptr)
                return not_elf();
            h->sections[i]->name = reinterpret_cast<const char *>(names->data + name);
        }
    }
    for (uint64_t i = 0; i < phnum; ++i) {
        uint64_t at = phoff + i * phentsize;
        auto *g = static_cast<elfs_segment *>(calloc(1, sizeof(elfs_segment)));
        if (g == nullptr)
            return fail(VT_ENOMEM);
        h->segments[i] = g;
        g->header = img + at;
        g->type = static_cast<uint32_t>(r.get(at, 4));
        g->offset = r.word(r.wide ? at + 8 : at + 4);
        g->filesz = r.word(r.wide ? at + 32 : at + 16);
        g->type_name = segment_type_name(g->type);
        if (!inside(g->offset, g->filesz, h->length))
            return not_elf();
        g->data = h->image + g->offset;
        g->sections = static_cast<elfs_section **>(calloc(shnum + 1, sizeof(elfs_section *)));
        if (g->sections == nullptr)
            return fail(VT_ENOMEM);
        for (uint64_t k = 0; k < shnum; ++k) {
            elfs_section *s = h->sections[k];
            // A section belongs to a segment when its whole offset range lies within the segment's
            // file range; one section may belong to several. The segment's end cannot wrap, since
            // inside has just accepted it, while a section's end is tested first because NOBITS
            // sizes are unchecked.
            if (s->type != 0 && g->type != 0 && g->offset <= s->offset && s->offset <= UINT64_MAX - s->size &&
                s->offset + s->size <= g->offset + g->filesz) {
                g->sections[g->section_count++] = s;
                g->sections_length += s->length;
            }
        }
    }
    return 0;
}

// Reads exactly length bytes, continuing after short reads and signals. End of file before that
// means the file is shorter than its stat size; read sets no errno then, so EIO is supplied.
int read_whole(int fd, unsigned char *buffer, size_t length)
{
    size_t done = 0;
    while (done < length) {
        ssize_t n = read(fd, buffer + done, length - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return fail_system();
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

} // namespace

extern "C" {

// With from_path set, source is a path and length is ignored; otherwise source is an image of
// length bytes that the handle borrows. The caller must then keep that buffer alive until
// elfs_close. Returns null with an error set on failure.
VT_EXPORT elfs_handle *elfs_open(const void *source, int from_path, int read_only, size_t length)
{
    if (source == nullptr) {
        fail(VT_EINVAL);
        return nullptr;
    }
    auto *h = static_cast<elfs_handle *>(calloc(1, sizeof(elfs_handle)));
    if (h == nullptr) {
        fail(VT_ENOMEM);
        return nullptr;
    }
    // calloc leaves 0 here, which is a valid descriptor, so without this line free_handle would
    // close a descriptor that the handle never opened.
    h->fd = -1;
    h->writable = read_only ? 0 : 1;
    if (from_path) {
        const char *path = static_cast<const char *>(source);
        struct stat st;
        if (stat(path, &st) != 0) {
            fail_system();
            free_handle(h);
            return nullptr;
        }
        if (static_cast<uint64_t>(st.st_size) > ELFS_MAX_FILE_SIZE) {
            fail_elf(VT_EELF_FORMAT, "File is too large to be processed");
            free_handle(h);
            return nullptr;
        }
        if (static_cast<uint64_t>(st.st_size) < kMinFile) {
            not_elf();
            free_handle(h);
            return nullptr;
        }
        h->fd = open(path, (read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC);
        h->length = static_cast<uint64_t>(st.st_size);
        h->image = static_cast<unsigned char *>(malloc(h->length));
        h->owns_image = 1;
        if (h->fd < 0 || h->image == nullptr) {
            if (h->image == nullptr)
                fail(VT_ENOMEM);
            else
                fail_system();
            free_handle(h);
            return nullptr;
        }
        if (read_whole(h->fd, h->image, h->length) != 0) {
            free_handle(h);
            return nullptr;
        }
    } else {
        h->image = static_cast<unsigned char *>(const_cast<void *>(source));
        h->length = length;
    }
    h->cursor = h->image;
    if (parse(h) != 0) {
        free_handle(h);
        return nullptr;
    }
    return h;
}

// Writes the whole image back over the file when asked, provided the handle was opened writable
// from a path. A failed write sets the error, but the handle is released all the same and must not
// be used again.
VT_EXPORT void elfs_close(elfs_handle *h, int write_back)
{
    if (h == nullptr)
        return;
    if (h->owns_image && write_back && h->writable && h->fd >= 0) {
        if (!vt::pwrite_full(h->fd, h->image, h->length, 0))
            fail_system();
    }
    free_handle(h);
}

VT_EXPORT int64_t elfs_read(elfs_handle *h, void *buffer, size_t length)
{
    if (h == nullptr || (buffer == nullptr && length != 0))
        return fail(VT_EINVAL);
    // elfs_read and elfs_seek both keep position at or below length, so this cannot wrap. At the
    // end of the image the result is 0, not an error.
    uint64_t left = h->length - h->position;
    uint64_t n = length < left ? length : left;
    if (n != 0)
        memcpy(buffer, h->image + h->position, n);
    h->position += n;
    h->cursor = h->image + h->position;
    return static_cast<int64_t>(n);
}

VT_EXPORT int64_t elfs_seek(elfs_handle *h, int64_t offset, int whence)
{
    if (h == nullptr)
        return fail(VT_EINVAL);
    // The wider type holds any 64-bit length or position plus or minus any int64_t offset, so the
    // range test below sees the true target.
    __int128 target = 0;
    switch (whence) {
    case SEEK_SET: target = offset; break;
    case SEEK_CUR: target = static_cast<__int128>(h->position) + offset; break;
    // The offset is subtracted, unlike in lseek: 10 with SEEK_END lands 10 bytes before the end,
    // and a negative offset is refused as past the end.
    case SEEK_END: target = static_cast<__int128>(h->length) - offset; break;
    default: return fail(VT_EINVAL);
    }
    if (target < 0 || target > static_cast<__int128>(h->length))
        return fail(VT_EINVAL);
    h->position = static_cast<uint64_t>(target);
    h->cursor = h->image + h->position;
    return static_cast<int64_t>(h->position);
}

// Returns the first match in table order, still owned by the handle. A missing name gives null
// without setting an error, so a caller that needs one sets it itself.
VT_EXPORT elfs_section *elfs_getbn(elfs_handle *h, const char *name)
{
    if (h == nullptr || name == nullptr || h->sections == nullptr)
        return nullptr;
    for (elfs_section **s = h->sections; *s != nullptr; ++s)
        if (strcmp((*s)->name, name) == 0)
            return *s;
    return nullptr;
}

VT_EXPORT void elfs_dumpdeps(elfs_handle *h)
{
    elfs_section *dynamic = elfs_getbn(h, ".dynamic");
    elfs_section *strings = elfs_getbn(h, ".dynstr");
    if (dynamic == nullptr || strings == nullptr || dynamic->data == nullptr || strings->data == nullptr) {
        puts(VT_("File is missing required dynamic link information"));
        return;
    }
    Reader r{h->image, h->big_endian != 0, h->elf_class == 2};
    uint64_t word = r.wide ? 8 : 4;
    // An entry is a tag word followed by a value word, 16 bytes in ELF64 and 8 in ELF32. Raising a
    // smaller or zero entry size to that avoids a division by zero and keeps both reads inside the
    // section. A trailing partial entry is dropped by the division.
    uint64_t entsize = dynamic->entsize >= 2 * word ? dynamic->entsize : 2 * word;
    uint64_t count = dynamic->size / entsize;
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t at = dynamic->offset + i * entsize;
        if (r.word(at) != kNeeded)
            continue;
        uint64_t name = r.word(at + word);
        // The value is an offset into .dynstr. An entry whose name starts outside it or lacks a
        // terminator is skipped and the listing goes on.
        if (name < strings->size && memchr(strings->data + name, '\0', strings->size - name) != nullptr)
            puts(reinterpret_cast<const char *>(strings->data + name));
    }
}

int elfs_read_version_image(const unsigned char *image, size_t length, version_info *record)
{
    if (image == nullptr || record == nullptr)
        return fail(VT_EINVAL);
    elfs_handle *h = elfs_open(image, 0, 1, length);
    if (h == nullptr)
        return -1;
    namespace section = vt::version_section;
    elfs_section *s = elfs_getbn(h, ELFS_VERSION_SECTION);
    int result = -1;
    if (s == nullptr || s->data == nullptr) {
        // elfs_getbn sets no error, so the absence is reported here.
        vt_set_last_error(VT_ENOENT, VT_("The file has no version section '%s'"), ELFS_VERSION_SECTION);
    } else if (s->size < section::kHeaderSize + section::kBodySize) {
        not_elf();
    } else {
        // This reader starts at the section's data instead of the file image, and it is
        // little-endian whatever the object's byte order. The size test above covers the fields at
        // 4 and 8.
        Reader le{s->data, false, false};
        uint32_t format = static_cast<uint32_t>(le.get(4, 4));
        uint32_t enciphered = static_cast<uint32_t>(le.get(8, 4));
        version_area area;
        // The record is taken as plain bytes after the header if the format is 2 or lower,
        // whatever the flag says, or if the flag is zero. Format 3 with a nonzero flag goes to
        // section::open.
        if (format <= 2 || enciphered == 0) {
            *record = section::record_from_bytes(s->data + section::kHeaderSize);
            result = 0;
        } else if (section::open(s->data, static_cast<size_t>(s->size), &area)) {
            *record = area.info;
            result = 0;
        } else {
            fail(VT_EFAULT);
        }
    }
    elfs_close(h, 0);
    return result;
}

VT_EXPORT int ELF_read_vtversion(const char *path, version_info *record)
{
    if (path == nullptr || record == nullptr)
        return fail(VT_EINVAL);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fail_system();
    struct stat st;
    if (fstat(fd, &st) != 0) {
        fail_system();
        close(fd);
        return -1;
    }
    size_t length = static_cast<size_t>(st.st_size);
    // mmap rejects a zero length, so an empty file is sent to the fallback, where elfs_open
    // refuses it as too short.
    void *map = length > 0 ? mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0) : MAP_FAILED;
    int result = -1;
    if (map != MAP_FAILED) {
        result = elfs_read_version_image(static_cast<const unsigned char *>(map), length, record);
        munmap(map, length);
    } else {
        // Without a mapping, the file is read into memory instead. Its image is then parsed again
        // through a second, borrowing handle, so h must stay open until that call returns.
        elfs_handle *h = elfs_open(path, 1, 1, 0);
        if (h != nullptr) {
            result = elfs_read_version_image(h->image, h->length, record);
            elfs_close(h, 0);
        }
    }
    close(fd);
    return result;
}

} // extern "C"
