/* Watchdog-aware request sender: hands a request tree to a daemon and, when
 * the daemon cannot be reached, diverts it to the watchdog "vtmond" with the
 * daemon's tag and the transport error. Also the heartbeat of a program. */
#ifndef VTUX_LIBMON_H
#define VTUX_LIBMON_H

#include <stdint.h>
#include <vtux/errors.h>
#include <vtux/export.h>
#include <vtux/lipc.h>
#include <vtux/request.h>

VT_EXTERN_C_BEGIN

#define LIBMON_WATCHDOG_SOCKET "vtmond"
#define LIBMON_DEFAULT_BUDGET_MS 5000
#define LIBMON_NAME_SIZE 32

/* Non-zero: give up waiting. */
typedef int (*libmon_cancel_callback)(uintptr_t argument);

VT_EXPORT core_error_code libmon_init(void);
VT_EXPORT core_error_code libmon_uninit(void);
/* A request its daemon cannot take goes to the watchdog, one report of the
 * process at a time. The report, with the waits for others' reports before
 * it, takes at most 300 s in all, or one time-out of a cancel callback
 * when that is longer (without a callback: the tree's time-out 0x3301 when
 * it has one); the cancel callback may end it sooner.
 * A watchdog that does not answer in time gives VT_EUNKNOWN. */
VT_EXPORT core_error_code libmon_send_request(lipc_handle *client, const char *tag, void *reserved,
                                              uint32_t *zero, request_node *tree, request_node **reply,
                                              uintptr_t cancel_argument, libmon_cancel_callback cancel);

VT_EXPORT core_error_code libmon_init_st(void);
VT_EXPORT core_error_code libmon_uninit_st(void);
VT_EXPORT core_error_code libmon_send_request_st(lipc_handle *client, const char *tag, void *reserved,
                                                 uint32_t *zero, request_node *tree, request_node **reply);

VT_EXPORT core_error_code libmon_watch_me(const char *name);
VT_EXPORT core_error_code libmon_unwatch_me(void);

VT_EXTERN_C_END

#endif
