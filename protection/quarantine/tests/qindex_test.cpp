// The index, journal and item file formats, rotation, and what a writer
// that dies at any point of a change leaves behind.
#include "protection/quarantine/quar_internal.h"

#include "core/base/byte_order.h"
#include "protection/quarantine/tests/quar_fixture.h"

#include <vtux/checksum.h>
#include <vtux/xreg.h>

#include <vt_test/time_factor.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <set>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace quar_test;

// The files that reached the disk while a test watches: the inode and size
// of each file at every fdatasync (the library's calls land here first).
static bool g_watch_syncs = false;
static std::vector<std::pair<ino_t, off_t>> g_syncs;
extern "C" int fdatasync(int fd)
{
    struct stat st {};
    if (g_watch_syncs && fstat(fd, &st) == 0)
        g_syncs.emplace_back(st.st_ino, st.st_size);
    return static_cast<int>(syscall(SYS_fdatasync, fd));
}

namespace {

using Bytes = std::vector<unsigned char>;

void put32(Bytes &b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + size_t(i)] = static_cast<unsigned char>(v >> (8 * i));
}

uint32_t get32(const std::string &s, size_t at)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = v << 8 | static_cast<unsigned char>(s[at + size_t(i)]);
    return v;
}

uint64_t get64(const std::string &s, size_t at)
{
    return uint64_t(get32(s, at)) | uint64_t(get32(s, at + 4)) << 32;
}

const Bytes kMagic{0xE7, 0, 'V', 'T', 'Q', 'u', 'a', 'r', 'a', 'u', 'Q', 'T', 'V', 0, 0x7E, 0};

// A new index for the name, built from the format's description.
Bytes new_index(const std::string &name)
{
    Bytes b(392, 0);
    std::copy(kMagic.begin(), kMagic.end(), b.begin());
    put32(b, 24, 0x02020001);
    std::copy(name.begin(), name.end(), b.begin() + 28);
    put32(b, 64, 1);
    const int32_t links[4][2] = {{1, -1}, {-1, 0}, {3, -1}, {-1, 2}};
    for (int s = 0; s < 4; ++s) {
        put32(b, 136 + 64 * size_t(s) + 20, uint32_t(links[s][0]));
        put32(b, 136 + 64 * size_t(s) + 24, uint32_t(links[s][1]));
    }
    return b;
}

std::string as_string(const Bytes &b)
{
    return std::string(b.begin(), b.end());
}

lq_filedata *subject(const char *s)
{
    lq_filedata *md = lq_filedata_create();
    lq_filedata_add_param(md, QPN_SZ_SUBJECT, s);
    return md;
}

core_error_code add(libquar2_qdir *q, const std::string &path, const char *subj = "s", uint32_t flags = 0)
{
    lq_filedata *md = subject(subj);
    core_error_code rc = libquar2_add_file(q, path.c_str(), md, flags);
    lq_filedata_destroy(md);
    return rc;
}

// The unscrambled content of an item; "<none>" when it cannot be opened.
std::string content_of(libquar2_qdir *q, uint32_t sid)
{
    lq_quarfile *item = lq_quarfile_open(q->quarantine, int32_t(sid), 1);
    if (item == nullptr)
        return "<none>";
    // Exactly the content size the item header gives: the record of the
    // add may follow the content until the next checkpoint.
    std::string out = read_file(item->path).substr(64 + item->metadata_length, vt::get_le32(item->header + 44));
    for (char &c : out)
        c = static_cast<char>(c ^ kScrambleKey);
    lq_quarfile_close(item);
    return out;
}

// Header counts agree with both lists and every listed item is whole.
void expect_consistent(libquar2_qdir *q)
{
    std::string idx = index_bytes(q);
    ASSERT_EQ(VT_OK, lq_index_verify_image(reinterpret_cast<const unsigned char *>(idx.data()), idx.size()));
    std::vector<Item> items = list_items(q);
    EXPECT_EQ(get32(idx, 48), items.size());
    for (const Item &it : items)
        EXPECT_EQ("content of " + it.subject, content_of(q, it.sid)) << it.subject;
}

