/*
 * Turns mail text into its transfer encodings and back. Every method works in one pass over the
 * input and writes straight to the caller's buffer with no bounds check, so an Encode call relies
 * on a buffer of EncodedCapacity size. A null input or a length of zero or less counts as empty
 * input and still gives a terminated output. The quoted-printable methods read the text as
 * unsigned bytes, so 8-bit characters compare and shift as 128 to 255.
 */
#include "logger-plugins/smtp/transfer_encoders.h"

#include "core/encoding/base64.h"

#include <cstring>

namespace vt_smtp {

namespace {

const char kHex[] = "0123456789ABCDEF";
constexpr int kQuotedLine = 76; // characters of an encoded line, a soft break's "=" included

int hex_value(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

bool is_blank(unsigned char c)
{
    return c == ' ' || c == '\t';
}

// Length of the line end at `i` (CR LF: 2, LF: 1), 0 when there is none.
int line_end_at(const unsigned char *p, int i, int length)
{
    // The end of the input is not a line end here: `i` equal to `length` gives 0, so callers test
    // for it themselves. A lone CR gives 0 too.
    if (i < length && p[i] == '\n')
        return 1;
    if (i + 1 < length && p[i] == '\r' && p[i + 1] == '\n')
        return 2;
    return 0;
}

} // namespace

int CSevBit::Decode(const char *in, int length, char *out)
{
    int n = 0;
    while (in != nullptr && n < length && in[n] != '\0') {
        out[n] = in[n];
        n++;
    }
    out[n] = '\0';
    return n;
}

// Unlike Decode, this copies zero bytes inside the text as well, so only the returned length tells
// where such output ends.
int CSevBit::Encode(const char *in, int length, char *out)
{
    int n = in != nullptr && length > 0 ? length : 0;
    if (n > 0)
        memcpy(out, in, static_cast<size_t>(n));
    out[n] = '\0';
    return n;
}

size_t CSevBit::EncodedCapacity(int length)
{
    return (length > 0 ? static_cast<size_t>(length) : 0) + 1;
}

int CMimeBase64::Decode(const char *in, int length, char *out)
{
    out[0] = '\0';
    if (in == nullptr || length <= 0)
        return 0;
    vt::base64_rules rules;
    rules.skipped = "\r\n=";
    rules.padding_last = false;
    long written = vt::base64_decode(in, static_cast<size_t>(length), reinterpret_cast<unsigned char *>(out), rules);
    if (written < 0) {
        // Bytes decoded before the bad character may already be in the buffer; this hides them.
        // The caller sees the same 0 as for empty input.
        out[0] = '\0';
        return 0;
    }
    out[written] = '\0';
    return static_cast<int>(written);
}

// Empty input still yields the closing CR LF, so the result is 2, not 0.
int CMimeBase64::Encode(const char *in, int length, char *out)
{
    size_t count = in != nullptr && length > 0 ? static_cast<size_t>(length) : 0;
    size_t o = vt::base64_encode(reinterpret_cast<const unsigned char *>(in), count, out);
    out[o++] = '\r';
    out[o++] = '\n';
    out[o] = '\0';
    return static_cast<int>(o);
}

size_t CMimeBase64::EncodedCapacity(int length)
{
    size_t n = length > 0 ? static_cast<size_t>(length) : 0;
    // Four characters for each started group of three bytes, then CR, LF and the zero: 57 bytes
    // need 76 + 3 = 79.
    return 4 * ((n + 2) / 3) + 3;
}

int CQuoted::Encode(const char *in, int length, char *out)
{
    const auto *p = reinterpret_cast<const unsigned char *>(in);
    int n = in != nullptr && length > 0 ? length : 0;
    int o = 0;
    int count = 0; // characters on the current encoded line
    for (int i = 0; i < n; i++) {
        unsigned char c = p[i];
        // Only the pair passes as a line break; a lone CR or LF falls through and becomes "=0D" or
        // "=0A".
        if (c == '\r' && i + 1 < n && p[i + 1] == '\n') {
            out[o++] = '\r';
            out[o++] = '\n';
            count = 0;
            i++;
            continue;
        }
        // A blank that would end a line is lost by transports unless encoded.
        bool ends_line = i + 1 == n || (i + 2 < n && p[i + 1] == '\r' && p[i + 2] == '\n');
        bool literal = (c >= 33 && c <= 126 && c != '=') || (is_blank(c) && !ends_line);
        int width = literal ? 1 : 3;
        // Tested before writing, so an escape is never split and a column stays free for the soft
        // break's "=". At count 73 an escape would reach 76, so the line is closed first.
        if (count + width > kQuotedLine - 1) {
            out[o++] = '=';
            out[o++] = '\r';
            out[o++] = '\n';
            count = 0;
        }
        if (literal) {
            out[o++] = static_cast<char>(c);
        } else {
            out[o++] = '=';
            out[o++] = kHex[c >> 4];
            out[o++] = kHex[c & 15];
        }
        count += width;
    }
    out[o] = '\0';
    return o;
}

size_t CQuoted::EncodedCapacity(int length)
{
    size_t n = length > 0 ? static_cast<size_t>(length) : 0;
    // Three characters per byte; a soft break (3) after at least 73 of them.
    return 3 * n + 3 * (3 * n / 73 + 1) + 1;
}

int CQuoted::Decode(const char *in, int length, char *out)
{
    const auto *p = reinterpret_cast<const unsigned char *>(in);
    int n = in != nullptr && length > 0 ? length : 0;
    int o = 0;
    for (int i = 0; i < n;) {
        unsigned char c = p[i];
        if (c == '=') {
            int j = i + 1;
            while (j < n && is_blank(p[j]))
                j++;
            int eol = line_end_at(p, j, n);
            // A "=" that ends the input, with or without blanks after it, is dropped like a soft
            // break.
            if (eol > 0 || j == n) { // soft line break
                i = j + eol;
                continue;
            }
            // Both digits must lie inside the input. In "=4G" the "=" is kept alone and "4G" is
            // then read as ordinary text.
            int hi = i + 2 < n ? hex_value(p[i + 1]) : -1;
            int lo = hi >= 0 ? hex_value(p[i + 2]) : -1;
            if (lo >= 0) {
                out[o++] = static_cast<char>(hi << 4 | lo);
                i += 3;
                continue;
            }
            out[o++] = '=';
            i++;
            continue;
        }
        if (is_blank(c)) {
            int j = i;
            while (j < n && is_blank(p[j]))
                j++;
            if (j == n || line_end_at(p, j, n) > 0) { // blanks a transport added
                i = j;
                continue;
            }
            // Blanks inside a line are copied as a whole run, so the scan ahead is not repeated
            // for each one.
            while (i < j)
                out[o++] = static_cast<char>(p[i++]);
            continue;
        }
        out[o++] = static_cast<char>(c);
        i++;
    }
    out[o] = '\0';
    return o;
}

} // namespace vt_smtp
