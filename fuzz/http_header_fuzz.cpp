// Response header lines as libcurl hands them over: the performer's status
// line reader and the easy HTTP object's header and Set-Cookie parser.
#include "webservices/http/easy_http_lib.h"
#include "webservices/http/performer.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

size_t g_sink = 0;

void on_header(const char *name, const char *value, void *)
{
    g_sink += strlen(name) + strlen(value);
}

CEasyHTTPLib *object()
{
    static CEasyHTTPLib *obj = [] {
        CEasyHTTPLib *o = new CEasyHTTPLib();
        o->SetEasyOption(EASYOPT_HeaderFn, reinterpret_cast<const void *>(&on_header));
        o->SetEasyOption(EASYOPT_CookieFn, reinterpret_cast<const void *>(&on_header));
        o->m_lpfnHeaderFn = CEasyHTTPLib::HeaderParser;
        o->m_pHeaderCtx = o;
        return o;
    }();
    return obj;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    CEasyHTTPLib *obj = object();
    CHTTPLib *base = obj;
    // Split at line feeds like libcurl does; each line keeps its line end.
    size_t start = 0;
    while (start < size) {
        size_t end = start;
        while (end < size && data[end] != '\n')
            ++end;
        if (end < size)
            ++end;
        std::string line(reinterpret_cast<const char *>(data) + start, end - start);
        size_t r = CCURLPerformer::HeaderFn(line.data(), 1, line.size(), base);
        if (r != line.size())
            __builtin_trap();
        start = end;
    }
    return 0;
}
