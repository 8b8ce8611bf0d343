/* Crash recovery: auto-recovery re-executes a process from its
 * segmentation-fault handler (same process id, same environment); the
 * crash handler, switched on by the environment variable VTCH, runs the
 * console with "ch <pid>" and waits for it before the process ends. */
#ifndef VTUX_CRASH_H
#define VTUX_CRASH_H

#include <vtux/errors.h>
#include <vtux/export.h>

VT_EXTERN_C_BEGIN

/* Re-executes `path` with the one argument `argument` after a fault.
 * Needs LD_BIND_NOW set (VT_EINVAL otherwise). */
VT_EXPORT core_error_code vtautorecovery_enable(const char *path, const char *argument);
VT_EXPORT void vtautorecovery_disable(void);
/* The same with a whole argument vector; argv[0] is the program. */
VT_EXPORT core_error_code autorecovery_enable(void *ignored, char *const *argv);
VT_EXPORT void autorecovery_disable(void);

VT_EXPORT core_error_code vtch_init(const char *install_dir);
VT_EXPORT void vtch_uninit(void);
VT_EXPORT void vtch_on_fatal_signal(int signal_number);

VT_EXTERN_C_END

#endif
