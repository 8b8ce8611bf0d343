// Charts for scripts (runtime module luareg_vtcharts): the renderer's
// constants and vtcharts_draw_graph, which draws the chart of a statistics
// file and returns the PNG bytes.
//
// The request table is checked completely before anything with a
// destructor exists, because the interpreter raises its errors with a long
// jump; it is read with raw accesses, so no metamethod of a hostile table
// runs. The chart itself is drawn by the steps statgraph uses.
#include "scripting/charts/stats_chart.h"

#include "scripting/script/script_module.h"

#include <vtux/charts.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

using namespace vt_script;

// Pushes the raw field `name` of the request table (argument 1).
void push_field(lua_State *L, const char *name)
{
    lua_pushstring(L, name);
    lua_rawget(L, 1);
}

// The interval as a whole number 0 to 8; raises otherwise.
int checked_interval(lua_State *L)
{
    push_field(L, "interval");
    const bool number = lua_type(L, -1) == LUA_TNUMBER;
    const double value = number ? std::trunc(lua_tonumber(L, -1)) : -1;
    lua_pop(L, 1);
    if (!(value >= INTERVAL_TYPE_1HOUR && value <= INTERVAL_TYPE_3YEARS))
        return raise(L, "invalid interval specified");
    return static_cast<int>(value);
}

void check_text(lua_State *L, const char *name, const char *error)
{
    push_field(L, name);
    const bool text = lua_isstring(L, -1) != 0;
    lua_pop(L, 1);
    if (!text)
        raise(L, error);
}

// Counts the entries of a list of texts; raises when it is not one.
int checked_list(lua_State *L, const char *name, const char *error)
{
    push_field(L, name);
    if (!lua_istable(L, -1))
        return raise(L, error);
    int count = 0;
    lua_pushnil(L);
    while (lua_next(L, -2) != 0) {
        if (!lua_isstring(L, -1))
            return raise(L, error);
        lua_pop(L, 1);
        count++;
    }
    lua_pop(L, 1);
    return count;
}

// A size of the request: the given one when above the least, else the least.
int32_t size_field(lua_State *L, const char *name, int32_t least)
{
    push_field(L, name);
    const double value = lua_type(L, -1) == LUA_TNUMBER ? lua_tonumber(L, -1) : 0;
    lua_pop(L, 1);
    if (!(value > least))
        return least;
    return value >= INT32_MAX ? INT32_MAX : static_cast<int32_t>(value);
}

std::string text_field(lua_State *L, const char *name)
{
    push_field(L, name);
    size_t length = 0;
    const char *text = lua_tolstring(L, -1, &length);
    std::string out(text, length);
    lua_pop(L, 1);
    return out;
}

// The texts of a checked list, in table order.
std::vector<std::string> list_field(lua_State *L, const char *name)
{
    std::vector<std::string> out;
    push_field(L, name);
    lua_pushnil(L);
    while (lua_next(L, -2) != 0) {
        size_t length = 0;
        const char *text = lua_tolstring(L, -1, &length); // a value: converting it in place is harmless
        out.emplace_back(text, length);
        lua_pop(L, 1);
    }
    lua_pop(L, 1);
    return out;
}

struct Drawn {
    unsigned char *png = nullptr; // malloc'ed
    size_t length = 0;
};

// Draws the chart of a checked request; on failure sets the last error and
// returns no image. Raises nothing.
Drawn draw(lua_State *L, int interval)
{
    vt::charts::StatsChartRequest request;
    request.interval = interval;
    request.statsfile = text_field(L, "statsfile");
    request.gtitle = text_field(L, "gtitle");
    request.xtitle = text_field(L, "xtitle");
    request.ytitle = text_field(L, "ytitle");
    request.columns = list_field(L, "columns");
    request.titles = list_field(L, "titles");
    request.width = size_field(L, "width", 550);
    request.height = size_field(L, "height", 172);
    const vt::charts::StatsChartResult result = vt::charts::draw_stats_chart(request, "");
    Drawn drawn;
    switch (result.step) {
    case vt::charts::StatsChartStep::done:
        drawn.png = static_cast<unsigned char *>(malloc(result.png.size() ? result.png.size() : 1));
        if (drawn.png == nullptr) {
            vt_set_last_error(VT_ENOMEM, "%s", VT_("Failed to allocate the image"));
            break;
        }
        memcpy(drawn.png, result.png.data(), result.png.size());
        drawn.length = result.png.size();
        break;
    case vt::charts::StatsChartStep::open_failed:
        vt_set_last_error(VT_EFAULT, VT_("Failed to open input file '%s'"), request.statsfile.c_str());
        break;
    case vt::charts::StatsChartStep::read_failed:
        vt_set_last_error(VT_EFAULT, "%s", VT_("Failed to read data from the input file"));
        break;
    case vt::charts::StatsChartStep::image_failed:
        vt_set_last_error(VT_ENOMEM, "%s", VT_("Failed to allocate the image"));
        break;
    case vt::charts::StatsChartStep::write_failed:
        if (result.error == -12)
            vt_set_last_error(VT_ENOMEM, "%s", VT_("Failed to allocate the image"));
        else
            vt_set_last_error(VT_EFAULT, "%s", VT_("Failed to encode the image"));
        break;
    }
    return drawn;
}

