/* The contract between the logger daemon vtlogd and its plug-ins. A plug-in
 * is a shared object exporting `logger_plugin_interface_version` (which must
 * equal LOGGER_PLUGIN_INTERFACE_VERSION) and `logger_plugin_interface`. The
 * order of the fields of every record below is part of the contract. */
#ifndef VTUX_LOGGER_PLUGIN_H
#define VTUX_LOGGER_PLUGIN_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <vtux/export.h>
#include <vtux/pctx.h>

VT_EXTERN_C_BEGIN

#define LOGGER_PLUGIN_INTERFACE_VERSION 0x02020002u
/* Plug-ins place their two exported records in a section of their own. */
#define LOGGER_PLUGIN_SECTION __attribute__((section(".vtlogdintf"), used))

/* Option types. */
#define LOGGER_OPT_INT      1
#define LOGGER_OPT_REAL     2
#define LOGGER_OPT_STRING   3
#define LOGGER_OPT_INTERVAL 4
#define LOGGER_OPT_TEMPLATE 5
#define LOGGER_OPT_SIZE     6
#define LOGGER_OPT_BOOL     7
#define LOGGER_OPT_LIST     8

#define LOGGER_OPT_UNIQUE     1
#define LOGGER_OPT_NOT_UNIQUE 2

typedef struct logger_template_t {
    char *text;
    uintptr_t reserved1;
    pctx *compiled;
    uintptr_t reserved2;
} logger_template_t;

typedef struct logger_list_t {
    uint32_t count;
    char **names;
    char **values;
} logger_list_t;

typedef struct logger_config_option_t {
    char *key;               /* relative to the configuration's key */
    const char *description;
    int unique;              /* LOGGER_OPT_UNIQUE or not */
    int type;                /* LOGGER_OPT_* */
    int64_t number;          /* INT, INTERVAL (s), SIZE (bytes), BOOL */
    char *text;              /* STRING; a TEMPLATE template's default text */
    long double real;        /* REAL */
    void *object;            /* TEMPLATE: logger_template_t; LIST: logger_list_t */
    int required;
} logger_config_option_t;

typedef struct logger_config_t {
    logger_config_option_t *options;
    uint32_t option_count;
    uint32_t index;       /* position in the plug-in's msg_configs */
    uint32_t kind_mask;   /* message types it selects */
    uint32_t source_mask; /* sources it selects */
    char *key;            /* registry key it was loaded from */
    pthread_mutex_t mutex;
} logger_config_t;

typedef struct logger_extra_config_t {
    const char *key;
    int required;
    logger_config_t *config_template;
    logger_config_t *loaded;
} logger_extra_config_t;

/* One log message. Fields (words 6 to 18) are texts of their own, string
 * lists (liblog_string_list) or header lists (liblog_header_list), by type;
 * LOGGER_MSG_FIELD(m, word) reaches them by word number. */
typedef struct logger_msg_t {
    void *request;            /* the serialised log request as received */
    uint32_t request_length;
    uint32_t source_id;
    uint32_t type;
    const char *source_name;  /* constant text */
    const char *type_name;    /* constant (translated) text */
    void *fields[13];
} logger_msg_t;

#define LOGGER_MSG_FIRST_FIELD 6
#define LOGGER_MSG_FIELD(m, word) ((m)->fields[(word) - LOGGER_MSG_FIRST_FIELD])
/* Kinds 1024 and 2048 (the update daemon's summaries): word 6 the text,
 * word 7 the number sent beside it, as decimal text (or absent). */
#define LOGGER_MSG_UPDATE_TEXT   6
#define LOGGER_MSG_UPDATE_NUMBER 7

/* The words of the other kinds. The daemon fills them from the request's
 * parameters of the same name; a word a message lacks is null. */
