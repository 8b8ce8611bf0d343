// The chart renderer through its C calls: what a decoded PNG shows (sizes,
// series areas and lines, the value mapping, frame and labels), resampling,
// time labels, colours and intervals, and the calls' errors.
#include "scripting/charts/chart_internal.h"

#include "scripting/charts/chart_owner.h"

#include <vt_test/png_pixels.h>
#include <vt_test/temp_install.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace {

using vt_test::PngPixels;
using vt_test::Rgba;

using Image = vt::chart_image_ptr;

constexpr Rgba kWhite = {255, 255, 255, 255};
constexpr Rgba kBlack = {0, 0, 0, 255};
constexpr Rgba kRed = {255, 0, 0, 255};
constexpr Rgba kDarkRed = {195, 0, 0, 255};
constexpr Rgba kGreen = {0, 255, 0, 255};
constexpr Rgba kGrey = {180, 180, 180, 255};
constexpr chart_color kRedSeries = {255, 0, 0, 255};
constexpr chart_color kGreenSeries = {0, 255, 0, 255};

// The layout the chart tool uses: 550 x 172, margins 75, 13, 60 and 25, so
// the plot has 462 columns and 87 rows above the x axis at y = 112.
constexpr int32_t kLeft = 75, kRight = 537, kTop = 25, kBottom = 112, kColumns = 462, kRows = 87;

Image tool_layout(uint32_t flags = 0, int32_t height = 172)
{
    chart_image *image = nullptr;
    EXPECT_EQ(chart_image_create(nullptr, 550, height, &image), 0);
    if (image != nullptr) {
        image->margin_left = 75;
        image->margin_right = 13;
        image->margin_bottom = 60;
        image->margin_top = 25;
        image->flags = flags;
    }
    return Image(image);
}

void add(chart_image *image, const std::vector<int64_t> &samples, chart_color color, const char *title = "s")
{
    ASSERT_EQ(chart_add_series(image, title, samples.data(), static_cast<uint32_t>(samples.size()), color), 0);
}

PngPixels png_of(chart_image *image)
{
    unsigned char *bytes = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(chart_write_png_memory(image, &bytes, &length), 0);
    std::string data(reinterpret_cast<char *>(bytes), length);
    free(bytes);
    PngPixels png = vt_test::decode_png(data);
    EXPECT_TRUE(png.ok());
    EXPECT_EQ(png.stored_format, static_cast<uint32_t>(PNG_FORMAT_RGBA));
    return png;
}

// The pixels of a rectangle, row by row.
std::vector<Rgba> block(const PngPixels &png, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h)
{
    std::vector<Rgba> out;
    for (uint32_t y = y0; y < y0 + h; y++)
        for (uint32_t x = x0; x < x0 + w; x++)
            out.push_back(png.at(x, y));
    return out;
}

bool has(const std::vector<Rgba> &pixels, Rgba colour)
{
    for (const Rgba &p : pixels)
        if (p == colour)
            return true;
    return false;
}

// A right-aligned value label at the y axis: up to 8 cells left of x = 68,
// centred on its row.
std::vector<Rgba> value_label_block(const PngPixels &png, uint32_t row)
{
    return block(png, kLeft - 13 - 6 * 7, row - 6, 6 * 8, 13);
}

TEST(ChartRender, ImageIsEightBitRgbaOfItsSizeOnWhite)
{
    Image image = tool_layout();
    const PngPixels png = png_of(image.get());
    EXPECT_EQ(png.width, 550u);
    EXPECT_EQ(png.height, 172u);
    EXPECT_EQ(png.at(549, 0), kWhite);
    EXPECT_EQ(png.at(300, 60), kWhite); // inside the plot, off the grid
}

// Legend entries are 6 pixels per character of the longer of title and
// "M:" text, plus 12; a row ends at x = 550 - 13 - 10.
TEST(ChartRender, EachExtraLegendRowAdds39Rows)
{
    struct Case {
        int series;
        size_t title_length;
        int32_t height;
    };
    const Case cases[] = {{1, 5, 172}, {2, 40, 172}, {3, 40, 211}, {5, 40, 250}, {16, 3, 172}, {16, 20, 289}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.series) + " series, titles of " + std::to_string(c.title_length));
        Image image = tool_layout();
        const std::string title(c.title_length, 'x');
        for (int i = 0; i < c.series; i++)
            add(image.get(), {1, 2, 3}, kRedSeries, title.c_str());
        const PngPixels png = png_of(image.get());
        EXPECT_EQ(png.height, static_cast<uint32_t>(c.height));
        EXPECT_EQ(image->height, c.height);
        // The plot stays where it was: the x axis is still at y = 112.
        EXPECT_EQ(png.at(kLeft + 3, kBottom), kBlack);
    }
}

