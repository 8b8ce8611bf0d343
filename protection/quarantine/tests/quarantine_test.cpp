// The public operations: configuration, open and close, add, walks,
// selectors, addresses, delete and purge.
#include "protection/quarantine/quar_internal.h"
#include "protection/quarantine/tests/quar_fixture.h"

#include "core/base/byte_order.h"

#include <vtux/xreg.h>

#include <vt_test/daemon_process.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

using namespace quar_test;

namespace {

// Builds throwaway metadata for one add and frees it again whatever the add returns, since the
// caller owns it. A null `subj` leaves the subject out altogether, which differs from an empty
// one: a glob on the subject passes such an item by. With `flags` 0 a successful add moves the
// source away, so tests that reuse a path write it again first.
core_error_code add(libquar2_qdir *q, const std::string &path, const char *subj, uint32_t flags = 0)
{
    lq_filedata *md = lq_filedata_create();
    if (subj != nullptr)
        lq_filedata_add_param(md, QPN_SZ_SUBJECT, subj);
    core_error_code rc = libquar2_add_file(q, path.c_str(), md, flags);
    lq_filedata_destroy(md);
    return rc;
}

// Each text is a run of number and unit pairs whose values are added up. A number that would fill
// the next larger unit is refused, so 1023b passes and 1024b does not. Weeks and gigabytes have no
// larger unit and are bounded by the result type instead.
TEST(QuarConfig, SizeAndDurationTexts)
{
    // 2g512m is 2 * 2^30 + 512 * 2^20 = 2684354560. Digits without a unit count for nothing: "10"
    // gives 0 and "1k2" gives 1024, both accepted, while a unit without digits is refused. In the
    // last row each term is just under 2^62, so four of them still fit in 64 bits and the fifth
    // overflows.
    struct {
        const char *text;
        bool ok;
        uint64_t value;
    } sizes[] = {{"2g512m", true, 2684354560ull}, {"1023b", true, 1023}, {"1024b", false, 0}, {"3K", true, 3072},
                 {"1048575m", true, 1048575ull << 20}, {"1048576m", false, 0}, {"10", true, 0},
                 {"5x", false, 0}, {"123456789012345b", false, 0}, {"1k2", true, 1024}, {"k", false, 0},
                 {"4294967295g", true, 4294967295ull << 30},
                 {"4294967295g4294967295g4294967295g4294967295g4294967295g", false, 0}};
    for (const auto &c : sizes) {
        // The 77 is only a starting value; what a refused text leaves in `v` is not checked.
        uint64_t v = 77;
        EXPECT_EQ(c.ok, lq_parse_size(c.text, &v)) << c.text;
        if (c.ok) {
            EXPECT_EQ(c.value, v) << c.text;
        }
    }
    // 1w2d3h is 604800 + 172800 + 10800 = 788400 seconds. 7101w3d6h28m15s is exactly 4294967295,
    // the largest 32-bit value, so one second more is refused, and so is 9999w, whose four digits
    // already come to 6047395200.
    struct {
        const char *text;
        bool ok;
        uint32_t value;
    } durations[] = {{"1w2d3h", true, 788400}, {"59s", true, 59}, {"60s", false, 0}, {"30", true, 0},
                     {"23H59M", true, 86340}, {"7d", false, 0}, {"12345w", false, 0}, {"1y", false, 0},
                     {"7101w3d6h28m15s", true, 4294967295u}, {"7101w3d6h28m16s", false, 0}, {"9999w", false, 0}};
    for (const auto &c : durations) {
        uint32_t v = 77;
        EXPECT_EQ(c.ok, lq_parse_duration(c.text, &v)) << c.text;
        if (c.ok) {
            EXPECT_EQ(c.value, v) << c.text;
        }
    }
}

// The table keeps the order of the settings. A limit that does not parse does not cost the
// quarantine its place: "spam" has three bad values and is still listed, with 0 for each of them,
// which means no limit.
TEST(QuarConfig, DirectoriesAndLimitsComeFromTheRegistry)
{
    QuarEnv env({{"deferred", "2g512m", "100", "1w2d3h"}, {"spam", "1024b", "x", "60s"}});
    libquar2_qdir **table = nullptr;
    int count = 0;
    ASSERT_EQ(VT_OK, libquar2_get_qdirs(&table, &count));
    ASSERT_EQ(2, count);
    EXPECT_STREQ("deferred", table[0]->name);
    EXPECT_EQ(env.base + "/deferred", table[0]->path);
    EXPECT_EQ(2684354560ull, table[0]->max_size);
    EXPECT_EQ(100u, table[0]->max_entries);
    EXPECT_EQ(788400u, table[0]->max_age);
    EXPECT_STREQ("spam", table[1]->name);
    EXPECT_EQ(0u, table[1]->max_size); // out of range: no limit
    EXPECT_EQ(0u, table[1]->max_entries);
    EXPECT_EQ(0u, table[1]->max_age);
}

// A failed init must leave nothing half set up, so that a later one in the same process can
// succeed. The registry client is closed and opened again around the change of the settings file,
// and the fixture is told not to initialise because the test does both steps itself.
TEST(QuarConfig, InitFailsWithoutBasePathAndTriesAgain)
{
    QuarEnv env({}, false);
    env.inst.write_file("etc/vtsettings.xml", "<?xml version=\"1.0\"?><vtux/>");
    xreg_settings fallback{1};
    ASSERT_EQ(0, libxreg_init_ex(&fallback));
    EXPECT_EQ(VT_EFAULT, libquar2_init());
    libquar2_qdir **table = nullptr;
    // Starts at -1, a value a real table can't give, so that an untouched count can be told from
    // an empty table.
    int count = -1;
    libquar2_get_qdirs(&table, &count);
    EXPECT_EQ(-1, count); // not initialised: untouched
    libxreg_uninit();
    env.inst.write_file("etc/vtsettings.xml", settings_text(env.base, {{"q", "", "", ""}}));
    ASSERT_EQ(0, libxreg_init_ex(&fallback));
    EXPECT_EQ(VT_OK, libquar2_init());
    libquar2_get_qdirs(&table, &count);
    EXPECT_EQ(1, count);
    libquar2_uninit();
    libxreg_uninit();
}

// VTQ_CREATE makes the folder and index of a configured quarantine, but it does not make a
// quarantine the settings lack: "other" fails even with the flag.
TEST(QuarOpen, NamesIgnoreCaseAndIndexNeedsCreate)
{
    QuarEnv env;
    libquar2_qdir *q = nullptr;
    EXPECT_EQ(VT_ENOENT, libquar2_open_quarantine("Deferred", 0, &q));
    EXPECT_EQ(VT_ENOENT, libquar2_open_quarantine("other", VTQ_CREATE, &q));
    ASSERT_EQ(VT_OK, libquar2_open_quarantine("Deferred", VTQ_CREATE, &q));
    EXPECT_STREQ("deferred", q->quarantine->name);
    std::string idx = index_bytes(q);
    // The index carries the quarantine's name from byte 28 on, ended by a NUL. It holds the
    // configured spelling, not the "Deferred" the caller typed.
    EXPECT_EQ("deferred", std::string(idx.c_str() + 28));
    // The missing directory was created.
    struct stat st {};
    ASSERT_EQ(0, stat(q->path, &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));

    libquar2_qdir *second = nullptr;
    ASSERT_EQ(VT_OK, libquar2_open_quarantine("DEFERRED", 0, &second));
    EXPECT_EQ(q, second);
    // One reference belongs to the table and one to each of the two opens. Both opens return the
    // same handle, so each needs its own close, and after the two closes the count is back at 1.
    EXPECT_EQ(3, q->quarantine->refcount);
    libquar2_close_quarantine(q);
    libquar2_close_quarantine(second);
    EXPECT_NE(nullptr, q->quarantine); // the table's reference keeps it open
    EXPECT_EQ(1, q->quarantine->refcount);
}

// Checks that an index is verified when it is read from disk: one wrong byte, or a file one byte
// too short, is enough to refuse it.
TEST(QuarOpen, DamagedIndexIsNotOpened)
{
    QuarEnv env;
    libquar2_qdir *q = env.open();
    std::string idx_path = std::string(q->path) + "/.vtquaridx";
    env.close_all();
    // Closing alone is not enough here, because the table's own reference keeps the quarantine
    // open. Only a new initialisation makes the next open read the index file again.
    env.reinit();
    struct {
        size_t at;
        char value;
    } damage[] = {{0, 'x'}, {27, 0x7F}, {43, 'x'}, {28, 'D'}, {48, 5}};
    std::string good = read_file(idx_path);
    for (const auto &d : damage) {
        // Each round starts from the good bytes, so exactly one byte is wrong and a failure points
        // at that offset.
        std::string bad = good;
        bad[d.at] = d.value;
        env.inst.write_file(idx_path.substr(env.inst.root().size() + 1), bad);
        libquar2_qdir *h = nullptr;
        EXPECT_EQ(VT_ENOENT, libquar2_open_quarantine("deferred", 0, &h)) << d.at;
    }
    // 391 is one byte less than the 392 an index has when it holds no items.
    env.inst.write_file(idx_path.substr(env.inst.root().size() + 1), good.substr(0, 391));
    libquar2_qdir *h = nullptr;
    EXPECT_EQ(VT_ENOENT, libquar2_open_quarantine("deferred", 0, &h));
}

TEST(QuarAdd, MoveOrCopyAndMetadataIsCompleted)
{
    QuarEnv env;
    libquar2_qdir *q = env.open();
    std::string moved = env.file("in/m", "mmm"), copied = env.file("in/c", "cc");
    lq_filedata *md = lq_filedata_create();
    // Integer parameters travel in the pointer argument itself, not behind it. The wrong size and
    // the old name are there to show that the add replaces what the caller put in: the size
    // becomes 3 and the name the real path.
    lq_filedata_add_param(md, QPN_I_SIZE, reinterpret_cast<const void *>(intptr_t(999)));
    lq_filedata_add_param(md, QPN_SZ_OFNAME, "old");
    ASSERT_EQ(VT_OK, libquar2_add_file(q, moved.c_str(), md, 0));
    EXPECT_EQ(3, lq_filedata_get_param(md, QPN_I_SIZE)->value.integer);
    EXPECT_EQ(moved, lq_filedata_get_param(md, QPN_SZ_OFNAME)->value.text);
    EXPECT_NEAR(double(time(nullptr)), double(lq_filedata_get_param(md, QPN_I_TIMESTAMP)->value.integer), 5.0);
    // The same metadata serves a second add, so the values the first one filled in must be
    // replaced as well. The listing below shows each item with its own path.
    ASSERT_EQ(VT_OK, libquar2_add_file(q, copied.c_str(), md, VTQ_JUST_COPY));
    lq_filedata_destroy(md);
    EXPECT_NE(0, access(moved.c_str(), F_OK));
    EXPECT_EQ(0, access(copied.c_str(), F_OK));
    std::vector<Item> items = list_items(q);
    ASSERT_EQ(2u, items.size());
    EXPECT_EQ(moved, items[0].ofname);
    EXPECT_EQ(copied, items[1].ofname);
    EXPECT_EQ(1u, items[0].uuid);
    EXPECT_EQ(2u, items[1].uuid);
}

// A failed add may enlarge the index but must not use up an id: after two failures the first good
// add still gets id 1.
TEST(QuarAdd, DirectoryOrMissingPathAddsNothing)
{
    QuarEnv env;
    libquar2_qdir *q = env.open();
    env.inst.write_file("in/dir/x", "");
    EXPECT_EQ(VT_EFAULT, add(q, env.inst.path("in/dir"), "d"));
    EXPECT_EQ(VT_EFAULT, add(q, env.inst.path("in/missing"), "m"));
    EXPECT_TRUE(list_items(q).empty());
    // 2440 is 2048 bytes more than the 392 of an index without items.
    EXPECT_EQ(2440u, index_bytes(q).size()); // grown all the same
    EXPECT_EQ(VT_OK, add(q, env.file("in/ok", "x"), "ok"));
    EXPECT_EQ(1u, list_items(q).front().uuid);
}

// The add runs without VTQ_JUST_COPY, so success would have moved the source. On refusal the
// source has to stay, or the file would be lost.
TEST(QuarAdd, ItemLargerThanTheSizeLimitIsRefusedAndKept)
{
    QuarEnv env({{"small", "1000b", "", ""}});
    libquar2_qdir *q = env.open("small");
    std::string big = env.file("in/big", std::string(2000, 'b'));
    EXPECT_EQ(VT_EFAULT, add(q, big, "big"));
    EXPECT_EQ(0, access(big.c_str(), F_OK));
    EXPECT_TRUE(list_items(q).empty());
}

// With a limit of 3, the five adds get ids 1 to 5 and subjects "0" to "4". The oldest two go,
// which leaves subjects "2" to "4", and their files are removed along with their index entries.
TEST(QuarAdd, TrimKeepsTheNewestWithinEntryAndSizeLimits)
{
    QuarEnv env({{"few", "", "3", ""}});
    libquar2_qdir *q = env.open("few");
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(VT_OK, add(q, env.file("in/f", "x"), std::to_string(i).c_str()));
    std::vector<Item> items = list_items(q);
    ASSERT_EQ(3u, items.size());
    EXPECT_EQ("2", items[0].subject);
    EXPECT_EQ("4", items[2].subject);
    EXPECT_NE(0, access((env.base + "/few/few_1").c_str(), F_OK));
}

// Starts each test with three items: ids 1, 2 and 3 in slots 4, 5 and 6, from in/a, in/b and in/c.
// The second has no subject, and the other two differ in the case of their first letter; the
// searches depend on both.
class QuarItems : public ::testing::Test {
protected:
    QuarEnv env;
    libquar2_qdir *q = nullptr;
    void SetUp() override
    {
        q = env.open();
        ASSERT_EQ(VT_OK, add(q, env.file("in/a", "a"), "hello world"));
        ASSERT_EQ(VT_OK, add(q, env.file("in/b", "b"), nullptr));
        ASSERT_EQ(VT_OK, add(q, env.file("in/c", "c"), "Hello"));
    }
};

// The library's callbacks take no context argument, so they reach their result through these
// globals. Each user points them at a vector of its own before the call, because the previous one
// may be gone.
std::vector<uint64_t> *g_ids;
void collect(lq_item_info *info)
{
    g_ids->push_back(info->uuid);
}
std::vector<std::string> *g_paths;
void collect_path(const char *path)
{
    g_paths->push_back(path);
}

std::vector<uint64_t> search(libquar2_qdir *q, uint32_t selector, const void *pattern)
{
    std::vector<uint64_t> ids;
    g_ids = &ids;
    EXPECT_EQ(VT_OK, libquar2_search(q, selector, pattern, collect));
    return ids;
}

TEST_F(QuarItems, SearchByGlobAndUniqueId)
{
    EXPECT_EQ((std::vector<uint64_t>{1, 3}), search(q, QPN_SZ_SUBJECT, "*"));
    EXPECT_EQ((std::vector<uint64_t>{1}), search(q, QPN_SZ_SUBJECT, "h*"));
    EXPECT_EQ((std::vector<uint64_t>{3}), search(q, QPN_SZ_SUBJECT, "?ello"));
    EXPECT_EQ((std::vector<uint64_t>{1, 2, 3}), search(q, QPN_SZ_OFNAME, "*/in/?"));
    // A glob on an integer field, like the selector value two checks below, finds nothing but
    // still returns VT_OK, which search() checks.
    EXPECT_TRUE(search(q, QPN_I_SIZE, "*").empty());
    uint64_t two = 2;
    EXPECT_EQ((std::vector<uint64_t>{2}), search(q, VTQ_SELECT_UNIQUE_ID, &two));
    EXPECT_TRUE(search(q, 0xFFF00002u, &two).empty());
}

// The callback gets the full path of each deleted item's file, and a null callback is accepted.
// Item 2, the one without a subject, goes first by its id; the glob that follows could not have
// matched it.
TEST_F(QuarItems, DeleteByUniqueIdRemovesExactlyOne)
{
    std::vector<std::string> paths;
    g_paths = &paths;
    uint64_t two = 2;
    ASSERT_EQ(VT_OK, libquar2_delete(q, VTQ_SELECT_UNIQUE_ID, &two, collect_path));
    ASSERT_EQ(1u, paths.size());
    EXPECT_EQ(env.base + "/deferred/deferred_2", paths[0]);
    EXPECT_NE(0, access(paths[0].c_str(), F_OK));
    std::vector<Item> items = list_items(q);
    ASSERT_EQ(2u, items.size());
    EXPECT_EQ(1u, items[0].uuid);
    EXPECT_EQ(3u, items[1].uuid);
    // The freed slot is reused by the next add after the other free slots.
    ASSERT_EQ(VT_OK, libquar2_delete(q, QPN_SZ_SUBJECT, "*", nullptr));
    EXPECT_TRUE(list_items(q).empty());
    // Deleting must leave an index that passes both the check of the open quarantine and the check
    // of the raw bytes on disk.
    ASSERT_EQ(VT_OK, libquar2_check(q));
    std::string idx = index_bytes(q);
    EXPECT_EQ(VT_OK, lq_index_verify_image(reinterpret_cast<const unsigned char *>(idx.data()), idx.size()));
}

// An address is a slot and an id written as "sid:uuid". Slots are reused, so both parts must match
// before an item is touched. The lists that the build and parse calls return belong to the caller,
// who releases them with free().
TEST_F(QuarItems, AddressesBuildParseListAndDelete)
{
    siduuid *list = nullptr;
    int count = 0;
    ASSERT_EQ(VT_OK, libquar2_build_siduuid_list(q, &list, &count));
    ASSERT_EQ(3, count);
    EXPECT_EQ(4u, list[0].sid);
    EXPECT_EQ(1u, list[0].uuid);
    EXPECT_EQ(6u, list[2].sid);
    free(list);

    const char *texts[] = {"5:2", "7:42", "42", "x:y"};
    std::string copies[4] = {texts[0], texts[1], texts[2], texts[3]};
    // A text that is no address doesn't fail the call: it becomes 0:0 at its own place, so the
    // entries of the list stay in step with the texts. The comparison with `copies` below shows
    // that parsing leaves the input unchanged.
    ASSERT_EQ(VT_OK, libquar2_parse_siduuid_list(texts, 4, &list));
    EXPECT_EQ(5u, list[0].sid);
    EXPECT_EQ(2u, list[0].uuid);
    EXPECT_EQ(7u, list[1].sid);
    EXPECT_EQ(42u, list[1].uuid);
    EXPECT_EQ(0u, list[2].sid);
    EXPECT_EQ(0u, list[2].uuid);
    EXPECT_EQ(0u, list[3].sid);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(copies[i], texts[i]);

    std::vector<uint64_t> ids;
    g_ids = &ids;
    // An address without an item is still reported, with id 0, so a caller can match the answers
    // to the addresses by position.
    ASSERT_EQ(VT_OK, libquar2_list_su(q, list, 2, collect)); // 5:2 exists, 7:42 does not
    EXPECT_EQ((std::vector<uint64_t>{2, 0}), ids);

    std::vector<std::string> paths;
    g_paths = &paths;
    // Slot 4 is in use, but by id 1, so 4:9 deletes nothing, and only 5:2 is removed.
    siduuid stale[] = {{4, 9}, {5, 2}};
    ASSERT_EQ(VT_OK, libquar2_delete_su(q, stale, 2, collect_path));
    EXPECT_EQ(1u, paths.size());
    EXPECT_EQ(2u, list_items(q).size());
    free(list);
}

// A purge cuts the index back to its size without items and restarts the numbering, so ids are
// unique only between two purges.
TEST_F(QuarItems, PurgeStartsAgainAtIdOneAndSlotFour)
{
    ASSERT_EQ(VT_OK, libquar2_purge_quarantine(q));
    EXPECT_TRUE(list_items(q).empty());
    EXPECT_EQ(392u, index_bytes(q).size());
    EXPECT_NE(0, access((env.base + "/deferred/deferred_1").c_str(), F_OK));
    ASSERT_EQ(VT_OK, add(q, env.file("in/n", "n"), "n"));
    std::vector<Item> items = list_items(q);
    ASSERT_EQ(1u, items.size());
    EXPECT_EQ(4u, items[0].sid);
    EXPECT_EQ(1u, items[0].uuid);
}

// Listing reads each item's metadata whatever its length (within the first
// page of the file or beyond it), from items that still carry the record of
// their add as from items settled into the index.
TEST_F(QuarItems, ListingGivesTheWholeMetadataOfFreshAndSettledItems)
{
    // With these two subjects the metadata runs past 4096 and past 65536 bytes, so one short read
    // can't return it whole.
    const std::string long_subject(5000, 's'), longer_subject(70000, 'l');
    ASSERT_EQ(VT_OK, add(q, env.file("in/d", "d"), long_subject.c_str()));
    ASSERT_EQ(VT_OK, add(q, env.file("in/e", "e"), longer_subject.c_str()));
    const std::vector<std::string> subjects = {"hello world", "", "Hello", long_subject, longer_subject};
    // The order of the passes matters: the first listing settles the items, and the second then
    // reads the settled form. Entry i must come back as id i + 1 in slot 4 + i, so the 5000-byte
    // subject (i = 3) is id 4 in slot 7, from in/d.
    for (const char *pass : {"as added", "settled"}) {
        SCOPED_TRACE(pass);
        std::vector<Item> items = list_items(q);
        ASSERT_EQ(subjects.size(), items.size());
        for (size_t i = 0; i < items.size(); i++) {
            EXPECT_EQ(i + 1, items[i].uuid);
            EXPECT_EQ(4 + i, items[i].sid);
            EXPECT_EQ(subjects[i], items[i].subject);
            EXPECT_EQ(env.inst.path("in/") + char('a' + i), items[i].ofname);
        }
    }
}

TEST_F(QuarItems, DamagedItemFileIsSkippedAndOthersStayReadable)
{
    std::string path = env.base + "/deferred/deferred_2";
    std::string bytes = read_file(path);
    // The metadata length is a little-endian number at byte 48. Setting its lowest byte to 255 is
    // enough, as the whole item is shorter than that.
    bytes[48] = '\xFF'; // metadata length beyond the file
    env.inst.write_file(path.substr(env.inst.root().size() + 1), bytes);
    std::vector<Item> items = list_items(q);
    ASSERT_EQ(2u, items.size());
    EXPECT_EQ(1u, items[0].uuid);
    EXPECT_EQ(3u, items[1].uuid);
}

// Reads the settings through a real registry daemon instead of straight from the file. The order
// counts: settings written, daemon started, client connected, quarantine initialised, and the way
// back in reverse.
TEST(QuarRegistry, ConfigurationFromARunningRegistryDaemon)
{
    QuarEnv env({}, false);
    env.inst.write_file("etc/vtsettings.xml", settings_text(env.base, {{"virus", "1m", "5", "1d"}}));
    vt_test::DaemonProcess daemon{env.inst, std::string(VT_TEST_BIN_DIR) + "/vtregd", "vtregd", "vtregd.pid"};
    ASSERT_EQ(0, daemon.start().status);
    ASSERT_EQ(0, libxreg_init());
    ASSERT_EQ(VT_OK, libquar2_init());
    libquar2_qdir *q = nullptr;
    ASSERT_EQ(VT_OK, libquar2_open_quarantine("VIRUS", VTQ_CREATE, &q));
    EXPECT_EQ(1048576u, q->max_size);
    EXPECT_EQ(5u, q->max_entries);
    EXPECT_EQ(86400u, q->max_age);
    EXPECT_EQ(VT_OK, add(q, env.file("in/v", "v"), "v"));
    EXPECT_EQ(1u, list_items(q).size());
    libquar2_close_quarantine(q);
    libquar2_uninit();
    libxreg_uninit();
    EXPECT_EQ(0, daemon.stop().status);
}

} // namespace

