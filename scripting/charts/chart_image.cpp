// Building a chart: the image and its texts, series resampled onto the plot
// columns, and the small helpers that callers use to describe a time chart
// (interval names and lengths, time labels, series colours).
//
// Nothing is drawn here: texts are queued and series kept as column values
// until chart_render (chart_render.cpp) paints them once.
#include "scripting/charts/chart_internal.h"

#include <vtux/gettext.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

namespace vt::charts {

namespace {

// The largest image the renderer makes: a chart is a few hundred pixels
// each way, and a script asking for more must not take the process's memory
// (64 MiB of RGBA at this limit).
constexpr int32_t kMaxSide = 16384;
constexpr int64_t kMaxPixels = int64_t{1} << 24;

enum class Aggregate { mean, maximum, minimum, peak_weighted };

Aggregate aggregate_of(uint32_t flags)
{
    switch (flags & (GRAPHIC_TYPE_AVERAGE | GRAPHIC_TYPE_MAX | GRAPHIC_TYPE_MIN)) {
    case GRAPHIC_TYPE_AVERAGE:
        return Aggregate::mean;
    case GRAPHIC_TYPE_MAX:
        return Aggregate::maximum;
    case GRAPHIC_TYPE_MIN:
        return Aggregate::minimum;
    default:
        return Aggregate::peak_weighted;
    }
}

int64_t clamp_to_int64(long double v)
{
    if (v >= 9.2233720368547758e18L)
        return INT64_MAX;
    if (v <= -9.2233720368547758e18L)
        return INT64_MIN;
    return static_cast<int64_t>(v); // truncates toward zero
}

// The aggregate of values[from, to), a non-empty range. Sums are wide
// enough for any count of 64-bit samples; a peak-weighted column whose
// samples sum to 0 is 0.
int64_t aggregate(const std::vector<int64_t> &values, size_t from, size_t to, Aggregate kind)
{
    __int128 sum = 0;
    long double squares = 0;
    int64_t hi = values[from];
    int64_t lo = values[from];
    for (size_t i = from; i < to; i++) {
        const int64_t v = values[i];
        sum += v;
        squares += static_cast<long double>(v) * static_cast<long double>(v);
        hi = std::max(hi, v);
        lo = std::min(lo, v);
    }
    switch (kind) {
    case Aggregate::mean:
        return static_cast<int64_t>(sum / static_cast<__int128>(to - from));
    case Aggregate::maximum:
        return hi;
    case Aggregate::minimum:
        return lo;
    case Aggregate::peak_weighted:
        break;
    }
    if (sum == 0)
        return 0;
    const long double s = static_cast<long double>(sum);
    return std::max(lo, clamp_to_int64(static_cast<long double>(hi) * squares / (s * s)));
}

// The values a series shows before resampling: the samples themselves, or
// for counter readings the increase from each sample to the next. A reading
// below its predecessor (a counter that started again) stands for itself;
// drawn one to one, a step from or to a zero reading does too.
std::vector<int64_t> steps_of(const int64_t *samples, uint32_t n, int32_t width, uint32_t flags)
{
    if (!(flags & GRAPHIC_TYPE_DIFF))
        return std::vector<int64_t>(samples, samples + n);
    if (n < 2)
        return {};
    const bool one_to_one = static_cast<int64_t>(width) >= static_cast<int64_t>(n) - 1;
    std::vector<int64_t> steps(n - 1);
    for (uint32_t i = 1; i < n; i++) {
        const int64_t prev = samples[i - 1];
        const int64_t cur = samples[i];
        bool increase = cur >= prev;
        if (one_to_one)
            increase = increase && cur != 0 && prev != 0;
        // An increase can exceed the 64-bit range only for absurd readings.
        const uint64_t rise = static_cast<uint64_t>(cur) - static_cast<uint64_t>(prev);
        steps[i - 1] = increase ? static_cast<int64_t>(std::min<uint64_t>(rise, INT64_MAX)) : cur;
    }
    return steps;
}

// Queues a text item; -12 when it cannot be stored.
int queue_text(chart_image *image, const char *text, uint32_t style, int32_t x, int32_t y)
{
    try {
        image->data->texts.push_back({text, style, x, y, kBlack});
    } catch (const std::bad_alloc &) {
        return -12;
    }
    return 0;
}

int32_t text_width(const char *text)
{
    return static_cast<int32_t>(std::min<size_t>(strlen(text), kMaxSide)) * kGlyphWidth;
}

int32_t plot_width(const chart_image *image)
{
    return image->width - image->margin_left - image->margin_right;
}

int32_t plot_bottom(const chart_image *image)
{
    return image->height - image->margin_bottom;
}

bool usable_title(const chart_image *image, const char *text)
{
    return image != nullptr && image->data != nullptr && text != nullptr && *text != '\0';
}

struct IntervalType {
    const char *name;
    uint32_t seconds;
};

constexpr IntervalType kIntervals[] = {
    {"1_hour", 3600},        {"6_hours", 21600},     {"24_hours", 86400},
    {"1_week", 604800},      {"1_month", 2592000},   {"3_months", 7776000},
    {"6_months", 15552000},  {"1_year", 31536000},   {"3_years", 94608000},
};

constexpr const char *kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char *kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

} // namespace

std::vector<int64_t> resample(const int64_t *samples, uint32_t n, int32_t width, uint32_t flags)
{
    if (samples == nullptr || n == 0 || width <= 0)
        return {};
    const std::vector<int64_t> values = steps_of(samples, n, width, flags);
    const size_t count = values.size();
    if (count == 0)
        return {};
    const size_t columns = static_cast<size_t>(width);
    std::vector<int64_t> out(columns);
    if (columns >= count) {
        for (size_t k = 0; k < columns; k++)
            out[k] = values[k * count / columns];
        return out;
    }
    // Column k ends where k * count / columns + 1 says, but never past the
    // last value (for the last column that formula names one beyond it).
    const Aggregate kind = aggregate_of(flags);
    size_t from = 0;
    for (size_t k = 1; k <= columns; k++) {
        const size_t to = std::min(count, k * count / columns + 1);
        out[k - 1] = aggregate(values, from, to, kind);
        from = to;
    }
    return out;
}

} // namespace vt::charts

