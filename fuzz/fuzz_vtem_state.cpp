// A state file of the management statistics plug-in from outside ("vtem.dat"
// after a crash or a tampering): the reader refuses what is not a state
// file, never reads past its input, and keeps its limits.
#include "logger-plugins/vtem/vtem_state.h"

#include "fuzz/memory_folder.h"

#include <cstdint>
#include <cstdio>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const std::string path = MemoryScratchFolder("vt-vtem-state-fuzz") + "/vtem.dat";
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
