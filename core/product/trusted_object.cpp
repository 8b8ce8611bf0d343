// The gate's opens of what the system loads and runs (trusted_object.h).
#include "core/product/trusted_object.h"

#include "core/text/safe_path.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace vt {

unique_fd open_trusted_object(const std::string &path, std::string *fault, OwnerFault *kind)
{
    // `open_path()` reports its verdict through a pointer, so a caller that passes a null `kind`
    // gets this local instead, and the test below works either way.
    OwnerFault ignored = OwnerFault::none;
    OwnerFault &found = kind != nullptr ? *kind : ignored;
    std::string where;
    unique_fd fd =
        OwnerRule({0, geteuid()}, OwnerRule::kGroupOrOthers).open_path(path, OwnedKind::file, &found, &where);
    if (found != OwnerFault::none) {
        // Kept across describe(), whose string work may change errno; the caller reads it after an
        // `unopened` fault. `fault` must not be null here.
        int error = errno;
        *fault = describe(found, where, path, error);
        errno = error;
    }
    return fd;
}

unique_fd open_trusted_object(const std::string &folder, const std::string &name, std::string *fault, OwnerFault *kind)
{
    if (!safe_relative_path(name, relative_form::exact, kAnyCharacterName)) {
        if (kind != nullptr)
            *kind = OwnerFault::outside;
        *fault = describe(OwnerFault::outside);
        return {};
    }
    // The joined path is walked from "/" again, so `folder` itself is judged too.
    return open_trusted_object(folder + "/" + name, fault, kind);
}

} // namespace vt
