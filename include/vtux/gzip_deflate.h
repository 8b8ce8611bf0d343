/* The gzip deflate engine: the classic hash-chain, lazy-match deflate encoder
 * whose output is byte-for-byte reproducible. Process-wide state: one
 * compression at a time per process. */
#ifndef VTUX_GZIP_DEFLATE_H
#define VTUX_GZIP_DEFLATE_H

#include <vtux/export.h>

VT_EXTERN_C_BEGIN

/* Compresses everything the engine's read hook delivers (set up by the
 * file driver) into a raw deflate stream; returns the compressed length in
 * bytes. */
VT_EXPORT long deflateGZIP(void);

VT_EXTERN_C_END

#endif
