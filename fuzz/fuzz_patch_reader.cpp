// Binary patch reader. The first input byte picks an old file; when its low
// bit is set the old-file digest and the checksum of the patch are made
// right, so that the control, diff and extra handling is reached.
#include "webservices/patches/bpatch.h"

#include <vtux/checksum.h>

#include <openssl/evp.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

static int memory_fd(const uint8_t *data, size_t size)
{
    int fd = memfd_create("fuzz", 0);
    if (fd >= 0 && size && write(fd, data, size) != static_cast<ssize_t>(size)) {
        close(fd);
        return -1;
    }
    if (fd >= 0)
        lseek(fd, 0, SEEK_SET);
    return fd;
}

static int reopen(int fd)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    return open(path, O_RDONLY);
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The "line" messages go to standard output; keep the fuzzer's log short.
    freopen("/dev/null", "w", stdout);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    std::vector<uint8_t> old_file(static_cast<size_t>(data[0]) * 7);
    for (size_t i = 0; i < old_file.size(); i++)
        old_file[i] = static_cast<uint8_t>(i * 31 + 7);
    std::vector<uint8_t> patch(data + 1, data + size);
    if ((data[0] & 1) && patch.size() >= 80) {
        unsigned int len = 16;
        EVP_Digest(old_file.data(), old_file.size(), patch.data() + 16, &len, EVP_md5(), nullptr);
        uint16_t crc = crc16_update(2009, patch.data() + 16, static_cast<int>(patch.size() - 16));
        patch[8] = static_cast<uint8_t>(crc);
        patch[9] = static_cast<uint8_t>(crc >> 8);
    }
    int old_fd = memory_fd(old_file.data(), old_file.size());
    int patch_fd = memory_fd(patch.data(), patch.size());
    int new_fd = memory_fd(nullptr, 0);
    if (old_fd >= 0 && patch_fd >= 0 && new_fd >= 0) {
        int c = reopen(patch_fd), d = reopen(patch_fd), e = reopen(patch_fd);
        if (c >= 0 && d >= 0 && e >= 0)
            bpatch_apply(old_fd, patch_fd, new_fd, c, d, e);
        for (int fd : {c, d, e})
            if (fd >= 0)
                close(fd);
    }
    for (int fd : {old_fd, patch_fd, new_fd})
        if (fd >= 0)
            close(fd);
    return 0;
}
