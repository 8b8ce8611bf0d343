// Patch manager: the C interface over the packages in var/patches. A list is
// a snapshot of the packages that passed the signature gate and the
// runner's "metadata" command, sorted by patch number; install and uninstall
// run the runner under the patch lock, an exclusive fcntl lock on
// var/tmp/.vtpatchlock that serialises patch work across processes and is
// released by closing its descriptor (the lock file stays, so a waiting
// process never locks a file that was already unlinked).
//
// Installation state lives only in the file system: the link named after the
// package file in var/patches/installed.
#include "scripting/patch/patch_internal.h"
#include "core/base/ownership.h"
#include "core/files/lock_file.h"
#include "core/product/owner_rule.h"
#include "core/text/install_path.h"

#include <vtux/errors.h>
#include <vtux/fileutil.h>
#include <vtux/gettext.h>
#include <vtux/install.h>
#include <vtux/util.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// Longer lists stay in directory order: sorting them is not worth the time.
constexpr size_t kMaxSorted = 0x40000;
constexpr size_t kMaxPath = 4096;
constexpr int kLockAttempts = 30;

// A record with the texts it points to.
struct Entry {
    std::string path;
    vt_patch::PatchInfo info;
    vtpatch_metadata md{};

    // Points the record at this entry's texts.
    void publish()
    {
        md.id = info.id;
        md.priority = info.priority;
        md.flags = info.flags;
        md.date = info.date;
        md.date_str = info.date_str ? info.date_str->c_str() : nullptr;
        md.summary = info.summary ? info.summary->c_str() : nullptr;
        md.description_as_text = info.text ? info.text->c_str() : nullptr;
        md.description_as_html = info.html ? info.html->c_str() : nullptr;
    }
};

void copy_record(const vtpatch_metadata &md, void *buffer, size_t size)
{
    memcpy(buffer, &md, std::min(size, sizeof md));
}

// mkdir and chown to the product user, accepting what the installation
// itself may refuse to an unprivileged caller.
bool prepare_folder(const std::string &path)
{
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST && errno != EPERM)
        return false;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    if (chown(path.c_str(), vtuid(nullptr, 0), vtgid(nullptr, 0)) != 0 && errno != EPERM)
        return false;
    return true;
}

// Set while this process holds the patch lock. fcntl locks belong to the
// process: a second take would succeed and its close would drop the lock,
// so a listing made from inside a running install (a package script asking
// for the patch list) must neither take it nor settle the live journal.
std::atomic<int> g_holding{0};
std::timed_mutex g_in_process;

// Settles an interrupted operation when nobody holds the patch lock now.
// False, with the last error, when the file at the lock's name is refused:
// whoever put it there may hold it for ever, and no listing may pretend
// that nothing is pending.
bool settle_if_free()
{
    if (g_holding.load() > 0)
        return true;
    bool refused = false;
    vt::unique_fd lock = vt_patch::take_lock(0, &refused);
    if (!lock)
        return !refused;
    vt_patch::settle_journal();
    vt_patch::remove_stale_copies();
    return true;
}

vtpatch_output_hook g_out = nullptr;
vtpatch_output_hook g_err = nullptr;

} // namespace

struct vtpatch_list {
    std::vector<std::unique_ptr<Entry>> entries;
    Entry spare;
};

