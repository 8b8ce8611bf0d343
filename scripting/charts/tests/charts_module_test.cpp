// The chart script module through a real host: its constants, the results
// of vtcharts_draw_graph (the PNG decoded and looked at), its failures with
// the last error, and the script errors of bad requests.
#include "scripting/script/tests/script_fixture.h"

#include <vtux/charts.h>

#include <vt_test/descriptors.h>
#include <vt_test/png_pixels.h>
#include <vt_test/stats_file.h>

#include <string>

using script_test::EvalCase;
using script_test::ScriptTest;

namespace {

// Loads the chart module into the script host and gives scripts a small statistics file to draw.
// Its 12 rows of mails = 40 and spam = 7 fill the one-hour window exactly (3600 / 300), so no zero
// rows mix into the chart. Tests build a request table with the script function request(), pass it
// to draw(), and then look at the results through eval() or drawn_png(), which read the globals
// that draw() left in the same script state.
class ChartsModule : public ScriptTest {
public:
    void SetUp() override
    {
        ScriptTest::SetUp();
        vtscript_register_runtime_module(host_, "vtcharts", "luareg_vtcharts");
        ASSERT_EQ(exec("uses('vtcharts')"), "");
        stats_ = install_->path("var/stats/chart.stats");
        install_->write_file("var/stats/.keep", "");
        ASSERT_TRUE(vt_test::write_stats_file(stats_, {"mails", "spam"}, std::vector<std::vector<uint32_t>>(12, {40, 7})));
        lua_pushstring(host_->state, stats_.c_str());
        lua_setglobal(host_->state, "stats");
        // Each entry of `changes` replaces the default of that name as a whole. A field cannot be
        // removed this way, since a Lua table holds no nil values for pairs() to visit; a test
        // that needs a field missing writes its own table. Changing `columns` alone leaves one
        // title.
        ASSERT_EQ(exec("function request(changes) "
                       "  local r = {interval = INTERVAL_TYPE_1HOUR, statsfile = stats, gtitle = 'G', xtitle = 'X', "
                       "             ytitle = 'Y', columns = {'mails'}, titles = {'Mails'}} "
                       "  for k, v in pairs(changes or {}) do r[k] = v end "
                       "  return r "
                       "end"),
                  "");
    }

    // Runs vtcharts_draw_graph on `request` and keeps its four results in
    // globals rc, kind, png and length.
    std::string draw(const std::string &request)
    {
        // If the call raises an error, the assignment never happens and the globals keep the
        // values of an earlier draw, so callers check for an empty result first.
        return exec("rc, kind, png, length = vtcharts_draw_graph(" + request + ")");
    }

    vt_test::PngPixels drawn_png()
    {
        lua_getglobal(host_->state, "png");
        size_t n = 0;
        const char *bytes = lua_tolstring(host_->state, -1, &n);
        // The length is passed along because PNG data contains zero bytes. The copy is made before
        // the pop, as Lua may free the string once it is off the stack. A value that is not a
        // string gives empty data.
        std::string data(bytes != nullptr ? bytes : "", bytes != nullptr ? n : 0);
        lua_pop(host_->state, 1);
        return vt_test::decode_png(data);
    }

