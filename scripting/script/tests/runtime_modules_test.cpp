// The runtime modules of the core library reached through a host: the
// quarantine (items added by the quarantine store are listed, described,
// read back byte-equal and deleted), the daemon helpers and the misc client
// against the mail-daemon stand-in.
#include "protection/quarantine/tests/quar_fixture.h"
#include "protection/quarantine/quar_internal.h"

#include <vtux/errors.h>
#include <vtux/fileutil.h>
#include <vtux/libmisc.h>
#include <vtux/vtscript.h>

#include <vt_test/mail_daemon.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <string>

extern "C" int luareg_libquar(lua_State *L);

namespace {

using quar_test::QuarEnv;

// Keeps the init functions in the test program, where the host finds them:
// the host looks them up by name only, so nothing else would make the linker
// take them from the static library, and an optimising compiler drops an
// array that is not marked used.
[[gnu::used]] lua_CFunction const kLinked[] = {luareg_libquar, luareg_vt, luareg_libmisc};

class RuntimeModules : public ::testing::Test {
protected:
    void SetUp() override
    {
        q_ = env_.open();
        ASSERT_NE(q_, nullptr);
        host_ = vtscript_create();
        vtscript_register_runtime_module(host_, "libquar", "luareg_libquar");
        vtscript_register_runtime_module(host_, "vt", "luareg_vt");
        vtscript_register_runtime_module(host_, "libmisc", "luareg_libmisc");
        ASSERT_EQ(eval("uses('libquar', 'vt', 'libmisc', 'vtbase', 'table', 'string')"), "0");
    }
    void TearDown() override
    {
        vtscript_destroy(host_);
        env_.close_all();
    }

    // Adds an item with the given content, subject and one infected object.
    void add(const std::string &name, const std::string &content, const char *subject)
    {
        lq_filedata *md = lq_filedata_create();
        lq_filedata_add_param(md, QPN_SZ_SUBJECT, subject);
        lq_objinfo_list *objects = lq_objinfo_list_create();
        lq_objinfo_list_add(objects, lq_mkobjinfo_4p("Test.Virus", "part 2", "infected", "quarantined"));
        lq_filedata_add_param(md, QPN_LS_OBJINFO, objects);
        ASSERT_EQ(libquar2_add_file(q_, env_.file("in/" + name, content).c_str(), md, 0), VT_OK);
        lq_filedata_destroy(md);
    }

    // Evaluates expressions: values joined by ",", or "error: <message>".
    std::string eval(const std::string &expressions)
    {
        lua_State *L = host_->state;
        int top = lua_gettop(L);
        std::string code = "return " + expressions;
        std::string out;
        if (luaL_loadbuffer(L, code.data(), code.size(), "=eval") != 0 || lua_pcall(L, 0, LUA_MULTRET, 0) != 0)
            out = std::string("error: ") + lua_tostring(L, -1);
        else
            for (int i = top + 1; i <= lua_gettop(L); ++i) {
                out += i > top + 1 ? "," : "";
                if (lua_type(L, i) == LUA_TBOOLEAN)
                    out += lua_toboolean(L, i) ? "true" : "false";
                else if (const char *t = lua_tostring(L, i))
                    out += t;
                else
                    out += luaL_typename(L, i);
            }
        lua_settop(L, top);
        return out;
    }
    std::string exec(const std::string &statements) { return eval("(function() " + statements + " end)()"); }

