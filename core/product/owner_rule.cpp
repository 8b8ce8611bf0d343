#include "core/product/owner_rule.h"

#include <vtux/install.h>

namespace vt {

OwnerRule OwnerRule::product()
{
    OwnerRule rule({0}, kGroupOrOthers);
    rule.lookup_ = [] { return vtuid(nullptr, 0); };
    return rule;
}

} // namespace vt
