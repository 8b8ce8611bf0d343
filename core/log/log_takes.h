// What the logger daemon's configurations take, published by vtlogd in the
// registry at every (re)load so that the logging client leaves out messages
// nothing would write. The value is a text of pairs "SSSSSSSS:KKKKKKKK"
// (source mask, kind mask, eight hex digits each) separated by blanks; a
// message of source s and kind k is taken when some pair has
// (s & S) == s and (k & K) == k, as the daemon selects configurations. An
// absent value means "send everything" (an older logger, or none running).
// Header-only: the daemon and the client library share it.
#pragma once

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace vt_log {

// The registry value that vtlogd keeps while it runs.
constexpr const char *kTakesKey = "/temp/LoggerDaemon/Takes";

struct take {
    uint32_t source_mask;
    uint32_t kind_mask;
};

// The published text of `takes`.
inline std::string takes_text(const std::vector<take> &takes)
{
    std::string out;
    char pair[24];
    for (const take &t : takes) {
        snprintf(pair, sizeof pair, "%s%08" PRIx32 ":%08" PRIx32, out.empty() ? "" : " ", t.source_mask, t.kind_mask);
        out += pair;
    }
    return out;
}

// Reads a published text; false (and nothing in `out`) when it is malformed,
// which the client treats like an absent value.
inline bool parse_takes(const char *text, std::vector<take> *out)
{
    out->clear();
    const char *p = text;
    while (*p != 0) {
        while (*p == ' ')
            ++p;
        if (*p == 0)
            break;
        unsigned source = 0, kind = 0;
        int used = 0;
        if (sscanf(p, "%8x:%8x%n", &source, &kind, &used) != 2 || used != 17) {
            out->clear();
            return false;
        }
        out->push_back({source, kind});
        p += used;
        if (*p != 0 && *p != ' ') {
            out->clear();
            return false;
        }
    }
    return true;
}

// True when some pair takes a message of `source` and `kind`.
inline bool takes_message(const std::vector<take> &takes, uint32_t source, uint32_t kind)
{
    for (const take &t : takes)
        if ((source & t.source_mask) == source && (kind & t.kind_mask) == kind)
            return true;
    return false;
}

} // namespace vt_log
