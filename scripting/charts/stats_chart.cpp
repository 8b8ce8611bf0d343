// The chart of a statistics file over one time window, for the chart tool
// and the script module alike.
//
// The file is opened read-only (it is never changed or filled up here), the
// last interval / 300 rows of the requested columns are read, and the chart
// is drawn with the layout both callers share: margins 75, 13, 60 and 25,
// four time labels, one series per column. The window ends at the time of
// the file's last row, whatever the clock says.
#include "scripting/charts/stats_chart.h"

#include "core/base/ownership.h"
#include "scripting/charts/chart_owner.h"

#include <vtux/charts.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace vt::charts {

namespace {

constexpr uint32_t kTimeLabels = 4;

} // namespace

StatsWindow::~StatsWindow()
{
    libstats_free_stats(data_, columns_);
    if (handle_ != nullptr)
        libstats_file_close(handle_);
}

bool StatsWindow::open(const std::string &path)
{
    return libstats_file_open(&handle_, path.c_str(), 0, 0, static_cast<const char *>(nullptr)) == VT_OK;
}

bool StatsWindow::read(const std::vector<std::string> &columns, uint32_t rows)
{
    libstats_free_stats(data_, columns_);
    data_ = nullptr;
    columns_ = rows_ = 0;
    std::vector<const char *> names;
    for (const std::string &c : columns)
        names.push_back(c.c_str());
    const auto count = static_cast<uint32_t>(names.size());
    if (libstats_read_stats(handle_, names.data(), count, rows, &data_) != VT_OK) {
        data_ = nullptr;
        return false;
    }
    columns_ = std::min<uint32_t>(count, LIBSTATS_MAX_COLUMNS); // the reader takes no more
    rows_ = rows;
    return true;
}

bool StatsWindow::holds_all(const std::vector<std::string> &columns) const
{
    // The reader's own lookup decides, so a name is known exactly when
    // read() would fill its counters.
    for (const std::string &c : columns) {
        uint32_t value = 0;
        if (libstats_get_current(handle_, c.c_str(), &value) != VT_OK)
            return false;
    }
    return true;
}

StatsChartResult draw_stats_chart(const StatsChartRequest &request, const std::string &output_path)
{
    StatsChartResult result;
    StatsWindow window;
    if (!window.open(request.statsfile)) {
        result.step = StatsChartStep::open_failed;
        return result;
    }
    const uint32_t span = chart_interval_seconds(request.interval);
    const int64_t end = window.end_time();
    char **labels = nullptr;
    const int label_rc = chart_time_labels(end - span, end, kTimeLabels, &labels);
    vt::malloc_ptr<char *> label_block(labels);
    if ((request.known_columns_only && !window.holds_all(request.columns)) ||
        !window.read(request.columns, span / LIBSTATS_INTERVAL)) {
        result.step = StatsChartStep::read_failed;
        return result;
    }

    chart_image *raw = nullptr;
    result.error = chart_image_create(output_path.empty() ? nullptr : output_path.c_str(), request.width,
                                      request.height, &raw);
    if (result.error != 0) {
        result.step = StatsChartStep::image_failed;
        return result;
    }
    vt::chart_image_ptr image(raw);
    image->margin_left = 75;
    image->margin_right = 13;
    image->margin_bottom = 60;
    image->margin_top = 25;
    // A chart holds at most as many series as a statistics file has columns.
    const size_t n = std::min<size_t>(request.columns.size(), window.columns());
    image->flags = n > 1 ? GRAPHIC_TYPE_NOFILL : 0;

    // Texts that cannot be placed (an empty title) are left out.
    if (label_rc == 0)
        chart_add_x_labels(image.get(), labels, kTimeLabels);
    chart_set_title(image.get(), request.gtitle.c_str());
    chart_set_ytitle(image.get(), request.ytitle.c_str());
    chart_set_xtitle(image.get(), request.xtitle.c_str());

    std::vector<int64_t> samples(window.rows());
    for (size_t j = 0; j < n; j++) {
        chart_color colour = {0, 0, 0, 255};
        chart_hue_to_rgb(static_cast<int32_t>(j * (360 / (n + 1))), &colour);
        const uint32_t *counters = window.column(j);
        for (uint32_t r = 0; r < window.rows(); r++)
            samples[r] = counters[r];
        const std::string &title = j < request.titles.size() ? request.titles[j] : request.columns[j];
        chart_add_series(image.get(), title.c_str(), samples.data(), window.rows(), colour);
    }

    if (!output_path.empty()) {
        result.error = chart_write_png_file(image.get());
    } else {
        unsigned char *bytes = nullptr;
        uint32_t length = 0;
        result.error = chart_write_png_memory(image.get(), &bytes, &length);
        if (result.error == 0)
            result.png.assign(reinterpret_cast<char *>(bytes), length);
        free(bytes);
    }
    if (result.error != 0)
        result.step = StatsChartStep::write_failed;
    return result;
}

} // namespace vt::charts
