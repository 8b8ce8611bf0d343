/* Daemon framework: the common command line ("-s", "-k", "-h", "-V", ...),
 * detaching with a double fork and a locked PID file, the start-up
 * hand-shake with the launcher (SIGUSR1 success, SIGUSR2 failure), and
 * stopping a running instance through its PID file. */
#ifndef VTUX_DAEMON_H
#define VTUX_DAEMON_H

#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <vtux/errors.h>
#include <vtux/export.h>
#include <vtux/version.h>

VT_EXTERN_C_BEGIN

/* Action flags of an option. */
#define DAEMON_ACTION_START   1
#define DAEMON_ACTION_VERSION 2
#define DAEMON_ACTION_STOP    4
#define DAEMON_ACTION_KILL    8   /* with STOP: SIGKILL after the stop time-out */
#define DAEMON_ACTION_HIDDEN  16  /* not listed by the usage text */
#define DAEMON_ACTION_HELP    128

/* Usage styles. */
#define DAEMON_USAGE_LINE  0
#define DAEMON_USAGE_TABLE 1

typedef struct daemon_option daemon_option;
typedef int (*daemon_handler)(daemon_option *option);
/* Called from the SIGTERM handler: must be async-signal-safe. */
typedef void (*daemon_notification_proc)(int signal_number);

/* The process-wide state of the framework (daemon_self). */
typedef struct daemon_record {
    int argc;
    char **argv;
    char *pid_file;
    int remove_pid_file;
    char *name;
    int pid_fd;
    pid_t peer; /* process to tell the start-up outcome; -1 none */
    int usage_style;
    uint8_t version_major;
    uint8_t version_minor;
    uint32_t version_build;
    volatile sig_atomic_t signalled;
    volatile core_error_code start_result; /* set by the waiting launcher */
    volatile sig_atomic_t *notification_var;
    daemon_notification_proc notification_proc;
    uintptr_t reserved1;
    int stop_timeout; /* seconds */
    uintptr_t reserved2;
} daemon_record;

VT_EXPORT core_error_code daemon_init(int argc, char **argv, const char *name,
                                      const char *pid_file, int usage_style);
VT_EXPORT void daemon_uninit(void);
VT_EXPORT int daemon_set_stop_timeout(int seconds);
/* which: 0 major, 1 minor, 2 build. */
VT_EXPORT int daemon_set_version(int number, int which);
/* A version record to print for "-V" and above the usage ("%F"); kept by
 * reference, not copied. */
VT_EXPORT void daemon_set_version_info(const version_info *record);
/* A flag the stop signals raise (set to 1 with a lock-free atomic store, as
 * a signal handler may); read it with an atomic load from any thread. */
VT_EXPORT void daemon_set_notification_var(volatile sig_atomic_t *variable);
VT_EXPORT void daemon_set_notification_proc(daemon_notification_proc proc);
VT_EXPORT void daemon_keep_pid_file(void);
VT_EXPORT void daemon_get_version_string(char *buffer, int size);
VT_EXPORT core_error_code daemon_add_option(const char *names, const char *description,
                                            daemon_handler handler, int flags);
VT_EXPORT int daemon_run(void);
VT_EXPORT core_error_code daemon_do_run(pid_t pid);
VT_EXPORT core_error_code daemon_detach(void);
VT_EXPORT void daemon_catch_keyboard(void);
VT_EXPORT daemon_record *daemon_self(void);
VT_EXPORT core_error_code daemon_sockpath(const char *name, char *buffer, size_t size);
/* The same into a process-wide 4096-byte buffer. */
VT_EXPORT const char *daemon_sockpath2(const char *name);

VT_EXTERN_C_END

#endif
