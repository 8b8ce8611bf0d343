/* Result codes of the core library and the per-thread last error. */
#ifndef VTUX_ERRORS_H
#define VTUX_ERRORS_H

#include <stdint.h>
#include <vtux/export.h>

VT_EXTERN_C_BEGIN

typedef uint32_t core_error_code;

#define VT_OK                0x00000000u
#define VT_EUNKNOWN          0x80000001u
#define VT_ETIMEOUT          0x80000002u
#define VT_ENOMEM            0x80000003u
#define VT_EINPROGRESS       0x80000004u
#define VT_EINVAL            0x80000005u
#define VT_EAGAIN            0x80000006u
#define VT_ECONNREFUSED      0x80000008u
#define VT_EPIPE             0x80000009u
#define VT_EEXIST            0x8000000Au
#define VT_ENOENT            0x8000000Bu
#define VT_EABORT            0x8000000Cu
#define VT_ECANCEL           0x8000000Du
#define VT_ENOSPC            0x8000000Eu
#define VT_EFAULT            0x8000000Fu
#define VT_EBUSY             0x80000010u
#define VT_ENOSYS            0x80000011u
#define VT_EINCOMPLETECONFIG 0x80000012u
#define VT_EDISCONNECTED     0x80000013u
#define VT_EACCESS           0x80000014u
#define VT_ENODATA           0x80000015u
#define VT_ESYSTEM           0x80002710u

/* Code groups of other modules (no text of their own). */
#define VT_EXARDIRLINK       0x80010001u
#define VT_ESCRIPT           0x80020001u
#define VT_EPATCH            0x80030001u
#define VT_EELF_FORMAT       0x80040001u
#define VT_EELF_NOSECTION    0x80040002u
#define VT_EWSLIB            0x80050001u

#define VT_FAILED(code) (((code) & 0x80000000u) != 0)

/* Size of each per-thread message buffer, terminating zero included. */
#define VT_ERRSTR_SIZE 4196

/* Address of the calling thread's code word; publishes the pending message. */
VT_EXPORT core_error_code *__debug_get_error(void);
/* Sets the thread's code and pending message; returns the full text length. */
VT_EXPORT int vt_set_last_error(core_error_code code, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
/* Text for a code: the published message, else the code's own text. */
VT_EXPORT const char *__debug_get_errstr(core_error_code code);

VT_EXTERN_C_END

#endif
