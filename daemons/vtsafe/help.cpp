// What the console prints about itself and its plug-ins: the usage, the
// generated or templated help of a plug-in and of a command, the version
// list and the command-tree dump. All of it goes to standard output.
#include "daemons/vtsafe/vtsafe.h"

#include <vtux/gettext.h>
#include <vtux/pctx.h>
#include <vtux/version.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// vtsafe_usage prints these entries one by one through line(), which adds the line end, so an
// entry carries no newline of its own and an empty string gives an empty line. The plug-in list is
// not part of the table: it is added afterwards from what is loaded at that moment.
const char *const kUsageLines[] = {
    "Usage: vtsafe [options [--]] <plugin action> [':' <plugin action> ...]",
    "  Options:",
    "      -h, --help         - display this help message",
    "      -V, --version      - display version information",
    "      -D, --dryrun       - dry run (syntax check). Mainly intended for testing",
    "      -v, --verbosity    - set verbosity level",
    "",
    "  Plugin actions are specified in the form:",
    "      plugin_name [[command specification] [',' command specification [...]]]",
    "  Command specifications are formed as follows:",
    "      command [subcommand ...] [parameters]",
    "  In the above:",
    "      plugin_name    - name of the plugin to which the desired action belongs.",
    "                       see below for a list of available plugins (if any)",
    "      command        - plugin-specific command. Use",
    "                             vtsafe help plugin_name",
    "                       for a list of commands available for plugin_name",
    "      subcommand     - for multi-leveled plugin commands, specifies the desired",
    "                       subcommand. Use",
    "                             vtsafe help plugin_name command",
    "                       for a list of available subcommands (if any) or required",
    "                       parameters",
    "      parameters     - command/subcommand specific parameters. Use",
    "                             vtsafe help plugin_name command subcommand [subcommand ...]",
    "                       for a list of required parameters (if any)",
};

// A line holding one blank separates the parts of the help texts.
void blank_line()
{
    fputs(" \n", stdout);
}

// Takes a non-null text. fputs adds no line end, so one is written here; a text may hold inner
// newlines but should not end in one.
void line(const char *text)
{
    fputs(text, stdout);
    fputc('\n', stdout);
}

// Strings in a plug-in's table may be null, and passing null to printf for %s or to fputs is
// undefined. Every name, pattern, description or author read from such a table goes through here
// before it is printed.
const char *text_or_empty(const char *text)
{
    return text != nullptr ? text : "";
}

// Both callers test ondemand first, since the text states as fact that on-demand loading was
// selected.
void print_ondemand_hint()
{
    line(VT_("This is because you have selected on-demand plugin loading. To see a list of all\n"
             "available plugins please re-run vtsafe without the --ondemand (or -o) option"));
}

// Lists one level only and does not test the table for null: callers check both pointer and count
// first. It shows cmd_name, while vtsafe_find_command matches words against pattern, so the two
// may differ.
void list_commands(const vtsafe_command_t *commands, uint32_t count)
{
    for (uint32_t i = 0; i < count; i++)
        printf("   %s\n", text_or_empty(commands[i].cmd_name));
}

// Walks the tree depth first, each command before its subcommands. The level limit ends the
// recursion if a malformed table refers back to itself, as free_slots does in the plug-in manager;
// a null table prints nothing.
void dump_commands(const vtsafe_command_t *commands, uint32_t count, int level)
{
    if (commands == nullptr || level > 64)
        return;
    for (uint32_t i = 0; i < count; i++) {
        const vtsafe_command_t &c = commands[i];
        // The empty string padded to a width of 8 * level makes the indent: level 1 gives 8
        // blanks, level 2 gives 16. The pattern comes first because it is what a typed word is
        // matched against.
        printf("%*s%s (%s)\n", 8 * level, "", text_or_empty(c.pattern), text_or_empty(c.cmd_name));
        if (c.subcommands != nullptr && c.subcommand_count != 0)
            dump_commands(c.subcommands, c.subcommand_count, level + 1);
    }
}

// "w1 w2 ..." with each word cut to 100 characters.
std::string joined(char **words, uint32_t count)
{
    std::string text;
    for (uint32_t i = 0; i < count; i++) {
        if (i > 0)
            text += ' ';
        // strnlen stops at 100, so a very long word is neither scanned to its end nor copied
        // whole. With the words a, b, c and a count of 2 the result is "a b"; a count of 0 gives
        // an empty string.
        text.append(words[i], strnlen(words[i], 100));
    }
    return text;
}

} // namespace

