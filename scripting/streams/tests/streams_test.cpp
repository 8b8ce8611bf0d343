// Archive streams through a real host: the runtime module is resolved by
// its init symbol, tar output is read back by GNU tar and bzip2 output by
// bunzip2.
#include "scripting/script/tests/script_fixture.h"

#include <vt_test/daemon_process.h>

#include <random>

using script_test::EvalCase;
using script_test::ScriptTest;

namespace {

// Fixture for the archive tests. Every stream delivers to a Lua function named by a string, so the
// collecting sink and its table are globals: each delivery becomes one element of chunks, and
// joined() gives the archive in order.
class Streams : public ScriptTest {
public:
    void SetUp() override
    {
        ScriptTest::SetUp();
        // The module has to be registered under its name before the uses() call below can ask for
        // it.
        vtscript_register_runtime_module(host_, "astreams", "luareg_astreams");
        // A sink returns 0 to accept a delivery. This one also asserts that the length passed
        // beside the data is the string's real length.
        ASSERT_EQ(exec("uses('astreams', 'VFILE', 'vtbase', 'string', 'table', 'io') "
                       "chunks = {} "
                       "function sink(data, n) assert(#data == n) chunks[#chunks + 1] = data return 0 end "
                       "function joined() return table.concat(chunks) end"),
                  "");
    }

    std::string output() { return eval("joined()"); }

    void set_string(const char *name, const std::string &value)
    {
        // The explicit length keeps zero bytes in the value, which a C string would cut short.
        lua_pushlstring(host_->state, value.data(), value.size());
        lua_setglobal(host_->state, name);
    }

    // Writes the collected output to a file below the installation.
    std::string save(const std::string &name)
    {
        return put(name, output());
    }
};

std::string header_size_field(const std::string &stream, size_t header_at = 0)
{
    // The size field of a tar header starts at byte 124 and holds 11 octal digits here. header_at
    // is where the header begins, so 512 reads a second header that directly follows an empty
    // first one.
    return stream.substr(header_at + 124, 11);
}

TEST_F(Streams, DirectInitAndUnknownSink)
{
    // The init function leaves one value on the Lua stack, popped here so that the stack is
    // balanced for the evaluations below.
    EXPECT_EQ(luareg_astreams(host_->state), 1);
    lua_pop(host_->state, 1);
    // pcall turns the raised error into false plus its message. A string naming no function and a
    // plain number are rejected alike, at creation and not at the first delivery.
    EXPECT_EQ(eval("pcall(tar_stream_create, 'nothing')"), "false,Exepected the name of a function as parameter");
    EXPECT_EQ(eval("pcall(bz2_stream_create, 5)"), "false,Exepected the name of a function as parameter");
}

TEST_F(Streams, TarLayout)
{
    set_string("one", put("in/one", "x"));
    set_string("empty", put("in/empty", ""));
    set_string("block", put("in/block", std::string(512, 'b')));
    struct Case {
        const char *file;
        // Data is padded to 512-byte blocks: nothing for the empty file, 1 byte plus 511 of
        // padding for "one", and exactly one block without padding for "block".
        size_t entry_bytes; // header, data and padding
    } cases[] = {{"empty", 512}, {"one", 1024}, {"block", 1024}};
    for (const Case &c : cases) {
        ASSERT_EQ(exec("chunks = {}"), "");
        // The results show the buffering: add_file succeeds with no chunk delivered yet, the first
        // close delivers, and the second close returns 0 again. The last #chunks is evaluated
        // after both closes.
        EXPECT_EQ(eval(std::string("(function() local t = tar_stream_create('sink') local r = t:add_file(vffopen(") +
                       c.file + ", 'r'), 'entry') return r, #chunks, t:close(), t:close(), #chunks end)()"),
                  "0,0,0,0,2")
            << c.file;
        std::string out = output();
        // After the entry come 9216 zero bytes, 18 blocks, whatever the entry's size.
        ASSERT_EQ(out.size(), c.entry_bytes + 9216) << c.file;
        EXPECT_EQ(out.substr(c.entry_bytes), std::string(9216, '\0'));
        EXPECT_EQ(out.substr(0, 6), std::string("entry\0", 6));
        // These expected values contain zero bytes, so the string needs its length given; built
        // from the literal alone it would stop at the first one.
        EXPECT_EQ(out.substr(257, 8), std::string("ustar  \0", 8));
        EXPECT_EQ(out.substr(100, 8), std::string("0000644\0", 8));
    }
    ASSERT_EQ(exec("chunks = {}"), "");
    // A stream without entries still delivers the zero blocks, as a single chunk.
    EXPECT_EQ(eval("tar_stream_create('sink'):close(), #chunks, #chunks[1]"), "0,1,9216");
    // A long name keeps its first 99 bytes.
    ASSERT_EQ(exec("chunks = {} local t = tar_stream_create('sink') t:begin_file(string.rep('n', 120), 0) t:close()"),
              "");
    // The name field is 100 bytes wide, so 99 characters leave room for the terminating zero.
    EXPECT_EQ(output().substr(0, 100), std::string(99, 'n') + '\0');
}

TEST_F(Streams, PiecewiseEntriesMatchWholeFiles)
{
    // 70000 is no multiple of 512: the last block holds 368 data bytes, so padding is compared as
    // well.
    std::string content(70000, '\0');
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i * 31);
    set_string("path", put("in/data", content));
    set_string("content", content);
    ASSERT_EQ(exec("chunks = {} local t = tar_stream_create('sink') t:add_file(vffopen(path, 'r'), 'data') t:close()"),
              "");
    std::string whole = output();
    // The same content goes in as two writes, the first with its explicit length and the second
    // with -1, which takes the whole remaining string of 69000 bytes.
    ASSERT_EQ(exec("chunks = {} local t = tar_stream_create('sink') t:begin_file('data', #content) "
                   "t:write(content:sub(1, 1000), 1000) t:write(content:sub(1001), -1) t:end_file(#content) t:close()"),
              "");
    std::string pieces = output();
    ASSERT_EQ(whole.size(), pieces.size());
    // Only the time field and the checksum over it may differ.
    for (size_t i = 0; i < whole.size(); ++i)
        if (i < 136 || i >= 156) {
            // The skipped range 136 to 155 is the 12-byte time field followed by the 8-byte
            // checksum.
            ASSERT_EQ(whole[i], pieces[i]) << i;
        }
}

