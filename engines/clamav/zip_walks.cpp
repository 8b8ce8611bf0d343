// The walks of the local headers and the search of the end records (see
// zip_view_parts.h).
#include "engines/clamav/byte_search.h"
#include "engines/clamav/zip_view_parts.h"

#include <algorithm>

namespace vt_clamav::views {

namespace {

constexpr uint16_t kFlagDescriptor = 0x0008;
// Zips whose place is noted, per layer.
constexpr size_t kMaxSpans = 64;
// Bytes searched for a data descriptor at a time, within the budget.
constexpr uint64_t kSearchWindow = 1u << 20;

} // namespace

local_walks::local_walks(const unsigned char *data, size_t size, budget &work, member_table &members)
    : data_(data), size_(size), work_(work), members_(members)
{}

void local_walks::walk_every_zip()
{
    uint64_t at = 0;
    while (at < size_ && size_ - at >= kLocalSize && work_.step()) {
        const uint64_t start = find_next(data_, at, size_, {kLocalBytes, 4});
        if (start == size_)
            return;
        uint64_t end = walk(start);
        if (end == start) {
            at = start + 1;
            continue;
        }
        if (walks_++ == 0) {
            first_start_ = start;
            first_end_ = end;
        }
        if (walked_.size() < kMaxSpans)
            walked_.push_back({start, end});
        at = end;
    }
}

// Walks the local headers from `at` on, as a streaming reader does; the
// offset where the walk stopped (`at` when no header parses there).
uint64_t local_walks::walk(uint64_t at)
{
    while (members_.local_header_at(at) && work_.step()) {
        vt::byte_reader r(data_ + at, size_ - at);
        uint32_t signature = 0, crc = 0, compressed32 = 0, uncompressed32 = 0;
        uint16_t version = 0, flags = 0, method = 0, time = 0, date = 0, name_length = 0, extra_length = 0;
        vt::byte_reader extra(nullptr, 0);
        const unsigned char *name_bytes = nullptr;
        if (!r.le32(signature) || !r.le16(version) || !r.le16(flags) || !r.le16(method) || !r.le16(time) ||
            !r.le16(date) || !r.le32(crc) || !r.le32(compressed32) || !r.le32(uncompressed32) || !r.le16(name_length) ||
            !r.le16(extra_length) || !r.bytes(name_length, name_bytes) || !r.sub(extra_length, extra))
            break;
        member_description d = describe(method, flags, compressed32, uncompressed32, kLocalWalk);
        bool zip64 = compressed32 == kZip64Value || uncompressed32 == kZip64Value;
        if (zip64) {
            // A local header's ZIP64 field holds both sizes.
            read_zip64_extra(extra, &d.uncompressed, &d.compressed, nullptr);
            zip64_local_ = true;
        }
        uint64_t data_start = size_ - r.left();
        uint64_t next = 0;
        if ((flags & kFlagDescriptor) != 0 && d.compressed == 0) {
            if (!find_descriptor(data_start, d.compressed, d.uncompressed, next))
                break;
        } else {
            if (d.compressed > size_ - data_start)
                break;
            next = data_start + d.compressed;
            // A descriptor may follow even when the header gave the sizes.
            if ((flags & kFlagDescriptor) != 0 && signature_at(data_, size_, next, kDescriptorSignature, 16))
                next += zip64 ? 24 : 16;
        }
        if (!members_.add(at, std::string_view(reinterpret_cast<const char *>(name_bytes), name_length), d, 0))
            break;
        at = next;
    }
    return at;
}

// Where a member that defers its sizes to a data descriptor ends: the first
// descriptor (with its signature, as streaming writers put it) whose
// compressed size is the distance from `start`, as a streaming reader looks
// for it. False when there is none.
bool local_walks::find_descriptor(uint64_t start, uint64_t &compressed, uint64_t &uncompressed, uint64_t &next)
{
    for (uint64_t at = start; at < size_ && size_ - at >= 16 && work_.step();) {
        // Searched a window further at a time, within the layer's budget.
        const uint64_t reach = std::min<uint64_t>(size_, at + std::min<uint64_t>(work_.search_left(), kSearchWindow));
        const uint64_t hit = find_next(data_, at, reach, "PK\x07\x08");
        work_.searched(hit - at + (hit < reach));
        if (hit == reach) {
            if (reach == size_)
                return false;
            if (work_.search_left() == 0) {
                work_.truncate();
                return false;
            }
            at = reach - 3; // a signature across the window's edge
            continue;
        }
        at = hit;
        uint64_t distance = at - start;
        if (size_ - at >= 16 && vt::get_le32(data_ + at + 8) == distance) {
            compressed = distance;
            uncompressed = vt::get_le32(data_ + at + 12);
            next = at + 16;
            return true;
        }
        if (size_ - at >= 24 && vt::get_le64(data_ + at + 8) == distance) {
            compressed = distance;
            uncompressed = vt::get_le64(data_ + at + 16);
            next = at + 24;
            return true;
        }
        at++;
    }
    return false;
}

std::vector<uint64_t> find_end_records(const unsigned char *data, size_t size, budget &work, size_t cap, bool &more)
{
    std::vector<uint64_t> found;
    more = false;
    if (size < kEndSize)
        return found;
    for (size_t before = size - kEndSize + 1; before > 0 && work.step();) {
        const size_t at = find_last(data, before, size, {kEndBytes, 4});
        if (at == SIZE_MAX)
            break;
        before = at;
        if (found.size() == cap) {
            more = true;
            break;
        }
        found.push_back(at);
    }
    return found;
}

} // namespace vt_clamav::views
