/* Request parameter trees: the typed payload of every local-IPC request and
 * reply. A parameter id's low byte is its value type. */
#ifndef VTUX_REQUEST_H
#define VTUX_REQUEST_H

#include <stdint.h>
#include <vtux/errors.h>
#include <vtux/export.h>

VT_EXTERN_C_BEGIN

/* Value types (low byte of a parameter id). */
#define REQUEST_TYPE_TEXT      0x00u
#define REQUEST_TYPE_NUMBER    0x01u
#define REQUEST_TYPE_BLOB_REF  0x02u
#define REQUEST_TYPE_BLOB_COPY 0x06u
#define REQUEST_TYPE(id) ((uint32_t)(id) & 0xFFu)

/* Parameter ids shared between programs. */
#define REQUEST_PARAM_LOG_REQUEST     0x0002u
#define REQUEST_PARAM_REGISTRY        0x1202u
#define REQUEST_PARAM_DAEMON_TAG      0x2400u
/* In a report to the watchdog: the process id of the daemon that took the
 * request and failed it; absent when the request reached no daemon. */
#define REQUEST_PARAM_DAEMON_PROCESS  0x2401u
#define REQUEST_PARAM_TRANSPORT_ERROR 0x1101u
#define REQUEST_PARAM_TIMEOUT_MS      0x3301u
#define REQUEST_PARAM_WATCH_STATE     0x4301u
#define REQUEST_PARAM_VERDICT         0x1000u

typedef struct request_node request_node;

/* Value of a blob parameter: the bytes' address and their length. */
typedef struct request_blob {
    void *data;
    uint32_t length;
} request_blob;

VT_EXPORT core_error_code requestInitRoot(request_node **root);
VT_EXPORT core_error_code requestAddChild(request_node *node, request_node **child);
/* value: a text (0x00), a uint32_t (0x01) or a request_blob (0x02, 0x06). */
VT_EXPORT core_error_code requestAddParameter(request_node *node, uint32_t id, const void *value);
VT_EXPORT core_error_code requestGetParameter(request_node *node, uint32_t id, void *out, uint32_t size);
VT_EXPORT core_error_code requestGetPointerToParameter(request_node *node, uint32_t id, void **pointer);
VT_EXPORT core_error_code requestAllocAndGetParameter(request_node *node, uint32_t id, void **pointer);
VT_EXPORT int requestGetChildrenCount(request_node *node);
VT_EXPORT core_error_code requestGetFirstChild(request_node *node, request_node **child);
VT_EXPORT core_error_code requestGetNextChild(request_node *child, request_node **next);
VT_EXPORT core_error_code __requestFreeNode(request_node *node, int subtree, int self);
VT_EXPORT core_error_code requestSaveTree(request_node *root, void **buffer, uint32_t *length);
VT_EXPORT core_error_code requestLoadTree(request_node **root, const void *buffer, int32_t length);

/* Library-internal (not exported). */
core_error_code requestGetChildByIndex(request_node *node, request_node **child, uint32_t index);

VT_EXTERN_C_END

#endif
