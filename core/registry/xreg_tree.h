// A branch of the registry read whole: every key below a path with its
// value, in a few exchanges with the registry daemon however many keys the
// branch holds. Each key costs a listing of its sub-keys and, when the
// listing of its parent gives it a value, a read of that value, as a
// key-by-key walk would; the requests of all keys known so far are in
// flight together (core/registry/xreg_pipeline.h). For the programs that
// link the library (the console plug-ins); not part of its public
// interface.
#pragma once

#include <vtux/export.h>
#include <vtux/xreg.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vt {

// One key of a branch read whole.
struct registry_key {
    std::string name;                    // its own name; the top key: the path asked for
    uint32_t value_type = XRKT_STRING;   // XRKT_STRING or XRKT_BLOB
    std::string value;                   // the value's bytes
    bool link = false;                   // linked to an external file (not read for the top key)
    int value_result = 0;                // 0, or the registry's result reading the value
    int list_result = 0;                 // 0, or the registry's result listing the sub-keys
    std::vector<registry_key> children;  // in the registry's order
};

// Reads the key at `path` (a registry path as the calls of xreg.h take it)
// and every key below it into `top`. A sub-key for which `leave_out` (when
// given) returns true is not read, nor anything below it. A key whose value
// or listing failed carries the result, and nothing below a key whose
// listing failed is read; the other keys are read all the same. Keys the
// listing gives an empty value are not read again: they are taken as
// listed.
VT_EXPORT void read_registry_tree(const std::string &path, registry_key *top,
                                  bool (*leave_out)(const char *name) = nullptr);

} // namespace vt
