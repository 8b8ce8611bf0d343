// The script host through its C interface and its globals: runs and exit
// codes, the search over folders and resources, uses/include/require,
// runtime modules, native_serialize, source-text-only loading and the
// closed shell doors.
#include "scripting/script/tests/script_fixture.h"

#include <vtux/xar.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>

using script_test::EvalCase;
using script_test::RunResult;
using script_test::ScriptTest;

namespace {

// Tests the script host from both sides: C++ calls that run chunks and named scripts, and Lua
// expressions that look at the globals the host provides. The inherited helpers work on host_,
// whose Lua state lives through a whole test, so globals set by one run are visible to the next
// unless the host resets them. Two helpers prepare special input: make_archive() packs files into
// an archive that can serve as a script resource, and dumped() yields a precompiled chunk. Results
// are mostly compared as text, sometimes by their beginning alone.
class Host : public ScriptTest {
protected:
    // An archive below the installation holding the given members.
    std::string make_archive(const std::string &name, const std::vector<std::pair<std::string, std::string>> &files)
    {
        // The members are first written to a staging folder named after the archive, so two
        // archives in one test do not mix.
        std::string stage = "stage-" + name;
        for (const auto &f : files)
            put(stage + "/" + f.first, f.second);
        std::string path = install_->path(name);
        vtxar_archive *a = vtxar_archive_create(path.c_str(), VTXAR_HASH_SHA1, VTXAR_ARC_GZIP);
        EXPECT_NE(a, nullptr);
        std::vector<std::string> tops;
        // Collects each top-level name once, because adding a folder takes in what is below it.
        // Members lib/r.lua, lib/both.lua and abs.lua give the two entries lib and abs.lua.
        for (const auto &f : files) {
            std::string top = f.first.substr(0, f.first.find('/'));
            if (std::find(tops.begin(), tops.end(), top) == tops.end())
                tops.push_back(top);
        }
        for (const auto &t : tops)
            EXPECT_EQ(vtxar_archive_add(a, install_->path(stage + "/" + t).c_str(), VTXAR_HASH_SHA1, VTXAR_ARC_GZIP),
                      0);
        EXPECT_EQ(vtxar_archive_close(a), 0);
        // Sets the mode outright, so it does not depend on the umask of the test run.
        chmod(path.c_str(), 0644);
        return path;
    }

