// The keyed cache's limits and discards, and the process-wide file cache:
// memory names, files, size limits, errors, and names that share a key.
#include <vtux/checksum.h>
#include <vtux/vtcache.h>

#include <vt_test/daemon_process.h>
#include <vt_test/temp_install.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Tests the keyed cache and the file cache, each behind its own fixture. Keyed cases log discarded
// keys in this one shared vector, so both the choice of victims and their order can be compared.
// File cases work on real files in a temporary install, with the process-wide cache opened before
// each case and closed after it. Content changes on disk between reads show whether an answer came
// from memory, and a flush forces the next read back to the disk.
std::vector<uintptr_t> g_deleted;
// The callback gets a key and a value but no context pointer, so the log has to be global.
void record_delete(uintptr_t key, void *)
{
    g_deleted.push_back(key);
}

// Holds an initialised cache for one scope. The log is cleared on construction because the
// destructor's uninit discards what is left through the same callback, which would otherwise show
// up in the next case.
struct Cache {
    vtcache c{};
    Cache(uint32_t count, uint32_t size)
    {
        g_deleted.clear();
        EXPECT_EQ(VT_OK, vtcache_init(&c, count, size));
        vtcache_set_delete_proc(&c, record_delete);
    }
    ~Cache() { vtcache_uninit(&c); }
    bool has(uintptr_t key) { return vtcache_find(&c, key) != nullptr; }
};

// Derives the value from the key, so key 6 is stored as 600 and can be checked without a table.
// The pointer is never dereferenced.
void *value_of(uintptr_t key)
{
    return reinterpret_cast<void *>(key * 100);
}

TEST(KeyedCache, LimitsDiscardFromTheNewestEnd)
{
    // As a limit, U switches that limit off; as an entry's size, it keeps the entry out of the
    // size total.
    const uint32_t U = VTCACHE_UNLIMITED;
    struct Add {
        uintptr_t key;
        uint32_t size;
        core_error_code rc;
    };
    // One row gives the limits, the adds with their expected codes, and the state afterwards: keys
    // still present, keys discarded in order, and the totals.
    struct Case {
        const char *what;
        uint32_t max_count, max_size;
        std::vector<Add> adds;
        std::vector<uintptr_t> present, discarded;
        uint32_t count, size;
    } const cases[] = {
        {"count 2: the newest goes", 2, U, {{1, 1, VT_OK}, {2, 1, VT_OK}, {3, 1, VT_OK}}, {1, 3}, {2}, 2, 2},
        {"size: newest first until it fits", U, 10,
         {{1, 4, VT_OK}, {2, 3, VT_OK}, {3, 3, VT_OK}, {4, 4, VT_OK}}, {1, 4}, {3, 2}, 2, 8},
        {"uncounted sizes are passed over", U, 10,
         {{1, 6, VT_OK}, {2, U, VT_OK}, {3, 6, VT_OK}}, {2, 3}, {1}, 2, 6},
        {"too big: refused, nothing discarded", U, 10, {{1, 4, VT_OK}, {2, 11, VT_EINVAL}}, {1}, {}, 1, 4},
        {"present key: discards stay done", 2, U, {{1, 1, VT_OK}, {2, 1, VT_OK}, {1, 1, VT_EEXIST}}, {1}, {2}, 1, 1},
        {"unlimited both", U, U, {{1, U, VT_OK}, {2, 7, VT_OK}}, {1, 2}, {}, 2, 7},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Cache cache(c.max_count, c.max_size);
        for (const Add &a : c.adds) {
            void *out = nullptr;
            EXPECT_EQ(a.rc, vtcache_add(&cache.c, a.key, value_of(a.key), a.size, &out)) << a.key;
            // For a key already present, out gives back the value the cache holds.
            if (a.rc == VT_EEXIST) {
                EXPECT_EQ(value_of(a.key), out);
            }
        }
        for (uintptr_t k : c.present)
            EXPECT_TRUE(cache.has(k)) << k;
        // The order counts. With limit 10 and sizes 4, 3, 3 held, adding another 4 discards key 3
        // (7 left), then key 2 (4 left), and ends at 8.
        EXPECT_EQ(c.discarded, g_deleted);
        EXPECT_EQ(c.count, cache.c.count);
        // Entries of size U add nothing: in the row with 6, U and 6, key 1 is discarded, key 2
        // stays, and the total is 6.
        EXPECT_EQ(c.size, cache.c.size);
    }
}

