// The console's command line: options, then a list of plug-in actions
// separated by lone ":" words, each a plug-in word and commands
// separated by lone "," words. The list is processed twice
// from the same word: a check pass that does everything but run handlers
// (and init) and print help, then, when it passed, the execution pass. So a
// command line with an error anywhere runs nothing.
#include "daemons/vtsafe/vtsafe.h"
#include "core/text/parse_number.h"

#include <vtux/gettext.h>
#include <vtux/util.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

// The option words set the flags on this line, and vtsafe_main reads show_help, show_ver,
// dump_tree and dryrun to decide what to do. The parse functions below share g_argv and a cursor,
// the index of the next unread word. Each gets a pointer to the cursor and moves it past what it
// consumed, so the caller goes on from there.
int show_help = 0, show_ver = 0, dump_tree = 0, dryrun = 0, verbosity = 1;
int g_argc = 0;
char **g_argv = nullptr;

namespace {

const char *kIntPattern = "[-]{0,1}[0-9]+";
// The digits before the point are required: "-1.5" is read as "-", "1" and ".5", while ".5" does
// not fit as a whole.
const char *kFloatPattern = "(-|)[0-9]+(\\.[0-9]+|)";

// A null word equals nothing, so the result of word_at can be passed in without a check for the
// end of the line.
bool is(const char *word, const char *text)
{
    return word != nullptr && strcmp(word, text) == 0;
}

// The word at a position, or null past the end.
const char *word_at(int i)
{
    // Only the upper end is checked; cursors start at 1 and only grow, so an index is never
    // negative.
    return i < g_argc ? g_argv[i] : nullptr;
}

// Separators are never taken as parameters.
bool absent(const char *word)
{
    // The end of the line counts as absent too. A parameter that is itself a comma or colon has to
    // be typed as "\," or "\:" to get past this test.
    return word == nullptr || is(word, ",") || is(word, ":");
}

const char *text_or_empty(const char *text)
{
    return text != nullptr ? text : "";
}

// A word that is a number as strtol reads it (blanks and one sign before
// the digits) in the range of an int.
bool whole_decimal(const char *word, int *value)
{
    return vt::parse_number<int>(word, INT_MIN, INT_MAX, value, vt::kCNumber);
}

// Frees what the host allocated into a working copy.
struct WorkingCopy {
    // The values belong to this copy, so every return from vtsafe_run_command frees them, also
    // after a failed parameter or handler. For a list only the struct is freed, since its items
    // point into g_argv.
    std::vector<vtsafe_param_t> params;
    ~WorkingCopy()
    {
        for (vtsafe_param_t &p : params)
            free(p.value);
    }
};

bool is_group(const vtsafe_command_t *c)
{
    // A command whose subcommand table is null or empty counts as a plain command and needs a
    // handler.
    return c->subcommands != nullptr && c->subcommand_count != 0;
}

// Compiles the parameter patterns that have no compiled form yet.
core_error_code compile_params(vtsafe_command_t *command)
{
    // The compiled forms are stored in the plug-in's own table, not in a working copy, so the
    // execution pass and repeated uses of a command find them ready.
    for (uint32_t i = 0; i < command->param_count; i++) {
        vtsafe_param_t &p = command->params[i];
        if (p.type > VTSAFE_PARAM_LIST)
            return VT_EFAULT;
        if (p.compiled_regex != nullptr)
            continue;
        // Integers and floats use the fixed patterns and ignore the parameter's own regex. Strings
        // and lists use theirs, or accept any word when they have none.
        const char *pattern = p.type == VTSAFE_PARAM_INT     ? kIntPattern
                              : p.type == VTSAFE_PARAM_FLOAT ? kFloatPattern
                              : p.regex != nullptr           ? p.regex
                                                             : ".*";
        if (!vtsafe_compile(pattern, &p.compiled_regex, &p.regex_extra)) {
            vtsafe_error("%s", VT_("Internal error "));
            return VT_EFAULT;
        }
    }
    return VT_OK;
}

// The copy is what gets unescaped, because g_argv must stay unchanged between the passes. Were
// "\," turned into "," in place during the check pass, the execution pass would take it for a
// separator.
char *unescaped_copy(const char *text)
{
    char *copy = strdup(text);
    return copy != nullptr ? vtsafe_unescape_word(copy) : nullptr;
}

// Runs a plug-in's default command with the parameters from *cursor on.
core_error_code run_default(int *cursor, const char *plugin_word, int check_only)
{
    return vtsafe_run_command(cursor, plugin_word, "default", active_plugin->iface->default_command, check_only);
}

void print_usage_error(const char *text)
{
    vtsafe_error("%s", text);
    vtsafe_usage();
}

int finish(int status)
{
    vtsafe_unload_all();
    return status;
}

// The help action: "help" and its path up to a separator or the end.
core_error_code help_action(int *cursor, int check_only)
{
    // The cursor stands on "help". For "help net add : x", first is the index of "net" and count
    // is 2, so the plug-in is "net" and the one word "add" goes to vtsafe_command_help.
    int first = *cursor + 1;
    int end = first;
    while (!absent(word_at(end)))
        end++;
    uint32_t count = static_cast<uint32_t>(end - first);
    if (count == 0) {
        if (!check_only)
            vtsafe_usage();
        *cursor = g_argc;
        return VT_OK;
    }
    // This is done in the check pass as well, so help for an unknown plug-in fails before any
    // action runs.
    if (plugins_set_active(g_argv[first]) != VT_OK) {
        vtsafe_error(VT_("Plugin '%s' does not exist or has failed to load"), g_argv[first]);
        return VT_EFAULT;
    }
    if (!check_only)
        vtsafe_command_help(active_plugin, g_argv + first + 1, count - 1);
    // Nothing after a help action runs.
    *cursor = g_argc;
    return VT_OK;
}

} // namespace

