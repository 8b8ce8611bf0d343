// Painting a chart and writing it as PNG.
//
// chart_render paints once, in a fixed order: the queued texts, then the
// grid, value lines, axes and value labels, then the legend (which may add
// rows at the bottom), then the series, largest maximum first, so that the
// smaller ones stay visible over the larger. The plot's geometry is taken
// before the legend grows the image, so the series stay on their axes.
// Every pixel goes through set_pixel, which ignores what lies outside the
// matrix; value rows are kept between the plot's bottom edge and its top.
//
// The PNG is 8-bit RGBA without interlacing, written by libpng into the
// image's file or into a growable memory VFILE. libpng reports errors by a
// long jump; the function that runs under it holds only plain values.
#include "scripting/charts/chart_internal.h"

#include "scripting/vfile/vfile_owner.h"

#include <vtux/vfile.h>

#include <png.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <csetjmp>
#include <cstdlib>
#include <memory>
#include <numeric>

namespace vt::charts {

void set_pixel(chart_image *image, int32_t x, int32_t y, chart_color color)
{
    if (x < 0 || y < 0 || x >= image->width || y >= image->height)
        return;
    uint8_t *p = image->data->pixels.data() + (static_cast<size_t>(y) * image->width + x) * 4;
    p[0] = color.r;
    p[1] = color.g;
    p[2] = color.b;
    p[3] = color.a;
}

chart_color get_pixel(const chart_image *image, int32_t x, int32_t y)
{
    const uint8_t *p = image->data->pixels.data() + (static_cast<size_t>(y) * image->width + x) * 4;
    return {p[0], p[1], p[2], p[3]};
}

void draw_line(chart_image *image, int32_t x0, int32_t y0, int32_t x1, int32_t y1, chart_color color, int period)
{
    const int64_t dx = int64_t{x1} - x0;
    const int64_t dy = int64_t{y1} - y0;
    const bool along_x = std::llabs(dx) >= std::llabs(dy);
    const int64_t length = along_x ? std::llabs(dx) : std::llabs(dy);
    for (int64_t i = 0; i <= length; i++) {
        if (period >= 2 && (i + 1) % period == 0)
            continue;
        int64_t x = x0;
        int64_t y = y0;
        if (along_x) {
            x = x0 + (dx < 0 ? -i : i);
            if (dx != 0)
                y = y0 + (x - x0) * dy / dx;
        } else {
            y = y0 + (dy < 0 ? -i : i);
            x = x0 + (y - y0) * dx / dy;
        }
        set_pixel(image, static_cast<int32_t>(x), static_cast<int32_t>(y), color);
    }
}

namespace {

constexpr chart_color kGrey = {180, 180, 180, 255};
constexpr chart_color kRed = {255, 0, 0, 255};
constexpr int32_t kLegendRow = 39;
// Values from here on are labelled in units of 1024.
constexpr int64_t kKiloLabelFrom = 2097153;

// Where the plot lies, fixed for the whole of one rendering.
struct Plot {
    int32_t left;
    int32_t right;  // x of the right edge
    int32_t top;
    int32_t bottom; // y of the bottom edge (the x axis)
    int32_t width;  // columns
    int32_t height; // rows above the bottom edge
};

// Maps values onto rows above the plot's bottom edge: m to 1 and M to the
// plot height, exactly (one integer division), or every value to
// min(m, height) when all are equal. Never below the edge or above the top.
class ValueRows {
public:
    ValueRows(int64_t max, int64_t min, int32_t height) : max_(max), min_(min), height_(height) {}
    int32_t operator()(int64_t v) const
    {
        __int128 row = 0;
        if (max_ == min_) {
            row = std::min<int64_t>(min_, height_);
        } else {
            const __int128 span = static_cast<__int128>(max_) - min_;
            row = (static_cast<__int128>(v) * (height_ - 1) + max_ - static_cast<__int128>(height_) * min_) / span;
        }
        return static_cast<int32_t>(std::clamp<__int128>(row, 0, height_));
    }

private:
    int64_t max_;
    int64_t min_;
    int32_t height_;
};

std::string value_label(int64_t v)
{
    char text[32];
    if (v >= kKiloLabelFrom)
        snprintf(text, sizeof text, "%" PRId64 "k", v / 1024);
    else
        snprintf(text, sizeof text, "%" PRId64, v);
    return text;
}

void draw_frame(chart_image *image, const Plot &p, int64_t max, int64_t min)
{
    const int32_t middle = (p.top + p.bottom) / 2;
    for (int32_t x = p.left + 10; x < p.right; x += 10)
        draw_line(image, x, p.bottom - 1, x, p.top, kGrey, 2);
    for (int32_t y = p.bottom - 10; y > p.top; y -= 10)
        draw_line(image, p.left + 1, y, p.right, y, kGrey, 2);
    draw_line(image, p.left, p.top, p.right, p.top, kGrey, 3);
    draw_line(image, p.left, middle, p.right, middle, kGrey, 3);

    const int32_t y_tip = p.top - 10;
    const int32_t x_tip = p.right + 5;
    draw_line(image, p.left, p.bottom, p.left, y_tip, kBlack, 0);
    draw_line(image, p.left, p.bottom, x_tip, p.bottom, kBlack, 0);
    for (int32_t i = 1; i <= 3; i++) {
        set_pixel(image, p.left - i, y_tip + i, kRed);
        set_pixel(image, p.left + i, y_tip + i, kRed);
        set_pixel(image, x_tip - i, p.bottom - i, kRed);
        set_pixel(image, x_tip - i, p.bottom + i, kRed);
    }

    draw_text(image, value_label(max), STYLE_ALIGN_RIGHT, p.left, p.top, kBlack);
    draw_text(image, value_label(min), STYLE_ALIGN_RIGHT, p.left, p.bottom, kBlack);
    draw_text(image, value_label(static_cast<int64_t>((static_cast<__int128>(max) + min) / 2)), STYLE_ALIGN_RIGHT,
              p.left, middle, kBlack);
}

void grow(chart_image *image, int32_t rows)
{
    image->data->pixels.resize(image->data->pixels.size() + static_cast<size_t>(rows) * image->width * 4, 255);
    image->height += rows;
}

void draw_legend(chart_image *image)
{
    int32_t x = 10;
    int32_t y = image->height - 15;
    const int32_t limit = image->width - image->margin_right - 10;
    for (const chart_series &s : image->data->series) {
        const std::string top = "M:" + std::to_string(s.max);
        const std::string bottom = "m:" + std::to_string(s.min);
        const int32_t entry = kGlyphWidth * static_cast<int32_t>(std::max(s.title.size(), top.size()));
        // A new legend row only when this one already holds an entry: an
        // entry too wide for any row would otherwise add empty rows.
        if (limit - x < entry && x > 10) {
            grow(image, kLegendRow);
            x = 10;
            y += kLegendRow;
        }
        for (int32_t i = 0; i < 9; i++)
            for (int32_t j = 0; j < 9; j++) {
                const bool border = i == 0 || j == 0 || i == 8 || j == 8;
                set_pixel(image, x + i, y + 3 + j, border ? kBlack : s.color);
            }
        draw_text(image, s.title, 0, x + 12, y, kBlack);
        draw_text(image, top, 0, x, y - 13, kBlack);
        draw_text(image, bottom, 0, x, y - 26, kBlack);
        x += entry + 12;
    }
}

chart_color darker(chart_color c)
{
    auto down = [](uint8_t v) { return static_cast<uint8_t>(v > 60 ? v - 60 : 0); };
    return {down(c.r), down(c.g), down(c.b), c.a};
}

void draw_series(chart_image *image, const Plot &p, const ValueRows &rows, const chart_series &s, bool lines)
{
    const int32_t columns = std::min<int32_t>(p.width, static_cast<int32_t>(s.values.size()));
    int32_t previous = 0;
    for (int32_t i = 0; i < columns; i++) {
        const int32_t x = p.left + 1 + i;
        const int32_t y = p.bottom - rows(s.values[i]);
        set_pixel(image, x, y, s.color);
        if (lines) {
            if (i > 0)
                for (int32_t yy = std::min(previous, y); yy <= std::max(previous, y); yy++) {
                    set_pixel(image, x, yy, s.color);
                    if (i + 1 < columns)
                        set_pixel(image, x + 1, yy, s.color);
                }
            previous = y;
        } else {
            set_pixel(image, x, y, darker(s.color));
            for (int32_t yy = y + 1; yy < p.bottom; yy++)
                set_pixel(image, x, yy, s.color);
        }
    }
}

void on_png_error(png_structp png, png_const_charp)
{
    png_longjmp(png, 1);
}

void on_png_warning(png_structp, png_const_charp) {}

struct PngWrite {
    png_structp png = nullptr;
    png_infop info = nullptr;
    PngWrite()
    {
        png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, on_png_error, on_png_warning);
        if (png != nullptr)
            info = png_create_info_struct(png);
    }
    ~PngWrite() { png_destroy_write_struct(&png, &info); }
    PngWrite(const PngWrite &) = delete;
    PngWrite &operator=(const PngWrite &) = delete;
    bool ok() const { return png != nullptr && info != nullptr; }
};

// Runs libpng under its error jump; false after a libpng error. Only plain
// values live in this frame, so the jump skips no destructor.
bool encode(png_structp png, png_infop info, uint32_t width, uint32_t height, png_bytepp rows)
{
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_set_interlace_handling(png);
    png_write_info(png, info);
    png_write_image(png, rows);
    png_write_end(png, info);
    return true;
}

bool encode_image(chart_image *image, PngWrite &w)
{
    std::vector<png_bytep> rows(static_cast<size_t>(image->height));
    for (int32_t y = 0; y < image->height; y++)
        rows[y] = image->data->pixels.data() + static_cast<size_t>(y) * image->width * 4;
    return encode(w.png, w.info, static_cast<uint32_t>(image->width), static_cast<uint32_t>(image->height),
                  rows.data());
}

void write_to_vfile(png_structp png, png_bytep data, png_size_t length)
{
    auto *vf = static_cast<VFILE *>(png_get_io_ptr(png));
    if (vfwrite(data, 1, length, vf) != static_cast<int64_t>(length))
        png_error(png, "memory output failed");
}

void flush_nothing(png_structp) {}

} // namespace

} // namespace vt::charts

