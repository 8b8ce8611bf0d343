// native_serialize: one value as text. nil "n:0:;", booleans "b:1:0;" and
// "b:1:1;", integral numbers "i:<length>:<digits>;", other numbers
// "f:<length>:<%lf>;", strings "s:<bytes>:<bytes>;", tables "a:<length>:"
// followed by each key and value and ";", where <length> counts the bytes
// of the key and value texts. Functions, userdata and threads write
// nothing. No reader exists (_unserialize yields nil).
//
// A table that contains itself, or tables nested deeper than kMaxDepth,
// raise an error: written out, they would have no end.
#include "scripting/script/host_internal.h"
#include "scripting/script/script_module.h"

#include <cmath>
#include <cstdio>
#include <new>
#include <string>
#include <unordered_set>

namespace vt_script {
namespace {

constexpr int kMaxDepth = 200;

enum class Outcome { ok, cycle, too_deep, no_memory };

void append_item(std::string &out, char letter, const std::string &text)
{
    out += letter;
    out += ':';
    out += std::to_string(text.size());
    out += ':';
    out += text;
    out += ';';
}

std::string number_text(lua_Number n, bool *integral)
{
    char buffer[512];
    *integral = std::isfinite(n) && std::floor(n) == n;
    if (*integral && n >= -2147483648.0 && n <= 2147483647.0)
        snprintf(buffer, sizeof buffer, "%ld", static_cast<long>(static_cast<int32_t>(n)));
    else if (*integral)
        snprintf(buffer, sizeof buffer, "%.0f", n); // every digit of the value
    else
        snprintf(buffer, sizeof buffer, "%lf", n);
    return buffer;
}

class Writer {
public:
    explicit Writer(lua_State *L) : L_(L) {}

    // Writes the value at `index` (an absolute index) to `out`.
    Outcome write(int index, std::string &out, int depth)
    {
        switch (lua_type(L_, index)) {
        case LUA_TNIL:
            out += "n:0:;";
            return Outcome::ok;
        case LUA_TBOOLEAN:
            out += lua_toboolean(L_, index) ? "b:1:1;" : "b:1:0;";
            return Outcome::ok;
        case LUA_TNUMBER: {
            bool integral = false;
            std::string text = number_text(lua_tonumber(L_, index), &integral);
            append_item(out, integral ? 'i' : 'f', text);
            return Outcome::ok;
        }
        case LUA_TSTRING: {
            size_t length = 0;
            const char *bytes = lua_tolstring(L_, index, &length);
            append_item(out, 's', std::string(bytes, length));
            return Outcome::ok;
        }
        case LUA_TTABLE:
            return write_table(index, out, depth + 1);
        default:
            return Outcome::ok;
        }
    }

private:
    Outcome write_table(int index, std::string &out, int depth)
    {
        if (depth > kMaxDepth)
            return Outcome::too_deep;
        const void *identity = lua_topointer(L_, index);
        if (!open_.insert(identity).second)
            return Outcome::cycle;
        if (lua_checkstack(L_, 3) == 0)
            return Outcome::no_memory;
        std::string body;
        Outcome result = Outcome::ok;
        lua_pushnil(L_);
        while (lua_next(L_, index) != 0) {
            int top = lua_gettop(L_);
            result = write(top - 1, body, depth);
            if (result == Outcome::ok)
                result = write(top, body, depth);
            lua_pop(L_, 1);
            if (result != Outcome::ok) {
                lua_pop(L_, 1);
                break;
            }
        }
        open_.erase(identity);
        if (result == Outcome::ok)
            append_item(out, 'a', body);
        return result;
    }

    lua_State *L_;
    std::unordered_set<const void *> open_; // tables being written, outermost first
};

Outcome serialize(lua_State *L, std::string *text)
{
    try {
        Writer writer(L);
        return writer.write(1, *text, 0);
    } catch (const std::bad_alloc &) {
        return Outcome::no_memory;
    }
}

} // namespace

int script_native_serialize(lua_State *L)
{
    if (lua_gettop(L) != 1)
        return raise(L, "serialize() takes exactly 1 parameter");
    Outcome outcome;
    {
        std::string text;
        outcome = serialize(L, &text);
        if (outcome == Outcome::ok) {
            lua_pushlstring(L, text.data(), text.size());
            return 1;
        }
    }
    switch (outcome) {
    case Outcome::cycle:
        return raise(L, "serialize(): a table contains itself");
    case Outcome::too_deep:
        return raise(L, "serialize(): tables are nested too deeply");
    default:
        vt_set_last_error(VT_ENOMEM, nullptr);
        return push_nil(L);
    }
}

} // namespace vt_script
