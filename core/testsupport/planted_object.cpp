// A shared object that a test plants where a program must not load it
// ("<lib>/vt_test_planted.so", copied under whatever name the loader looks
// for). Its constructor runs the moment any loader maps it, before any
// symbol is looked up, and appends the user id it ran as to "planted-ran"
// in the installation directory (VT_INSTALL_DIR, else "/opt/Vantrel"): a
// test that finds no such file knows that no code of the object ran.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

__attribute__((constructor)) void planted_object_ran()
{
    const char *install = getenv("VT_INSTALL_DIR");
    char path[4096];
    snprintf(path, sizeof path, "%s/planted-ran", install != nullptr && install[0] != '\0' ? install : "/opt/Vantrel");
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    char line[32];
    int n = snprintf(line, sizeof line, "%u\n", static_cast<unsigned>(getuid()));
    if (n > 0 && write(fd, line, static_cast<size_t>(n)) < 0) {
        // nothing to do: the file exists, which is what the test looks for
    }
    close(fd);
}

} // namespace
