// Reading a bzip2 layer stream after stream, as bzcat reads it: what every
// stream gives, joined; bytes after a stream that start none ignored; a
// stream that starts and does not decode to its end named; the size limit
// kept. And the test of whether a layer holds more than its first stream.
#include "engines/clamav/bzip2_streams.h"

#include <vt_test/archives.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

namespace {

using vt_clamav::read_status;

std::string content_of(const vt_clamav::member_data &m)
{
    std::string read(m.size, '\0');
    if (!m.fd || pread(m.fd.get(), read.data(), read.size(), 0) != static_cast<ssize_t>(read.size()))
        return "(unreadable)";
    return read;
}

TEST(Bzip2Streams, EveryStreamIsReadAsBzcatReadsIt)
{
    std::string first, second;
    for (int i = 0; first.size() < 3000; i++)
        first += "line " + std::to_string(i) + " of the first stream\n";
    for (int i = 0; second.size() < 3000; i++)
        second += "line " + std::to_string(i) + " of the second stream\n";
    const std::string a = vt_test::bzip2_compressed(first), b = vt_test::bzip2_compressed(second);
    const std::string empty = vt_test::bzip2_compressed("");
    ASSERT_FALSE(a.empty() || b.empty() || empty.empty());
    std::string damaged = b;
    for (size_t i = 12; i < 40; i++) // past the stream's header and its first block's magic
        damaged[i] = static_cast<char>(~damaged[i]);
    struct Case {
        const char *name;
        std::string layer;
        bool later;              // a stream with a block starts past the first byte
        read_status status;      // of the reading, where later
        std::string given;       // what the reading gives
        const char *detail = ""; // in why it did not end whole
    };
    const Case cases[] = {
        {"one stream", a, false, read_status::whole, first},
        {"two streams end to end", a + b, true, read_status::whole, first + second},
        {"three streams, the middle one empty", a + empty + b, true, read_status::whole, first + second},
        {"an empty stream, then one", empty + a, true, read_status::whole, first},
        // bzcat ignores what follows a stream and starts none.
        {"bytes after the stream that start none", a + "trailing bytes", false, read_status::whole, first},
        {"a stream behind bytes that start none", a + "BZh trailing bytes" + b, true, read_status::whole, first},
        {"a second stream cut short", a + b.substr(0, b.size() / 2), true, read_status::unreadable, first,
         "libbz2: stream 2 at byte "},
        {"a second stream damaged", a + damaged, true, read_status::unreadable, first, "libbz2: stream 2 at byte "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto *bytes = reinterpret_cast<const unsigned char *>(c.layer.data());
        EXPECT_EQ(c.later, vt_clamav::later_bzip2_stream(bytes, c.layer.size()));
        vt_clamav::read_limits limits;
        limits.max_member_size = UINT64_MAX;
        const vt_clamav::member_data m = vt_clamav::read_bzip2_streams(bytes, c.layer.size(), limits);
        EXPECT_EQ(c.status, m.status) << m.detail;
        // A stream that does not decode to its end may give some of a
        // block before its check fails; what came before it is all there.
        const std::string given = content_of(m);
        EXPECT_EQ(c.given, c.status == read_status::whole ? given : given.substr(0, c.given.size()));
        EXPECT_NE(std::string::npos, m.detail.find(c.detail)) << m.detail;
    }
    // Cut at the size limit, the part before it kept.
    const std::string layer = a + b;
    vt_clamav::read_limits limits;
    limits.max_member_size = first.size() + 100;
    const vt_clamav::member_data cut =
        vt_clamav::read_bzip2_streams(reinterpret_cast<const unsigned char *>(layer.data()), layer.size(), limits);
    EXPECT_EQ(read_status::size_limit, cut.status);
    EXPECT_EQ(first + second.substr(0, 100), content_of(cut));
}

} // namespace