void vtsafe_error(const char *format, ...)
{
    fputs(VT_("Error: "), stderr);
    va_list ap;
    va_start(ap, format);
    vfprintf(stderr, format, ap);
    va_end(ap);
    fputc('\n', stderr);
}

char *vtsafe_unescape_word(char *text)
{
    // Only a word of exactly two characters changes: "\:" becomes ":", while "\:x" stays as it is.
    // The text only gets shorter, so the buffer is big enough, but it must be writable.
    if (text[0] == '\\' && (text[1] == ',' || text[1] == ':') && text[2] == '\0') {
        text[0] = text[1];
        text[1] = '\0';
    }
    return text;
}

core_error_code vtsafe_parse_options(int *cursor)
{
    // Work goes on in a local index, so the caller's cursor stays where it was when an option is
    // refused.
    int i = *cursor;
    for (; i < g_argc; i++) {
        const char *w = g_argv[i];
        if (w[0] != '-')
            break;
        // "--" is consumed and ends the options, so the first action word may then begin with a
        // dash.
        if (is(w, "--")) {
            i++;
            break;
        }
        if (is(w, "--dumpcommandtree")) {
            dump_tree = 1;
        } else if (is(w, "-h") || is(w, "--help")) {
            // Help and version exclude each other, whichever of them comes first.
            if (show_ver)
                return VT_EINVAL;
            show_help = 1;
        } else if (is(w, "-V") || is(w, "--version")) {
            if (show_help)
                return VT_EINVAL;
            show_ver = 1;
        } else if (is(w, "-D") || is(w, "--dryrun")) {
            dryrun = 1;
        } else if (is(w, "-p") || is(w, "--plugindir")) {
            if (i + 1 >= g_argc)
                return VT_EINVAL;
            // The next word is taken whatever it looks like, even with a leading dash. It replaces
            // the default folder, which vtsafe_main must therefore set before the options are
            // parsed.
            snprintf(plugin_dir, sizeof plugin_dir, "%s", g_argv[++i]);
        } else if (is(w, "-v") || is(w, "--verbosity")) {
            int n = 0;
            if (i + 1 < g_argc) {
                // The level is optional: "-v 3 net" sets 3 and consumes it, while "-v net" sets 1
                // and leaves "net" to be read as the first action word.
                if (whole_decimal(g_argv[i + 1], &n) && n > 0) {
                    verbosity = n;
                    i++;
                } else {
                    verbosity = 1;
                }
            }
        } else if (is(w, "-o") || is(w, "--ondemand")) {
            ondemand = 1;
        } else {
            return VT_EINVAL;
        }
    }
    *cursor = i;
    return VT_OK;
}

