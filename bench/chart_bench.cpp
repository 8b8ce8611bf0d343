// A 3-year chart of two columns (315 360 rows each) drawn into a 550 x 172
// PNG file: statgraph as a process against the same samples drawn by
// "rrdtool graph" from an RRD with a 5-minute step, both started the same
// way. Then statgraph's path in process, step by step: reading the rows,
// resampling them onto the plot's columns, painting and PNG encoding.
// Last, the two programs again side by side in rounds, taking turns at going
// first, with the time ratio statgraph / rrdtool (min/median/max).
//
// The statistics file gets its header and first row from the project's
// writer; the other rows are appended in the file's row layout, because the
// writer syncs the file after every row.
#include "scripting/charts/stats_chart.h"

#include "bench/bench_stats.h"
#include "bench/google_rows.h"
#include "core/base/byte_order.h"
#include "scripting/charts/chart_owner.h"

#include <vtux/charts.h>
#include <vtux/stats.h>

#include <vt_test/daemon_process.h>
#include <vt_test/temp_install.h>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kRows = 315360; // 3 years of 300-second rows
constexpr uint32_t kSpan = 94608000;
const std::string kStatgraph = VT_TEST_BIN_DIR "/statgraph";

uint32_t sample_a(uint32_t i)
{
    return 1000 + (i * 7919u) % 500 + (i / 288) % 90;
}

uint32_t sample_b(uint32_t i)
{
    return (i * 104729u) % 300;
}

// Feeds text to a program's standard input and waits for it.
bool feed(const std::vector<std::string> &argv, const std::string &input)
{
    int in[2];
    if (pipe(in) != 0)
        return false;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], STDIN_FILENO);
        close(in[0]);
        close(in[1]);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(in[0]);
    bool ok = pid > 0;
    for (size_t at = 0; ok && at < input.size();) {
        const ssize_t n = write(in[1], input.data() + at, input.size() - at);
        ok = n > 0;
        at += n > 0 ? static_cast<size_t>(n) : 0;
    }
    close(in[1]);
    int status = 0;
    return ok && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Data {
    vt_test::TempInstall install;
    std::string stats;
    std::string rrd;
    int64_t end = 0; // the last row's time, on a 300-second boundary for the RRD
    bool ok = false;

    Data()
    {
        install.write_file("var/lib/libvtux.so", "");
        install.write_file("var/stats/.keep", "");
        stats = install.path("var/stats/bench.stats");
        rrd = install.path("bench.rrd");
        ok = write_stats() && (!have_rrdtool() || write_rrd());
    }

    // The peer, where it is installed (Debian package rrdtool).
    static bool have_rrdtool() { return access("/usr/bin/rrdtool", X_OK) == 0; }

    bool write_stats()
    {
        libstats_handle *h = nullptr;
        if (libstats_file_open(&h, stats.c_str(), LIBSTATS_MODE_INTERVAL, 1, "mails", "spam",
                               static_cast<const char *>(nullptr)) != VT_OK)
            return false;
        libstats_set_current(h, "mails", sample_a(0));
        libstats_set_current(h, "spam", sample_b(0));
        const bool written = libstats_write_stats(h) == VT_OK;
        end = h->last_time / 300 * 300;
        libstats_file_close(h);
        if (!written)
            return false;
        std::vector<unsigned char> rows(static_cast<size_t>(kRows - 1) * LIBSTATS_ROW_SIZE, 0);
        for (uint32_t i = 1; i < kRows; i++) {
            unsigned char *row = rows.data() + static_cast<size_t>(i - 1) * LIBSTATS_ROW_SIZE;
            vt::put_le32(row, sample_a(i));
            vt::put_le32(row + 4, sample_b(i));
        }
        FILE *f = fopen(stats.c_str(), "ab");
        const bool appended = f != nullptr && fwrite(rows.data(), 1, rows.size(), f) == rows.size();
        return f != nullptr && fclose(f) == 0 && appended;
    }

    bool write_rrd()
    {
        const int64_t first = end - static_cast<int64_t>(kRows - 1) * 300;
        if (!feed({"/usr/bin/rrdtool", "create", rrd, "--start", std::to_string(first - 300), "--step", "300",
                   "DS:mails:GAUGE:600:U:U", "DS:spam:GAUGE:600:U:U", "RRA:AVERAGE:0.5:1:" + std::to_string(kRows)},
                  ""))
            return false;
        std::string commands;
        for (uint32_t i = 0; i < kRows; i += 1000) {
            commands += "update " + rrd;
            for (uint32_t j = i; j < std::min(kRows, i + 1000); j++) {
                commands += ' ';
                commands += std::to_string(first + static_cast<int64_t>(j) * 300);
                commands += ':';
                commands += std::to_string(sample_a(j));
                commands += ':';
                commands += std::to_string(sample_b(j));
            }
            commands += '\n';
        }
        return feed({"/usr/bin/rrdtool", "-"}, commands);
    }
};

Data &data()
{
    static Data d;
    return d;
}

// Runs a program; `expect` is the start of its output (rrdtool prints the
// size of the image it drew). An empty text, or what went wrong.
std::string run_checked(const std::vector<std::string> &argv, const std::string &expect = "")
{
    const vt_test::RunResult r = vt_test::run_program(argv);
    if (r.status != 0 || r.out.compare(0, expect.size(), expect) != 0)
        return argv[0] + " failed: " + r.out + r.err;
    return "";
}

std::vector<std::string> statgraph_argv(const Data &d, const std::string &out)
{
    return {kStatgraph, "-d", "-i", d.stats, "-o", out, "-c", "mails,spam", "-n", "Mails,Spam", "-t", "3_years"};
}