TEST(KeyedCache, FindRemoveAndFlush)
{
    Cache cache(VTCACHE_UNLIMITED, VTCACHE_UNLIMITED);
    for (uintptr_t k : {5, 6, 7})
        ASSERT_EQ(VT_OK, vtcache_add(&cache.c, k, value_of(k), 1, nullptr));
    void *out = nullptr;
    EXPECT_EQ(VT_EEXIST, vtcache_add(&cache.c, 6, value_of(9), 1, &out));
    EXPECT_EQ(value_of(6), vtcache_find(&cache.c, 6)) << "the present value stays";
    // Remove hands the value back to the caller, so no callback runs for it.
    EXPECT_EQ(value_of(6), vtcache_remove(&cache.c, 6));
    EXPECT_TRUE(g_deleted.empty()) << "remove runs no delete_proc";
    EXPECT_EQ(nullptr, vtcache_remove(&cache.c, 6));
    // A flush goes from the oldest entry to the newest, the reverse of the order used when making
    // room.
    EXPECT_EQ(VT_OK, vtcache_flush(&cache.c));
    EXPECT_EQ((std::vector<uintptr_t>{5, 7}), g_deleted) << "oldest first";
    EXPECT_EQ(0u, cache.c.count);
    EXPECT_EQ(0u, cache.c.size);

    // Init refuses a zero limit before it sets anything up, so bad needs no uninit.
    vtcache bad{};
    EXPECT_EQ(VT_EINVAL, vtcache_init(&bad, 0, 10));
    EXPECT_EQ(VT_EINVAL, vtcache_init(&bad, 10, 0));
    EXPECT_EQ(VT_EINVAL, vtcache_init(nullptr, 1, 1));
    EXPECT_EQ(VT_EINVAL, vtcache_add(nullptr, 1, nullptr, 1, nullptr));
}

class FileCache : public ::testing::Test {
protected:
    vt_test::TempInstall dir;
    void SetUp() override { ASSERT_EQ(VT_OK, vtfilecache_init()); }
    void TearDown() override { EXPECT_EQ(VT_OK, vtfilecache_uninit()); }
    std::string file(const std::string &name, const std::string &content)
    {
        dir.write_file(name, content);
        return dir.path(name);
    }
    // Returns the bytes read as a string, or "<error>" for a negative result; rc, where given,
    // receives the raw result. length is both the buffer size and the most bytes asked for.
    static std::string read(const std::string &path, int32_t length = 64, int32_t *rc = nullptr)
    {
        std::string buf(static_cast<size_t>(length), '\0');
        int32_t n = vtfilecache_read(path.c_str(), buf.data(), length);
        if (rc != nullptr)
            *rc = n;
        return n >= 0 ? buf.substr(0, static_cast<size_t>(n)) : "<error>";
    }
};

TEST_F(FileCache, MemoryNamesExistOnlyOnceInserted)
{
    int32_t rc = 0;
    read("dummy://greeting", 64, &rc);
    // An unknown memory name gives VT_ENOENT, while a missing file gives VT_EINVAL in the error
    // cases below.
    EXPECT_EQ(static_cast<int32_t>(VT_ENOENT), rc);
    EXPECT_EQ(VT_OK, vtfilecache_insert("dummy://greeting", "hello", 5));
    EXPECT_EQ("hello", read("dummy://greeting"));
    EXPECT_EQ(VT_OK, vtfilecache_insert("dummy://greeting", "other", 5)) << "present: the old content stays";
    EXPECT_EQ("hello", read("dummy://greeting"));
    EXPECT_EQ(VT_EINVAL, vtfilecache_insert(nullptr, "x", 1));
    EXPECT_EQ(VT_EINVAL, vtfilecache_insert("dummy://x", nullptr, 1));
}

TEST_F(FileCache, FilesAreServedFromMemoryOnceRead)
{
    std::string path = file("a.txt", "first content");
    int32_t rc = 0;
    // A short read still caches the whole file: after the change on disk, the next read returns
    // all 13 bytes of the old content.
    EXPECT_EQ("first", read(path, 5, &rc));
    EXPECT_EQ(5, rc);
    dir.write_file("a.txt", "changed on disk");
    EXPECT_EQ("first content", read(path)) << "later changes are not noticed";
    vtfilecache_flush();
    EXPECT_EQ("changed on disk", read(path));
}

