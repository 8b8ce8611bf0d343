#include "webservices/util/atomic_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

AtomicFile::AtomicFile(const char *final_path) : m_final(final_path ? final_path : "")
{
    if (m_final.empty())
        return;
    std::string::size_type slash = m_final.rfind('/');
    // The folder of the final path, with its trailing slash.
    m_temp = slash == std::string::npos ? std::string("./") : m_final.substr(0, slash + 1);
    m_temp += ".vttmpXXXXXX";
    int fd = mkstemp(m_temp.data());
    if (fd < 0) {
        m_temp.clear();
        return;
    }
    m_stream = fdopen(fd, "w+b");
    if (!m_stream) {
        close(fd);
        unlink(m_temp.c_str());
        m_temp.clear();
    }
}

AtomicFile::~AtomicFile()
{
    if (m_stream)
        fclose(m_stream);
    if (!m_done && !m_temp.empty())
        unlink(m_temp.c_str());
}

bool AtomicFile::Commit(unsigned mode)
{
    if (!m_stream)
        return false;
    bool ok = fflush(m_stream) == 0 && fchmod(fileno(m_stream), mode & 07777) == 0 && fsync(fileno(m_stream)) == 0;
    ok = (fclose(m_stream) == 0) && ok;
    m_stream = nullptr;
    if (!ok || rename(m_temp.c_str(), m_final.c_str()) != 0)
        return false;
    m_done = true;
    return true;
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
    mode_t mask = umask(022);
    umask(mask);
    return 0666u & ~static_cast<unsigned>(mask);
}
