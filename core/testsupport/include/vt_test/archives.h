// Archives built in memory for tests and benchmarks that scan them: zip
// (optionally encrypted with the traditional zip cipher) and gzip-compressed
// tar. An archive's bytes can be a member of another, for nesting.
#pragma once

#include <string>
#include <vector>

namespace vt_test {

struct ArchiveMember {
    std::string name;
    std::string content;
};

// A zip archive of the members, deflated; with a password, each member is
// encrypted with it. Empty when the archive could not be made.
std::string zip_archive(const std::vector<ArchiveMember> &members, const std::string &password = "");
// A POSIX tar archive of the members as regular files (names up to 99
// bytes), gzip-compressed. Empty when it could not be made.
std::string tar_gz_archive(const std::vector<ArchiveMember> &members);

} // namespace vt_test
