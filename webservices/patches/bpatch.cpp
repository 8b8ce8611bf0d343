#include "webservices/patches/bpatch.h"

#include "core/base/full_io.h"
#include "core/base/ownership.h"
#include "webservices/patches/container.h"

#include <vtux/checksum.h>

#include <openssl/evp.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

namespace {

constexpr int kHeaderSize = 80;
constexpr uint16_t kCrcSeed = 2009;

// Reads up to n bytes, retrying short reads; returns the count or -1.
ssize_t read_full(int fd, void *buf, size_t n)
{
    size_t done = 0;
    while (done < n) {
        ssize_t r = read(fd, static_cast<uint8_t *>(buf) + done, n - done);
        if (r < 0)
            return -1;
        if (r == 0)
            break;
        done += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(done);
}

// Sequential reads of one patch block through a buffer: the control block is
// read in 8-byte numbers, and one system call per number would cost more
// than the rest of the patch. Large reads bypass the buffer.
class BlockReader {
public:
    explicit BlockReader(int fd) : m_fd(fd) {}

    // Reads up to n bytes, fewer only at the end of the file; -1 on error.
    ssize_t read(void *out, size_t n)
    {
        auto *dst = static_cast<uint8_t *>(out);
        size_t done = std::min(n, m_len - m_pos);
        memcpy(dst, m_buf + m_pos, done);
        m_pos += done;
        if (done == n)
            return static_cast<ssize_t>(n);
        if (n - done >= sizeof m_buf) {
            ssize_t r = read_full(m_fd, dst + done, n - done);
            return r < 0 ? -1 : static_cast<ssize_t>(done) + r;
        }
        ssize_t r = read_full(m_fd, m_buf, sizeof m_buf);
        if (r < 0)
            return -1;
        m_pos = 0;
        m_len = static_cast<size_t>(r);
        size_t more = std::min(n - done, m_len);
        memcpy(dst + done, m_buf, more);
        m_pos = more;
        return static_cast<ssize_t>(done + more);
    }

private:
    int m_fd;
    size_t m_pos = 0, m_len = 0;
    uint8_t m_buf[65536];
};

// MD5 of a buffer in memory.
bool md5_buffer(const uint8_t *data, size_t size, uint8_t digest[16])
{
    unsigned int len = 0;
    return EVP_Digest(data, size, digest, &len, EVP_md5(), nullptr) == 1 && len == 16;
}

// The whole file when it fits the 32-bit sizes and memory allows; null
// otherwise. The position is left anywhere.
std::unique_ptr<uint8_t[]> whole_file(int fd, int64_t *size)
{
    off_t end = lseek(fd, 0, SEEK_END);
    if (end < 0 || end > 0x7FFFFFFF || lseek(fd, 0, SEEK_SET) != 0)
        return nullptr;
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[static_cast<size_t>(end) + 1]);
    if (!buf || read_full(fd, buf.get(), static_cast<size_t>(end)) != end)
        return nullptr;
    uint8_t probe;
    if (read(fd, &probe, 1) != 0) // the file grew meanwhile: not its whole content
        return nullptr;
    *size = end;
    return buf;
}

// MD5 of a descriptor from its position to its end, in 4096-byte pieces.
bool md5_fd(int fd, uint8_t digest[16])
{
    vt::c_ptr<EVP_MD_CTX, EVP_MD_CTX_free> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1)
        return false;
    uint8_t buf[4096];
    for (;;) {
        ssize_t r = read(fd, buf, sizeof buf);
        if (r < 0)
            return false;
        if (r == 0)
            break;
        if (EVP_DigestUpdate(ctx.get(), buf, static_cast<size_t>(r)) != 1)
            return false;
    }
    unsigned int len = 0;
    return EVP_DigestFinal_ex(ctx.get(), digest, &len) == 1 && len == 16;
}

int line(const char *text, int result)
{
    puts(text);
    fflush(stdout);
    return result;
}

int err(const char *text, int result)
{
    fputs(text, stderr);
    return result;
}

// dst[i] += src[i] modulo 256, eight bytes per step: the low seven bits of
// each byte add without carrying into the next byte, the top bit is their
// exclusive or with the carry that arrives.
void add_bytes(uint8_t *dst, const uint8_t *src, size_t count)
{
    constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        uint64_t a, b;
        memcpy(&a, dst + i, 8);
        memcpy(&b, src + i, 8);
        uint64_t sum = ((a & kLow7) + (b & kLow7)) ^ ((a ^ b) & ~kLow7);
        memcpy(dst + i, &sum, 8);
    }
    for (; i < count; i++)
        dst[i] = static_cast<uint8_t>(dst[i] + src[i]);
}

bool add_overflows(int64_t a, int64_t b, int64_t *sum)
{
    return __builtin_add_overflow(a, b, sum);
}