// Fills param->value from the word at the cursor, and moves on only past words it takes. The param
// must be a working copy whose value is null and whose pattern is compiled. The index counts from
// 1 and serves only the messages.
core_error_code vtsafe_parse_param(int *cursor, const char *plugin_word, const char *command_word,
                                   vtsafe_param_t *param, uint32_t index)
{
    const char *word = word_at(*cursor);
    bool present = !absent(word);
    const char *name = text_or_empty(param->param_name);
    auto matches = [&](const char *w) { return vtsafe_match(w, param->compiled_regex, param->regex_extra) == VT_OK; };
    auto out_of_memory = [&]() {
        vtsafe_error("%s", VT_("Ran out of resources while parsing the command line"));
        return VT_EFAULT;
    };
    // A required list is left out here because the list case below reports an empty one with its
    // own message.
    if (!present && param->required && param->type != VTSAFE_PARAM_LIST) {
        vtsafe_error(VT_("Command %s::%s is missing required parameter '%s' (%u)"), plugin_word, command_word, name,
                     index);
        return VT_EFAULT;
    }
    switch (param->type) {
    case VTSAFE_PARAM_INT: {
        auto *value = static_cast<int32_t *>(calloc(1, sizeof(int32_t)));
        if (value == nullptr)
            return out_of_memory();
        // Stored before the word is checked, so that the working copy frees it if a check fails.
        param->value = value;
        if (present) {
            if (param->required && !matches(word)) {
                vtsafe_error(VT_("Parameter '%s' (%u) of command %s::%s in not an integer"), name, index, plugin_word,
                             command_word);
                return VT_EINVAL;
            }
            sscanf(word, "%d", value);
            ++*cursor;
        } else {
            sscanf(param->default_value != nullptr ? param->default_value : "0", "%d", value);
        }
        return VT_OK;
    }
    case VTSAFE_PARAM_FLOAT: {
        auto *value = static_cast<float *>(calloc(1, sizeof(float)));
        if (value == nullptr)
            return out_of_memory();
        param->value = value;
        if (present) {
            if (param->required && !matches(word)) {
                vtsafe_error(VT_("Parameter '%s' (%u) of command %s::%s in not a float"), name, index, plugin_word,
                             command_word);
                return VT_EINVAL;
            }
            sscanf(word, "%f", value);
            ++*cursor;
        }
        return VT_OK;
    }
    case VTSAFE_PARAM_STRING: {
        const char *source = param->default_value;
        // An optional string that does not match gets its default and leaves the word for the next
        // parameter. With an optional "on|off" before a free string, the word "eth0" goes to the
        // second. Without a default the value stays null.
        bool take = present && matches(word);
        if (present && !take && param->required) {
            vtsafe_error(VT_("Parameter '%s' (%u) of command %s::%s was not specified in the correct format"), name,
                         index, plugin_word, command_word);
            return VT_EINVAL;
        }
        if (take)
            source = word;
        if (source != nullptr) {
            param->value = unescaped_copy(source);
            if (param->value == nullptr)
                return out_of_memory();
        }
        if (take)
            ++*cursor;
        return VT_OK;
    }
    case VTSAFE_PARAM_LIST: {
        auto *list = static_cast<vtsafe_param_list_t *>(calloc(1, sizeof(vtsafe_param_list_t)));
        if (list == nullptr)
            return out_of_memory();
        param->value = list;
        int i = *cursor;
        // The list is greedy: it takes words up to a separator, the end or the first word that
        // does not match. For "a b , c" with a pattern that fits any word, count is 2 and the
        // cursor stops on the comma.
        while (!absent(word_at(i)) && matches(g_argv[i]))
            i++;
        list->count = static_cast<uint32_t>(i - *cursor);
        // The items are pointers into g_argv, not copies, and still have the form in which they
        // were typed.
        list->items = list->count > 0 ? g_argv + *cursor : nullptr;
        if (list->count == 0 && param->required) {
            vtsafe_error(VT_("Parameter '%s' (%u) of command %s:%s was specified as empty list"), name, index,
                         plugin_word, command_word);
            return VT_EFAULT;
        }
        *cursor = i;
        return VT_OK;
    }
    default:
        return VT_EFAULT;
    }
}

