// Number and address parsing over exactly the given number of characters.
// Overflow is refused exactly: a value above the type's range is -22, not a
// wrapped number.
#include <vtux/util.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Turns counted or zero-terminated text into integers and IPv4 addresses, and an address back into
// text. The a2 integer readers share parse_decimal, each passing its own type's maximum, and write
// the result only on success. a2ip_port builds on a2i for the port, while vtgetip searches free
// text for the first dotted quad, keeping its progress in a Scan.
constexpr int kInvalid = -EINVAL;

bool is_digit(char ch)
{
    return ch >= '0' && ch <= '9';
}

// Decimal digits only, value at most max.
bool parse_decimal(const char *text, size_t length, uint64_t max, uint64_t &value)
{
    // No characters at all leave 0 and succeed, so a caller that needs a digit must test the
    // length itself, as a2ip_port does for the port.
    value = 0;
    if (length > 0 && text == nullptr)
        return false;
    for (size_t i = 0; i < length; i++) {
        if (!is_digit(text[i]))
            return false;
        value = value * 10 + static_cast<uint64_t>(text[i] - '0');
        // Testing after each digit keeps value at or below max before the next multiplication, so
        // 64 bits cannot wrap. For a max of 65535, "65536" passes at 6553 and is refused at 65536.
        if (value > max)
            return false;
    }
    return true;
}

struct Scan {
    char quad[16] = {};
    size_t used = 0;
    int dots = 0;
    int digits = 0;
    unsigned number = 0;

    void clear()
    {
        std::memset(quad, 0, sizeof quad);
        used = 0;
        dots = 0;
        digits = 0;
        number = 0;
    }
    bool dot_acceptable() const { return digits > 0 && number <= 255 && !(dots == 0 && number == 0); }
    bool complete() const { return dots == 3 && digits > 0 && number <= 255; }
};

} // namespace

extern "C" {

int a2ui(const char *text, size_t length, uint32_t *result)
{
    uint64_t value;
    if (result == nullptr || !parse_decimal(text, length, UINT32_MAX, value))
        return kInvalid;
    *result = static_cast<uint32_t>(value);
    return 0;
}

int a2us(const char *text, size_t length, uint16_t *result)
{
    uint64_t value;
    if (result == nullptr || !parse_decimal(text, length, UINT16_MAX, value))
        return kInvalid;
    *result = static_cast<uint16_t>(value);
    return 0;
}

int a2s(const char *text, size_t length, int16_t *result)
{
    uint64_t value;
    if (result == nullptr || !parse_decimal(text, length, INT16_MAX, value))
        return kInvalid;
    *result = static_cast<int16_t>(value);
    return 0;
}

int a2i(const char *text, size_t length, int32_t *result)
{
    if (result == nullptr || (length > 0 && text == nullptr))
        return kInvalid;
    bool negative = length > 0 && text[0] == '-';
    size_t skip = negative ? 1 : 0;
    // The negative side reaches one further, so "-2147483648" is accepted and "2147483648" is not.
    // The negation below is done in 64 bits because that magnitude does not fit int32_t.
    uint64_t max = negative ? uint64_t(INT32_MAX) + 1 : uint64_t(INT32_MAX);
    uint64_t value;
    if (!parse_decimal(text + skip, length - skip, max, value))
        return kInvalid;
    *result = negative ? static_cast<int32_t>(-static_cast<int64_t>(value)) : static_cast<int32_t>(value);
    return 0;
}

int a2ip_port(const char *text, size_t length, uint32_t *address, int *port)
{
    constexpr size_t kMaxLength = 17;
    if (text == nullptr || address == nullptr || port == nullptr || length > kMaxLength)
        return kInvalid;
    const char *colon = static_cast<const char *>(std::memchr(text, ':', length));
    if (colon == nullptr)
        return kInvalid;
    char host[kMaxLength + 1] = {};
    std::memcpy(host, text, static_cast<size_t>(colon - text));
    // inet_aton() stops at a zero, so one inside the host part would hide the characters after it.
    if (std::memchr(host, '\0', static_cast<size_t>(colon - text)) != nullptr)
        return kInvalid;
    in_addr parsed;
    int32_t number = 0;
    size_t port_length = length - static_cast<size_t>(colon - text) - 1;
    // a2i takes a leading '-', hence the test below zero. Both outputs are written only once host
    // and port have passed; the address stays in network byte order.
    if (inet_aton(host, &parsed) == 0 || port_length == 0 || a2i(colon + 1, port_length, &number) != 0 ||
        number < 0 || number > 65535)
        return kInvalid;
    *address = parsed.s_addr;
    *port = number;
    return 0;
}

int ip2a(uint32_t address, char *buffer, size_t size)
{
    unsigned char b[4];
    // Copying the bytes in memory order prints an address in network byte order, as a2ip_port
    // stores it, the same on any host.
    std::memcpy(b, &address, sizeof b);
    if (buffer != nullptr && size > 0)
        std::snprintf(buffer, size, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return 0;
}

core_error_code vtgetip(const char *text, char *buffer, size_t size)
{
    if (buffer == nullptr || size == 0)
        return VT_ENOENT;
    // Zeroing first leaves an empty string on the failures below and terminates the copy at the
    // end, which is at most size - 1 characters.
    std::memset(buffer, 0, size);
    if (text == nullptr)
        return VT_ENOENT;
    size_t limit = size - 1 < 15 ? size - 1 : 15;
    Scan scan;
    for (const char *p = text; *p != '\0'; p++) {
        if (scan.used >= limit)
            break;
        char ch = *p;
        if (is_digit(ch)) {
            if (scan.digits == 3) {
                scan.clear();
                continue;
            }
            scan.quad[scan.used++] = ch;
            scan.number = scan.number * 10 + static_cast<unsigned>(ch - '0');
            scan.digits++;
            continue;
        }
        if (scan.dots < 3) {
            if (ch == '.' && scan.dot_acceptable()) {
                scan.quad[scan.used++] = ch;
                scan.dots++;
                scan.digits = 0;
                scan.number = 0;
            } else {
                scan.clear();
            }
            continue;
        }
        // After the third dot any non-digit ends the quad; a fourth number
        // above 255 makes it no address and the search goes on.
        if (scan.complete())
            break;
        scan.clear();
    }
    if (!scan.complete())
        return VT_ENOENT;
    std::memcpy(buffer, scan.quad, scan.used);
    return VT_OK;
}

} // extern "C"
