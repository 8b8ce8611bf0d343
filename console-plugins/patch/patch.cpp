// The patch console plug-in: lists the patches in the patch folder and
// installs or uninstalls one by number through the patch manager, whose
// signature gate keeps every package that is not signed with the update key
// out (none of its scripts runs). With VTPATCH_PRETTY_PRINT set every line,
// the patch runner's included, goes to standard output prefixed "I: " or
// "E: ", for programs that drive the console.
#include <vtux/errors.h>
#include <vtux/gettext.h>
#include <vtux/install.h>
#include <vtux/vtpatch.h>
#include <vtux/vtsafe_plugin.h>
#include <vtux/xreg.h>

#include "core/text/install_path.h"
#include "core/base/ownership.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

bool g_pretty = false;

// In pretty-print mode every line on standard output begins with the
// prefix of its kind, "I: " or "E: ". The runner hands over its output in
// pieces (a line may come in several), so the kind of a line left open is
// remembered: 0 when standard output stands at the start of a line.
char g_open_line = 0;

// Writes text of one kind, prefixing each line it begins.
void write_pretty(char kind, const char *text)
{
    flockfile(stdout);
    if (g_open_line != 0 && g_open_line != kind) {
        fputc('\n', stdout);
        g_open_line = 0;
    }
    for (const char *p = text; *p != '\0';) {
        const char *nl = strchr(p, '\n');
        size_t n = nl != nullptr ? static_cast<size_t>(nl - p) + 1 : strlen(p);
        if (g_open_line == 0)
            fprintf(stdout, "%c: ", kind);
        fwrite(p, 1, n, stdout);
        g_open_line = nl != nullptr ? 0 : kind;
        p += n;
    }
    fflush(stdout);
    funlockfile(stdout);
}

// The plug-in's own lines.
void out_line(const char *text)
{
    if (g_pretty) {
        write_pretty('I', (std::string(text) + "\n").c_str());
        return;
    }
    flockfile(stdout);
    fputs(text, stdout);
    fputc('\n', stdout);
    fflush(stdout);
    funlockfile(stdout);
}

void err_line(const char *text)
{
    if (g_pretty) {
        write_pretty('E', (std::string(text) + "\n").c_str());
        return;
    }
    flockfile(stderr);
    fputs(VT_("Error: "), stderr);
    fputs(text, stderr);
    fputc('\n', stderr);
    funlockfile(stderr);
}

// The runner's texts in pretty-print mode; they bring their line ends.
void runner_out(const char *text)
{
    write_pretty('I', text);
}

void runner_err(const char *text)
{
    write_pretty('E', text);
}

// Reports the thread's last error; returns its code.
int last_error()
{
    core_error_code code = *__debug_get_error();
    err_line(__debug_get_errstr(code));
    return static_cast<int>(code);
}

using List = vt::c_ptr<vtpatch_list, libvtpatch_uninit>;

// Which patches a listing shows.
struct Filter {
    bool installed_only = false;
    int priority = VTPATCH_PRIORITY_ALL;
    int shown = 0;
    std::vector<std::string> listed; // package paths of the list
};

int print_patch(const char *path, const vtpatch_metadata *md, size_t, void *user)
{
    auto *f = static_cast<Filter *>(user);
    f->listed.emplace_back(path);
    bool installed = (md->flags & VTPATCH_FLAG_INSTALLED) != 0;
    if ((f->installed_only && !installed) || (f->priority != VTPATCH_PRIORITY_ALL && md->priority != f->priority))
        return 0;
    char date[128] = {};
    struct tm local {};
    if (localtime_r(&md->date, &local) != nullptr)
        strftime(date, sizeof date, "%c", &local);
    auto line = [](const char *label, const char *value) {
        std::string text = std::string(label) + value;
        out_line(text.c_str());
    };
    line(VT_("Patch number: "), std::to_string(md->id).c_str());
    line(VT_("Patch impact: "), libvtpatch_priority_str(md->priority));
    line(VT_("Patch release date: "), date);
    line(VT_("State: "), installed ? VT_("installed") : VT_("not installed"));
    line(VT_("Summary: "), md->summary != nullptr ? md->summary : "");
    line(VT_("Description: "), md->description_as_text != nullptr ? md->description_as_text : "");
    out_line(std::string(78, '=').c_str());
    f->shown++;
    return 0;
}

bool ends_with(const std::string &text, const char *tail)
{
    size_t n = strlen(tail);
    return text.size() >= n && text.compare(text.size() - n, n, tail) == 0;
}

// Names the packages of the patch folder that the manager left out of the
// list because it refused them, with the reason.
void report_refused(vtpatch_list *list, const std::vector<std::string> &listed)
{
    std::string folder = vt::install_path() + "/var/patches";
    vt::unique_dir dir(opendir(folder.c_str()));
    if (!dir)
        return;
    std::vector<std::string> names;
    while (dirent *e = readdir(dir.get())) {
        std::string name = e->d_name;
        if (name == "." || name.compare(0, 2, "..") == 0 || ends_with(name, ".sig"))
            continue;
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
        std::string path = folder + "/" + name;
        struct stat st {};
        if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
            std::find(listed.begin(), listed.end(), path) != listed.end())
            continue;
        vtpatch_metadata md{};
        if (libvtpatch_metadata_from_file(list, path.c_str(), &md, sizeof md) == 0)
            continue; // a package of an id listed already
        last_error(); // the manager's text names the package and why
    }
}

