// The product user and group, and the owner rule that admits the product
// user (OwnerRule::product(), libvtux's own part of the rule).
#include <vtux/install.h>
#include <vtux/xreg.h>

#include "core/product/owner_rule.h"
#include "core/text/install_path.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Keeps at most size - 1 bytes and ends them with a zero: "vantrel" in a buffer of 5 becomes
// "vant". A null buffer or size 0 writes nothing, which lets a caller ask for the id alone.
void copy_cut(char *buffer, size_t size, const char *text)
{
    if (buffer == nullptr || size == 0)
        return;
    size_t n = strlen(text);
    if (n > size - 1)
        n = size - 1;
    memcpy(buffer, text, n);
    buffer[n] = '\0';
}

size_t lookup_buffer_size(int which)
{
    // sysconf() gives -1 when the system states no limit, so 16384 bytes are taken then.
    long n = sysconf(which);
    return n > 0 ? static_cast<size_t>(n) : 16384;
}

// Registry step of the lookup: the value "/VTUX/Uid" or "/VTUX/Gid" names the
// product user or group. A value that cannot be read (no registry daemon, no
// such key, not a string) or is empty leaves the lookup to the next step.
bool registry_name(const char *key, std::string &value)
{
    if (libxreg_init() != 0)
        return false;
    char *text = nullptr;
    int rc = xreg_get_string2(key, &text);
    libxreg_uninit();
    bool found = rc == 0 && text != nullptr && *text != '\0';
    if (found)
        value = text;
    // The text is the caller's to free on every path; after a failed read it is still null, which
    // free() accepts.
    free(text);
    return found;
}

std::string library_file()
{
    return vt::install_path() + "/var/lib/libvtux.so";
}

// Writes `*uid` and `*found` only on success, so the caller's preset -1 survives a failure. The
// name is copied because pw_name points into `buf`, which ends with this call.
bool user_by_name(const std::string &name, uid_t *uid, std::string *found)
{
    std::vector<char> buf(lookup_buffer_size(_SC_GETPW_R_SIZE_MAX));
    passwd pw{}, *res = nullptr;
    // A missing entry is reported as 0 with a null `res`, not as an error, so both are tested.
    if (getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &res) != 0 || res == nullptr)
        return false;
    *uid = pw.pw_uid;
    *found = pw.pw_name;
    return true;
}

bool user_by_id(uid_t uid, std::string *found)
{
    std::vector<char> buf(lookup_buffer_size(_SC_GETPW_R_SIZE_MAX));
    passwd pw{}, *res = nullptr;
    if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &res) != 0 || res == nullptr)
        return false;
    *found = pw.pw_name;
    return true;
}

bool group_by_name(const std::string &name, gid_t *gid, std::string *found)
{
    std::vector<char> buf(lookup_buffer_size(_SC_GETGR_R_SIZE_MAX));
    group gr{}, *res = nullptr;
    if (getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &res) != 0 || res == nullptr)
        return false;
    *gid = gr.gr_gid;
    *found = gr.gr_name;
    return true;
}

bool group_by_id(gid_t gid, std::string *found)
{
    std::vector<char> buf(lookup_buffer_size(_SC_GETGR_R_SIZE_MAX));
    group gr{}, *res = nullptr;
    if (getgrgid_r(gid, &gr, buf.data(), buf.size(), &res) != 0 || res == nullptr)
        return false;
    *found = gr.gr_name;
    return true;
}

constexpr const char *kProductAccount = "vantrel";

} // namespace

extern "C" {

// Tries the registry name, then the owner of the library file, then the fixed account. A
// configured name that matches no user ends the search with -1 instead of falling through, and
// `name` is left unwritten on failure.
uid_t vtuid(char *name, size_t size)
{
    std::string configured, found;
    uid_t uid = static_cast<uid_t>(-1);
    if (registry_name("/VTUX/Uid", configured)) {
        if (!user_by_name(configured, &uid, &found))
            return static_cast<uid_t>(-1);
    } else {
        struct stat st {};
        // The owner counts only when it has an account entry, so that id and name come from the
        // same user; a bare number without one goes on to the fixed account.
        if (stat(library_file().c_str(), &st) == 0 && user_by_id(st.st_uid, &found)) {
            uid = st.st_uid;
        } else if (!user_by_name(kProductAccount, &uid, &found)) {
            return static_cast<uid_t>(-1);
        }
    }
    copy_cut(name, size, found.c_str());
    return uid;
}

// Runs the same three steps apart from vtuid(): with only "/VTUX/Uid" set, the user comes from the
// registry and the group still from the library file.
gid_t vtgid(char *name, size_t size)
{
    std::string configured, found;
    gid_t gid = static_cast<gid_t>(-1);
    if (registry_name("/VTUX/Gid", configured)) {
        if (!group_by_name(configured, &gid, &found))
            return static_cast<gid_t>(-1);
    } else {
        struct stat st {};
        if (stat(library_file().c_str(), &st) == 0 && group_by_id(st.st_gid, &found)) {
            gid = st.st_gid;
        } else if (!group_by_name(kProductAccount, &gid, &found)) {
            return static_cast<gid_t>(-1);
        }
    }
    copy_cut(name, size, found.c_str());
    return gid;
}

} // extern "C"

namespace vt {

OwnerRule OwnerRule::product()
{
    OwnerRule rule({0}, kGroupOrOthers);
    // `lookup_` is a plain function pointer, so the lambda must capture nothing.
    rule.lookup_ = [] { return vtuid(nullptr, 0); };
    return rule;
}

} // namespace vt
