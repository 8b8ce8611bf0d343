/*
 * Wraps the file operations of an installation so that each first asks the test hook whether to
 * fail. A failed step returns -1 without touching the disk, just as a real error would.
 */
#include "webservices/update/install_ops.h"

#include "core/base/full_io.h"
#include "core/base/test_hooks.h"
#include "webservices/util/file_copy.h"

#include <cerrno>
#include <cstdio>
#include <unistd.h>

namespace vt_update {

namespace {

// True when a test build fails the operation about to run (errno EIO).
bool failed()
{
    if (!vt::hook::install_step_failed())
        return false;
    // Set so that callers reading errno see an I/O error, not a stale value.
    errno = EIO;
    return true;
}

} // namespace

int op_unlink(const char *path)
{
    return failed() ? -1 : unlink(path);
}

int op_rename(const char *from, const char *to)
{
    return failed() ? -1 : rename(from, to);
}

int op_link(const char *from, const char *to)
{
    return failed() ? -1 : link(from, to);
}

int op_copy(const char *from, const char *to)
{
    if (failed())
        return -1;
    // Any nonzero result becomes -1, matching unlink, rename and link.
    return file_copy(from, to) == 0 ? 0 : -1;
}

int op_copy_mode(const char *from, const char *to)
{
    if (failed())
        return -1;
    return file_copy_mode(from, to) == 0 ? 0 : -1;
}

int op_sync(const char *path)
{
    if (failed())
        return -1;
    return vt::sync_path(path) ? 0 : -1;
}

} // namespace vt_update