/* INFO, ERROR, DEBUG and SCANNING: the text. */
#define LOGGER_MSG_TEXT 6
/* MALWARE of every source class. */
#define LOGGER_MSG_MAL_STATUS       6
#define LOGGER_MSG_MAL_MALWARE      7
#define LOGGER_MSG_MAL_TRIED_ACTION 8
#define LOGGER_MSG_MAL_TAKEN_ACTION 9
#define LOGGER_MSG_MAL_OBJECT       10
#define LOGGER_MSG_MAL_AGENT        11
/* MALWARE of the file class (LOG_SRC_CLASS_FILE). */
#define LOGGER_MSG_MAL_FILENAME 12
/* MALWARE of the mail class (LOG_SRC_CLASS_MAIL). */
#define LOGGER_MSG_MAL_REAL_SENDER       12
#define LOGGER_MSG_MAL_REAL_RECIPIENTS   13
#define LOGGER_MSG_MAL_HEADER_SENDER     14
#define LOGGER_MSG_MAL_SENDER_IP         15
#define LOGGER_MSG_MAL_SUBJECT           16
#define LOGGER_MSG_MAL_HEADER_RECIPIENTS 17 /* liblog_string_list */
#define LOGGER_MSG_MAL_HEADERS           18 /* liblog_header_list */
/* MALWARE of the proxy class (LOG_SRC_CLASS_PROXY). */
#define LOGGER_MSG_MAL_URL        12
#define LOGGER_MSG_MAL_USER_AGENT 13
#define LOGGER_MSG_MAL_IP         14
#define LOGGER_MSG_MAL_GROUP      15
/* SPAM. */
#define LOGGER_MSG_SPAM_TRIED_ACTION      6
#define LOGGER_MSG_SPAM_TAKEN_ACTION      7
#define LOGGER_MSG_SPAM_REAL_SENDER       8
#define LOGGER_MSG_SPAM_REAL_RECIPIENTS   9
#define LOGGER_MSG_SPAM_HEADER_SENDER     10
#define LOGGER_MSG_SPAM_SENDER_IP         11
#define LOGGER_MSG_SPAM_SUBJECT           12
#define LOGGER_MSG_SPAM_SCORE             13
#define LOGGER_MSG_SPAM_AGENT             14
#define LOGGER_MSG_SPAM_HEADER_RECIPIENTS 15 /* liblog_string_list */
#define LOGGER_MSG_SPAM_HEADERS           16 /* liblog_header_list */
/* CONTENTFILTER. */
#define LOGGER_MSG_CF_REAL_SENDER       6
#define LOGGER_MSG_CF_REAL_RECIPIENTS   7
#define LOGGER_MSG_CF_HEADER_SENDER     8
#define LOGGER_MSG_CF_HEADER_RECIPIENTS 9 /* liblog_string_list */
#define LOGGER_MSG_CF_SUBJECT           10
#define LOGGER_MSG_CF_RULE_TYPE         11
#define LOGGER_MSG_CF_RULE_NAME         12
#define LOGGER_MSG_CF_RULE_ID           13
#define LOGGER_MSG_CF_RULE_ACTION       14
#define LOGGER_MSG_CF_RULE_VALUE        15
#define LOGGER_MSG_CF_RULE_NOTIFY       16
/* NEWVERSION. */
#define LOGGER_MSG_NEWVER_VERSION 6
#define LOGGER_MSG_NEWVER_URL     7
#define LOGGER_MSG_NEWVER_PRODUCT 8
/* NEWPATCH. */
#define LOGGER_MSG_PATCH_ID          6
#define LOGGER_MSG_PATCH_PRIORITY    7
#define LOGGER_MSG_PATCH_SUMMARY     8
#define LOGGER_MSG_PATCH_DESCRIPTION 9

typedef struct logger_msgmgr_t {
    int (*msg_dup)(logger_msg_t **copy, const logger_msg_t *message);
    void (*msg_free)(logger_msg_t *message);
    int (*msg_from_stream)(logger_msg_t **message, const void *bytes, uint32_t length);
} logger_msgmgr_t;

