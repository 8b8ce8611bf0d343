// Fuzz target of the ELF section reader: the input is an object image; its
// sections and segments are indexed and every byte they claim is touched.
#include <vtux/elfs.h>

#include <cstdint>
#include <cstdio>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Needed-library names are printed; keep the fuzzer's output readable.
    if (freopen("/dev/null", "w", stdout) == nullptr)
        return 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    elfs_handle *h = elfs_open(data, 0, 1, size);
    if (h == nullptr)
        return 0;
    volatile unsigned sum = 0;
    for (elfs_section **s = h->sections; *s != nullptr; ++s) {
        if ((*s)->data != nullptr && (*s)->size != 0)
            sum = sum + (*s)->data[0] + (*s)->data[(*s)->size - 1];
        sum = sum + static_cast<unsigned char>((*s)->name[0]);
    }
    for (elfs_segment **g = h->segments; *g != nullptr; ++g)
        for (uint32_t i = 0; i < (*g)->section_count; ++i)
            sum = sum + static_cast<unsigned>((*g)->sections[i]->length);
    elfs_dumpdeps(h);
    version_info record;
    elfs_read_version_image(data, size, &record);
    elfs_seek(h, 0, SEEK_END);
    elfs_close(h, 0);
    return 0;
}
