// Library-internal pieces of the logging client.
#pragma once

#include <vtux/liblog.h>

extern "C" liblog_request *liblog_request_new(void);
