// The line reader of the registry plug-in's bulk commands on any input: it
// never hands over a line with a line end or a NUL byte, an empty line or a
// comment, never one past its limit, and accounts for every line.
#include "console-plugins/registry/registry_lines.h"

#include <cstdint>
#include <cstdio>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    constexpr size_t kLimit = 64; // small, so that long lines are met
    FILE *in = fmemopen(const_cast<uint8_t *>(data), size, "r");
    if (in == nullptr)
        return 0;
    size_t newlines = 0;
    for (size_t i = 0; i < size; i++)
        newlines += data[i] == '\n';
    unsigned last = 0;
    size_t used = 0;
    read_input_lines(
        in, kLimit,
        [&](const std::string &line) {
            if (line.empty() || line[0] == '#' || line.size() > kLimit || line.find('\n') != std::string::npos ||
                line.find('\0') != std::string::npos)
                __builtin_trap();
            used += line.size() + 1;
        },
        [&](unsigned number, InputProblem problem) {
            // Problems come in line order; only the last line lacks its end.
            if (number <= last && problem != InputProblem::no_line_end)
                __builtin_trap();
            if (problem == InputProblem::no_line_end && number != newlines + 1)
                __builtin_trap();
            last = number;
        });
    fclose(in);
    if (used > size)
        __builtin_trap();
    return 0;
}
