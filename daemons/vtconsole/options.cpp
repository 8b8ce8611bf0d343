// The scan client's command line and its fixed output (version, usage).
// Options and file arguments come in any order: every option clears the
// file list, so the files are the words after the last option.
#include "daemons/vtconsole/vtconsole.h"
#include "core/text/parse_number.h"

#include <vtux/util.h>
#include <vtux/version.h>

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Turns the words of argv into the shared g_settings, and holds the printing helpers that the
// client's modes use. The parser looks each word up in a table of options, fetches an argument if
// the row wants one, and calls the row's function, which checks the value and stores it; a false
// result ends the parse. The helpers for errors, text and colour read the quiet flag from the same
// settings on each call, so -Q takes effect from the point where it is parsed. Several settings
// keep plain pointers into argv, which must therefore outlive the run's work.
vtconsole_settings g_settings;

namespace {

// Two names may share an id (cgate and communigate, milter and sendmail). Only the id is stored,
// so it does not matter which of the two rows a numeric lookup meets first.
struct agent {
    const char *name;
    int id;
};
const agent kAgents[] = {{"qmail", 1154},       {"vtsmtpd", 1004}, {"postfix", 1054},  {"cgate", 1204},
                         {"communigate", 1204}, {"milter", 1104},  {"sendmail", 1104}, {"courier", 1654}};

// Longer arguments are cut to these lengths without a message, not refused.
constexpr size_t kActionTextMax = 149;
constexpr size_t kInstallPathMax = 4095;

bool colours()
{
    // Decided at the first call and kept: attributes are used only when standard output is a
    // character device, so output sent to a pipe or a regular file stays plain text.
    static const bool on = [] {
        struct stat st {};
        return fstat(STDOUT_FILENO, &st) == 0 && S_ISCHR(st.st_mode);
    }();
    return on;
}

// A word that is a decimal number as strtol reads it (blanks and one sign
// before the digits), in the 32-bit range.
bool decimal(const char *word, long *value)
{
    // The 32-bit bounds are what let callers cast the result to int or int32_t without losing
    // digits.
    return vt::parse_number<long>(word, INT32_MIN, INT32_MAX, value, vt::kCNumber);
}

bool set_mode(int mode)
{
    // The first mode stands and a second is refused, even the same one again ("-f -f" fails). The
    // --help row assigns scan_mode directly, so "-f -h" still ends in help.
    if (g_settings.scan_mode != MODE_NONE) {
        vtconsole_error("Error: can not use -f, -V and -m at the same time\n");
        return false;
    }
    g_settings.scan_mode = mode;
    return true;
}

bool set_agent(const char *word)
{
    // A word that parses as a number is judged as an id only and never falls through to the names.
    // "1054" and "PostFix" both store 1054, since names are compared without regard to case.
    long id = 0;
    if (decimal(word, &id)) {
        for (const agent &a : kAgents)
            if (a.id == id) {
                g_settings.agent_id = a.id;
                return true;
            }
        vtconsole_error("Error: unkown agent id (%d)\n", static_cast<int>(id));
        return false;
    }
    for (const agent &a : kAgents)
        if (strcasecmp(a.name, word) == 0) {
            g_settings.agent_id = a.id;
            return true;
        }
    vtconsole_error("Error: unknown agent \"%s\"\n", word);
    return false;
}

// The three single actions may be combined with each other but not with --filedactions. That row
// tests these flags in turn, so the conflict is found whichever option comes first.
bool set_single_action(int &flag, const char *option)
{
    if (g_settings.filed_actstr_set) {
        vtconsole_error("Error: cannot use %s with --filedactions\n", option);
        return false;
    }
    flag = 1;
    return true;
}

// One row of the option table. `missing` is the message for an option that
// needs an argument and is the last word.
struct option_row {
    // Either name may be null, so a lookup has to test it before comparing.
    const char *short_name;
    const char *long_name;
    const char *missing; // null: the option takes no argument
    // Gets null when the row takes no argument. Returning false stops the whole parse, and the
    // function is expected to have printed the reason itself.
    bool (*apply)(const char *argument);
};

// In the short rows the comma operator stores the value and then yields true. Rows that store
// their argument unchanged, such as --sender, keep the argv pointer and not a copy.
const option_row kOptions[] = {
    {"-h", "--help", nullptr, [](const char *) { return g_settings.scan_mode = MODE_HELP, true; }},
    {"-m", "--mail", nullptr, [](const char *) { return set_mode(MODE_MAIL); }},
    {"-f", "--file", nullptr, [](const char *) { return set_mode(MODE_FILE); }},
    {nullptr, "--disinfect", nullptr,
     [](const char *) { return set_single_action(g_settings.disinfect, "--disinfect"); }},
    {nullptr, "--delete", nullptr, [](const char *) { return set_single_action(g_settings.delete_, "--delete"); }},
    {nullptr, "--quarantine", nullptr,
     [](const char *) { return set_single_action(g_settings.quarantine, "--quarantine"); }},
    {nullptr, "--filedactions", "Error: expected vtfiled actions\n",
     [](const char *list) {
         if (g_settings.filed_actstr_set) {
             vtconsole_error("Error: vtfiled actions string already set\n");
             return false;
         }
         if (g_settings.disinfect || g_settings.delete_ || g_settings.quarantine) {
             vtconsole_error("Error: cannot use --disinfect, --delete or --quarantine with --filedactions\n");
             return false;
         }
         // A list of 200 characters is stored as its first 149. The separate flag records that the
         // option was given, so even an empty list blocks a second one and the single actions.
         g_settings.filed_actstr.assign(list, strnlen(list, kActionTextMax));
         g_settings.filed_actstr_set = true;
         return true;
     }},
    {nullptr, "--sender", "Error: expected sender address\n",
     [](const char *a) { return g_settings.scan_sender = a, true; }},
    {nullptr, "--recipient", "Error: expected recipiet(s) address(es)\n",
     [](const char *a) { return g_settings.scan_recipient = a, true; }},
    {nullptr, "--temp", nullptr, [](const char *) { return g_settings.use_temp = 1, true; }},
    {nullptr, "--keeptemp", nullptr, [](const char *) { return g_settings.keep_temp = 1, true; }},
    {nullptr, "--agent", "Error: expected agent id\n", set_agent},
    {nullptr, "--no-archive", nullptr, [](const char *) { return g_settings.no_archive = 1, true; }},
    {nullptr, "--no-email", nullptr, [](const char *) { return g_settings.no_email = 1, true; }},
    {nullptr, "--no-packed", nullptr, [](const char *) { return g_settings.no_packed = 1, true; }},
    {nullptr, "--force", nullptr, [](const char *) { return g_settings.force = 1, true; }},
    {"-V", "--version", nullptr, [](const char *) { return set_mode(MODE_VERSION); }},
    {"-v", "--verbose", nullptr, [](const char *) { return g_settings.verbose_level += 1, true; }},
    {"-vv", nullptr, nullptr, [](const char *) { return g_settings.verbose_level += 2, true; }},
    {"-vvv", nullptr, nullptr, [](const char *) { return g_settings.verbose_level += 3, true; }},
    {"-vvvv", nullptr, nullptr, [](const char *) { return g_settings.verbose_level += 4, true; }},
    {"-Q", "--quiet", nullptr, [](const char *) { return g_settings.quiet = 1, true; }},
    {"-i", "--install-path", "Error: expected install path\n",
     [](const char *dir) { return g_settings.install_path.assign(dir, strnlen(dir, kInstallPathMax)), true; }},
    {nullptr, "--scan-depth", "Error: expected scan depth value\n",
     [](const char *word) {
         long n = 0;
         if (!decimal(word, &n)) {
             vtconsole_error("Error: invalid value (%s)\n", word);
             return false;
         }
         // Only the 32-bit range of decimal() limits the value here.
         g_settings.scan_depth = static_cast<int>(n);
         return true;
     }},
    {"-p", "--pattern", "Error: expected name pattern\n",
     [](const char *p) { return g_settings.file_pattern = p, true; }},
    {"-M", "--miscd", nullptr, [](const char *) { return g_settings.use_vtmiscd = 1, true; }},
    {nullptr, "--split-mail", nullptr,
     [](const char *) {
         // The same one-mode rule as set_mode, repeated here for the sake of a different message.
         if (g_settings.scan_mode != MODE_NONE) {
             vtconsole_error("Error: can not use '-f', '-m' and '--split-mail' at the same time\n");
             return false;
         }
         g_settings.scan_mode = MODE_SPLIT;
         return true;
     }},
    {nullptr, "--remote-ip", "Error: expected an IP address\n",
     [](const char *a) { return g_settings.remote_ip = a, true; }},
    {nullptr, "--server", "Error: expected a server name or an IP address\n",
     [](const char *a) { return g_settings.server_address = a, true; }},
    {"-s", "--send", nullptr, [](const char *) { return set_mode(MODE_SEND); }},
    {"-c", "--count", "Error: expected a number\n",
     [](const char *word) {
         long n = 0;
         // The parse is tested first, so n is compared only once it holds a value. The smallest
         // count accepted is 1.
         if (!decimal(word, &n) || n < 1) {
             // Printed even when quiet, on standard output.
             printf("Error: invalid number (%s)\n", word);
             return false;
         }
         g_settings.count = static_cast<int32_t>(n);
         return true;
     }},
};

// Words must match a name in full: there are no abbreviations, no "--name=value" and no bundled
// letters. That is why -vv, -vvv and -vvvv have rows of their own, while "-vvvvv" is unknown.
const option_row *find_option(const char *word)
{
    for (const option_row &row : kOptions)
        if ((row.long_name != nullptr && strcmp(row.long_name, word) == 0) ||
            (row.short_name != nullptr && strcmp(row.short_name, word) == 0))
            return &row;
    return nullptr;
}

// Usage lines: option names, then the description at column 34.
const char *const kUsageOptions[][2] = {
    {"-h, --help", "Show this help"},
    {"-m, --mail", "Scan the files as mails (vtmaild)"},
    {"-f, --file", "Scan the files (vtfiled)"},
    {"    --disinfect", "Ask vtfiled to disinfect infected files"},
    {"    --delete", "Ask vtfiled to delete infected files"},
    {"    --quarantine", "Ask vtfiled to move infected files to the quarantine"},
    {"    --sender <sender>", "The mail sender (default: %s)"},
    {"    --recipient <rcpt[;rcpt]>", "The mail recipients (default: %s)"},
    {"    --temp", "Scan a temporary copy of each file"},
    {"    --keeptemp", "Keep the temporary copies"},
    {"    --agent <id>", "Agent id (default: vtsmtpd)"},
    {"    --no-archive", "Accepted; no mode passes it on"},
    {"    --no-email", "Accepted; no mode passes it on"},
    {"    --no-packed", "Accepted; no mode passes it on"},
    {"    --force", "Scan mails that are not plain text"},
    {"-V, --version", "Show the version"},
    {"-v, --verbose", "Raise the verbosity (-vv, -vvv, -vvvv: by 2, 3, 4)"},
    {"-Q, --quiet", "Print nothing but errors of the command line"},
    {"-i, --install-path <dir>", "Installation directory for temporary copies"},
    {"    --scan-depth", "Set the scan depth (to be used with -f -S)"},
    {"-p, --pattern <pattern>", "Process only the files whose path matches"},
    {"-M, --miscd", "Use vtmiscd instead of vtscand/vtfiled/vtmaild"},
    {"    --split-mail", "Split the mails with the mail-splitting library"},
    {"    --remote-ip <address>", "Remote address of the mail (mail mode)"},
    {"    --server <host>", "SMTP server (send mode)"},
    {"-s, --send", "Send each file as a mail to the SMTP server"},
    {"-c, --count", "Maximum number of files to process"},
};

} // namespace

