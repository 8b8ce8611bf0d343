// The agent data fuzz targets share one temporary folder, in memory where
// the machine allows (memory_folder.h) and removed when the run ends; each
// input goes into a file there.
#pragma once

#include "fuzz/memory_folder.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>

inline const std::string &AgentFuzzDir()
{
    static const std::string dir = [] {
        setlocale(LC_ALL, "C.UTF-8");
        return MemoryScratchFolder("vt-agentdata-fuzz");
    }();
    return dir;
}

// Writes the input to a file of the fuzz folder and gives its path.
inline std::string AgentFuzzInput(const char *name, const uint8_t *data, size_t size)
{
    std::string path = AgentFuzzDir() + "/" + name;
    FILE *f = fopen(path.c_str(), "wb");
    if (f != nullptr) {
        fwrite(data, 1, size, f);
        fclose(f);
    }
    return path;
}

inline std::wstring AgentFuzzWide(const std::string &text)
{
    return std::wstring(text.begin(), text.end());
}
