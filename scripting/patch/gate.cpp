// Signature gate of patch packages: nothing of a package runs before the
// package file passed these checks, and the runner then reads only the
// private copy taken while the package was digested, so nothing can be
// swapped in after the check.
//
// The package is opened once without following a final symbolic link; the
// copy is written to a mkstemp file (0600) in the private work folder, which
// the script host's trust rule accepts. Each copy carries a shared flock
// while it is in use, so that the removal of copies left by killed processes
// never takes one from under a running listing.
#include "scripting/patch/patch_internal.h"
#include "core/base/full_io.h"
#include "core/base/ownership.h"
#include "core/product/owner_rule.h"
#include "webservices/signature/libsig.h"
#include "core/text/hex.h"

#include <vtux/errors.h>
#include <vtux/gettext.h>
#include <vtux/util.h>

#include <openssl/evp.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace vt_patch {
namespace {

// A signature is one RSA block; keys of the update signer stay below 8192 bits.
constexpr off_t kMaxSignature = 1024;
constexpr size_t kCopyPiece = 1 << 16;
constexpr const char *kCopyPrefix = "pkg-";

int refuse(const char *package, const char *why)
{
    vt_set_last_error(VT_EPATCH, VT_("the patch package '%s' is refused: %s"), package, why);
    return -1;
}

int refuse_errno(const char *package, const char *what, int err)
{
    vt_set_last_error(VT_EPATCH, VT_("the patch package '%s' is refused: %s: %s"), package, what, strerror(err));
    return -1;
}

// Opens a regular file that group and others cannot write, without
// following a final symbolic link; `*fault` says what is wrong when the
// descriptor is invalid (errno kept for `unopened`). Its owner is free: the
// signature vouches for the content.
vt::unique_fd open_checked(const char *path, struct stat *st, vt::OwnerFault *fault)
{
    return vt::OwnerRule::any_owner(vt::OwnerRule::kGroupOrOthers).open(path, vt::OwnedKind::file, fault, st);
}

// The refusal of a file open_checked did not open: "`what` <the fault>".
int refuse_fault(const char *package, const char *what, vt::OwnerFault fault)
{
    std::string why = std::string(what) + " " + vt::describe(fault, errno);
    return refuse(package, why.c_str());
}

// Copies `in` to `out` while digesting; the lower-case hex SHA-256, or ""
// with errno.
std::string copy_digesting(int in, int out)
{
    vt::c_ptr<EVP_MD_CTX, EVP_MD_CTX_free> md(EVP_MD_CTX_new());
    if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
        errno = ENOMEM;
        return {};
    }
    std::vector<unsigned char> piece(kCopyPiece);
    while (true) {
        ssize_t n = read(in, piece.data(), piece.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return {};
        if (n == 0)
            break;
        if (!vt::write_full(out, piece.data(), static_cast<size_t>(n)) ||
            EVP_DigestUpdate(md.get(), piece.data(), static_cast<size_t>(n)) != 1)
            return {};
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(md.get(), digest, &length) != 1)
        return {};
    return vt::hex_encoded(digest, length);
}

// True when the signature opens with the update key to exactly `hex`.
bool signature_matches(const std::vector<unsigned char> &signature, const std::string &hex)
{
    std::string key = install_path("etc/certs/update.pem");
    vt::c_ptr<libsig_key, libsig_close> handle(libsig_open(key.c_str()));
    if (!handle)
        return false;
    char *text = nullptr;
    if (libsig_get_checksum(handle.get(), &text, signature.data(), signature.size()) != 0)
        return false;
    bool same = strlen(text) == hex.size() && memcmp(text, hex.data(), hex.size()) == 0;
    libsig_free_checksum(handle.get(), &text);
    return same;
}

} // namespace

VerifiedCopy::~VerifiedCopy()
{
    if (!path_.empty())
        unlink(path_.c_str());
    if (fd_ >= 0)
        close(fd_);
}

int VerifiedCopy::make(const char *package)
{
    struct stat st {};
    vt::OwnerFault fault = vt::OwnerFault::none;
    vt::unique_fd in = open_checked(package, &st, &fault);
    if (!in)
        return refuse_fault(package, VT_("it"), fault);
    std::string sig_path = std::string(package) + ".sig";
    struct stat sig_st {};
    vt::unique_fd sig = open_checked(sig_path.c_str(), &sig_st, &fault);
    if (!sig)
        return fault == vt::OwnerFault::unopened && errno == ENOENT
                   ? refuse(package, VT_("it has no signature"))
                   : refuse_fault(package, VT_("its signature"), fault);
    if (sig_st.st_size <= 0 || sig_st.st_size > kMaxSignature)
        return refuse(package, VT_("its signature has an impossible size"));
    std::vector<unsigned char> signature(static_cast<size_t>(sig_st.st_size));
    if (!vt::read_full(sig.get(), signature.data(), signature.size()))
        return refuse_errno(package, VT_("its signature cannot be read"), errno);

    std::string folder = work_folder();
    if (folder.empty())
        return refuse(package, VT_("the private work folder cannot be made"));
    std::string name = folder + "/" + kCopyPrefix + "XXXXXX";
    vt::unique_fd out(mkostemp(name.data(), O_CLOEXEC));
    if (!out)
        return refuse_errno(package, VT_("no private copy can be made"), errno);
    path_ = name;
    if (fchmod(out.get(), 0600) != 0 || flock(out.get(), LOCK_SH) != 0)
        return refuse_errno(package, VT_("no private copy can be made"), errno);
    std::string hex = copy_digesting(in.get(), out.get());
    if (hex.empty())
        return refuse_errno(package, VT_("it cannot be copied"), errno);
    if (!signature_matches(signature, hex))
        return refuse(package, VT_("its signature does not match it or the update key"));
    fd_ = out.release();
    return 0;
}

void remove_stale_copies()
{
    std::string folder = work_folder();
    if (folder.empty())
        return;
    vt::unique_dir dir(opendir(folder.c_str()));
    if (!dir)
        return;
    while (struct dirent *e = readdir(dir.get())) {
        if (strncmp(e->d_name, kCopyPrefix, strlen(kCopyPrefix)) != 0)
            continue;
        vt::unique_fd fd(openat(dirfd(dir.get()), e->d_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        if (fd && flock(fd.get(), LOCK_EX | LOCK_NB) == 0)
            unlinkat(dirfd(dir.get()), e->d_name, 0);
    }
}

} // namespace vt_patch
