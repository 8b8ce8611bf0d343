// A node of the red-black tree (kept out of the public header: callers see
// only keys and values).
#pragma once

#include <vtux/vtcache.h>

struct vtrb_node {
    bool red;
    uintptr_t key;
    void *value;
    vtrb_node *link[2]; // left, right
};
