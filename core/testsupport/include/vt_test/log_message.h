// Log messages of any source and kind for tests of the logger daemon and
// its plug-ins, built as log requests and sent through the real logging
// client, which the process opens first (liblogng_init). Header-only: only
// tests that link the core library use it.
#pragma once

#include "core/log/log_internal.h"

#include <vtux/liblog.h>
#include <vtux/request.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace vt_test {

// One parameter: a text, a number (integer ids, given in decimal), a
// string-list entry, or a header (name in `value`, its value in `extra`).
struct LogField {
    uint32_t id;
    std::string value;
    std::string extra;
};

struct LogMessage {
    uint32_t source;
    uint32_t type;
    std::vector<LogField> fields;
};

// A message of one text (INFO unless said otherwise).
inline LogMessage log_text(uint32_t source, const std::string &text, uint32_t type = LOG_MSG_INFO)
{
    return {source, type, {{LOG_P_MESSAGE, text, ""}}};
}

// The log request of the message (free it with liblog_request_destroy);
// null when a field is refused.
inline liblog_request *make_log_request(const LogMessage &m)
{
    liblog_request *r = liblog_request_new();
    auto number = [](uint32_t n) { return reinterpret_cast<const void *>(uintptr_t{n}); };
    core_error_code rc = r == nullptr ? VT_ENOMEM : VT_OK;
    if (rc == VT_OK)
        rc = liblog_request_set_param(r, LOG_P_SOURCE, number(m.source), nullptr);
    if (rc == VT_OK)
        rc = liblog_request_set_param(r, LOG_P_TYPE, number(m.type), nullptr);
    for (const LogField &f : m.fields) {
        if (rc != VT_OK)
            break;
        rc = LIBLOG_KIND(f.id) == LIBLOG_KIND_INT
                 ? liblog_request_set_param(r, f.id, number(static_cast<uint32_t>(strtoul(f.value.c_str(), nullptr, 0))),
                                            nullptr)
                 : liblog_request_set_param(r, f.id, f.value.c_str(), f.extra.c_str());
    }
    if (rc != VT_OK && r != nullptr) {
        liblog_request_destroy(r);
        r = nullptr;
    }
    return r;
}

// The payload of a local-IPC request that carries the request, as the
// logging client sends it (for a peer that talks to the daemon directly);
// empty when it cannot be made.
inline std::vector<uint8_t> log_request_payload(liblog_request *r)
{
    request_node *tree = nullptr;
    void *stream = nullptr;
    std::vector<uint8_t> out;
    if (log_request_tree(r, &tree, &stream) != VT_OK)
        return out;
    void *bytes = nullptr;
    uint32_t length = 0;
    if (requestSaveTree(tree, &bytes, &length) == VT_OK)
        out.assign(static_cast<uint8_t *>(bytes), static_cast<uint8_t *>(bytes) + length);
    free(bytes);
    __requestFreeNode(tree, 1, 1);
    free(stream);
    return out;
}

// Sends the message and waits for the daemon's acknowledgement.
inline core_error_code send_log(const LogMessage &m)
{
    liblog_request *r = make_log_request(m);
    if (r == nullptr)
        return VT_ENOMEM;
    core_error_code rc = liblogng_send_request(r);
    liblog_request_destroy(r);
    return rc;
}

} // namespace vt_test
