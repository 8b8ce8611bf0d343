/* One process-wide web-services library object for C callers: calls return
 * 0 or -1 and leave the reason as the thread's last error. */
#ifndef VTUX_VTHTTP_H
#define VTUX_VTHTTP_H

#include <vtux/export.h>
#include <vtux/wslib.h>

VT_EXTERN_C_BEGIN

VT_EXPORT int vthttp_init(void);
VT_EXPORT int vthttp_uninit(void);
VT_EXPORT int vthttp_set_option(unsigned int option, const void *value);
VT_EXPORT int vthttp_perform(int service);
VT_EXPORT int vthttp_stop(int service);
/* The translated text of a WSLibRet code. */
VT_EXPORT const char *vthttp_strerror(int code);

VT_EXTERN_C_END

#endif
