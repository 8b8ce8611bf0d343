// What the registry daemon and the registry client share: the local-IPC
// payload that carries a serialised registry request (a request tree with
// the one registry parameter), and replies to reads built from a
// settings-store node, which the daemon answers from its tree and the client
// from the settings file while the daemon is down.
#pragma once

#include "core/base/ownership.h"
#include "core/ipc/request_owner.h"

#include <vtux/request.h>
#include <vtux/xreg.h>
#include <vtux/xsettings.h>

#include <string>

// The payload carrying `length` serialised request bytes, malloc'ed; 0, or
// XREG_ESERIAL when the tree cannot be built, XREG_ENOMEM when it cannot be saved.
int xreg_wrap_payload(const void *bytes, uint32_t length, vt::malloc_ptr<void> *payload, uint32_t *payload_length);

// What xreg_unwrap_payload found.
enum class xreg_unwrap_result { ok, not_a_tree, no_registry_parameter };
// The serialised request bytes a payload carries, as a blob pointing into
// *tree (which keeps them).
xreg_unwrap_result xreg_unwrap_payload(const void *payload, uint32_t length, vt::request_tree *tree,
                                       request_blob *blob);

// xreg_normalize_key_path written into `out`, which has room for the
// path's `length` bytes and one more (normalising never lengthens a path);
// returns the length of the result, without its zero byte.
size_t xreg_normalize_key_path_to(const char *path, size_t length, char *out);

// True for the request types xreg_reply_from_node answers (GETKEY, ENUMKEY, STAT).
bool xreg_is_node_read(uint32_t type);

// Turns a GETKEY, ENUMKEY or STAT request into its reply from `node`, the
// key it names, or into XREG_ENOKEY when `node` is null. A reply that cannot
// be filled carries its error in the request's result. Returns 0;
// XREG_EBADREQ for another type or for a key that is missing from a request
// that is a reply already.
int xreg_reply_from_node(xreg_request *req, const xmlnode *node);
