// The general script modules run through a real host: vtbase, VFILE,
// VTXAR, VTXML, zlib and base64.
#include "scripting/script/tests/script_fixture.h"

#include <vt_test/settings_file.h>

#include <zlib.h>

#include <string>

using script_test::EvalCase;
using script_test::ScriptTest;

namespace {

// Runs script snippets inside a real host and compares their printed results with expected text.
// Each test publishes its paths and data as script globals, then hands a table of EvalCase rows to
// check(), which evaluates them in order in one shared state. Rows can therefore build on earlier
// ones: an archive, a saved settings file or a global left by one row is used further down. Values
// that need a computed or length-counted expectation, and files left on disk, are checked after
// the table has run.
class Modules : public ScriptTest {
public:
    void SetUp() override
    {
        // The base creates the installation and the host, so it has to run before exec(), which
        // works on host_->state.
        ScriptTest::SetUp();
        // exec() returns "" when the chunk ran without error. 'string' and 'table' are loaded too
        // because the rows call functions such as string.rep and table.sort. A fatal failure here
        // makes gtest skip the test body.
        ASSERT_EQ(exec("uses('vtbase', 'VFILE', 'VTXAR', 'VTXML', 'zlib', 'base64', 'string', 'table')"), "");
    }

    // The rows share one Lua state and run in array order, so moving or removing a row can break
    // later ones. In a row, a call that isn't last in the expression list yields just its first
    // value, while the last call yields all of its values: `x:load(sample), x:get_string(...)`
    // gives "0,0,4".
    void check(const EvalCase *cases, size_t count)
    {
        for (size_t i = 0; i < count; ++i) {
            std::string got = eval(cases[i].code);
            // A mismatch doesn't stop the loop, and the snippet is printed to identify the row.
            // Expected is a C string, so the comparison uses its text up to the first NUL; a
            // result containing a NUL can't match here.
            EXPECT_EQ(got, cases[i].expected) << cases[i].code;
        }
    }