TEST(QuarIndex, NewIndexIsTheDocumentedBytes)
{
    QuarEnv env;
    libquar2_qdir *q = env.open();
    ASSERT_NE(nullptr, q);
    EXPECT_EQ(as_string(new_index("deferred")), index_bytes(q));
    EXPECT_EQ(0, access((std::string(q->path) + "/.vtquaridx.j").c_str(), F_OK) == 0);
}

TEST(QuarIndex, FirstAddGrowsBy32SlotsAndWritesTheItemFile)
{
    QuarEnv env;
    libquar2_qdir *q = env.open();
    std::string src = env.file("in/a.bin", "content of s");
    ASSERT_EQ(VT_OK, add(q, src));
    std::string idx = index_bytes(q);
    ASSERT_EQ(2440u, idx.size());
    EXPECT_EQ(32u, get32(idx, 44));  // slot count
    EXPECT_EQ(1u, get32(idx, 48));   // items
    EXPECT_EQ(31u, get32(idx, 52));  // free
    EXPECT_EQ(2u, get64(idx, 64));   // next unique id
    size_t s4 = 136 + 64 * 4;
    EXPECT_EQ(1u, get32(idx, s4 + 16));
    EXPECT_EQ(1u, get32(idx, s4 + 20));      // next: tail of the item list
    EXPECT_EQ(0u, get32(idx, s4 + 24));      // previous: head
    EXPECT_EQ(1u, get64(idx, s4 + 28));      // unique id
    EXPECT_EQ(4u, get32(idx, 136 + 20));     // slot 0 -> 4
    EXPECT_EQ(5u, get32(idx, 136 + 128 + 20)); // free list now starts at 5
    EXPECT_EQ(get64(idx, s4), get64(idx, 56)); // total size = the one item

    env.close_all(); // at rest: the record of the add is off the item file
    std::string item = read_file(env.base + "/deferred/deferred_1");
    EXPECT_EQ(as_string(kMagic), item.substr(0, 16));
    EXPECT_EQ(std::string(8, '\0'), item.substr(16, 8));
    EXPECT_EQ(0x02020001u, get32(item, 24));
    EXPECT_EQ(std::string("deferred\0\0\0\0\0\0\0\0", 16), item.substr(28, 16));
    EXPECT_EQ(12u, get32(item, 44));
    uint32_t md_len = get32(item, 48);
    EXPECT_EQ(std::string(12, '\0'), item.substr(52, 12));
    EXPECT_EQ(item.size(), get64(idx, s4));
    lq_filedata *md = lq_filedata_fromstream(reinterpret_cast<const unsigned char *>(item.data()) + 64, int32_t(md_len));
    ASSERT_NE(nullptr, md);
    EXPECT_EQ(src, lq_filedata_get_param(md, QPN_SZ_OFNAME)->value.text);
    EXPECT_EQ(12, lq_filedata_get_param(md, QPN_I_SIZE)->value.integer);
    lq_filedata_destroy(md);
    // The content is scrambled: every byte combined with one non-zero key.
    std::string stored = item.substr(64 + md_len), plain = "content of s";
    ASSERT_EQ(plain.size(), stored.size());
    unsigned char key = static_cast<unsigned char>(stored[0] ^ plain[0]);
    EXPECT_NE(0, key);
    for (size_t i = 0; i < plain.size(); ++i)
        EXPECT_EQ(key, static_cast<unsigned char>(stored[i] ^ plain[i]));
    EXPECT_NE(0, access(src.c_str(), F_OK)); // moved
}

