// Ownership of a request tree built or loaded by the caller: the whole tree
// (every node with its parameters) is freed when the holder goes.
#pragma once

#include <vtux/request.h>

namespace vt {

class RequestTree {
public:
    RequestTree() = default;
    ~RequestTree()
    {
        if (root != nullptr)
            __requestFreeNode(root, 1, 1);
    }
    RequestTree(const RequestTree &) = delete;
    RequestTree &operator=(const RequestTree &) = delete;

    request_node *root = nullptr;
};

} // namespace vt
