// vtscan: asks vtscand to scan each file named on the command line, as the
// outside mail and file daemons ask (archives opened), and prints its
// verdict; no action is asked for, so nothing is changed. The administrator's
// check of the engine after installation. A relative path is made absolute
// here: vtscand opens the path itself, from its own working folder.
// Exit status: 0 all clean, 1 something found or not fully scanned, 2 a scan
// failed or the command line was wrong.
#include <vtux/libscan.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr int kClean = 0;
constexpr int kNotClean = 1;
constexpr int kFailed = 2;

void usage(FILE *to)
{
    fputs("Usage: vtscan <file[s]>\n"
          "  -h, --help    Show this help\n",
          to);
}

// `path` as vtscand must be given it: absolute, from this working folder.
std::string absolute(const char *path)
{
    if (path[0] == '/')
        return path;
    std::string folder(4096, '\0');
    while (getcwd(folder.data(), folder.size()) == nullptr) {
        if (errno != ERANGE)
            return path;
        folder.resize(folder.size() * 2);
    }
    folder.resize(strlen(folder.c_str()));
    return folder + (folder == "/" ? "" : "/") + path;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0)) {
        usage(stdout);
        return kClean;
    }
    if (argc < 2 || argv[1][0] == '-') {
        usage(stderr);
        return kFailed;
    }
    if (libscan_init2() != VT_OK) {
        fputs("vtscan: the scan client cannot be opened\n", stderr);
        return kFailed;
    }
    int status = kClean;
    for (int i = 1; i < argc; i++) {
        std::string path = absolute(argv[i]);
        libscan_request r;
        libscan_request_init(&r);
        r.path = path.c_str();
        r.common_flags = LIBSCAN_OBJECTS | LIBSCAN_ARCHIVES;
        core_error_code rc = libscan_send_request(&r);
        if (rc != VT_OK) {
            printf("%s: scan failed (0x%08x, daemon 0x%08x, engine %u)\n", argv[i], rc, r.daemon_result,
                   r.engine_result);
            status = kFailed;
        } else {
            printf("%s: %s, action: %s\n", argv[i], r.status_text, r.action_text);
            for (libscan_object **o = r.objects; o != nullptr && *o != nullptr; o++)
                printf("  %s: %s (%s)\n", (*o)->object_name, (*o)->detail, (*o)->category_label);
            if (!(r.result & LIBSCAN_R_CLEAN) && status == kClean)
                status = kNotClean;
        }
        libscan_request_uninit(&r);
    }
    libscan_uninit2();
    return status;
}
