// The chart of a statistics file over one time window: the steps that the
// chart tool (into a PNG file) and the script module (into memory) share.
// Built on the exported statistics and chart calls only, so that programs
// can compile it in as well as the core library.
#pragma once

#include <vtux/stats.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vt::charts {

// The rows of a statistics file's last window, read column by column.
class StatsWindow {
public:
    StatsWindow() = default;
    ~StatsWindow();
    StatsWindow(const StatsWindow &) = delete;
    StatsWindow &operator=(const StatsWindow &) = delete;

    // Opens the file for reading; false when it cannot be opened.
    bool open(const std::string &path);
    // Reads the last `rows` rows of the named columns (zeros where the file
    // holds fewer rows, or for a name it does not know); false on failure.
    bool read(const std::vector<std::string> &columns, uint32_t rows);
    // True when the open file has a column of each name.
    bool holds_all(const std::vector<std::string> &columns) const;
    // Time of the file's last row.
    int64_t end_time() const { return handle_ ? handle_->last_time : 0; }
    uint32_t rows() const { return rows_; }
    // Number of columns read (the reader takes at most 16).
    uint32_t columns() const { return columns_; }
    // The counters of the i-th column read (i < columns()).
    const uint32_t *column(size_t i) const { return data_[i]; }
    const libstats_handle *handle() const { return handle_; }

private:
    libstats_handle *handle_ = nullptr;
    uint32_t **data_ = nullptr;
    uint32_t columns_ = 0;
    uint32_t rows_ = 0;
};

struct StatsChartRequest {
    std::string statsfile;
    int interval = -1; // INTERVAL_TYPE_*, already checked by the caller
    std::vector<std::string> columns;
    std::vector<std::string> titles; // one per column
    // A name the file has no column of fails the read step instead of
    // being drawn as zeros.
    bool known_columns_only = false;
    std::string gtitle;
    std::string xtitle;
    std::string ytitle;
    int32_t width = 550;
    int32_t height = 172;
};

// Where drawing a chart stopped.
enum class StatsChartStep { done, open_failed, read_failed, image_failed, write_failed };

struct StatsChartResult {
    StatsChartStep step = StatsChartStep::done;
    int error = 0;            // the chart call's result when the image or the write failed
    std::string png;          // the image, for memory output
};

// Draws the chart: the window ends at the file's last row and spans the
// interval, one series per column coloured around the hue circle, drawn as
// lines when there are several. Writes the PNG to `output_path`, or into
// the result when that is empty.
StatsChartResult draw_stats_chart(const StatsChartRequest &request, const std::string &output_path);

} // namespace vt::charts