core_error_code vtsafe_run_command(int *cursor, const char *plugin_word, const char *command_word,
                                   vtsafe_command_t *command, int check_only)
{
    if (command == nullptr || command->handler == nullptr) {
        vtsafe_error(VT_("command '%s' is not implemented"), command_word);
        return VT_EFAULT;
    }
    // Without a parameter array the count is zero, whatever param_count says.
    uint32_t count = command->params != nullptr ? command->param_count : 0;
    if (count > 0) {
        // Must come before the working copy is made, since the copy takes over the pointers to the
        // compiled patterns.
        core_error_code rc = compile_params(command);
        if (rc != VT_OK)
            return rc;
    }
    // Values go into a copy, so the plug-in's table stays a clean template and the same command
    // can appear several times on one line.
    WorkingCopy copy;
    try {
        copy.params.assign(command->params, command->params + count);
    } catch (const std::bad_alloc &) {
        vtsafe_error("%s", VT_("Ran out of resources while parsing the command line"));
        return VT_ENOMEM;
    }
    // Any value copied from the template is not ours, and the destructor would free it.
    for (vtsafe_param_t &p : copy.params)
        p.value = nullptr;
    // The caller's cursor moves only after all parameters were read and, in the execution pass,
    // the handler succeeded.
    int at = *cursor;
    for (uint32_t i = 0; i < count; i++) {
        core_error_code rc = vtsafe_parse_param(&at, plugin_word, command_word, &copy.params[i], i + 1);
        if (rc != VT_OK)
            return rc;
    }
    // The check pass has parsed and allocated just as the execution pass does; it only leaves out
    // the handler.
    if (!check_only) {
        core_error_code rc = plugins_run_handler(command, copy.params.data(), count, command_word);
        if (rc != VT_OK)
            return rc;
    }
    *cursor = at;
    return VT_OK;
}

core_error_code vtsafe_parse_command(int *cursor, const char *plugin_word, int check_only)
{
    while (*cursor < g_argc) {
        const char *word = g_argv[*cursor];
        vtsafe_command_t *command = vtsafe_find_command(word);
        if (command == nullptr) {
            vtsafe_error(VT_("No such command '%s' in the context of plugin '%s'"), word, plugin_word);
            return VT_EFAULT;
        }
        // Walks down nested groups, one word per level, and makes each group's table the one
        // searched next. In "net addr add x , del y", where "addr" is a group of plug-in "net",
        // "del" is therefore looked up in the table of "addr".
        while (is_group(command)) {
            cmd_srch_ctx = command->subcommands;
            cmd_srch_ctx_size = command->subcommand_count;
            ++*cursor;
            if (*cursor >= g_argc) {
                // Only a group that ends the command line runs itself.
                if (command->handler != nullptr)
                    return vtsafe_run_command(cursor, plugin_word, word, command, check_only);
                // A group without a handler is no error at the end of the line: the execution pass
                // prints its help and the check pass accepts it silently.
                if (!check_only) {
                    if (command->help != nullptr) {
                        vtsafe_print_template(command->help);
                        fputc('\n', stdout);
                    } else {
                        vtsafe_plugin_help(active_plugin);
                    }
                }
                return VT_OK;
            }
            word = g_argv[*cursor];
            command = vtsafe_find_command(word);
            if (command == nullptr) {
                vtsafe_error(VT_("No such command '%s' in the context of plugin '%s'"), word, plugin_word);
                return VT_EFAULT;
            }
        }
        if (command->handler == nullptr) {
            vtsafe_error(VT_("command '%s' is not implemented"), word);
            return VT_EUNKNOWN;
        }
        ++*cursor;
        core_error_code rc = vtsafe_run_command(cursor, plugin_word, word, command, check_only);
        if (rc != VT_OK)
            return rc;
        const char *next = word_at(*cursor);
        // The ":" is left unread, because vtsafe_parse_action consumes it before the next plug-in
        // word.
        if (next == nullptr || is(next, ":"))
            return VT_OK;
        // This is where surplus words show up: a command with one string parameter that is given
        // two words stops here on the second.
        if (!is(next, ",")) {
            vtsafe_error(VT_("Syntax error: expecting ',' or ':' or end-of-line after '%s' ('%s' found instead)"),
                         g_argv[*cursor - 1], next);
            return VT_EINVAL;
        }
        // "," continues in the table where the last command word was found.
        ++*cursor;
    }
    // Reached when the line ends right after a ",", so a trailing comma is accepted.
    return VT_OK;
}