// Each legend entry: a 9 x 9 box (black border, series colour inside) 3 rows
// below the entry's top, the title 12 pixels right of it, "M:" 13 and "m:"
// 26 rows above it; the next entry starts 12 pixels after the longer of
// title and "M:" text. Compared with those pieces drawn alone.
TEST(ChartRender, LegendEntriesShowBoxTitleMaximumAndMinimum)
{
    Image image = tool_layout(GRAPHIC_TYPE_NOFILL);
    add(image.get(), {10, 40}, kRedSeries, "ab");
    add(image.get(), {25, 30}, kGreenSeries, "longer title");
    const PngPixels png = png_of(image.get());
    ASSERT_EQ(png.height, 172u);

    Image want = tool_layout();
    struct Entry {
        int32_t x;
        const char *title, *max, *min;
        chart_color colour;
    };
    const int32_t y = 172 - 15;
    // "ab" is shorter than "M:40": the entry is 4 characters wide.
    for (const Entry &e : {Entry{10, "ab", "M:40", "m:10", kRedSeries},
                           Entry{10 + 24 + 12, "longer title", "M:30", "m:25", kGreenSeries}}) {
        for (int32_t i = 0; i < 9; i++)
            for (int32_t j = 0; j < 9; j++)
                vt::charts::set_pixel(want.get(), e.x + i, y + 3 + j,
                                      i == 0 || j == 0 || i == 8 || j == 8 ? vt::charts::kBlack : e.colour);
        ASSERT_EQ(vt::charts::draw_text(want.get(), e.title, 0, e.x + 12, y, vt::charts::kBlack), 0);
        ASSERT_EQ(vt::charts::draw_text(want.get(), e.max, 0, e.x, y - 13, vt::charts::kBlack), 0);
        ASSERT_EQ(vt::charts::draw_text(want.get(), e.min, 0, e.x, y - 26, vt::charts::kBlack), 0);
    }
    // Below the x axis's arrow head and value label only the legend is drawn.
    for (int32_t yy = kBottom + 8; yy < 172; yy++)
        for (int32_t x = 0; x < 550; x++) {
            const chart_color c = vt::charts::get_pixel(want.get(), x, yy);
            ASSERT_EQ(png.at(x, yy), (Rgba{c.r, c.g, c.b, c.a})) << x << "," << yy;
        }
}

// Filled series are painted largest maximum first, whatever order they were
// added in, so each smaller one stays visible over the larger ones.
TEST(ChartRender, SmallerSeriesAreDrawnOverLargerOnes)
{
    constexpr chart_color kBlueSeries = {0, 0, 255, 255};
    Image image = tool_layout();
    add(image.get(), std::vector<int64_t>(12, 10), kRedSeries);
    add(image.get(), std::vector<int64_t>(12, 40), kGreenSeries);
    add(image.get(), std::vector<int64_t>(12, 25), kBlueSeries);
    const PngPixels png = png_of(image.get());
    // M = 40 and m = 10 over 87 rows: 10 on row 1, 25 on row 44, 40 on row 87.
    const uint32_t x = kLeft + 200;
    EXPECT_EQ(png.at(x, kTop), (Rgba{0, 195, 0, 255}));
    EXPECT_EQ(png.at(x, kTop + 1), kGreen);
    EXPECT_EQ(png.at(x, kBottom - 44), (Rgba{0, 0, 195, 255}));
    EXPECT_EQ(png.at(x, kBottom - 43), (Rgba{0, 0, 255, 255}));
    EXPECT_EQ(png.at(x, kBottom - 1), kDarkRed);
}

