// The stats console plug-in: the scan counters that the outside mail and
// file daemons keep in the registry, printed as boxed tables once or at an
// interval, and reset requests to those daemons. It reads counters and
// writes reset requests; it computes nothing.
#include "console-plugins/common/console_print.h"

#include <vtux/errors.h>
#include <vtux/gettext.h>
#include <vtux/vtsafe_plugin.h>
#include <vtux/xreg.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace {

// One line of a table: print_table() passes the key to counter() and prints the result beside the
// label.
struct Row {
    const char *label; // right-aligned in the first column
    const char *key;
};

// Nine rows each; a counter that cannot be read counts 0.
const Row kMailRows[] = {
    {"Scanned", "/VTUX/MailDaemon/Stats/Scanned"},         {"Infected", "/VTUX/MailDaemon/Stats/Infected"},
    {"Disinfected", "/VTUX/MailDaemon/Stats/Disinfected"}, {"Quarantined", "/VTUX/MailDaemon/Stats/Quarantined"},
    {"Rejected", "/VTUX/MailDaemon/Stats/Rejected"},       {"Ignored", "/VTUX/MailDaemon/Stats/Ignored"},
    {"Dropped", "/VTUX/MailDaemon/Stats/Dropped"},         {"Spam", "/VTUX/MailDaemon/Stats/Spam"},
    {"Filtered", "/VTUX/MailDaemon/Stats/Filtered"},
};
// Cache Size comes from a key under /temp, outside the Stats branch that holds the other eight, so
// a change to the Stats path does not carry over to it.
const Row kFileRows[] = {
    {"Scanned", "/VTUX/FileDaemon/Stats/Scanned"},         {"Infected", "/VTUX/FileDaemon/Stats/Infected"},
    {"Disinfected", "/VTUX/FileDaemon/Stats/Disinfected"}, {"Quarantined", "/VTUX/FileDaemon/Stats/Quarantined"},
    {"Deleted", "/VTUX/FileDaemon/Stats/Deleted"},         {"Denied", "/VTUX/FileDaemon/Stats/Denied"},
    {"Ignored", "/VTUX/FileDaemon/Stats/Ignored"},         {"Cache Size", "/temp/vtfiled/CacheSize"},
    {"Cache Hits", "/VTUX/FileDaemon/Stats/CacheHits"},
};

// Ties a title to its rows, so that one print_table() serves both daemons.
struct Table {
    const char *title;
    // A reference to an array of exactly nine keeps the length in the type, which lets
    // print_table() loop over it without a count. A row list of another length does not compile
    // until this number changes too.
    const Row (&rows)[9];
};
// The title has to be 41 characters wide, borders included, to line up with the rules and rows of
// print_table().
const Table kMail{"|     M A I L   S t a t i s t i c s     |", kMailRows};
const Table kFile{"|     F I L E   S t a t i s t i c s     |", kFileRows};

// The leading decimal number of a counter's value; 0 when unreadable. Read
// as 64 bits, so counters past 2^31 show whole.
long long counter(const char *key)
{
    // Zeroed first, so the buffer holds a valid string whatever the read leaves in it.
    char value[64] = {};
    // A missing key and a failed read both end here, so a 0 in the table does not prove that the
    // daemon counted nothing.
    if (XRegGetValue(LOCAL_MACHINE, key, value, sizeof value) != 0)
        return 0;
    // Parsing stops at the first character that is not a digit: "12x" gives 12 and "x" gives 0. A
    // value too large for 64 bits comes out as the largest long long.
    return strtoll(value, nullptr, 10);
}

// Reads every counter afresh and prints the table as one write.
void print_table(const Table &t)
{
    // Used twice, under the title and at the bottom. Its middle plus sign sits above the column
    // divider of the rows, so a change to the column widths must be made here as well.
    const char *rule = "+-------------------+-------------------+\n";
    std::string text = "+---------------------------------------+\n";
    text += t.title;
    text += "\n";
    text += rule;
    // The counters are read one after another while a daemon may be updating them, so the rows are
    // not a snapshot of a single moment.
    for (const Row &r : t.rows) {
        char line[128];
        // The widths add up to 41 characters: 17 for the label, 16 for the number, and 8 for
        // borders and blanks. They are minimum widths, so a number of more than 16 digits is
        // printed whole and pushes the right border out. Even a 20-character number fits well
        // within the buffer.
        snprintf(line, sizeof line, "| %17s | %-16lld  |\n", r.label, counter(r.key));
        text += line;
    }
    text += rule;
    fputs(text.c_str(), stdout);
    // Without the flush, output sent to a pipe or file would sit in the stdio buffer while
    // display() sleeps, and a reader would not see the tables as they are made.
    fflush(stdout);
}