typedef struct logger_cfgmgr_t {
    logger_config_t *(*cfg_clone)(const logger_config_t *config_template);
    void (*cfg_clear)(logger_config_t *config);
    void (*cfg_free)(logger_config_t *config);
    int (*cfg_load)(logger_config_t *config, const char *key);
    void (*cfg_touch_lists)(logger_config_t *config);
} logger_cfgmgr_t;

typedef struct logger_lstmgr_t {
    logger_list_t *(*lst_new)(void);
    logger_list_t *(*lst_copy)(const logger_list_t *list);
    void (*lst_free)(logger_list_t *list);
    void (*lst_clear)(logger_list_t *list);
    int (*lst_add)(logger_list_t *list, const char *name, const char *value);
    int (*lst_load)(logger_list_t *list, const char *key);
    int (*lst_load_values)(const logger_list_t *names, logger_list_t *out, const char *key, const char *default_text);
    logger_list_t *(*lst_merge)(const logger_list_t *names, const logger_list_t *values, const char *default_text);
    uint32_t (*lst_count)(const logger_list_t *list);
} logger_lstmgr_t;

typedef struct logger_plugin_interface_t {
    const char *name;
    const char *description;
    const char *author;
    uint32_t version[3];
    const char *version_label;
    logger_config_t *msg_config;
    logger_config_t *global_config;
    logger_extra_config_t *extra_configs;
    uint32_t extra_config_count;
    int (*init)(void);
    void (*uninit)(void);
    int (*check_msg_config)(logger_config_t *config);
    int (*check_global_config)(logger_config_t *config);
    int (*handle_message)(logger_msg_t *message, logger_config_t **configs, unsigned count);
    void (*wake_thread)(void);
    /* Filled by the daemon. */
    logger_config_t **msg_configs;
    uintptr_t *msg_config_slots;
    uint32_t msg_config_count;
    logger_config_t *global_config_loaded;
    int (*populate_vars)(logger_msg_t *message, pctx *context);
    const logger_cfgmgr_t *cfgmgr;
    const logger_lstmgr_t *lstmgr;
    /* Filled by the plug-in. */
    void (*daemon_started)(logger_config_t **configs, unsigned count);
    void (*daemon_stopped)(logger_config_t **configs, unsigned count);
    void (*receive_hook)(logger_msg_t *message);
    /* Filled by the daemon. */
    const logger_msgmgr_t *msgmgr;
} logger_plugin_interface_t;

/* A plug-in may also export a function `logger_plugin_batch` of this type.
 * The daemon then calls it on the plug-in's worker thread with 1 before it
 * hands over a run of queued messages and with 0 after the last of them, so
 * that the plug-in may gather the run's output and put it out at once; when
 * the call with 0 returns, everything handled in the run must be out.
 * Plug-ins without it get their messages one by one as before. */
typedef void (*logger_plugin_batch_t)(int open);

/* A plug-in may also export a function `logger_plugin_undelivered` of this
 * type, so that no message it took and then lost goes unreported. It returns
 * the number of messages the plug-in accepted since the previous call but
 * could not deliver (a mail it gave up on, a row its back end did not store,
 * a line it could not write) and sets that count back to 0; when it returns
 * more than 0 it writes into `reason` a short text saying why (at most `size`
 * bytes, the terminating NUL included), for example "the mail relay did not
 * answer". The daemon calls it on the plug-in's worker thread after each call
 * it makes to the plug-in, while the worker is idle (at least once a second),
 * and once more at a stop before `uninit`; it reports every count above 0,
 * with the plug-in's name and the reason, through the other plug-ins. It must
 * not block, and a failure on any thread of the plug-in must reach the count
 * (keep it in an atomic). */
typedef uint64_t (*logger_plugin_undelivered_t)(char *reason, size_t size);

VT_EXTERN_C_END

#endif
