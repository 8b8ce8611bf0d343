/* The contract between the console vtsafe and its plug-ins. A console
 * plug-in is a shared object "<name>.plg" that exports exactly one symbol,
 * `vtsafe_plugin_interface`, a vtsafe_plugin_interface_t placed in the
 * section ".vtsafeintf" (VTSAFE_PLUGIN_INTERFACE below). The plug-in owns
 * every record; the console writes only `current_command` and the run-time
 * slots marked host-owned, and frees only what it put there. The order and
 * types of the fields are the interface.
 *
 * Build a plug-in with vt_add_console_plugin() of cmake/vt.cmake. */
#ifndef VTUX_VTSAFE_PLUGIN_H
#define VTUX_VTSAFE_PLUGIN_H

#include <stdint.h>
#include <vtux/export.h>

VT_EXTERN_C_BEGIN

#define VTSAFE_PLUGIN_INTERFACE_VERSION 0x02020001u

/* Parameter types. */
#define VTSAFE_PARAM_INT    0u /* value: int32_t * */
#define VTSAFE_PARAM_FLOAT  1u /* value: float * */
#define VTSAFE_PARAM_STRING 2u /* value: char * (or NULL) */
#define VTSAFE_PARAM_LIST   3u /* value: vtsafe_param_list_t * */

/* One parameter descriptor. In the table of a plug-in `value` is never read
 * nor written by the console; a handler receives a working copy in which
 * `value` holds the parsed word (allocated by the console, freed after the
 * handler returns). */
typedef struct vtsafe_param {
    uint32_t type;             /* VTSAFE_PARAM_* */
    const char *regex;         /* pattern of a string or list word; NULL: ".*" */
    int required;              /* 1: must be present */
    const char *default_value; /* absent integer ("0" without), absent string */
    const char *param_name;    /* shown in usage lines and messages */
    void *value;               /* working copy only */
    void *compiled_regex;      /* host-owned */
    void *regex_extra;         /* host-owned */
} vtsafe_param_t;

/* The value of a list parameter: `count` consecutive words of the program's
 * argument vector from `items` on (not copied). */
typedef struct vtsafe_param_list {
    char **items;
    uint32_t count;
} vtsafe_param_list_t;

/* Returns 0 on success, otherwise a core_error_code (mostly VT_EFAULT).
 * Results go to standard output, errors to standard error. */
typedef int (*vtsafe_command_handler)(vtsafe_param_t *params, uint32_t param_count);

/* One entry of a command table. `pattern` is compared exactly, or is "re:"
 * followed by a pattern matched against the whole word, first alternative
 * first: list the longer alternative first ("re:(getkey|g)"). */
typedef struct vtsafe_command {
    const char *pattern;
    const char *cmd_name;
    struct vtsafe_command *subcommands; /* a group has a table and a count */
    uint32_t subcommand_count;
    vtsafe_param_t *params; /* in command-line order */
    uint32_t param_count;
    int fork; /* 1: the handler runs in a child (commands reading stdin) */
    vtsafe_command_handler handler;
    const char *help;       /* template of the command's help */
    void *compiled_pattern; /* host-owned */
    void *pattern_extra;    /* host-owned */
} vtsafe_command_t;

typedef struct vtsafe_plugin_interface {
    const char *name;
    const char *name_pattern; /* "re:" (any case) and a pattern, else ignored */
    const char *author;
    const char *description;
    uint32_t version[4];
    uint32_t interface_version; /* VTSAFE_PLUGIN_INTERFACE_VERSION */
    int (*init)(void);          /* optional; 0 = success */
    void (*uninit)(void);       /* optional; runs when init ran */
    vtsafe_command_t *commands;
    uint32_t command_count;
    vtsafe_command_t *default_command; /* run when no command is named */
    const char *help_template;         /* replaces the generated help */
    const char *current_command;       /* host-owned: the word being run */
} vtsafe_plugin_interface_t;

/* Defines the plug-in's record in its own section:
 *     VTSAFE_PLUGIN_INTERFACE = { "name", NULL, ... };
 * The tables it points to stay writable (the console fills their run-time
 * slots). */
#ifdef __cplusplus
/* C++: the C linkage comes from a declaration of its own, so that the
 * definition that follows carries no "extern". */
#define VTSAFE_PLUGIN_INTERFACE                                                                  \
    extern "C" VT_EXPORT vtsafe_plugin_interface_t vtsafe_plugin_interface;                     \
    VT_EXPORT __attribute__((section(".vtsafeintf"), used)) vtsafe_plugin_interface_t vtsafe_plugin_interface
#else
#define VTSAFE_PLUGIN_INTERFACE \
    VT_EXPORT __attribute__((section(".vtsafeintf"), used)) vtsafe_plugin_interface_t vtsafe_plugin_interface
#endif

VT_EXTERN_C_END

#endif
