/* The engine library "vtcore.so" as the scan daemon calls it: six entry
 * points looked up by name, the option numbers of CoreGet/CoreSet, the
 * initialisation record, the object-info record handed to the callback and
 * the callback's events and answers. */
#ifndef VTUX_VTCORE_H
#define VTUX_VTCORE_H

#include <stdint.h>

#include <vtux/export.h>

VT_EXTERN_C_BEGIN

typedef uintptr_t core_handle; /* an engine instance; 0 is none */

/* CoreGet options. */
#define CORE_GET_SIGNATURE_COUNT 3  /* value 1: uint32_t * */
#define CORE_GET_VERSION_TEXT    20 /* value 1: const char *** */

/* CoreSet options. */
#define CORE_SET_PACKED        25 /* value 1: 1 or 0 */
#define CORE_SET_ARCHIVES      26
#define CORE_SET_MAIL          27
#define CORE_SET_CONTEXT       38 /* value 1: handed back in core_object_info.context */
#define CORE_SET_CALLBACK      39 /* value 1: core_callback */
#define CORE_SET_DEPTH_1       40 /* value 1: deepest level reported */
#define CORE_SET_DEPTH_2       41
#define CORE_SET_SCAN          55 /* value 1: 1, value 2: the path */
#define CORE_SET_RESET         59

/* Initialisation record (ten words). */
typedef struct core_init_record {
    uint32_t size; /* 40 */
    uint32_t word1;
    const char *plugin_dir;
    const char *library_path;
    uint32_t word4;
    uint32_t word5;
    uint32_t word6;
    uint32_t word7; /* 1 */
    uint32_t word8;
    uint32_t word9;
} core_init_record;
#define CORE_INIT_RECORD_SIZE 40u

/* What the engine reports about one object. */
typedef struct core_object_info {
    uint32_t size;
    const char *object_name; /* reply parameter 0x0500 */
    const char *sub_name;    /* reply parameter 0x0600 */
    uint32_t word3;
    uint32_t flags;          /* CORE_FLAG_* */
    uint32_t status;         /* CORE_STATUS_* */
    uint32_t word6;
    const char *threat_name; /* reply parameter 0x0700 */
    uint32_t depth;          /* 0: the scanned file itself */
    void *context;           /* the value of CORE_SET_CONTEXT */
} core_object_info;

#define CORE_FLAG_PASSWORD 0x4u

#define CORE_STATUS_CLEAN              0x0u
#define CORE_STATUS_OK                 0x1u
#define CORE_STATUS_INFECTED           0x20u
#define CORE_STATUS_SUSPECTED          0x40u
#define CORE_STATUS_DISINFECTED        0x80u
#define CORE_STATUS_DISINFECT_FAILED   0x80000100u
#define CORE_STATUS_DELETED            0x200u
#define CORE_STATUS_DELETE_FAILED      0x80000400u
#define CORE_STATUS_UPDATE_FAILED      0x80001000u

/* Events: bit 6 asks the callback for an action. */
#define CORE_EVENT_OBJECT     0x1u
#define CORE_EVENT_ASK_ACTION 0x40u

/* Answers of the callback. */
#define CORE_ANSWER_NONE      0u
#define CORE_ANSWER_DETECTED  1u
#define CORE_ANSWER_DISINFECT 3u
#define CORE_ANSWER_DELETE    4u
#define CORE_ANSWER_STOP      8u

typedef uint32_t (*core_callback)(uint32_t event, core_object_info *info);

typedef int (*CoreInitEx_t)(core_init_record *record);
typedef int (*CoreUninit_t)(void);
typedef core_handle (*CoreNewInstance_t)(void);
typedef int (*CoreDeleteInstance_t)(core_handle instance);
typedef int (*CoreGet_t)(core_handle instance, int option, void *value1, void *value2);
typedef int (*CoreSet_t)(core_handle instance, int option, uintptr_t value1, uintptr_t value2);

VT_EXTERN_C_END

#endif