// vtcharts_draw_graph(request) -> 0, "image/png", bytes, length; or -1, "",
// a string of one zero byte, 1 with the last error.
int script_draw_graph(lua_State *L)
{
    if (lua_gettop(L) != 1)
        return raise(L, "expected only one parameter");
    if (!lua_istable(L, 1))
        return raise(L, "expected a table as first parameter");
    const int interval = checked_interval(L);
    check_text(L, "statsfile", "'statsfile' should be a string");
    check_text(L, "gtitle", "'gtitle' should be a string");
    check_text(L, "xtitle", "'xtitle' should be a string");
    check_text(L, "ytitle", "'ytitle' should be a string");
    const int columns = checked_list(L, "columns", "'columns' must be a table of strings");
    const int titles = checked_list(L, "titles", "'titles' must be a table of strings");
    if (columns != titles)
        return luaL_error(L, VT_("'columns' (%d) and 'titles' (%d) must have the same number of elements"), columns,
                          titles);

    const Drawn drawn = draw(L, interval);
    if (drawn.png == nullptr) {
        lua_pushinteger(L, -1);
        lua_pushstring(L, "");
        lua_pushlstring(L, "", 1);
        lua_pushinteger(L, 1);
        return 4;
    }
    lua_pushinteger(L, 0);
    lua_pushstring(L, "image/png");
    lua_pushlstring(L, reinterpret_cast<const char *>(drawn.png), drawn.length);
    free(drawn.png);
    lua_pushinteger(L, static_cast<lua_Integer>(drawn.length));
    return 4;
}

struct Constant {
    const char *name;
    uint32_t value;
};

constexpr Constant kConstants[] = {
    {"INTERVAL_TYPE_INVALID", static_cast<uint32_t>(INTERVAL_TYPE_INVALID)},
    {"INTERVAL_TYPE_1HOUR", INTERVAL_TYPE_1HOUR},
    {"INTERVAL_TYPE_6HOURS", INTERVAL_TYPE_6HOURS},
    {"INTERVAL_TYPE_24HOURS", INTERVAL_TYPE_24HOURS},
    {"INTERVAL_TYPE_1WEEK", INTERVAL_TYPE_1WEEK},
    {"INTERVAL_TYPE_1MONTH", INTERVAL_TYPE_1MONTH},
    {"INTERVAL_TYPE_3MONTHS", INTERVAL_TYPE_3MONTHS},
    {"INTERVAL_TYPE_6MONTHS", INTERVAL_TYPE_6MONTHS},
    {"INTERVAL_TYPE_1YEAR", INTERVAL_TYPE_1YEAR},
    {"INTERVAL_TYPE_3YEARS", INTERVAL_TYPE_3YEARS},
    {"STYLE_BOLD", STYLE_BOLD},
    {"STYLE_ALIGN_RIGHT", STYLE_ALIGN_RIGHT},
    {"STYLE_DIR_VERTICAL", STYLE_DIR_VERTICAL},
    {"STYLE_VALIGN_BOTTOM", STYLE_VALIGN_BOTTOM},
    {"STYLE_ROTATION_90", STYLE_ROTATION_90},
    {"STYLE_ROTATION_180", STYLE_ROTATION_180},
    {"STYLE_ROTATION_270", STYLE_ROTATION_270},
    {"GRAPHIC_TYPE_NOFILL", GRAPHIC_TYPE_NOFILL},
    {"GRAPHIC_TYPE_AVERAGE", GRAPHIC_TYPE_AVERAGE},
    {"GRAPHIC_TYPE_MAX", GRAPHIC_TYPE_MAX},
    {"GRAPHIC_TYPE_MIN", GRAPHIC_TYPE_MIN},
    {"GRAPHIC_TYPE_DIFF", GRAPHIC_TYPE_DIFF},
};

} // namespace

extern "C" VT_EXPORT int luareg_vtcharts(lua_State *L)
{
    for (const Constant &c : kConstants)
        script_register_constant(L, c.name, static_cast<int32_t>(c.value));
    return script_register_function(L, "vtcharts_draw_graph", script_draw_graph);
}
