/* Version records, their formatting and the version section of each file. */
#ifndef VTUX_VERSION_H
#define VTUX_VERSION_H

#include <stddef.h>
#include <stdint.h>
#include <vtux/export.h>

VT_EXTERN_C_BEGIN

/* The version record: 512 bytes, the first 512 bytes of a deciphered version
 * section body (texts zero-terminated within their fields). */
typedef struct version_info {
    int32_t reserved;
    char company[100];      /* %c */
    char name[152];         /* %n */
    int32_t major;          /* %V */
    int32_t minor;          /* %v */
    int32_t revision;       /* %r */
    int32_t further;        /* %b */
    int32_t release;        /* %R */
    char machine[100];      /* %m */
    char date[100];         /* %d */
    char textdomain[32];    /* %t */
    uint32_t build;         /* %D */
} version_info;

#define VT_VERSION_AREA_SIZE 4096

/* Each file's own record, filled at load time from its version section and
 * all zero until then (or when the section is not deciphered). Each file
 * has its own; the declaration binds to the including file's. */
typedef union version_area {
    version_info info;
    unsigned char body[VT_VERSION_AREA_SIZE];
} version_area;

extern __attribute__((visibility("hidden"))) version_area VTUX_VERSION;

/* The file's load-time set-up: deciphers its section once, binds its text
 * domain and points the translation hook at prodinfo_gettext. */
__attribute__((visibility("hidden"))) void prodinfo_load(void);
__attribute__((visibility("hidden"))) void prodinfo_bind_textdomain(void);
__attribute__((visibility("hidden"))) const char *prodinfo_gettext(const char *text);

/* Expands format with the record's fields into buffer (always terminated):
 * %c %n %d %m %t texts, %V %v %r %b %R %D numbers, %F the version line,
 * %l/%U lower/upper case for the next text, %% and the escapes \\ and \n. */
VT_EXPORT void libversion_sprintf(char *buffer, size_t size, const char *format, const version_info *record);

/* Entry point when the core library file is executed: prints its version
 * line and exits with status 0. */
VT_EXPORT void vtux_main(void) __attribute__((noreturn));

/* Writes the built-in about page to "<install_dir>/var/lib/about.html" (mode
 * 0444) unless the core library's company is set and is not "vantrel";
 * then returns that comparison's non-zero result. -1 when the file cannot
 * be written, else the result of closing it. */
VT_EXPORT int vtux_write_about(const char *install_dir);

VT_EXTERN_C_END

#endif
