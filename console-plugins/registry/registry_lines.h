// The input of the bulk commands setkeys and delkeys: standard input taken
// line by line, whatever it holds (binary bytes, huge lines, no final line
// end), without ever holding more than one line of at most the given size.
#pragma once

#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>

enum class InputProblem {
    too_long, // the line is longer than the limit; it was skipped whole
    nul_byte, // the line holds a NUL byte (no key or value can)
    no_line_end, // the last line has no line end and is not used
};

// Calls `each` with every line (without its "\n") that is neither empty nor
// a comment ("#" first), in order, and `problem` with the number (from 1)
// of each line that is not used for one of the reasons above.
void read_input_lines(FILE *in, size_t max_line, const std::function<void(const std::string &)> &each,
                      const std::function<void(unsigned, InputProblem)> &problem);
