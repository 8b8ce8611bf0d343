// Container unpack (every format in turn) and repack of arbitrary bytes.
#include "webservices/patches/container.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Puts the input in an anonymous memory file and hands it, with a second, empty one, to the
// unpacker and then the repacker, which work on the same two streams.
static FILE *memory_file(const uint8_t *data, size_t size)
{
    int fd = memfd_create("fuzz", 0);
    if (fd < 0)
        return nullptr;
    if (size && write(fd, data, size) != static_cast<ssize_t>(size)) {
        close(fd);
        return nullptr;
    }
    // The write left the offset at the end, and the stream would start reading there.
    lseek(fd, 0, SEEK_SET);
    FILE *f = fdopen(fd, "w+b");
    if (!f)
        close(fd);
    return f;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FILE *in = memory_file(data, size);
    FILE *out = memory_file(nullptr, 0);
    if (in && out) {
        container_unpack(in, out);
        container_repack(in, out);
    }
    if (in)
        fclose(in);
    if (out)
        fclose(out);
    return 0;
}
