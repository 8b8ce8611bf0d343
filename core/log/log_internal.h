// Library-internal pieces of the logging client.
#pragma once

#include "core/log/log_report.h"

#include <vtux/liblog.h>

#include <cstdarg>

// A new empty log request (free it with liblog_request_destroy); null when
// memory runs out.
extern "C" liblog_request *liblog_request_new(void);

#include <vtux/request.h>

#include <cstddef>
#include <cstdint>
#include <string>

// The request tree that carries a log request to the logger daemon; VT_OK
// with *tree set (free it with __requestFreeNode) and *stream, the bytes it
// refers to (free them after the tree), or the failure.
core_error_code log_request_tree(liblog_request *request, request_node **tree, void **stream);

// The request tree that carries the serialised log request `stream` (which
// must outlive it); VT_OK with *tree set (free it with __requestFreeNode),
// or the failure.
core_error_code log_stream_tree(const void *stream, uint32_t length, request_node **tree);

// The bytes of log_text_stream's output besides the text: the list head,
// two number records and the text record's size, id and length.
constexpr size_t kLogTextStreamFixed = 8 + 2 * 12 + 12;

// The most bytes log_text_stream writes: the stream of a source, a kind and
// a text of at most LIBLOG_MAX_TEXT bytes.
constexpr size_t kLogTextStreamMax = kLogTextStreamFixed + LIBLOG_MAX_TEXT;

// Writes into `out` the bytes liblog_request_to_stream gives for a request
// holding only LOG_P_SOURCE `source`, LOG_P_TYPE `type` and LOG_P_MESSAGE
// (the first `text_length` bytes of `text`, which hold no NUL), without
// building the request; the number of bytes, or 0 when the text is longer
// than LIBLOG_MAX_TEXT or `capacity` is too small.
size_t log_text_stream(uint32_t source, uint32_t type, const char *text, size_t text_length, unsigned char *out,
                       size_t capacity);