namespace vt_patch {

std::string install_path(const char *relative)
{
    return vt::install_path() + "/" + relative;
}

std::string work_folder()
{
    std::string patches = install_path("var/patches");
    std::string work = patches + "/.work";
    if ((mkdir(patches.c_str(), 0755) != 0 && errno != EEXIST) ||
        (mkdir(work.c_str(), 0700) != 0 && errno != EEXIST)) {
        vt_set_last_error(VT_ESYSTEM, VT_("'%s' cannot be made: %s"), work.c_str(), strerror(errno));
        return {};
    }
    return work;
}

vt::unique_fd take_lock(int attempts, bool *refused)
{
    *refused = false;
    const std::string install = vt::install_path();
    const std::string tmp = install + "/var/tmp";
    const std::string lock = tmp + "/.vtpatchlock";
    mkdir(tmp.c_str(), 0755);
    // The group may write var/tmp, so the lock is used only when it is
    // root's (or the caller's), and only root makes it: a lock that a group
    // member's listing left would stop root's next install. A user's own
    // installation is the user's to lock.
    struct stat folder {};
    const bool make = geteuid() == 0 || (stat(tmp.c_str(), &folder) == 0 && folder.st_uid == geteuid());
    vt::OwnerRule rule({0, geteuid()}, vt::OwnerRule::kGroupOrOthers);
    vt::OwnerFault fault = vt::OwnerFault::none;
    std::string where;
    vt::unique_fd fd = vt::lock_file(
        [&](vt::OwnerFault *found) {
            return rule.open_below_for_writing(install, "var/tmp/.vtpatchlock", O_WRONLY, make ? 0644 : 0, found,
                                               &where);
        },
        attempts, &fault);
    if (fd)
        return fd;
    if (fault != vt::OwnerFault::none && fault != vt::OwnerFault::unopened) {
        *refused = true;
        vt_set_last_error(VT_EPATCH, VT_("the patch lock \"%s\" %s"), lock.c_str(),
                          vt::describe(fault, where, lock).c_str());
    } else {
        vt_set_last_error(VT_EPATCH, "%s", VT_("failed to acquire lock"));
    }
    return fd;
}

void print_out(const char *text)
{
    if (g_out != nullptr)
        g_out(text);
    else
        fputs(text, stdout);
}

void print_err(const char *text)
{
    if (g_err != nullptr)
        g_err(text);
    else
        fputs(text, stderr);
}

} // namespace vt_patch