    std::string stats_;
};

// Code of the core library may open the module on a state directly.
TEST(ChartsModuleInit, DirectInitRegistersTheModule)
{
    // Uses a bare host instead of the fixture, so that neither the registration nor uses() can
    // have loaded the module beforehand.
    vtscript_ctx *host = vtscript_create();
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(luareg_vtcharts(host->state), 0);
    lua_getglobal(host->state, "vtcharts_draw_graph");
    EXPECT_TRUE(lua_isfunction(host->state, -1));
    lua_getglobal(host->state, "INTERVAL_TYPE_3YEARS");
    EXPECT_EQ(lua_tointeger(host->state, -1), 8);
    // Removes the two globals pushed above, leaving the stack as the module's start left it.
    lua_pop(host->state, 2);
    vtscript_destroy(host);
}

TEST_F(ChartsModule, ConstantsAsScriptsSeeThem)
{
    // -2147483648 is bit 31 alone read as a signed 32-bit number, which is how scripts see
    // STYLE_BOLD and GRAPHIC_TYPE_DIFF.
    const EvalCase cases[] = {
        {"INTERVAL_TYPE_INVALID, INTERVAL_TYPE_1HOUR, INTERVAL_TYPE_24HOURS, INTERVAL_TYPE_3YEARS", "-1,0,2,8"},
        {"INTERVAL_TYPE_6HOURS, INTERVAL_TYPE_1WEEK, INTERVAL_TYPE_1MONTH", "1,3,4"},
        {"INTERVAL_TYPE_3MONTHS, INTERVAL_TYPE_6MONTHS, INTERVAL_TYPE_1YEAR", "5,6,7"},
        {"STYLE_BOLD, STYLE_ALIGN_RIGHT, STYLE_DIR_VERTICAL, STYLE_VALIGN_BOTTOM", "-2147483648,1,2,4"},
        {"STYLE_ROTATION_90, STYLE_ROTATION_180, STYLE_ROTATION_270", "16,32,64"},
        {"GRAPHIC_TYPE_NOFILL, GRAPHIC_TYPE_AVERAGE, GRAPHIC_TYPE_MAX, GRAPHIC_TYPE_MIN", "1,2,4,8"},
        {"GRAPHIC_TYPE_DIFF", "-2147483648"},
    };
    for (const EvalCase &c : cases)
        EXPECT_EQ(eval(c.code), c.expected) << c.code;
}

// Sizes below the least give the least; the chart is the tool's: a filled
// red area 40 rows above the x axis.
TEST_F(ChartsModule, DrawsThePngOfTheRequest)
{
    struct Case {
        const char *size;
        uint32_t width, height;
    };
    // A size that is too small, missing or not a number ends up as 550 x 172; only the 600 x 240
    // request exceeds that.
    const Case cases[] = {{"", 550, 172},
                          {"width = 400, height = 0", 550, 172},
                          {"width = 550, height = 172", 550, 172},
                          {"width = 600, height = 240", 600, 240},
                          {"width = 'wide', height = {}", 550, 172}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        ASSERT_EQ(draw(std::string("request{") + c.size + "}"), "");
        EXPECT_EQ(eval("rc, kind, #png == length"), "0,image/png,true");
        const vt_test::PngPixels png = drawn_png();
        ASSERT_TRUE(png.ok());
        EXPECT_EQ(png.width, c.width);
        EXPECT_EQ(png.height, c.height);
        // The bottom margin is 60, so the axis is at y = 112 for a height of 172 and at 180 for
        // 240. A constant 40 is drawn 40 rows high with a darker top row. The left margin of 75
        // makes x = 76 the first plot column, and width - 13 is the last.
        const uint32_t axis = c.height - 60;
        EXPECT_EQ(png.at(76, axis - 40), (vt_test::Rgba{195, 0, 0, 255}));
        EXPECT_EQ(png.at(c.width - 13, axis - 1), (vt_test::Rgba{255, 0, 0, 255}));
    }
    // Two columns: lines of hues 0 and 120.
    ASSERT_EQ(draw("request{columns = {'mails', 'spam'}, titles = {'M', 'S'}}"), "");
    // Over both series the maximum 40 maps to the top plot row, y = 25, and the minimum 7 to the
    // row just above the axis, y = 111. The hues are 0 and 360 / 3 = 120, red and green.
    const vt_test::PngPixels png = drawn_png();
    ASSERT_TRUE(png.ok());
    EXPECT_EQ(png.at(200, 25), (vt_test::Rgba{255, 0, 0, 255}));
    EXPECT_EQ(png.at(200, 111), (vt_test::Rgba{0, 255, 0, 255}));
}

TEST_F(ChartsModule, FailuresGiveTheFailureResultsAndTheLastError)
{
    // This file exists but holds no statistics, and it must fail just like the missing one: both
    // stop at the open step, with the path in the message.
    install_->write_file("var/stats/bad.stats", std::string(1500, 'x'));
    for (const std::string &path : {install_->path("var/stats/none.stats"), install_->path("var/stats/bad.stats")}) {
        SCOPED_TRACE(path);
        ASSERT_EQ(draw("request{statsfile = '" + path + "'}"), "");
        EXPECT_EQ(eval("rc, kind, png == '\\0', length"), "-1,,true,1");
        EXPECT_EQ(*__debug_get_error(), VT_EFAULT);
        EXPECT_EQ(std::string(__debug_get_errstr(VT_EFAULT)), "Failed to open input file '" + path + "'");
    }
    // Here the file opens and its rows are read; the image is what cannot be made. The last error
    // therefore differs from that of a failed open.
    ASSERT_EQ(draw("request{width = 100000}"), "");
    EXPECT_EQ(eval("rc, length"), "-1,1");
    EXPECT_EQ(*__debug_get_error(), VT_ENOMEM);
    EXPECT_EQ(std::string(__debug_get_errstr(VT_ENOMEM)), "Failed to allocate the image");
}

// Whatever the outcome after the file was opened, no descriptor of it stays.
TEST_F(ChartsModule, TheStatisticsFileIsClosedOnEveryReturn)
{
    // These leave the drawing at different points: after a finished chart, with no columns, with a
    // three-year window of 315360 rows over a 12-row file, and at the image step with the file
    // already open.
    const char *requests[] = {
        "request{}",
        "request{columns = {}, titles = {}}",
        "request{interval = INTERVAL_TYPE_3YEARS, columns = {'mails', 'spam'}, titles = {'M', 'S'}}",
        "request{width = 100000}",
    };
    for (const char *r : requests) {
        SCOPED_TRACE(r);
        ASSERT_EQ(draw(r), "");
        // Looks through the open descriptors after each draw, so a leak is reported under the
        // request that caused it.
        for (const auto &[fd, target] : vt_test::descriptor_targets())
            EXPECT_NE(target, stats_) << "descriptor " << fd;
    }
    EXPECT_EQ(eval("rc"), "-1"); // the last one opened the file and failed
}

TEST_F(ChartsModule, BadRequestsRaiseScriptErrors)
{
    // pcall turns the raised error into false and its message. The intervals 9 and -1 lie just
    // outside 0 to 8, and '2' shows that a numeric string is not converted. In the last case an
    // __index function would raise 'ran' if it were called; getting the interval message instead
    // shows that fields are read without metamethods.
    const EvalCase cases[] = {
        {"pcall(vtcharts_draw_graph)", "false,expected only one parameter"},
        {"pcall(vtcharts_draw_graph, request(), 2)", "false,expected only one parameter"},
        {"pcall(vtcharts_draw_graph, 'table')", "false,expected a table as first parameter"},
        {"pcall(vtcharts_draw_graph, request{interval = 9})", "false,invalid interval specified"},
        {"pcall(vtcharts_draw_graph, request{interval = -1})", "false,invalid interval specified"},
        {"pcall(vtcharts_draw_graph, request{interval = '2'})", "false,invalid interval specified"},
        {"pcall(vtcharts_draw_graph, {statsfile = stats})", "false,invalid interval specified"},
        {"pcall(vtcharts_draw_graph, request{statsfile = {}})", "false,'statsfile' should be a string"},
        {"pcall(vtcharts_draw_graph, request{gtitle = true})", "false,'gtitle' should be a string"},
        {"pcall(vtcharts_draw_graph, request{xtitle = print})", "false,'xtitle' should be a string"},
        {"pcall(vtcharts_draw_graph, request{ytitle = {}})", "false,'ytitle' should be a string"},
        {"pcall(vtcharts_draw_graph, request{columns = 'mails'})", "false,'columns' must be a table of strings"},
        {"pcall(vtcharts_draw_graph, request{columns = {'mails', {}}})", "false,'columns' must be a table of strings"},
        {"pcall(vtcharts_draw_graph, request{titles = {x = false}})", "false,'titles' must be a table of strings"},
        {"pcall(vtcharts_draw_graph, request{columns = {'mails', 'spam'}})",
         "false,'columns' (2) and 'titles' (1) must have the same number of elements"},
        {"pcall(vtcharts_draw_graph, setmetatable({}, {__index = function() error('ran') end}))",
         "false,invalid interval specified"},
    };
    for (const EvalCase &c : cases)
        EXPECT_EQ(eval(c.code), c.expected) << c.code;
}

} // namespace
