// Reading content-filter rules from a stream the caller opened (the script
// module reads a rule file it checked on its own descriptor), with what the
// read left out.
#pragma once

#include <vtux/libcf.h>

#include <cstdio>

namespace cf {

// What a read of a rule file found besides its rules.
struct LoadReport {
    int damaged = 0;         // lines that are neither a rule, a comment nor blank
    bool cut = false;        // a rule past the limit was left out
    bool read_error = false; // the stream failed
};
// Reads rules from a stream as libcf_load does from its file; with a
// report, also what the read left out (the stream is then read to its end).
libcf_rule *load_stream(FILE *f, const char *group, int maximum, int flags, LoadReport *report);

} // namespace cf