TEST(QuarIndex, ThirtyThirdItemGrowsAgain)
{
    QuarEnv env;
    libquar2_qdir *q = env.open();
    for (int i = 0; i < 33; ++i)
        ASSERT_EQ(VT_OK, add(q, env.file("in/f", "x"), "x", 0));
    EXPECT_EQ(392u + 64 * 64, index_bytes(q).size());
    EXPECT_EQ(33u, list_items(q).size());
}

TEST(QuarIndex, GrownSlotsReachTheDiskBeforeTheJournalCountsThem)
{
    QuarEnv env;
    libquar2_qdir *q = env.open();
    struct stat idx {};
    ASSERT_EQ(0, stat((std::string(q->path) + "/.vtquaridx").c_str(), &idx));
    // The first journal of the first add is that of the growth; when it is
    // complete, a power loss keeps what the index had synced by then.
    static ino_t index_ino;
    static off_t synced;
    index_ino = idx.st_ino;
    synced = -1;
    g_syncs.clear();
    g_watch_syncs = true;
    lq_crash_hook = [](const char *point) {
        if (strcmp(point, "journal-written") != 0 || synced >= 0)
            return;
        synced = 0;
        for (const auto &s : g_syncs)
            if (s.first == index_ino)
                synced = s.second;
    };
    EXPECT_EQ(VT_OK, add(q, env.file("in/a", "content of a"), "a"));
    lq_crash_hook = nullptr;
    g_watch_syncs = false;
    EXPECT_EQ(off_t(392 + 64 * 32), synced);
}

TEST(QuarIndex, TwoFirstOpenersShareOneIndex)
{
    QuarEnv env;
    libquar2_qdir **table = nullptr;
    int count = 0;
    libquar2_get_qdirs(&table, &count);
    ASSERT_EQ(1, count);
    static libquar2_qdir entry;
    static std::string source;
    static int other;
    entry = *table[0];
    entry.quarantine = nullptr;
    source = env.file("in/a", "content of a");
    other = -1;
    // While this open finds no index, another process creates it and adds an item.
    lq_crash_hook = [](const char *point) {
        if (strcmp(point, "index-missing") != 0 || other >= 0)
            return;
        lq_crash_hook = nullptr;
        other = in_child([] {
            libquar2_qdir mine = entry;
            if (lq_index_open(&mine, VTQ_CREATE, &mine.quarantine) != VT_OK || add(&mine, source, "a") != VT_OK)
                return 1;
            return lq_index_lock_refresh(mine.quarantine) == VT_OK && lq_index_checkpoint(mine.quarantine) == VT_OK
                       ? 0
                       : 2;
        });
    };
    ASSERT_EQ(VT_OK, lq_index_open(&entry, VTQ_CREATE, &entry.quarantine));
    lq_crash_hook = nullptr;
    EXPECT_EQ(0, other);
    std::vector<Item> items = list_items(&entry);
    ASSERT_EQ(1u, items.size());
    EXPECT_EQ("a", items[0].subject);
    EXPECT_EQ(VT_OK, add(&entry, env.file("in/b", "content of b"), "b"));
    expect_consistent(&entry);
    lq_index_free(entry.quarantine);
}

