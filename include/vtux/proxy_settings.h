/* Ready-made settings tables of the protocol-proxy daemons (the web proxy
 * and the stand-alone proxy) and the records they fill. A daemon passes a
 * table to init_settings with a settings handle, calls load_settings (or
 * get_enum_by_name for the groups tables) and reads the record. */
#ifndef VTUX_PROXY_SETTINGS_H
#define VTUX_PROXY_SETTINGS_H

#include <pthread.h>
#include <stdint.h>
#include <vtux/export.h>
#include <vtux/settings.h>
#include <vtux/setts_handlers.h>

VT_EXTERN_C_BEGIN

/* Verdicts of kind 5 slots. */
#define SETTS_VERDICT_SCAN 0
#define SETTS_VERDICT_ALLOW 1
#define SETTS_VERDICT_BLOCK 2

/* Element of http_headers_structure: one header rule. */
typedef struct http_header_settings {
    char *name;
    uint32_t hash;
    setts_regexp_list block;
    setts_regexp_list allow;
    setts_regexp_list other;
} http_header_settings;

/* Element of http_group_structure: one group's web-proxy settings. */
typedef struct http_group_settings {
    char *name;
    int32_t file_size_enable;
    uint32_t file_size_max_allowed;
    uint32_t file_size_max_scan;
    int32_t method_enable;
    int32_t method_options;
    int32_t method_get;
    int32_t method_head;
    int32_t method_post;
    int32_t method_put;
    int32_t method_delete;
    int32_t method_trace;
    int32_t method_connect;
    int32_t url_enable;
    int32_t url_policy;
    setts_regexp_list url_allow;
    setts_regexp_list url_block;
    setts_list headers; /* http_header_settings */
    int32_t headers_enable;
    int32_t headers_policy;
    int32_t av_enable;
    setts_actions mw_actions;
    setts_actions rw_actions;
    setts_actions sp_actions;
    uint32_t failure_action;
    uint32_t x_forwarded_for;
    int32_t enable_html_front_end;
    int32_t log_requests;
} http_group_settings;

/* Element of http_group_stats_structure. */
typedef struct http_group_stats_settings {
    char *name;
    pthread_mutex_t mutex;
    setts_stats stats;
} http_group_stats_settings;

typedef struct http_stats_settings {
    setts_list groups; /* http_group_stats_settings */
} http_stats_settings;

/* A template file with its parsed template (malware and block pages). */
typedef struct setts_template_file {
    char *path;
    uint32_t reserved;
    void *context;
    char *text;
    pthread_mutex_t mutex;
} setts_template_file;

typedef struct http_settings {
    char *install_path;
    setts_template_file template_file;
    char *front_end_file;
    setts_template_file block_template_file;
    setts_list groups; /* http_group_settings */
} http_settings;

/* Stand-alone proxy. */
typedef struct sa_instance_settings {
    setts_address listen;  /* from the sub-key's name */
    setts_address address; /* from its value */
} sa_instance_settings;

typedef struct sa_protocol_settings {
    char *name;
    uint32_t proto_id;
    setts_list instances; /* sa_instance_settings */
} sa_protocol_settings;

typedef struct sa_group_settings {
    char *name;
    setts_ip_list addresses;
    int32_t position; /* in the group order */
} sa_group_settings;

typedef struct sa_settings {
    int32_t timeout;
    setts_list protocols; /* sa_protocol_settings */
    setts_list groups;    /* sa_group_settings */
    int32_t *group_order; /* group indexes in position order */
} sa_settings;

/* Groups read by topic (elements without a name slot). */
typedef struct ds_group_settings {
    int32_t file_size_enable;
    uint32_t file_size_max_allowed;
    uint32_t file_size_max_scan;
} ds_group_settings;

typedef struct me_group_settings {
    int32_t enable;
    int32_t options;
    int32_t get;
    int32_t head;
    int32_t post;
    int32_t put;
    int32_t del;
    int32_t trace;
    int32_t connect;
} me_group_settings;

typedef struct url_group_settings {
    int32_t enable;
    int32_t policy;
    setts_regexp_list allow;
    setts_regexp_list block;
} url_group_settings;

typedef struct http_headers_group_settings {
    setts_list headers; /* http_header_settings */
    int32_t policy;
    int32_t enable;
} http_headers_group_settings;

typedef struct avf_group_settings {
    int32_t av_enable;
    setts_actions mw_actions;
    setts_actions rw_actions;
    setts_actions sp_actions;
    uint32_t failure_action;
} avf_group_settings;

typedef struct http_misc_group_settings {
    uint32_t x_forwarded_for;
    int32_t enable_html_front_end;
    int32_t log_requests;
} http_misc_group_settings;

/* A record of every groups table: the list of group elements. */
typedef struct setts_groups_settings {
    setts_list groups;
} setts_groups_settings;

typedef struct vtproxy_instance_settings {
    char *name;
    int32_t enable;
} vtproxy_instance_settings;

typedef struct vtproxy_settings {
    setts_list proxies; /* vtproxy_instance_settings */
    char *install_path;
} vtproxy_settings;

VT_EXPORT extern setts_structure http_headers_structure;
VT_EXPORT extern setts_structure http_group_structure;
VT_EXPORT extern setts_structure http_group_stats_structure;
VT_EXPORT extern setts_structure http_stats_structure;
VT_EXPORT extern setts_structure http_setts_structure;
VT_EXPORT extern setts_structure sa_setts_structure;
VT_EXPORT extern setts_structure ds_groups_structure;
VT_EXPORT extern setts_structure me_groups_structure;
VT_EXPORT extern setts_structure url_groups_structure;
VT_EXPORT extern setts_structure http_headers_groups_structure;
VT_EXPORT extern setts_structure avf_groups_structure;
VT_EXPORT extern setts_structure http_misc_groups_structure;
VT_EXPORT extern setts_structure vtproxy_structure;

VT_EXTERN_C_END

#endif
