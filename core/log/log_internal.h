// Library-internal pieces of the logging client.
#pragma once

#include <vtux/liblog.h>

// A new empty log request (free it with liblog_request_destroy); null when
// memory runs out.
extern "C" liblog_request *liblog_request_new(void);