TEST(QuarIndex, JournalFileIsTheDocumentedBytesAndReadsBack)
{
    QuarEnv env;
    env.inst.write_file("j/.keep", "");
    std::string path = env.inst.path("j/journal");
    lq_journal j;
    ASSERT_EQ(VT_OK, lq_journal_seek(&j, 0x100000010ull));
    ASSERT_EQ(VT_OK, lq_journal_data(&j, "abc", 3));
    ASSERT_EQ(VT_OK, lq_journal_write(&j, path.c_str()));

    Bytes table(40, 0);
    put32(table, 0, 0);
    put32(table, 4, 0x10);
    put32(table, 8, 1);
    put32(table, 20, 1);
    put32(table, 32, 3);
    put32(table, 36, 0x352441C2); // CRC-32 of "abc"
    Bytes head(36, 0);
    std::copy(kMagic.begin(), kMagic.end(), head.begin());
    put32(head, 24, 0x02020001);
    put32(head, 28, 2);
    put32(head, 32, crc32_buffer(table.data(), 40));
    EXPECT_EQ(as_string(head) + as_string(table) + "abc", read_file(path));

    lq_journal back;
    ASSERT_EQ(VT_OK, lq_journal_read(&back, path.c_str()));
    ASSERT_EQ(2u, back.records.size());
    EXPECT_EQ(0x100000010ull, back.records[0].offset);
    EXPECT_EQ((Bytes{'a', 'b', 'c'}), back.records[1].data);

    // Damage anywhere is refused.
    std::string good = read_file(path);
    for (size_t at : {size_t(0), size_t(28), size_t(40), good.size() - 1}) {
        std::string bad = good;
        bad[at] = static_cast<char>(bad[at] ^ 1);
        EXPECT_NE(VT_OK, lq_journal_parse(&back, reinterpret_cast<const unsigned char *>(bad.data()), bad.size()))
            << at;
    }
    EXPECT_NE(VT_OK, lq_journal_parse(&back, reinterpret_cast<const unsigned char *>(good.data()), good.size() - 1));
}

TEST(QuarIndex, JournalWithWrongTableCrcIsIgnoredAtOpen)
{
    QuarEnv env;
    libquar2_qdir *q = env.open();
    ASSERT_EQ(VT_OK, add(q, env.file("in/a", "content of a"), "a"));
    std::string dir = q->path;
    env.reinit();
    std::string before = read_file(dir + "/.vtquaridx"); // at rest after the close

    // A journal that would zero the header, with its table CRC broken.
    lq_journal j;
    Bytes zeros(136, 0);
    lq_journal_seek(&j, 0);
    lq_journal_data(&j, zeros.data(), zeros.size());
    std::string jpath = dir + "/.vtquaridx.j";
    ASSERT_EQ(VT_OK, lq_journal_write(&j, jpath.c_str()));
    std::string text = read_file(jpath);
    text[32] = static_cast<char>(text[32] ^ 0xFF);
    env.inst.write_file(jpath.substr(env.inst.root().size() + 1), text);

    q = env.open("deferred", 0);
    ASSERT_NE(nullptr, q);
    EXPECT_EQ(before, index_bytes(q));
    EXPECT_EQ(1u, list_items(q).size());
}

TEST(QuarIndex, SixteenCharacterNameCannotCreate)
{
    QuarEnv env({{"abcdefghijklmnop", "", "", ""}, {"abcdefghijklmno", "", "", ""}});
    libquar2_qdir *q = nullptr;
    EXPECT_EQ(VT_ENOENT, libquar2_open_quarantine("abcdefghijklmnop", VTQ_CREATE, &q));
    EXPECT_NE(nullptr, env.open("abcdefghijklmno"));
}

// Five items added one second apart in time order (times written into the
// slots), then the quarantine reopened under the given limits.
class Rotation : public ::testing::Test {
protected:
    void fill(QuarEnv &env, int count)
    {
        libquar2_qdir *q = env.open();
        for (int i = 0; i < count; ++i) {
            std::string name = "i" + std::to_string(i);
            ASSERT_EQ(VT_OK, add(q, env.file("in/" + name, "content of " + name), name.c_str()));
        }
        // Distinct, increasing times (the adds may share one second).
        int fd = ::open((std::string(q->path) + "/.vtquaridx").c_str(), O_RDWR);
        for (int i = 0; i < count; ++i) {
            unsigned char t[8] = {};
            uint32_t when = uint32_t(time(nullptr)) - 100 + uint32_t(i);
            for (int b = 0; b < 4; ++b)
                t[b] = static_cast<unsigned char>(when >> (8 * b));
            ASSERT_EQ(8, pwrite(fd, t, 8, 136 + 64 * (4 + i) + 8));
        }
        close(fd);
    }
    void reconfigure(QuarEnv &env, const QdirConf &conf)
    {
        std::vector<QdirConf> dirs{conf};
        env.reinit(&dirs);
    }
};