    QuarEnv env_;
    libquar2_qdir *q_ = nullptr;
    vtscript_ctx *host_ = nullptr;
};

TEST_F(RuntimeModules, ItemsAreListedDescribedReadAndDeleted)
{
    std::string content = std::string("first line\r\n\0binary\xff tail", 24);
    add("one", content, "hello");
    add("two", "second", "again");
    ASSERT_EQ(exec("q = libquar_open_quarantine('deferred') items = q:get_items()"), "");
    EXPECT_EQ(eval("#items, LQ_PARAM_NAMES[0x100001], VTQ_PARAMTYPE_MASK < 0"), "2,QPN_I_SIZE,true");
    ASSERT_EQ(exec("f = q:open_file(items[1].sid, items[1].uuid) info = f:get_info()"), "");
    EXPECT_EQ(eval("f:size(), info.sid == items[1].sid, info.uuid == items[1].uuid % 4294967296"),
              std::to_string(content.size()) + ",true,true");
    EXPECT_EQ(eval("info.meta[QPN_SZ_SUBJECT], info.meta[QPN_I_SIZE], info.meta[QPN_LS_OBJINFO][1].virus, "
                   "info.meta[QPN_LS_OBJINFO][1].object, info.meta[QPN_SZ_IP]"),
              "hello," + std::to_string(content.size()) + ",Test.Virus,part 2,nil");
    EXPECT_EQ(eval("select(2, f:read(1000)) == " + std::string("string.char(") + [&] {
                  std::string bytes;
                  for (unsigned char c : content)
                      bytes += (bytes.empty() ? "" : ",") + std::to_string(c);
                  return bytes + ")";
              }()),
              "true");
    EXPECT_EQ(eval("f:read(10)"), "0,");
    EXPECT_EQ(eval("f:seek(6, SEEK_SET or 0), select(2, f:read(4)), f:tell()"), "0,line,10");
    exec("f:rewind()");
    EXPECT_EQ(eval("f:tell()"), "0");
    exec("f:close() f:close()");
    EXPECT_EQ(eval("pcall(f.read, f, 1)"), "false,expected an open QFILE object");

    EXPECT_EQ(eval("q:get_info().config.qid, q:get_info().status.filecount, q:get_info().config.maxsize"),
              "deferred,2,0");
    EXPECT_EQ(eval("q:open_file(items[1].sid, items[2].uuid), vterrno() == VT_ENOENT"), "nil,true");
    EXPECT_EQ(eval("vtstrerror()").rfind("Could not match the requested UUID:SID pair (", 0), 0u);

    // One valid entry, a string and a table without uuid: one key in the result.
    ASSERT_EQ(exec("r = q:multifile_get_info({ a = items[2], b = 'x', c = { sid = 1 } })"), "");
    EXPECT_EQ(eval("r.a.errno, r.a.info.meta[QPN_SZ_SUBJECT], r.b, r.c"), "0,again,nil,nil");
    EXPECT_EQ(eval("(function() local n = 0 for _ in pairs(r) do n = n + 1 end return n end)()"), "1");
    EXPECT_EQ(eval("q:multifile_get_info({ { sid = items[1].sid, uuid = items[1].uuid + 1 } })[1].errno == "
                   "VT_ENOENT"),
              "true");
    EXPECT_EQ(eval("pcall(q.multifile_get_info, q, 5)"), "false,second paramter is expected to be a table");
    // The index lock is held while the list is read: fields an entry only
    // has through its __index are not read, so no script code runs under it.
    ASSERT_EQ(exec("ran = false r = q:multifile_get_info({ setmetatable({}, { __index = function(_, k) "
                   "ran = true return items[2][k] end }) })"),
              "");
    EXPECT_EQ(eval("ran, next(r)"), "false,nil");

    EXPECT_EQ(eval("q:multifile_delete({})"), "0");
    EXPECT_EQ(eval("#q:get_items()"), "2");
    EXPECT_EQ(eval("q:multifile_delete({ items[1], 'skip' }), #q:get_items()"), "0,1");
    exec("q:close()");
    EXPECT_EQ(eval("pcall(q.get_items, q)"), "false,expected an open QHANDLE object");
    EXPECT_EQ(eval("libquar_open_quarantine('none'), vterrno() ~= 0"), "nil,true");
}

TEST_F(RuntimeModules, DamagedItemIsNotOpened)
{
    add("one", "content", "s");
    ASSERT_EQ(exec("q = libquar_open_quarantine('deferred') items = q:get_items()"), "");
    uint64_t id = static_cast<uint64_t>(std::stod(eval("items[1].uuid")));
    ASSERT_EQ(truncate(lq_item_path(q_->quarantine, id).c_str(), 10), 0);
    EXPECT_EQ(eval("q:open_file(items[1].sid, items[1].uuid), vterrno() == VT_ENOENT"), "nil,true");
    EXPECT_EQ(eval("q:multifile_get_info({ items[1] })[1].errno == VT_ENOENT"), "true");
}

TEST_F(RuntimeModules, DaemonHelpersThroughAHost)
{
    EXPECT_EQ(eval("daemon_is_running(daemon_pidfile('no-such-daemon.pid'))"), "false");
    EXPECT_EQ(eval("daemon_pidfile('vtregd')"), env_.inst.sockdir() + "/vtregd");
}

TEST_F(RuntimeModules, FlushOfTheRblCacheThroughAHost)
{
    vt_test::MailDaemon maild(env_.inst, "vtmaild");
    EXPECT_EQ(eval("libmisc_flush_rbl_cache()"), "false");
    ASSERT_EQ(maild.start().status, 0);
    EXPECT_EQ(eval("libmisc_flush_rbl_cache()"), "true");
    ASSERT_EQ(maild.records().size(), 1u);
    maild.stop();
    EXPECT_EQ(eval("libmisc_flush_rbl_cache()"), "false");
}

} // namespace
