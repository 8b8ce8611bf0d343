// The decoders of zip members' compressed streams (see zip_streams.h).
#include "engines/clamav/zip_streams.h"

#include "engines/clamav/zip_views.h"

#include "core/base/byte_order.h"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>

#include <cstdlib>

namespace vt_clamav {

namespace {

// Inflates raw deflate data. The object owns zlib's state from a successful construction until its
// destructor, and feed() may be called again whenever input_left() reaches 0.
class inflate_stream final : public member_stream {
public:
    // Negative window bits select raw deflate: zlib then expects neither its own header nor a
    // checksum, and a zip member has none.
    inflate_stream() { ready_ = inflateInit2(&z_, -MAX_WBITS) == Z_OK; }
    // zlib's state points back to its z_stream and is freed by inflateEnd, so a copy would share
    // that state and free it twice.
    inflate_stream(const inflate_stream &) = delete;
    inflate_stream &operator=(const inflate_stream &) = delete;
    ~inflate_stream() override
    {
        if (ready_)
            inflateEnd(&z_);
    }
    bool ready() const { return ready_; }
    const char *name() const override { return "zlib"; }
    void feed(const unsigned char *in, size_t n) override
    {
        // zlib only reads the input; the cast is there because next_in may be declared non-const.
        z_.next_in = const_cast<Bytef *>(in);
        z_.avail_in = static_cast<uInt>(n);
    }
    size_t input_left() const override { return z_.avail_in; }
    bool step(unsigned char *out, size_t size, size_t &made, bool &ended) override
    {
        z_.next_out = out;
        z_.avail_out = static_cast<uInt>(size);
        const int rc = inflate(&z_, Z_NO_FLUSH);
        // Output can come with the very call that ends the stream or meets damage, so callers take
        // `made` before they act on the result. With room for 6 bytes and avail_out left at 2,
        // `made` is 4.
        made = size - z_.avail_out;
        ended = rc == Z_STREAM_END;
        // Z_BUF_ERROR only means that no progress was possible, as when the input has run out;
        // decoding can go on after another feed().
        return rc == Z_OK || rc == Z_BUF_ERROR;
    }
    // zlib does not set a message for every failure, hence the fallback text.
    std::string error() const override { return z_.msg != nullptr ? z_.msg : "the data does not inflate"; }

private:
    // The zeroed fields make zlib use its default allocators, and they must be set before
    // inflateInit2 reads them in the constructor.
    z_stream z_{};
    bool ready_ = false;
};

class bunzip_stream final : public member_stream {
public:
    // The zeros ask for no diagnostic output and for the faster algorithm, which takes more memory
    // than the small one.
    bunzip_stream() { ready_ = BZ2_bzDecompressInit(&b_, 0, 0) == BZ_OK; }
    bunzip_stream(const bunzip_stream &) = delete;
    bunzip_stream &operator=(const bunzip_stream &) = delete;
    ~bunzip_stream() override
    {
        if (ready_)
            BZ2_bzDecompressEnd(&b_);
    }
    bool ready() const { return ready_; }
    const char *name() const override { return "libbz2"; }
    void feed(const unsigned char *in, size_t n) override
    {
        b_.next_in = const_cast<char *>(reinterpret_cast<const char *>(in));
        b_.avail_in = static_cast<unsigned>(n);
    }
    size_t input_left() const override { return b_.avail_in; }
    bool step(unsigned char *out, size_t size, size_t &made, bool &ended) override
    {
        b_.next_out = reinterpret_cast<char *>(out);
        b_.avail_out = static_cast<unsigned>(size);
        rc_ = BZ2_bzDecompress(&b_);
        made = size - b_.avail_out;
        ended = rc_ == BZ_STREAM_END;
        // Unlike zlib, libbz2 also returns BZ_OK when it lacks input, so a caller tells a stall by
        // `made` and input_left() both being 0.
        return rc_ == BZ_OK;
    }
    // bz_stream carries no message, so the last code is reported: damaged data gives "code -4".
    std::string error() const override { return "the data does not decode (code " + std::to_string(rc_) + ")"; }

private:
    bz_stream b_{};
    bool ready_ = false;
    int rc_ = BZ_OK;
};

// A zip member's LZMA data: the version of the writer's LZMA (2 bytes), the
// size of the properties (2 bytes, 5), the properties (the literal and
// position bits, the dictionary size), then the raw stream, which carries
// an end marker where flag bit 1 says so.
class unlzma_stream final : public member_stream {
public:
    static constexpr size_t kHeader = 4 + 5;
    static constexpr uint16_t kFlagEndMarker = 0x0002;