// Prints the table once, or every `interval` seconds until `count` tables
// are printed (for ever with a positive interval and no count).
int display(const Table &t, vtsafe_param_t *params, uint32_t count)
{
    // The count of 2 matches the two parameters that the command table declares for mail and file.
    // Types and value pointers are checked before the casts below read through them.
    if (params == nullptr || count != 2 || params[0].type != VTSAFE_PARAM_INT ||
        params[1].type != VTSAFE_PARAM_INT || params[0].value == nullptr || params[1].value == nullptr)
        return static_cast<int>(VT_EINVAL);
    int interval = *static_cast<int32_t *>(params[0].value);
    int wanted = *static_cast<int32_t *>(params[1].value);
    // Interval 2 with count -1 runs until interrupted, and 2 with 20 prints twenty tables.
    // Interval 0 with count -1 prints one table, and 0 with 5 prints five without a pause.
    bool forever = interval > 0 && wanted < 1;
    for (int printed = 0;;) {
        print_table(t);
        ++printed;
        // Tested after printing, so at least one table appears even when the count is below 1, and
        // before the sleep, so there is no wait after the last table: 2 and 20 sleep nineteen
        // times.
        if (!forever && printed >= wanted)
            return 0;
        // A negative interval acts like 0. Without this test the cast to unsigned would turn it
        // into a very long sleep.
        if (interval > 0)
            sleep(static_cast<unsigned>(interval));
    }
}

// True when the key can be read (the daemon has its settings here).
bool present(const char *key)
{
    char value[16];
    // The return code alone decides and the value is dropped. Any error counts as absent, so
    // callers skip that daemon without a message.
    return XRegGetValue(LOCAL_MACHINE, key, value, sizeof value) == 0;
}

// Opens the registry and then makes one trial read to learn whether it answers. The path it reads
// is not used.
int stats_init()
{
    XRegInit2();
    char path[4096];
    int rc = XRegGetValue(LOCAL_MACHINE, "/VTUX/InstallPath", path, sizeof path);
    // A missing key is still an answer from the registry, so it counts as success; other codes
    // make the plug-in fail to start.
    if (rc == 0 || rc == XREG_ENOKEY)
        return 0;
    fputs(VT_("Could not connect to registry service\n"), stderr);
    return rc;
}

void stats_uninit()
{
    XRegUninit(LOCAL_MACHINE);
}

int stats_mail(vtsafe_param_t *params, uint32_t count)
{
    return display(kMail, params, count);
}

int stats_file(vtsafe_param_t *params, uint32_t count)
{
    return display(kFile, params, count);
}

// Prints both tables without asking present(), so a daemon with no settings here shows up as a
// table of zeros. stats_default() leaves such a daemon out.
int stats_all(vtsafe_param_t *, uint32_t)
{
    print_table(kMail);
    print_table(kFile);
    return 0;
}

// Runs when no command word is given. With neither daemon present it prints nothing and still
// returns 0.
int stats_default(vtsafe_param_t *, uint32_t)
{
    if (present("/VTUX/MailDaemon"))
        print_table(kMail);
    if (present("/VTUX/FileDaemon"))
        print_table(kFile);
    return 0;
}

// Asks each daemon whose settings exist to reset its counters; the daemons
// do the reset. A request that could not be written is reported and fails
// the command: that daemon keeps its counters.
int stats_reset(vtsafe_param_t *, uint32_t)
{
    // Set on a failure and not cleared by a later success, so a failed request for the mail daemon
    // still lets the file daemon get its own and the command still reports the error.
    int result = 0;
    for (const char *daemon : {"/VTUX/MailDaemon", "/VTUX/FileDaemon"}) {
        // Keeps a request from being written for a daemon that has no settings here.
        if (!present(daemon))
            continue;
        // Gives, for example, /VTUX/MailDaemon/ResetStats.
        std::string key = std::string(daemon) + "/ResetStats";
        int rc = XRegSetValue(LOCAL_MACHINE, key.c_str(), "1");
        if (rc != 0) {
            console_error(VT_("Registry error: %s (key '%s')"), XRegErrString(rc), key.c_str());
            result = static_cast<int>(VT_EFAULT);
        }
    }
    return result;
}

// The order matters to display(): the first is the interval and the second the count. The texts 0
// and -1 stand for a single table.
vtsafe_param_t mail_params[] = {{VTSAFE_PARAM_INT, nullptr, 0, "0", nullptr, nullptr, nullptr, nullptr},
                                {VTSAFE_PARAM_INT, nullptr, 0, "-1", nullptr, nullptr, nullptr, nullptr}};
vtsafe_param_t file_params[] = {{VTSAFE_PARAM_INT, nullptr, 0, "0", nullptr, nullptr, nullptr, nullptr},
                                {VTSAFE_PARAM_INT, nullptr, 0, "-1", nullptr, nullptr, nullptr, nullptr}};

