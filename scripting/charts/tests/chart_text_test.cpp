// Text on charts: the compiled-in font, glyph turns, where each cell of a
// text lands for every alignment and direction, bold, and texts that would
// leave the image.
#include "scripting/charts/chart_internal.h"

#include "scripting/charts/chart_owner.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using vt::charts::draw_text;
using vt::charts::get_pixel;
using vt::charts::glyph;

using Image = vt::chart_image_ptr;

// Makes a fresh in-memory image (no output path) for one drawing. The creation check is an EXPECT
// because ASSERT_* can only be used in functions that return void; if creation fails, the owner
// returned here holds null.
Image blank(int32_t width = 200, int32_t height = 120)
{
    chart_image *image = nullptr;
    EXPECT_EQ(chart_image_create(nullptr, width, height, &image), 0);
    return Image(image);
}

// Neither black nor the white of an empty image, so a pixel of this colour can only come from text
// the test drew.
constexpr chart_color kInk = {10, 20, 30, 255};

// Compares the three colour values only; a difference in alpha goes unnoticed.
bool inked(const chart_image *image, int32_t x, int32_t y)
{
    const chart_color c = get_pixel(image, x, y);
    return c.r == kInk.r && c.g == kInk.g && c.b == kInk.b;
}

// Inked pixels of the whole image, as (x, y) pairs.
std::set<std::pair<int32_t, int32_t>> ink(const chart_image *image)
{
    // A set lets two drawings be compared whatever order their pixels were painted in, and a pixel
    // painted twice counts once.
    std::set<std::pair<int32_t, int32_t>> out;
    for (int32_t y = 0; y < image->height; y++)
        for (int32_t x = 0; x < image->width; x++)
            if (inked(image, x, y))
                out.insert({x, y});
    return out;
}

TEST(ChartFont, EveryPrintableCharacterHasItsOwnGlyphAndNothingElseHasOne)
{
    std::set<std::vector<uint8_t>> shapes;
    for (int c = 0x21; c <= 0x7e; c++) {
        const uint8_t *rows = glyph(static_cast<unsigned char>(c));
        // An ASSERT, since the rows are read through this pointer straight away.
        ASSERT_NE(rows, nullptr) << "character " << c;
        std::vector<uint8_t> shape(rows, rows + vt::charts::kGlyphHeight);
        int pixels = 0;
        for (uint8_t row : shape) {
            // The lowest bit of a row is column 5, the last of the 6-pixel cell. Keeping it clear
            // leaves a gap between neighbouring characters.
            EXPECT_EQ(row & 1u, 0u) << "column 5 stays clear in character " << c;
            pixels += __builtin_popcount(row);
        }
        EXPECT_GT(pixels, 0) << "character " << c;
        // insert() gives false in `second` when an earlier character already had the same rows.
        EXPECT_TRUE(shapes.insert(shape).second) << "character " << c << " looks like another";
    }
    // The space is kept out of the loop because its glyph exists but is blank, which the pixel
    // count there would reject. Blank rows and a null glyph are different answers.
    const uint8_t *space = glyph(' ');
    ASSERT_NE(space, nullptr);
    for (int r = 0; r < vt::charts::kGlyphHeight; r++)
        EXPECT_EQ(space[r], 0);
    for (int c : {0x00, 0x1f, 0x7f, 0x80, 0xff})
        EXPECT_EQ(glyph(static_cast<unsigned char>(c)), nullptr) << c;
}

