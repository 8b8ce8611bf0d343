// Registry requests sent several at a time on one connection to the
// registry daemon (core/ipc/lipc_pipeline.h): a reader of many keys waits
// for the daemon once for many of them instead of once per key. Each record
// is sent and answered exactly as libxreg_request_send would have it.
#pragma once

#include <vtux/xreg.h>

// Where the records of a pipelined exchange come from and go back to.
class xreg_pipeline_source {
public:
    virtual ~xreg_pipeline_source() = default;
    // The next record to send, or null when there is none for now (an
    // answer may bring more: the source is asked again after each). The
    // record stays the caller's and must live until it is answered.
    virtual xreg_request *next_request() = 0;
    // The record was answered, in the order the records were given: the
    // record is now its reply, and `result` is what libxreg_request_send
    // would have returned for it.
    virtual void answered(xreg_request *record, int result) = 0;
};

// Sends every record the source gives until it has none and all are
// answered. Records the daemon cannot answer (it is down, or the connection
// is lost) are answered as a failed exchange of libxreg_request_send is:
// from the settings file when the client falls back to it, else with
// XREG_ECONNLOST; so are all the source gives after that.
void xreg_send_pipelined(xreg_pipeline_source &source);