int apply(int old_fd, int patch_fd, int new_fd, int control_fd, int diff_fd, int extra_fd)
{
    uint8_t h[kHeaderSize];
    if (read_full(patch_fd, h, sizeof h) != kHeaderSize)
        return line("Corrupt patch - Invalid header", -2);
    if (memcmp(h, "VTDIFF10", 8) != 0)
        return line("Corrupt patch, wrong magic", -2);
    const int64_t checksum = bpatch_read_number(h + 8);
    const int64_t c = bpatch_read_number(h + 48), d = bpatch_read_number(h + 56),
                  e = bpatch_read_number(h + 64);
    const int32_t n = static_cast<int32_t>(static_cast<uint64_t>(bpatch_read_number(h + 72)) & 0xFFFFFFFFu);
    int64_t diff_at, extra_at, tag_at;
    if (c < 0 || d < 0 || e < 0 || n < 0 || add_overflows(kHeaderSize, c, &diff_at) ||
        add_overflows(diff_at, d, &extra_at) || add_overflows(extra_at, e, &tag_at))
        return line("Corrupt patch - Invalid lengths", -2);

    // The old file is read once: loaded whole and digested in memory when it
    // is read from its start (as bpatch_run passes it), else digested from
    // its position and loaded after the checks.
    uint8_t digest[16];
    int64_t old_size = 0;
    const off_t old_start = lseek(old_fd, 0, SEEK_CUR);
    std::unique_ptr<uint8_t[]> old_buf = old_start == 0 ? whole_file(old_fd, &old_size) : nullptr;
    const bool old_digested = old_buf && md5_buffer(old_buf.get(), static_cast<size_t>(old_size), digest);
    if (!old_digested) {
        old_buf.reset();
        if (old_start == 0 && lseek(old_fd, 0, SEEK_SET) != 0)
            return line("Error doing md5 on old file", -5);
    }
    if ((!old_digested && !md5_fd(old_fd, digest)) || lseek(old_fd, 0, SEEK_SET) != 0)
        return line("Error doing md5 on old file", -5);
    if (memcmp(digest, h + 16, 16) != 0)
        return line("MD5 mismatch for the old file", -1);

    if (lseek(control_fd, kHeaderSize, SEEK_SET) < 0 || lseek(diff_fd, diff_at, SEEK_SET) < 0 ||
        lseek(extra_fd, extra_at, SEEK_SET) < 0)
        return line("Error seeking in files", -4);

    if (lseek(patch_fd, 16, SEEK_SET) != 16)
        return line("Error seeking to calculate crc", -4);
    uint16_t crc = kCrcSeed;
    int64_t patch_size = 16;
    uint8_t buf[4096];
    for (;;) {
        ssize_t r = read(patch_fd, buf, sizeof buf);
        if (r < 0)
            return err("Error reading content to CRC\n", -4);
        if (r == 0)
            break;
        crc = crc16_update(crc, buf, static_cast<int>(r));
        patch_size += r;
    }
    if (crc != static_cast<uint16_t>(checksum & 0xFFFF))
        return err("CRC sum mismatch\n", -2);

    if (lseek(patch_fd, tag_at, SEEK_SET) != tag_at)
        return err("Failed to position file pointer to VT extra info\n", -4);
    uint8_t tag[6];
    if (read_full(patch_fd, tag, sizeof tag) != 6 || memcmp(tag, "VT2009", 6) != 0)
        return err("Unrecognized Vantrel extra information\n", -2);

    if (!old_digested) {
        off_t old_end = lseek(old_fd, 0, SEEK_END);
        if (old_end < 0 || old_end > 0x7FFFFFFF)
            return err("Error loading oldfile into memory\n", -3);
        old_size = old_end;
        old_buf.reset(new (std::nothrow) uint8_t[static_cast<size_t>(old_size) + 1]);
        if (!old_buf || lseek(old_fd, 0, SEEK_SET) != 0 ||
            read_full(old_fd, old_buf.get(), static_cast<size_t>(old_size)) != old_size)
            return err("Error loading oldfile into memory\n", -3);
    }
    // Every new byte comes from the diff or the extra reads, both of which
    // stay inside the patch file: a larger size cannot be genuine.
    std::unique_ptr<uint8_t[]> new_buf;
    if (n <= 2 * patch_size)
        new_buf.reset(new (std::nothrow) uint8_t[static_cast<size_t>(n) + 1]);
    if (!new_buf)
        return err("Error alocating space for new file\n", -3);

    BlockReader control(control_fd), diff(diff_fd), extra(extra_fd);
    int64_t p = 0, q = 0;
    while (p < n) {
        int64_t triple[3];
        for (int64_t &v : triple) {
            uint8_t num[8];
            if (control.read(num, 8) != 8)
                return err("Corrupt patch - cannot read control data\n", -2);
            v = bpatch_read_number(num);
        }
        const int64_t x = triple[0], y = triple[1], z = triple[2];
        if (x < 0 || x > n - p)
            return err("Corrupt patch - invalid control data\n", -2);
        if (diff.read(new_buf.get() + p, static_cast<size_t>(x)) != x)
            return err("Corrupt patch - failed to read diff data\n", -2);
        // Only the part of [q, q + x) inside the old file adds anything.
        if (q < old_size && x > 0 && q > -x) {
            const int64_t from = q < 0 ? -q : 0;
            const int64_t to = old_size - q < x ? old_size - q : x;
            add_bytes(new_buf.get() + p + from, old_buf.get() + q + from, static_cast<size_t>(to - from));
        }
        p += x;
        q = static_cast<int64_t>(static_cast<uint64_t>(q) + static_cast<uint64_t>(x));
        if (y < 0 || y > n - p)
            return err("Corrupt patch - invalid extra data\n", -2);
        if (extra.read(new_buf.get() + p, static_cast<size_t>(y)) != y)
            return err("Corrupt patch - failed to read extra data\n", -2);
        p += y;
        q = static_cast<int64_t>(static_cast<uint64_t>(q) + static_cast<uint64_t>(z));
    }

    if (!vt::write_full(new_fd, new_buf.get(), static_cast<size_t>(n)) || lseek(new_fd, 0, SEEK_SET) != 0)
        return err("Failed to write new file\n", -4);
    // The file holds exactly the bytes written when its size is theirs: digest
    // them in memory instead of reading them back.
    struct stat st;
    bool written_whole = fstat(new_fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == n;
    if (!(written_whole ? md5_buffer(new_buf.get(), static_cast<size_t>(n), digest) : md5_fd(new_fd, digest)))
        return err("Error doing md5 on new file\n", -5);
    if (memcmp(digest, h + 32, 16) != 0)
        return err("MD5 mismatch for the new file\n", -6);
    for (int fd : {new_fd, old_fd, patch_fd, control_fd, diff_fd, extra_fd})
        if (lseek(fd, 0, SEEK_SET) != 0)
            return err("Error reseting file pointer to the beginning\n", -4);
    return 0;
}

} // namespace