const char *word_or(vtsafe_param_t *params, uint32_t count, uint32_t i, const char *fallback)
{
    const char *text = params != nullptr && i < count ? static_cast<const char *>(params[i].value) : nullptr;
    return text != nullptr ? text : fallback;
}

// Lists the patches: all, or only the installed ones, of every priority or
// of one.
int patch_list(vtsafe_param_t *params, uint32_t count)
{
    Filter f;
    f.installed_only = strcmp(word_or(params, count, 0, "available"), "installed") == 0;
    const char *severity = word_or(params, count, 1, "all");
    const struct {
        const char *word;
        int priority;
    } priorities[] = {{"normal", VTPATCH_PRIORITY_NORMAL},
                      {"security", VTPATCH_PRIORITY_SECURITY},
                      {"critical", VTPATCH_PRIORITY_CRITICAL}};
    for (const auto &p : priorities)
        if (strcmp(severity, p.word) == 0)
            f.priority = p.priority;
    List list(libvtpatch_init(nullptr));
    if (!list)
        return last_error();
    libvtpatch_enum(list.get(), print_patch, &f);
    if (f.shown == 0)
        out_line(VT_("No patches found"));
    report_refused(list.get(), f.listed);
    return 0;
}

int run_operation(vtsafe_param_t *params, uint32_t count, int (*operation)(vtpatch_list *, int))
{
    int id = params != nullptr && count > 0 && params[0].value != nullptr ? *static_cast<int32_t *>(params[0].value)
                                                                          : 0;
    List list(libvtpatch_init(nullptr));
    if (!list)
        return last_error();
    if (operation(list.get(), id) != 0)
        return last_error();
    return 0;
}

int patch_install(vtsafe_param_t *params, uint32_t count)
{
    return run_operation(params, count, libvtpatch_install);
}

int patch_uninstall(vtsafe_param_t *params, uint32_t count)
{
    return run_operation(params, count, libvtpatch_uninstall);
}

int patch_init()
{
    g_pretty = getenv("VTPATCH_PRETTY_PRINT") != nullptr;
    if (g_pretty)
        libvtpatch_set_output(runner_out, runner_err);
    int rc = libxreg_init();
    if (rc != 0) {
        std::string text = std::string("Registry error: ") + xreg_err_str(rc);
        err_line(text.c_str());
        return static_cast<int>(VT_EUNKNOWN);
    }
    return 0;
}

void patch_uninit()
{
    libxreg_uninit();
}

vtsafe_param_t list_params[] = {
    {VTSAFE_PARAM_STRING, "available|installed", 0, "available", "availability", const_cast<char *>("available"),
     nullptr, nullptr},
    {VTSAFE_PARAM_STRING, "all|normal|security|critical", 0, "all", "severity", const_cast<char *>("all"), nullptr,
     nullptr}};
vtsafe_param_t number_params[] = {
    {VTSAFE_PARAM_INT, nullptr, 1, "0", "Patch Number", nullptr, nullptr, nullptr}};

int patch_default(vtsafe_param_t *, uint32_t)
{
    return patch_list(list_params, 2);
}

const char kListHelp[] =
    "This command displays a selection of or all patches.\n\n${bold}Usage:${normal}\n    ./vtsafe patch list "
    "[availability [severity]]\n\n${bold}Parameters:${normal}\n    availability - ${bold}available${normal} (every "
    "patch, the default) or ${bold}installed${normal} (the installed ones)\n    severity     - ${bold}all${normal} "
    "(the default), ${bold}normal${normal}, ${bold}security${normal} or ${bold}critical${normal} (the patches of that "
    "impact)\n\n${bold}Examples:${normal}\n    ./vtsafe patch list\n    ./vtsafe patch ls installed\n    ./vtsafe "
    "patch list available critical\n";
const char kInstallHelp[] = "This command installs a given patch, specified by its number.\n\n${bold}Example:${normal}"
                            "\n    ./vtsafe patch install 7\n";
const char kUninstallHelp[] = "This command uninstalls a given patch, specified by its number.\n\n${bold}Example:"
                              "${normal}\n    ./vtsafe patch uninstall 7\n";

vtsafe_command_t commands[] = {
    {"re:ls|list", "list", nullptr, 0, list_params, 2, 0, patch_list, kListHelp, nullptr, nullptr},
    {"install", "install", nullptr, 0, number_params, 1, 0, patch_install, kInstallHelp, nullptr, nullptr},
    {"uninstall", "uninstall", nullptr, 0, number_params, 1, 0, patch_uninstall, kUninstallHelp, nullptr, nullptr},
};

vtsafe_command_t default_command = {nullptr, "", nullptr, 0, nullptr, 0, 0, patch_default, nullptr, nullptr, nullptr};

} // namespace

VTSAFE_PLUGIN_INTERFACE = {
    "patch", "re:(patch|p)", "Vantrel console team: patch management", "Manages the patches system", {2, 2, 0, 0},
    VTSAFE_PLUGIN_INTERFACE_VERSION, patch_init, patch_uninit, commands, sizeof commands / sizeof commands[0],
    &default_command,
    "This is the ${bold}Patch${normal} management tool.\n\n${bold}Usage:${normal}\n    ./vtsafe patch [command "
    "[parameters...]]\n\n${bold}Commands:${normal}\n    list      - displays a selection of or all patches\n    "
    "install   - installs a patch, given its number\n    uninstall - uninstalls a patch, given its number\n\nFor "
    "details on a command see ./vtsafe help patch ${bold}<command>${normal}\n",
    nullptr};
