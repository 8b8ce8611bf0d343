#include "logger-plugins/vtem/vtem_state.h"

#include "logger-plugins/vtem/vtem_files.h"

#include "core/base/byte_order.h"
#include "core/base/ownership.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace vtem {

namespace {

constexpr size_t kCounterOffset = 16;
constexpr size_t kLastReportOffset = kCounterOffset + 4 * COUNTER_COUNT;
static_assert(kLastReportOffset + 4 == kHeaderSize, "the header is 112 bytes");

using unique_gz = vt::c_ptr<gzFile_s, gzclose>;

// Reads exactly `size` bytes; false when the stream ends or fails first.
bool read_exact(gzFile f, void *out, size_t size)
{
    auto *p = static_cast<unsigned char *>(out);
    while (size > 0) {
        unsigned chunk = size > (1u << 30) ? (1u << 30) : static_cast<unsigned>(size);
        int n = gzread(f, p, chunk);
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool read_u32(gzFile f, uint32_t *value)
{
    unsigned char bytes[4];
    if (!read_exact(f, bytes, sizeof bytes))
        return false;
    *value = vt::get_le32(bytes);
    return true;
}

// One list: its count, then each entry. The bytes of an entry are read in
// pieces, so a length that the file does not back costs no more memory
// than the bytes it really holds.
bool read_list(gzFile f, std::vector<raw_entry> *list, const char *name, std::string *why)
{
    uint32_t count = 0;
    if (!read_u32(f, &count)) {
        *why = std::string("the ") + name + " list is cut short";
        return false;
    }
    if (count > kListLimit) {
        *why = std::string("the ") + name + " list claims " + std::to_string(count) + " entries";
        return false;
    }
    for (uint32_t i = 0; i < count; i++) {
        uint32_t length = 0;
        if (!read_u32(f, &length) || length == 0 || length > kMaxEntryBytes) {
            *why = std::string("entry ") + std::to_string(i) + " of the " + name + " list has no valid length";
            return false;
        }
        raw_entry entry;
        constexpr uint32_t kPiece = 64 * 1024;
        for (uint32_t done = 0; done < length;) {
            uint32_t piece = std::min(kPiece, length - done);
            entry.resize(done + piece);
            if (!read_exact(f, entry.data() + done, piece)) {
                *why = std::string("entry ") + std::to_string(i) + " of the " + name + " list is cut short";
                return false;
            }
            done += piece;
        }
        list->push_back(std::move(entry));
    }
    return true;
}

void append_u32(std::string *out, uint32_t v)
{
    unsigned char bytes[4];
    vt::put_le32(bytes, v);
    out->append(reinterpret_cast<const char *>(bytes), sizeof bytes);
}

void append_list(std::string *out, const std::vector<entry_bytes> &list)
{
    append_u32(out, static_cast<uint32_t>(list.size()));
    for (const entry_bytes &e : list) {
        append_u32(out, e.size);
        out->append(static_cast<const char *>(e.data), e.size);
    }
}

// The bytes as a gzip stream at the highest level; false when zlib fails.
bool gzip_bytes(const std::string &in, std::string *out)
{
    z_stream z{};
    if (deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return false;
    out->resize(deflateBound(&z, in.size()) + 32);
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef *>(out->data());
    z.avail_out = static_cast<uInt>(out->size());
    int rc = deflate(&z, Z_FINISH);
    out->resize(z.total_out);
    deflateEnd(&z);
    return rc == Z_STREAM_END;
}

} // namespace

void encode_header(const header &h, unsigned char out[kHeaderSize])
{
    memset(out, 0, kHeaderSize);
    memcpy(out, kMagic, sizeof kMagic);
    for (int i = 0; i < COUNTER_COUNT; i++)
        vt::put_le32(out + kCounterOffset + 4 * i, h.counters[i]);
    vt::put_le32(out + kLastReportOffset, h.last_report);
}

bool decode_header(const unsigned char in[kHeaderSize], header *h)
{
    if (memcmp(in, kMagic, sizeof kMagic) != 0)
        return false;
    for (int i = 0; i < COUNTER_COUNT; i++)
        h->counters[i] = vt::get_le32(in + kCounterOffset + 4 * i);
    h->last_report = vt::get_le32(in + kLastReportOffset);
    return true;
}

read_result read_state_file(const std::string &path, state_contents *out, std::string *why)
{
    *out = state_contents{};
    if (access(path.c_str(), F_OK) != 0)
        return read_result::missing;
    unique_gz f(gzopen(path.c_str(), "rb"));
    if (f == nullptr) {
        *why = "it cannot be opened";
        return read_result::damaged;
    }
    unsigned char bytes[kHeaderSize];
    if (!read_exact(f.get(), bytes, sizeof bytes) || !decode_header(bytes, &out->head)) {
        *why = "its header is not that of a state file";
        *out = state_contents{};
        return read_result::damaged;
    }
    if (!read_list(f.get(), &out->malware, "malware", why) || !read_list(f.get(), &out->spam, "spam", why)) {
        *out = state_contents{};
        return read_result::damaged;
    }
    return read_result::ok;
}

bool write_state_file(const std::string &path, const header &h, const std::vector<entry_bytes> &malware,
                      const std::vector<entry_bytes> &spam)
{
    std::string plain(kHeaderSize, '\0');
    encode_header(h, reinterpret_cast<unsigned char *>(plain.data()));
    append_list(&plain, malware);
    append_list(&plain, spam);
    std::string packed;
    return gzip_bytes(plain, &packed) && replace_file(path, packed);
}

} // namespace vtem
