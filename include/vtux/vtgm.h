/* The mail-group library "var/lib/mail/libvtgm.so" of the mail edition, as
 * its users in this system call it: the records it hands out and the entry
 * points they look up by name. The library keeps the groups, their criteria
 * and their settings; everything it returns stays its own.
 *
 * The records are arrays of pointer-sized slots; the slots named "private"
 * belong to the library and are never read by its users. */
#ifndef VTUX_VTGM_H
#define VTUX_VTGM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One mail group. */
typedef struct vtgm_group {
    void *private0;
    void *private1;
    const char *name;  /* slot 2 */
    void *private3;
    void *private4;
    intptr_t priority; /* slot 5 */
} vtgm_group;

/* The groups, filled by vtgm_get_groups. */
typedef struct vtgm_group_list {
    void *private0;
    void *private1;
    vtgm_group **groups; /* slot 2 */
    intptr_t count;      /* slot 3 */
} vtgm_group_list;

/* One criterion of a group ("Recipients", "Sender", "Description"); the
 * nodes of one criterion form a list. A user may set `value` to "" to drop
 * the criterion at the next write of the group. */
typedef struct vtgm_criteria {
    void *private0;
    void *private1;
    void *private2;
    const char *name;            /* slot 3 */
    void *private4;
    const char *value;           /* slot 5: may be NULL or empty */
    void *private6;
    void *private7;
    void *private8;
    struct vtgm_criteria *next;  /* slot 9 */
} vtgm_criteria;

/* Entry points (0 is success where an int is returned). */
typedef vtgm_group *(*vtgm_get_root_group_fn)(void);
typedef int (*vtgm_get_groups_fn)(vtgm_group_list *list);
typedef int (*vtgm_get_group_fn)(int from, const char *name, vtgm_group **group);
typedef int (*vtgm_set_fn)(int option, void *value);
typedef int (*vtgmplugin_load_fn)(void);
typedef int (*vtgmplugin_unload_fn)(void);
typedef int (*vtgmplugin_load_vtgm_fn)(void);
typedef int (*vtgmplugin_unload_vtgm_fn)(void);
typedef vtgm_group *(*vtgm_add_group_ex_fn)(int from, const char *name, int priority, const char *description);
typedef int (*vtgm_group_remove_fn)(const char *name);
/* The new node, or NULL. */
typedef vtgm_criteria *(*vtgm_add_criteria_fn)(vtgm_group *group, const char *criterion, const char *value);
typedef int (*vtgm_get_criteria_fn)(vtgm_group *group, const char *criterion, vtgm_criteria **list);
/* The priority as decimal text. */
typedef int (*vtgm_group_priority_fn)(const char *name, const char *priority);
/* Writes the group (its criteria and settings) to the library's storage. */
typedef int (*vtgmplugin_write_group_fn)(vtgm_group *group);
/* section may be NULL; the value is copied into buffer as text. */
typedef int (*vtgm_get_setting_fn)(vtgm_group *group, const char *section, const char *key, char *buffer,
                                   size_t size);
/* key: a path such as "Settings/Antivirus/Enable". */
typedef int (*vtgm_add_setting_fn)(vtgm_group *group, const char *key, const char *value);

#ifdef __cplusplus
}
#endif

#endif