// "L" is a stroke down column 0 (rows 2 to 10) and a foot along row 10: three
// points of the glyph, and where each lands in the cell for each turn.
TEST(ChartText, GlyphsTurnAsTheirStyleSays)
{
    struct Case {
        uint32_t style;
        int32_t cell_w, cell_h;
        std::pair<int, int> stroke_top, foot_end, empty_corner;
    };
    // With (x, y) a point of the upright 6 x 13 cell, the turns give (12 - y, x) for 90, (5 - x,
    // 12 - y) for 180 and (y, 5 - x) for 270. The stroke's top (0, 2) thus lands on (10, 0), (5,
    // 10) and (2, 5). The quarter turns also swap the cell's width and height.
    const Case cases[] = {
        {0, 6, 13, {0, 2}, {4, 10}, {4, 2}},
        {STYLE_ROTATION_90, 13, 6, {10, 0}, {2, 4}, {10, 4}},
        {STYLE_ROTATION_180, 6, 13, {5, 10}, {1, 2}, {1, 10}},
        {STYLE_ROTATION_270, 13, 6, {2, 5}, {10, 1}, {2, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.style);
        Image image = blank();
        ASSERT_EQ(draw_text(image.get(), "L", c.style, 50, 40, kInk), 0);
        EXPECT_TRUE(inked(image.get(), 50 + c.stroke_top.first, 40 + c.stroke_top.second));
        EXPECT_TRUE(inked(image.get(), 50 + c.foot_end.first, 40 + c.foot_end.second));
        EXPECT_FALSE(inked(image.get(), 50 + c.empty_corner.first, 40 + c.empty_corner.second));
        const auto pixels = ink(image.get());
        // The stroke has 9 pixels (rows 2 to 10) and the foot adds 4 (columns 1 to 4), so a turn
        // that lost or doubled a pixel would change the count.
        EXPECT_EQ(pixels.size(), 13u);
        for (const auto &[x, y] : pixels) {
            EXPECT_GE(x, 50);
            EXPECT_LT(x, 50 + c.cell_w);
            EXPECT_GE(y, 40);
            EXPECT_LT(y, 40 + c.cell_h);
        }
    }
}

// Text "LT" drawn at (100, 50): each character's cell, compared with that
// character drawn alone (same turn, no alignment) at the cell's corner.
TEST(ChartText, CellsFollowAlignmentAndDirection)
{
    struct Cell {
        char c;
        int32_t x, y;
    };
    struct Case {
        const char *name;
        uint32_t style;
        std::vector<Cell> cells;
    };
    const uint32_t r270 = STYLE_ROTATION_270;
    const uint32_t r90 = STYLE_ROTATION_90;
    // Either alignment moves the first cell left by the glyph height and up by its width: upright
    // from (100, 50) to (87, 44), with a 270 turn to (94, 37). The next cell then lies further
    // left, or further up with STYLE_DIR_VERTICAL. Right alignment starts with the last character,
    // so "LT" still reads left to right; bottom alignment starts with the first.
    const Case cases[] = {
        {"rightwards", 0, {{'L', 100, 50}, {'T', 106, 50}}},
        {"downwards", STYLE_DIR_VERTICAL, {{'L', 100, 50}, {'T', 100, 63}}},
        {"right-aligned", STYLE_ALIGN_RIGHT, {{'T', 87, 44}, {'L', 81, 44}}},
        {"bottom-aligned", STYLE_VALIGN_BOTTOM, {{'L', 87, 44}, {'T', 81, 44}}},
        {"right-aligned upwards", STYLE_ALIGN_RIGHT | STYLE_DIR_VERTICAL, {{'T', 87, 44}, {'L', 87, 31}}},
        {"bottom-aligned upwards", STYLE_VALIGN_BOTTOM | STYLE_DIR_VERTICAL, {{'L', 87, 44}, {'T', 87, 31}}},
        {"turned rightwards", r90, {{'L', 100, 50}, {'T', 113, 50}}},
        {"turned downwards", r90 | STYLE_DIR_VERTICAL, {{'L', 100, 50}, {'T', 100, 56}}},
        {"turned bottom-aligned upwards", r270 | STYLE_DIR_VERTICAL | STYLE_VALIGN_BOTTOM,
         {{'L', 94, 37}, {'T', 94, 31}}},
        {"turned right-aligned", r270 | STYLE_ALIGN_RIGHT, {{'T', 94, 37}, {'L', 81, 37}}},
        {"half turn right-aligned", STYLE_ROTATION_180 | STYLE_ALIGN_RIGHT, {{'T', 87, 44}, {'L', 81, 44}}},
    };
    // Only the turn is kept for the single characters. Alignment would shift them again, while the
    // table already gives each cell's top left corner.
    const uint32_t turns = STYLE_ROTATION_90 | STYLE_ROTATION_180 | STYLE_ROTATION_270;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Image image = blank();
        ASSERT_EQ(draw_text(image.get(), "LT", c.style, 100, 50, kInk), 0);
        std::set<std::pair<int32_t, int32_t>> want;
        for (const Cell &cell : c.cells) {
            Image alone = blank();
            ASSERT_EQ(draw_text(alone.get(), std::string(1, cell.c), c.style & turns, cell.x, cell.y, kInk), 0);
            const auto pixels = ink(alone.get());
            // Without this, a text that drew nothing would match an expectation that is empty as
            // well.
            ASSERT_FALSE(pixels.empty());
            want.insert(pixels.begin(), pixels.end());
        }
        EXPECT_EQ(ink(image.get()), want);
    }
}

