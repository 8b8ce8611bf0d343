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

constexpr auto kCrc16Nibble = reflected_table<uint16_t, 16, 4>(0xA001);
constexpr auto kCrc16Byte = reflected_table<uint16_t, 256, 8>(0xA001);
constexpr auto kCrc32Byte = reflected_table<uint32_t, 256, 8>(0xEDB88320u);

constexpr uint16_t kSeeded16 = 0x8005;

uint16_t crc16_bytes(uint16_t crc, const unsigned char *p, size_t length)
{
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
    uint16_t crc = seed;
    const auto *p = static_cast<const unsigned char *>(data);
    for (int i = 0; data != nullptr && i < length; i++) {
        crc = static_cast<uint16_t>((crc >> 4) ^ kCrc16Nibble[(crc ^ p[i]) & 0xF]);
        crc = static_cast<uint16_t>((crc >> 4) ^ kCrc16Nibble[(crc ^ (p[i] >> 4)) & 0xF]);
    }
    return crc;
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
