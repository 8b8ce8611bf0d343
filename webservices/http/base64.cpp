/*
 * Fits the shared Base64 routines to null-terminated text, with a returned length of 0 when
 * decoding fails.
 */
#include "webservices/http/base64.h"

#include "core/encoding/base64.h"

#include <cstring>

size_t CSignatureBase64::Decode(const char *text, size_t, unsigned char *output)
{
    if (text == nullptr || output == nullptr || *text == '\0')
        return 0;
    size_t length = strlen(text);
    memset(output, 0, length + 1);
    // Index files wrap their signature in lines; some writers set bit 7.
    vt::base64_rules rules;
    rules.skipped = "=\r\n";
    rules.high_bit_ignored = true;
    rules.padding_last = false;
    long written = vt::base64_decode(text, length, output, rules);
    if (written < 0) {
        // Output may already hold bytes decoded before the bad character; clearing it again keeps
        // a partial signature from being left beside the 0 result.
        memset(output, 0, length + 1);
        return 0;
    }
    return static_cast<size_t>(written);
}

size_t CSignatureBase64::Encode(const unsigned char *data, size_t count, char *output)
{
    if (data == nullptr)
        return 0;
    size_t length = vt::base64_encode(data, count, output);
    output[length] = '\0';
    return length;
}
