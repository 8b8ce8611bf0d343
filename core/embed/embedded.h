/* Build-time data compiled into libvtux by the vt_embed() build step. */
#ifndef VT_CORE_EMBED_EMBEDDED_H
#define VT_CORE_EMBED_EMBEDDED_H

#include <stddef.h>

#ifdef __cplusplus
#include <string>
extern "C" {
#endif

/* One embedded file, as vt_embed() compiles it. */
typedef struct vt_embedded_blob {
    const unsigned char* data; /* bytes as stored (compressed when `compressed`) */
    size_t size;               /* stored size */
    size_t raw_size;           /* size of the original file */
    int compressed;            /* 1: zlib stream of the original file */
} vt_embedded_blob;

#ifdef __cplusplus
}

namespace vt {
/* Copies the original bytes of `blob` into `out`. Returns false when a
   compressed blob does not inflate to exactly its recorded size. */
bool embedded_contents(const vt_embedded_blob& blob, std::string& out);
}
#endif

#endif