core_error_code vtsafe_parse_action(int *cursor, int check_only)
{
    while (*cursor < g_argc) {
        const char *word = g_argv[*cursor];
        // Tested before the plug-in lookup, so a plug-in named "help" could not be reached by that
        // word.
        if (is(word, "help"))
            return help_action(cursor, check_only);
        // Sets active_plugin, which the rest of the loop and the command functions rely on, so it
        // has to succeed before anything else is read.
        if (plugins_set_active(word) != VT_OK) {
            vtsafe_error(VT_("Plugin '%s' does not exist or has failed to load"), word);
            return VT_EFAULT;
        }
        ++*cursor;
        vtsafe_plugin_interface_t *iface = active_plugin->iface;
        const char *next = word_at(*cursor);
        if (absent(next)) {
            // The cursor stands on a separator or the end, so the default command sees all its
            // parameters as absent, and a required one makes it fail.
            if (iface->default_command != nullptr) {
                core_error_code rc = run_default(cursor, word, check_only);
                if (rc != VT_OK)
                    return rc;
            } else if (!check_only) {
                vtsafe_plugin_help(active_plugin);
            }
            // After a plug-in named alone, "," separates actions like ":".
            if (word_at(*cursor) != nullptr)
                ++*cursor;
            continue;
        }
        // A plug-in with a command table gets all its words looked up there; its default command
        // then runs only when the plug-in is named alone.
        if (iface->commands != nullptr && iface->command_count != 0) {
            core_error_code rc = vtsafe_parse_command(cursor, word, check_only);
            if (rc != VT_OK)
                return rc;
        } else if (is(next, "help")) {
            // There is no return here: the cursor still stands on "help", so the separator check
            // below prints a second error and returns VT_EINVAL.
            vtsafe_error(VT_("No such command '%s' in the context of plugin '%s'"), next, word);
        } else if (iface->default_command != nullptr) {
            if (run_default(cursor, word, check_only) != VT_OK)
                return VT_EFAULT;
        }
        const char *at = word_at(*cursor);
        if (at == nullptr)
            break;
        if (!is(at, ":")) {
            vtsafe_error(VT_("Syntax error: expecting ',' or end of command line between '%s' and '%s'"),
                         g_argv[*cursor - 1], at);
            return VT_EINVAL;
        }
        ++*cursor;
    }
    // A ":" at the very end of the line also leads here, so it is accepted.
    return VT_OK;
}

int vtsafe_main(int argc, char **argv)
{
    g_argc = argc;
    g_argv = argv;
    if (argc <= 1)
        show_help = 1;
    // The buffer is smaller than plugin_dir by the suffix and its terminator, 16 bytes, so the
    // longest base it can hold still leaves room for the suffix.
    char base[sizeof plugin_dir - sizeof "/var/lib/vtsafe"];
    vtget_install_path(base, sizeof base);
    snprintf(plugin_dir, sizeof plugin_dir, "%s/var/lib/vtsafe", base);

    int cursor = 1;
    if (vtsafe_parse_options(&cursor) != VT_OK) {
        print_usage_error(VT_("Invalid usage"));
        return finish(1);
    }
    if (!ondemand)
        vtsafe_load_all();
    // The order of these tests is the precedence: the dump wins over help, and help over the list
    // of versions.
    if (dump_tree) {
        vtsafe_dump_tree();
        return 0;
    }
    if (show_help) {
        vtsafe_usage();
        return finish(0);
    }
    if (show_ver) {
        vtsafe_version_list();
        return finish(0);
    }
    // Options without any action end with status 5, while an option that is refused gives 1.
    if (cursor >= argc) {
        print_usage_error(VT_("Incorrect usage"));
        return finish(5);
    }
    // Both passes must start from the same word, and the check pass moves the cursor.
    int first = cursor;
    // Status 2 means that the check failed and no handler was run.
    if (vtsafe_parse_action(&cursor, 1) != VT_OK)
        return finish(2);
    if (dryrun)
        return finish(0);
    cursor = first;
    // Status 3 means a failure during execution. Actions earlier on the line have already run by
    // then, and nothing here undoes them.
    if (vtsafe_parse_action(&cursor, 0) != VT_OK)
        return finish(3);
    return finish(0);
}
