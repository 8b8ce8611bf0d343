// Reads arbitrary bytes as a section/key file (the Samba configuration the
// dashboard check reads) and writes back what it read.
#include "management-client/client/ini_file.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    ini_file *file = ini_parse(std::string(reinterpret_cast<const char *>(data), size));
    if (file == nullptr)
        return 0;
    for (const ini_section &section : file->sections)
        if (section.has_header) {
            ini_get(&section, "vfs objects");
            ini_get(&section, "path");
        }
    char *buffer = nullptr;
    size_t length = 0;
    FILE *out = open_memstream(&buffer, &length);
    ini_write(file, out);
    fclose(out);
    free(buffer);
    ini_free(file);
    return 0;
}
