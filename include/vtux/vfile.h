/* Virtual files: one stream interface with 64-bit positions over a whole
 * FILE, a window of a FILE or a growable memory buffer. Failures return -1
 * (or NULL) and leave the reason in the thread's last error. */
#ifndef VTUX_VFILE_H
#define VTUX_VFILE_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <vtux/export.h>

VT_EXTERN_C_BEGIN

/* The VFILE owns its FILE and closes it. */
#define VFILE_FLAG_OWNS_FILE       0x1u
/* The memory buffer is borrowed: never freed, never written. */
#define VFILE_FLAG_BORROWED_BUFFER 0x2u

/* No size limit. */
#define VFILE_NO_LIMIT UINT64_MAX

typedef struct VFILE {
    FILE *file;             /* NULL for the memory kind */
    unsigned char *buffer;  /* NULL for the file kinds */
    uint64_t position;      /* relative to window_start */
    uint64_t window_start;  /* absolute file offset of position 0 */
    uint64_t size_limit;    /* VFILE_NO_LIMIT: unbounded */
    uint64_t size;          /* bytes from the window start */
    uint64_t capacity;      /* allocated length of the memory buffer */
    uint32_t flags;
} VFILE;

VT_EXPORT VFILE *vfopen(FILE *file, int own);
VT_EXPORT VFILE *vffopen(const char *path, const char *mode);
VT_EXPORT VFILE *vfoverlay(FILE *file, uint64_t start, uint64_t limit, int own);
VT_EXPORT VFILE *vfappend(FILE *file, int own);
VT_EXPORT VFILE *vfmopen(uint64_t limit);
VT_EXPORT int vfclose(VFILE *vf);
VT_EXPORT int vfflush(VFILE *vf);
/* Items written (file kinds) or bytes written (memory kind), -1 on failure. */
VT_EXPORT int64_t vfwrite(const void *data, size_t item_size, size_t count, VFILE *vf);
/* Items read (file kinds) or bytes copied (memory kind); 0 at the end. */
VT_EXPORT int64_t vfread(void *buffer, size_t item_size, size_t count, VFILE *vf);
VT_EXPORT int vfseek(VFILE *vf, int64_t offset, int whence);
VT_EXPORT int64_t vftello(VFILE *vf);
VT_EXPORT int32_t vftell(VFILE *vf);
VT_EXPORT uint64_t vfsize(VFILE *vf);
VT_EXPORT VFILE *vfrewind(VFILE *vf);
/* Hands the memory buffer (free with free) and its size to the caller. */
VT_EXPORT int vfdetachbuffer(VFILE *vf, unsigned char **buffer, uint32_t *length);

/* Read-only memory stream over n borrowed bytes (core library only). */
VFILE *vfmopen_borrowed(const void *data, uint64_t n);

VT_EXTERN_C_END

#endif
