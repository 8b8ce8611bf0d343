// Registry requests as the registry client sends them, for peers of vtregd
// that speak to its socket themselves. Header-only: only tests and
// benchmarks that link the core library use it.
#pragma once

#include "core/base/ownership.h"
#include "core/registry/xreg_owners.h"
#include "core/registry/xreg_reply.h"

#include <vtux/xreg.h>

#include <cstdint>
#include <vector>

namespace vt_test {

// The local-IPC payload of a read of `path`; empty when it cannot be made.
inline std::vector<uint8_t> registry_get_payload(const char *path)
{
    xreg_request *raw = nullptr;
    if (libxreg_request_create(path, XRRT_GETKEY, &raw) != 0)
        return {};
    vt::xreg_request_ptr request(raw);
    vt::malloc_ptr<void> payload;
    uint32_t length = 0;
    if (libxreg_req_serialize(raw, nullptr, nullptr) != 0 ||
        xreg_wrap_payload(raw->serialized, raw->serialized_length, &payload, &length) != 0)
        return {};
    const auto *bytes = static_cast<const uint8_t *>(payload.get());
    return std::vector<uint8_t>(bytes, bytes + length);
}

} // namespace vt_test
