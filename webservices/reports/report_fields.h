// What the report services share when they build a request on their HTTP
// object: URL-encoded query values and the reply file, server and path.
#pragma once

#include <vtux/wslib.h>

#include <cstddef>
#include <string>

class CAEasyHTTPLib;

namespace vt_report {

// Encodes text with the HTTP object's URL encoding into out (size bytes),
// cut at the last whole escape that fits with the terminating zero.
void url_encode_into(CAEasyHTTPLib &http, const char *text, char *out, size_t size);
// The URL encoding of text.
std::string url_encode(CAEasyHTTPLib &http, const char *text);
// Sets the reply file, the server and the path of the next request; 0 or
// the HTTP object's error.
WSLibRet aim(CAEasyHTTPLib &http, const std::string &reply, const std::string &server, const char *path);

// Query and form fields added in turn; result() is the first refusal's
// code (0 when all were taken).
class Fields {
public:
    explicit Fields(CAEasyHTTPLib &http) : m_http(http) {}
    void query(const char *name, const char *value);
    void form(const char *name, const char *value);
    WSLibRet result() const { return m_result; }

private:
    CAEasyHTTPLib &m_http;
    WSLibRet m_result = WSLIB_OK;
};

} // namespace vt_report