    // Reads the header only to set up the decoder and consumes nothing: the caller feeds from data
    // + header(). Each failure sets `why` and leaves ready_ false.
    unlzma_stream(uint16_t flags, const unsigned char *data, uint64_t size, std::string &why)
        : ends_itself_((flags & kFlagEndMarker) != 0)
    {
        // The size test comes first, so that the reads of the header stay inside the data.
        if (size < kHeader || vt::get_le16(data + 2) != 5) {
            why = "the LZMA properties are missing or of another size";
            return;
        }
        // The second entry ends the list, as liblzma requires.
        lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
        if (lzma_properties_decode(&filters[0], nullptr, data + 4, 5) != LZMA_OK) {
            why = "the LZMA properties are invalid";
            return;
        }
        // liblzma allocated the options with malloc, as no allocator was given; they are owned
        // from here on, so the returns below free them.
        options_.reset(static_cast<lzma_options_lzma *>(filters[0].options));
        // Checked before lzma_raw_decoder, which allocates the dictionary. Exactly 64 MiB passes.
        if (options_->dict_size > kMaxDictionary) {
            why = "its LZMA dictionary of " + std::to_string(options_->dict_size >> 20) +
                  " MiB is larger than the engine decodes";
            return;
        }
        if (lzma_raw_decoder(&s_, filters) != LZMA_OK) {
            why = "liblzma cannot be set up";
            return;
        }
        ready_ = true;
    }
    unlzma_stream(const unlzma_stream &) = delete;
    unlzma_stream &operator=(const unlzma_stream &) = delete;
    // Needs no ready_ test: lzma_end accepts a stream that was only initialised with
    // LZMA_STREAM_INIT.
    ~unlzma_stream() override { lzma_end(&s_); }
    bool ready() const { return ready_; }
    const char *name() const override { return "liblzma"; }
    size_t header() const override { return kHeader; }
    bool ends_itself() const override { return ends_itself_; }
    void feed(const unsigned char *in, size_t n) override
    {
        s_.next_in = in;
        s_.avail_in = n;
    }
    size_t input_left() const override { return s_.avail_in; }
    bool step(unsigned char *out, size_t size, size_t &made, bool &ended) override
    {
        s_.next_out = out;
        s_.avail_out = size;
        // LZMA_RUN lets more input be fed later. Without an end marker LZMA_STREAM_END does not
        // come, so the caller must bound the input by the member's records.
        rc_ = lzma_code(&s_, LZMA_RUN);
        made = size - s_.avail_out;
        ended = rc_ == LZMA_STREAM_END;
        return rc_ == LZMA_OK || rc_ == LZMA_BUF_ERROR;
    }
    std::string error() const override { return "the data does not decode (code " + std::to_string(rc_) + ")"; }

private:
    struct options_free {
        void operator()(lzma_options_lzma *p) const { free(p); }
    };
    std::unique_ptr<lzma_options_lzma, options_free> options_;
    lzma_stream s_ = LZMA_STREAM_INIT;
    bool ends_itself_;
    bool ready_ = false;
    lzma_ret rc_ = LZMA_OK;
};

} // namespace

// Must name the same methods as the branches of open_stream. Stored data is not among them;
// callers handle it themselves.
bool decoded_here(uint16_t method)
{
    return method == kDeflated || method == kBzip2 || method == kLzma;
}

std::unique_ptr<member_stream> open_stream(uint16_t method, uint16_t flags, const unsigned char *data, uint64_t size,
                                           std::string &why)
{
    if (method == kDeflated) {
        auto s = std::make_unique<inflate_stream>();
        if (s->ready())
            return s;
        why = "zlib cannot be set up";
    } else if (method == kBzip2) {
        auto s = std::make_unique<bunzip_stream>();
        if (s->ready())
            return s;
        why = "libbz2 cannot be set up";
    } else if (method == kLzma) {
        auto s = std::make_unique<unlzma_stream>(flags, data, size, why);
        // On failure the constructor has already set `why`.
        if (s->ready())
            return s;
    } else {
        why = "method " + std::to_string(method) + " is none the engine decodes itself";
    }
    return nullptr;
}

} // namespace vt_clamav