namespace {

// Reads one folder into the list; false (VT_ESYSTEM) when it cannot be read.
bool read_folder(vtpatch_list *list, const char *directory)
{
    vt::unique_dir dir(opendir(directory));
    if (!dir) {
        vt_set_last_error(VT_ESYSTEM, VT_("'%s' cannot be read: %s"), directory, strerror(errno));
        return false;
    }
    while (true) {
        errno = 0;
        struct dirent *e = readdir(dir.get());
        if (e == nullptr) {
            if (errno != 0) {
                vt_set_last_error(VT_ESYSTEM, VT_("'%s' cannot be read: %s"), directory, strerror(errno));
                return false;
            }
            break;
        }
        if (strcmp(e->d_name, ".") == 0 || strncmp(e->d_name, "..", 2) == 0)
            continue;
        std::string path = std::string(directory) + "/" + e->d_name;
        struct stat st {};
        if (path.size() > kMaxPath || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        auto entry = std::make_unique<Entry>();
        if (vt_patch::run(path.c_str(), "metadata", &entry->info) != 0)
            continue;
        entry->path = std::move(path);
        entry->publish();
        list->entries.push_back(std::move(entry));
    }
    auto &v = list->entries;
    if (v.size() > 1 && v.size() <= kMaxSorted) {
        std::stable_sort(v.begin(), v.end(), [](const auto &a, const auto &b) { return a->md.id < b->md.id; });
        v.erase(std::unique(v.begin(), v.end(), [](const auto &a, const auto &b) { return a->md.id == b->md.id; }),
                v.end());
    }
    return true;
}

Entry *find(vtpatch_list *list, int id)
{
    for (auto &e : list->entries)
        if (e->md.id == id)
            return e.get();
    return nullptr;
}

int run_locked(vtpatch_list *list, int id, const char *command)
{
    if (list == nullptr) {
        vt_set_last_error(VT_EINVAL, nullptr);
        return -1;
    }
    // Threads of one process share its fcntl lock: they queue here first.
    std::unique_lock<std::timed_mutex> in_process(g_in_process, std::defer_lock);
    if (!in_process.try_lock_for(std::chrono::seconds(kLockAttempts))) {
        vt_set_last_error(VT_EPATCH, "%s", VT_("failed to acquire lock"));
        return -1;
    }
    bool refused = false;
    vt::unique_fd lock = vt_patch::take_lock(kLockAttempts, &refused);
    if (!lock)
        return -1;
    struct Holding {
        Holding() { ++g_holding; }
        ~Holding() { --g_holding; }
    } holding;
    if (vt_patch::settle_journal() < 0)
        return -1;
    Entry *e = find(list, id);
    if (e == nullptr) {
        vt_set_last_error(VT_EPATCH, VT_("invalid patch id %d"), id);
        return -1;
    }
    int rc = vt_patch::run(e->path.c_str(), command, nullptr);
    // A run that ended before it settled its journal (a script error) is
    // settled here, while the lock is still held.
    if (rc != 0)
        vt_patch::settle_journal();
    return rc;
}

} // namespace

extern "C" {

VT_EXPORT vtpatch_list *libvtpatch_init(const char *directory)
{
    std::string folder;
    if (directory == nullptr) {
        folder = vt_patch::install_path("var/patches");
        if (!prepare_folder(folder) || !prepare_folder(folder + "/installed")) {
            vt_set_last_error(VT_ESYSTEM, VT_("'%s' cannot be prepared: %s"), folder.c_str(), strerror(errno));
            return nullptr;
        }
        if (!settle_if_free())
            return nullptr;
        directory = folder.c_str();
    }
    auto list = std::make_unique<vtpatch_list>();
    if (!read_folder(list.get(), directory))
        return nullptr;
    return list.release();
}

VT_EXPORT void libvtpatch_uninit(vtpatch_list *list)
{
    delete list;
}

VT_EXPORT int libvtpatch_enum(vtpatch_list *list, vtpatch_enum_callback callback, void *user_data)
{
    if (list == nullptr || callback == nullptr)
        return 0;
    for (auto &e : list->entries) {
        int rc = callback(e->path.c_str(), &e->md, sizeof e->md, user_data);
        if (rc != 0)
            return rc;
    }
    return 0;
}

VT_EXPORT int libvtpatch_metadata(vtpatch_list *list, int id, void *buffer, size_t size)
{
    Entry *e = list != nullptr ? find(list, id) : nullptr;
    if (e == nullptr) {
        vt_set_last_error(VT_ENOENT, nullptr);
        return -1;
    }
    copy_record(e->md, buffer, size);
    return 0;
}

VT_EXPORT int libvtpatch_metadata_from_file(vtpatch_list *list, const char *path, void *buffer, size_t size)
{
    if (list == nullptr || path == nullptr) {
        vt_set_last_error(VT_EINVAL, nullptr);
        return -1;
    }
    vt_patch::PatchInfo info;
    if (vt_patch::run(path, "metadata", &info) != 0)
        return -1;
    list->spare.info = std::move(info);
    list->spare.publish();
    copy_record(list->spare.md, buffer, size);
    return 0;
}

VT_EXPORT int libvtpatch_install(vtpatch_list *list, int id)
{
    return run_locked(list, id, "install");
}

VT_EXPORT int libvtpatch_uninstall(vtpatch_list *list, int id)
{
    return run_locked(list, id, "uninstall");
}

VT_EXPORT int libvtpatch_get_new_count(vtpatch_list *list)
{
    if (list == nullptr)
        return 0;
    return static_cast<int>(std::count_if(list->entries.begin(), list->entries.end(),
                                          [](const auto &e) { return (e->md.flags & VTPATCH_FLAG_INSTALLED) == 0; }));
}

VT_EXPORT const char *libvtpatch_priority_str(int priority)
{
    switch (priority) {
    case VTPATCH_PRIORITY_ALL: return VT_("ALL");
    case VTPATCH_PRIORITY_NORMAL: return VT_("NORMAL");
    case VTPATCH_PRIORITY_SECURITY: return VT_("SECURITY");
    case VTPATCH_PRIORITY_CRITICAL: return VT_("CRITICAL");
    default: return VT_("UNKNOWN");
    }
}

VT_EXPORT void libvtpatch_set_output(vtpatch_output_hook out, vtpatch_output_hook err)
{
    g_out = out;
    g_err = err;
}

} // extern "C"
