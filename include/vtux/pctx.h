/* Text templates: "$name" and "${path:attribute}" references, repeated
 * blocks "${begin:array}" ... "${end}", conditional blocks "${ifset:name}"
 * ... "${ifsetelse}" ... "${endifset}", over a tree of string and array
 * variables. */
#ifndef VTUX_PCTX_H
#define VTUX_PCTX_H

#include <stdint.h>
#include <vtux/export.h>

VT_EXTERN_C_BEGIN

typedef struct pctx pctx;

/* Results. */
#define PCTX_OK                0
#define PCTX_ENOMEM            1
#define PCTX_EBADNAME          1001
#define PCTX_ETOOLONG          1004
#define PCTX_EUNKNOWN          1005
#define PCTX_EBEGIN_NONAME     1102
#define PCTX_EEND_NOBLOCK      1103
#define PCTX_EEMPTY_NAME       1104
#define PCTX_EBAD_ATTRIBUTE    1108
#define PCTX_ECALLBACK         1112
#define PCTX_EIFSET_NONAME     1113
#define PCTX_EIFSETELSE        1115
#define PCTX_EENDIFSET_NOBLOCK 1116

/* Element kinds, as the callback's fourth value gives them for literal text. */
#define PCTX_LITERAL   0
#define PCTX_VAR       1
#define PCTX_BEGIN     2
#define PCTX_END       3
#define PCTX_DOLLAR    4
#define PCTX_IFSET     5
#define PCTX_IFSETELSE 6
#define PCTX_ENDIFSET  7

/* Non-zero refuses the piece of text. */
typedef int (*pctx_output_callback)(const char *text, int length, void *argument, uintptr_t fourth);

/* parse_mode: 0 lenient, else strict; error_mode 0 (unknowns write nothing),
 * 1 (they write the unknown text) or 2 (the first error ends the run). */
VT_EXPORT int pctx_create(pctx **result, int parse_mode, int error_mode, const char *unknown_text);
VT_EXPORT int pctx_destroy(pctx **context);
/* The text must stay unchanged while it is assigned. */
VT_EXPORT int pctx_assign_template(pctx *context, const char *text);
VT_EXPORT int pctx_set_var(pctx *context, const char *name, const char *text);
VT_EXPORT int pctx_clear_var_tree(pctx *context);
/* *text: a new zero-terminated buffer (caller frees). */
VT_EXPORT int pctx_run_template(pctx *context, char **text, int *length, int silent);
VT_EXPORT int pctx_run_template_with_callback(pctx *context, pctx_output_callback callback, void *argument);
VT_EXPORT void pctx_dump_template(pctx *context);
VT_EXPORT void pctx_dump_vars(pctx *context);

VT_EXTERN_C_END

#endif