int64_t bpatch_read_number(const uint8_t bytes[8])
{
    uint64_t magnitude = bytes[7] & 0x7F;
    for (int i = 6; i >= 0; i--)
        magnitude = (magnitude << 8) | bytes[i];
    int64_t value = static_cast<int64_t>(magnitude);
    return (bytes[7] & 0x80) ? -value : value;
}

int bpatch_init()
{
    return 1;
}

void bpatch_uninit() {}

int bpatch_apply(int old_fd, int patch_fd, int new_fd, int control_fd, int diff_fd, int extra_fd)
{
    return apply(old_fd, patch_fd, new_fd, control_fd, diff_fd, extra_fd);
}

int bpatch_run(bpatch_streams *s)
{
    if (!s || !s->old || !s->new_ || !s->patch_header || !s->patch_control || !s->patch_diff || !s->patch_extra)
        return -12;
    if (s->unpack == 1 && (!s->unpacked_old || !s->unpacked_new))
        return -12;
    if (fseek(s->old, 0, SEEK_SET) != 0 || fseek(s->patch_header, 0, SEEK_SET) != 0)
        return -10;
    int old_fd = fileno(s->old), new_fd = fileno(s->new_), patch_fd = fileno(s->patch_header),
        control_fd = fileno(s->patch_control), diff_fd = fileno(s->patch_diff), extra_fd = fileno(s->patch_extra);
    if (old_fd < 0 || new_fd < 0 || patch_fd < 0 || control_fd < 0 || diff_fd < 0 || extra_fd < 0)
        return -12;
    bool unpacked = false;
    if (s->unpack == 1) {
        int uold_fd = fileno(s->unpacked_old), unew_fd = fileno(s->unpacked_new);
        if (uold_fd < 0 || unew_fd < 0)
            return -12;
        if (container_unpack(s->old, s->unpacked_old) == 1) {
            fflush(s->unpacked_old);
            old_fd = uold_fd;
            new_fd = unew_fd;
            unpacked = true;
        }
    }
    if (lseek(old_fd, 0, SEEK_SET) != 0)
        return -10;
    int rc = bpatch_apply(old_fd, patch_fd, new_fd, control_fd, diff_fd, extra_fd);
    if (rc != 0)
        return rc;
    if (unpacked) {
        if (fseek(s->unpacked_new, 0, SEEK_SET) != 0)
            return -10;
        if (container_repack(s->unpacked_new, s->new_) != 1)
            return -13;
        fflush(s->new_);
    }
    return 0;
}
