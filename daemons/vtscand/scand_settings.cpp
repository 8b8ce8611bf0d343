// The daemon's settings below "/VTUX/ScanDaemon", read over the defaults.
#include "daemons/vtscand/scand.h"
#include "core/log/log_report.h"
#include "core/settings/scan_depth.h"
#include "core/text/install_path.h"
#include "core/text/parse_number.h"

#include <vtux/liblog.h>
#include <vtux/util.h>

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Holds the daemon's shared settings and locks, reads the registry values into them, and writes
// its log lines. scand_default_settings resets the fields, then scand_load_settings overwrites
// those whose key exists and parses. A missing or refused number leaves its field as it was, so
// the defaults have to be in place before a load. The text parsers write their output only on
// success, which is what makes that fallback work.
scand_settings scand_config;
// Guards more than scand_config: the worker list and the pending removal count are read and
// changed under it too.
std::mutex scand_settings_lock;
std::mutex scand_creation_lock;

namespace {

constexpr const char *kBase = "/VTUX/ScanDaemon/";
constexpr const char *kEngineUpdateKey = "/temp/update/vtscand";

void log_registry_line(uint32_t type, const char *text)
{
    // The text goes through "%s" so that a percent sign in it is not taken as a format.
    scand_log(type, "%s", text);
}

std::string with_install_dir(const std::string &pattern, const std::string &install_dir)
{
    std::string text = pattern;
    size_t at = text.find("${VTDIR}");
    // 8 is the length of "${VTDIR}". Only the first occurrence is replaced, and a pattern without
    // it comes back unchanged.
    if (at != std::string::npos)
        text.replace(at, 8, install_dir);
    return text;
}

bool read_key(const char *name, char *buffer, uint32_t size)
{
    std::string key = std::string(kBase) + name;
    return XRegGetValue(LOCAL_MACHINE, key.c_str(), buffer, size) == 0;
}

} // namespace

vt::registry_link scand_registry(log_registry_line);
// Must stay below scand_registry, which it is built from: globals of one source file are
// constructed in the order of their definitions.
vt::notify_watch scand_engine_watch(scand_registry, kEngineUpdateKey, XRNT_KEYONLY, "0");

std::atomic<bool> scand_starting{false};

namespace {

void log_line(uint32_t type, const std::string &at_fault, const char *format, va_list args)
{
    if (type == LOG_MSG_ERROR && scand_starting.load()) {
        va_list copy;
        // vsnprintf uses up the list it is given, and the log call below still needs args, so the
        // stderr text is made from a copy.
        va_copy(copy, args);
        char text[1024];
        vsnprintf(text, sizeof text, format, copy);
        va_end(copy);
        // at_fault appears only in this stderr line; the log itself gets the bare message.
        fprintf(stderr, "Error: %s%s%s\n", text, at_fault.empty() ? "" : ": ", at_fault.c_str());
    }
    liblogng_log_stringv(type, format, args);
}

} // namespace

void scand_log(uint32_t type, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    log_line(type, {}, format, args);
    va_end(args);
}

void scand_log_start_failure(const std::string &at_fault, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    log_line(LOG_MSG_ERROR, at_fault, format, args);
    va_end(args);
}

bool scand_parse_whole(const char *text, long low, long high, int *out)
{
    long value = 0;
    if (!vt::parse_number(text, low, high, &value, vt::kCNumber))
        return false;
    *out = static_cast<int>(value);
    return true;
}

bool scand_parse_threshold(const char *text, double *out)
{
    if (text == nullptr || *text == '\0')
        return false;
    errno = 0;
    char *end = nullptr;
    double value = strtod(text, &end);
    // strtod reads "inf" and "nan" without setting errno, hence the separate check for a finite
    // value.
    if (errno != 0 || end == text || !std::isfinite(value))
        return false;
    // Truncated before the range check, so 10.7 counts as 10 and passes, while 0.5 becomes 0 and
    // is refused.
    value = std::trunc(value);
    if (value < 1.0 || value > 10.0)
        return false;
    *out = value;
    return true;
}

void scand_default_settings(scand_settings *s)
{
    // mirror is running state that no registry key restores, so it is carried over the reset.
    int mirror = s->mirror;
    *s = scand_settings{};
    s->mirror = mirror;
}

core_error_code scand_load_settings(scand_settings *s)
{
    try {
        s->install_dir = vt::install_path();
        char text[4096];
        s->core_path = read_key("Core", text, sizeof text)
                           ? std::string(text)
                           : with_install_dir("${VTDIR}/var/lib/scan/vtcore.so", s->install_dir);
        s->plugin_dir = read_key("Plugins", text, sizeof text)
                            ? std::string(text)
                            : with_install_dir("${VTDIR}/var/lib/scan/Plugins", s->install_dir);
    } catch (const std::bad_alloc &) {
        return VT_ENOMEM;
    }
    char number[32];
    if (read_key("Threads", number, sizeof number))
        scand_parse_whole(number, 1, 50, &s->threads);
    // Threads has to be read first, as it is the lower bound here: with Threads at 10, a
    // MaxThreads of 8 is refused.
    if (read_key("MaxThreads", number, sizeof number))
        scand_parse_whole(number, s->threads, 50, &s->max_threads);
    if (read_key("Threshold", number, sizeof number))
        scand_parse_threshold(number, &s->threshold);
    if (read_key("ScanDepth", number, sizeof number))
        scand_parse_whole(number, vt::kScanDepthLowest, vt::kScanDepthDeepest, &s->scan_depth);
    // Not placed, the notification is tried again with the main loop's
    // polls, as after a restart of the registry.
    if (scand_engine_watch.place() != 0)
        scand_log(LOG_MSG_ERROR, "%s", scand_engine_watch.failure().c_str());
    // Missing keys, refused values and an unplaced watch all still end in success; only running
    // out of memory over the paths is reported.
    return VT_OK;
}