TEST(ChartRender, ConstantSeriesIsAFilledAreaWithADarkerTop)
{
    Image image = tool_layout();
    add(image.get(), std::vector<int64_t>(12, 50), kRedSeries);
    const PngPixels png = png_of(image.get());
    const uint32_t top = kBottom - 50;
    for (uint32_t x = kLeft + 1; x <= kRight; x++) {
        SCOPED_TRACE(x);
        ASSERT_EQ(png.at(x, top), kDarkRed);
        ASSERT_NE(png.at(x, top - 1), kRed);
        ASSERT_NE(png.at(x, top - 1), kDarkRed);
        for (uint32_t y = top + 1; y < kBottom; y++)
            ASSERT_EQ(png.at(x, y), kRed) << y;
        ASSERT_EQ(png.at(x, kBottom), kBlack);
    }
    // M, m and the middle all read 50.
    const auto m_label = value_label_block(png, kBottom);
    EXPECT_TRUE(has(m_label, kBlack));
    EXPECT_EQ(value_label_block(png, kTop), m_label);
    EXPECT_EQ(value_label_block(png, (kTop + kBottom) / 2), m_label);
}

TEST(ChartRender, ConstantAboveThePlotHeightIsDrawnAtTheTop)
{
    Image image = tool_layout();
    add(image.get(), std::vector<int64_t>(12, 500), kRedSeries);
    const PngPixels png = png_of(image.get());
    EXPECT_EQ(png.at(kLeft + 1, kTop), kDarkRed);
    EXPECT_EQ(png.at(kLeft + 1, kTop + 1), kRed);
}

// All values equal and negative: the value's row would lie below the axis.
TEST(ChartRender, NothingIsDrawnBelowThePlot)
{
    Image image = tool_layout();
    add(image.get(), std::vector<int64_t>(12, -5), kRedSeries);
    const PngPixels png = png_of(image.get());
    for (uint32_t y = kBottom + 1; y < png.height; y++)
        for (uint32_t x = kLeft + 1; x <= kRight; x++) {
            ASSERT_NE(png.at(x, y), kRed) << x << "," << y;
            ASSERT_NE(png.at(x, y), kDarkRed) << x << "," << y;
        }
}

TEST(ChartRender, TwoSeriesAreLinesAtTheirRows)
{
    Image image = tool_layout(GRAPHIC_TYPE_NOFILL);
    add(image.get(), std::vector<int64_t>(12, 10), kRedSeries, "low");
    add(image.get(), std::vector<int64_t>(12, 40), kGreenSeries, "high");
    const PngPixels png = png_of(image.get());
    for (uint32_t x = kLeft + 1; x <= kRight; x++) {
        SCOPED_TRACE(x);
        ASSERT_EQ(png.at(x, kBottom - 1), kRed);   // m maps to row 1
        ASSERT_EQ(png.at(x, kTop), kGreen);        // M maps to the plot height
        ASSERT_NE(png.at(x, kBottom - 5), kRed);   // no area under a line
        ASSERT_NE(png.at(x, kTop + 5), kGreen);
    }
}

// A line joins the rows of neighbouring columns in both columns.
TEST(ChartRender, LinesJoinTheRowsOfNeighbouringColumns)
{
    Image image = tool_layout(GRAPHIC_TYPE_NOFILL);
    std::vector<int64_t> samples(kColumns, 0);
    samples[100] = 87; // one column at the top, every other at row 1
    add(image.get(), samples, kRedSeries);
    const PngPixels png = png_of(image.get());
    const uint32_t x = kLeft + 1 + 100;
    for (uint32_t y = kTop; y < kBottom; y++) {
        EXPECT_EQ(png.at(x, y), kRed) << y;
        EXPECT_EQ(png.at(x + 1, y), kRed) << y;
    }
    EXPECT_NE(png.at(x - 1, kTop + 3), kRed);
    EXPECT_NE(png.at(x + 3, kTop + 3), kRed);
}

