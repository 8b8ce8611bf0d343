// Decodes arbitrary bytes as a serialised log request and writes back what
// was accepted; the check the logger daemon answers by must agree with the
// decoder on every input, and so must the source and kind it reads where it
// says it knows them.
#include <vtux/liblog.h>

#include "core/log/log_stream_check.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > INT_MAX)
        return 0;
    liblog_request *request = nullptr;
    bool decoded = liblog_request_from_stream(&request, data, static_cast<int>(size)) == VT_OK;
    vt_log::stream_facts facts;
    if (decoded != vt_log::stream_decodes(data, size, &facts))
        __builtin_trap();
    if (!decoded)
        return 0;
    uint32_t source = 0, type = 0;
    if (facts.kind_known() &&
        (liblog_request_get_param(request, LOG_P_SOURCE, &source) != VT_OK ||
         liblog_request_get_param(request, LOG_P_TYPE, &type) != VT_OK || source != facts.source || type != facts.type))
        __builtin_trap();
    void *out = nullptr;
    int length = 0;
    if (liblog_request_to_stream(request, &out, &length) == 0)
        free(out);
    liblog_request_destroy(request);
    return 0;
}