using namespace vt::charts;

extern "C" {

int chart_render(chart_image *image)
{
    if (image == nullptr || image->data == nullptr)
        return -22;
    if (image->data->rendered)
        return 0;
    image->data->rendered = true;
    const Plot p = {image->margin_left,
                    image->width - image->margin_right,
                    image->margin_top,
                    image->height - image->margin_bottom,
                    image->width - image->margin_left - image->margin_right,
                    image->height - image->margin_bottom - image->margin_top};
    for (const chart_text_item &t : image->data->texts)
        draw_text(image, t.text, t.style, t.x, t.y, t.color);

    // An image without series shows an empty plot labelled 0.
    const bool empty = image->data->series.empty();
    const int64_t max = empty ? 0 : image->max;
    const int64_t min = empty ? 0 : image->min;
    try {
        draw_frame(image, p, max, min);
        draw_legend(image);
    } catch (const std::bad_alloc &) {
        return -22;
    }
    if (p.width <= 0 || p.height <= 0)
        return 0;
    const ValueRows rows(max, min, p.height);
    std::vector<size_t> order(image->data->series.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [image](size_t a, size_t b) {
        return image->data->series[a].max > image->data->series[b].max;
    });
    for (size_t i : order)
        draw_series(image, p, rows, image->data->series[i], image->flags & GRAPHIC_TYPE_NOFILL);
    return 0;
}

int chart_write_png_file(chart_image *image)
{
    if (image == nullptr || image->data == nullptr || image->data->file == nullptr)
        return -22;
    int rc = chart_render(image);
    FILE *file = image->data->file;
    image->data->file = nullptr;
    if (rc == 0) {
        try {
            PngWrite w;
            if (!w.ok())
                rc = -22;
            else {
                png_init_io(w.png, file);
                errno = 0;
                if (!encode_image(image, w))
                    rc = ferror(file) && errno != 0 ? -errno : -22;
            }
        } catch (const std::bad_alloc &) {
            rc = -22;
        }
    }
    // A full disk may show only when the last buffered bytes go out.
    if (fflush(file) != 0 && rc == 0)
        rc = -errno;
    if (fclose(file) != 0 && rc == 0)
        rc = -errno;
    return rc;
}

int chart_write_png_memory(chart_image *image, unsigned char **bytes, uint32_t *length)
{
    if (image == nullptr || image->data == nullptr || bytes == nullptr || length == nullptr)
        return -22;
    *bytes = nullptr;
    *length = 0;
    int rc = chart_render(image);
    if (rc != 0)
        return rc;
    vt::unique_vfile vf(vfmopen(VFILE_NO_LIMIT));
    if (!vf)
        return -12;
    try {
        PngWrite w;
        if (!w.ok())
            return -12;
        png_set_write_fn(w.png, vf.get(), write_to_vfile, flush_nothing);
        if (!encode_image(image, w))
            return -22;
    } catch (const std::bad_alloc &) {
        return -12;
    }
    return vfdetachbuffer(vf.get(), bytes, length) == 0 ? 0 : -12;
}

} // extern "C"
