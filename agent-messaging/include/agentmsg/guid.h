// The agent's GUID value: 16 bytes in RFC 4122 byte order with its text made
// on demand.
#pragma once

#include <cstdint>

class CGuid {
public:
    explicit CGuid(bool generate = false);
    CGuid(const CGuid &other);
    // No text: the null GUID. Text that is not the 36-character form throws
    // SystemException.
    explicit CGuid(const wchar_t *text);
    ~CGuid();

    CGuid &operator=(const CGuid &other);
    CGuid &operator=(const wchar_t *text);
    bool operator==(const CGuid &other) const;
    bool operator!=(const CGuid &other) const { return !(*this == other); }
    bool operator<(const CGuid &other) const;

    bool IsNull() const;
    // Lower-case text; valid while the object lives and its value is unchanged.
    const wchar_t *GetText() const;
    const unsigned char *Bytes() const { return value_; }

private:
    void Parse(const wchar_t *text);

    unsigned char value_[16];
    mutable wchar_t text_[40];
};
