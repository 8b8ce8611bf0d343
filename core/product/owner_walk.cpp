// The owner rule's walks (owner_rule.h): from "/" or a base folder down
// to a file, each folder judged on the descriptor the next step opens from.
#include "core/product/owner_rule.h"

#include "core/text/safe_path.h"
#include "core/text/split.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <utility>

namespace vt {

namespace {

// Adds the names of `path` to the names still to walk (`rest`, the next
// one last) in front of those there; "" and "." add nothing.
void push_names(const std::string &path, std::vector<std::string> *rest)
{
    std::vector<std::string> names = split_nonempty(path, '/');
    for (auto name = names.rbegin(); name != names.rend(); ++name)
        if (*name != ".")
            rest->push_back(std::move(*name));
}

std::string join(const std::string &folder, const std::string &name)
{
    return folder.empty() || folder.back() == '/' ? folder + name : folder + "/" + name;
}

// How a walk ends on a fault: the fault and the path where it lies go to
// the caller (errno kept), and no descriptor comes back.
struct refusal {
    OwnerFault *fault;
    std::string *where;

    unique_fd operator()(OwnerFault found, const std::string &at) const
    {
        int err = errno;
        *fault = found;
        if (where != nullptr)
            *where = at;
        errno = err;
        return unique_fd();
    }
};

// The folder `base` opened as given, for a walk below it; on failure
// `unopened` with `*where` = base and errno kept.
unique_fd open_base(const std::string &base, OwnerFault *fault, std::string *where)
{
    unique_fd folder(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder)
        return refusal{fault, where}(OwnerFault::unopened, base);
    return folder;
}

} // namespace

template <typename Last>
unique_fd OwnerRule::walk_below(int base, const std::string &base_path, const std::string &relative, OwnerFault *fault,
                                std::string *where, Last last)
{
    std::string walked = base_path;
    const refusal fail{fault, where};
    // The names are the administrator's and the system's own: their
    // control characters lead nowhere and pass, as they always did.
    std::vector<std::string> names;
    if (!safe_relative_path(relative, relative_form::exact, kAnyCharacterName, &names))
        return fail(OwnerFault::outside, join(base_path, relative));
    struct stat got {};
    if (fstat(base, &got) != 0)
        return fail(OwnerFault::unopened, base_path);
    if (OwnerFault found = check(got, OwnedKind::folder); found != OwnerFault::none)
        return fail(found, base_path);
    OwnerFault found = OwnerFault::none;
    unique_fd folder;
    for (size_t i = 0; i + 1 < names.size(); ++i) {
        walked = join(walked, names[i]);
        folder = open_checked(i == 0 ? base : folder.get(), names[i].c_str(), OwnedKind::folder, true, &found, nullptr);
        if (found != OwnerFault::none)
            return fail(found, walked);
    }
    walked = join(walked, names.back());
    unique_fd opened = last(folder ? folder.get() : base, names.back().c_str(), &found);
    if (found != OwnerFault::none)
        return fail(found, walked);
    *fault = OwnerFault::none;
    return opened;
}

unique_fd OwnerRule::open_below(const std::string &base, const std::string &relative, OwnedKind kind, OwnerFault *fault,
                                std::string *where, struct stat *st)
{
    unique_fd folder = open_base(base, fault, where);
    if (!folder)
        return {};
    return open_below(folder.get(), base, relative, kind, fault, where, st);
}

unique_fd OwnerRule::open_below(int base, const std::string &base_path, const std::string &relative, OwnedKind kind,
                                OwnerFault *fault, std::string *where, struct stat *st)
{
    return walk_below(base, base_path, relative, fault, where, [&](int folder, const char *name, OwnerFault *found) {
        return open(folder, name, kind, found, st);
    });
}

unique_fd OwnerRule::open_below_for_writing(const std::string &base, const std::string &relative, int access,
                                            mode_t create_mode, OwnerFault *fault, std::string *where, struct stat *st,
                                            bool *created)
{
    unique_fd folder = open_base(base, fault, where);
    if (!folder)
        return {};
    return walk_below(folder.get(), base, relative, fault, where, [&](int at, const char *name, OwnerFault *found) {
        return open_for_writing(at, name, access, create_mode, found, st, created);
    });
}

unique_fd OwnerRule::open_path(const std::string &path, OwnedKind kind, OwnerFault *fault, std::string *where,
                               struct stat *st)
{
    const refusal fail{fault, where};
    if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos)
        return fail(OwnerFault::outside, path);
    // The folders walked into, "/" first; ".." drops the last one.
    struct Walked {
        std::string path;
        unique_fd fd;
    };
    std::vector<Walked> walked;
    walked.push_back({"/", unique_fd(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC))});
    struct stat got {};
    if (!walked.back().fd || fstat(walked.back().fd.get(), &got) != 0)
        return fail(OwnerFault::unopened, "/");
    if (OwnerFault found = check(got, OwnedKind::folder); found != OwnerFault::none)
        return fail(found, "/");
    std::vector<std::string> rest; // the names still to walk, the next one last
    push_names(path, &rest);
    int links = 0;
    while (!rest.empty()) {
        const std::string name = std::move(rest.back());
        rest.pop_back();
        if (name == "..") {
            if (walked.size() > 1)
                walked.pop_back();
            continue;
        }
        const Walked &at = walked.back();
        const bool last = rest.empty();
        const std::string here = join(at.path, name);
        OwnerFault found = OwnerFault::none;
        unique_fd next = open_checked(at.fd.get(), name.c_str(), last ? kind : OwnedKind::folder, !last, &found, &got);
        if (found == OwnerFault::link) {
            if (!owner_allowed(got.st_uid))
                return fail(OwnerFault::owner, here);
            if (++links > kMaxLinks) {
                errno = ELOOP;
                return fail(OwnerFault::unopened, here);
            }
            std::string target(PATH_MAX, '\0');
            ssize_t n = readlinkat(at.fd.get(), name.c_str(), target.data(), target.size());
            if (n <= 0 || static_cast<size_t>(n) >= target.size()) {
                if (n >= 0)
                    errno = n == 0 ? ENOENT : ENAMETOOLONG;
                return fail(OwnerFault::unopened, here);
            }
            target.resize(static_cast<size_t>(n));
            if (target[0] == '/')
                walked.erase(walked.begin() + 1, walked.end());
            push_names(target, &rest);
            continue;
        }
        if (found != OwnerFault::none)
            return fail(found, last ? std::string() : here);
        if (last) {
            if (st != nullptr)
                *st = got;
            *fault = OwnerFault::none;
            return next;
        }
        walked.push_back({here, std::move(next)});
    }
    // The path ends at no name ("/", or a last ".."): it names no entry
    // below a folder, as for open_below().
    return fail(OwnerFault::outside, std::string());
}

} // namespace vt