TEST(ChartText, BoldSetsThePixelBelowInsideTheCell)
{
    Image plain = blank();
    Image bold = blank();
    ASSERT_EQ(draw_text(plain.get(), "Lg", 0, 20, 30, kInk), 0);
    ASSERT_EQ(draw_text(bold.get(), "Lg", STYLE_BOLD, 20, 30, kInk), 0);
    std::set<std::pair<int32_t, int32_t>> want;
    for (const auto &[x, y] : ink(plain.get())) {
        want.insert({x, y});
        // The cell covers rows 30 to 42, so a pixel on row 42 gets no copy on row 43.
        if (y + 1 < 30 + 13)
            want.insert({x, y + 1});
    }
    EXPECT_EQ(ink(bold.get()), want);
    // The descender of "g" reaches the cell's last row; nothing spills below.
    for (int32_t x = 20; x < 32; x++)
        EXPECT_FALSE(inked(bold.get(), x, 43));
}

TEST(ChartText, CharactersWithoutAGlyphLeaveTheirCellEmpty)
{
    Image image = blank();
    // The four cells start at x = 10, 16, 22 and 28. The characters without a glyph take up the
    // first and third, so the two L's belong at 16 and 28, and the call still succeeds.
    ASSERT_EQ(draw_text(image.get(), "\x01" "L\x7f" "L", 0, 10, 10, kInk), 0);
    Image want = blank();
    ASSERT_EQ(draw_text(want.get(), "L", 0, 16, 10, kInk), 0);
    ASSERT_EQ(draw_text(want.get(), "L", 0, 28, 10, kInk), 0);
    EXPECT_EQ(ink(image.get()), ink(want.get()));
}

// A cell leaving the 200 x 120 image ends the text with -22; the cells
// before it stay drawn and nothing lands outside.
TEST(ChartText, ACellOutsideTheImageEndsTheText)
{
    struct Case {
        const char *text;
        uint32_t style;
        int32_t x, y;
        int rc;
        size_t cells_drawn;
    };
    // The pairs sit on either side of an edge. Two upright cells from x = 188 end exactly at 200,
    // while from 189 the second would end at 201. Right-aligned from x = 19 the cells start at 6
    // and 0, from 18 at 5 and -1. Three cells downwards from y = 81 end at 120.
    const Case cases[] = {
        {"L", 0, 194, 107, 0, 1},
        {"LL", 0, 188, 0, 0, 2},
        {"LL", 0, 189, 0, -22, 1},
        {"L", 0, -1, 0, -22, 0},
        {"L", 0, 0, 108, -22, 0},
        {"LL", STYLE_ALIGN_RIGHT, 19, 6, 0, 2},
        {"LL", STYLE_ALIGN_RIGHT, 18, 6, -22, 1},
        {"LL", STYLE_ALIGN_RIGHT, 19, 5, -22, 0},
        {"LLL", STYLE_DIR_VERTICAL, 0, 81, 0, 3},
        {"LLL", STYLE_DIR_VERTICAL, 0, 82, -22, 2},
        {"LL", STYLE_ROTATION_90, 174, 0, 0, 2},
        {"LL", STYLE_ROTATION_90, 175, 0, -22, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.text) + " at " + std::to_string(c.x) + "," + std::to_string(c.y));
        Image image = blank();
        EXPECT_EQ(draw_text(image.get(), c.text, c.style, c.x, c.y, kInk), c.rc);
        // An "L" has 13 pixels in any turn, so the ink count tells how many whole cells were
        // drawn.
        EXPECT_EQ(ink(image.get()).size(), 13 * c.cells_drawn);
    }
}

} // namespace
