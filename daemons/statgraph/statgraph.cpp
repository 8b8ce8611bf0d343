// statgraph: the administrator's view of a statistics file. It lists the
// file's columns, prints the rows of a time window, or draws the chart of
// chosen columns into a PNG file.
//
// The tool only reads the statistics file. A column name the file does not
// hold fails the read before anything is drawn or printed, rather than
// showing as zeros. A chart that cannot be written whole is reported and
// its partial file removed, so a script never finds a broken PNG after a
// status of 0.
#include "core/text/split.h"
#include "scripting/charts/stats_chart.h"

#include <vtux/charts.h>
#include <vtux/gettext.h>
#include <vtux/stats.h>
#include <vtux/version.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

enum statgraph_command { STATGRAPH_HELP = 0, STATGRAPH_VERSION, STATGRAPH_LIST, STATGRAPH_DRAW, STATGRAPH_DUMP };

// The parsed command line. Texts point into the argument vector; an option
// not given (or given without its value) stays null.
struct statgraph_cmdline {
    int parse_ok = 1;
    int command = STATGRAPH_HELP;
    const char *input_file = nullptr;
    const char *output_file = nullptr;
    std::vector<std::string> columns;
    std::vector<std::string> titles;
    const char *xtitle = nullptr;
    const char *ytitle = nullptr;
    const char *graph_title = nullptr;
    const char *interval = nullptr;
};

statgraph_cmdline CLINE;

