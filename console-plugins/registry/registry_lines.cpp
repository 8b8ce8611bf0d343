// Line reader of the bulk commands (see registry_lines.h).
#include "console-plugins/registry/registry_lines.h"

#include <cstring>

// Input is read in blocks of 64 KiB and cut at each line feed, and a line that runs across blocks
// is collected in `line`. `finish` then reports it, drops it or hands it to `each`, and clears the
// state for the next number.
void read_input_lines(FILE *in, size_t max_line, const std::function<void(const std::string &)> &each,
                      const std::function<void(unsigned, InputProblem)> &problem)
{
    std::string line;
    unsigned number = 1;
    bool too_long = false;
    char block[65536];
    size_t got;
    auto finish = [&] {
        if (too_long)
            problem(number, InputProblem::too_long);
        else if (line.find('\0') != std::string::npos)
            problem(number, InputProblem::nul_byte);
        else if (!line.empty() && line[0] != '#')
            each(line);
        line.clear();
        too_long = false;
        ++number;
    };
    while ((got = fread(block, 1, sizeof block, in)) > 0) {
        const char *p = block, *end = block + got;
        while (p < end) {
            const char *nl = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
            size_t n = static_cast<size_t>((nl != nullptr ? nl : end) - p);
            // Checked before the append, so `line` never exceeds max_line; the rest of an overlong
            // line is skipped up to its line feed.
            if (!too_long && line.size() + n > max_line) {
                too_long = true;
                line.clear();
                line.shrink_to_fit();
            }
            if (!too_long)
                line.append(p, n);
            if (nl == nullptr)
                break;
            finish();
            p = nl + 1;
        }
    }
    // Input that is empty or ends in a line feed leaves nothing to report.
    if (!line.empty() || too_long)
        problem(number, InputProblem::no_line_end);
}
