// CRC-16 (reflected 0xA001) and CRC-32 (reflected 0xEDB88320), over buffers
// and over whole files.
#include <vtux/checksum.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <vector>

namespace {

template <typename Word, size_t Entries, int Bits> constexpr std::array<Word, Entries> reflected_table(Word poly)
{
    std::array<Word, Entries> table{};
    for (size_t i = 0; i < Entries; i++) {
        Word v = static_cast<Word>(i);
        for (int bit = 0; bit < Bits; bit++)
            v = (v & 1) ? static_cast<Word>((v >> 1) ^ poly) : static_cast<Word>(v >> 1);
        table[i] = v;
    }
    return table;
}

constexpr auto kCrc16Byte = reflected_table<uint16_t, 256, 8>(0xA001);

// Slicing by eight: entry [k][b] is the register after byte b followed by k
// zero bytes, so that eight bytes fold into the register with eight lookups
// that do not wait on one another (several times the speed of a byte loop
// over the large patch files).
constexpr std::array<std::array<uint16_t, 256>, 8> sliced_table16()
{
    std::array<std::array<uint16_t, 256>, 8> t{};
    t[0] = kCrc16Byte;
    for (size_t k = 1; k < 8; k++)
        for (size_t b = 0; b < 256; b++)
            t[k][b] = static_cast<uint16_t>((t[k - 1][b] >> 8) ^ kCrc16Byte[t[k - 1][b] & 0xFF]);
    return t;
}
constexpr auto kCrc16Sliced = sliced_table16();
constexpr auto kCrc32Byte = reflected_table<uint32_t, 256, 8>(0xEDB88320u);

constexpr uint16_t kSeeded16 = 0x8005;

uint16_t crc16_bytes(uint16_t crc, const unsigned char *p, size_t length)
{
    const auto &t = kCrc16Sliced;
    for (; length >= 8; p += 8, length -= 8) {
        // the register's two bytes line up with the first two data bytes
        uint32_t lo = (static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8) ^ crc;
        crc = static_cast<uint16_t>(t[7][lo & 0xFF] ^ t[6][lo >> 8] ^ t[5][p[2]] ^ t[4][p[3]] ^ t[3][p[4]] ^
                                    t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]]);
    }
    for (size_t i = 0; i < length; i++)
        crc = static_cast<uint16_t>((crc >> 8) ^ kCrc16Byte[(crc ^ p[i]) & 0xFF]);
    return crc;
}

uint32_t crc32_bytes(uint32_t crc, const unsigned char *p, size_t length)
{
    for (size_t i = 0; i < length; i++)
        crc = (crc >> 8) ^ kCrc32Byte[(crc ^ p[i]) & 0xFF];
    return crc;
}

// Feeds a file's content, in blocks, to update(block, length). False when the
// file cannot be examined, opened or fully read.
template <typename Update> bool for_file_blocks(const char *path, Update update)
{
    if (path == nullptr)
        return false;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0;
    if (ok) {
        std::vector<unsigned char> block(65536);
        off_t left = st.st_size;
        while (left > 0) {
            size_t want = left < static_cast<off_t>(block.size()) ? static_cast<size_t>(left) : block.size();
            ssize_t got = read(fd, block.data(), want);
            if (got <= 0) {
                ok = false;
                break;
            }
            update(block.data(), static_cast<size_t>(got));
            left -= got;
        }
    }
    close(fd);
    return ok;
}

} // namespace

extern "C" {

uint16_t crc16_update(uint16_t seed, const void *data, int length)
{
    if (data == nullptr || length <= 0)
        return seed;
    return crc16_bytes(seed, static_cast<const unsigned char *>(data), static_cast<size_t>(length));
}

uint32_t crc32_buffer(const void *data, int length)
{
    if (data == nullptr || length < 0)
        return 0;
    return ~crc32_bytes(0xFFFFFFFFu, static_cast<const unsigned char *>(data), static_cast<size_t>(length));
}

uint32_t crc32_file(const char *path)
{
    uint32_t crc = 0xFFFFFFFFu;
    if (!for_file_blocks(path, [&](const unsigned char *p, size_t n) { crc = crc32_bytes(crc, p, n); }))
        return 0;
    return ~crc;
}

uint16_t crc16_seeded_buffer(const void *data, int length)
{
    if (data == nullptr || length < 0)
        return kSeeded16;
    return crc16_bytes(kSeeded16, static_cast<const unsigned char *>(data), static_cast<size_t>(length));
}

uint16_t crc16_seeded_file(const char *path)
{
    uint16_t crc = kSeeded16;
    if (!for_file_blocks(path, [&](const unsigned char *p, size_t n) { crc = crc16_bytes(crc, p, n); }))
        return 0;
    return crc;
}

uint16_t CRC16_hash(const void *data, int length)
{
    return crc16_seeded_buffer(data, length);
}

uint32_t CRC32_hash(const void *data, int length)
{
    return crc32_buffer(data, length);
}

} // extern "C"
