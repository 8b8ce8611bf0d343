// Quarantine speed against the plain file system, in one run:
//  1. adding 4 KiB files (one sync per add: the item with the record of its
//     add) against copying the same files with a sync of each copy;
//  2. listing a quarantine of N items (default 100 000) against opening and
//     reading the header and metadata of the same item files directly.
// Each for `runs` runs, the two sides taking turns at going first
// (min/median/max of the rates and of the time ratio).
// Usage: quarantine_bench [adds=2000] [items=100000] [runs=5], or --short (100 adds,
// 2 000 items, 2 runs)
#include "protection/quarantine/quar_internal.h"

#include "bench/bench_stats.h"

#include <vtux/xreg.h>
#include <vtux/xsettings.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The clock is steady, so a change of the system time during a pass cannot bend the result.
double seconds_since(Clock::time_point t)
{
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// Truncates whatever is at the path and does not sync. If the file cannot be opened, the whole
// benchmark ends with status 1.
void write_file(const std::string &path, const std::string &data)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr) {
        perror(path.c_str());
        exit(1);
    }
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
}

// Shifts the bytes out one at a time, so the result depends neither on the host's byte order nor
// on p being aligned: 0x01020304 is stored as 04 03 02 01.
void put_le32(unsigned char *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Low half first; the cast to uint32_t drops the upper 32 bits, which then go to p + 4.
void put_le64(unsigned char *p, uint64_t v)
{
    put_le32(p, uint32_t(v));
    put_le32(p + 4, uint32_t(v >> 32));
}

// Writes an index of n items and their item files straight in the format,
// so that the listing benchmark does not wait for n synced adds.
void build_quarantine(const std::string &dir, const char *name, uint32_t n, const std::string &content)
{
    // Zero-filled, so every field not set below reads as 0 and the name at offset 28 is followed
    // by zero bytes. The name has to fit in the 16 bytes before the count at offset 44.
    std::vector<unsigned char> idx(kQuarMinIndex + kQuarSlotSize * size_t(n), 0);
    memcpy(idx.data(), kQuarMagic, 16);
    put_le32(&idx[24], kQuarVersion);
    memcpy(&idx[28], name, strlen(name));
    put_le32(&idx[44], n);
    put_le32(&idx[48], n);
    put_le64(&idx[64], uint64_t(n) + 1);
    uint64_t total = 0;
    for (uint32_t i = 0; i < n; ++i) {
        lq_filedata *md = lq_filedata_create();
        std::string ofname = "/srv/share/file" + std::to_string(i);
        // The size travels as the pointer value itself, not as the address of a number; the name
        // on the next line is passed as a real pointer.
        lq_filedata_add_param(md, QPN_I_SIZE, reinterpret_cast<const void *>(intptr_t(content.size())));
        lq_filedata_add_param(md, QPN_SZ_OFNAME, ofname.c_str());
        unsigned char *stream = nullptr;
        int32_t len = 0;
        lq_filedata_tostream(md, &stream, &len);
        lq_filedata_destroy(md);
        // An item file is a 64-byte header, then the metadata stream, then the content. The header
        // carries the lengths of both parts, content at 44 and metadata at 48, so the stream has
        // to be made before the header can be completed.
        std::string item(64, '\0');
        memcpy(&item[0], kQuarMagic, 16);
        put_le32(reinterpret_cast<unsigned char *>(&item[24]), kQuarVersion);
        memcpy(&item[28], name, strlen(name));
        put_le32(reinterpret_cast<unsigned char *>(&item[44]), uint32_t(content.size()));
        put_le32(reinterpret_cast<unsigned char *>(&item[48]), uint32_t(len));
        item.append(reinterpret_cast<char *>(stream), size_t(len));
        free(stream);
        item += content;
        write_file(dir + "/" + name + "_" + std::to_string(i + 1), item);
        // Slots 0 to 3 are list ends, so item i lives in slot 4 + i, while its id and the number
        // in its file name are i + 1.
        unsigned char *s = &idx[kQuarHeaderSize + kQuarSlotSize * (4 + size_t(i))];
        // The size of the whole item file, header and metadata included; the index total at offset
        // 56 sums the same figure.
        put_le64(s, item.size());
        put_le64(s + 8, uint64_t(time(nullptr)));
        put_le32(s + 16, 1);
        // Offset 20 links forward and 24 back, both by slot number. With n = 3 the items fill
        // slots 4, 5 and 6: slot 4 has next 5 and previous 0, slot 5 has 6 and 4, slot 6 has 1 and
        // 5. The chain thus starts at slot 0 and ends at slot 1.
        put_le32(s + 20, i + 1 == n ? 1 : i + 5);
        put_le32(s + 24, i == 0 ? 0 : i + 3);
        put_le64(s + 28, uint64_t(i) + 1);
        total += item.size();
    }
    put_le64(&idx[56], total);
    // Next and previous of the four end slots, with -1 for no link, stored as 0xFFFFFFFF. Slots 0
    // and 1 enclose the items: for n = 3 they point to 4 and 6, for n = 0 to each other. Slots 2
    // and 3 point to each other, an empty second list.
    const int32_t links[4][2] = {{n ? 4 : 1, -1}, {-1, n ? int32_t(n) + 3 : 0}, {3, -1}, {-1, 2}};
    for (int s = 0; s < 4; ++s) {
        put_le32(&idx[kQuarHeaderSize + kQuarSlotSize * size_t(s) + 20], uint32_t(links[s][0]));
        put_le32(&idx[kQuarHeaderSize + kQuarSlotSize * size_t(s) + 24], uint32_t(links[s][1]));
    }
    write_file(dir + "/.vtquaridx", std::string(idx.begin(), idx.end()));
}

// Lives outside main because the callback handed to libquar2_list captures nothing and so cannot
// reach a local counter.
size_t g_listed;

} // namespace

