#include "agent/engine/install_path.h"

#include "agent-framework/config/file_ut.h"
#include "agent/engine/agent_version.h"

#include <agentfw/portability.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>

namespace {

// Sets the installation path from a narrow text; a text that does not fit
// the buffer leaves it empty (it must never name another folder).
void SetInstallPath(const std::string &path)
{
    wchar_t wide[4097];
    szInstallPath[0] = L'\0';
    if (path.size() >= 4096 || MultiToWide(wide, 4097, path.c_str()) == 0)
        return;
    wcscpy(szInstallPath, wide);
}

} // namespace

std::string InstallPathFromLinkTarget(const std::string &target)
{
    std::string rest = target;
    for (;;) {
        size_t slash = rest.rfind('/');
        if (slash == std::string::npos)
            return "/opt/" + AgentCompany();
        if (rest.compare(slash + 1, std::string::npos, "etc") == 0)
            return rest.substr(0, slash);
        rest.resize(slash);
    }
}

const wchar_t *GetInstallPath()
{
    if (szInstallPath[0] != L'\0')
        return szInstallPath;
    const char *configured = getenv("VT_INSTALL_DIR");
    if (configured != nullptr && *configured != '\0') {
        SetInstallPath(configured);
        return szInstallPath;
    }
    std::string link = "/etc/" + AgentCompany();
    char target[4096];
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    struct stat st;
    if (n < 0 || (target[n] = '\0', stat(target, &st) != 0)) {
        if (errno == ENOENT)
            SetInstallPath("/opt/" + AgentCompany());
        return szInstallPath;
    }
    SetInstallPath(InstallPathFromLinkTarget(target));
    return szInstallPath;
}

std::string PidFilePath()
{
    const char *dir = getenv("VTSOCKPATH");
    if (dir != nullptr && *dir != '\0')
        return std::string(dir) + "/vtemagentd.pid";
    return "/var/run/" + AgentCompany() + "/vtemagentd.pid";
}

// The load-time set-up of the version record finds the agent's message
// catalogue below the installation through this name, before any option is
// read.
extern "C" char *vtget_install_path(char *buffer, size_t size)
{
    if (buffer == nullptr || size == 0)
        return buffer;
    const char *configured = getenv("VT_INSTALL_DIR");
    std::string path = configured != nullptr && *configured != '\0' ? configured : "/opt/" + AgentCompany();
    snprintf(buffer, size, "%s", path.c_str());
    return buffer;
}
