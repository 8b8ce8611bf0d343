// The mail-splitting library "libmpack.so" as the scan client calls it
// (the library lies outside the system; stand-ins/libmpack implements it for
// tests). RequestInterface(1, &interface) hands out an interface whose first
// field is its table of operations; the table's second operation,
// CreateObject(interface, mail path), splits the mail and returns an object,
// or null when it fails. ReleaseInterface is looked up but never called.
#pragma once

// Non-zero on success.
using mpack_request_interface_fn = int (*)(int version, void **interface);
using mpack_release_interface_fn = void (*)(void *interface);
using mpack_create_object_fn = void *(*)(void *interface, const char *path);

struct mpack_interface {
    void *const *operations; // [0] reserved, [1] CreateObject
};

constexpr int MPACK_INTERFACE_VERSION = 1;
constexpr int MPACK_CREATE_OBJECT = 1; // position of CreateObject in the table