// One sample per column: each column's value lands on row
// (v (h - 1) + M - h m) / (M - m), counted up from the x axis.
TEST(ChartRender, RampLandsOnTheMappedRows)
{
    struct Case {
        int64_t first, step;
    };
    for (const Case c : {Case{7, 3}, Case{-1000, 997}, Case{4000000000, -1234567}}) {
        SCOPED_TRACE(c.first);
        Image image = tool_layout();
        std::vector<int64_t> samples(kColumns);
        for (int32_t i = 0; i < kColumns; i++)
            samples[i] = c.first + c.step * i;
        add(image.get(), samples, kRedSeries);
        const PngPixels png = png_of(image.get());
        const int64_t M = std::max(samples.front(), samples.back());
        const int64_t m = std::min(samples.front(), samples.back());
        for (int32_t i = 0; i < kColumns; i++) {
            const __int128 row = (static_cast<__int128>(samples[i]) * (kRows - 1) + M - __int128{kRows} * m) / (M - m);
            if (samples[i] == m) {
                ASSERT_EQ(row, 1);
            }
            if (samples[i] == M) {
                ASSERT_EQ(row, kRows);
            }
            const uint32_t x = kLeft + 1 + i;
            ASSERT_EQ(png.at(x, kBottom - static_cast<uint32_t>(row)), kDarkRed) << "column " << i;
            ASSERT_NE(png.at(x, kBottom - static_cast<uint32_t>(row) - 1), kDarkRed) << "column " << i;
        }
    }
}

TEST(ChartRender, FrameGridAndArrowHeads)
{
    Image image = tool_layout();
    const PngPixels png = png_of(image.get());
    for (uint32_t y = kTop - 10; y <= kBottom; y++)
        EXPECT_EQ(png.at(kLeft, y), kBlack) << "y axis at " << y;
    for (uint32_t x = kLeft; x <= kRight + 5; x++)
        EXPECT_EQ(png.at(x, kBottom), kBlack) << "x axis at " << x;
    for (uint32_t i = 1; i <= 3; i++) {
        EXPECT_EQ(png.at(kLeft - i, kTop - 10 + i), kRed);
        EXPECT_EQ(png.at(kLeft + i, kTop - 10 + i), kRed);
        EXPECT_EQ(png.at(kRight + 5 - i, kBottom - i), kRed);
        EXPECT_EQ(png.at(kRight + 5 - i, kBottom + i), kRed);
    }
    EXPECT_EQ(png.at(kLeft, kTop - 11), kWhite);
    EXPECT_EQ(png.at(kRight + 6, kBottom), kWhite);
    // Dotted grid every 10 pixels, dashed value lines at the top and middle.
    EXPECT_EQ(png.at(kLeft + 10, kBottom - 1), kGrey);
    EXPECT_EQ(png.at(kLeft + 10, kBottom - 2), kWhite);
    EXPECT_EQ(png.at(kLeft + 1, kBottom - 10), kGrey);
    EXPECT_EQ(png.at(kLeft + 2, kBottom - 10), kWhite);
    EXPECT_EQ(png.at(kLeft + 11, kBottom - 11), kWhite);
    const uint32_t middle = (kTop + kBottom) / 2;
    EXPECT_EQ(png.at(kLeft + 3, kTop), kGrey);
    EXPECT_EQ(png.at(kLeft + 4, kTop), kGrey);
    EXPECT_EQ(png.at(kLeft + 5, kTop), kWhite);
    EXPECT_EQ(png.at(kLeft + 4, middle), kGrey);
    EXPECT_EQ(png.at(kLeft + 5, middle), kWhite);
}

// The label is compared with the expected text drawn alone the same way
// into a blank image.
TEST(ChartRender, LargeValuesAreLabelledInUnitsOf1024)
{
    struct Case {
        int64_t value;
        const char *label;
    };
    for (const Case c : {Case{2097152, "2097152"}, Case{2097153, "2048k"}, Case{5000000, "4882k"}}) {
        SCOPED_TRACE(c.value);
        Image image = tool_layout();
        add(image.get(), std::vector<int64_t>(12, c.value), kRedSeries);
        const PngPixels png = png_of(image.get());
        Image alone = tool_layout();
        ASSERT_EQ(vt::charts::draw_text(alone.get(), c.label, STYLE_ALIGN_RIGHT, kLeft, kTop, vt::charts::kBlack), 0);
        int inked = 0;
        for (int32_t y = kTop - 6; y < kTop + 7; y++)
            for (int32_t x = 0; x < kLeft - 6; x++) {
                const chart_color want = vt::charts::get_pixel(alone.get(), x, y);
                inked += want.r == 0;
                ASSERT_EQ(png.at(x, y), (Rgba{want.r, want.g, want.b, want.a})) << x << "," << y;
            }
        EXPECT_GT(inked, 0);
    }
}

