// A state file of the management statistics plug-in from outside ("vtem.dat"
// after a crash or a tampering): the reader refuses what is not a state
// file, never reads past its input, and keeps its limits.
#include "logger-plugins/vtem/vtem_state.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const std::string path = [] {
        char tmpl[] = "/tmp/vt-vtem-state-fuzz-XXXXXX";
        std::string dir = mkdtemp(tmpl);
        static std::string file = dir + "/vtem.dat";
        atexit([] {
            unlink(file.c_str());
            rmdir(file.substr(0, file.rfind('/')).c_str());
        });
        return file;
    }();
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        return 0;
    fwrite(data, 1, size, f);
    fclose(f);
    vtem::state_contents contents;
    std::string why;
    vtem::read_result r = vtem::read_state_file(path, &contents, &why);
    if (r == vtem::read_result::ok &&
        (contents.malware.size() > vtem::kListLimit || contents.spam.size() > vtem::kListLimit))
        __builtin_trap();
    if (r != vtem::read_result::ok && (!contents.malware.empty() || !contents.spam.empty()))
        __builtin_trap();
    return 0;
}