TEST_F(Streams, GnuTarReadsTheStream)
{
    std::string big(300000, 'q');
    set_string("small", put("in/small.txt", "hello\n"));
    set_string("grows", put("in/grows", big));
    set_string("shrinks", put("in/shrinks", big));
    // The sink changes a file while add_file copies it: it must still write
    // exactly the size in the header.
    ASSERT_EQ(exec("changed = false "
                   "function changing_sink(data, n) chunks[#chunks + 1] = data "
                   "  if target and not changed then changed = true "
                   "    local f = io.open(target, mode) if mode == 'a' then f:write(string.rep('z', 100000)) end "
                   "    f:close() end "
                   "  return 0 end"),
              "");
    // Each big file has 300000 bytes, more than the stream buffers before it calls the sink, so
    // the change happens while add_file is still copying. changed must be reset before the third
    // entry, or shrinks would never be truncated.
    EXPECT_EQ(eval("(function() local t = tar_stream_create('changing_sink') "
                   "local a = t:add_file(vffopen(small, 'r'), 'dir/small.txt') "
                   "target, mode = grows, 'a' local b = t:add_file(vffopen(grows, 'r'), 'grows') "
                   "changed, target, mode = false, shrinks, 'w' local c = t:add_file(vffopen(shrinks, 'r'), 'shrinks') "
                   "t:begin_file('made', 3) t:write('abc', 3) t:end_file(3) "
                   "return a, b, c, t:close() end)()"),
              "0,0,0,0");
    std::string archive = save("out/stream.tar");
    auto list = vt_test::run_program({"/bin/tar", "-tvf", archive});
    EXPECT_EQ(list.status, 0) << list.err;
    // GNU tar reports damaged headers or odd padding on stderr, so empty output there matters as
    // much as the exit status.
    EXPECT_EQ(list.err, "");
    for (const char *line : {"6 ", "dir/small.txt", "300000 ", "grows", "shrinks", "made"})
        EXPECT_NE(list.out.find(line), std::string::npos) << line << "\n" << list.out;
    EXPECT_EQ(vt_test::run_program({"/bin/tar", "-xOf", archive, "dir/small.txt"}).out, "hello\n");
    // None of the appended 'z' bytes may appear: the entry ends at the size its header announced.
    EXPECT_EQ(vt_test::run_program({"/bin/tar", "-xOf", archive, "grows"}).out, big);
    std::string shrunk = vt_test::run_program({"/bin/tar", "-xOf", archive, "shrinks"}).out;
    // The truncated file still fills its announced 300000 bytes: real data first, zeros for what
    // could no longer be read.
    ASSERT_EQ(shrunk.size(), 300000u);
    EXPECT_EQ(shrunk.front(), 'q');
    EXPECT_EQ(shrunk.back(), '\0');
    EXPECT_EQ(vt_test::run_program({"/bin/tar", "-xOf", archive, "made"}).out, "abc");
}

