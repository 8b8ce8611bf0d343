// Answers "--version" for whatever name it was started under. The
// environment variable VERSIONPROG_<name> picks the answer:
//   unset      "<name> version 1.2.3.4 (5)"
//   "silent"   nothing
//   "hang"     a partial line, then waits forever with its output open
//   "flood"    output without end
//   any text   that text as the line
// Any other argument vector exits with status 2.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char **argv)
{
    if (argc != 2 || strcmp(argv[1], "--version") != 0)
        return 2;
    const char *slash = strrchr(argv[0], '/');
    std::string name = slash ? slash + 1 : argv[0];
    const char *mode = getenv(("VERSIONPROG_" + name).c_str());
    if (mode == nullptr) {
        printf("%s version 1.2.3.4 (5)\n", name.c_str());
        return 0;
    }
    if (strcmp(mode, "silent") == 0)
        return 0;
    if (strcmp(mode, "hang") == 0) {
        fputs("starting ", stdout);
        fflush(stdout);
        for (;;)
            pause();
    }
    if (strcmp(mode, "flood") == 0) {
        signal(SIGPIPE, SIG_DFL);
        std::string block(4096, 'x');
        for (;;)
            if (write(STDOUT_FILENO, block.data(), block.size()) < 0)
                return 1;
    }
    printf("%s\n", mode);
    return 0;
}
