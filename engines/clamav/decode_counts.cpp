// Counting the members each byte of a layer was decoded for (see
// decode_counts.h).
#include "engines/clamav/decode_counts.h"

#include <algorithm>
#include <iterator>

namespace vt_clamav {

bool decode_counts::may_decode(uint64_t from, uint64_t to) const
{
    if (from >= to || counts_.empty())
        return true;
    auto it = counts_.upper_bound(from);
    if (it != counts_.begin())
        it = std::prev(it);
    // Each entry holds from its key to the next one's (the last one's on
    // to the end); the one found first reaches past `from`.
    for (; it != counts_.end() && it->first < to; ++it)
        if (it->second >= kMostMembers)
            return false;
    return true;
}

void decode_counts::decoded(uint64_t from, uint64_t to)
{
    if (from >= to)
        return;
    // A stream is fed piece after piece: each piece extends the last range.
    if (!current_.empty() && current_.back().first <= from && from <= current_.back().second) {
        current_.back().second = std::max(current_.back().second, to);
        return;
    }
    current_.emplace_back(from, to);
}

void decode_counts::member_done()
{
    std::sort(current_.begin(), current_.end());
    // Splits the counts at `at`, which then starts an entry of its own.
    auto split = [this](uint64_t at) {
        auto next = counts_.upper_bound(at);
        const uint32_t count = next == counts_.begin() ? 0 : std::prev(next)->second;
        counts_.emplace(at, count);
    };
    for (size_t i = 0; i < current_.size();) {
        uint64_t from = current_[i].first, to = current_[i].second;
        // Its descriptions' ranges overlap each other: merged, they count once.
        for (i++; i < current_.size() && current_[i].first <= to; i++)
            to = std::max(to, current_[i].second);
        split(from);
        split(to);
        for (auto it = counts_.find(from); it != counts_.end() && it->first < to; ++it)
            it->second++;
    }
    current_.clear();
}

} // namespace vt_clamav
