// Checks the dynamic symbols a built file defines, as `nm -D --defined-only`
// lists them:
//   vtsafe_exports_check --plugin <file> <symbol>...   exactly these symbols
//   vtsafe_exports_check --host <file> <prefix>...     none with these prefixes
// Exit status 0 when the file passes; the offending symbols on stderr.
#include <vt_test/daemon_process.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <sstream>
#include <string>

int main(int argc, char **argv)
{
    if (argc < 3 || (strcmp(argv[1], "--plugin") != 0 && strcmp(argv[1], "--host") != 0)) {
        fprintf(stderr, "usage: %s --plugin|--host <file> <name>...\n", argv[0]);
        return 2;
    }
    bool plugin = strcmp(argv[1], "--plugin") == 0;
    vt_test::RunResult nm = vt_test::run_program({"/usr/bin/nm", "-D", "--defined-only", argv[2]});
    if (nm.status != 0) {
        fprintf(stderr, "nm failed on %s: %s\n", argv[2], nm.err.c_str());
        return 1;
    }
    std::set<std::string> defined;
    std::istringstream lines(nm.out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string address, kind, name;
        if (fields >> address >> kind >> name)
            defined.insert(name.substr(0, name.find('@')));
    }
    std::set<std::string> wanted(argv + 3, argv + argc);
    int bad = 0;
    if (plugin) {
        for (const std::string &name : defined)
            if (wanted.count(name) == 0) {
                fprintf(stderr, "%s exports %s\n", argv[2], name.c_str());
                bad++;
            }
        for (const std::string &name : wanted)
            if (defined.count(name) == 0) {
                fprintf(stderr, "%s does not export %s\n", argv[2], name.c_str());
                bad++;
            }
    } else {
        for (const std::string &name : defined)
            for (const std::string &prefix : wanted)
                if (name.compare(0, prefix.size(), prefix) == 0) {
                    fprintf(stderr, "%s exports %s\n", argv[2], name.c_str());
                    bad++;
                }
    }
    return bad == 0 ? 0 : 1;
}
