// vtsu: runs one command as another local user. It takes the user's group
// list, group and user id, in that order (the user id last, so that the
// other two can still be changed), and replaces itself with the command.
//
// What the command gets is exactly the user's identity: the real, effective
// and saved ids all change, so a command run for a user other than root can
// never take root back; and when the group list could not be set, the
// command runs only if the groups still in force are among the user's own.
// The command is executed directly with its argument vector; a file the
// kernel cannot execute is an error, never a script for a shell.
#include <vtux/gettext.h>
#include <vtux/version.h>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/text/split.h"

namespace {

void print_version()
{
    char line[200];
    libversion_sprintf(line, sizeof line, "%F", &VTUX_VERSION.info);
    printf("%s\n", line);
}

void print_usage(const char *program)
{
    print_version();
    printf(VT_("Usage: %s <option> <login> <command> [parameters [...]]\n"), program);
    printf("%s\n", VT_("Where <option> can be one of:"));
    printf("  -h, --help                  %s", VT_("Display this help message and exit\n"));
    printf("  -V, --version               %s", VT_("Display version information and exit\n"));
    printf("  login                       %s", VT_("The login name of the desired user\n"));
    printf("  command                     %s", VT_("The command to be run\n"));
    printf("  parameters                  %s", VT_("Extra parameters to be sent to 'command'\n"));
    printf("\n");
}

int incorrect_usage()
{
    fputs(VT_("Incorrect usage. Run 'vtsu --help' for a brief description of the supported parameters\n"), stderr);
    return 2;
}

// True when every supplementary group of the process is one of the user's
// own (its group list in the group database, with its primary group).
bool only_own_groups(const char *login, gid_t gid)
{
    int own_count = 32;
    std::vector<gid_t> own(own_count);
    while (getgrouplist(login, gid, own.data(), &own_count) < 0) {
        own.resize(own_count > static_cast<int>(own.size()) ? own_count : own.size() * 2);
        own_count = static_cast<int>(own.size());
    }
    own.resize(own_count);
    const int count = getgroups(0, nullptr);
    if (count < 0)
        return false;
    std::vector<gid_t> in_force(count);
    if (getgroups(count, in_force.data()) != count)
        return false;
    return std::all_of(in_force.begin(), in_force.end(),
                       [&](gid_t g) { return std::find(own.begin(), own.end(), g) != own.end(); });
}

// Executes the command, looking a name without "/" up in PATH as a shell
// would; returns only on failure, with errno set. Unlike execvp, a file the
// kernel refuses to execute is never run through /bin/sh.
void exec_command(char **argv)
{
    const char *file = argv[0];
    if (*file == '\0') {
        errno = ENOENT;
        return;
    }
    if (strchr(file, '/') != nullptr) {
        execve(file, argv, environ);
        return;
    }
    const char *path = getenv("PATH");
    bool denied = false;
    for (const std::string &dir : vt::split_all(path != nullptr ? path : "/bin:/usr/bin", ':')) {
        const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + file;
        execve(candidate.c_str(), argv, environ);
        switch (errno) {
        case EACCES:
            denied = true;
            break;
        case ENOENT:
        case ENOTDIR:
        case ESTALE:
        case ENODEV:
        case ETIMEDOUT:
            break;
        default: // found, but it cannot run
            return;
        }
    }
    errno = denied ? EACCES : ENOENT;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        print_usage(argv[0]);
        return 1;
    }
    if (argc == 2 && argv[1][0] == '-') {
        if (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0) {
            print_usage(argv[0]);
            return 0;
        }
        if (strcmp(argv[1], "-V") == 0 || strcmp(argv[1], "--version") == 0) {
            print_version();
            return 0;
        }
        return incorrect_usage();
    }
    if (argv[1][0] == '-' || argc < 3)
        return incorrect_usage();

    const char *login = argv[1];
    errno = 0;
    const struct passwd *pw = getpwnam(login);
    if (pw == nullptr) {
        if (errno != 0)
            fprintf(stderr, VT_("Could not find user %s: %s\n"), login, strerror(errno));
        else
            fprintf(stderr, VT_("Could not find user %s\n"), login);
        return 3;
    }
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;

    int groups_error = 0;
    if (initgroups(login, gid) != 0) {
        groups_error = errno;
        perror("initgroups");
    }
    if (setresgid(gid, gid, gid) != 0) {
        const int error = errno;
        perror("setgid");
        return error;
    }
    if (setresuid(uid, uid, uid) != 0) {
        const int error = errno;
        perror("setuid");
        return error;
    }
    if (groups_error != 0 && !only_own_groups(login, gid))
        return groups_error;

    exec_command(argv + 2);
    const int error = errno;
    perror(VT_("Execution failed"));
    return error;
}
