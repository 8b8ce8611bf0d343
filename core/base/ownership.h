// Ownership of C resources inside the tree: one descriptor owner, the
// owners of what the C library hands out (memory, stdio and directory
// streams, shared libraries), c_ptr for any C type with a free call, and
// out() and take() for handing a pointer on. Use these instead of a local
// closer or deleter struct. Plain malloc/free ownership stays only at the
// include/vtux boundary, where callers free what they get.
//
// This header knows no module of the tree: a type's owner is declared
// beside the type (vt::request_tree in core/ipc, the registry's owners in
// core/registry, ...), as a c_ptr of its free call. Header-only, so that the
// management agent, which links no core library, uses it too.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

namespace vt {

// Owns one file descriptor (-1: none) and closes it when it goes.
class unique_fd {
public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    ~unique_fd() { reset(); }
    unique_fd(unique_fd &&other) noexcept : fd_(other.release()) {}
    unique_fd &operator=(unique_fd &&other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    unique_fd(const unique_fd &) = delete;
    unique_fd &operator=(const unique_fd &) = delete;

    // The descriptor, still owned; -1 when there is none.
    int get() const { return fd_; }
    // True when a descriptor is owned.
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }
    // Gives the descriptor up without closing it; returns it.
    int release() { return std::exchange(fd_, -1); }
    // Closes the owned descriptor (if any) and owns `fd` instead.
    void reset(int fd = -1)
    {
        int old = std::exchange(fd_, fd);
        if (old >= 0)
            ::close(old);
    }
    // Closes the descriptor now; returns close()'s result (0 when none was owned),
    // for writers that must see a failed close.
    int close() { return fd_ >= 0 ? ::close(release()) : 0; }

private:
    int fd_ = -1;
};

// Turns a C call that frees or closes one object into a deleter, so that
// the owner of a C type is one line beside the type:
//     using pcre2_code_ptr = vt::c_ptr<pcre2_code, pcre2_code_free>;
// A free call that takes more than the object gets a one-line function of
// its own to name here.
template <auto Free>
struct c_deleter {
    template <class T>
    void operator()(T *object) const
    {
        Free(object);
    }
};
// Owns a T and frees it with `Free` when it goes.
template <class T, auto Free>
using c_ptr = std::unique_ptr<T, c_deleter<Free>>;

// Memory from malloc, calloc, strdup and the library's allocating calls;
// `malloc_ptr<char>` for texts.
template <class T>
using malloc_ptr = c_ptr<T, ::free>;

// Closes a stdio stream.
using unique_file = c_ptr<FILE, ::fclose>;

// Closes a directory stream.
using unique_dir = c_ptr<DIR, ::closedir>;

// Unloads a shared library from dlopen.
using unique_dl = c_ptr<void, ::dlclose>;

// Lets a C call that hands a new object out through a `T **` parameter fill
// an owner directly: `rc = xreg_enum_open(path, vt::out(handle));`. When
// the call's full expression ends, `owner` holds what the call stored (null
// when it stored nothing) and whatever it held before is released.
template <class Owner>
class out_param {
public:
    explicit out_param(Owner &owner) : owner_(owner) {}
    ~out_param() { owner_.reset(p_); }
    out_param(const out_param &) = delete;
    out_param &operator=(const out_param &) = delete;
    operator typename Owner::pointer *() { return &p_; }

private:
    Owner &owner_;
    typename Owner::pointer p_ = nullptr;
};
template <class Owner>
out_param<Owner> out(Owner &owner)
{
    return out_param<Owner>(owner);
}

// Hands the pointer held by `owner` on and leaves `owner` null: for moving a
// field of a record the caller frees into an out-parameter.
template <class T>
T *take(T *&owner)
{
    return std::exchange(owner, nullptr);
}

} // namespace vt