const char kMailHelp[] =
    "Displays email traffic statistics. It contains the following fields:\n\n${bold}Scanned     ${normal} - number "
    "of scanned mails\n${bold}Infected    ${normal} - number of mails that were found infected\n${bold}Disinfected "
    "${normal} - number of mails (not parts) that were disinfected\n${bold}Quarantined ${normal} - number of mails "
    "that were put in the quarantine\n${bold}Rejected    ${normal} - number of mails that were rejected (SMTP "
    "permanent error)\n${bold}Ignored     ${normal} - number of mails that were infected (infected and/or "
    "spam)\n${bold}Dropped     ${normal} - number of mails that were dropped\n${bold}Spam        ${normal} - "
    "number of detected spam messages\n\n\n${bold}Usage:\n${normal}    vtsafe stats mail [refresh [count]]\n\n  "
    "${bold}    Parameters:\n${normal}        refresh - instructs the plugin to display the mail statistics "
    "\n${normal}                  every <refresh> seconds. If count is missing, \n${normal}                  it "
    "loops forever (until CTRL-C is pressed).\n${normal}\n${normal}        count   - instructs the plugin to "
    "display only\n${normal}                  <count> lines of statistics and then exit\n${normal}\n  ${bold}    "
    "Example:\n${normal}        vtsafe stats mail 2 20 - displays 20 lines of stats (every 2 seconds)    \n";
// The field names repeat the labels in kFileRows, so a renamed or replaced row needs the same
// change here.
const char kFileHelp[] =
    "Displays file scanning statistics. It contains the following fields:\n\n${bold}Scanned     ${normal} - number "
    "of scanned files\n${bold}Infected    ${normal} - number of files that were found infected\n${bold}Disinfected "
    "${normal} - number of files (not parts) that were disinfected\n${bold}Quarantined ${normal} - number of files "
    "that were put in the quarantine\n${bold}Deleted     ${normal} - number of files that were "
    "deleted\n${bold}Denied      ${normal} - number of files for which the access has been denied\n${bold}Ignored  "
    "   ${normal} - number of files that were ignored\n${bold}Cache Size  ${normal} - number of files that are "
    "present in cache\n${bold}Cache Hits  ${normal} - number of hits in cache (files that were not "
    "scanned)\n\n\n${bold}Usage:\n${normal}    vtsafe stats file [refresh [count]]\n\n  ${bold}    "
    "Parameters:\n${normal}        refresh - instructs the plugin to display the file statistics \n${normal}       "
    "           every <refresh> seconds. If count is missing, \n${normal}                  it loops forever (until "
    "CTRL-C is pressed).\n${normal}\n${normal}        count   - instructs the plugin to display only\n${normal}    "
    "              <count> lines of statistics and then exit\n${normal}\n  ${bold}    Example:\n${normal}        "
    "vtsafe stats file 2 20 - displays 20 times the stats (every 2 seconds)    \n";

// The parameter count in each entry must agree with its array, and for mail and file also with the
// count of 2 that display() insists on. The handlers for all and reset take no parameters and
// ignore what they are passed.
vtsafe_command_t commands[] = {
    {"re:mail|m", "", nullptr, 0, mail_params, 2, 0, stats_mail, kMailHelp, nullptr, nullptr},
    {"re:file|f", "", nullptr, 0, file_params, 2, 0, stats_file, kFileHelp, nullptr, nullptr},
    {"all", "", nullptr, 0, nullptr, 0, 0, stats_all, "Displays all statistics", nullptr, nullptr},
    {"reset", "", nullptr, 0, nullptr, 0, 0, stats_reset,
     "Resets all current statistics\n\n    This option sets all counters to 0 (both for mail and file "
     "statistics).\n    No additional parameters required.\n\n",
     nullptr, nullptr},
};

// It has no name because it is reached through the interface's default entry below, not by a word.
vtsafe_command_t default_command = {nullptr, "", nullptr, 0, nullptr, 0, 0, stats_default, nullptr, nullptr, nullptr};

} // namespace

// The fields are filled by position, so their order must not change. The number of commands is
// computed from the array, and a new entry there needs no edit here.
VTSAFE_PLUGIN_INTERFACE = {
    "stats", "re:(stats|statistics|s)", "Vantrel console team", "Displays general statistics", {2, 2, 0, 0},
    VTSAFE_PLUGIN_INTERFACE_VERSION, stats_init, stats_uninit, commands, sizeof commands / sizeof commands[0],
    &default_command,
    "Displays statistics about the email traffic and/or file scanning \n\n${bold}Usage:${normal}\n./vtsafe stats "
    "[command [parameters...]]\n${bold}    Commands:${normal}\n        mail - Displays mail statistics (Vantrel "
    "Mailvane)\n        file - Displays file statistics (Vantrel Quillvane)\n        reset - Resets the current "
    "statistics\n\nIf no command is present, it displays available statistics and exits. \n\nFor further help on "
    "each command, please see the appropiate documentation\n(the vtsafe(8) man page or vtsafe help stats <command> )\n\n",
    nullptr};
