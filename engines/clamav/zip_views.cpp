// Reading every view of the zips in a layer (see zip_views.h): the walks of
// the local headers, then the directory of the last end record and those of
// the others, all adding to one table of members over one budget
// (zip_view_parts.h); then whether the views agree on a plain zip.
#include "engines/clamav/zip_views.h"
#include "engines/clamav/zip_view_parts.h"

#include <algorithm>
#include <cstring>

namespace vt_clamav {

namespace views {

namespace {

// Directory entries read, and bytes searched for data descriptors, per
// layer: a few times what the layer can hold, so that directories that
// overlap or name each other cannot multiply the work.
constexpr uint64_t kWorkPerByte = 4;
// Steps (records, searches) between two looks at the clock.
constexpr uint32_t kStepsPerClockCheck = 1024;
constexpr uint16_t kZip64Extra = 0x0001;
constexpr uint16_t kFlagEncrypted = 0x0001;

} // namespace

budget::budget(size_t size, const zip_limits &limits, zip_views &out)
    : limits_(limits), out_(out), entries_left_(kWorkPerByte * (size / kEntrySize + 1)),
      search_left_(kWorkPerByte * (size + 1))
{}

bool budget::step()
{
    if (out_.timed_out)
        return false;
    if (++steps_ % kStepsPerClockCheck == 0 && std::chrono::steady_clock::now() > limits_.deadline)
        out_.timed_out = true;
    return !out_.timed_out;
}

bool budget::entry()
{
    if (entries_left_ == 0) {
        truncate();
        return false;
    }
    entries_left_--;
    return true;
}

void read_zip64_extra(vt::byte_reader extra, uint64_t *first, uint64_t *second, uint64_t *third)
{
    uint16_t id = 0, length = 0;
    vt::byte_reader field(nullptr, 0);
    while (extra.le16(id) && extra.le16(length) && extra.sub(length, field)) {
        if (id != kZip64Extra)
            continue;
        for (uint64_t *target : {first, second, third})
            if (target != nullptr && !field.le64(*target))
                return;
        return;
    }
}

member_description describe(uint16_t method, uint16_t flags, uint32_t compressed, uint32_t uncompressed, zip_view view)
{
    member_description d;
    d.method = method;
    d.encrypted = (flags & kFlagEncrypted) != 0;
    d.compressed = compressed;
    d.uncompressed = uncompressed;
    d.views = view;
    return d;
}

} // namespace views

namespace {

using namespace views;

// The methods libclamav's zip parser decodes: stored, deflated, Deflate64, bzip2.
constexpr uint16_t kDecodedByLibclamav[] = {kStored, kDeflated, 9, kBzip2};
constexpr const char kUnaccounted[] = "the local headers do not lead to the directory";
// End records looked at beyond the last one: a zip appended to another or a
// forged record in a comment is one or two; more is itself a sign.
constexpr size_t kMaxEndRecords = 16;

const char *plain_member_fault(const zip_member &m)
{
    if ((m.views & (kLocalWalk | kDirectoryAtOffset)) != (kLocalWalk | kDirectoryAtOffset))
        return "a member is named by one reader's view only";
    if (m.descriptions.size() != 1 || m.empty_elsewhere || m.overdescribed || !m.other_name.empty())
        return "the local header and the directory describe a member differently";
    const member_description &d = m.descriptions.front();
    if (d.encrypted)
        return "a member is encrypted";
    if (std::find(std::begin(kDecodedByLibclamav), std::end(kDecodedByLibclamav), d.method) ==
        std::end(kDecodedByLibclamav))
        return "a member is packed with a method libclamav does not unpack";
    if (d.method == kStored && d.compressed != d.uncompressed)
        return "a stored member's sizes disagree";
    // Kept, so its data gives more than it states: libclamav may stop at
    // the stated size.
    if (d.uncompressed < kSmallestScanned)
        return "a member states fewer bytes than its data gives";
    return nullptr;
}

} // namespace

bool holds_nothing(const member_description &d)
{
    return d.compressed == 0;
}

bool holds_zip_records(const unsigned char *data, size_t size)
{
    // One pass, from one "P" to the next (memchr looks no further than the
    // byte it finds).
    for (size_t at = 0; data != nullptr && size >= 4 && at <= size - 4;) {
        const void *hit = memchr(data + at, 'P', size - 3 - at);
        if (hit == nullptr)
            return false;
        at = static_cast<size_t>(static_cast<const unsigned char *>(hit) - data);
        if (memcmp(data + at, kLocalBytes, 4) == 0 || memcmp(data + at, kEndBytes, 4) == 0)
            return true;
        at++;
    }
    return false;
}

zip_views read_zip_views(const unsigned char *data, size_t size, const zip_limits &limits)
{
    zip_views v;
    if (data == nullptr)
        return v;
    budget work(size, limits, v);
    member_table table(data, size, limits, v, work);
    local_walks walks(data, size, work, table);
    directory_reader directories(data, size, work, table);
    walks.walk_every_zip();
    bool more_ends = false;
    std::vector<uint64_t> ends = find_end_records(data, size, work, kMaxEndRecords + 1, more_ends);
    v.truncated = v.truncated || more_ends;
    // The last end record whose comment ends inside the layer.
    size_t main = ends.size();
    for (size_t i = 0; i < ends.size(); i++)
        if (vt::get_le16(data + ends[i] + 20) <= size - ends[i] - kEndSize) {
            main = i;
            break;
        }
    bool one_directory = false;
    size_t others = 0;
    if (main < ends.size() && !work.stopped())
        one_directory = directories.read_directories(directories.read_end(ends[main]), true);
    for (size_t i = 0; i < ends.size() && !work.stopped(); i++) {
        if (i == main || table.inside_member_data(ends[i]))
            continue;
        others++;
        directories.read_directories(directories.read_end(ends[i]), false);
    }
    v.found = !v.members.empty() || main < ends.size() || walks.walks() > 0;
    // Each walk's zip ends with the first end record after its members.
    for (const zip_span &walk : walks.walked()) {
        uint64_t end = UINT64_MAX;
        for (uint64_t at : ends)
            if (at >= walk.end && at < end)
                end = at;
        if (end != UINT64_MAX)
            v.spans.push_back({walk.start, std::min<uint64_t>(size, end + kEndSize + vt::get_le16(data + end + 20))});
    }
    std::sort(v.members.begin(), v.members.end(),
              [](const zip_member &a, const zip_member &b) { return a.local_offset < b.local_offset; });

    const uint64_t walk_end = walks.from_start_end();
    auto why = [&]() -> const char * {
        if (v.timed_out)
            return "the scan's time ran out while the zip was read";
        if (v.truncated)
            return "the zip names more members than are looked at";
        if (main >= ends.size())
            return "the zip has no end record";
        if (!one_directory)
            return "the end record's offset and size lead to different directories, or to none whole";
        if (others != 0)
            return "the zip holds more than one end record";
        if (walks.walks() != 1)
            return "local headers lie apart from the zip's members";
        if (table.repeated())
            return "two directory entries name one member";
        if (walks.zip64_local())
            return "a member's local header gives its sizes in a ZIP64 field";
        // libclamav passes over such a member in silence.
        if (directories.zip64_entry())
            return "a directory entry gives a member's sizes or place in a ZIP64 field";
        if (walk_end != directories.directory_start())
            return kUnaccounted;
        if (vt::get_le16(data + ends[main] + 20) != size - ends[main] - kEndSize)
            return "bytes follow the end record";
        for (const zip_member &m : v.members)
            if (const char *fault = plain_member_fault(m))
                return fault;
        return nullptr;
    };
    v.why = why();
    v.plain = v.why == nullptr;
    // Bytes after the last member the walk from the start reaches that
    // start no record: no reader extracts them as a member.
    v.unaccounted = walk_end != 0 && walk_end < size && walk_end != directories.directory_start() &&
                    !signature_at(data, size, walk_end, kEntrySignature, 4) &&
                    !signature_at(data, size, walk_end, kEndSignature, 4) &&
                    !signature_at(data, size, walk_end, kZip64EndSignature, 4);
    return v;
}

} // namespace vt_clamav