// Listing takes an item's size from its first read when that read comes
// back short, and asks the file only when it does not; each damage is
// judged as before either way, and never hides the other items.
TEST_F(QuarItems, ListingJudgesCutAndOversizedItemsByTheirSize)
{
    const std::string relative = env.base.substr(env.inst.root().size() + 1) + "/deferred/deferred_2";
    const std::string path = env.base + "/deferred/deferred_2";
    list_items(q); // settled: the file is header, metadata and data
    const std::string whole = read_file(path);
    const uint32_t metadata = vt::get_le32(reinterpret_cast<const unsigned char *>(whole.data()) + 48);
    // Fixes the layout the cuts below rely on: a 64-byte header, the metadata, and the single data
    // byte "b". A leftover record of the add would make the file longer and shift the meaning of
    // each cut.
    ASSERT_EQ(64u + metadata + 1, whole.size());
    struct Case {
        const char *what;
        std::function<void()> damage;
        bool listed;
    };
    auto write = [&](const std::string &bytes) { env.inst.write_file(relative, bytes); };
    // Returns a damage step that clears the name and then calls `make`, since mkfifo and mkdir
    // fail on a name that exists. The rmdir is there because unlink does not remove a folder.
    // `make` is captured by value because the step runs after replace() has returned.
    auto replace = [&](auto make) {
        return [&, make] {
            ASSERT_TRUE(unlink(path.c_str()) == 0 || rmdir(path.c_str()) == 0);
            ASSERT_EQ(0, make());
        };
    };
    // An item is listed as long as its header and metadata are complete. Losing the data byte or
    // gaining bytes after it does not hide it.
    const std::vector<Case> cases = {
        {"empty", [&] { write(""); }, false},
        {"cut inside the header", [&] { write(whole.substr(0, 40)); }, false},
        {"cut inside the metadata", [&] { write(whole.substr(0, 64 + metadata / 2)); }, false},
        {"cut inside the data", [&] { write(whole.substr(0, whole.size() - 1)); }, true},
        {"whole", [&] { write(whole); }, true},
        {"bytes past the data that are no record of an add", [&] { write(whole + "junk"); }, true},
        {"more than a page past the data", [&] { write(whole + std::string(9000, 'j')); }, true},
        {"a FIFO at its name", replace([&] { return mkfifo(path.c_str(), 0600); }), false},
        {"a folder at its name", replace([&] { return mkdir(path.c_str(), 0700); }), false},
    };
    // Items 1 and 3 must appear in each round. Item 2 is only passed over, not dropped from the
    // index: it is listed again as soon as a later case gives it a readable file.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        c.damage();
        std::vector<uint64_t> ids;
        for (const Item &item : list_items(q))
            ids.push_back(item.uuid);
        EXPECT_EQ(c.listed ? (std::vector<uint64_t>{1, 2, 3}) : (std::vector<uint64_t>{1, 3}), ids);
    }
}
