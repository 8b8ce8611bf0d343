// vtconsole, the command-line scan client: its settings (filled by the
// options, options.cpp), the walk over the file arguments and the work on
// one file (walk.cpp), and the modes: mail daemon and misc daemon
// (mail_mode.cpp), file daemon (file_mode.cpp), SMTP delivery
// (send_mode.cpp), mail splitting (split_mode.cpp). One process runs one
// command; nothing is kept between runs.
#pragma once

#include <vtux/errors.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

enum scan_mode_t { MODE_NONE = 0, MODE_HELP, MODE_MAIL, MODE_FILE, MODE_SEND, MODE_SPLIT, MODE_VERSION };

// The count value that means "no limit".
constexpr int32_t kNoCountLimit = INT32_MIN;

struct vtconsole_settings {
    int scan_mode = MODE_NONE;
    int disinfect = 0, delete_ = 0, quarantine = 0;
    std::string filed_actstr; // at most 149 characters
    bool filed_actstr_set = false;
    const char *scan_sender = nullptr;
    const char *scan_recipient = nullptr;
    int use_temp = 0, keep_temp = 0;
    int agent_id = 1004;
    int no_archive = 0, no_email = 0, no_packed = 0, scan_depth = 0;
    int force = 0;
    int verbose_level = 0;
    int quiet = 0;
    std::string install_path; // at most 4095 characters
    const char *file_pattern = nullptr;
    int use_vtmiscd = 0;
    const char *remote_ip = nullptr;
    const char *server_address = nullptr;
    int32_t count = kNoCountLimit;
    std::vector<const char *> scan_files;
    // Set when a file failed: the run then exits 1 whatever its mode returned.
    bool any_failed = false;
};

extern vtconsole_settings g_settings;

// ---- options and output (options.cpp) ----
// Reads the command line into g_settings; false (after the message) for a
// refused or unknown option.
bool vtconsole_parse_options(int argc, char **argv);
// The version line and the company notice, in colour 6.
void vtconsole_version();
// The version output and the option list.
void vtconsole_usage();
// "test@<host>.<domain>".
const std::string &vtconsole_default_address();
// Prints a message to standard error unless quiet.
void vtconsole_error(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Prints to standard output unless quiet.
void vtconsole_print(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Prints a word in colour n (colours only on a terminal), unless quiet.
void vtconsole_colour(int colour, const char *text);

// ---- walking and one file (walk.cpp) ----
// What one file is handed to: the path (or its temporary copy); 0 or a code.
using file_submitter = core_error_code (*)(const char *path);
// What the walk does with one regular file; 0 or a code.
using file_processor = core_error_code (*)(const char *path);
// Walks the file arguments for mail, file and send modes; the run's result.
core_error_code vtconsole_walk(scan_mode_t mode, file_processor process);
// Pattern, plain-text check, temporary copy, "%s => ", submission and
// clean-up of one file of the mail or file mode.
core_error_code vtconsole_process_file(const char *path, scan_mode_t mode, file_submitter submit);
// Copies a regular file to a new "var/tmp/vtconsole-XXXXXX" (0640, product
// group); the copy's path, or empty after the message.
std::string vtconsole_temp_copy(const char *path);
// 0 when every byte is a tab, line feed, carriage return or printable.
int vtconsole_check_plain_text(const char *path);

// ---- modes ----
// Mail mode: the mail daemon, or the misc daemon with -M; 1 without files.
core_error_code vtconsole_mail_mode();
// Mails (MODE_MAIL) or files (MODE_FILE) handed to the misc daemon.
core_error_code vtconsole_misc_mode(scan_mode_t mode);
core_error_code vtconsole_file_mode();
core_error_code vtconsole_filed_submit(const char *path);
// Send mode: 0, or -1 when the sender, recipient or server is missing.
int vtconsole_send();
// Delivers one file over SMTP on `port`; 0, VT_EUNKNOWN or VT_ENOMEM.
core_error_code vtconsole_smtp_send(const char *path, const char *server, int port, const char *helo,
                                    const char *sender, const char *recipients);
core_error_code vtconsole_split_mode();