void vtconsole_error(const char *format, ...)
{
    if (g_settings.quiet)
        return;
    va_list ap;
    va_start(ap, format);
    vfprintf(stderr, format, ap);
    va_end(ap);
}

void vtconsole_print(const char *format, ...)
{
    if (g_settings.quiet)
        return;
    va_list ap;
    va_start(ap, format);
    vprintf(format, ap);
    va_end(ap);
}

void vtconsole_colour(int colour, const char *text)
{
    if (g_settings.quiet)
        return;
    if (colours()) {
        // Text already buffered must go out before the attribute changes, or it could appear in
        // the new colour.
        fflush(stdout);
        set_text_attr(1, colour, -1);
    }
    fputs(text, stdout);
    if (colours()) {
        // Pushes the coloured text out before the attribute is reset, for the same reason.
        fflush(stdout);
        set_text_attr(0, -1, -1);
    }
}

const std::string &vtconsole_default_address()
{
    // Built once and kept for the whole run, so pointers taken from its c_str() stay valid; mail
    // mode hands them to its request.
    static const std::string address = [] {
        // The arrays start zeroed and the calls get one byte less than their size, so the last
        // byte stays a terminator even if a long name is cut.
        char host[256] = {}, domain[256] = {};
        if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0')
            snprintf(host, sizeof host, "localhost");
        if (getdomainname(domain, sizeof domain - 1) != 0 || domain[0] == '\0' || strcmp(domain, "(none)") == 0)
            snprintf(domain, sizeof domain, "localdomain");
        std::string text = std::string("test@") + host + "." + domain;
        // Two names of 255 characters would make 5 + 255 + 1 + 255 = 516, so the cut matters only
        // near those maximums.
        return text.substr(0, 511);
    }();
    return address;
}