TEST_F(Rotation, EntryLimitKeepsTheNewestRenumbered)
{
    QuarEnv env;
    fill(env, 5);
    reconfigure(env, {"deferred", "", "2", ""});
    libquar2_qdir *q = env.open();
    std::vector<Item> items = list_items(q);
    ASSERT_EQ(2u, items.size());
    EXPECT_EQ(4u, items[0].sid);
    EXPECT_EQ("i3", items[0].subject);
    EXPECT_EQ(5u, items[1].sid);
    EXPECT_EQ("i4", items[1].subject);
    std::string idx = index_bytes(q);
    EXPECT_EQ(392u + 128, idx.size());
    EXPECT_EQ(0u, get32(idx, 52));                // free count
    EXPECT_EQ(3u, get32(idx, 136 + 128 + 20));     // free list empty
    EXPECT_EQ(6u, get64(idx, 64));                // next id unchanged
    EXPECT_NE(0, access((env.base + "/deferred/deferred_1").c_str(), F_OK));
    expect_consistent(q);
}

TEST_F(Rotation, SizeLimitKeepsNewestWithinTheLimitAndAgeDropsOld)
{
    QuarEnv env;
    fill(env, 5);
    std::string idx = index_bytes(env.open());
    uint64_t one = get64(idx, 136 + 64 * 4);
    reconfigure(env, {"deferred", std::to_string(2 * one + one / 2) + "b", "", ""});
    if (2 * one + one / 2 >= 1024)
        GTEST_SKIP() << "items larger than the byte unit allows";
    libquar2_qdir *q = env.open();
    std::vector<Item> items = list_items(q);
    ASSERT_EQ(2u, items.size());
    EXPECT_EQ("i4", items[1].subject);
    idx = index_bytes(q);
    EXPECT_EQ(get64(idx, 136 + 256) + get64(idx, 136 + 320), get64(idx, 56));
    expect_consistent(q);
    // An age limit of one minute drops the rest (they are 96 s old).
    reconfigure(env, {"deferred", "", "", "1m"});
    EXPECT_TRUE(list_items(env.open()).empty());
}

TEST_F(Rotation, VanishedItemFileIsDropped)
{
    QuarEnv env;
    fill(env, 3);
    ASSERT_EQ(0, unlink((env.base + "/deferred/deferred_2").c_str()));
    reconfigure(env, {"deferred", "", "10", ""});
    libquar2_qdir *q = env.open();
    std::vector<Item> items = list_items(q);
    ASSERT_EQ(2u, items.size());
    EXPECT_EQ("i0", items[0].subject);
    EXPECT_EQ("i2", items[1].subject);
    expect_consistent(q);
}

// ---- a writer killed at chosen points ----

const char *g_kill_at;
void kill_hook(const char *point)
{
    if (g_kill_at != nullptr && strcmp(point, g_kill_at) == 0)
        raise(SIGKILL);
}

// A point, and the items that add (from 2) and delete (from 3) leave when
// the writer dies there: the change is complete once its journal is whole.
struct CrashPoint {
    const char *point;
    size_t after_add;
    size_t after_delete;
};

class Crash : public ::testing::TestWithParam<CrashPoint> {};

TEST_P(Crash, AddLeavesOldOrNewStateAndLosesNothing)
{
    QuarEnv env;
    libquar2_qdir *q = env.open(); // a long-lived user in this process
    ASSERT_EQ(VT_OK, add(q, env.file("in/a", "content of a"), "a"));
    ASSERT_EQ(VT_OK, add(q, env.file("in/b", "content of b"), "b"));
    std::string src = env.file("in/c", std::string("content of c"));
    int status = in_child([&] {
        g_kill_at = GetParam().point;
        lq_crash_hook = kill_hook;
        return add(q, src, "c") == VT_OK ? 0 : 1;
    });
    EXPECT_EQ(128 + SIGKILL, status);
    std::vector<Item> items = list_items(q);
    ASSERT_EQ(GetParam().after_add, items.size());
    if (items.size() == 2) {
        EXPECT_EQ(0, access(src.c_str(), F_OK)) << "neither indexed nor kept";
    }
    expect_consistent(q);
    // A later add works and the next open sees the same.
    ASSERT_EQ(VT_OK, add(q, env.file("in/d", "content of d"), "d"));
    size_t seen = list_items(q).size();
    env.reinit();
    libquar2_qdir *again = env.open("deferred", 0);
    EXPECT_EQ(seen, list_items(again).size());
    expect_consistent(again);
}

