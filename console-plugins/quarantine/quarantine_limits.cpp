// Status and rotation limits of the configured quarantines: the texts of
// sizes and times the administrator types and sees, and the two commands
// that show the quarantines and change their limits. A limit of 0 is no
// limit.
//
// The quarantine library reads the stored limits again when a process
// initialises it, each value from a 50-byte buffer. Texts are therefore
// accepted only when the library reads them as the same number: they fit
// that buffer, and no total leaves its 32 or 64 bits.
#include "console-plugins/quarantine/quarantine.h"

#include "console-plugins/common/console_words.h"
#include "core/base/byte_order.h"
#include "core/settings/entry_keys.h"
#include "core/text/parse_number.h"

#include <vtux/errors.h>
#include <vtux/gettext.h>
#include <vtux/quarantine.h>
#include <vtux/xreg.h>

#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <string>

namespace {

// The library reads each limit into 50 bytes.
constexpr size_t kMaxLimitText = 49;

// Sums groups of digits and a unit letter; digits after the last unit do
// not count. `unit` gives a group's value, false for a bad unit or number.
template <class Unit>
bool parse_groups(const char *text, size_t max_digits, uint64_t &sum, Unit unit)
{
    sum = 0;
    uint64_t number = 0;
    size_t digits = 0;
    bool any_unit = false;
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p >= '0' && *p <= '9') {
            if (++digits > max_digits)
                return false;
            number = number * 10 + static_cast<uint64_t>(*p - '0');
            continue;
        }
        uint64_t value = 0;
        if (digits == 0 || number > UINT32_MAX || !unit(*p | 0x20, number, value) || value > UINT64_MAX - sum)
            return false;
        sum += value;
        any_unit = true;
        number = 0;
        digits = 0;
    }
    return any_unit;
}

const char *state(uint64_t limit)
{
    return limit != 0 ? VT_("enabled") : VT_("disabled");
}

// Prints one quarantine's block; with counts, the number of items and
// their total size from its index (zero when it cannot be opened).
// Prints the block; false when its counts were asked for and could not be
// read by a caller other than root (they show as 0, as for a quarantine
// that holds nothing yet, and the cause is told).
bool print_block(libquar2_qdir *d, bool counts, bool brief)
{
    bool counted = true;
    std::string out;
    char line[512], size[32], limit_size[32], limit_time[32];
    auto add = [&](const char *text) { out.append(text).append("\n"); };
    add(console_escaped(d->name).c_str());
    snprintf(line, sizeof line, brief ? "%s" : "  Path: %s", console_escaped(d->path).c_str());
    add(line);
    if (counts) {
        uint32_t items = 0;
        uint64_t bytes = 0;
        libquar2_qdir *open = nullptr;
        if (libquar2_open_quarantine(d->name, 0, &open) == VT_OK) {
            items = vt::get_le32(open->quarantine->header + VTQ_HDR_ITEM_COUNT);
            bytes = vt::get_le64(open->quarantine->header + VTQ_HDR_TOTAL_SIZE);
            libquar2_close_quarantine(open);
        } else {
            counted = geteuid() == 0;
        }
        snprintf(line, sizeof line, brief ? "%u" : "  Files in quarantine : %u", items);
        add(line);
        snprintf(line, sizeof line, brief ? "%s" : "  Total size          : %s",
                 quar_format_size(bytes, size, sizeof size));
        add(line);
    }
    if (!brief)
        add("  Rotation conditions");
    snprintf(line, sizeof line, brief ? "%u (%s)" : "    Maximum number of files    : %u (%s)", d->max_entries,
             state(d->max_entries));
    add(line);
    snprintf(line, sizeof line, brief ? "%s (%s)" : "    Maximum total size         : %s (%s)",
             quar_format_size(d->max_size, limit_size, sizeof limit_size), state(d->max_size));
    add(line);
    snprintf(line, sizeof line, brief ? "%s (%s)" : "    Maximum time in quarantine : %s (%s)",
             quar_format_time(d->max_age, limit_time, sizeof limit_time), state(d->max_age));
    add(line);
    add(" ");
    flockfile(stdout);
    fputs(out.c_str(), stdout);
    funlockfile(stdout);
    if (!counted)
        quar_refused_to_others(d->name);
    return counted;
}

