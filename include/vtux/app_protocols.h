/* The application protocols that the protocol-proxy daemons handle, named
 * by a small numeric id, with each one's handler socket and debug log. */
#ifndef VTUX_APP_PROTOCOLS_H
#define VTUX_APP_PROTOCOLS_H

#include <vtux/export.h>

VT_EXTERN_C_BEGIN

#define APP_PROTO_COUNT 29

/* The id of the first protocol in detection order whose name equals the
 * text exactly; 0 when none does. */
VT_EXPORT int get_proto_id(const char *name);
/* An id of APP_PROTO_COUNT or more is taken as 0; absent texts are null. */
VT_EXPORT const char *get_proto_name(unsigned int id);
VT_EXPORT const char *get_socket_name(unsigned int id);
VT_EXPORT const char *get_debug_file(unsigned int id);

VT_EXTERN_C_END

#endif
