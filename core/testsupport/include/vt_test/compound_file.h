// Compound files (the container of .doc, .xls and .msg files) built in
// memory for the tests that scan them: streams in 512-byte sectors chained
// through the sector table, laid out in the file as a writer that appends
// several streams at once or rewrites one leaves them.
#pragma once

#include <vt_test/archives.h>

#include <string>
#include <vector>

namespace vt_test {

enum class SectorLayout {
    contiguous,  // each stream's sectors one after the other, in order
    interleaved, // one sector of each stream in turn
    reversed,    // each stream's sectors in the file from its last to its first
};

// A compound file (version 3) holding `streams` as streams below its root
// entry, their sectors laid out as `layout` says. Every stream must hold at
// least 4096 bytes (smaller ones belong in the mini stream, which is not
// written); empty when one does not.
std::string compound_file(const std::vector<ArchiveMember> &streams, SectorLayout layout);

} // namespace vt_test
