// Token reader over arbitrary file content; the first byte picks the
// separator set and the operations.
#include "webservices/util/token_reader.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

// Puts the input after its first byte into a memory file, has the reader open it by path, and
// pulls tokens until none are left or the step limit ends the loop.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    int fd = memfd_create("fuzz", 0);
    if (fd < 0)
        return 0;
    if (size > 1 && write(fd, data + 1, size - 1) != static_cast<ssize_t>(size - 1)) {
        close(fd);
        return 0;
    }
    char path[64];
    // Opening this path starts at offset 0, while fd itself stands at the end after the write.
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    CWSTokenReader r;
    if (data[0] & 1)
        r.Open(path);
    else
        r.Open(path, "\r\n\t: ");
    for (int step = 0; step < 100000; step++) {
        char *t = nullptr;
        // A first byte of 5 is odd, so Open gets no separator set, and (5 >> 1) % 4 = 2 picks
        // SkipTo.
        switch ((data[0] >> 1) % 4) {
        case 0:
            t = r.NextToken();
            break;
        case 1:
            t = step % 2 ? r.NextSeparators() : r.NextToken();
            break;
        case 2:
            if (r.SkipTo(step % 2 ? "ab" : nullptr) != 0)
                step = 100000;
            else
                t = r.NextToken();
            break;
        default:
            if (!r.HasToken())
                step = 100000;
            t = r.NextToken();
        }
        if (!t && !r.HasToken())
            break;
        free(t);
    }
    r.Release();
    close(fd);
    return 0;
}
