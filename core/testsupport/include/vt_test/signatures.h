// The standard anti-virus test file and signature lines for a database a
// test writes itself, so that tests of the engine module and of a staged
// installation find the same file under the same signature.
#pragma once

#include <cstdio>
#include <string>

namespace vt_test {

// The standard anti-virus test file, built from pieces so that no source
// file is itself taken for it.
inline std::string test_virus()
{
    std::string s = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$";
    return s + "EICAR-STANDARD-ANTIVIRUS-" + "TEST-FILE!$H+H*";
}

// Lower-case hexadecimal of `bytes`, as signature files write contents and
// digests.
inline std::string hex(const std::string &bytes)
{
    std::string out;
    char two[3];
    for (unsigned char c : bytes) {
        snprintf(two, sizeof two, "%02x", c);
        out += two;
    }
    return out;
}

// A ".ndb" line naming `content` found in any file at `offset`: "0" the
// start, "*" anywhere.
inline std::string ndb_line(const std::string &name, const std::string &content, const char *offset = "0")
{
    return name + ":0:" + offset + ":" + hex(content) + "\n";
}

} // namespace vt_test
