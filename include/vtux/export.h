/* Visibility of the exported C interface. Everything is built hidden; only
 * declarations marked VT_EXPORT leave a shared object. */
#ifndef VTUX_EXPORT_H
#define VTUX_EXPORT_H

#define VT_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
#define VT_EXTERN_C_BEGIN extern "C" {
#define VT_EXTERN_C_END }
#else
#define VT_EXTERN_C_BEGIN
#define VT_EXTERN_C_END
#endif

#endif
