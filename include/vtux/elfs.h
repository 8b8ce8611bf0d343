/* ELF section reader: loads a whole ELF32 or ELF64 object (from a path or a
 * memory image), indexes its sections and segments, finds sections by name,
 * lists needed libraries and reads the version record of the version
 * section "vantrel.ver". Failures leave the reason in the thread's last
 * error: VT_EELF_FORMAT (0x80040001: too large, too many sections or
 * segments), VT_EELF_NOSECTION (0x80040002: not a valid ELF object),
 * VT_ESYSTEM, VT_EINVAL. */
#ifndef VTUX_ELFS_H
#define VTUX_ELFS_H

#include <stddef.h>
#include <stdint.h>
#include <vtux/export.h>
#include <vtux/version.h>

VT_EXTERN_C_BEGIN

#define ELFS_MAX_SECTIONS 10000
#define ELFS_MAX_SEGMENTS 50
#define ELFS_MAX_FILE_SIZE 0x3200000u
#define ELFS_VERSION_SECTION "vantrel.ver"

typedef struct elfs_section {
    const void *header;      /* the section header in the image */
    const char *type_name;
    const char *name;
    unsigned char *data;     /* image + sh_offset; NULL for sections without file bytes */
    uint64_t length;         /* sh_size, rounded up so that offset + length meets sh_addralign */
    uint32_t type;           /* sh_type */
    uint64_t offset;         /* sh_offset */
    uint64_t size;           /* sh_size */
    uint64_t entsize;        /* sh_entsize */
} elfs_section;

typedef struct elfs_segment {
    const void *header;      /* the program header in the image */
    unsigned char *data;     /* image + p_offset */
    const char *type_name;
    elfs_section **sections; /* the sections it contains, then NULL */
    uint32_t section_count;
    uint64_t sections_length;
    uint32_t type;           /* p_type */
    uint64_t offset;         /* p_offset */
    uint64_t filesz;         /* p_filesz */
} elfs_segment;

typedef struct elfs_handle {
    unsigned char *image;
    unsigned char *cursor;
    int fd;
    uint64_t length;
    uint64_t position;
    int writable;
    int owns_image;
    const void *header;
    elfs_segment **segments;   /* then NULL */
    elfs_section **sections;   /* then NULL */
    uint32_t section_count;
    elfs_section *section_names;
    int elf_class;             /* 1: ELF32, 2: ELF64 */
    int big_endian;
} elfs_handle;

VT_EXPORT elfs_handle *elfs_open(const void *source, int from_path, int read_only, size_t length);
VT_EXPORT void elfs_close(elfs_handle *handle, int write_back);
VT_EXPORT int64_t elfs_read(elfs_handle *handle, void *buffer, size_t length);
VT_EXPORT int64_t elfs_seek(elfs_handle *handle, int64_t offset, int whence);
VT_EXPORT elfs_section *elfs_getbn(elfs_handle *handle, const char *name);
VT_EXPORT void elfs_dumpdeps(elfs_handle *handle);
/* Fills the caller's 512-byte version record from the version section. */
VT_EXPORT int ELF_read_vtversion(const char *path, version_info *record);

/* The version record of an image already in memory (core library only). */
int elfs_read_version_image(const unsigned char *image, size_t length, version_info *record);

VT_EXTERN_C_END

#endif