using namespace vt::charts;

extern "C" {

int chart_image_create(const char *path, int32_t width, int32_t height, chart_image **image)
{
    if (image == nullptr)
        return -22;
    *image = nullptr;
    if (width <= 0 || height <= 0)
        return -22;
    if (width > kMaxSide || height > kMaxSide || static_cast<int64_t>(width) * height > kMaxPixels)
        return -12;
    auto *img = new (std::nothrow) chart_image{};
    if (img == nullptr)
        return -12;
    img->data = new (std::nothrow) chart_image_data;
    if (img->data == nullptr) {
        delete img;
        return -12;
    }
    try {
        img->data->pixels.assign(static_cast<size_t>(width) * height * 4, 255);
        if (path != nullptr)
            img->data->path = path;
    } catch (const std::bad_alloc &) {
        chart_image_free(img);
        return -12;
    }
    img->width = width;
    img->height = height;
    img->margin_left = width / 10;
    img->margin_right = width / 10;
    img->margin_bottom = height / 10;
    img->margin_top = height / 10;
    img->max = -2147483647;
    img->min = 2147483647;
    // The file is opened last, so that no failure leaves an empty one behind.
    if (path != nullptr) {
        img->data->file = fopen(path, "w+");
        if (img->data->file == nullptr) {
            const int error = errno;
            chart_image_free(img);
            return -error;
        }
    }
    *image = img;
    return 0;
}

void chart_image_free(chart_image *image)
{
    if (image == nullptr)
        return;
    if (image->data != nullptr && image->data->file != nullptr)
        fclose(image->data->file);
    delete image->data;
    delete image;
}

// The chart title, bold and centred over the plot in the top margin.
int chart_set_title(chart_image *image, const char *text)
{
    if (!usable_title(image, text))
        return -22;
    const int32_t x = image->margin_left + (plot_width(image) - text_width(text)) / 2;
    return queue_text(image, text, STYLE_BOLD, std::max(0, x), std::max(0, (image->margin_top - kGlyphHeight - 1) / 2));
}

// The x title, centred under the plot on the row of the x labels (between
// the middle ones).
int chart_set_xtitle(chart_image *image, const char *text)
{
    if (!usable_title(image, text))
        return -22;
    const int32_t x = image->margin_left + (plot_width(image) - text_width(text)) / 2;
    return queue_text(image, text, 0, std::max(0, x), plot_bottom(image) + 4);
}

// The y title, read from bottom to top along the left edge, centred on the
// plot's height.
int chart_set_ytitle(chart_image *image, const char *text)
{
    if (!usable_title(image, text))
        return -22;
    const int32_t centre = image->margin_top + (plot_bottom(image) - image->margin_top) / 2;
    // Bottom-aligned sideways text starts one cell width (13) above its
    // reference point; the cells then climb 6 rows per character.
    const int32_t y = centre + text_width(text) / 2 + (kGlyphHeight - kGlyphWidth);
    return queue_text(image, text, STYLE_ROTATION_270 | STYLE_DIR_VERTICAL | STYLE_VALIGN_BOTTOM, 4 + kGlyphWidth, y);
}

int chart_add_x_labels(chart_image *image, const char *const *texts, uint32_t count)
{
    if (image == nullptr || image->data == nullptr || texts == nullptr || count == 0)
        return -22;
    for (uint32_t i = 0; i < count; i++)
        if (texts[i] == nullptr)
            return -22;
    const int32_t w = plot_width(image);
    for (uint32_t i = 0; i < count; i++) {
        const int64_t tick = image->margin_left + (count > 1 ? static_cast<int64_t>(i) * w / (count - 1) : 0);
        const int32_t tw = text_width(texts[i]);
        // Centred on its tick, but kept inside the image at both ends.
        int64_t x = tick - tw / 2;
        x = std::min<int64_t>(x, image->width - tw);
        x = std::max<int64_t>(x, 0);
        int rc = queue_text(image, texts[i], 0, static_cast<int32_t>(x), plot_bottom(image) + 4);
        if (rc != 0)
            return rc;
    }
    return 0;
}

int chart_add_series(chart_image *image, const char *title, const int64_t *samples, uint32_t count, chart_color color)
{
    if (image == nullptr || image->data == nullptr || title == nullptr || samples == nullptr || count == 0 ||
        image->series_count >= CHART_MAX_SERIES)
        return -22;
    try {
        chart_series s{title, resample(samples, count, plot_width(image), image->flags), 0, 0, color};
        if (s.values.empty())
            return -22;
        const auto [lo, hi] = std::minmax_element(s.values.begin(), s.values.end());
        s.min = *lo;
        s.max = *hi;
        // The starting values only stand for "no series yet": the first
        // series sets both, so that no value lies outside them.
        const bool first = image->data->series.empty();
        image->max = first ? s.max : std::max(image->max, s.max);
        image->min = first ? s.min : std::min(image->min, s.min);
        image->data->series.push_back(std::move(s));
    } catch (const std::bad_alloc &) {
        return -12;
    }
    image->series_count++;
    return 0;
}

int chart_time_labels(int64_t start, int64_t end, uint32_t count, char ***texts)
{
    if (texts == nullptr)
        return -22;
    *texts = nullptr;
    if (count == 0 || end < start)
        return -22;
    // One block: the pointers, then a text buffer for each.
    constexpr size_t kSlot = CHART_LABEL_MAX + 1;
    auto **list = static_cast<char **>(malloc(count * (sizeof(char *) + kSlot)));
    if (list == nullptr)
        return -12;
    char *slots = reinterpret_cast<char *>(list + count);
    const int64_t span = end - start;
    const int64_t step = count < 2 ? 0 : span / (count - 1);
    for (uint32_t i = 0; i < count; i++) {
        char *text = slots + i * kSlot;
        list[i] = text;
        text[0] = '\0';
        const time_t t = static_cast<time_t>(start + static_cast<int64_t>(i) * step);
        struct tm tm;
        if (localtime_r(&t, &tm) == nullptr)
            continue;
        if (span <= 86400)
            snprintf(text, kSlot, "%02d:%02d", tm.tm_hour, tm.tm_min);
        else if (span <= 604800)
            snprintf(text, kSlot, "%s %02d:%02d", VT_(kDays[tm.tm_wday]), tm.tm_hour, tm.tm_min);
        else if (span > 16070400)
            snprintf(text, kSlot, "%s %4d", VT_(kMonths[tm.tm_mon]), tm.tm_year + 1900);
        else
            snprintf(text, kSlot, "%s %d", VT_(kMonths[tm.tm_mon]), tm.tm_mday);
    }
    *texts = list;
    return 0;
}

void chart_hue_to_rgb(int32_t hue, chart_color *color)
{
    if (color == nullptr)
        return;
    // Hues of a full turn or more (and negative ones) name the same colour
    // as their remainder; the fraction is taken from that remainder too.
    const int32_t h = ((hue % 360) + 360) % 360;
    const int sector = h / 60;
    const double f = h / 60.0 - sector;
    const double q = 1.0 - f;
    double r = 0, g = 0, b = 0;
    switch (sector) {
    case 0: r = 1, g = f, b = 0; break;
    case 1: r = q, g = 1, b = 0; break;
    case 2: r = 0, g = 1, b = f; break;
    case 3: r = 0, g = q, b = 1; break;
    case 4: r = f, g = 0, b = 1; break;
    default: r = 1, g = 0, b = q; break;
    }
    color->r = static_cast<uint8_t>(std::floor(r * 255));
    color->g = static_cast<uint8_t>(std::floor(g * 255));
    color->b = static_cast<uint8_t>(std::floor(b * 255));
}

int chart_interval_from_name(const char *name)
{
    if (name == nullptr)
        return INTERVAL_TYPE_INVALID;
    for (size_t i = 0; i < std::size(kIntervals); i++)
        if (strcmp(name, kIntervals[i].name) == 0)
            return static_cast<int>(i);
    return INTERVAL_TYPE_INVALID;
}

uint32_t chart_interval_seconds(int interval)
{
    if (interval < 0 || static_cast<size_t>(interval) >= std::size(kIntervals))
        return 0;
    return kIntervals[interval].seconds;
}

} // extern "C"
