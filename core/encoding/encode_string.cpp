// The encoded form of stored secrets: Blowfish-enciphered, written in
// upper-case hexadecimal and followed by the CRC-16 of the enciphered bytes.
#include <vtux/checksum.h>
#include <vtux/encoding.h>
#include <vtux/util.h>

#include "core/text/hex.h"
#include "core/text/install_path.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr char kKeyFile[] = "/etc/vtkey";

// The installation's own key when it has one, else the built-in default. A
// key file that exists but cannot be read in full gives no key at all, so
// that a secret is never silently stored under the default instead.
std::optional<std::vector<unsigned char>> string_key()
{
    std::string path = vt::install_path() + kKeyFile;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT)
            return std::nullopt;
        int length = 0;
        const unsigned char *key = blowfish_default_key(&length);
        return std::vector<unsigned char>(key, key + length);
    }
    std::vector<unsigned char> key(BLOWFISH_DEFAULT_KEY_SIZE);
    size_t got = 0;
    while (got < key.size()) {
        ssize_t n = read(fd, key.data() + got, key.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    if (got < key.size())
        return std::nullopt;
    return key;
}

struct Cipher {
    blowfish_context context{};
    bool ready = false;
    Cipher()
    {
        auto key = string_key();
        ready = key && blowfish_init(&context, key->data(), static_cast<int>(key->size())) == 0;
    }
    ~Cipher()
    {
        if (ready)
            blowfish_uninit(&context);
    }
    Cipher(const Cipher &) = delete;
    Cipher &operator=(const Cipher &) = delete;
};

int hex_value(char ch)
{
    if (ch >= '0' && ch <= '9')
        return ch - '0';
    if (ch >= 'A' && ch <= 'F')
        return ch - 'A' + 10;
    if (ch >= 'a' && ch <= 'f')
        return ch - 'a' + 10;
    return -1;
}

// Two hex digits; a pair that is not one gives 0 and leaves the verdict to
// the CRC.
unsigned char parse_pair(const char *p)
{
    int high = hex_value(p[0]);
    int low = hex_value(p[1]);
    return high < 0 || low < 0 ? 0 : static_cast<unsigned char>(high << 4 | low);
}

bool parse_crc(const char *p, uint16_t &crc)
{
    crc = 0;
    for (int i = 0; i < 4; i++) {
        int v = hex_value(p[i]);
        if (v < 0)
            return false;
        crc = static_cast<uint16_t>(crc << 4 | v);
    }
    return true;
}

} // namespace

extern "C" {

int EncodeString(const char *text, char *output)
{
    size_t n = text != nullptr ? std::strlen(text) : 0;
    if (n == 0 || n > (1u << 28))
        return 0;
    int padded = blowfish_size(static_cast<int>(n));
    int encoded_length = 2 * padded + 4;
    if (output == nullptr)
        return encoded_length;
    Cipher cipher;
    if (!cipher.ready)
        return 0;
    std::vector<unsigned char> work(static_cast<size_t>(padded), 0);
    std::memcpy(work.data(), text, n);
    blowfish_encode(&cipher.context, work.data(), work.data(), static_cast<int>(n));
    vt::hex_encode(work.data(), work.size(), output, vt::hex_case::upper);
    std::snprintf(output + 2 * work.size(), 5, "%04X", crc16_update(0, work.data(), padded));
    return encoded_length;
}

int DecodeString(const char *encoded, char *output)
{
    size_t n = encoded != nullptr ? std::strlen(encoded) : 0;
    if (n < 6 || n % 2 != 0 || n > (1u << 29))
        return 0;
    int data_length = static_cast<int>((n - 4) / 2);
    if (data_length % 8 != 0)
        return 0;
    if (output == nullptr)
        return data_length;
    std::vector<unsigned char> work(static_cast<size_t>(data_length));
    for (int i = 0; i < data_length; i++)
        work[static_cast<size_t>(i)] = parse_pair(encoded + 2 * i);
    uint16_t stored = 0;
    if (!parse_crc(encoded + n - 4, stored) || stored != crc16_update(0, work.data(), data_length))
        return 0;
    Cipher cipher;
    if (!cipher.ready)
        return 0;
    blowfish_decode(&cipher.context, work.data(), work.data(), data_length);
    std::memcpy(output, work.data(), static_cast<size_t>(data_length));
    output[data_length] = '\0';
    return data_length;
}

} // extern "C"