// Expands a help template with terminal sequences and the program name as variables. When any step
// fails the raw text is printed instead, so the user still gets the help, with its markup
// unexpanded. The text must not be null; callers test it.
void vtsafe_print_template(const char *text)
{
    pctx *context = nullptr;
    if (pctx_create(&context, 0, 0, nullptr) != 0) {
        fputs(text, stdout);
        return;
    }
    const char *program = g_argv != nullptr && g_argv[0] != nullptr ? g_argv[0] : "vtsafe";
    const char *slash = strrchr(program, '/');
    pctx_set_var(context, "bold", "\x1b[1m");
    pctx_set_var(context, "underline", "\x1b[3m");
    pctx_set_var(context, "reverse", "\x1b[7m");
    pctx_set_var(context, "normal", "\x1b[0m");
    pctx_set_var(context, "blue", "\x1b[;34m");
    // Only the part after the last slash is used: "/usr/bin/vtsafe" gives "vtsafe", and a name
    // without a slash is taken whole.
    pctx_set_var(context, "binname", slash != nullptr ? slash + 1 : program);
    char *out = nullptr;
    int length = 0;
    // The order matters: the template runs only once it has been assigned. A run that reports
    // success but leaves out null also falls back to the raw text.
    if (pctx_assign_template(context, text) == 0 && pctx_run_template(context, &out, &length, 0) == 0 &&
        out != nullptr)
        fputs(out, stdout);
    else
        fputs(text, stdout);
    // The expanded text belongs to this function. out starts as null, so this is harmless when the
    // template never ran.
    free(out);
    pctx_destroy(&context);
}

void vtsafe_usage()
{
    fputc('\n', stdout);
    for (const char *text : kUsageLines)
        line(text);
    fputc('\n', stdout);
    // Entries below loaded_plugins_count are filled in load order, so they are used without a null
    // test. The numbers shown start at 1 and are for reading only; plug-ins are selected by name.
    if (loaded_plugins_count > 0) {
        line(VT_("Available plugins:"));
        for (uint32_t i = 0; i < loaded_plugins_count; i++) {
            const vtsafe_plugin_interface_t *p = loaded_plugins_insts[i]->iface;
            printf("  %2u. %-15s - %s\n", i + 1, text_or_empty(p->name), text_or_empty(p->description));
        }
    } else {
        line(VT_("No plugins have been loaded."));
        // An empty list has two explanations: with on-demand loading it is expected, otherwise the
        // plug-in directory is the likely cause.
        if (ondemand)
            print_ondemand_hint();
        else
            line(VT_("vtsafe could not find any loadable plugins (most likely because the current plugin\n"
                     "directory is unaccessible, does not exist or contains no valid vtsafe plugins).\n"
                     "You should try overriding the default plugin directory with the --plugindir option\n"
                     "(in the event you have already done so please verify that the path you specified\n"
                     "is correct and the directory has at least one valid vtsafe plugin in it).\n"
                     "If you are absolutely sure the plugin directory is correct but vtsafe does not load\n"
                     "any plugin please contact technical support."));
    }
    blank_line();
}

void vtsafe_plugin_help(const plugin_inst *plugin)
{
    const vtsafe_plugin_interface_t *p = plugin->iface;
    // A plug-in's own template replaces the generated text completely, including the command list.
    if (p->help_template != nullptr) {
        fputc('\n', stdout);
        vtsafe_print_template(p->help_template);
        fputc('\n', stdout);
        return;
    }
    blank_line();
    printf("%s - %s\n", text_or_empty(p->name), text_or_empty(p->description));
    blank_line();
    if (p->commands != nullptr && p->command_count != 0) {
        line(VT_("Provides the following commands:"));
        list_commands(p->commands, p->command_count);
        blank_line();
        printf(VT_("For more details on each command use:\n    vtsafe help %s <command>"), text_or_empty(p->name));
        fputc('\n', stdout);
    } else {
        line(VT_("This plugin provides no commands"));
    }
    blank_line();
}

