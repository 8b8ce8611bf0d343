// Compound files for tests (see vt_test/compound_file.h). The file: a
// 512-byte header, then sectors of 512 bytes numbered from 0: the sector
// table (a 32-bit "next sector" word per sector), the directory (128-byte
// entries) and the streams' data, all little-endian.
#include <vt_test/compound_file.h>

#include <algorithm>
#include <cstdint>

namespace vt_test {

namespace {

constexpr size_t kSector = 512;
constexpr size_t kEntry = 128;
constexpr size_t kSmallestRegularStream = 4096; // the mini stream cut-off
constexpr uint32_t kFree = 0xFFFFFFFF, kEndOfChain = 0xFFFFFFFE, kTableSector = 0xFFFFFFFD;
constexpr uint32_t kNoEntry = 0xFFFFFFFF;
constexpr uint8_t kStorageRoot = 5, kStream = 2, kBlack = 1;

// The file offset of sector n.
size_t sector_at(uint32_t n)
{
    return kSector * (n + 1);
}

void directory_entry(std::string &file, size_t at, const std::string &name, uint8_t type, uint32_t right,
                     uint32_t child, uint32_t start, uint32_t size)
{
    // The name in UTF-16 (ASCII names here), its length in bytes with the
    // terminating NUL.
    for (size_t i = 0; i < name.size() && i < 31; i++)
        file[at + 2 * i] = name[i];
    put_le16(file, at + 64, static_cast<uint16_t>(2 * (std::min<size_t>(name.size(), 31) + 1)));
    file[at + 66] = static_cast<char>(type);
    file[at + 67] = static_cast<char>(kBlack);
    put_le32(file, at + 68, kNoEntry); // left sibling
    put_le32(file, at + 72, right);
    put_le32(file, at + 76, child);
    put_le32(file, at + 116, start);
    put_le32(file, at + 120, size);
}

} // namespace

std::string compound_file(const std::vector<ArchiveMember> &streams, SectorLayout layout)
{
    std::vector<size_t> counts;
    size_t data_sectors = 0;
    for (const ArchiveMember &s : streams) {
        if (s.content.size() < kSmallestRegularStream)
            return {};
        counts.push_back((s.content.size() + kSector - 1) / kSector);
        data_sectors += counts.back();
    }
    const size_t directory_sectors = (streams.size() + 1 + kSector / kEntry - 1) / (kSector / kEntry);
    size_t table_sectors = 1;
    while (table_sectors * (kSector / 4) < table_sectors + directory_sectors + data_sectors)
        table_sectors++;
    if (table_sectors > 109) // the header's own list of table sectors
        return {};
    const uint32_t first_directory = static_cast<uint32_t>(table_sectors);
    const uint32_t first_data = static_cast<uint32_t>(table_sectors + directory_sectors);

    // Which stream sector each data sector holds: (stream, index).
    std::vector<std::pair<size_t, size_t>> order;
    if (layout == SectorLayout::interleaved) {
        for (size_t round = 0; order.size() < data_sectors; round++)
            for (size_t s = 0; s < streams.size(); s++)
                if (round < counts[s])
                    order.push_back({s, round});
    } else {
        for (size_t s = 0; s < streams.size(); s++)
            for (size_t i = 0; i < counts[s]; i++)
                order.push_back({s, layout == SectorLayout::reversed ? counts[s] - 1 - i : i});
    }
    // Sector number of each stream sector.
    std::vector<std::vector<uint32_t>> placed(streams.size());
    for (size_t s = 0; s < streams.size(); s++)
        placed[s].resize(counts[s]);
    for (size_t n = 0; n < order.size(); n++)
        placed[order[n].first][order[n].second] = first_data + static_cast<uint32_t>(n);

    const uint32_t total = first_data + static_cast<uint32_t>(data_sectors);
    std::string file(sector_at(total), '\0');
    // The header.
    file.replace(0, 8, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
    put_le16(file, 24, 0x003E); // minor version
    put_le16(file, 26, 3);      // major version: 512-byte sectors
    put_le16(file, 28, 0xFFFE); // byte order mark
    put_le16(file, 30, 9);      // sector size 2^9
    put_le16(file, 32, 6);      // mini sector size 2^6
    put_le32(file, 44, static_cast<uint32_t>(table_sectors));
    put_le32(file, 48, first_directory);
    put_le32(file, 56, static_cast<uint32_t>(kSmallestRegularStream));
    put_le32(file, 60, kEndOfChain); // no mini table
    put_le32(file, 68, kEndOfChain); // no further list of table sectors
    for (size_t i = 0; i < 109; i++)
        put_le32(file, 76 + 4 * i, i < table_sectors ? static_cast<uint32_t>(i) : kFree);

    // The sector table.
    std::vector<uint32_t> next(table_sectors * (kSector / 4), kFree);
    for (uint32_t n = 0; n < table_sectors; n++)
        next[n] = kTableSector;
    for (uint32_t n = first_directory; n < first_data; n++)
        next[n] = n + 1 < first_data ? n + 1 : kEndOfChain;
    for (const std::vector<uint32_t> &chain : placed)
        for (size_t i = 0; i < chain.size(); i++)
            next[chain[i]] = i + 1 < chain.size() ? chain[i + 1] : kEndOfChain;
    for (size_t i = 0; i < next.size(); i++)
        put_le32(file, kSector + 4 * i, next[i]);

    // The directory: the root, whose child is the first stream, each stream
    // the right sibling of the one before; unused entries name no sibling.
    const size_t directory = sector_at(first_directory);
    for (size_t i = 0; i < directory_sectors * (kSector / kEntry); i++)
        for (size_t word : {68, 72, 76})
            put_le32(file, directory + i * kEntry + word, kNoEntry);
    directory_entry(file, directory, "Root Entry", kStorageRoot, kNoEntry, streams.empty() ? kNoEntry : 1, kEndOfChain,
                    0);
    for (size_t s = 0; s < streams.size(); s++)
        directory_entry(file, directory + (s + 1) * kEntry, streams[s].name, kStream,
                        s + 1 < streams.size() ? static_cast<uint32_t>(s + 2) : kNoEntry, kNoEntry, placed[s][0],
                        static_cast<uint32_t>(streams[s].content.size()));

    // The data.
    for (size_t s = 0; s < streams.size(); s++)
        for (size_t i = 0; i < counts[s]; i++) {
            const size_t from = i * kSector;
            file.replace(sector_at(placed[s][i]), std::min(kSector, streams[s].content.size() - from),
                         streams[s].content, from, kSector);
        }
    return file;
}

} // namespace vt_test