// The configured quarantine of that name (letter case counts), or null.
libquar2_qdir *find(libquar2_qdir **table, int count, const char *name)
{
    for (int i = 0; i < count; ++i)
        if (strcmp(table[i]->name, name) == 0)
            return table[i];
    return nullptr;
}

enum class Limit { entries, size, time, unknown };

Limit limit_of(const char *word)
{
    if (strcmp(word, "maxentries") == 0)
        return Limit::entries;
    if (strcmp(word, "maxsize") == 0)
        return Limit::size;
    if (strcmp(word, "ttl") == 0)
        return Limit::time;
    return Limit::unknown;
}

// The text to store for a limit, or false when the value is not valid.
bool stored_text(Limit limit, const char *value, std::string &stored)
{
    bool disable = strcasecmp(value, "disable") == 0;
    if (strlen(value) > kMaxLimitText)
        return false;
    switch (limit) {
    case Limit::entries: {
        uint32_t n = 0;
        stored = value;
        return vt::parse_number(value, 0u, UINT32_MAX, &n);
    }
    case Limit::size: {
        uint64_t bytes = 0;
        stored = disable ? "0" : value;
        return disable || quar_parse_size(value, &bytes) == VT_OK;
    }
    case Limit::time: {
        uint32_t seconds = 0;
        stored = disable ? "0" : value;
        return disable || quar_parse_time(value, &seconds) == VT_OK;
    }
    default:
        return false;
    }
}

} // namespace

uint32_t quar_parse_time(const char *text, uint32_t *seconds)
{
    uint64_t sum = 0;
    bool ok = text != nullptr && parse_groups(text, 4, sum, [](int unit, uint64_t n, uint64_t &v) {
                  switch (unit) {
                  case 'w':
                      v = n * 604800;
                      return true;
                  case 'd':
                      v = n * 86400;
                      return n <= 6;
                  case 'h':
                      v = n * 3600;
                      return n <= 23;
                  case 'm':
                      v = n * 60;
                      return n <= 59;
                  case 's':
                      v = n;
                      return n <= 59;
                  default:
                      return false;
                  }
              });
    if (!ok || sum > UINT32_MAX)
        return VT_EINVAL;
    *seconds = static_cast<uint32_t>(sum);
    return VT_OK;
}

uint32_t quar_parse_size(const char *text, uint64_t *bytes)
{
    uint64_t sum = 0;
    bool ok = text != nullptr && parse_groups(text, 14, sum, [](int unit, uint64_t n, uint64_t &v) {
                  switch (unit) {
                  case 'b':
                      v = n;
                      return n <= 1023;
                  case 'k':
                      v = n << 10;
                      return n <= 1023;
                  case 'm':
                      v = n << 20;
                      return n <= 1048575;
                  case 'g':
                      v = n << 30;
                      return true;
                  default:
                      return false;
                  }
              });
    if (!ok)
        return VT_EINVAL;
    *bytes = sum;
    return VT_OK;
}

const char *quar_format_time(uint32_t seconds, char *buffer, size_t size)
{
    if (seconds == 0) {
        snprintf(buffer, size, "0 seconds");
        return buffer;
    }
    const struct {
        uint32_t unit;
        char letter;
    } parts[] = {{604800, 'w'}, {86400, 'd'}, {3600, 'h'}, {60, 'm'}, {1, 's'}};
    std::string text;
    for (const auto &p : parts) {
        uint32_t n = seconds / p.unit;
        seconds %= p.unit;
        if (n != 0)
            text += std::to_string(n) + p.letter;
    }
    snprintf(buffer, size, "%s", text.c_str());
    return buffer;
}

const char *quar_format_size(uint64_t bytes, char *buffer, size_t size)
{
    if (bytes < 1024)
        snprintf(buffer, size, "%llu bytes", static_cast<unsigned long long>(bytes));
    else if (bytes < 1048576)
        snprintf(buffer, size, "%3.2fKB", static_cast<double>(bytes) / 1024);
    else if (bytes < 1073741824)
        snprintf(buffer, size, "%3.2fMB", static_cast<double>(bytes) / 1048576);
    else
        snprintf(buffer, size, "%3.2fGB", static_cast<double>(bytes) / 1073741824);
    return buffer;
}

