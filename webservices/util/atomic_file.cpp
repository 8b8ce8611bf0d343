/*
 * Ties a temporary file's stream to one final commit and works out default permission bits from
 * the umask.
 */
#include "webservices/util/atomic_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

AtomicFile::AtomicFile(const char *final_path)
    : m_file(final_path != nullptr ? final_path : "", ".vttmpXXXXXX"), m_stream(m_file.stream("w+b"))
{
}

bool AtomicFile::Commit(unsigned mode)
{
    if (!m_stream)
        return false;
    // Cleared before the commit closes the stream, so stream() no longer hands it out and a second
    // Commit returns false.
    m_stream = nullptr;
    return m_file.commit(mode);
}

unsigned AtomicFile::DefaultMode()
{
    // Linux shows the mask without changing it; elsewhere read it by setting it.
    if (FILE *status = fopen("/proc/self/status", "r")) {
        char line[256];
        unsigned mask = 0;
        bool found = false;
        while (!found && fgets(line, sizeof line, status))
            found = sscanf(line, "Umask: %o", &mask) == 1;
        fclose(status);
        if (found)
            return 0666u & ~mask;
    }
    static std::mutex lock;
    std::lock_guard<std::mutex> guard(lock);
    // The mask is process-wide; the lock keeps concurrent callers from reading each other's 022.
    mode_t mask = umask(022);
    umask(mask);
    return 0666u & ~static_cast<unsigned>(mask);
}
