// Text on charts: the built-in 6 x 13 bitmap font and the drawing of one
// text item with its alignment, direction and rotation.
//
// The font is a data file compiled into the library (font6x13.txt); it is
// read into a table of row masks the first time a text is drawn. A font that
// does not read back whole leaves every cell empty rather than half a font.
#include "scripting/charts/chart_internal.h"

#include "core/embed/embedded.h"

#include <array>
#include <cstdlib>
#include <sstream>

extern "C" const vt_embedded_blob vt_chart_font;

namespace vt::charts {

namespace {

constexpr unsigned char kFirstChar = 0x20;
constexpr unsigned char kLastChar = 0x7e;
constexpr size_t kGlyphCount = kLastChar - kFirstChar + 1;

struct FontTable {
    std::array<std::array<uint8_t, kGlyphHeight>, kGlyphCount> rows{};
    std::array<bool, kGlyphCount> present{};
};

// One row of marks as a mask (bit 5 is column 0); false for anything but
// exactly six "#" or "." marks.
bool parse_row(const std::string &line, uint8_t &mask)
{
    if (line.size() != kGlyphWidth)
        return false;
    mask = 0;
    for (int c = 0; c < kGlyphWidth; c++) {
        if (line[c] == '#')
            mask |= static_cast<uint8_t>(1u << (kGlyphWidth - 1 - c));
        else if (line[c] != '.')
            return false;
    }
    return true;
}

// Reads the font's blocks: "glyph <hex code>" and 13 rows each. Lines
// between blocks that are empty or start with "#" are comments.
bool parse_font(const std::string &text, FontTable &table)
{
    std::istringstream in(text);
    std::string line;
    int code = -1;
    int row = kGlyphHeight;
    while (std::getline(in, line)) {
        if (row < kGlyphHeight) {
            if (!parse_row(line, table.rows[code - kFirstChar][row]))
                return false;
            row++;
            continue;
        }
        if (line.empty() || line[0] == '#')
            continue;
        if (line.compare(0, 6, "glyph ") != 0)
            return false;
        char *end = nullptr;
        long value = strtol(line.c_str() + 6, &end, 16);
        if (end == line.c_str() + 6 || (*end != '\0' && *end != ' ') || value < kFirstChar || value > kLastChar ||
            table.present[value - kFirstChar])
            return false;
        code = static_cast<int>(value);
        table.present[code - kFirstChar] = true;
        row = 0;
    }
    return row == kGlyphHeight;
}

const FontTable &font()
{
    static const FontTable table = [] {
        FontTable t;
        std::string text;
        if (!embedded_contents(vt_chart_font, text) || !parse_font(text, t))
            t = FontTable{};
        return t;
    }();
    return table;
}

enum class Turn { none, quarter, half, three_quarters };

Turn turn_of(uint32_t style)
{
    if (style & STYLE_ROTATION_90)
        return Turn::quarter;
    if (style & STYLE_ROTATION_180)
        return Turn::half;
    if (style & STYLE_ROTATION_270)
        return Turn::three_quarters;
    return Turn::none;
}

// Draws one glyph into the cell at (cx, cy), ch rows high.
void draw_glyph(chart_image *image, const uint8_t *rows, Turn turn, bool bold, int32_t cx, int32_t cy, int32_t ch,
                chart_color color)
{
    for (int r = 0; r < kGlyphHeight; r++) {
        for (int c = 0; c < kGlyphWidth; c++) {
            if (!(rows[r] & (1u << (kGlyphWidth - 1 - c))))
                continue;
            int32_t x = 0;
            int32_t y = 0;
            switch (turn) {
            case Turn::none:
                x = c, y = r;
                break;
            case Turn::quarter: // the glyph's top turns to the right
                x = kGlyphHeight - 1 - r, y = c;
                break;
            case Turn::half:
                x = kGlyphWidth - 1 - c, y = kGlyphHeight - 1 - r;
                break;
            case Turn::three_quarters: // the glyph's top turns to the left
                x = r, y = kGlyphWidth - 1 - c;
                break;
            }
            set_pixel(image, cx + x, cy + y, color);
            if (bold && y + 1 < ch)
                set_pixel(image, cx + x, cy + y + 1, color);
        }
    }
}

} // namespace

const uint8_t *glyph(unsigned char c)
{
    if (c < kFirstChar || c > kLastChar || !font().present[c - kFirstChar])
        return nullptr;
    return font().rows[c - kFirstChar].data();
}

int draw_text(chart_image *image, const std::string &text, uint32_t style, int32_t x, int32_t y, chart_color color)
{
    const Turn turn = turn_of(style);
    const bool sideways = turn == Turn::quarter || turn == Turn::three_quarters;
    const int32_t cw = sideways ? kGlyphHeight : kGlyphWidth;
    const int32_t ch = sideways ? kGlyphWidth : kGlyphHeight;
    const bool vertical = style & STYLE_DIR_VERTICAL;
    const bool backwards = style & (STYLE_ALIGN_RIGHT | STYLE_VALIGN_BOTTOM);
    int32_t cx = x;
    int32_t cy = y;
    if (backwards) {
        // The reference point is the end of the text: the first cell lies
        // one cell height to the left of it and one cell width above.
        cx -= ch;
        cy -= cw;
    }
    const int32_t step_x = vertical ? 0 : (backwards ? -cw : cw);
    const int32_t step_y = vertical ? (backwards ? -ch : ch) : 0;
    const size_t n = text.size();
    for (size_t i = 0; i < n; i++) {
        const unsigned char c = static_cast<unsigned char>(style & STYLE_ALIGN_RIGHT ? text[n - 1 - i] : text[i]);
        if (cx < 0 || cy < 0 || cx + cw > image->width || cy + ch > image->height)
            return -22;
        if (const uint8_t *rows = glyph(c))
            draw_glyph(image, rows, turn, style & STYLE_BOLD, cx, cy, ch, color);
        cx += step_x;
        cy += step_y;
    }
    return 0;
}

} // namespace vt::charts
