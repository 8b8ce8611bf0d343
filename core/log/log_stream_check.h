// Whether bytes are a serialised log request that liblog_request_from_stream
// takes, found without building the request: the logger daemon acknowledges
// a request by this before it spends anything on decoding it, and queues it
// for the plug-ins that take its source and kind, read on the way. It
// accepts exactly what the decoder accepts (memory permitting); the
// decoder's tests and fuzzer hold the two together. Header-only: the
// daemon, the decoder's tests and its fuzzer include it without linking the
// library's internals.
#pragma once

#include <vtux/liblog.h>

#include "core/base/byte_order.h"

#include <cstddef>
#include <cstdint>

namespace vt_log {

// The message's source and kind as a stream gives them, and how often each
// parameter comes: only a stream that gives each once says which message
// it makes (with two, the decoded request keeps either).
struct stream_facts {
    uint32_t source = 0;
    uint32_t type = 0;
    unsigned sources = 0;
    unsigned types = 0;
    bool kind_known() const { return sources == 1 && types == 1; }
};

namespace stream_check {

// Reads a big-endian word at `at` when four bytes remain before `end`.
inline bool word(const unsigned char *&at, const unsigned char *end, uint32_t *out)
{
    if (end - at < 4)
        return false;
    *out = vt::get_be32(at);
    at += 4;
    return true;
}

// Steps over a length-prefixed text that lies wholly before `end`.
inline bool text(const unsigned char *&at, const unsigned char *end)
{
    uint32_t n = 0;
    if (!word(at, end, &n) || n > static_cast<size_t>(end - at))
        return false;
    at += n;
    return true;
}

// A container stream of records of the named element size, each record
// (its bytes from `at` to `end`) accepted by `record`.
template <typename Record>
bool records(const unsigned char *at, const unsigned char *end, uint32_t element_size, Record record)
{
    uint32_t size = 0, count = 0;
    if (!word(at, end, &size) || !word(at, end, &count))
        return false;
    if (static_cast<int32_t>(size) < 0 || static_cast<int32_t>(count) < 0 || size != element_size)
        return false;
    for (uint32_t i = 0; i < count; i++) {
        uint32_t n = 0;
        if (!word(at, end, &n) || static_cast<int32_t>(n) < 0 || n > static_cast<size_t>(end - at))
            return false;
        if (!record(at, at + n))
            return false;
        at += n;
    }
    return true;
}

// One parameter record: its id, then a value by the id's kind; reserved and
// unknown kinds carry the id alone. The source and the kind go into `facts`.
inline bool parameter(const unsigned char *at, const unsigned char *end, stream_facts *facts)
{
    uint32_t id = 0, number = 0;
    if (!word(at, end, &id))
        return false;
    switch (LIBLOG_KIND(id)) {
    case LIBLOG_KIND_INT:
        if (!word(at, end, &number))
            return false;
        if (id == LOG_P_SOURCE) {
            facts->source = number;
            facts->sources++;
        } else if (id == LOG_P_TYPE) {
            facts->type = number;
            facts->types++;
        }
        return true;
    case LIBLOG_KIND_STRING:
        return text(at, end);
    case LIBLOG_KIND_LIST:
        if (LIBLOG_LIST_TYPE(id) == 0x01)
            return records(at, end, 4, [](const unsigned char *a, const unsigned char *e) { return text(a, e); });
        if (LIBLOG_LIST_TYPE(id) == 0x02)
            return records(at, end, 8,
                           [](const unsigned char *a, const unsigned char *e) { return text(a, e) && text(a, e); });
        return false;
    default:
        return true;
    }
}

} // namespace stream_check

// True when liblog_request_from_stream would decode these bytes; what they
// say of the message goes into `facts` when given.
inline bool stream_decodes(const void *bytes, size_t length, stream_facts *facts = nullptr)
{
    if (bytes == nullptr || length > INT32_MAX)
        return false;
    stream_facts unused;
    stream_facts *out = facts != nullptr ? facts : &unused;
    *out = stream_facts{};
    const auto *at = static_cast<const unsigned char *>(bytes);
    return stream_check::records(at, at + length, 8, [out](const unsigned char *a, const unsigned char *e) {
        return stream_check::parameter(a, e, out);
    });
}

} // namespace vt_log
