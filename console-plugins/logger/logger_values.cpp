// Message names and value texts of the logger console plug-in: what a
// command accepts before it writes anything.
#include "console-plugins/logger/logger.h"
#include "console-plugins/common/console_words.h"
#include "core/text/parse_number.h"
#include "core/text/safe_path.h"

#include <vtux/errors.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

// The daemon names of the logger's message entries: the console's own list,
// which differs from the one the logger daemon reads (it has "vtsad" and
// "vtproxyd" but not "vtmilterd" and "vtsnmpd").
const char *const logger_daemon_names[] = {"*",      "vtmaild",  "vtfiled",   "vtlogd",    "vtscand",
                                           "vtmond", "vtuprad",  "vtsmtpd",   "vtemagent", "vtemclient",
                                           "vtsad",  "vtproxyd", "vtradmind", "vtap"};
const size_t logger_daemon_count = sizeof logger_daemon_names / sizeof logger_daemon_names[0];
const char *const logger_kind_names[] = {"*",    "info", "error",    "debug",  "virus",
                                         "spam", "cf",   "scanning", "newver", "newpatch"};
const size_t logger_kind_count = sizeof logger_kind_names / sizeof logger_kind_names[0];

namespace {

// The list entries the name is made of, or false when it is not accepted.
bool split_message(const char *name, size_t *daemon, size_t *kind)
{
    if (name == nullptr)
        return false;
    const char *dot = strchr(name, '.');
    if (dot == nullptr)
        return false;
    size_t dlen = size_t(dot - name);
    for (size_t d = 0; d < logger_daemon_count; ++d) {
        if (strlen(logger_daemon_names[d]) != dlen || strncasecmp(name, logger_daemon_names[d], dlen) != 0)
            continue;
        for (size_t k = 0; k < logger_kind_count; ++k)
            if (strcasecmp(dot + 1, logger_kind_names[k]) == 0) {
                *daemon = d;
                *kind = k;
                return true;
            }
    }
    return false;
}

struct unit {
    char letter;
    uint64_t factor;
    uint64_t bound; // 0: any count
};

// Groups of 1..max_digits digits, each followed by a unit letter (either
// case); the groups' values are summed. The sum may not pass what the
// logger daemon reads into its signed 64-bit option (2^63 - 1), so that
// every text accepted here means the same number there.
int parse_units(const char *text, size_t max_digits, const unit *units, size_t unit_count, uint64_t *out)
{
    if (text == nullptr)
        return static_cast<int>(VT_EINVAL);
    uint64_t total = 0;
    const char *p = text;
    while (*p != '\0') {
        size_t digits = 0;
        uint64_t count = 0;
        while (isdigit(static_cast<unsigned char>(*p))) {
            if (++digits > max_digits)
                return static_cast<int>(VT_EINVAL);
            count = count * 10 + uint64_t(*p - '0');
            ++p;
        }
        if (digits == 0 || *p == '\0')
            return static_cast<int>(VT_EINVAL);
        const unit *u = nullptr;
        for (size_t i = 0; i < unit_count; ++i)
            if (tolower(static_cast<unsigned char>(*p)) == units[i].letter)
                u = &units[i];
        if (u == nullptr || (u->bound != 0 && count > u->bound))
            return static_cast<int>(VT_EINVAL);
        if (count > (uint64_t(INT64_MAX) - total) / u->factor)
            return static_cast<int>(VT_EINVAL);
        total += count * u->factor;
        ++p;
    }
    if (out != nullptr)
        *out = total;
    return 0;
}

} // namespace

int logger_check_message_set(const char *name)
{
    size_t d, k;
    return split_message(name, &d, &k) ? 1 : 0;
}

char **logger_check_message_get(const char *name, int *count)
{
    size_t d, k;
    if (!split_message(name, &d, &k))
        return nullptr;
    const char *daemon = logger_daemon_names[d], *kind = logger_kind_names[k];
    char *names[4] = {};
    int n = 0;
    auto add = [&](const char *a, const char *b) {
        size_t len = strlen(a) + strlen(b) + 2;
        names[n] = static_cast<char *>(malloc(len));
        if (names[n] != nullptr)
            snprintf(names[n], len, "%s.%s", a, b);
        ++n;
    };
    names[n++] = strdup(name);
    if (d != 0 && k != 0) {
        add(daemon, "*");
        add("*", kind);
    }
    if (d != 0 || k != 0)
        add("*", "*");
    auto **out = static_cast<char **>(calloc(size_t(n), sizeof(char *)));
    bool ok = out != nullptr;
    for (int i = 0; i < n; ++i)
        ok = ok && names[i] != nullptr;
    if (!ok) {
        for (int i = 0; i < n; ++i)
            free(names[i]);
        free(out);
        return nullptr;
    }
    memcpy(out, names, sizeof(char *) * size_t(n));
    *count = n;
    return out;
}

void logger_free_messages(char **names, int count)
{
    for (int i = 0; names != nullptr && i < count; ++i)
        free(names[i]);
    free(names);
}

int logger_parse_interval(const char *text, uint64_t *seconds)
{
    static const unit units[] = {{'w', 604800, 0}, {'d', 86400, 6}, {'h', 3600, 23}, {'m', 60, 59}, {'s', 1, 59}};
    return parse_units(text, 4, units, 5, seconds);
}

int logger_parse_filesize(const char *text, uint64_t *bytes)
{
    static const unit units[] = {{'b', 1, 1023}, {'k', 1024, 1023}, {'m', 1048576, 1048575}, {'g', 1073741824, 0}};
    return parse_units(text, 14, units, 4, bytes);
}

bool logger_is_yesno(const char *text)
{
    return text != nullptr &&
           (strcasecmp(text, "y") == 0 || strcasecmp(text, "n") == 0 || strcasecmp(text, "yes") == 0 ||
            strcasecmp(text, "no") == 0 || strcmp(text, "0") == 0 || strcmp(text, "1") == 0);
}

bool logger_is_yes(const char *text)
{
    return text != nullptr && (strcasecmp(text, "y") == 0 || strcasecmp(text, "yes") == 0 || strcmp(text, "1") == 0);
}

bool logger_is_integer(const char *text)
{
    return text != nullptr && vt::is_number_text(text, strlen(text), vt::kCNumber);
}

bool logger_member_ok(const char *text)
{
    return vt::safe_path_component(text, vt::kPlainName);
}