TEST_P(Crash, DeleteLeavesOldOrNewState)
{
    QuarEnv env;
    libquar2_qdir *q = env.open();
    for (const char *n : {"a", "b", "c"})
        ASSERT_EQ(VT_OK, add(q, env.file(std::string("in/") + n, std::string("content of ") + n), n));
    int status = in_child([&] {
        g_kill_at = GetParam().point;
        lq_crash_hook = kill_hook;
        return libquar2_delete(q, QPN_SZ_SUBJECT, "b", nullptr) == VT_OK ? 0 : 1;
    });
    EXPECT_EQ(strncmp(GetParam().point, "add", 3) == 0 ? 0 : 128 + SIGKILL, status);
    std::vector<Item> items = list_items(q);
    ASSERT_EQ(GetParam().after_delete, items.size());
    EXPECT_EQ("a", items.front().subject);
    EXPECT_EQ("c", items.back().subject);
    expect_consistent(q);
}

INSTANTIATE_TEST_SUITE_P(Points, Crash,
                         ::testing::Values(CrashPoint{"add-content", 2, 2}, CrashPoint{"add-item-written", 2, 2},
                                           CrashPoint{"journal-table", 2, 3}, CrashPoint{"journal-written", 3, 2},
                                           CrashPoint{"journal-applied", 3, 2}, CrashPoint{"add-indexed", 3, 2}));

class RotationCrash : public Rotation, public ::testing::WithParamInterface<const char *> {};

TEST_P(RotationCrash, RotationIsRepairedAtTheNextLock)
{
    QuarEnv env;
    fill(env, 5);
    reconfigure(env, {"deferred", "", "2", ""});
    int status = in_child([&] {
        g_kill_at = GetParam();
        lq_crash_hook = kill_hook;
        libquar2_qdir *q = nullptr;
        return libquar2_open_quarantine("deferred", VTQ_CREATE, &q) == VT_OK ? 0 : 1;
    });
    EXPECT_EQ(128 + SIGKILL, status);
    libquar2_qdir *q = env.open("deferred", 0);
    ASSERT_NE(nullptr, q);
    std::vector<Item> items = list_items(q);
    // Until the scratch copy is complete the old index stands; after it,
    // the rotation is finished from the scratch copy.
    EXPECT_EQ(strcmp(GetParam(), "rotate-scratch-body") == 0 ? 5u : 2u, items.size());
    EXPECT_EQ("i4", items.back().subject);
    expect_consistent(q);
    EXPECT_NE(0, access((std::string(q->path) + "/.vtquaridx.b").c_str(), F_OK));
}

INSTANTIATE_TEST_SUITE_P(Points, RotationCrash,
                         ::testing::Values("rotate-scratch-body", "rotate-scratch-done", "rotate-copy"));

