// File operations of an installation, each of which a test build can make
// fail, or end the process in place of, through the test hook before it
// (install_step_failed, core/base/test_hooks.h); in the shipped build each
// is the plain system call.
#pragma once

namespace vt_update {

int op_unlink(const char *path);
int op_rename(const char *from, const char *to);
int op_link(const char *from, const char *to);
int op_copy(const char *from, const char *to);      // content and mode
int op_copy_mode(const char *from, const char *to); // mode only
int op_sync(const char *path);                      // content made durable

} // namespace vt_update
