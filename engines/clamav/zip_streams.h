// The compressed streams of zip members that the engine decodes through the
// libraries Debian ships: raw deflate (zlib), bzip2 (libbz2) and LZMA
// (liblzma), one step at a time, from the member's first byte of data to the
// end of its stream. bzip2 streams end themselves, deflate too, and LZMA
// where its member says it carries an end marker; an LZMA stream without one
// ends where its records say.
//
// The data is outside input: nothing is allocated from a size it states but
// LZMA's dictionary, which is refused above kMaxDictionary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace vt_clamav {

constexpr uint16_t kLzma = 14;

// The largest LZMA dictionary decoded (what 7-Zip's strongest level uses).
constexpr uint32_t kMaxDictionary = 64u << 20;

class member_stream {
public:
    virtual ~member_stream() = default;
    // The library's name, for a reason given in the log.
    virtual const char *name() const = 0;
    // Bytes of the member's data ahead of the stream itself.
    virtual size_t header() const { return 0; }
    // False when the stream carries no end of its own: it ends where the
    // member's records say.
    virtual bool ends_itself() const { return true; }
    // Hands in[0, n) to the decoder, which keeps the pointer until it has
    // taken it all (input_left() is 0).
    virtual void feed(const unsigned char *in, size_t n) = 0;
    virtual size_t input_left() const = 0;
    // Decodes into out[0, size): `made` bytes out; `ended` once the stream
    // has ended. False when it has ended or its data is damaged.
    virtual bool step(unsigned char *out, size_t size, size_t &made, bool &ended) = 0;
    // Why the data is damaged.
    virtual std::string error() const = 0;
};

// True for the methods open_stream decodes.
bool decoded_here(uint16_t method);

// A decoder for a member packed with `method`, whose local header's flags
// are `flags`, whose data (and what follows it in the layer) is
// data[0, size); null, with `why`, when the method is none of those that
// decoded_here names or the data cannot start such a stream.
std::unique_ptr<member_stream> open_stream(uint16_t method, uint16_t flags, const unsigned char *data, uint64_t size,
                                           std::string &why);

} // namespace vt_clamav
