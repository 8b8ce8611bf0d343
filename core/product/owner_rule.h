// The owner rule of files the system acts on without a signature (scripts,
// the update install list): only root or the product user may own them and
// neither group nor others may write them, so that nobody else could have
// put their content there.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

namespace vt {

enum class OwnerFault {
    none,     // the rule holds
    owner,    // owned by neither root nor the product user
    writable, // writable by group or others
};

// Checks files and folders one by one; the product user is looked up (which
// may ask the registry) once, and only when an owner other than root turns up.
class OwnerRule {
public:
    // What is wrong with the file or folder `st` describes.
    OwnerFault check(const struct stat &st);

private:
    uid_t product_user();

    bool looked_up_ = false;
    uid_t product_ = static_cast<uid_t>(-1);
};

} // namespace vt
