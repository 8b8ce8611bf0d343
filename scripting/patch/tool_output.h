// Splits the output of the patching tool into lines and sorts them into
// progress ("I: ") and error lines. Kept apart from the process handling so
// that it can be fuzzed.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace vt_patch {

class ToolOutput {
public:
    // Receives one line: kind "msg" or "err" and the text without its
    // prefix; false stops the reading.
    using Sink = std::function<bool(const char *kind, const std::string &text)>;

    // Lines longer than `max_line` bytes are passed on in pieces of that
    // size, each with the kind of the first piece.
    explicit ToolOutput(Sink sink, size_t max_line = 4095) : sink_(std::move(sink)), max_line_(max_line) {}

    // Takes a piece of output; false when the sink stopped the reading.
    bool feed(const char *data, size_t length);

private:
    bool emit(bool final_piece);

    Sink sink_;
    size_t max_line_;
    std::string pending_;
    bool continued_ = false;   // pending_ continues a line already passed in part
    const char *kind_ = "err"; // kind of the line being continued
};

} // namespace vt_patch
