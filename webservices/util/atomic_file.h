// An output file written under a temporary name (mkstemp) in the folder of
// its final path and renamed over it only once complete, so that readers
// never see a partial file and a failure leaves the old file as it was.
#pragma once

#include <cstdio>
#include <string>

class AtomicFile {
public:
    // Makes the temporary file beside `final_path` (stream() null on failure).
    explicit AtomicFile(const char *final_path);
    ~AtomicFile(); // removes the temporary unless committed
    AtomicFile(const AtomicFile &) = delete;
    AtomicFile &operator=(const AtomicFile &) = delete;

    FILE *stream() const { return m_stream; } // open "w+b", null when creation failed
    // Sets the mode, flushes, syncs, closes and renames into place.
    bool Commit(unsigned mode);
    // Mode a new file would get from fopen: 0666 less the umask.
    static unsigned DefaultMode();

private:
    std::string m_final;
    std::string m_temp;
    FILE *m_stream = nullptr;
    bool m_done = false;
};
