// Reading a bzip2 layer stream after stream (see bzip2_streams.h).
#include "engines/clamav/bzip2_streams.h"

#include "engines/clamav/byte_search.h"
#include "engines/clamav/zip_streams.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace vt_clamav {

namespace {

// Output is decoded and written this much at a time.
constexpr size_t kPiece = 64 * 1024;
// What starts every block of a stream: the first six bytes of pi's digits.
constexpr std::string_view kBlockMagic("\x31\x41\x59\x26\x53\x59", 6);
// "BZh" and the block size, '1' to '9', before the first block.
constexpr size_t kStreamHeader = 4;

// True when data[0, left) starts a stream, as bzip2's tools tell one: its
// signature and block size.
bool starts_stream(const unsigned char *at, size_t left)
{
    return left >= kStreamHeader && at[0] == 'B' && at[1] == 'Z' && at[2] == 'h' && at[3] >= '1' && at[3] <= '9';
}

} // namespace

bool later_bzip2_stream(const unsigned char *data, size_t size)
{
    // A block right after a stream's header; the stream past the first byte.
    for (size_t at = kStreamHeader + 1; at < size;) {
        const size_t hit = find_next(data, at, size, kBlockMagic);
        if (hit == size)
            return false;
        if (starts_stream(data + hit - kStreamHeader, kStreamHeader))
            return true;
        at = hit + 1;
    }
    return false;
}

member_data read_bzip2_streams(const unsigned char *data, size_t size, const read_limits &limits)
{
    member_data out;
    member_writer writer(out, limits);
    if (!writer.ready())
        return out;
    unsigned char piece[kPiece];
    uint64_t at = 0; // where the stream under way starts
    for (int number = 1; at < size && starts_stream(data + at, size - at); number++) {
        const std::string which = "stream " + std::to_string(number) + " at byte " + std::to_string(at);
        std::unique_ptr<member_stream> stream = open_stream(kBzip2, 0, data + at, size - at, out.detail);
        if (!stream)
            return out;
        const uint64_t left = size - at;
        uint64_t fed = 0;
        for (bool ended = false; !ended;) {
            if (std::chrono::steady_clock::now() > limits.deadline) {
                out.status = read_status::time_limit;
                return out;
            }
            if (stream->input_left() == 0 && fed < left) {
                const size_t n = static_cast<size_t>(std::min<uint64_t>(kPiece, left - fed));
                stream->feed(data + at + fed, n);
                fed += n;
            }
            size_t made = 0;
            const bool going = stream->step(piece, sizeof piece, made, ended);
            if (made > 0 && !writer.put(piece, made))
                return out;
            if (ended)
                break;
            if (!going) {
                out.detail = std::string(stream->name()) + ": " + which + ": " + stream->error();
                return out;
            }
            if (stream->input_left() == 0 && fed == left && made < sizeof piece) {
                out.detail = std::string(stream->name()) + ": " + which + " is cut short before its end";
                return out;
            }
        }
        at += fed - stream->input_left();
    }
    out.status = read_status::whole;
    return out;
}

} // namespace vt_clamav
