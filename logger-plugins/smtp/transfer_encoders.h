// Content transfer encoders of the alert mails: 7bit and 8bit (copies),
// Base64 and quoted-printable. The caller supplies the output buffer; every
// operation ends its output with a zero byte. Decoders read outside input
// (mail bodies) and never write more than their input length plus the zero.
#pragma once

#include <cstddef>

namespace vt_smtp {

// Base of the encoders; an encoder keeps no state between calls.
class CDecEnc {
public:
    // Decodes `length` bytes of `in` into `out` (at least length + 1 bytes);
    // returns the number of bytes written before the terminating zero.
    virtual int Decode(const char *in, int length, char *out) = 0;
    // Encodes `length` bytes of `in` into `out` (EncodedCapacity(length)
    // bytes); returns the number of characters written before the zero.
    virtual int Encode(const char *in, int length, char *out) = 0;
    // Input bytes that make one encoded line.
    virtual int GetLineSize() = 0;
    virtual ~CDecEnc() = default;
    // Most bytes Encode writes for `length` input bytes, the zero included.
    virtual size_t EncodedCapacity(int length) = 0;
};

// 7bit: the text as it is.
class CSevBit : public CDecEnc {
public:
    // Copies up to the first zero byte, at most `length` bytes.
    int Decode(const char *in, int length, char *out) override;
    int Encode(const char *in, int length, char *out) override;
    int GetLineSize() override { return 80; }
    size_t EncodedCapacity(int length) override;
};

// 8bit: the text as it is.
class CEigtBit : public CSevBit {
public:
    int GetLineSize() override { return 76; }
};

// Base64 of RFC 2045: one line, "=" padding, "\r\n" at the end.
class CMimeBase64 : public CDecEnc {
public:
    // Skips CR, LF and "="; 0 (and an empty output) for any other character
    // outside the alphabet, 8-bit bytes included.
    int Decode(const char *in, int length, char *out) override;
    int Encode(const char *in, int length, char *out) override;
    int GetLineSize() override { return 57; }
    size_t EncodedCapacity(int length) override;
};

// Quoted-printable of RFC 2045: the text's CR LF stays a line break; bare
// CR and LF, control bytes but tab, "=", 8-bit bytes and a space or tab
// before a line break (or at the end) are written "=XX"; encoded lines are
// at most 76 characters, soft line breaks "=\r\n" included.
class CQuoted : public CDecEnc {
public:
    // Removes soft line breaks ("=" then CR LF or LF, also after blanks that
    // a transport added), turns "=XX" into a byte (either case of hex
    // digits), keeps any other "=" as it is and drops blanks at line ends.
    int Decode(const char *in, int length, char *out) override;
    int Encode(const char *in, int length, char *out) override;
    int GetLineSize() override { return 84; }
    size_t EncodedCapacity(int length) override;
};

} // namespace vt_smtp
