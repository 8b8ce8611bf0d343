/* File, path and process helpers: whole-file I/O, lock files and fcntl
 * record locks, path normalisation, process checks. Unless noted a call
 * returns -1 with errno set on failure. */
#ifndef VTUX_FILEUTIL_H
#define VTUX_FILEUTIL_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <vtux/errors.h>
#include <vtux/export.h>

VT_EXTERN_C_BEGIN

VT_EXPORT int64_t vtfile_size(const char *path);
/* Reads min(size, file size) bytes from the start of the file. */
VT_EXPORT ssize_t vtfile_read(const char *path, void *buffer, size_t size);
/* Creates (0644) and truncates, or appends; returns length. */
VT_EXPORT ssize_t vtfile_write(const char *path, const void *data, size_t length, int append);
VT_EXPORT int MD5Sum(const char *path, unsigned char digest[16]);
/* Removes a directory tree without following symbolic links. */
VT_EXPORT int vtfile_remove_tree(const char *path);

/* An exclusive lock file; returns the descriptor holding the lock. The
 * file is made 0644 when missing; an existing one is used only when it is
 * a regular file with one name, of the caller's or root's and writable by
 * neither group nor others, and nothing else is opened or waited on: -1
 * with ELOOP for a symbolic link, EINVAL for anything but a regular file,
 * EPERM for another owner, writers or names. */
VT_EXPORT int vtfile_lock(const char *path, int attempts);
/* mode: "r", "w" or "u", a second "w" waits. */
VT_EXPORT int fd_lock(int fd, const char *mode);
VT_EXPORT int fd_is_locked(int fd);
VT_EXPORT int fd_close_on_exec(int fd, int on);

/* A byte-range lock serialising threads (mutex) and processes (fcntl). */
typedef struct lq_reclock lq_reclock;
VT_EXPORT int lq_reclock_create(lq_reclock **result, int fd, int64_t start, int64_t length);
VT_EXPORT int lq_reclock_destroy(lq_reclock *lock);
VT_EXPORT int lq_reclock_acquire(lq_reclock *lock);
VT_EXPORT int lq_reclock_release(lq_reclock *lock);
VT_EXPORT int lq_reclock_move(lq_reclock *lock, int fd);

/* Resident memory in kilobytes as the watchdog reports it. */
VT_EXPORT core_error_code vtget_rss(pid_t pid, long *result);
/* Signals the process of a PID file when it runs the named program. */
VT_EXPORT int check_pidfile_process(const char *pid_file, const char *program, int signal_number);
VT_EXPORT int is_tty(int fd);
VT_EXPORT int unblock_signal(int signal_number);
VT_EXPORT void xfree(void *pointer);

/* New strings the caller frees; failures set the thread's last error. */
VT_EXPORT int vt_path_normalize(const char *path, char **result);
VT_EXPORT int vt_path_split(const char *path, char **directory, char **name);

/* Init function of the runtime script module of daemon helpers: registers
 * the script functions "daemon_is_running" (PID file path -> boolean) and
 * "daemon_pidfile" (name -> path in the socket directory). */
struct lua_State;
VT_EXPORT int luareg_vt(struct lua_State *L);

/* Library-internal: the handlers of the script functions "daemon_is_running"
 * (1 when another process holds a lock on the PID file) and
 * "daemon_pidfile" (the path of a name in the socket directory). */
int vt_script_daemon_is_running(const char *pid_file);
const char *vt_script_daemon_pidfile(const char *name, char *buffer, size_t size);

VT_EXTERN_C_END

#endif
