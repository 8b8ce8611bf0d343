/* Custom value handlers of the settings API (slot kind 6) used by the
 * exported descriptor tables of the protocol-proxy daemons, their slot
 * types, and the process-wide export table. */
#ifndef VTUX_SETTS_HANDLERS_H
#define VTUX_SETTS_HANDLERS_H

#include <stdint.h>
#include <vtux/export.h>

VT_EXTERN_C_BEGIN

/* Action names and codes. */
#define SETTS_ACTION_NONE 0x0u
#define SETTS_ACTION_DISINFECT 0x1u
#define SETTS_ACTION_COPY_TO_QUARANTINE 0x2u
#define SETTS_ACTION_MOVE_TO_QUARANTINE 0x4u
#define SETTS_ACTION_DELETE 0x8u
#define SETTS_ACTION_DENY_ALERT 0x10010u
#define SETTS_ACTION_DENY 0x10u
#define SETTS_ACTION_IGNORE 0x20u
#define SETTS_MAX_ACTIONS 7

/* X-Forwarded-For modes. */
#define SETTS_XFF_OFF 0
#define SETTS_XFF_ON 1
#define SETTS_XFF_AUTO 2

/* A rule: a first pattern and an optional second one, both compiled
 * case-insensitively (the compiled forms are PCRE2 code objects). */
typedef struct setts_regexp_rule {
    struct setts_regexp_rule *next;
    char *first;
    char *second; /* null when absent */
    void *first_compiled;
    void *second_compiled;
} setts_regexp_rule;

typedef struct setts_regexp_list {
    setts_regexp_rule *first;
    setts_regexp_rule *last;
    int count; /* kept 0 */
} setts_regexp_list;

typedef struct setts_actions {
    uint32_t codes[SETTS_MAX_ACTIONS];
    uint32_t count;
} setts_actions;

/* All ones in address and port: "no address". */
typedef struct setts_address {
    uint32_t address; /* network byte order */
    uint32_t port;    /* host byte order */
    char *text;       /* the text it was read from */
} setts_address;

typedef struct setts_ip_range {
    struct setts_ip_range *next;
    uint32_t first; /* network byte order */
    uint32_t last;
} setts_ip_range;

typedef struct setts_ip_list {
    setts_ip_range *first;
    setts_ip_range *last;
    int count; /* kept 0 */
} setts_ip_list;

#define SETTS_STATS_COUNTERS 18
typedef struct setts_stats {
    uint32_t counters[SETTS_STATS_COUNTERS];
} setts_stats;

VT_EXPORT int load_regexp_list(const char *text, int length, void *slot);
VT_EXPORT int store_regexp_list(char **text, int *length, void *slot);
VT_EXPORT void free_regexp_list(void *slot);

VT_EXPORT int load_actions(const char *text, int length, void *slot);
VT_EXPORT int store_actions(char **text, int *length, void *slot);
VT_EXPORT void free_actions(void *slot);

VT_EXPORT int load_failure_action(const char *text, int length, void *slot);
VT_EXPORT int store_failure_action(char **text, int *length, void *slot);
VT_EXPORT void free_failure_action(void *slot);

VT_EXPORT int load_x_fwd_for(const char *text, int length, void *slot);
VT_EXPORT int store_x_fwd_for(char **text, int *length, void *slot);
VT_EXPORT void free_x_fwd_for(void *slot);

VT_EXPORT int load_address(const char *text, int length, void *slot);
VT_EXPORT int store_address(char **text, int *length, void *slot);
VT_EXPORT void free_address(void *slot);

VT_EXPORT int sa_load_ip_list(const char *text, int length, void *slot);
VT_EXPORT int sa_store_ip_list(char **text, int *length, void *slot);
VT_EXPORT void sa_free_ip_list(void *slot);

/* The handlers below read their element's neighbouring fields, so they work
 * only on the records of <vtux/proxy_settings.h>. */

/* sa_settings.group_order, after sa_settings.groups. */
VT_EXPORT int load_group_order(const char *text, int length, void *slot);
VT_EXPORT int store_group_order(char **text, int *length, void *slot);
VT_EXPORT void free_group_order(void *slot);

/* http_header_settings.hash: the hash of the element's name. */
VT_EXPORT int load_header_name(const char *text, int length, void *slot);
VT_EXPORT int store_header_name(char **text, int *length, void *slot);
VT_EXPORT void free_header_name(void *slot);

/* sa_protocol_settings.proto_id: the protocol id of the element's name. */
VT_EXPORT int load_proto_id(const char *text, int length, void *slot);
VT_EXPORT int store_proto_id(char **text, int *length, void *slot);
VT_EXPORT void free_proto_id(void *slot);

/* http_group_stats_settings.stats; initialises the element's mutex. */
VT_EXPORT int load_group_stats(const char *text, int length, void *slot);
VT_EXPORT int store_group_stats(char **text, int *length, void *slot);
VT_EXPORT void free_group_stats(void *slot);

/* setts_template_file: the text is the template's path; a file that cannot
 * be used gives the built-in malware or block page. */
VT_EXPORT int load_template_file(const char *text, int length, void *slot);
VT_EXPORT int load_block_template_file(const char *text, int length, void *slot);
VT_EXPORT int store_template_file(char **text, int *length, void *slot);
VT_EXPORT void free_template_file(void *slot);

/* Export table (process-wide, no lock): the id, -22 for a null object or a
 * zero key, -17 when the key is present, -12 when memory is short. */
VT_EXPORT int export_add(void *object, unsigned int key);
/* 0, or -2 when no entry has that object and id. */
VT_EXPORT int export_remove(void *object, int id);
VT_EXPORT void *export_get(unsigned int key);

VT_EXTERN_C_END

#endif
