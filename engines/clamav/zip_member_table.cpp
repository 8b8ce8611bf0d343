// The table of members every view names (see zip_view_parts.h).
#include "engines/clamav/zip_view_parts.h"
#include "engines/clamav/zip_streams.h"

#include <algorithm>
#include <memory>

namespace vt_clamav::views {

namespace {

// Distinct descriptions kept per member: local header, directory, a second
// directory and a ZIP64 one tell all a reader can follow.
constexpr size_t kMaxDescriptions = 4;
// A name is kept up to the longest path Linux takes; all names of a layer
// up to what ten thousand members of ordinary names hold, many times over.
constexpr size_t kMaxName = 4096;
constexpr size_t kMaxNameBytes = 8u << 20;
// Compressed input a probe reads at most: a stream that gives under six
// bytes ends within a few dozen; one that needs more is taken to give more.
constexpr size_t kProbeInput = 4096;

bool same_data(const member_description &a, const member_description &b)
{
    return a.method == b.method && a.encrypted == b.encrypted && a.compressed == b.compressed &&
           a.uncompressed == b.uncompressed;
}

// A member of a method the engine decodes that states fewer bytes than
// libclamav scans: whether its data truly gives that little is seen by
// decoding it (stored data as it lies), up to the sixth byte out.
bool small_but_decodable(const member_description &d)
{
    return (d.method == kStored || decoded_here(d.method)) && d.compressed > 0 && d.uncompressed < kSmallestScanned;
}

} // namespace

probe::~probe()
{
    if (inflate_ready_)
        inflateEnd(&z_);
}

bool probe::gives_enough(const member_description &d, uint16_t flags, const unsigned char *in, size_t size)
{
    if (d.method == kDeflated)
        return inflates_enough(in, size);
    std::string why;
    std::unique_ptr<member_stream> stream = open_stream(d.method, flags, in, size, why);
    if (!stream)
        return false; // nothing decodes: no reader gives anything
    const size_t header = stream->header();
    size_t left = size - header;
    if (!stream->ends_itself())
        left = static_cast<size_t>(std::min<uint64_t>(left, d.compressed > header ? d.compressed - header : 0));
    stream->feed(in + header, std::min(left, kProbeInput));
    unsigned char out[kSmallestScanned];
    size_t total = 0;
    bool ended = false, going = true;
    while (total < sizeof out) {
        size_t made = 0;
        going = stream->step(out + total, sizeof out - total, made, ended);
        total += made;
        if (!going || (made == 0 && stream->input_left() == 0))
            break;
    }
    return total >= sizeof out || (going && stream->input_left() == 0 && left > kProbeInput);
}

bool probe::inflates_enough(const unsigned char *in, size_t size)
{
    if (!inflate_ready_ ? inflateInit2(&z_, -MAX_WBITS) != Z_OK : inflateReset(&z_) != Z_OK)
        return true; // cannot tell: kept, to be read
    inflate_ready_ = true;
    unsigned char out[kSmallestScanned];
    z_.next_in = const_cast<Bytef *>(in);
    z_.avail_in = static_cast<uInt>(std::min(size, kProbeInput));
    z_.next_out = out;
    z_.avail_out = sizeof out;
    int rc = Z_OK;
    while (z_.avail_out > 0 && (rc = inflate(&z_, Z_NO_FLUSH)) == Z_OK) {
    }
    return z_.avail_out == 0 || (rc == Z_BUF_ERROR && size > kProbeInput);
}

member_table::member_table(const unsigned char *data, size_t size, const zip_limits &limits, zip_views &out,
                           budget &work)
    : data_(data), size_(size), limits_(limits), out_(out), work_(work)
{}

bool member_table::local_header_at(uint64_t at) const
{
    return signature_at(data_, size_, at, kLocalSignature, kLocalSize);
}

uint64_t member_table::data_start_of(uint64_t offset) const
{
    return offset + kLocalSize + vt::get_le16(data_ + offset + 26) + vt::get_le16(data_ + offset + 28);
}

uint64_t member_table::data_end(const zip_member &m) const
{
    uint64_t longest = 0;
    for (const member_description &d : m.descriptions)
        longest = std::max(longest, d.compressed);
    return m.data_start + std::min<uint64_t>(longest, size_ - std::min<uint64_t>(m.data_start, size_));
}

bool member_table::inside_member_data(uint64_t at) const
{
    return std::any_of(out_.members.begin(), out_.members.end(),
                       [&](const zip_member &m) { return m.local_header && at >= m.data_start && at < data_end(m); });
}

// Whether a description gives anything to scan from the member whose local
// header is at `offset` (`local`: one lies there).
bool member_table::gives_data(uint64_t offset, bool local, const member_description &d)
{
    if (holds_nothing(d))
        return false;
    if (!small_but_decodable(d))
        return true;
    if (!local)
        return d.compressed >= kSmallestScanned; // not readable anyway: it counts if it could hold more
    uint64_t start = data_start_of(offset);
    if (start >= size_)
        return false;
    if (d.method == kStored)
        return std::min<uint64_t>(d.compressed, size_ - start) >= kSmallestScanned;
    // A compressed stream ends itself, wherever its records say it ends.
    return small_probe_.gives_enough(d, vt::get_le16(data_ + offset + 6), data_ + start, size_ - start);
}

bool member_table::add(uint64_t offset, std::string_view name, const member_description &d, uint32_t read)
{
    auto it = index_.find(offset);
    const bool local = it != index_.end() ? out_.members[it->second.index].local_header : local_header_at(offset);
    const bool data = gives_data(offset, local, d);
    if (it == index_.end()) {
        if (!data)
            return true; // nothing to scan under this view: not kept
        if (out_.members.size() >= limits_.max_members) {
            work_.truncate();
            return false;
        }
        zip_member m;
        m.local_offset = offset;
        m.local_header = local;
        m.data_start = local ? data_start_of(offset) : 0;
        m.views = d.views;
        m.descriptions.push_back(d);
        if (!keep_name(name, m.name))
            return false;
        index_.emplace(offset, slot{out_.members.size(), read});
        out_.members.push_back(std::move(m));
        return true;
    }
    zip_member &m = out_.members[it->second.index];
    // Entries that repeat one member unpack it again for every reader but
    // libclamav.
    if (read != 0 && it->second.read == read)
        repeated_ = true;
    it->second.read = read;
    m.views |= d.views;
    if (!data) {
        m.empty_elsewhere = true;
        return true;
    }
    auto same = std::find_if(m.descriptions.begin(), m.descriptions.end(),
                             [&](const member_description &known) { return same_data(known, d); });
    if (same != m.descriptions.end())
        same->views |= d.views;
    else if (m.descriptions.size() < kMaxDescriptions)
        m.descriptions.push_back(d);
    else
        m.overdescribed = true;
    if (m.other_name.empty() && name.substr(0, kMaxName) != m.name)
        return keep_name(name, m.other_name);
    return true;
}

// Keeps a name (cut to kMaxName) within the layer's bound on names; false
// when that bound is reached.
bool member_table::keep_name(std::string_view name, std::string &kept)
{
    name = name.substr(0, kMaxName);
    if (name_bytes_ + name.size() > kMaxNameBytes) {
        work_.truncate();
        return false;
    }
    name_bytes_ += name.size();
    kept.assign(name);
    return true;
}

} // namespace vt_clamav::views
