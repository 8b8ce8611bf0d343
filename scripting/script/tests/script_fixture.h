// A real script host inside a temporary installation, for the tests of the
// host and its modules. The product user is the test's own user (the
// installation's var/lib/libvtux.so belongs to it), so files the test
// writes below the installation are trusted.
#pragma once

#include <vtux/errors.h>
#include <vtux/vtscript.h>

#include <vt_test/temp_install.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

namespace script_test {

struct RunResult {
    int rc = 0;
    int exit_code = -99;
    uint32_t error = 0;
    std::string message;
};

class ScriptTest : public ::testing::Test {
public:
    void SetUp() override
    {
        install_ = std::make_unique<vt_test::TempInstall>();
        install_->write_file("var/lib/libvtux.so", "");
        host_ = vtscript_create();
        ASSERT_NE(host_, nullptr);
    }

    void TearDown() override
    {
        vtscript_destroy(host_);
        host_ = nullptr;
        install_.reset();
    }

    // Writes a file below the installation with the given mode; returns its path.
    std::string put(const std::string &relative, const std::string &content, mode_t mode = 0644)
    {
        install_->write_file(relative, content);
        std::string path = install_->path(relative);
        chmod(path.c_str(), mode);
        return path;
    }

    static RunResult finish(int rc, int exit_code)
    {
        RunResult r;
        r.rc = rc;
        r.exit_code = exit_code;
        if (rc != 0) {
            r.error = *__debug_get_error();
            r.message = __debug_get_errstr(r.error);
        }
        return r;
    }

    RunResult run(const std::string &chunk, const std::vector<std::string> &args = {})
    {
        std::vector<char *> argv;
        for (const auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        int code = -99;
        int rc = vtscript_run_buffer(host_, chunk.data(), chunk.size(), static_cast<int>(argv.size()),
                                     argv.data(), &code);
        return finish(rc, code);
    }

    RunResult run_script(const std::string &name)
    {
        int code = -99;
        int rc = vtscript_run_script(host_, name.c_str(), 0, nullptr, &code);
        return finish(rc, code);
    }

    // Evaluates an expression list in the host's state: its values joined
    // by "," (strings as they are, nil as "nil"), or "error: <message>".
    std::string eval(const std::string &expressions)
    {
        lua_State *L = host_->state;
        int top = lua_gettop(L);
        std::string code = "return " + expressions;
        std::string out;
        if (luaL_loadbuffer(L, code.data(), code.size(), "=eval") != 0 || lua_pcall(L, 0, LUA_MULTRET, 0) != 0) {
            const char *message = lua_tostring(L, -1);
            out = std::string("error: ") + (message != nullptr ? message : "(not a string)");
        } else {
            for (int i = top + 1; i <= lua_gettop(L); ++i) {
                if (i > top + 1)
                    out += ",";
                size_t n = 0;
                const char *text = lua_type(L, i) == LUA_TBOOLEAN ? nullptr : lua_tolstring(L, i, &n);
                if (lua_type(L, i) == LUA_TBOOLEAN)
                    out += lua_toboolean(L, i) ? "true" : "false";
                else
                    out += text != nullptr ? std::string(text, n) : luaL_typename(L, i);
            }
        }
        lua_settop(L, top);
        return out;
    }

    // Runs statements in the host's state; "" or "error: <message>".
    std::string exec(const std::string &statements)
    {
        lua_State *L = host_->state;
        int top = lua_gettop(L);
        std::string out;
        if (luaL_loadbuffer(L, statements.data(), statements.size(), "=exec") != 0 ||
            lua_pcall(L, 0, 0, 0) != 0) {
            const char *message = lua_tostring(L, -1);
            out = std::string("error: ") + (message != nullptr ? message : "(not a string)");
        }
        lua_settop(L, top);
        return out;
    }

    std::unique_ptr<vt_test::TempInstall> install_;
    vtscript_ctx *host_ = nullptr;
};

// A table row: an expression list and what eval gives for it.
struct EvalCase {
    const char *code;
    const char *expected;
};

} // namespace script_test
