// A small command-line option parser driven by a caller's option table.
#include <vtux/gettext.h>
#include <vtux/util.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// Fills a caller's option table from the command line and runs the actions attached to its
// entries. parse_args marks each option it finds as present and has clo_get_value convert its
// value by type; do_clo_action then runs the actions of the present options, and clo_option_value
// reads a value or its default. Parsing stops at the first error, with the entries handled so far
// left changed.
constexpr size_t kMaxValueLength = 250;

clo_option *find_long(clo_option *options, int count, const char *name)
{
    for (int i = 0; i < count; i++) {
        if (options[i].long_name != nullptr && std::strcmp(options[i].long_name, name) == 0)
            return &options[i];
    }
    return nullptr;
}

clo_option *find_short(clo_option *options, int count, char name)
{
    for (int i = 0; i < count; i++) {
        if (options[i].short_name == name)
            return &options[i];
    }
    return nullptr;
}

// The whole leading number as "%d" reads it, without its undefined overflow.
bool parse_int(const char *text, int &value)
{
    // strtol() sets errno on overflow but never clears it, so an old ERANGE would refuse a good
    // number.
    errno = 0;
    char *end = nullptr;
    long parsed = std::strtol(text, &end, 10);
    // The INT_MIN and INT_MAX tests matter where long is wider than int. Text after the number is
    // ignored: "12ab" gives 12.
    if (end == text || errno == ERANGE || parsed < INT_MIN || parsed > INT_MAX)
        return false;
    value = static_cast<int>(parsed);
    return true;
}

} // namespace

extern "C" {

int clo_get_value(clo_option *option, const char *text)
{
    if (option == nullptr || text == nullptr)
        return CLO_EMISSING;
    // The cap holds for every type; a value of exactly 250 characters still passes.
    if (std::strlen(text) > kMaxValueLength)
        return CLO_ETOOLONG;
    switch (option->type) {
    case CLO_TYPE_BOOL:
        if (std::strcmp(text, "1") == 0 || std::strcmp(text, "on") == 0 || std::strcmp(text, "true") == 0)
            option->value.number = 1;
        else if (std::strcmp(text, "0") == 0 || std::strcmp(text, "off") == 0 || std::strcmp(text, "false") == 0)
            option->value.number = 0;
        else
            return CLO_EINVALID;
        return 0;
    case CLO_TYPE_INT:
        return parse_int(text, option->value.number) ? 0 : CLO_EINVALID;
    case CLO_TYPE_STRING: {
        // The option gets its own heap copy, independent of the argument's storage.
        char *copy = strdup(text);
        if (copy == nullptr)
            return CLO_EMISSING;
        option->value.text = copy;
        return 0;
    }
    default:
        return CLO_EUNKNOWN;
    }
}

int parse_args(int argc, char **argv, clo_option *options, int count)
{
    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        if (arg == nullptr || arg[0] != '-')
            return CLO_EUNKNOWN;
        clo_option *option;
        if (arg[1] == '-')
            option = find_long(options, count, arg + 2);
        else if (arg[1] != '\0' && arg[2] == '\0')
            option = find_short(options, count, arg[1]);
        else
            option = find_long(options, count, arg + 1);
        if (option == nullptr)
            return CLO_EUNKNOWN;
        option->present = 1;
        if (!(option->flags & CLO_TAKES_VALUE))
            continue;
        if (i + 1 >= argc)
            return CLO_EMISSING;
        // The next argument is taken as the value whatever it starts with, so a negative number
        // such as "-5" works.
        int rc = clo_get_value(option, argv[++i]);
        if (rc != 0)
            return rc;
        if ((option->flags & CLO_ACTION_NOW) && option->action != nullptr) {
            rc = option->action(option->value);
            if (rc != 0)
                return rc;
        }
    }
    return 0;
}

int do_clo_action(clo_option *options, int count)
{
    int with_action = 0;
    bool all_mixable = true;
    for (int i = 0; i < count; i++) {
        if (options[i].present && options[i].action != nullptr) {
            with_action++;
            all_mixable = all_mixable && (options[i].flags & CLO_ACTION_MIXED);
        }
    }
    if (with_action == 0)
        return 0;
    // Checked before the second loop, so a refused mix runs no action at all. A single action
    // needs no CLO_ACTION_MIXED flag.
    if (with_action > 1 && !all_mixable)
        return CLO_EMIXED;
    int combined = 0;
    for (int i = 0; i < count; i++) {
        // Every action runs even after one fails, and the negated results are merged bit by bit:
        // -1 and -2 give 1 | 2 = 3, which is no longer either code.
        if (options[i].present && options[i].action != nullptr)
            combined |= -options[i].action(options[i].value);
    }
    return combined;
}

const char *clo_strerror(int code)
{
    switch (code) {
    case CLO_EMISSING: return VT_("Argument missing.\n");
    case CLO_EINVALID: return VT_("Invalid argument.\n");
    case CLO_EUNKNOWN: return VT_("Unknown option.\n");
    case CLO_ETOOLONG: return VT_("Argument too long.\n");
    case CLO_EMIXED: return VT_("Action mixed.\n");
    default: return "";
    }
}

clo_value clo_option_value(const clo_option *options, int index)
{
    clo_value none{};
    // The table's length is not known here, so the caller must keep index inside it. A type of 0
    // gives the zeroed value.
    if (options == nullptr || index < 0 || options[index].type == 0)
        return none;
    return options[index].present ? options[index].value : options[index].default_value;
}

} // extern "C"
