/*
 * Replaces a configuration file as a whole while holding a lock on its folder. WriteConfigFile
 * takes the lock unless the caller passes one, fills a temporary file, sets the owner and commits;
 * a failed step returns a status and errno. CdataEscaped prepares values for the text.
 */
#include "agent-framework/config/config_file.h"

#include "agent-framework/config/file_ut.h"

#include <agentfw/portability.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

CConfigFolderLock::CConfigFolderLock(const wchar_t *file_path)
{
    std::wstring folder;
    CFileUt::GetDirectoryPart(folder, file_path);
    // No folder part comes back for a bare name or a file directly under the root: "products.xml"
    // locks "." and "/products.xml" locks "/".
    if (folder.empty())
        folder = (file_path != nullptr && (*file_path == L'/' || *file_path == L'\\')) ? L"/" : L".";
    std::string narrow;
    if (!NarrowAgentPath(narrow, folder))
        return;
    fd_ = open(narrow.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0)
        return;
    int r;
    do {
        r = flock(fd_, LOCK_EX);
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
        close(fd_);
        fd_ = -1;
    }
}

CConfigFolderLock::~CConfigFolderLock()
{
    // Closing the descriptor also releases the lock.
    if (fd_ >= 0)
        close(fd_);
}

ConfigWriteStatus WriteConfigFile(const wchar_t *path, const std::wstring &text, const ConfigSaveOptions &options,
                                  int *error)
{
    auto fail = [&](ConfigWriteStatus status) {
        if (error != nullptr)
            *error = errno;
        return status;
    };
    if (path == nullptr || *path == L'\0') {
        errno = EINVAL;
        return fail(ConfigWriteStatus::kCannotCreate);
    }
    std::optional<CConfigFolderLock> own;
    // flock treats a second descriptor of the same folder as a stranger even within one process,
    // so locking again under a held lock would wait forever.
    if (options.held == nullptr) {
        own.emplace(path);
        if (!own->Locked())
            return fail(ConfigWriteStatus::kCannotCreate);
    }
    CAtomicFile file;
    FILE *out = file.Open(path, 0640, 0640);
    if (out == nullptr)
        return fail(ConfigWriteStatus::kCannotCreate);
    if (PutWideToFile(out, text.c_str()) != 0) {
        // Cleaning up may change errno, so the cause is saved first.
        int saved = errno;
        file.Abort();
        errno = saved;
        return fail(ConfigWriteStatus::kCannotCreate);
    }
    if ((options.owner != static_cast<uid_t>(-1) || options.group != static_cast<gid_t>(-1)) &&
        !file.SetOwner(options.owner, options.group)) {
        int saved = errno;
        file.Abort();
        errno = saved;
        return fail(ConfigWriteStatus::kCannotChown);
    }
    if (!file.Commit())
        return fail(ConfigWriteStatus::kCannotCreate);
    return ConfigWriteStatus::kOk;
}

std::wstring CdataEscaped(const std::wstring &text)
{
    std::wstring out;
    size_t from = 0;
    for (;;) {
        size_t at = text.find(L"]]>", from);
        if (at == std::wstring::npos)
            break;
        out.append(text, from, at - from);
        // The two brackets end the first section and the ">" begins the next, so neither contains
        // the closing mark.
        out += L"]]]]><![CDATA[>";
        from = at + 3;
    }
    out.append(text, from, std::wstring::npos);
    return out;
}
