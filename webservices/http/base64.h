// Base64 (RFC 4648 alphabet), used for the signatures of update index files.
#pragma once

#include <cstddef>

// The Base64 of update index signatures: wrapped in lines, read forgivingly
// (core/encoding/base64.h underneath).
class CSignatureBase64 {
public:
    CSignatureBase64() = default;
    virtual ~CSignatureBase64() = default;

    // Decodes the text into output, which must hold strlen(text) + 1 bytes
    // (it is cleared over that length first). Line ends and '=' are skipped.
    // Returns the number of bytes written; 0 when a pointer is null, the text
    // is empty or holds a character outside the alphabet.
    virtual size_t Decode(const char *text, size_t unused, unsigned char *output);
    // Writes the Base64 text of count bytes and a terminating zero (output
    // must hold 4 * ((count + 2) / 3) + 1 bytes); returns the text length.
    virtual size_t Encode(const unsigned char *data, size_t count, char *output);
    // Input bytes per 76-character line.
    virtual size_t GetLineSize() { return 57; }
};