// Follows the words down the command tree, one level per word, then shows help for the command
// reached. It moves the shared search context that vtsafe_find_command reads and does not restore
// it; plugins_set_active sets it again when a plug-in is selected.
void vtsafe_command_help(const plugin_inst *plugin, char **words, uint32_t count)
{
    // Besides showing the plug-in's help, this return ensures the loop below runs at least once,
    // so command is not null after it.
    if (count == 0) {
        vtsafe_plugin_help(plugin);
        return;
    }
    const vtsafe_plugin_interface_t *p = plugin->iface;
    const char *name = text_or_empty(p->name);
    cmd_srch_ctx = p->commands;
    cmd_srch_ctx_size = p->command_count;
    vtsafe_command_t *command = nullptr;
    for (uint32_t i = 0; i < count; i++) {
        command = vtsafe_find_command(words[i]);
        // Null also comes back when a level has no subcommands, or when a "re:" pattern met during
        // the search does not compile.
        if (command == nullptr) {
            // Holds the words that did match. For "a b x" failing at x, i is 2 and this is "a b",
            // so the hint points at the deepest level that exists. If the first word fails it is
            // empty and the hint leads to the plug-in's own help.
            std::string before = joined(words, i);
            blank_line();
            printf(VT_("No such (sub)command '%s' in '%s%s%s'"), words[i], name, i > 0 ? " " : "", before.c_str());
            fputc('\n', stdout);
            printf(VT_("Please use:\n    vtsafe help %s %s\nfor a list of available (sub)commands"), name,
                   before.c_str());
            fputc('\n', stdout);
            blank_line();
            return;
        }
        // The next word is looked up among this command's children; a leaf leaves an empty
        // context, so a further word is reported as unknown.
        cmd_srch_ctx = command->subcommands;
        cmd_srch_ctx_size = command->subcommand_count;
    }
    blank_line();
    // The choice runs from most to least specific: the command's own template, then its
    // subcommands, then a usage line built from its parameters. Parameters are therefore not shown
    // for a command that has subcommands.
    if (command->help != nullptr) {
        vtsafe_print_template(command->help);
        fputc('\n', stdout);
    } else {
        line(VT_("There is no help available for this command"));
        if (command->subcommands != nullptr && command->subcommand_count != 0) {
            printf(VT_("The following subcommands are available for '%s':"), text_or_empty(command->cmd_name));
            fputc('\n', stdout);
            list_commands(command->subcommands, command->subcommand_count);
        } else {
            line(VT_("There are no subcommands for the specified command"));
            if (command->params != nullptr && command->param_count != 0) {
                line(VT_("Usage:"));
                printf("   vtsafe %s ", name);
                // The words are repeated as typed, not as cmd_name. For plug-in p, words a b, a
                // required x and an optional y, the line reads "vtsafe p a b <x> [y]".
                for (uint32_t i = 0; i < count; i++)
                    printf("%s ", words[i]);
                for (uint32_t i = 0; i < command->param_count; i++) {
                    const vtsafe_param_t &param = command->params[i];
                    bool required = param.required != 0;
                    printf("%s%s%s ", required ? "<" : "[", text_or_empty(param.param_name), required ? ">" : "]");
                }
                fputc('\n', stdout);
            } else {
                line(VT_("This command takes no parameters"));
            }
        }
    }
    blank_line();
}

// Output grows with verbosity: below 2 the product version and a hint, at 2 the plug-in versions
// as well, above 2 also each author.
void vtsafe_version_list()
{
    char version[256];
    libversion_sprintf(version, sizeof version, "%F", &VTUX_VERSION.info);
    line(version);
    if (verbosity < 2) {
        line(VT_("Re-run with a higher verbosity level (-v, --verbosity) to see per-plugin\nversion information"));
        return;
    }
    blank_line();
    if (loaded_plugins_count == 0) {
        line(VT_("No plugins have been loaded."));
        if (ondemand)
            print_ondemand_hint();
        else
            line(VT_("It is possible that vtsafe could not find any plugins. You should try overriding\n"
                     "the default plugin directory with the --plugindir option"));
        return;
    }
    line(VT_("Plugin version information:"));
    for (uint32_t i = 0; i < loaded_plugins_count; i++) {
        const vtsafe_plugin_interface_t *p = loaded_plugins_insts[i]->iface;
        // The casts make each version part match %d whatever integer type the interface gives it.
        printf("  %2u. %s version %d.%d.%d.%d\n", i + 1, text_or_empty(p->name), static_cast<int>(p->version[0]),
               static_cast<int>(p->version[1]), static_cast<int>(p->version[2]), static_cast<int>(p->version[3]));
        if (verbosity > 2)
            printf("      Author: %s\n", text_or_empty(p->author));
    }
}

// Names stand at the left margin and commands start at level 1, eight columns in. A plug-in
// without a command table shows just its name.
void vtsafe_dump_tree()
{
    for (uint32_t i = 0; i < loaded_plugins_count; i++) {
        const vtsafe_plugin_interface_t *p = loaded_plugins_insts[i]->iface;
        line(text_or_empty(p->name));
        dump_commands(p->commands, p->command_count, 1);
    }
}