    // The precompiled form of a chunk.
    std::string dumped(const std::string &chunk)
    {
        lua_State *L = host_->state;
        // Compiles the chunk without running it; the function stays on the stack for string.dump.
        EXPECT_EQ(luaL_loadbuffer(L, chunk.data(), chunk.size(), "=d"), 0);
        lua_getglobal(L, "string");
        // A new host may not have the string library open yet, so it is loaded on demand and the
        // global fetched again.
        if (lua_isnil(L, -1)) {
            lua_pop(L, 1);
            EXPECT_EQ(exec("uses('string')"), "");
            lua_getglobal(L, "string");
        }
        lua_getfield(L, -1, "dump");
        // With the function, the string table and dump on the stack, -3 is the function. The call
        // consumes dump and this copy, which leaves three values for the final pop.
        lua_pushvalue(L, -3);
        EXPECT_EQ(lua_pcall(L, 1, 1, 0), 0);
        size_t n = 0;
        const char *bytes = lua_tolstring(L, -1, &n);
        // Copied with its length, since bytecode holds zero bytes, and before the pop, after which
        // Lua may free the string.
        std::string out(bytes, n);
        lua_pop(L, 3);
        return out;
    }
};

TEST_F(Host, RunsGiveExitCodesAndErrors)
{
    // The error after exit() would turn the run into a failure, so a result of 3 shows that exit()
    // does not return.
    put("scripts/ends.lua", "exit(3) error('not reached')");
    put("scripts/fails.lua", "error('inner')");
    vtscript_set_script_search_paths(host_, install_->path("scripts").c_str());
    // A numeric return value becomes the exit code, and anything else gives 0. An exit() inside an
    // included or required file ends the outer script too. Since pcall can catch exit(), the
    // script may go on, and what it does later decides: "return 5" gives 5, and an error gives a
    // failure.
    struct Case {
        const char *chunk;
        int rc;
        int exit_code;
        const char *message; // start of the error text
    } cases[] = {
        {"return 7", 0, 7, ""},
        {"return 'x'", 0, 0, ""},
        {"local a = 1", 0, 0, ""},
        {"return -2147483643", 0, -2147483643, ""},
        {"exit(3) return 9", 0, 3, ""},
        {"exit()", 0, 0, ""},
        {"exit('seven')", 0, 0, ""},
        {"include('ends.lua') return 1", 0, 3, ""},
        {"require('ends.lua') return 1", 0, 3, ""},
        {"pcall(exit, 4) return 5", 0, 5, ""},
        // exit() caught by the script and a later error: the error counts.
        {"pcall(exit, 4) error('late')", -1, -99, "(memory):1: late"},
        {"error('boom')", -1, -99, "(memory):1: boom"},
        {"include('fails.lua')", -1, -99, "fails.lua:1: inner"},
        {"x = = 1", -1, -99, "(memory):1: unexpected symbol"},
        {"error({})", -1, -99, "(error object is a table value)"},
    };
    for (const Case &c : cases) {
        RunResult r = run(c.chunk);
        EXPECT_EQ(r.rc, c.rc) << c.chunk;
        EXPECT_EQ(r.exit_code, c.exit_code) << c.chunk;
        if (c.rc != 0) {
            EXPECT_EQ(r.error, VT_ESCRIPT) << c.chunk;
            // rfind with position 0 tests for a prefix, so the case lists just the start of the
            // message.
            EXPECT_EQ(r.message.rfind(c.message, 0), 0u) << c.chunk << ": " << r.message;
        }
    }
}

TEST_F(Host, AnExitOfAnEarlierRunDoesNotTurnAnErrorIntoSuccess)
{
    EXPECT_EQ(run("exit(9)").exit_code, 9);
    // The exit flag and code live in Lua globals and are still set after the run, which is the
    // state the next run has to cope with.
    EXPECT_EQ(eval("__vt___exit_called, __vt___exit_retcode"), "1,9");
    RunResult later = run("error('second run')");
    EXPECT_EQ(later.rc, -1);
    EXPECT_EQ(later.error, VT_ESCRIPT);
    // A flag left at 1 would come back as exit code 1.
    EXPECT_EQ(run("return __vt___exit_called").exit_code, 0);
}

TEST_F(Host, ArgumentsReachTheScript)
{
    // argv starts at 0 while the # operator counts from 1, so two arguments give argc 2 and #argv
    // 1: 200 + 10 + 1 = 211.
    RunResult r = run("return argc * 100 + #argv * 10 + (argv[0] == 'first' and 1 or 0)", {"first", "second"});
    EXPECT_EQ(r.exit_code, 211);
    // Without arguments argc is 0 and argv is still a table, so indexing it gives nil and the sum
    // is 10.
    EXPECT_EQ(run("return argc + (argv[0] == nil and 10 or 0)").exit_code, 10);
}

TEST_F(Host, SearchOverFoldersAndResources)
{
    put("scripts/s.lua", "return 11");
    // both.lua exists in the folder and in the archive with different results, so its exit code
    // tells which place was searched first.
    put("scripts/both.lua", "return 12");
    std::string dir = install_->path("scripts");
    ASSERT_EQ(vtscript_add_XAR_resource(host_, make_archive("res.xar", {{"lib/r.lua", "return 22"},
                                                                        {"lib/both.lua", "return 23"},
                                                                        {"abs.lua", "return 33"}})
                                                   .c_str()),
              0);
    // Path items starting with ":" point into the added resources, and other items are folders.
    // Empty items and "::" are passed over. With an empty path, a name starting with "/" is still
    // found, either in a resource (/abs.lua) or as a file on disk.
    struct Case {
        std::string path;
        std::string name;
        int exit_code; // -1: not found
    } cases[] = {
        {",," + dir, "s.lua", 11},
        {dir, "r.lua", -1},
        {":/lib", "r.lua", 22},
        {":/lib," + dir, "both.lua", 23},
        {dir + ",:/lib", "both.lua", 12},
        {":/lib," + dir, "s.lua", 11},
        {"::," + dir, "s.lua", 11},
        {":/", "lib/r.lua", 22},
        {"", "s.lua", -1},
        {"", "/abs.lua", 33},
        {"", dir + "/s.lua", 11},
    };
    for (const Case &c : cases) {
        // The path is replaced for each case, and the error message must repeat it exactly as
        // given.
        vtscript_set_script_search_paths(host_, c.path.c_str());
        RunResult r = run_script(c.name);
        if (c.exit_code >= 0) {
            EXPECT_EQ(r.rc, 0) << c.path << " " << c.name << ": " << r.message;
            EXPECT_EQ(r.exit_code, c.exit_code) << c.path << " " << c.name;
        } else {
            EXPECT_EQ(r.rc, -1) << c.path << " " << c.name;
            EXPECT_EQ(r.error, VT_ENOENT);
            EXPECT_EQ(r.message, "'" + c.name + "' could not be opened (search path = '" + c.path + "')");
        }
    }
    // A number is no search path: only the working directory is searched.
    EXPECT_EQ(exec("SCRIPT_LIBRARY_PATH = 5"), "");
    // Sets no path from C++, so this run sees the number that the script assigned to the global.
    EXPECT_EQ(run_script("s.lua").message, "'s.lua' could not be opened (search path = '.')");
}

TEST_F(Host, EveryLoadReadsTheScriptAgain)
{
    std::string path = put("scripts/counter.lua", "n = (n or 0) + 1");
    vtscript_set_script_search_paths(host_, install_->path("scripts").c_str());
    // The global n starts as nil, so two includes count 1 and then 2; a cached first load would
    // stop at 1.
    EXPECT_EQ(run("include('counter.lua') include('counter.lua') return n").exit_code, 2);
    put("scripts/counter.lua", "n = n + 10");
    // n is still 2 from the run before. The rewritten file adds 10 for each of the two arguments,
    // giving 22, so require neither remembers a loaded name nor reuses old text.
    EXPECT_EQ(run("require('counter.lua', 'counter.lua') return n").exit_code, 22);
}

TEST_F(Host, GlobalFunctions)
{
    put("scripts/data.txt", "payload");
    put("scripts/bad.lua", "x = = 2");
    vtscript_set_script_search_paths(host_, install_->path("scripts").c_str());
    // Expected texts need to match only the beginning of the result, which allows for messages
    // that end in an installation path. uses() takes names in either case, and include() reports a
    // missing or broken file as false where require() raises an error.
    const EvalCase cases[] = {
        {"package, type(require), type(table), type(os)", "nil,function,nil,nil"},
        {"SCRIPT_LIBRARY_PATH == nil", "false"},
        {"uses('VTXAR'), uses('vtxar'), type(VTXAR_open)", "0,0,function"},
        {"uses('nope')", "error: eval:1: 'nope': unknown module"},
        {"uses()", "error: eval:1: At least one parameter expected"},
        {"uses('table', {})", "error: eval:1: bad argument #2 to 'uses' (string expected, got table)"},
        {"uses(':" "/no/such.xar')", "-1"},
        {"include('missing.lua')", "false"},
        {"include('bad.lua')", "false"},
        {"include('a', 'b')", "error: eval:1: Expecting one parameter"},
        {"pcall(require, 'missing.lua')", "false,'missing.lua' could not be opened (search path = '"},
        {"require()", "error: eval:1: At least one parameter expected"},
        {"_('plain text')", "plain text"},
        {"_unserialize('n:0:;')", "nil"},
        {"open_resource('data.txt'):read(100)", "7,payload"},
        {"open_resource('none.txt')", "nil"},
    };
    for (const EvalCase &c : cases) {
        std::string got = eval(c.code);
        EXPECT_EQ(got.rfind(c.expected, 0), 0u) << c.code << " -> " << got;
    }
    // Functions that need their host fail plainly when the link is broken.
    EXPECT_EQ(eval("pcall(function() __vtscript_ctx = 1 return include('x') end)"),
              "false,eval:1: Internal error: missing script context");
}

TEST_F(Host, NativeSerialize)
{
    // Table lengths count the bytes of the key and value texts together. For {10}, "i:1:1;" has 6
    // bytes and "i:2:10;" has 7, giving a:13. Integral numbers outside the 32-bit range are still
    // written with every digit as "i", while infinity falls under "f".
    const EvalCase cases[] = {
        {"native_serialize(nil)", "n:0:;"},
        {"native_serialize(true)", "b:1:1;"},
        {"native_serialize(false)", "b:1:0;"},
        {"native_serialize(-2)", "i:2:-2;"},
        {"native_serialize(42)", "i:2:42;"},
        {"native_serialize(3.5)", "f:8:3.500000;"},
        {"native_serialize(4294967296)", "i:10:4294967296;"},
        {"native_serialize(-1e15)", "i:17:-1000000000000000;"},
        {"native_serialize(1/0)", "f:3:inf;"},
        {"native_serialize({})", "a:0:;"},
        {"native_serialize({10})", "a:13:i:1:1;i:2:10;;"},
        {"native_serialize({k = {}})", "a:11:s:1:k;a:0:;;"},
        {"native_serialize(print)", ""},
        {"native_serialize()", "error: eval:1: serialize() takes exactly 1 parameter"},
        {"native_serialize(1, 2)", "error: eval:1: serialize() takes exactly 1 parameter"},
    };
    for (const EvalCase &c : cases)
        EXPECT_EQ(eval(c.code), c.expected) << c.code;
    // The expected string is built with its length of 8, because a plain literal would end at the
    // zero byte.
    EXPECT_EQ(eval("native_serialize('a\\0b')"), std::string("s:3:a\0b;", 8));
    // The same table twice is no cycle; a table inside itself is.
    EXPECT_EQ(eval("(function() local t = {} return native_serialize({t, t}) end)()"),
              "a:22:i:1:1;a:0:;i:1:2;a:0:;;");
    EXPECT_EQ(eval("(function() local t = {} t.me = t return native_serialize(t) end)()"),
              "error: eval:1: serialize(): a table contains itself");
    // 199 wrappings around the first table make 200 nested tables, exactly the limit. The next
    // check wraps once more and reaches 201, which is refused.
    EXPECT_EQ(eval("(function() local t = {} for i = 1, 199 do t = {t} end return #native_serialize(t) > 0 end)()"),
              "true");
    EXPECT_EQ(eval("(function() local t = {} for i = 1, 200 do t = {t} end return native_serialize(t) end)()"),
              "error: eval:1: serialize(): tables are nested too deeply");
}

TEST_F(Host, RuntimeModulesResolveOncePerHost)
{
    // RTLD_GLOBAL puts the module's symbols in the global scope, where its init function can be
    // looked up by name.
    void *library = dlopen(VT_TEST_LIB_DIR "/script_testmod.so", RTLD_NOW | RTLD_GLOBAL);
    ASSERT_NE(library, nullptr) << dlerror();
    vtscript_register_runtime_module(host_, "TestMod", "luareg_testmod");
    vtscript_register_runtime_module(host_, "testmod", "luareg_nothing"); // the first one stays
    vtscript_register_runtime_module(host_, "ghost", "luareg_no_such_symbol");
    // Names are compared without regard to case, so the second registration adds no entry: TestMod
    // and ghost make two.
    ASSERT_EQ(host_->runtime_module_count, 2u);
    // Registration stores just the names; the function pointer stays null until the first uses().
    EXPECT_EQ(host_->runtime_modules[0].init, nullptr);
    EXPECT_EQ(eval("uses('TESTMOD'), TESTMOD_OPENED"), "0,1");
    lua_CFunction resolved = host_->runtime_modules[0].init;
    EXPECT_NE(resolved, nullptr);
    // The opener runs again for each uses(), as the counter shows, while the resolved pointer
    // stays the same.
    EXPECT_EQ(eval("uses('testmod'), TESTMOD_OPENED"), "0,2");
    EXPECT_EQ(host_->runtime_modules[0].init, resolved);
    // A symbol that does not exist was accepted at registration and fails here, at first use.
    EXPECT_EQ(eval("uses('ghost')"), "error: eval:1: 'ghost': module init function not found");
    // Another host resolves for itself.
    vtscript_ctx *other = vtscript_create();
    // The module list belongs to the host object, so a new host starts with none.
    EXPECT_EQ(other->runtime_module_count, 0u);
    vtscript_destroy(other);
}

TEST_F(Host, PrecompiledChunksAreRefusedEverywhere)
{
    std::string bytes = dumped("return 5");
    // Checks that the helper really produced a binary chunk: 0x1b is the byte that Lua's
    // precompiled form starts with.
    ASSERT_EQ(bytes[0], '\x1b');
    std::string mutated = bytes;
    // Changes every third byte from offset 12 on, which keeps the leading mark but spoils the
    // body. The refusal must therefore come before the body is read.
    for (size_t i = 12; i < mutated.size(); i += 3)
        mutated[i] = static_cast<char>(mutated[i] ^ 0x5a);
    put("scripts/bin.lua", bytes);
    // Lua's file loader skips a first line starting with "#", so bytecode can also stand behind
    // such a line.
    put("scripts/hashbang.lua", "#!/usr/bin/env lua\n" + bytes);
    vtscript_set_script_search_paths(host_, install_->path("scripts").c_str());
    const char *const refused = "precompiled chunks are not accepted";

    for (const std::string &chunk : {bytes, mutated}) {
        RunResult r = run(chunk);
        EXPECT_EQ(r.rc, -1);
        EXPECT_EQ(r.error, VT_ESCRIPT);
        EXPECT_EQ(r.message, std::string("(memory): ") + refused);
    }
    RunResult by_name = run_script("bin.lua");
    EXPECT_EQ(by_name.error, VT_ESCRIPT);
    EXPECT_EQ(by_name.message, std::string("bin.lua: ") + refused);

    lua_State *L = host_->state;
    // Pushed with an explicit length, as the bytes contain zeros.
    lua_pushlstring(L, bytes.data(), bytes.size());
    lua_setglobal(L, "chunk");
    lua_pushlstring(L, mutated.data(), mutated.size());
    lua_setglobal(L, "mutated");
    std::string file = install_->path("scripts/bin.lua");
    std::string hashbang = install_->path("scripts/hashbang.lua");
    // The load() case hands out the chunk once and clears the global, so that its second call
    // returns nil and ends the input. Cases that need `chunk` therefore have to come before it.
    const EvalCase cases[] = {
        {"loadstring(chunk)", "nil,[string \"\x1bLua"},
        {"loadstring(mutated, '=m')", "nil,m: precompiled"},
        {"load(function() local c = chunk chunk = nil return c end, '=fn')", "nil,fn: precompiled"},
        {"include('bin.lua'), vterrno", "false"},
        {"pcall(require, 'bin.lua')", "false,bin.lua: precompiled"},
        {"type(loadstring('return 1'))", "function"},
    };
    for (const EvalCase &c : cases) {
        std::string got = eval(c.code);
        EXPECT_EQ(got.rfind(c.expected, 0), 0u) << c.code << " -> " << got;
    }
    EXPECT_EQ(eval("loadfile('" + file + "')"), "nil," + file + ": " + refused);
    EXPECT_EQ(eval("loadfile('" + hashbang + "')"), "nil," + hashbang + ": " + refused);
    EXPECT_EQ(eval("pcall(dofile, '" + file + "')"), "false," + file + ": " + refused);
    // The refusal inside pcall(dofile) also leaves VT_ESCRIPT as the thread's last error.
    EXPECT_EQ(*__debug_get_error(), VT_ESCRIPT);
}

TEST_F(Host, NoShellAndOsExitEndsOnlyTheScript)
{
    // Each library gets a new host, so nothing opened for one can hide a gap in another.
    for (const char *library : {"os", "io", "stdlibs"}) {
        vtscript_ctx *h = vtscript_create();
        // exec() and eval() work on host_, so the new host takes its place for the checks. The
        // second swap puts the fixture's own host back before the temporary one is destroyed;
        // EXPECT checks do not leave the loop early, so that swap is reached.
        std::swap(h, host_);
        EXPECT_EQ(exec(std::string("uses('") + library + "')"), "");
        // `os and ...` gives nil when the library was not opened, which is expected for "io".
        // Otherwise select(2, ...) takes the error text that follows pcall's false.
        EXPECT_EQ(eval("os and select(2, pcall(os.execute, 'true'))"),
                  library == std::string("io") ? "nil" : "'os.execute' is not available")
            << library;
        EXPECT_EQ(eval("io and select(2, pcall(io.popen, 'true'))"),
                  library == std::string("os") ? "nil" : "'io.popen' is not available")
            << library;
        std::swap(h, host_);
        vtscript_destroy(h);
    }
    EXPECT_EQ(exec("uses('stdlibs')"), "");
    // Reaches os through the registry's table of loaded modules, past the global name; the
    // function there must refuse as well.
    EXPECT_EQ(eval("select(2, pcall(debug.getregistry()._LOADED.os.execute, 'true'))"),
              "'os.execute' is not available");
    // os.exit ends the run with code 5 before "return 1", and the test process carries on to check
    // it.
    RunResult r = run("os.exit(5) return 1");
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.exit_code, 5);
}

} // namespace
