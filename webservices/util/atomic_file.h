// An output file written under a temporary name in the folder of its final
// path and renamed over it only once complete (vt::replacement_file), so
// that readers never see a partial file and a failure leaves the old file
// as it was.
#pragma once

#include "core/base/replace_file.h"

#include <cstdio>
#include <string>

class AtomicFile {
public:
    // Makes the temporary file beside `final_path` (stream() null on failure).
    explicit AtomicFile(const char *final_path);
    ~AtomicFile() = default; // the temporary goes unless committed
    AtomicFile(const AtomicFile &) = delete;
    AtomicFile &operator=(const AtomicFile &) = delete;

    FILE *stream() const { return m_stream; } // open "w+b", null when creation failed
    // Sets the mode, flushes, syncs, closes, renames into place and syncs the folder.
    bool Commit(unsigned mode);
    // Mode a new file would get from fopen: 0666 less the umask.
    static unsigned DefaultMode();

private:
    vt::replacement_file m_file;
    FILE *m_stream = nullptr; // m_file's stream
};
