/*
 * Helpers for filling in a request on the HTTP object. Text is URL-encoded first, then added
 * through Fields, and aim sets where the request goes and where the reply is stored. Both stop at
 * the first option refused and report its code.
 */
#include "webservices/reports/report_fields.h"

#include "webservices/http/easy_http_lib.h"

#include <cstring>
#include <vector>

namespace vt_report {

std::string url_encode(CAEasyHTTPLib &http, const char *text)
{
    // The first call only measures. Empty text and an encoding error both end up as an empty
    // result.
    int n = http.UrlEncode(text, nullptr);
    if (n <= 0)
        return std::string();
    std::vector<char> out(static_cast<size_t>(n) + 1, '\0');
    http.UrlEncode(text, out.data());
    return std::string(out.data(), static_cast<size_t>(n));
}

void url_encode_into(CAEasyHTTPLib &http, const char *text, char *out, size_t size)
{
    std::string encoded = url_encode(http, text);
    // size includes the terminating zero, so it must be at least 1.
    size_t n = encoded.size() < size ? encoded.size() : size - 1;
    // Never leave half an escape at the cut.
    if (n < encoded.size()) {
        // With "ab%20c" and size 5, n is 4 and would leave "ab%2"; the escape at 2 needs 5 bytes,
        // so n drops to 2.
        size_t percent = encoded.rfind('%', n == 0 ? 0 : n - 1);
        if (percent != std::string::npos && percent + 3 > n)
            n = percent;
    }
    memcpy(out, encoded.data(), n);
    out[n] = '\0';
}

WSLibRet aim(CAEasyHTTPLib &http, const std::string &reply, const std::string &server, const char *path)
{
    WSLibRet ret = http.SetEasyOption(EASYOPT_LocalFile_A, reply.c_str());
    if (ret == WSLIB_OK)
        ret = http.SetOption(OPT_Server, server.c_str());
    if (ret == WSLIB_OK)
        ret = http.SetOption(OPT_Path, path);
    return ret;
}

void Fields::query(const char *name, const char *value)
{
    EasyHTTPField field{name, value};
    // After a refusal later fields are skipped, so the first error is kept.
    if (m_result == WSLIB_OK)
        m_result = m_http.SetEasyOption(EASYOPT_GetField, &field);
}

void Fields::form(const char *name, const char *value)
{
    EasyHTTPField field{name, value};
    if (m_result == WSLIB_OK)
        m_result = m_http.SetEasyOption(EASYOPT_PostField, &field);
}

} // namespace vt_report
