/* Content-filter rules of the mail daemon: the rule record with its
 * accessors and editing operations, and the reader and writer of rule files
 * (one rule per line of "key: value" pairs separated by ";", in rule
 * groups). The filtering itself is the mail daemon's. */
#ifndef VTUX_LIBCF_H
#define VTUX_LIBCF_H

#include <stddef.h>
#include <stdint.h>
#include <vtux/errors.h>
#include <vtux/export.h>

VT_EXTERN_C_BEGIN

/* Rule types; 1 and 32 are the size rules. */
#define CF_RULE_TYPE_FILESIZE        1  /* the mail's size, "mailsize" */
#define CF_RULE_TYPE_HEADER          2
#define CF_RULE_TYPE_BODY            4
#define CF_RULE_TYPE_ATTACHMENT_NAME 8
#define CF_RULE_TYPE_ATTACHMENT_TYPE 16
#define CF_RULE_TYPE_ATTACHMENT_SIZE 32

/* Action bits. */
#define MAILD_STATUS_DROP        0x02
#define MAILD_STATUS_REJECT      0x04
#define MAILD_STATUS_QUARANTINE  0x40
#define MAILD_STATUS_IGNORE      0x80
#define MAILD_STATUS_DELETE_PART 0x400 /* replace the attachment */

#define CF_RULE_CONDITION_MATCH        1
#define CF_RULE_CONDITION_EXISTS       2
#define CF_RULE_CONDITION_GREATER_THAN 4
#define CF_RULE_CONDITION_NOT          0x80

#define CF_RULE_NOTIFY_NONE       0
#define CF_RULE_NOTIFY_ADMIN      1
#define CF_RULE_NOTIFY_SENDER     2
#define CF_RULE_NOTIFY_RECIPIENTS 4

/* libcf_load flag: leave out rules of other groups instead of marking them. */
#define CF_LOAD_SKIP_OTHER_GROUPS 0x2
/* Most rules one load reads. */
#define CF_MAX_RULES 100000

#define CF_NAME_SIZE   64
#define CF_HEADER_SIZE 1024
#define CF_GROUP_SIZE  64

/* One rule; a list is handled through its first rule. */
typedef struct libcf_rule {
    int32_t number;       /* position among the rules read from its file */
    uint32_t enabled;
    uint32_t type;
    uint32_t action;      /* action bits */
    uint32_t condition;
    uint32_t notify;
    uint32_t other_group; /* read while another group was requested */
    char name[CF_NAME_SIZE];
    char header_name[CF_HEADER_SIZE];
    char *value;          /* owned: the text to match, or a size in bytes */
    char group[CF_GROUP_SIZE]; /* empty: "default" */
    char *replace_message; /* owned, may be null */
    char *reject_message;  /* owned, may be null */
    struct libcf_rule *prev;
    struct libcf_rule *next;
} libcf_rule;

/* Reference-counted once-guard; nothing else is set up. */
VT_EXPORT core_error_code libcf_init(void);
VT_EXPORT core_error_code libcf_uninit(void);
/* The installation directory and "/etc/cf/Default-cf.conf", cut to size. */
VT_EXPORT char *libcf_default_config(char *buffer, size_t size);
/* Reads a rule file into a new list; null when the file cannot be opened
 * or holds no rule. maximum 0 or less: no limit (at most CF_MAX_RULES). */
VT_EXPORT libcf_rule *libcf_load(const char *path, const char *group, int maximum, int flags);
/* Writes the list as a rule file, replacing the old one at once; group is
 * not used. VT_OK; VT_EINVAL when a rule is inconsistent with the action
 * table (nothing written); VT_EUNKNOWN when the file cannot be written. */
VT_EXPORT core_error_code libcf_save(const char *path, const char *group, libcf_rule *list);
VT_EXPORT void libcf_unload(libcf_rule *list);
/* The first rule, or the one after rule, not marked as of another group. */
VT_EXPORT libcf_rule *libcf_first(libcf_rule *list);
VT_EXPORT libcf_rule *libcf_next(libcf_rule *rule);
/* A new unlinked rule; null without a name (or one of spaces only), without
 * a value unless the condition holds exists, or with a size rule's value
 * that is not a number of at least 1. */
