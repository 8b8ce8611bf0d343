/* Misc client: sends one command about a mail file to the misc daemon
 * "vtmiscd" (libmisc_init) or to the mail daemon "vtmaild" (libmisc_init2)
 * and returns the daemon's result word. Requests go through the
 * watchdog-aware sender without time limit, tagged for the daemon the
 * client was opened for. */
#ifndef VTUX_LIBMISC_H
#define VTUX_LIBMISC_H

#include <stdint.h>
#include <vtux/errors.h>
#include <vtux/export.h>

VT_EXTERN_C_BEGIN

#define LIBMISC_DONE 0x1 /* result bit: the command was carried out */

/* Caller-owned; the texts are the caller's (null when absent). */
typedef struct libmisc_request {
    const char *mail_path;
    uint32_t command;
    uint32_t result;
    const char *command_text;   /* sent only with command 0 */
    const char *remote_address;
    const char *recipient;      /* a placeholder address when absent */
} libmisc_request;

/* Open the client once per process for "vtmiscd" (init) or "vtmaild"
 * (init2); whichever opens it first decides the daemon for every user until
 * the last libmisc_uninit. Every call counts a user and is paired with an
 * uninit, whatever its result. An open for the other daemon gives VT_EBUSY;
 * a failed first open gives the result of libmon_init or VT_EUNKNOWN, and
 * requests then fail with VT_EUNKNOWN. */
VT_EXPORT core_error_code libmisc_init(void);
VT_EXPORT core_error_code libmisc_init2(void);
/* -1 while other users remain; the last one closes the endpoint. */
VT_EXPORT core_error_code libmisc_uninit(void);
VT_EXPORT core_error_code libmisc_request_init(libmisc_request *request);
VT_EXPORT void libmisc_request_uninit(libmisc_request *request);
/* 0; VT_EINVAL null request; VT_ENOMEM when the tree cannot be built; a
 * code of the watchdog-aware sender or of reading the result word. */
VT_EXPORT core_error_code libmisc_send_request(libmisc_request *request);

/* Asks the mail daemon to flush its RBL cache ("flush-rblcache" with a dummy
 * mail below the installation's "var/tmp", removed afterwards); 1 when the
 * daemon carried it out, else 0. */
VT_EXPORT int libmisc_flush_rbl_cache(void);

/* Script module: registers the script function "libmisc_flush_rbl_cache"
 * (no argument, one boolean). */
struct lua_State;
VT_EXPORT int luareg_libmisc(struct lua_State *L);

VT_EXTERN_C_END

#endif
