/* Translation hook through which every user-visible text passes. */
#ifndef VTUX_GETTEXT_H
#define VTUX_GETTEXT_H

#include <vtux/export.h>

VT_EXTERN_C_BEGIN

typedef const char *(*vt_gettext_func)(const char *text);

/* Initially the identity; the load-time set-up points it at the catalogue. */
VT_EXPORT extern vt_gettext_func __vt_gettext_func_ptr;

VT_EXTERN_C_END

/* Translate a text through the hook. */
#define VT_(text) (__vt_gettext_func_ptr(text))

#endif