// The image's output file holds the same picture as the memory output; a
// file that cannot take it reports the error.
TEST(ChartRender, PngFileOutput)
{
    vt_test::TempInstall dir;
    const std::string path = dir.path("chart.png");
    chart_image *raw = nullptr;
    ASSERT_EQ(chart_image_create(path.c_str(), 550, 172, &raw), 0);
    Image image(raw);
    image->margin_left = 75, image->margin_right = 13, image->margin_bottom = 60, image->margin_top = 25;
    add(image.get(), std::vector<int64_t>(12, 50), kRedSeries);
    ASSERT_EQ(chart_write_png_file(image.get()), 0);
    EXPECT_EQ(chart_write_png_file(image.get()), -22); // the file went with the first write
    const PngPixels from_file = vt_test::decode_png(vt_test::TempInstall::read_file(path));
    ASSERT_TRUE(from_file.ok());
    EXPECT_EQ(from_file.rgba, png_of(image.get()).rgba);

    ASSERT_EQ(chart_image_create("/dev/full", 550, 172, &raw), 0);
    Image full(raw);
    EXPECT_EQ(chart_write_png_file(full.get()), -28);
}

TEST(ChartCalls, ErrorsOfTheCalls)
{
    chart_image *raw = nullptr;
    EXPECT_EQ(chart_image_create(nullptr, 0, 172, &raw), -22);
    EXPECT_EQ(chart_image_create(nullptr, 550, -1, &raw), -22);
    EXPECT_EQ(chart_image_create(nullptr, 100000, 172, &raw), -12);
    EXPECT_EQ(chart_image_create(nullptr, 16384, 16384, &raw), -12);
    EXPECT_EQ(raw, nullptr);
    EXPECT_EQ(chart_image_create("/nonexistent-folder/chart.png", 550, 172, &raw), -2);

    Image image = tool_layout();
    EXPECT_EQ(image->margin_left, 75);
    for (auto set : {chart_set_title, chart_set_xtitle, chart_set_ytitle}) {
        EXPECT_EQ(set(image.get(), ""), -22);
        EXPECT_EQ(set(image.get(), nullptr), -22);
        EXPECT_EQ(set(nullptr, "x"), -22);
        EXPECT_EQ(set(image.get(), "x"), 0);
    }
    const char *labels[] = {"a", nullptr};
    EXPECT_EQ(chart_add_x_labels(image.get(), labels, 0), -22);
    EXPECT_EQ(chart_add_x_labels(image.get(), labels, 2), -22);
    EXPECT_EQ(chart_add_x_labels(image.get(), labels, 1), 0);

    const int64_t one[] = {5};
    EXPECT_EQ(chart_add_series(image.get(), "s", one, 0, kRedSeries), -22);
    EXPECT_EQ(chart_add_series(image.get(), nullptr, one, 1, kRedSeries), -22);
    for (int i = 0; i < CHART_MAX_SERIES; i++)
        EXPECT_EQ(chart_add_series(image.get(), "s", one, 1, kRedSeries), 0);
    EXPECT_EQ(chart_add_series(image.get(), "s", one, 1, kRedSeries), -22);
    EXPECT_EQ(image->series_count, static_cast<uint32_t>(CHART_MAX_SERIES));

    Image diff = tool_layout(GRAPHIC_TYPE_DIFF);
    EXPECT_EQ(chart_add_series(diff.get(), "s", one, 1, kRedSeries), -22); // no step in one reading
    Image no_plot = tool_layout();
    no_plot->margin_left = 300, no_plot->margin_right = 250;
    EXPECT_EQ(chart_add_series(no_plot.get(), "s", one, 1, kRedSeries), -22);

    EXPECT_EQ(chart_write_png_file(image.get()), -22); // a memory image has no file
    EXPECT_EQ(chart_render(nullptr), -22);
}

