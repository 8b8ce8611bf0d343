#include "core/product/owner_rule.h"

#include <vtux/install.h>

namespace vt {

OwnerFault OwnerRule::check(const struct stat &st)
{
    if (st.st_uid != 0 && st.st_uid != product_user())
        return OwnerFault::owner;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return OwnerFault::writable;
    return OwnerFault::none;
}

uid_t OwnerRule::product_user()
{
    if (!looked_up_) {
        product_ = vtuid(nullptr, 0);
        looked_up_ = true;
    }
    return product_;
}

} // namespace vt