VT_EXPORT libcf_rule *libcf_rule_new(const char *name, uint32_t type, const char *header_name, const char *value,
                                     uint32_t condition, uint32_t action, uint32_t notify, const char *group);
/* Inserts before the position-th rule (counting rules not of another
 * group), or after the last one; returns the new first rule. */
VT_EXPORT libcf_rule *libcf_rule_add(libcf_rule *list, libcf_rule *rule, int position);
/* Unlinks (and frees) the rule; returns the new first rule. */
VT_EXPORT libcf_rule *libcf_rule_remove(libcf_rule *list, libcf_rule *rule);
VT_EXPORT libcf_rule *libcf_rule_delete(libcf_rule *list, libcf_rule *rule);

/* Kinds of libcf_rule_modify; the value is a number or a text (const char *). */
#define CF_MODIFY_POSITION    0
#define CF_MODIFY_ENABLED     1
#define CF_MODIFY_NAME        2
#define CF_MODIFY_TYPE        3
#define CF_MODIFY_HEADER_NAME 4
#define CF_MODIFY_CONDITION   5
#define CF_MODIFY_VALUE       6
#define CF_MODIFY_ACTION      7
#define CF_MODIFY_NOTIFY      8
#define CF_MODIFY_GROUP       9
/* Changes one property; the list's (new) first rule, or null when refused. */
VT_EXPORT libcf_rule *libcf_rule_modify(libcf_rule *list, libcf_rule *rule, int kind, uintptr_t value);

/* Parses an action list into its bits (also stored in rule when given), or
 * VT_EINVAL with the reason in message. */
VT_EXPORT uint32_t libcf_action(const char *text, char *message, size_t size, libcf_rule *rule);

VT_EXPORT int32_t libcf_rule_priority(const libcf_rule *rule);
VT_EXPORT uint32_t libcf_rule_type(const libcf_rule *rule);
VT_EXPORT const char *libcf_rule_header_name(const libcf_rule *rule);
VT_EXPORT const char *libcf_rule_name(const libcf_rule *rule);
VT_EXPORT uint32_t libcf_rule_action(const libcf_rule *rule);
VT_EXPORT const char *libcf_rule_value(const libcf_rule *rule);
VT_EXPORT uint32_t libcf_rule_condition(const libcf_rule *rule);
VT_EXPORT uint32_t libcf_rule_enabled(const libcf_rule *rule);
VT_EXPORT uint32_t libcf_rule_notify(const libcf_rule *rule);
VT_EXPORT const char *libcf_rule_reject_message(const libcf_rule *rule);
VT_EXPORT const char *libcf_rule_replace_message(const libcf_rule *rule);
/* The group, or "default" when empty. */
VT_EXPORT const char *libcf_rule_group(const libcf_rule *rule);
/* Sets the enabled flag; returns the old one. */
VT_EXPORT uint32_t libcf_rule_enable(libcf_rule *rule, uint32_t value);

VT_EXPORT const char *libcf_rule_type_str(uint32_t type);
VT_EXPORT const char *libcf_rule_condition_str(uint32_t condition);
VT_EXPORT const char *libcf_rule_notify_str(uint32_t notify);
/* The rule's action text in one buffer of the library, overwritten by the
 * next call of either; the second escapes line breaks in the message. */
VT_EXPORT const char *libcf_rule_action_str(const libcf_rule *rule);
VT_EXPORT const char *libcf_rule_action_str2(const libcf_rule *rule);
/* The replace message with each line break replaced by linebreak, cut to
 * size - 1 characters and terminated; null (buffer untouched) for a size of
 * 0 or null arguments. */
VT_EXPORT char *libcf_rule_replace_message2(const libcf_rule *rule, const char *linebreak, char *buffer,
                                            size_t size);

/* Library-internal (not exported). */
int32_t libcf_rule_id(const libcf_rule *rule);
/* Replaces the replace message with a copy of text (null clears it). */
core_error_code libcf_rule_set_replace_message(libcf_rule *rule, const char *text);

VT_EXTERN_C_END

#endif