// Every quarantine (empty name) or the one named, with counts; the brief
// layout when the second word is not empty.
int quarantine_status(vtsafe_param_t *params, uint32_t count)
{
    libquar2_qdir **table = nullptr;
    int n = 0;
    libquar2_get_qdirs(&table, &n);
    const char *name = console_param_text(params, count, 0);
    const char *brief = console_param_text(params, count, 1);
    bool is_brief = brief != nullptr && *brief != '\0';
    bool counted = true;
    for (int i = 0; table != nullptr && i < n; ++i) {
        if (name != nullptr && *name != '\0' && strcmp(table[i]->name, name) != 0)
            continue;
        counted = print_block(table[i], true, is_brief) && counted;
        if (name != nullptr && *name != '\0')
            break;
    }
    return counted ? 0 : static_cast<int>(VT_EFAULT);
}

bool quar_refused_to_others(const char *name)
{
    if (geteuid() == 0)
        return false;
    libquar2_qdir **table = nullptr;
    int n = 0;
    libquar2_get_qdirs(&table, &n);
    for (int i = 0; table != nullptr && i < n; ++i)
        if (strcasecmp(table[i]->name, name) == 0) {
            console_error("Failed to open quarantine '%s': only root may open it",
                          console_escaped(name).c_str());
            return true;
        }
    return false;
}

// By the number of words: the blocks, one block, one limit, a new limit.
int quarantine_configure(vtsafe_param_t *params, uint32_t count)
{
    libquar2_qdir **table = nullptr;
    int n = 0;
    libquar2_get_qdirs(&table, &n);
    auto *list = count > 0 ? static_cast<vtsafe_param_list_t *>(params[0].value) : nullptr;
    uint32_t words = list != nullptr ? list->count : 0;
    if (words > 3) {
        console_error("%s", "Syntax error");
        return static_cast<int>(VT_EFAULT);
    }
    if (table == nullptr || n == 0)
        return 0;
    if (words == 0) {
        for (int i = 0; i < n; ++i)
            print_block(table[i], false, false);
        return 0;
    }
    libquar2_qdir *d = find(table, n, list->items[0]);
    if (words == 1) {
        if (d != nullptr)
            print_block(d, false, false);
        return 0;
    }
    const char *key = list->items[1];
    Limit limit = limit_of(key);
    if (limit == Limit::unknown) {
        console_error("Unknown configuration paramter '%s'", console_escaped(key).c_str());
        return static_cast<int>(VT_EFAULT);
    }
    if (d == nullptr)
        return 0;
    if (words == 2) {
        char text[20];
        switch (limit) {
        case Limit::entries:
            console_print("%u (%s)", d->max_entries, state(d->max_entries));
            break;
        case Limit::size:
            console_print("%s (%s)", quar_format_size(d->max_size, text, sizeof text), state(d->max_size));
            break;
        default:
            console_print("%s (%s)", quar_format_time(d->max_age, text, sizeof text), state(d->max_age));
            break;
        }
        return 0;
    }
    std::string stored;
    if (!stored_text(limit, list->items[2], stored)) {
        console_error("%s", "Invalid value");
        return static_cast<int>(VT_EFAULT);
    }
    static_assert(static_cast<int>(Limit::entries) == vt::kQuarantineMaxEntries &&
                  static_cast<int>(Limit::size) == vt::kQuarantineMaxSize &&
                  static_cast<int>(Limit::time) == vt::kQuarantineTTL);
    char path[512];
    int len = snprintf(path, sizeof path, "/VTUX/Quarantine/Directories/%s/%s", d->name,
                       vt::kQuarantineLimitKeys[static_cast<int>(limit)].path);
    int rc = len > 0 && static_cast<size_t>(len) < sizeof path ? XRegSetValue(LOCAL_MACHINE, path, stored.c_str())
                                                               : XREG_EINVAL;
    if (rc != 0) {
        console_error("Registry error: %s", XRegErrString(rc));
        return static_cast<int>(VT_EFAULT);
    }
    return 0;
}