TEST_F(FileCache, NamesSharingAKeyNeverGetEachOthersContent)
{
    std::string upper = file("x/A", "upper"), lower = file("x/a", "lower");
    // Checks the premise of the test: the two paths differ only in case and must hash alike, or no
    // key would be shared.
    ASSERT_EQ(BJ_hash(upper.c_str(), static_cast<int>(upper.size())),
              BJ_hash(lower.c_str(), static_cast<int>(lower.size())));
    // Going from one name to the other and back makes each read meet a key last used for the other
    // file.
    EXPECT_EQ("upper", read(upper));
    EXPECT_EQ("lower", read(lower));
    EXPECT_EQ("upper", read(upper));
    EXPECT_EQ(VT_OK, vtfilecache_insert("dummy://M", "M", 1));
    int32_t rc = 0;
    read("dummy://m", 64, &rc);
    EXPECT_EQ(static_cast<int32_t>(VT_ENOENT), rc);
    // Unlike a repeated insert of the same name, which reports success, a clash with another name
    // is an error.
    EXPECT_EQ(VT_EEXIST, vtfilecache_insert("dummy://m", "m", 1)) << "the key is another name's";
}

TEST_F(FileCache, ErrorsOfTheDocumentedKinds)
{
    std::string big = dir.path("big");
    int fd = open(big.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // ftruncate sets the size without writing data. One file is a byte over the limit and the
    // other exactly at it, so both sides of the boundary are covered.
    ASSERT_EQ(0, ftruncate(fd, VTFILECACHE_MAX_SIZE + 1));
    close(fd);
    std::string exact = dir.path("exact");
    fd = open(exact.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_EQ(0, ftruncate(fd, VTFILECACHE_MAX_SIZE));
    close(fd);
    // Written so that the folder exists; the folder itself is the path being read.
    dir.write_file("folder/.keep", "");
    struct Case {
        std::string path;
        int32_t rc;
    } const cases[] = {
        {big, static_cast<int32_t>(VT_EINVAL)},
        {dir.path("missing"), static_cast<int32_t>(VT_EINVAL)},
        {dir.path("folder"), static_cast<int32_t>(VT_EUNKNOWN)},
        {exact, 64},
    };
    // For the file at the limit the expected 64 is the length asked for, not the size of the file.
    for (const Case &c : cases) {
        int32_t rc = 0;
        read(c.path, 64, &rc);
        EXPECT_EQ(c.rc, rc) << c.path;
    }
    char buf[4];
    EXPECT_EQ(static_cast<int32_t>(VT_EINVAL), vtfilecache_read(nullptr, buf, 4));
    EXPECT_EQ(static_cast<int32_t>(VT_EINVAL), vtfilecache_read(exact.c_str(), nullptr, 4));
}

TEST_F(FileCache, AFileTheCallerMayNotReadIsRefused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to read as another user";
    std::string path = file("private", "secret");
    chmod(path.c_str(), 0600);
    // Giving up root cannot be undone, so it happens in a child process. The child returns 0 for a
    // refused read, 1 for any other result and 2 if the ids could not be changed.
    EXPECT_EQ(0, vt_test::in_child([&] {
        char buf[16];
        // The group goes first: once the user id is dropped, the process may no longer change its
        // group.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            return 2;
        return vtfilecache_read(path.c_str(), buf, sizeof buf) == static_cast<int32_t>(VT_EINVAL) ? 0 : 1;
    }));
}

TEST_F(FileCache, ThreadsReadingOneFileAllGetIt)
{
    std::string path = file("shared", std::string(3000, 's'));
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < 50; i++) {
                // Each thread flushes at steps 0, 10, 20, 30 and 40, so reads overlap with 40
                // discards of the content they are fetching.
                if (i % 10 == 0)
                    vtfilecache_flush();
                // The buffer is larger than the 3000 bytes in the file, so a short or a mixed
                // result would show.
                if (read(path, 4096) != std::string(3000, 's'))
                    wrong++;
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(0, wrong.load());
}

// Uses no fixture, because the cache must not exist when the first calls are made.
TEST(FileCacheAbsent, CallsWithoutTheCacheFailCleanly)
{
    char buf[4];
    EXPECT_EQ(static_cast<int32_t>(VT_EINVAL), vtfilecache_read("dummy://x", buf, 4));
    EXPECT_EQ(VT_EINVAL, vtfilecache_insert("dummy://x", "x", 1));
    EXPECT_EQ(VT_OK, vtfilecache_uninit());
    EXPECT_EQ(VT_OK, vtfilecache_init());
    EXPECT_EQ(VT_OK, vtfilecache_init()) << "exists already";
    EXPECT_EQ(VT_OK, vtfilecache_uninit());
}

} // namespace