TEST_F(Streams, EntrySizesBeyondThirtyTwoBits)
{
    ASSERT_EQ(exec("chunks = {} t = tar_stream_create('sink')"), "");
    // 8589934591 is 8^11 - 1, the largest value that 11 octal digits can hold; one more is refused
    // with VT_EINVAL.
    EXPECT_EQ(eval("t:begin_file('four', 4294967296), t:begin_file('most', 8589934591)"), "0,0");
    EXPECT_EQ(eval("t:begin_file('over', 8589934592), vterrno() == VT_EINVAL"), "-1,true");
    EXPECT_EQ(eval("t:begin_file('neg', -1), t:end_file(-1), t:begin_file('half', 1.5)"), "-1,-1,-1");
    EXPECT_EQ(eval("t:close()"), "0");
    std::string out = output();
    // 4294967296 is 4 * 8^10, hence a 4 followed by ten zeros.
    EXPECT_EQ(header_size_field(out), "40000000000");
    EXPECT_EQ(header_size_field(out, 512), "77777777777");
    // Only the two accepted entries left a header; the refused ones added nothing.
    EXPECT_EQ(out.size(), 1024u + 9216u);
}

TEST_F(Streams, SinkFailuresAndRecovery)
{
    // picky refuses a delivery by returning a nonzero value, as many times as refusals says. The
    // full buffer it is later offered measures 262656 bytes, or 513 blocks of 512.
    ASSERT_EQ(exec("refusals = 1 "
                   "function picky(data, n) if refusals > 0 then refusals = refusals - 1 return 1 end "
                   "chunks[#chunks + 1] = data return 0 end "
                   "function other(data, n) others = (others or 0) + n return 0 end"),
              "");
    // The write that overflows the buffer fails once; the full buffer is
    // offered again by the next delivery, nothing is lost.
    EXPECT_EQ(eval("(function() t = tar_stream_create('picky') t:begin_file('f', 300000) "
                   "local a = t:write(string.rep('a', 300000), -1) "
                   "local b = t:write('', 0) local c = t:write('b', 1) return a, b, c, #chunks, #chunks[1] end)()"),
              "-1,0,0,1,262656");
    // Redirected and removed sinks.
    EXPECT_EQ(eval("(function() picky = other local r = t:write(string.rep('c', 262656), -1) "
                   "return r, others end)()"),
              "0,262656");
    // The sink is looked up by name at delivery time, so clearing the global makes close fail,
    // with Lua's own message as the error text.
    EXPECT_EQ(eval("(function() picky = nil local r = t:close() return r, vterrno() == VT_EFAULT, vtstrerror() end)()"),
              "-1,true,attempt to call a nil value");
    // A failed close still closes the stream: closing again returns 0 and writing is refused.
    EXPECT_EQ(eval("t:close(), t:write('x', 1), vterrno() == VT_EINVAL"), "0,-1,true");
    ASSERT_EQ(exec("function failing(data, n) error('sink broke') end"), "");
    EXPECT_EQ(eval("(function() local t = tar_stream_create('failing') return t:close(), vtstrerror() end)()"),
              "-1,exec:1: sink broke");
    // The write's result is not looked at; the sink's failure is expected from close, which
    // delivers the compressed data.
    EXPECT_EQ(eval("(function() local b = bz2_stream_create('failing') b:write('x', 1) return b:close(), vterrno() == "
                   "VT_EFAULT, b:close(), b:write('x', 1) end)()"),
              "-1,true,0,-1");
}

TEST_F(Streams, Bzip2RoundTripThroughBunzip2)
{
    // Closing an unused bzip2 stream must still deliver something, since bunzip2 has to accept it
    // as a valid empty file.
    EXPECT_EQ(eval("(function() chunks = {} local b = bz2_stream_create('sink') return b:close(), #chunks end)()"), "0,1");
    auto empty = vt_test::run_program({"/bin/bunzip2", "-c", save("out/empty.bz2")});
    EXPECT_EQ(empty.status, 0) << empty.err;
    EXPECT_EQ(empty.out, "");

    std::string data(10 * 1000 * 1000, '\0');
    // The fixed seed gives the same bytes on each run, and random bytes hardly compress, so the
    // output is large enough for several deliveries.
    std::mt19937 random(25);
    for (char &c : data)
        c = static_cast<char>(random());
    set_string("data", data);
    // The second write passes #data, 10000000, although its string has only 9987655 bytes; the
    // round trip shows that just the string's own bytes are taken.
    EXPECT_EQ(eval("(function() chunks = {} local b = bz2_stream_create('sink') "
                   "local a = b:write(data:sub(1, 12345), -1) local c = b:write(data:sub(12346), #data) "
                   "return a, c, b:close(), #chunks > 1 end)()"),
              "0,0,0,true");
    // Drops the Lua reference to the 10 MB string; the C++ copy remains for the comparison.
    lua_pushnil(host_->state);
    lua_setglobal(host_->state, "data");
    auto round = vt_test::run_program({"/bin/bunzip2", "-c", save("out/random.bz2")});
    EXPECT_EQ(round.status, 0) << round.err;
    // Comparing inside EXPECT_TRUE keeps 10 MB of binary out of a failure message.
    EXPECT_TRUE(round.out == data);
}

} // namespace