TEST(QuarIndex, AddsSinceTheLastSyncOfTheIndexSurviveLosingItsWrites)
{
    QuarEnv env;
    libquar2_qdir *q = env.open();
    ASSERT_EQ(VT_OK, add(q, env.file("in/first", "content of first"), "first"));
    std::string dir = q->path;
    env.reinit(); // the close syncs the index: this is what a power loss leaves of it
    std::string synced = read_file(dir + "/.vtquaridx");
    // A writer adds three items and dies without a checkpoint.
    std::vector<std::string> names{"a", "b", "c"};
    ASSERT_EQ(0, in_child([&] {
        libquar2_qdir *mine = nullptr;
        if (libquar2_open_quarantine("deferred", 0, &mine) != VT_OK)
            return 1;
        for (const std::string &n : names)
            if (add(mine, env.file("in/" + n, "content of " + n), n.c_str()) != VT_OK)
                return 2;
        _exit(0);
    }));
    // The index writes of those adds never reached the disk; their item
    // files, synced with the record of each add, did.
    env.inst.write_file(dir.substr(env.inst.root().size() + 1) + "/.vtquaridx", synced);
    env.reinit();
    q = env.open("deferred", 0);
    std::vector<Item> items = list_items(q);
    ASSERT_EQ(4u, items.size());
    EXPECT_EQ("first", items[0].subject);
    EXPECT_EQ("c", items[3].subject);
    expect_consistent(q);
    // At rest again: every item file is exactly its slot's size.
    std::string idx = index_bytes(q);
    env.close_all();
    for (const Item &it : items)
        EXPECT_EQ(get64(idx, 136 + 64 * size_t(it.sid)),
                  read_file(dir + "/deferred_" + std::to_string(it.uuid)).size()) << it.subject;
}