// Day and month names of the time labels.
const char *days[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char *months[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

namespace {

// A chart holds at most this many series, one per column of a file.
constexpr size_t kMaxColumns = LIBSTATS_MAX_COLUMNS;

void vcomplain(const char *format, va_list ap)
{
    vfprintf(stderr, VT_(format), ap);
    fputc('\n', stderr);
}

// Prints a translated message and a newline on standard error.
__attribute__((format(printf, 1, 2))) void complain(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vcomplain(format, ap);
    va_end(ap);
}

void print_version()
{
    char line[200];
    libversion_sprintf(line, sizeof line, "%F", &VTUX_VERSION.info);
    printf("%s\n", line);
}

// One line of the usage: a text in its two-column layout, or a whole line.
struct UsageLine {
    const char *layout; // "%s" where the text goes; null: the text is the line
    const char *text;
};

constexpr const char *kMore = "                        %s";

constexpr UsageLine kUsage[] = {
    {" -h, --help           - %s", "display this help message"},
    {" -V, --version        - %s", "display version information"},
    {" -l, --list           - %s", "list the columns in a statistics data file."},
    {kMore, "This command takes 1 additional argument, namely the path"},
    {kMore, "to the data file."},
    {" -d, --draw           - %s", "draws a graphic using the data from a given statistics file."},
    {kMore, "The following options are available for this command:"},
    {"    -i <path>         - %s", "sets the path to the input file. REQUIRED"},
    {"    -o <path>         - %s", "sets the path to the output file. Regardless of the name and"},
    {kMore, "extension the graphic is saved in the PNG format. REQUIRED"},
    {"    -c <list>         - %s", "specifies the columns that are to be displayed in the graphic"},
    {kMore, "(the names of the columns can be obtained using the '-l' command)."},
    {kMore, "The list is comma (',') separated. REQUIRED"},
    {"    -n <list>         - %s", "specifies a list of strings that will be displayed as titles for"},
    {kMore, "the columns specified via the '-c' option. This list must contain"},
    {kMore, "the same number of items as the one specified via the '-c' command."},
    {kMore, "REQUIRED"},
    {"    -t <spec>         - %s", "specifies the time period for which the graphic is to be generated."},
    {kMore, "The value for this parameter must be one of:"},
    {nullptr, "                            1_hour, 6_hours, 24_hours, 1_week, 1_month, 3_months,"},
    {nullptr, "                            6_months, 1_year, 3_years"},
    {kMore, "REQUIRED"},
    {"   --xtitle <str>     - %s", "specifies the title of the X axis of the graphic."},
    {kMore, "OPTIONAL. If not specified defaults to the string \"Time\""},
    {"   --ytitle <str>     - %s", "specifies the title of the Y axis of the graphic."},
    {kMore, "OPTIONAL. If not specified defaults to the string \"Mails\""},
    {"   --graphtitle <str> - %s", "specifies the title of the entire graphic."},
    {kMore, "OPTIONAL. Default to the string \"Vantrel Statistics\""},
};

void print_usage(const char *program)
{
    print_version();
    printf(VT_("Usage: %s <COMMAND> [OPTIONS]"), program);
    printf("\n%s\n", VT_("COMMAND is one of: "));
    for (const UsageLine &line : kUsage) {
        if (line.layout == nullptr)
            printf("%s", VT_(line.text));
        else
            printf(VT_(line.layout), VT_(line.text));
        putchar('\n');
    }
}

bool is(const char *arg, const char *short_name, const char *long_name)
{
    return strcmp(arg, short_name) == 0 || (long_name != nullptr && strcmp(arg, long_name) == 0);
}

// Reports a command-line error; the tool ends with the syntax error.
__attribute__((format(printf, 1, 2))) void syntax_error(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vcomplain(format, ap);
    va_end(ap);
    CLINE.parse_ok = 0;
}

void parse_draw(int argc, char **argv)
{
    for (int i = 2; i < argc; i++) {
        const char *arg = argv[i];
        if (arg[0] != '-') {
            syntax_error("Invalid option '%s'", arg);
            return;
        }
        const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
        bool known = true;
        if (is(arg, "-i", "--inputfile"))
            CLINE.input_file = value;
        else if (is(arg, "-o", "--outputfile"))
            CLINE.output_file = value;
        else if (is(arg, "-c", "--columns"))
            CLINE.columns = value ? vt::split_all(value, ',') : std::vector<std::string>{};
        else if (is(arg, "-n", "--names"))
            CLINE.titles = value ? vt::split_all(value, ',') : std::vector<std::string>{};
        else if (is(arg, "-t", "--interval"))
            CLINE.interval = value;
        else if (is(arg, "-x", "--xtitle"))
            CLINE.xtitle = value;
        else if (is(arg, "-y", "--ytitle"))
            CLINE.ytitle = value;
        else if (is(arg, "-T", "--graphtitle"))
            CLINE.graph_title = value;
        else
            known = false; // skipped
        if (known && value != nullptr)
            i++;
    }
    if (CLINE.input_file == nullptr)
        syntax_error("You must specify the desired input file");
    else if (CLINE.output_file == nullptr)
        syntax_error("You must specify the desired output file");
    else if (CLINE.columns.empty())
        syntax_error("You must specify the desired columns");
    else if (CLINE.titles.empty())
        syntax_error("You must specify the desired column titles");
    else if (CLINE.interval == nullptr)
        syntax_error("You must specify the desired interval");
    else if (CLINE.columns.size() != CLINE.titles.size())
        syntax_error("You have specified %d column names and %d column titles", static_cast<int>(CLINE.columns.size()),
                     static_cast<int>(CLINE.titles.size()));
}

void parse_dump(int argc, char **argv)
{
    if (argc < 3)
        syntax_error("You must specify the desired input file");
    else if (argc < 4)
        syntax_error("You must specify the desired interval");
    else if (argc < 5)
        syntax_error("You must specify the desired columns");
    if (!CLINE.parse_ok)
        return;
    CLINE.input_file = argv[2];
    CLINE.interval = argv[3];
    CLINE.columns = vt::split_all(argv[4], ',');
}

} // namespace

// Fills CLINE from the command line (at least one argument). False for an
// unknown command, which is reported; a command-line error is reported and
// clears CLINE.parse_ok.
bool statgraph_parse_options(int argc, char **argv)
{
    const char *command = argv[1];
    if (is(command, "-h", "--help")) {
        CLINE.command = STATGRAPH_HELP;
    } else if (is(command, "-V", "--version")) {
        CLINE.command = STATGRAPH_VERSION;
    } else if (is(command, "-l", "--list")) {
        CLINE.command = STATGRAPH_LIST;
        if (argc > 2)
            CLINE.input_file = argv[2];
        else
            syntax_error("You must specify the desired input file");
    } else if (is(command, "-d", "--draw")) {
        CLINE.command = STATGRAPH_DRAW;
        parse_draw(argc, argv);
    } else if (is(command, "--dump", nullptr)) {
        CLINE.command = STATGRAPH_DUMP;
        parse_dump(argc, argv);
    } else {
        complain("Unknown action '%s'", command);
        fputs(" \n", stderr);
        return false;
    }
    if (CLINE.parse_ok && CLINE.columns.size() > kMaxColumns)
        syntax_error("You have specified %d columns; a chart holds at most %d", static_cast<int>(CLINE.columns.size()),
                     static_cast<int>(kMaxColumns));
    return true;
}

namespace {

int list_columns()
{
    vt::charts::StatsWindow file;
    if (!file.open(CLINE.input_file)) {
        complain("Failed to open input file '%s'", CLINE.input_file);
        return 1;
    }
    for (uint32_t i = 0; i < file.handle()->column_count; i++)
        printf("%s\n", file.handle()->columns[i]);
    return 0;
}

// The interval named on the command line, or -1 (reported).
int checked_interval()
{
    const int interval = chart_interval_from_name(CLINE.interval);
    if (interval == INTERVAL_TYPE_INVALID)
        complain("Invalid interval: '%s'", CLINE.interval);
    return interval;
}

int dump_rows()
{
    const int interval = checked_interval();
    if (interval == INTERVAL_TYPE_INVALID)
        return 2;
    vt::charts::StatsWindow file;
    if (!file.open(CLINE.input_file)) {
        complain("Failed to open input file '%s'", CLINE.input_file);
        return 1;
    }
    if (!file.holds_all(CLINE.columns) ||
        !file.read(CLINE.columns, chart_interval_seconds(interval) / LIBSTATS_INTERVAL)) {
        complain("Failed to read data from the input file");
        return 2;
    }
    printf(VT_("%d entries\n"), static_cast<int>(file.rows()));
    for (uint32_t r = 0; r < file.rows(); r++) {
        for (uint32_t c = 0; c < file.columns(); c++)
            printf(" %10u", file.column(c)[r]);
        putchar('\n');
    }
    return 0;
}

// Removes what a failed write left, when that is a file: the output may
// also have been a device.
void remove_partial(const char *path)
{
    struct stat st;
    if (lstat(path, &st) == 0 && S_ISREG(st.st_mode))
        unlink(path);
}

int draw_chart()
{
    using vt::charts::StatsChartStep;
    vt::charts::StatsChartRequest request;
    request.interval = checked_interval();
    if (request.interval == INTERVAL_TYPE_INVALID)
        return 2;
    request.statsfile = CLINE.input_file;
    request.columns = CLINE.columns;
    request.titles = CLINE.titles;
    request.known_columns_only = true;
    request.gtitle = CLINE.graph_title ? CLINE.graph_title : VT_("Vantrel Statistics");
    request.xtitle = CLINE.xtitle ? CLINE.xtitle : VT_("Time");
    request.ytitle = CLINE.ytitle ? CLINE.ytitle : VT_("Mails");
    const vt::charts::StatsChartResult result = vt::charts::draw_stats_chart(request, CLINE.output_file);
    switch (result.step) {
    case StatsChartStep::done:
        return 0;
    case StatsChartStep::open_failed:
        complain("Failed to open input file '%s'", CLINE.input_file);
        return 1;
    case StatsChartStep::read_failed:
        complain("Failed to read data from the input file");
        return 2;
    case StatsChartStep::image_failed:
        if (result.error == -12)
            complain("Failed to allocate the image");
        else
            complain("Failed to create the output file '%s': %s", CLINE.output_file, strerror(-result.error));
        return 3;
    case StatsChartStep::write_failed:
        if (result.error == -22)
            complain("Failed to write the output file '%s'", CLINE.output_file);
        else
            complain("Failed to write the output file '%s': %s", CLINE.output_file, strerror(-result.error));
        remove_partial(CLINE.output_file);
        return 3;
    }
    return 3;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        print_usage(argv[0]);
        return 1;
    }
    if (!statgraph_parse_options(argc, argv)) {
        print_usage(argv[0]);
        return 1;
    }
    if (!CLINE.parse_ok) {
        fprintf(stderr, "%s\n \n", VT_("Syntax error"));
        print_usage(argv[0]);
        return 255;
    }
    switch (CLINE.command) {
    case STATGRAPH_VERSION:
        print_version();
        return 0;
    case STATGRAPH_LIST:
        return list_columns();
    case STATGRAPH_DRAW:
        return draw_chart();
    case STATGRAPH_DUMP:
        return dump_rows();
    default:
        print_usage(argv[0]);
        return 0;
    }
}
