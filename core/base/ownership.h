// Ownership of C resources inside the tree: one descriptor owner, the
// deleters that std::unique_ptr needs for what the C interfaces hand out,
// and take() for handing a pointer on. Use these instead of a local closer
// or deleter struct. Plain malloc/free ownership stays only at the
// include/vtux boundary, where callers free what they get.
//
// Header-only: the deleters only name the free calls of the request-tree,
// registry and settings-store modules (and of libdl and SQLite), so a
// program that never uses one of them (the management agent, which links no
// core library) need not link it.
#pragma once

#include <vtux/charts.h>
#include <vtux/request.h>
#include <vtux/vfile.h>
#include <vtux/xreg.h>
#include <vtux/xsettings.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include <dirent.h>
#include <dlfcn.h>
#include <sqlite3.h>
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

// Frees memory from malloc, calloc, strdup and the library's allocating calls.
struct free_deleter {
    void operator()(void *p) const { ::free(p); }
};
// A malloc'ed object or text; `malloc_ptr<char>` for texts.
template <class T>
using malloc_ptr = std::unique_ptr<T, free_deleter>;

// Closes a stdio stream.
struct file_closer {
    void operator()(FILE *f) const { ::fclose(f); }
};
using unique_file = std::unique_ptr<FILE, file_closer>;

// Closes a directory stream.
struct dir_closer {
    void operator()(DIR *d) const { ::closedir(d); }
};
using unique_dir = std::unique_ptr<DIR, dir_closer>;

// Unloads a shared library from dlopen.
struct dl_closer {
    void operator()(void *handle) const { ::dlclose(handle); }
};
using unique_dl = std::unique_ptr<void, dl_closer>;

// Closes an SQLite connection; statements left unfinalised keep it open
// until they are finalised (sqlite3_close_v2), so no path leaks it.
struct sqlite_closer {
    void operator()(sqlite3 *db) const { ::sqlite3_close_v2(db); }
};
using sqlite_ptr = std::unique_ptr<sqlite3, sqlite_closer>;

// Closes a registry enumeration handle with the entries it read.
struct xreg_enum_closer {
    void operator()(xreg_enum_handle *handle) const { xreg_enum_close(handle); }
};
using xreg_enum_ptr = std::unique_ptr<xreg_enum_handle, xreg_enum_closer>;

// Frees a request tree with all its children and parameters.
struct request_tree_deleter {
    void operator()(request_node *n) const { __requestFreeNode(n, 1, 1); }
};
using request_tree = std::unique_ptr<request_node, request_tree_deleter>;

// Frees a registry request record with everything it holds.
struct xreg_request_deleter {
    void operator()(xreg_request *r) const { libxreg_req_free(r); }
};
using xreg_request_ptr = std::unique_ptr<xreg_request, xreg_request_deleter>;

// Frees a settings store with its whole tree.
struct xs_store_deleter {
    void operator()(xs_store *s) const { xs_free(s); }
};
using xs_store_ptr = std::unique_ptr<xs_store, xs_store_deleter>;

// Closes a virtual file.
struct vfile_closer {
    void operator()(VFILE *vf) const { vfclose(vf); }
};
using unique_vfile = std::unique_ptr<VFILE, vfile_closer>;

// Frees a chart image (closing its file when it was never written).
struct chart_image_deleter {
    void operator()(chart_image *image) const { chart_image_free(image); }
};
using chart_image_ptr = std::unique_ptr<chart_image, chart_image_deleter>;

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