    void set_string(const char *name, const std::string &value)
    {
        // The explicit length keeps embedded NUL bytes, which the compressed and binary test data
        // need. lua_setglobal then pops the value, leaving the stack as it was.
        lua_pushlstring(host_->state, value.data(), value.size());
        lua_setglobal(host_->state, name);
    }
};

// Takes the row count from the array's own size, so the argument must be a real array; a pointer
// would give a wrong count.
#define CHECK_TABLE(cases) check(cases, sizeof(cases) / sizeof(cases[0]))

TEST_F(Modules, Vtbase)
{
    set_string("lib", VT_TEST_LIB_DIR "/libvtux.so");
    set_string("root", install_->root());
    // Longer than the formatter keeps: the row that prints it through %c expects a length of 99,
    // not 150.
    set_string("long", std::string(150, 'c'));
    const EvalCase cases[] = {
        {"VT_OK, VT_EINVAL, VT_ENOENT, VT_ESYSTEM", "0,-2147483643,-2147483637,-2147473648"},
        {"(function() vt_set_last_error(VT_ENOENT, 'gone') return vterrno(), vtstrerror() end)()",
         "-2147483637,gone"},
        {"(function() vt_set_last_error(VT_EFAULT) return vterrno() end)()", "-2147483633"},
        {"(function() vt_set_last_error() return vterrno() end)()", "0"},
        {"select('#', vtstrerror(VT_EINVAL, VT_ENOENT))", "2"},
        {"pcall(vt_set_last_error, 'x')", "false,bad argument #1 to '?' (number expected, got string)"},
        {"vtgetip('no address here'), vtgetip('at 10.1.2.3:80')", ",10.1.2.3"},
        {"vtget_install_path() == root, get_install_path() == root", "true,true"},
        {"get_version('/no/such/file')", "nil"},
        {"get_version(lib).company, get_version(lib).name", "Vantrel,libvtux"},
        {"version_sprintf('%V.%v.%r', get_version(lib)), type(get_version().vmajor)", "1.0.0,number"},
        {"version_sprintf('%c|%n|%m|%d|%t|%V.%v.%r.%D (%R) %b', {company = 'C', name = 'N', bmachine = 'M', "
         "date = 'D', textdomain = 'T', vmajor = 1, vminor = 2, vbuild = 3, vrevision = 4, vrelease = 5, "
         "rdate = 6})",
         "C|N|M|D|T|1.2.4.3 (5) 6"},
        {"#version_sprintf('%c', {company = long, name = 'n', bmachine = 'm', date = 'd', textdomain = 't', "
         "vmajor = 1, vminor = 2, vbuild = 3, vrevision = 4, vrelease = 5, rdate = 6})",
         "99"},
        {"version_sprintf('%V', {company = 1, name = 'n', bmachine = 'm', date = 'd', textdomain = 't', "
         "vmajor = '7', vminor = 2, vbuild = 3, vrevision = 4, vrelease = 5, rdate = 6})",
         "7"},
        {"pcall(version_sprintf, '%V', {company = 'c', name = 'n', bmachine = 'm', date = 'd', textdomain = 't', "
         "vmajor = 'x', vminor = 2, vbuild = 3, vrevision = 4, vrelease = 5, rdate = 6})",
         "false,invalid version table"},
        {"pcall(version_sprintf, '%V', {})", "false,invalid version table"},
        {"pcall(version_sprintf, '%V')", "false,expecting exactly 2 parameters"},
        {"pcall(version_sprintf, '%V', 5)", "false,expecting a table"},
    };
    CHECK_TABLE(cases);
    // Kept out of the table because the expected text depends on the user running the test. The
    // casts match the signed form the script gets, which matters for ids above 2147483647.
    EXPECT_EQ(eval("vtuid(), vtgid()"), std::to_string(static_cast<int32_t>(getuid())) + "," +
                                            std::to_string(static_cast<int32_t>(getgid())));
}

TEST_F(Modules, VirtualFiles)
{
    // Each digit equals its own offset, so what is read shows the position: seeking to 4 and then
    // 2 further reads "67".
    set_string("path", put("data/f.txt", "0123456789"));
    // SEEK_END takes a positive distance back from the end: 3 reads "789" and -3 fails. A write
    // length of -1 means the whole string, and one beyond the string is cut to it, so 99 with 'de'
    // writes 2. After close() the methods return -1 instead of raising an error, and a second
    // close() returns no value at all.
    const EvalCase cases[] = {
        {"pcall(vfmopen, -1)", "false,bad argument #1 to '?' (expected a positive integer or 0)"},
        {"(function() local m = vfmopen(4) return m:write('12345', 5), vterrno() == VT_ENOSPC end)()", "-1,true"},
        {"(function() local m = vfmopen(0) m:write('abcdef', 3) m:rewind() "
         "local n, d = m:read(10) local n2, d2 = m:read(10) return n, d, n2, #d2 end)()",
         "3,abc,0,0"},
        {"(function() local m = vfmopen(0) return m:write('abc', -1), m:write('de', 99), m:size(), m:tell() end)()",
         "3,2,5,5"},
        {"(function() local f = vffopen(path, 'r') f:seek(3, SEEK_END) local n, d = f:read(5) "
         "return n, d, f:tell(), f:size(), f:seek(-3, SEEK_END) end)()",
         "3,789,10,10,-1"},
        {"(function() local f = vffopen(path, 'r') f:seek(4, SEEK_SET) f:seek(2, SEEK_CUR) return f:read(2) end)()",
         "2,67"},
        {"vffopen('/no/such/file', 'r'), vterrno() == VT_ESYSTEM", "nil,true"},
        {"(function() local f = vfmopen(0) return f:close(), select('#', f:close()) end)()", "0,0"},
        {"(function() local f = vfmopen(0) f:close() local n, d = f:read(1) return n, d, vterrno() == VT_EINVAL end)()",
         "-1,nil,true"},
        {"(function() local f = vfmopen(0) f:close() return f:write('x', 1), f:size(), f:seek(0, 0) end)()",
         "-1,-1,-1"},
        {"pcall(function() vfmopen(0):read('x') end)", "false,eval:1: bad argument #1 to 'read' (number expected, got string)"},
        {"pcall(function() vfmopen(0).read(5, 1) end)", "false,eval:1: bad argument #1 to 'read' (VTXAR.VF.obj expected, got number)"},
    };
    CHECK_TABLE(cases);
}

TEST_F(Modules, Archives)
{
    put("tree/top/a.txt", "alpha");
    put("tree/top/sub/b.txt", std::string(5000, 'b'));
    set_string("top", install_->path("tree/top"));
    set_string("plain", install_->path("plain.xar"));
    set_string("packed", install_->path("packed.xar"));
    set_string("out", install_->path("out"));
    // Makes the directory that the extract row writes into.
    put("out/.keep", "");
    // Callbacks are handed over by global name, not as function values. Returning 0 lets the
    // operation go on, -1 makes add() fail with VT_EABORT, and an error raised inside passes out
    // through add(). `number` exists but is no function, which is what the walk() row with a bad
    // name needs.
    ASSERT_EQ(exec("progress_calls = 0 "
                   "function count(p) progress_calls = progress_calls + 1 last = p.operation return 0 end "
                   "function refuse(p) return -1 end "
                   "function boom(p) error('stop') end "
                   "paths = {} function collect(e) paths[#paths + 1] = e.arcpath return 0 end "
                   "number = 5"),
              "");
    // The two create rows write plain.xar and packed.xar, which the later rows open. The refused
    // and the failing add() use names of their own so that plain.xar stays intact. The
    // collectgarbage() row drops the last script reference to the archive and still reads from the
    // file, so an open file has to keep its archive alive. Paths are sorted before comparing, so
    // the order of the walk doesn't matter.
    const EvalCase cases[] = {
        {"pcall(VTXAR_create, plain)", "false,VTXAR_create() has exactly 3 required parameters"},
        {"pcall(VTXAR_create, plain, 0, 0)", "false,bad argument #2 to '?' (expected 1 or 2)"},
        {"pcall(VTXAR_create, plain, 1, 3)", "false,bad argument #3 to '?' (expected 0, 1 or 2)"},
        {"(function() local a = VTXAR_create(plain, 1, 0) return a:add(top, 1, 0, 'count'), last, "
         "progress_calls > 0, a:close(), a:close() end)()",
         "0,0,true,0,0"},
        {"(function() local a = VTXAR_create(packed, 2, 2) local r = a:add(top, 1, 2) a:close() return r end)()",
         "0"},
        {"pcall(VTXAR_open, plain)", "false,VTXAR_open() has exactly 2 required parameters"},
        {"pcall(VTXAR_open, plain, 1)", "false,2nd argument to VTXAR_open() must be a boolean"},
        {"VTXAR_open('/no/such.xar', false)", "nil"},
        {"(function() local a = VTXAR_open(plain, false) local d = a:stat('/top') local f = a:stat('/top/a.txt') "
         "return d.type, #d.children, f.type, f.size, f.children, f.name, f.puid == d.uid end)()",
         "2,2,1,5,nil,a.txt,true"},
        {"(function() local a = VTXAR_open(plain, false) a:chdir('/top') a:walk('collect') "
         "table.sort(paths) return table.concat(paths, ' ') end)()",
         "/top/a.txt /top/sub /top/sub/b.txt"},
        {"(function() local a = VTXAR_open(plain, false) local f = a:vfopen('/top/sub/b.txt') "
         "local n, d = f:read(10) return n, d end)()",
         "10,bbbbbbbbbb"},
        {"(function() local f = VTXAR_open(plain, false):vfopen('/top/sub/b.txt') collectgarbage() "
         "collectgarbage() return f:read(4) end)()",
         "4,bbbb"},
        {"(function() local a = VTXAR_open(packed, false) return a:vfopen('/top/a.txt'), vterrno() == VT_EABORT, "
         "select(2, a:vfopen('/top/a.txt', true):read(9)) end)()",
         "nil,true,alpha"},
        {"(function() local a = VTXAR_open(packed, false) return pcall(a.vfopen, a, '/top/a.txt', 1) end)()",
         "false,expecting a boolean"},
        {"(function() local a = VTXAR_open(packed, false) return a:stat('/top/a.txt').comp_hash ~= nil, "
         "a:stat('/top').comp_hash end)()",
         "true,nil"},
        {"(function() local a = VTXAR_open(plain, true) return pcall(a.add, a, top, 1, 0, 'count', 'x') end)()",
         "false,VTXAR:add() has exactly 3 required parameters and at most 1 optional parameter"},
        {"(function() local a = VTXAR_open(plain, false) return pcall(a.extract, a, '/top', out, 'count', 'x') end)()",
         "false,VTXAR_extract() has exactly 2 required parameters and at most 1 optional parameter"},
        {"(function() local a = VTXAR_create(plain .. '2', 1, 0) return a:add(top, 1, 0, 'refuse'), "
         "vterrno() == VT_EABORT end)()",
         "-1,true"},
        {"(function() local a = VTXAR_create(plain .. '3', 1, 0) return pcall(a.add, a, top, 1, 0, 'boom') end)()",
         "false,exec:1: stop"},
        {"(function() local a = VTXAR_open(plain, false) return pcall(a.walk, a, 'number') end)()",
         "false,the specified name does not refer to a function"},
        {"(function() local a = VTXAR_open(plain, false) return a:extract('/top', out, 'count'), last end)()",
         "0,1"},
        {"(function() local a = VTXAR_open(plain, false) a:close() return a:stat('/top'), a:chdir('/'), "
         "vterrno() == VT_EINVAL end)()",
         "nil,-1,true"},
    };
    CHECK_TABLE(cases);
    // Looks at the disk rather than at the return value: extracting '/top' into out keeps the top
    // directory. This depends on the extract row having run.
    EXPECT_EQ(vt_test::TempInstall::read_file(install_->path("out/top/a.txt")), "alpha");
}

TEST_F(Modules, SettingsFiles)
{
    set_string("sample", put("etc/sample.xml", vt_test::settings_text({{"/VTUX/Name", "test"},
                                                                         {"/VTUX/Scan/Threads", "4"}})));
    // The elements are left unclosed, so parsing fails. The rows tell two failures apart: loading
    // this file discards what the object held, while loading a file that doesn't exist keeps it.
    set_string("broken", put("etc/broken.xml", "<registry><key name='VTUX'>"));
    set_string("saved", install_->path("etc/saved.xml"));
    set_string("empty", install_->path("etc/empty.xml"));
    // enumerate() maps each child name to its type, gives an empty table for a key without
    // children and nil for a missing key. That difference matters to the next() call, which would
    // raise an error on nil. Blob lengths are cut to the string: 10 with 'abcd' stores 4 bytes.
    const EvalCase cases[] = {
        {"XRKT_STRING, XRKT_BLOB, XRKT_LINK", "1,2,3"},
        {"(function() local x = VTXML_create() local r, v = x:get_string('/a') return r, v, vterrno() == VT_ENOENT end)()",
         "-1,nil,true"},
        {"(function() local x = VTXML_create() return x:load(sample), x:get_string('/VTUX/Scan/Threads') end)()",
         "0,0,4"},
        {"(function() local x = VTXML_create() x:load(sample) local e = x:enumerate('/VTUX') "
         "return e.Name, e.Scan, x:enum('/nothing'), next(x:enumerate('/VTUX/Name')) end)()",
         "1,1,nil,nil"},
        {"(function() local x = VTXML_create() return x:set_blob('/b', 'abcd', 2), x:get_blob('/b') end)()",
         "0,2,ab"},
        {"(function() local x = VTXML_create() x:set_blob('/b', 'abcd', 10) return x:get_blob('/b') end)()",
         "4,abcd"},
        {"(function() local x = VTXML_create() x:set_blob('/b', 'ab', 2) "
         "local r, v = x:get_string('/b') return r, v, vterrno() == VT_EINVAL, x:enumerate('/').b end)()",
         "-1,nil,true,2"},
        {"(function() local x = VTXML_create() x:set_string('/k', 'v') "
         "return x:load(broken), vterrno() == VT_EFAULT, x:get_string('/k') end)()",
         "-1,true,-1,nil"},
        {"(function() local x = VTXML_create() x:set_string('/k', 'v') "
         "return x:load('/no/such.xml'), vterrno() == VT_ESYSTEM, x:get_string('/k') end)()",
         "-1,true,0,v"},
        {"(function() local x = VTXML_create() local s = x:save(empty) local y = VTXML_create() "
         "return s, y:load(empty) end)()",
         "0,0"},
        {"(function() local x = VTXML_create() x:set_string('/k', 'v') x:clear() return x:get_string('/k') end)()",
         "-1,nil"},
        {"(function() local x = VTXML_create() x:__gc() return x:set_string('/k', 'v'), x:enumerate('/') end)()",
         "-1,nil"},
    };
    CHECK_TABLE(cases);
    // A save and load round trip with a NUL inside the blob. The expected string is built with its
    // length, 13 characters of text plus 2 blob bytes; without the 15 it would end at the NUL.
    EXPECT_EQ(eval("(function() local x = VTXML_create() x:set_string('/k/v', 'text') x:set_blob('/k/b', '\\0\\1', 2) "
                   "local s = x:save(saved) local y = VTXML_create() "
                   "local l = y:load(saved) local r, v = y:get_string('/k/v') return s, l, r, v, y:get_blob('/k/b') end)()"),
              std::string("0,0,0,text,2,\0\1", 15));
    // Written by the row that saves a fresh object, so this must follow the table. The file has to
    // hold the root element but no keys.
    std::string empty = vt_test::TempInstall::read_file(install_->path("etc/empty.xml"));
    EXPECT_NE(empty.find("<vtsettings"), std::string::npos);
    EXPECT_EQ(empty.find("<key"), std::string::npos);
}

// A zlib stream that inflates to more than the module's limit.
std::string inflating_past_limit()
{
    // Zeroed because deflateInit reads the allocator fields, and null there selects zlib's own
    // allocators.
    z_stream z{};
    deflateInit(&z, 9);
    // One block of 1 MiB is fed 257 times, 269484032 bytes in total, so the large input never sits
    // in memory at once. Zeros deflate at up to about 1000 to 1, which keeps the result to a few
    // hundred KiB.
    std::string zeros(1 << 20, '\0'), out;
    std::vector<unsigned char> piece(1 << 16);
    for (int i = 0; i < 257; ++i) {
        z.next_in = reinterpret_cast<Bytef *>(zeros.data());
        z.avail_in = static_cast<uInt>(zeros.size());
        // Only the last block finishes the stream; finishing earlier would end it before the total
        // is reached.
        int flush = i == 256 ? Z_FINISH : Z_NO_FLUSH;
        // A completely filled output buffer may mean more is pending, so deflate is called again
        // until it leaves room. Only then has the input block been used up and may be replaced.
        do {
            z.next_out = piece.data();
            z.avail_out = static_cast<uInt>(piece.size());
            deflate(&z, flush);
            out.append(reinterpret_cast<char *>(piece.data()), piece.size() - z.avail_out);
        } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    return out;
}

TEST_F(Modules, ZlibAndBase64)
{
    std::string binary;
    // Repeatable data with NULs and bytes outside ASCII: i = 0 gives 0 and i = 1 gives 989, whose
    // low byte is 0xDD. The largest product, 554322081, still fits an int.
    for (int i = 0; i < 70000; ++i)
        binary += static_cast<char>((i * 7919) >> 3);
    set_string("binary", binary);
    // Binary round trips are compared inside the script, so only "true" reaches check(). Level 42
    // gives the same bytes as -1, zlib's default level. 58 bytes encode to 20 groups of 4, 80
    // characters, with no line break. The decoder rejects spaces, newlines and incomplete groups,
    // and while encoding '' gives nil, decoding '' gives an empty string.
    const EvalCase cases[] = {
        {"gzuncompress(gzcompress(binary, 0)) == binary, gzuncompress(gzcompress(binary, 9)) == binary",
         "true,true"},
        {"gzcompress(binary, 42) == gzcompress(binary, -1), gzuncompress(gzcompress('', 5))", "true,"},
        {"(function() local z = gzcompress(binary, 6) return gzuncompress(z:sub(1, -2)), "
         "vterrno() == VT_EINVAL end)()",
         "nil,true"},
        {"gzuncompress('not a zlib stream')", "nil"},
        {"pcall(gzcompress, 'x')", "false,bad argument #2 to '?' (number expected, got no value)"},
        {"base64_encode('abc'), base64_encode('')", "YWJj,nil"},
        {"#base64_encode(string.rep('x', 58)), base64_encode(string.rep('x', 58)):find('\\n')", "80,nil"},
        {"base64_decode(base64_encode(binary)) == binary", "true"},
        {"base64_decode('YWJj'), base64_decode('YWI='), base64_decode('')", "abc,ab,"},
        {"base64_decode('abcde'), base64_decode('YW Jj'), base64_decode('YWJj\\n'), base64_decode('YW*j')",
         "nil,nil,nil,nil"},
    };
    CHECK_TABLE(cases);
    set_string("bomb", inflating_past_limit());
    // Expects a valid but oversized stream to be refused with VT_ENOMEM, unlike the truncated one
    // above, which reports VT_EINVAL.
    EXPECT_EQ(eval("gzuncompress(bomb), vterrno() == VT_ENOMEM"), "nil,true");
}

} // namespace
