// The owner of a request tree, the payload of every local message.
#pragma once

#include "core/base/ownership.h"

#include <vtux/request.h>

namespace vt {

// Frees a request tree with all its children and parameters.
inline void request_tree_free(request_node *node)
{
    __requestFreeNode(node, 1, 1);
}
using request_tree = c_ptr<request_node, request_tree_free>;

} // namespace vt
