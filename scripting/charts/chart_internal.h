// What the chart renderer's files share: the image's private state, pixel
// and line drawing, the font and text drawing, and the resampling of a
// series onto the plot's columns.
#pragma once

#include <vtux/charts.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct chart_text_item {
    std::string text;
    uint32_t style;
    int32_t x;
    int32_t y;
    chart_color color;
};

struct chart_series {
    std::string title;
    std::vector<int64_t> values; // one per plot column
    int64_t max;
    int64_t min;
    chart_color color;
};

struct chart_image_data {
    std::vector<uint8_t> pixels; // rows of width x RGBA, top row first
    std::vector<chart_text_item> texts;
    std::vector<chart_series> series;
    FILE *file = nullptr; // the output file until it is written
    std::string path;
    bool rendered = false;
};

namespace vt::charts {

constexpr int kGlyphWidth = 6;
constexpr int kGlyphHeight = 13;
constexpr chart_color kBlack = {0, 0, 0, 255};

// Sets one pixel; coordinates outside the matrix are ignored.
void set_pixel(chart_image *image, int32_t x, int32_t y, chart_color color);
// Colour of a pixel inside the matrix.
chart_color get_pixel(const chart_image *image, int32_t x, int32_t y);
// Draws the line between two points; with period p >= 2 every p-th pixel is
// left out (counting from the first point).
void draw_line(chart_image *image, int32_t x0, int32_t y0, int32_t x1, int32_t y1, chart_color color,
               int period);

// The 13 row masks of a character's glyph (bit 5 - column = pixel set),
// or nullptr for a character without one.
const uint8_t *glyph(unsigned char c);
// Draws one text with its style at (x, y). 0, or -22 when a cell would
// leave the image (the cells before it stay drawn).
int draw_text(chart_image *image, const std::string &text, uint32_t style, int32_t x, int32_t y,
              chart_color color);

// One value per plot column (width columns) for n samples under the graph
// flags; empty when there is nothing to resample.
std::vector<int64_t> resample(const int64_t *samples, uint32_t n, int32_t width, uint32_t flags);

} // namespace vt::charts