// Once no add is in flight the header is exactly the format: the 64 bytes
// after the next unique id are reserved and zero.
TEST(QuarIndex, AnIndexAtRestKeepsItsReservedBytesZero)
{
    auto adds = [](QuarEnv &env, libquar2_qdir *q) {
        for (const char *n : {"a", "b", "c"})
            if (add(q, env.file(std::string("in/") + n, std::string("content of ") + n), n) != VT_OK)
                return false;
        return true;
    };
    struct Case {
        const char *label;
        std::function<void(QuarEnv &, libquar2_qdir *)> change;
        bool closed; // checked after a close, else while the next opener holds it
    } cases[] = {
        {"adds, then a close", [&](QuarEnv &env, libquar2_qdir *q) { ASSERT_TRUE(adds(env, q)); }, true},
        {"adds and a delete, then a close",
         [&](QuarEnv &env, libquar2_qdir *q) {
             ASSERT_TRUE(adds(env, q));
             ASSERT_EQ(VT_OK, libquar2_delete(q, QPN_SZ_SUBJECT, "b", nullptr));
         },
         true},
        {"a writer that died between two checkpoints, then an open",
         [&](QuarEnv &env, libquar2_qdir *) {
             env.close_all();
             ASSERT_EQ(0, in_child([&] {
                 libquar2_qdir *mine = nullptr;
                 return libquar2_open_quarantine("deferred", 0, &mine) == VT_OK && adds(env, mine) ? 0 : 1;
             }));
         },
         false},
        {"reserved bytes that name the next id, then an open and a close",
         [&](QuarEnv &env, libquar2_qdir *q) {
             ASSERT_TRUE(adds(env, q));
             std::string dir = q->path;
             env.close_all();
             std::string idx = read_file(dir + "/.vtquaridx");
             idx[72] = static_cast<char>(get64(idx, 64));
             env.inst.write_file(dir.substr(env.inst.root().size() + 1) + "/.vtquaridx", idx);
         },
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        QuarEnv env;
        libquar2_qdir *q = env.open();
        ASSERT_NE(nullptr, q);
        std::string path = std::string(q->path) + "/.vtquaridx";
        ASSERT_NO_FATAL_FAILURE(c.change(env, q));
        env.reinit();
        ASSERT_NE(nullptr, env.open("deferred", 0));
        if (c.closed)
            env.close_all();
        std::string idx = read_file(path);
        ASSERT_GE(idx.size(), 136u);
        EXPECT_EQ(4u, get64(idx, 64)); // the next unique id
        EXPECT_EQ(std::string(64, '\0'), idx.substr(72, 64));
    }
}

TEST(QuarIndex, DamagedReservedHeaderBytesDoNotStallTheOpen)
{
    QuarEnv env;
    libquar2_qdir *q = env.open();
    ASSERT_EQ(VT_OK, add(q, env.file("in/a", "content of a"), "a"));
    std::string dir = q->path;
    env.reinit(); // at rest: the next unique id is 2
    std::string idx = read_file(dir + "/.vtquaridx");
    ASSERT_EQ(2u, get64(idx, 64));
    for (size_t i = 72; i < 136; ++i) // reserved bytes, damaged: one just ahead of the next id
        idx[i] = i == 72 ? '\3' : '\0';
    env.inst.write_file(dir.substr(env.inst.root().size() + 1) + "/.vtquaridx", idx);
    EXPECT_EQ(0, in_child([&] {
        alarm(static_cast<unsigned>(vt_test::scaled_ms(30000) / 1000));
        libquar2_qdir *again = nullptr;
        if (libquar2_open_quarantine("deferred", 0, &again) != VT_OK)
            return 1;
        return list_items(again).size() == 1 && add(again, env.file("in/b", "content of b"), "b") == VT_OK ? 0 : 2;
    }));
}

TEST(QuarIndex, SeveralProcessesAddConcurrently)
{
    QuarEnv env;
    libquar2_qdir *q = env.open();
    constexpr int kProcs = 4, kEach = 15;
    std::vector<std::string> sources;
    for (int p = 0; p < kProcs; ++p)
        for (int i = 0; i < kEach; ++i) {
            std::string n = "p" + std::to_string(p) + "_" + std::to_string(i);
            sources.push_back(env.file("in/" + n, "content of " + n));
        }
    std::vector<pid_t> kids;
    for (int p = 0; p < kProcs; ++p) {
        pid_t pid = fork();
        if (pid == 0) {
            // Each child opens the index with its own descriptor.
            env.reinit();
            libquar2_qdir *mine = nullptr;
            if (libquar2_open_quarantine("deferred", 0, &mine) != VT_OK)
                _exit(3);
            int bad = 0;
            for (int i = 0; i < kEach; ++i) {
                std::string n = "p" + std::to_string(p) + "_" + std::to_string(i);
                bad += add(mine, sources[size_t(p * kEach + i)], n.c_str()) != VT_OK;
            }
            _exit(bad);
        }
        kids.push_back(pid);
    }
    for (pid_t pid : kids) {
        int st = 0;
        waitpid(pid, &st, 0);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    std::vector<Item> items = list_items(q);
    ASSERT_EQ(size_t(kProcs * kEach), items.size());
    std::set<uint64_t> ids;
    for (const Item &it : items)
        ids.insert(it.uuid);
    EXPECT_EQ(items.size(), ids.size());
    expect_consistent(q);
}

} // namespace

namespace {

TEST(QuarFiles, OwnedDirectoriesAndCopyInto)
{
    QuarEnv env;
    errno = 0;
    EXPECT_EQ(-1, lq_mkdir_owned(""));
    EXPECT_EQ(EINVAL, errno);
    std::string nested = env.inst.path("a/b/c");
    ASSERT_EQ(0, lq_mkdir_owned(nested.c_str()));
    struct stat st {};
    ASSERT_EQ(0, stat(nested.c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    std::string file = env.file("a/f", "0123456789");
    EXPECT_EQ(-1, lq_mkdir_owned(file.c_str()));
    EXPECT_EQ(-1, lq_mkdir_owned((file + "/sub").c_str()));

    std::string dest = env.file("a/dest", "a much longer old content");
    ASSERT_EQ(0, lq_copy_into(file.c_str(), dest.c_str()));
    EXPECT_EQ("0123456789", read_file(dest));
    EXPECT_EQ(-1, lq_copy_into(file.c_str(), env.inst.path("a/missing").c_str()));
    EXPECT_NE(0, access(env.inst.path("a/missing").c_str(), F_OK));
}

} // namespace
