/* Text, system and command-line utilities. */
#ifndef VTUX_UTIL_H
#define VTUX_UTIL_H

#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>
#include <wchar.h>
#include <vtux/errors.h>
#include <vtux/export.h>

VT_EXTERN_C_BEGIN

/* Wildcards: "*" any run, "?" any one character, the whole text must match.
 * globcmp/globicmp: 0 on a match, 1 otherwise (also for more than 1024 "*"). */
#define VT_GLOB_MAX_STARS 1024
VT_EXPORT int globcmp(const char *text, const char *pattern);
VT_EXPORT int globicmp(const char *text, const char *pattern);
/* 1 on a match, 0 otherwise. */
VT_EXPORT int compare_glob(const char *text, const char *pattern);
VT_EXPORT int compare_case_glob(const char *text, const char *pattern);
/* 1 when a matches the pattern b or b matches the pattern a. */
VT_EXPORT int compare_dual_glob(const char *a, const char *b);
VT_EXPORT int compare_dual_case_glob(const char *a, const char *b);
VT_EXPORT int is_glob(const char *text);

/* Memory and strings. */
VT_EXPORT void *vtmemmem(const void *data, size_t length, const void *pattern, size_t pattern_length);
VT_EXPORT char *vtstrndup(const char *source, size_t n);
VT_EXPORT wchar_t *vtwcsdup(const wchar_t *text);
VT_EXPORT char *vtstrcasestr(const char *text, const char *needle);
VT_EXPORT char *vtstrsep(char **cursor, const char *delimiters);
VT_EXPORT void vttimeradd(const struct timeval *a, const struct timeval *b, struct timeval *result);
VT_EXPORT void vttimersub(const struct timeval *a, const struct timeval *b, struct timeval *result);
/* 0, -22 for absent arguments, -12 when memory is exhausted. */
VT_EXPORT int strdup2(const char *source, size_t n, char **result);
VT_EXPORT int strcat2(const char **texts, int count, char **result);

/* Regular expressions (searching anywhere in the text). */
typedef struct vtregexp_cache vtregexp_cache;
/* 0 on a match, VT_ENOENT for none, VT_EUNKNOWN when the pattern does not
 * compile or matching fails. With a cache pointer holding NULL the compiled
 * pattern is kept there; a filled cache is used and pattern is ignored. */
VT_EXPORT core_error_code vtregexp(const char *pattern, const char *text, vtregexp_cache **cache);
VT_EXPORT core_error_code vtregexp_nocase(const char *pattern, const char *text, vtregexp_cache **cache);
VT_EXPORT void vtregexp_free(vtregexp_cache *cache);
/* First match (and its length when length is given); NULL when none or the
 * pattern does not compile; the text itself for an absent or empty pattern. */
VT_EXPORT char *vtregexp_strstr(const char *text, const char *pattern, int *length);
VT_EXPORT char *vtregexp_strcasestr(const char *text, const char *pattern, int *length);

/* Numbers and addresses: exactly length characters; 0 or -22. */
VT_EXPORT int a2ui(const char *text, size_t length, uint32_t *result);
VT_EXPORT int a2us(const char *text, size_t length, uint16_t *result);
VT_EXPORT int a2s(const char *text, size_t length, int16_t *result);
VT_EXPORT int a2i(const char *text, size_t length, int32_t *result);
/* "a.b.c.d:port" in at most 17 characters; address in network byte order. */
VT_EXPORT int a2ip_port(const char *text, size_t length, uint32_t *address, int *port);
/* Dotted decimal of the address's bytes in memory order; always terminated. */
VT_EXPORT int ip2a(uint32_t address, char *buffer, size_t size);
/* First dotted quad in the text: 0, or VT_ENOENT with an empty buffer. */
VT_EXPORT core_error_code vtgetip(const char *text, char *buffer, size_t size);

/* Installation directory: VT_INSTALL_DIR when set, else "/opt/" and the
 * company of the core library's version record. Returns buffer. */
VT_EXPORT char *vtget_install_path(char *buffer, size_t size);
/* Escapes " & ' < >. Returns the length plus 1 when the result fits; when it
 * does not, size - 1 characters are written, terminated, and size is
 * returned. Without destination only measures. */
VT_EXPORT size_t vtescape_xml(const char *source, char *destination, size_t size);
VT_EXPORT const char *vtget_os(void);
VT_EXPORT const char *vtget_platform(void);
VT_EXPORT const char *vtget_arch(void);
/* Language of the messages locale ("de_DE", "en"); static buffer. */
VT_EXPORT const char *vtget_lang(void);
/* Prints ESC "[" attribute;30+fg;40+bg "m" (each left out when -1). */
VT_EXPORT int set_text_attr(int attribute, int foreground, int background);

/* Log-message ids: high word seconds, low word counter * 2^20 + usec. */
VT_EXPORT void log_id_init(void);
VT_EXPORT uint64_t log_id_generate(void);

/* Command-line options. */
#define CLO_TAKES_VALUE  0x1
#define CLO_ACTION_NOW   0x2
#define CLO_ACTION_MIXED 0x4

#define CLO_TYPE_BOOL   1
#define CLO_TYPE_INT    2
#define CLO_TYPE_STRING 4

#define CLO_EMISSING  1
#define CLO_EINVALID  2
#define CLO_EUNKNOWN  3
#define CLO_ETOOLONG  4
#define CLO_EMIXED    5

typedef union clo_value {
    int number;     /* boolean and integer options */
    char *text;     /* text options: a copy owned by the option */
} clo_value;

typedef int (*clo_action)(clo_value value);

typedef struct clo_option {
    int short_name;
    const char *long_name;
    uint32_t flags;
    int unused;
    clo_action action;
    int present;
    int type;
    clo_value value;
    clo_value default_value;
} clo_option;

VT_EXPORT int parse_args(int argc, char **argv, clo_option *options, int count);
VT_EXPORT int clo_get_value(clo_option *option, const char *text);
VT_EXPORT int do_clo_action(clo_option *options, int count);
VT_EXPORT const char *clo_strerror(int code);
VT_EXPORT clo_value clo_option_value(const clo_option *options, int index);

VT_EXTERN_C_END

#endif
