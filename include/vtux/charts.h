/* Chart renderer: time charts of statistics files as PNG images. An image
 * collects texts and up to sixteen series, is rendered once into its own
 * RGBA pixel matrix (built-in 6 x 13 bitmap font) and written with libpng
 * into its file or into memory. Results are 0 or a negated errno value. */
#ifndef VTUX_CHARTS_H
#define VTUX_CHARTS_H

#include <stdint.h>

#include <vtux/export.h>

VT_EXTERN_C_BEGIN

/* Time windows of a chart. */
#define INTERVAL_TYPE_INVALID  (-1)
#define INTERVAL_TYPE_1HOUR    0
#define INTERVAL_TYPE_6HOURS   1
#define INTERVAL_TYPE_24HOURS  2
#define INTERVAL_TYPE_1WEEK    3
#define INTERVAL_TYPE_1MONTH   4
#define INTERVAL_TYPE_3MONTHS  5
#define INTERVAL_TYPE_6MONTHS  6
#define INTERVAL_TYPE_1YEAR    7
#define INTERVAL_TYPE_3YEARS   8

/* Text styles. */
#define STYLE_BOLD          0x80000000u /* every glyph pixel also set one row lower */
#define STYLE_ALIGN_RIGHT   1u          /* laid out leftwards from the reference point */
#define STYLE_DIR_VERTICAL  2u          /* characters advance vertically */
#define STYLE_VALIGN_BOTTOM 4u          /* reference point at the bottom */
#define STYLE_ROTATION_90   16u         /* glyphs turned clockwise */
#define STYLE_ROTATION_180  32u
#define STYLE_ROTATION_270  64u         /* glyphs turned counter-clockwise */

/* Graph flags. */
#define GRAPHIC_TYPE_NOFILL  1u          /* series drawn as lines, not filled */
#define GRAPHIC_TYPE_AVERAGE 2u          /* several samples per column: their mean */
#define GRAPHIC_TYPE_MAX     4u          /* ... their maximum */
#define GRAPHIC_TYPE_MIN     8u          /* ... their minimum */
#define GRAPHIC_TYPE_DIFF    0x80000000u /* samples are counter readings: show the increases */

#define CHART_MAX_SERIES     16
/* Longest text of chart_time_labels, terminating zero excluded. */
#define CHART_LABEL_MAX      29

typedef struct chart_color {
    uint8_t r, g, b, a;
} chart_color;

struct chart_image_data;

/* A chart being built. The caller may set the margins and the flags after
 * creating it (before adding series, which are resampled to the plot width);
 * the rest is the renderer's. The plot area runs from x = margin_left to
 * width - margin_right and from y = margin_top to height - margin_bottom. */
typedef struct chart_image {
    int32_t width;
    int32_t height;          /* grows when the legend needs more rows */
    int32_t margin_left;
    int32_t margin_right;
    int32_t margin_bottom;
    int32_t margin_top;
    uint32_t flags;          /* GRAPHIC_TYPE_* */
    uint32_t series_count;
    int64_t max;             /* over all series (-2147483647 before any) */
    int64_t min;             /* over all series (2147483647 before any) */
    struct chart_image_data *data;
} chart_image;

/* Creates a white image, in memory (path NULL) or on the file opened "w+" at
 * path. 0 and *image, -12 out of memory (or an image too large to hold),
 * -22 for a size that is not positive, or the negated errno of the open. */
VT_EXPORT int chart_image_create(const char *path, int32_t width, int32_t height, chart_image **image);
/* Titles of the chart, the x axis and the y axis: 0, -22 for a missing or
 * empty text, -12. */
VT_EXPORT int chart_set_title(chart_image *image, const char *text);
VT_EXPORT int chart_set_xtitle(chart_image *image, const char *text);
VT_EXPORT int chart_set_ytitle(chart_image *image, const char *text);
/* Labels spread evenly along the x axis, the first at its start and the
 * last at its end: 0, -22, -12. */
VT_EXPORT int chart_add_x_labels(chart_image *image, const char *const *texts, uint32_t count);
/* Resamples the samples to one value per plot column and adds the series:
 * 0, or -22 for bad arguments, a plot without columns, too few samples or a
 * seventeenth series. */
VT_EXPORT int chart_add_series(chart_image *image, const char *title, const int64_t *samples, uint32_t count,
                               chart_color color);
/* Draws texts, axes, grid, legend and series into the pixel matrix; only
 * the first call draws. 0 or -22. */
VT_EXPORT int chart_render(chart_image *image);
/* Renders and writes the PNG into the image's file, which is then closed:
 * 0, -22 without a file or on a libpng error, or the negated errno of a
 * failed write. */
VT_EXPORT int chart_write_png_file(chart_image *image);
/* Renders and hands over the PNG bytes (free with free): 0 or -22, -12. */
VT_EXPORT int chart_write_png_memory(chart_image *image, unsigned char **bytes, uint32_t *length);
/* Frees the image and closes its file when it was never written. */
VT_EXPORT void chart_image_free(chart_image *image);

/* count labels for the times start, start + s, ... with s = (end - start) /
 * (count - 1), in local time, formatted by the span. *texts is one block
 * (free it with free) of count pointers to texts of at most CHART_LABEL_MAX
 * characters. 0, -22 (no count, end before start), -12. */
VT_EXPORT int chart_time_labels(int64_t start, int64_t end, uint32_t count, char ***texts);
/* Fully saturated, full-value colour of a hue in degrees; alpha untouched. */
VT_EXPORT void chart_hue_to_rgb(int32_t hue, chart_color *color);
/* INTERVAL_TYPE_* of "1_hour" ... "3_years", else INTERVAL_TYPE_INVALID. */
VT_EXPORT int chart_interval_from_name(const char *name);
/* Length of an interval in seconds, 0 for any other value. */
VT_EXPORT uint32_t chart_interval_seconds(int interval);

struct lua_State;
/* Runtime script module: the constants above and vtcharts_draw_graph
 * (request table) -> 0, "image/png", the PNG bytes, their length; or -1, "",
 * a string of one zero byte, 1 with the thread's last error. */
VT_EXPORT int luareg_vtcharts(struct lua_State *L);

VT_EXTERN_C_END

#endif