std::vector<std::string> rrdtool_argv(const Data &d, const std::string &out)
{
    return {"/usr/bin/rrdtool", "graph", out, "--full-size-mode", "--width", "550", "--height", "172",
            "--start", std::to_string(d.end - kSpan), "--end", std::to_string(d.end), "--title",
            "Vantrel Statistics", "--vertical-label", "Mails", "DEF:mails=" + d.rrd + ":mails:AVERAGE",
            "DEF:spam=" + d.rrd + ":spam:AVERAGE", "LINE1:mails#FF0000:Mails", "LINE1:spam#00FF00:Spam"};
}

constexpr const char *kRrdtoolSays = "550x172\n";

void BM_StatgraphDraw(benchmark::State &state)
{
    Data &d = data();
    if (!d.ok)
        return state.SkipWithError("set-up failed");
    const std::string out = d.install.path("statgraph.png");
    for (auto _ : state)
        if (std::string error = run_checked(statgraph_argv(d, out)); !error.empty())
            return state.SkipWithError(error.c_str());
}

void BM_RrdtoolGraph(benchmark::State &state)
{
    Data &d = data();
    if (!d.ok)
        return state.SkipWithError("set-up failed");
    if (!Data::have_rrdtool())
        return state.SkipWithError("rrdtool is not installed");
    const std::string out = d.install.path("rrdtool.png");
    for (auto _ : state)
        if (std::string error = run_checked(rrdtool_argv(d, out), kRrdtoolSays); !error.empty())
            return state.SkipWithError(error.c_str());
}

const std::vector<std::string> kColumns = {"mails", "spam"};

void BM_StepReadRows(benchmark::State &state)
{
    Data &d = data();
    for (auto _ : state) {
        vt::charts::StatsWindow window;
        if (!window.open(d.stats) || !window.read(kColumns, kRows))
            return state.SkipWithError("read failed");
        benchmark::DoNotOptimize(window.column(1)[kRows - 1]);
    }
}

using Image = vt::chart_image_ptr;

// The window as the chart takes it: 64-bit samples per column.
std::vector<std::vector<int64_t>> samples()
{
    vt::charts::StatsWindow window;
    std::vector<std::vector<int64_t>> out;
    if (!window.open(data().stats) || !window.read(kColumns, kRows))
        return out;
    for (size_t c = 0; c < kColumns.size(); c++)
        out.emplace_back(window.column(c), window.column(c) + kRows);
    return out;
}

Image image_with_series(const std::vector<std::vector<int64_t>> &columns, const std::string &path)
{
    chart_image *raw = nullptr;
    chart_image_create(path.empty() ? nullptr : path.c_str(), 550, 172, &raw);
    Image image(raw);
    image->margin_left = 75, image->margin_right = 13, image->margin_bottom = 60, image->margin_top = 25;
    image->flags = GRAPHIC_TYPE_NOFILL;
    const chart_color colours[] = {{255, 0, 0, 255}, {0, 255, 0, 255}};
    for (size_t c = 0; c < columns.size(); c++)
        chart_add_series(image.get(), kColumns[c].c_str(), columns[c].data(), kRows, colours[c]);
    return image;
}

void BM_StepResample(benchmark::State &state)
{
    const auto columns = samples();
    for (auto _ : state) {
        Image image = image_with_series(columns, "");
        benchmark::DoNotOptimize(image->max);
    }
}

void BM_StepPaintAndEncode(benchmark::State &state)
{
    const auto columns = samples();
    const std::string out = data().install.path("steps.png");
    for (auto _ : state) {
        state.PauseTiming();
        Image image = image_with_series(columns, out);
        state.ResumeTiming();
        if (chart_write_png_file(image.get()) != 0)
            return state.SkipWithError("write failed");
    }
}

BENCHMARK(BM_StatgraphDraw)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RrdtoolGraph)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StepReadRows)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StepResample)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StepPaintAndEncode)->Unit(benchmark::kMillisecond);

// The two programs side by side, taking turns at going first, with the
// ratio line the other benchmarks print.
void compare_with_rrdtool(int rounds)
{
    Data &d = data();
    if (!d.ok)
        vt_bench::fail("set-up failed");
    const std::string ours_out = d.install.path("statgraph.png"), peer_out = d.install.path("rrdtool.png");
    vt_bench::Comparison side("3-year chart of two columns, 550 x 172 PNG");
    int ours = side.add("statgraph", [&] {
        if (std::string error = run_checked(statgraph_argv(d, ours_out)); !error.empty())
            vt_bench::fail(error);
    });
    if (!Data::have_rrdtool()) {
        vt_bench::peer_missing("rrdtool", "rrdtool");
        side.run(rounds);
        side.print_times();
        return;
    }
    int peer = side.add("rrdtool graph", [&] {
        if (std::string error = run_checked(rrdtool_argv(d, peer_out), kRrdtoolSays); !error.empty())
            vt_bench::fail(error);
    });
    side.run(rounds);
    side.print_times();
    side.ratio("time of statgraph / rrdtool", ours, peer);
}

} // namespace

// Google Benchmark's rows, then the side-by-side comparison; "--rounds N"
// (at least 5) and "--short" are this program's own options.
int main(int argc, char **argv)
{
    int rounds = vt_bench::rounds_from_args(argc, argv, 7);
    if (!vt_bench::run_google_rows(argc, argv))
        return 1;
    compare_with_rrdtool(rounds);
    return 0;
}