// Column values through the renderer's resampling, for every aggregate.
TEST(ChartResample, ColumnsAggregateTheirSamples)
{
    struct Case {
        const char *name;
        std::vector<int64_t> samples;
        int32_t columns;
        uint32_t flags;
        std::vector<int64_t> want;
    };
    const Case cases[] = {
        {"mean", {1, 2, 3, 10}, 1, GRAPHIC_TYPE_AVERAGE, {4}},
        {"maximum", {1, 2, 3, 10}, 1, GRAPHIC_TYPE_MAX, {10}},
        {"minimum", {1, 2, 3, 10}, 1, GRAPHIC_TYPE_MIN, {1}},
        {"peak-weighted", {1, 2, 3, 10}, 1, 0, {4}},       // 10 * 114 / 16^2
        {"peak-weighted below the minimum", {9, 10}, 1, 0, {9}},
        {"two aggregate bits are peak-weighted", {1, 2, 3, 10}, 1, GRAPHIC_TYPE_MAX | GRAPHIC_TYPE_MIN, {4}},
        {"zero sum", {0, 0, 0, 0}, 2, 0, {0, 0}},
        {"zero sum of opposite samples", {-5, 5}, 1, 0, {0}},
        {"squares beyond 64 bits", {4000000000, 4000000000}, 1, 0, {4000000000}},
        {"mean of large samples", {INT64_MAX, INT64_MAX}, 1, GRAPHIC_TYPE_AVERAGE, {INT64_MAX}},
        {"column ends at k n / w + 1", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 3, GRAPHIC_TYPE_MAX, {3, 6, 9}},
        {"first sample in the first column", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 3, GRAPHIC_TYPE_MIN, {0, 4, 7}},
        {"samples repeated over columns", {1, 2, 3}, 6, 0, {1, 1, 2, 2, 3, 3}},
        {"one sample per column", {4, 5}, 2, 0, {4, 5}},
        {"increases", {10, 15, 15, 3, 8}, 4, GRAPHIC_TYPE_DIFF, {5, 0, 3, 5}},
        {"increases from or to a zero reading", {0, 7, 9, 0, 4}, 4, GRAPHIC_TYPE_DIFF, {7, 2, 0, 4}},
        {"aggregated increases", {0, 7, 9, 3}, 2, GRAPHIC_TYPE_DIFF | GRAPHIC_TYPE_MAX, {7, 3}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(vt::charts::resample(c.samples.data(), static_cast<uint32_t>(c.samples.size()), c.columns, c.flags),
                  c.want);
    }
}

// Fewer columns than samples: the last column ends at the last sample. The
// samples sit at the end of a larger buffer whose next value would show.
TEST(ChartResample, NeverReadsPastTheSamples)
{
    for (uint32_t n : {13u, 100u, 462u * 3 + 1, 315360u}) {
        for (int32_t columns : {1, 7, 461}) {
            if (static_cast<uint32_t>(columns) >= n)
                continue;
            std::vector<int64_t> buffer(n + 1, 1);
            buffer[n] = 1000000;
            const auto out = vt::charts::resample(buffer.data(), n, columns, GRAPHIC_TYPE_MAX);
            ASSERT_EQ(out.size(), static_cast<size_t>(columns));
            for (int64_t v : out)
                ASSERT_EQ(v, 1) << n << " samples in " << columns << " columns";
        }
    }
}

TEST(ChartRender, IncreasesOfCounterReadings)
{
    Image image = tool_layout(GRAPHIC_TYPE_DIFF);
    add(image.get(), {100, 130, 190, 190, 20}, kRedSeries);
    EXPECT_EQ(image->max, 60);
    EXPECT_EQ(image->min, 0);
    const PngPixels png = png_of(image.get());
    EXPECT_EQ(png.at(kLeft + 1, kBottom - 44), kDarkRed); // 30: (30 * 86 + 60) / 60
    EXPECT_EQ(png.at(kRight, kBottom - 29), kDarkRed);    // 20, the restarted counter
}

class TimeLabels : public ::testing::Test {
protected:
    // Five hours behind UTC all year: the epoch is Wednesday 31 December
    // 1969, 19:00 local time.
    void SetUp() override
    {
        const char *tz = getenv("TZ");
        had_tz_ = tz != nullptr;
        if (had_tz_)
            old_tz_ = tz;
        setenv("TZ", "EST5", 1);
        tzset();
    }
    void TearDown() override
    {
        if (had_tz_)
            setenv("TZ", old_tz_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    bool had_tz_ = false;
    std::string old_tz_;
};

TEST_F(TimeLabels, FormatFollowsTheSpan)
{
    struct Case {
        int64_t start, end;
        uint32_t count;
        std::vector<std::string> want;
    };
    const int64_t t0 = 18000; // 1 January 1970, 00:00 local time (a Thursday)
    const Case cases[] = {
        {t0, t0 + 3600, 4, {"00:00", "00:20", "00:40", "01:00"}},
        {t0, t0 + 86400, 3, {"00:00", "12:00", "00:00"}},
        {t0, t0 + 86401, 2, {"Thu 00:00", "Fri 00:00"}},
        {t0, t0 + 604800, 4, {"Thu 00:00", "Sat 08:00", "Mon 16:00", "Thu 00:00"}},
        {t0, t0 + 604801, 2, {"Jan 1", "Jan 8"}},
        {t0, t0 + 16070400, 2, {"Jan 1", "Jul 6"}},
        {t0, t0 + 16070401, 2, {"Jan 1970", "Jul 1970"}},
        {0, 94608000, 4, {"Dec 1969", "Dec 1970", "Dec 1971", "Dec 1972"}},
        {t0, t0 + 7200, 1, {"00:00"}},
        {t0 + 90, t0 + 90, 2, {"00:01", "00:01"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.end - c.start) + " s in " + std::to_string(c.count));
        char **texts = nullptr;
        ASSERT_EQ(chart_time_labels(c.start, c.end, c.count, &texts), 0);
        std::vector<std::string> got(texts, texts + c.count);
        free(texts);
        EXPECT_EQ(got, c.want);
    }
    char **texts = nullptr;
    EXPECT_EQ(chart_time_labels(t0, t0 + 10, 0, &texts), -22);
    EXPECT_EQ(chart_time_labels(t0, t0 - 1, 4, &texts), -22);
    EXPECT_EQ(texts, nullptr);
}

TEST(ChartColours, HuesAtFullSaturationAndValue)
{
    struct Case {
        int32_t hue;
        uint8_t r, g, b;
    };
    const Case cases[] = {
        {0, 255, 0, 0},     {30, 255, 127, 0},  {60, 255, 255, 0},  {90, 127, 255, 0},
        {120, 0, 255, 0},   {180, 0, 255, 255}, {240, 0, 0, 255},   {300, 255, 0, 255},
        {330, 255, 0, 127}, {360, 255, 0, 0},   {480, 0, 255, 0},   {-120, 0, 0, 255},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.hue);
        chart_color colour = {1, 2, 3, 7};
        chart_hue_to_rgb(c.hue, &colour);
        EXPECT_EQ(colour.r, c.r);
        EXPECT_EQ(colour.g, c.g);
        EXPECT_EQ(colour.b, c.b);
        EXPECT_EQ(colour.a, 7); // alpha is the caller's
    }
}

TEST(ChartIntervals, NamesAndLengths)
{
    struct Case {
        const char *name;
        int type;
        uint32_t seconds;
    };
    const Case cases[] = {
        {"1_hour", INTERVAL_TYPE_1HOUR, 3600},          {"6_hours", INTERVAL_TYPE_6HOURS, 21600},
        {"24_hours", INTERVAL_TYPE_24HOURS, 86400},     {"1_week", INTERVAL_TYPE_1WEEK, 604800},
        {"1_month", INTERVAL_TYPE_1MONTH, 2592000},     {"3_months", INTERVAL_TYPE_3MONTHS, 7776000},
        {"6_months", INTERVAL_TYPE_6MONTHS, 15552000},  {"1_year", INTERVAL_TYPE_1YEAR, 31536000},
        {"3_years", INTERVAL_TYPE_3YEARS, 94608000},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(chart_interval_from_name(c.name), c.type) << c.name;
        EXPECT_EQ(chart_interval_seconds(c.type), c.seconds) << c.name;
    }
    for (const char *name : {"", "1_Hour", "1_hour ", "2_hours", "24_hour"})
        EXPECT_EQ(chart_interval_from_name(name), INTERVAL_TYPE_INVALID) << name;
    EXPECT_EQ(chart_interval_from_name(nullptr), INTERVAL_TYPE_INVALID);
    EXPECT_EQ(chart_interval_seconds(INTERVAL_TYPE_INVALID), 0u);
    EXPECT_EQ(chart_interval_seconds(9), 0u);
}

} // namespace