int main(int argc, char **argv)
{
    const bool brief = vt_bench::short_mode(argc, argv);
    int adds = brief ? 100 : argc > 1 ? atoi(argv[1]) : 2000;
    uint32_t items = brief ? 2000 : argc > 2 ? uint32_t(atoi(argv[2])) : 100000;
    int runs = brief ? vt_bench::kShortRounds : argc > 3 ? atoi(argv[3]) : 5;
    // atoi yields 0 for text that is not a number, so a mistyped adds or runs also ends up here.
    if (adds <= 0 || runs <= 0) {
        fprintf(stderr, "usage: %s [adds] [items] [runs]\n", argv[0]);
        return 2;
    }
    char root_tmpl[] = "/tmp/vt-quar-bench-XXXXXX";
    std::string root = mkdtemp(root_tmpl);
    setenv("VT_INSTALL_DIR", root.c_str(), 1);
    setenv("VTSOCKPATH", (root + "/run").c_str(), 1);
    // Parents come before children, as mkdir makes one level at a time. The directory for "big" is
    // made here because build_quarantine writes into it directly; "adds" is left to the open with
    // VTQ_CREATE.
    for (const char *d : {"/etc", "/var", "/var/lib", "/in", "/copies", "/var/quarantine", "/var/quarantine/big"})
        mkdir((root + d).c_str(), 0755);
    write_file(root + "/var/lib/libvtux.so", "");
    xs_store *s = xs_alloc();
    xs_set_string(s, "/VTUX/Quarantine/BasePath", (root + "/var/quarantine").c_str());
    xs_set_string(s, "/VTUX/Quarantine/Directories/adds", "");
    xs_set_string(s, "/VTUX/Quarantine/Directories/big", "");
    // The settings have to be on disk before the libraries are initialised below.
    xs_save_to_file(s, (root + "/etc/vtsettings.xml").c_str());
    xs_free(s);
    xreg_settings fallback{1};
    if (libxreg_init_ex(&fallback) != 0 || libquar2_init() != VT_OK) {
        fprintf(stderr, "set-up failed\n");
        return 1;
    }
    std::string content(4096, 'q');
    std::vector<std::string> sources;
    // Written once and read by both sides in every run, so a pass must leave the sources in place.
    for (int i = 0; i < adds; ++i) {
        sources.push_back(root + "/in/f" + std::to_string(i));
        write_file(sources.back(), content);
    }

    // 1. Plain synced copies and quarantine adds of the same files, taking turns.
    libquar2_qdir *q = nullptr;
    if (libquar2_open_quarantine("adds", VTQ_CREATE, &q) != VT_OK)
        return 1;
    printf("adds of 4 KiB files: %d per pass, %d runs; load average before: %s\n", adds, runs,
           vt_bench::load_average().c_str());
    printf("%4s %14s %14s %8s\n", "run", "copies/s", "adds/s", "ratio");
    // The run number goes into the file names, so each pass creates new files instead of
    // overwriting those of the last run.
    auto copy_pass = [&](int run) {
        auto t = Clock::now();
        for (int i = 0; i < adds; ++i) {
            int in = open(sources[size_t(i)].c_str(), O_RDONLY);
            std::string copy = root + "/copies/r" + std::to_string(run) + "_" + std::to_string(i);
            int out = open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            char buf[8192];
            ssize_t n;
            while ((n = read(in, buf, sizeof buf)) > 0)
                if (write(out, buf, size_t(n)) != n)
                    exit(1);
            // Inside the timed loop, once per file, to match the one sync of each add.
            fdatasync(out);
            close(in);
            close(out);
        }
        return seconds_since(t);
    };
    // Nothing is removed between passes, so the quarantine keeps growing from run to run.
    auto add_pass = [&] {
        auto t = Clock::now();
        for (int i = 0; i < adds; ++i) {
            lq_filedata *md = lq_filedata_create();
            if (libquar2_add_file(q, sources[size_t(i)].c_str(), md, VTQ_JUST_COPY) != VT_OK)
                exit(1);
            lq_filedata_destroy(md);
        }
        return seconds_since(t);
    };
    std::vector<double> ratios, copy_rates, add_rates;
    for (int run = 1; run <= runs; run++) {
        // The two sides take turns at going first.
        double copy_s, add_s;
        if (run % 2 == 1) {
            copy_s = copy_pass(run);
            add_s = add_pass();
        } else {
            add_s = add_pass();
            copy_s = copy_pass(run);
        }
        // The ratio is of times, not rates: with 2000 files, 4 s of copying and 6 s of adding give
        // 500 copies/s, 333 adds/s and a ratio of 1.50, so above 1 the quarantine is slower.
        printf("%4d %14.0f %14.0f %8.2f\n", run, adds / copy_s, adds / add_s, add_s / copy_s);
        copy_rates.push_back(adds / copy_s);
        add_rates.push_back(adds / add_s);
        ratios.push_back(add_s / copy_s);
    }
    vt_bench::print_spread("synced plain copies/s", copy_rates, "%.0f");
    vt_bench::print_spread("quarantine adds/s", add_rates, "%.0f");
    vt_bench::print_spread("add time / synced plain copy time", ratios);
    printf("load average after: %s\n\n", vt_bench::load_average().c_str());

    // 2. Listing N items against reading the item files' headers directly,
    // each once untimed (a warm page cache for both), then taking turns.
    build_quarantine(root + "/var/quarantine/big", "big", items, std::string(100, 'x'));
    libquar2_qdir *big = nullptr;
    if (libquar2_open_quarantine("big", 0, &big) != VT_OK)
        return 1;
    size_t plain = 0;
    auto plain_pass = [&] {
        auto t = Clock::now();
        plain = 0;
        for (uint32_t i = 1; i <= items; ++i) {
            int fd = open((root + "/var/quarantine/big/big_" + std::to_string(i)).c_str(), O_RDONLY);
            // One read takes the 64-byte header and up to 256 bytes of what follows it.
            unsigned char head[64 + 256];
            // Adds 1 only if the read got past the header. A failed open makes read return -1,
            // which adds nothing and shows up in the count check after the run.
            plain += read(fd, head, sizeof head) > 64;
            close(fd);
        }
        return seconds_since(t);
    };
    auto list_pass = [&] {
        auto t = Clock::now();
        g_listed = 0;
        libquar2_list(big, [](lq_item_info *) { ++g_listed; });
        return seconds_since(t);
    };
    printf("listing %u items, %d runs; load average before: %s\n", items, runs, vt_bench::load_average().c_str());
    // Both passes reset their counter at the start, so these warm-up calls leave nothing behind in
    // the counts.
    plain_pass();
    list_pass();
    std::vector<double> list_times, plain_times, list_ratios;
    for (int run = 1; run <= runs; run++) {
        double list_s, plain_s;
        if (run % 2 == 1) {
            plain_s = plain_pass();
            list_s = list_pass();
        } else {
            list_s = list_pass();
            plain_s = plain_pass();
        }
        // A pass that missed items would look faster than it is, so both counts must match before
        // the times are kept.
        if (g_listed != items || plain != items)
            vt_bench::fail("listed " + std::to_string(g_listed) + " and read " + std::to_string(plain) + " of " +
                           std::to_string(items) + " items");
        list_times.push_back(list_s);
        plain_times.push_back(plain_s);
        list_ratios.push_back(list_s / plain_s);
    }
    vt_bench::print_spread("plain header reads, s", plain_times, "%.3f");
    vt_bench::print_spread("quarantine listing, s", list_times, "%.3f");
    vt_bench::print_spread("listing time / plain header reads time", list_ratios);
    printf("load average after: %s\n", vt_bench::load_average().c_str());

    // Shut down in the reverse order of set-up: the open quarantines, then the quarantine library,
    // then the registry client.
    libquar2_close_quarantine(q);
    libquar2_close_quarantine(big);
    libquar2_uninit();
    libxreg_uninit();
    // Clean up without a shell.
    pid_t pid = fork();
    if (pid == 0) {
        // The path is passed as a single argument, so it needs no quoting.
        execlp("rm", "rm", "-rf", root.c_str(), static_cast<char *>(nullptr));
        // Reached only if rm could not be started; _exit keeps the child from flushing its copy of
        // the parent's stdio buffers a second time.
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return 0;
}
