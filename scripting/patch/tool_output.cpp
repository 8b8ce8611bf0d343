// Line splitting of the patching tool's output (see tool_output.h).
#include "scripting/patch/tool_output.h"

#include <cstring>

namespace vt_patch {

bool ToolOutput::emit(bool final_piece)
{
    // Cuts at the first CR or LF, so of "10%\r20%\n" only "10%" reaches the sink.
    std::string text = pending_.substr(0, pending_.find_first_of("\r\n"));
    pending_.clear();
    const char *kind = kind_;
    // Only the start of a line can carry a prefix: later pieces keep kind_, and an "E: " that
    // happens to begin one stays in the text.
    if (!continued_) {
        if (text.compare(0, 3, "I: ") == 0) {
            kind = "msg";
            text.erase(0, 3);
        } else {
            kind = "err";
            if (text.compare(0, 3, "E: ") == 0)
                text.erase(0, 3);
        }
    }
    kind_ = kind;
    continued_ = !final_piece;
    return sink_(kind, text);
}

bool ToolOutput::feed(const char *data, size_t length)
{
    while (length > 0) {
        const char *newline = static_cast<const char *>(memchr(data, '\n', length));
        size_t take = newline != nullptr ? static_cast<size_t>(newline - data) + 1 : length;
        size_t room = max_line_ - pending_.size();
        // The newline itself needs no room: with max_line_ 4095, a line of 4095 bytes gives take
        // 4096, yet goes out whole, not as a full piece and an empty one.
        if (take > room && (newline == nullptr || take - 1 > room)) {
            // The line outgrows the buffer: pass on what fits and go on.
            pending_.append(data, room);
            data += room;
            length -= room;
            if (!emit(false))
                return false;
            continue;
        }
        pending_.append(data, take);
        data += take;
        length -= take;
        if (newline != nullptr && !emit(true))
            return false;
    }
    return true;
}

} // namespace vt_patch