// Writes without consulting the quiet flag, so the version, and the usage text that begins with
// it, appear even after -Q.
void vtconsole_version()
{
    char line[512];
    libversion_sprintf(line, sizeof line, "%F\n", &VTUX_VERSION.info);
    char notice[512];
    libversion_sprintf(notice, sizeof notice, "Copyright (c) %c. All rights reserved.\n", &VTUX_VERSION.info);
    if (colours()) {
        fflush(stdout);
        set_text_attr(1, 6, -1);
    }
    fputs(line, stdout);
    fputs(notice, stdout);
    if (colours()) {
        fflush(stdout);
        set_text_attr(0, -1, -1);
    }
}

void vtconsole_usage()
{
    vtconsole_version();
    printf("Usage: vtconsole <option[ argument[s]]> <file[s]>\n");
    printf("Options:\n");
    const std::string &address = vtconsole_default_address();
    for (const auto &row : kUsageOptions) {
        // Two blanks, a 30-wide field and two more blanks give column 34; a longer option name
        // would push its description out of line.
        printf("  %-30s  ", row[0]);
        // The description is itself the format: rows with %s show the default address, and the
        // others ignore the extra argument. A literal percent sign in a description must be
        // written as %%.
        printf(row[1], address.c_str());
        printf("\n");
    }
    printf("\n");
    // These ids repeat values from kAgents by hand, so a change there has to be made here too.
    printf("Agent ids:\n  vtsmtpd (%d), cgate (%d), courier (%d), milter (%d), postfix (%d), qmail (%d)\n", 1004, 1204,
           1654, 1104, 1054, 1154);
}

// On false, the settings applied by earlier words remain in g_settings; nothing is rolled back.
bool vtconsole_parse_options(int argc, char **argv)
{
    for (int i = 1; i < argc; i++) {
        const char *word = argv[i];
        const option_row *row = find_option(word);
        if (row == nullptr) {
            // Every unmatched word that starts with a dash is refused, even "-" alone. A file
            // named "-x" has to be given as "./-x".
            if (word[0] == '-') {
                vtconsole_error("Error: unknown option `%s'\n", word);
                vtconsole_usage();
                return false;
            }
            g_settings.scan_files.push_back(word);
            continue;
        }
        // With "a.eml -m b.eml", a.eml is dropped here and only b.eml remains.
        g_settings.scan_files.clear();
        const char *argument = nullptr;
        if (row->missing != nullptr) {
            if (i + 1 >= argc) {
                vtconsole_error("%s", row->missing);
                return false;
            }
            // The next word is taken as it stands, even if it looks like an option: "--sender -m"
            // makes "-m" the sender. The increment keeps the loop from reading it again.
            argument = argv[++i];
        }
        if (!row->apply(argument))
            return false;
    }
    return true;
}
