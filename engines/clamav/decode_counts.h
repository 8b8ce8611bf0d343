// How many members each byte of a zip layer has been decoded for, so that
// the second reading of members whose data overlaps decodes each byte a
// bounded number of times. A member's compressed stream is read to its own
// end, wherever its records say it ends: in a zip whose every member's data
// quotes the next member's local header and runs on into one shared stream,
// each of n members decodes that stream again, n times what the file holds.
// No reader needs more than two members to pass over one byte (a member
// stored whole inside another's data, a stream that runs on past its stated
// size into the next member), so a third is refused: its data is decoded for
// more members than the bound allows, and the object is not fully scanned.
//
// The descriptions of one member decode the same bytes again; they count
// once, when the member is done. The counts cost a few entries per member
// read; nothing is allocated from a size the zip states.
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace vt_clamav {

class decode_counts {
public:
    // The members that may decode one byte.
    static constexpr uint32_t kMostMembers = 2;

    // True when data[from, to) was decoded for fewer than kMostMembers
    // members done before the one under way.
    bool may_decode(uint64_t from, uint64_t to) const;
    // Notes that the member under way decoded data[from, to).
    void decoded(uint64_t from, uint64_t to);
    // The member under way is done: each byte it decoded, under any of its
    // descriptions, counts once.
    void member_done();

private:
    // The count from each key up to the next one; none before the first.
    std::map<uint64_t, uint32_t> counts_;
    std::vector<std::pair<uint64_t, uint64_t>> current_; // ranges the member under way decoded
};

} // namespace vt_clamav
