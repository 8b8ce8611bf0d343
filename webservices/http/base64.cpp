#include "webservices/http/base64.h"

#include <cstring>

namespace {
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr signed char kInvalid = -2;
constexpr signed char kSkip = -1;
} // namespace

size_t CBase64::Decode(const char *text, size_t, unsigned char *output)
{
    if (text == nullptr || output == nullptr || *text == '\0')
        return 0;
    signed char table[256];
    memset(table, kInvalid, sizeof table);
    for (int i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
    table[static_cast<unsigned char>('=')] = kSkip;
    table[static_cast<unsigned char>('\r')] = kSkip;
    table[static_cast<unsigned char>('\n')] = kSkip;

    m_pIn = reinterpret_cast<const unsigned char *>(text);
    m_uInLen = strlen(text);
    memset(output, 0, m_uInLen + 1);
    m_uBits = 0;
    m_uPending = 0;
    size_t written = 0;
    for (size_t i = 0; i < m_uInLen; ++i) {
        signed char v = table[m_pIn[i] & 0x7F];
        if (v == kSkip)
            continue;
        if (v == kInvalid) {
            memset(output, 0, m_uInLen + 1);
            return 0;
        }
        m_uPending = ((m_uPending << 6) | static_cast<unsigned>(v)) & 0xFFFFFF;
        m_uBits += 6;
        if (m_uBits >= 8) {
            m_uBits -= 8;
            output[written++] = static_cast<unsigned char>(m_uPending >> m_uBits);
        }
    }
    m_pIn = nullptr;
    return written;
}

size_t CBase64::Encode(const unsigned char *data, size_t count, char *output)
{
    if (data == nullptr)
        return 0;
    m_pIn = data;
    m_uInLen = count;
    m_uBits = 0;
    m_uPending = 0;
    size_t out = 0;
    for (size_t i = 0; i < count; ++i) {
        m_uPending = ((m_uPending << 8) | data[i]) & 0xFFFF;
        m_uBits += 8;
        while (m_uBits >= 6) {
            m_uBits -= 6;
            output[out++] = kAlphabet[(m_uPending >> m_uBits) & 63];
        }
    }
    if (m_uBits > 0)
        output[out++] = kAlphabet[(m_uPending << (6 - m_uBits)) & 63];
    while (out % 4 != 0)
        output[out++] = '=';
    output[out] = '\0';
    m_pIn = nullptr;
    return out;
}
