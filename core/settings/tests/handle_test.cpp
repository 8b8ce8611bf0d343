// Settings handles against a real vtregd: generations, named lists, the
// reload thread and its notify pipe.
#include "core/settings/tests/regd_fixture.h"

#include <vtux/settings.h>

#include <vt_test/time_factor.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>
#include <thread>

namespace {

using settings_test::RegdTest;

struct Member {
    char *name;
    int32_t level;
};
#define PLAIN nullptr, nullptr, nullptr, nullptr, nullptr, nullptr
// The first entry has no key of its own: it marks where the element's name goes. "Level" is looked
// up below each element and falls back to "1".
const setts_entry kMemberEntries[] = {
    {nullptr, 1, 0, 0, nullptr, offsetof(Member, name), 0, nullptr, PLAIN},
    {"Level", 0, 2, 0, "1", 0, offsetof(Member, level), nullptr, PLAIN},
};
// Two ints for each entry, filled in by init_settings; the odd positions receive the sizes of the
// value slots.
int g_member_slots[4];
setts_structure g_members = {sizeof(Member), kMemberEntries, 2, g_member_slots, nullptr};

struct Top {
    char *title;
    setts_list members;
};
// Members is the list that the by-name calls address as id 1. Its elements are laid out by
// g_members, so that structure has to match Member.
const setts_entry kTopEntries[] = {
    {"/H/Title", 0, 1, 0, "none", 0, offsetof(Top, title), nullptr, PLAIN},
    {"/H/Members", 0, 7, SETTS_FLAG_INDEXED, nullptr, 0, offsetof(Top, members), &g_members, PLAIN},
};
int g_top_slots[4];
// The last member names the key whose change triggers a reload. g_members has none and so cannot
// be notified on its own.
setts_structure g_top = {sizeof(Top), kTopEntries, 2, g_top_slots, "/temp/H/Reload"};

// m2 has no Level, so its element must show the default.
const settings_test::Keys kFixture = {
    {"/H/Title", "first"},
    {"/H/Members/m1", ""},
    {"/H/Members/m1/Level", "7"},
    {"/H/Members/m2", ""},
};

class SettingsHandle : public RegdTest {
protected:
    settings_handle h{};
    // Set only after init_settings succeeded, so TearDown never tears down a handle that was not
    // set up.
    bool open_ = false;

    void open()
    {
        // A failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_EQ(0, init_settings(&h, &g_top));
        open_ = true;
    }
    void TearDown() override
    {
        // The handle goes first, while the fixture below it is still up.
        if (open_)
            uninit_settings(&h);
        RegdTest::TearDown();
    }
    // Takes no lock. Once the reload thread runs, a caller must hold h.mutex or have a reader on
    // the record, or the record may change under it.
    Top *current() { return static_cast<Top *>(h.current->record); }
    // A reader keeps the current record across reloads.
    Top *hold()
    {
        // Counting the reader and taking the pointer happen under one lock; otherwise a reload in
        // between could rewrite or free the record. Each hold() needs one release_settings with
        // the same pointer.
        pthread_mutex_lock(&h.mutex);
        ++h.current->readers;
        Top *t = current();
        pthread_mutex_unlock(&h.mutex);
        return t;
    }
    // Waits for one byte on the notify pipe (`timeout_ms` scaled).
    static std::string wait_byte(int fd, int timeout_ms)
    {
        pollfd p{fd, POLLIN, 0};
        // A poll error is reported as "<timeout>" as well. Failures come back as text so that a
        // comparison with "1" prints what happened.
        if (poll(&p, 1, vt_test::scaled_ms(timeout_ms)) != 1)
            return "<timeout>";
        char c = 0;
        return read(fd, &c, 1) == 1 ? std::string(1, c) : "<read failed>";
    }
};

TEST_F(SettingsHandle, InitRefusals)
{
    settings_handle h2{};
    // g_top is well formed, so the only thing left to fail is the connection. The malformed
    // structures below give SETTS_EINVAL with the daemon still down, which shows that the layout
    // is checked before connecting.
    EXPECT_EQ(SETTS_ECONNECT, init_settings(&h2, &g_top)) << "vtregd is down";
    EXPECT_EQ(SETTS_EINVAL, init_settings(nullptr, &g_top));
    EXPECT_EQ(SETTS_EINVAL, init_settings(&h2, nullptr));

    // Only the first entry may have a name slot.
    const setts_entry named_second[] = {
        {"/H/A", 0, 2, 0, "1", 0, 0, nullptr, PLAIN},
        {"/H/B", 1, 2, 0, "1", 8, 16, nullptr, PLAIN},
    };
    setts_structure bad = {24, named_second, 2, nullptr, nullptr};
    EXPECT_EQ(SETTS_EINVAL, init_settings(&h2, &bad));
    // A slot too small for its kind, a size not a multiple of 4, an entry
    // without default, a list without nested table.
    const setts_entry small_text[] = {{"/H/A", 0, 1, 0, "", 0, 0, nullptr, PLAIN}};
    // A text slot holds a pointer, and 4 bytes are too few for one on a 64-bit platform.
    setts_structure too_small = {4, small_text, 1, nullptr, nullptr};
    EXPECT_EQ(SETTS_EINVAL, init_settings(&h2, &too_small));
    // Ten bytes would hold a pointer, so it is the multiple-of-4 rule that refuses this one.
    setts_structure odd = {10, small_text, 1, nullptr, nullptr};
    EXPECT_EQ(SETTS_EINVAL, init_settings(&h2, &odd));
    // Kind 2 fits its 4 bytes here, so the null default is the only fault.
    const setts_entry no_default[] = {{"/H/A", 0, 2, 0, nullptr, 0, 0, nullptr, PLAIN}};
    setts_structure undefaulted = {4, no_default, 1, nullptr, nullptr};
    EXPECT_EQ(SETTS_EINVAL, init_settings(&h2, &undefaulted));
    const setts_entry bare_list[] = {{"/H/L", 0, 7, 0, nullptr, 0, 0, nullptr, PLAIN}};
    setts_structure listless = {16, bare_list, 1, nullptr, nullptr};
    EXPECT_EQ(SETTS_EINVAL, init_settings(&h2, &listless));

    // The registry answers but has no "/VTUX".
    start({});
    // A running daemon without the "/VTUX" key counts as no connection, the same result as a
    // daemon that is down.
    ASSERT_EQ(0, XRegDelKey(LOCAL_MACHINE, "/VTUX"));
    EXPECT_EQ(SETTS_ECONNECT, init_settings(&h2, &g_top));
}

TEST_F(SettingsHandle, InitComputesSlotSizesAndDefaults)
{
    start(kFixture);
    open();
    // A slot's size is the distance to the next slot, or to the end of the record for the last
    // one. The title starts at 0 and so reaches up to the offset of `members`.
    EXPECT_EQ(static_cast<int>(offsetof(Top, members)), g_top_slots[1]);
    EXPECT_EQ(static_cast<int>(sizeof(setts_list)), g_top_slots[3]);
    EXPECT_EQ(0, g_top_slots[0]);
    // On a 64-bit platform Member takes 16 bytes with its tail padding, so the slot of `level`
    // counts 16 - 8 = 8 bytes although the value needs 4.
    EXPECT_EQ(static_cast<int>(sizeof(Member) - sizeof(char *)), g_member_slots[3]);
    // Initialising only applies defaults: the registry already says "first", but nothing is read
    // before load_settings.
    EXPECT_STREQ("none", current()->title);
    EXPECT_EQ(0, current()->members.count);
}

TEST_F(SettingsHandle, ReaderKeepsItsGenerationAcrossLoads)
{
    start(kFixture);
    open();
    ASSERT_EQ(0, load_settings(&h));
    // With a reader on it, the record may not be reused, so the next load has to build a new one
    // and move this one to h.older.
    Top *old = hold();
    EXPECT_STREQ("first", old->title);
    set("/H/Title", "second");
    ASSERT_EQ(0, load_settings(&h));
    EXPECT_NE(old, current());
    EXPECT_STREQ("second", current()->title);
    EXPECT_STREQ("first", old->title);
    // The old generation keeps its elements too, not just its own texts.
    ASSERT_EQ(2, old->members.count);
    EXPECT_EQ(7, static_cast<Member *>(old->members.elements[0])->level);
    ASSERT_NE(nullptr, h.older);
    EXPECT_EQ(0, release_settings(&h, old));
    EXPECT_EQ(nullptr, h.older) << "the last reader frees the old generation";

    // Without readers the record is reloaded in place.
    Top *same = current();
    set("/H/Title", "third");
    ASSERT_EQ(0, load_settings(&h));
    EXPECT_EQ(same, current());
    EXPECT_STREQ("third", current()->title);
}

TEST_F(SettingsHandle, ElementsByName)
{
    start(kFixture);
    open();
    EXPECT_EQ(nullptr, get_enum_by_name(&h, 1, "nobody"));
    EXPECT_EQ(nullptr, get_enum_by_name(&h, 2, "m1")) << "no list with id 2";
    // No load_settings has run: the element is read from the registry on demand, and full_load
    // stays 0.
    auto *m1 = static_cast<Member *>(get_enum_by_name(&h, 1, "m1"));
    ASSERT_NE(nullptr, m1);
    EXPECT_STREQ("m1", m1->name);
    EXPECT_EQ(7, m1->level);
    EXPECT_EQ(0, h.full_load);
    set("/H/Members/m1/Level", "8");
    // The second fetch returns the same element and adds a second reader, so m1 has to be released
    // twice further down.
    auto *again = static_cast<Member *>(get_enum_by_name(&h, 1, "m1"));
    EXPECT_EQ(m1, again);
    EXPECT_EQ(7, again->level) << "taken from the index, not the registry";
    auto *m2 = static_cast<Member *>(get_enum_by_name(&h, 1, "m2"));
    ASSERT_NE(nullptr, m2);
    EXPECT_EQ(1, m2->level) << "default";

    // Dropping the index keeps held elements readable until released.
    EXPECT_EQ(0, release_enum_by_name(&h, 1, "m2", m2));
    // This only empties the index. m1 still has two readers and stays readable, while the next
    // fetch by name has to go back to the registry and finds 8.
    EXPECT_EQ(0, release_enum_all(&h));
    EXPECT_EQ(7, m1->level);
    EXPECT_EQ(0, release_enum_by_name(&h, 1, "m1", m1));
    EXPECT_EQ(0, release_enum_by_name(&h, 1, "m1", m1));
    auto *fresh = static_cast<Member *>(get_enum_by_name(&h, 1, "m1"));
    ASSERT_NE(nullptr, fresh);
    EXPECT_EQ(8, fresh->level);
    EXPECT_EQ(0, release_enum_by_name(&h, 1, "m1", fresh));
}

// An element fetched by name keeps the generation it sits in alive, even
// when the generation's own record is given back first.
TEST_F(SettingsHandle, ElementFetchedByNameOutlivesTheRecordReader)
{
    start(kFixture);
    open();
    Top *old = hold();
    // The old generation now has two claims on it, the record reader from hold() and the one on
    // the element.
    auto *m1 = static_cast<Member *>(get_enum_by_name(&h, 1, "m1"));
    ASSERT_NE(nullptr, m1);
    set("/H/Members/m1/Level", "9");
    ASSERT_EQ(0, load_settings(&h));
    ASSERT_NE(old, current());
    // Giving back the record alone is not enough: freeing the generation here would leave m1
    // dangling.
    EXPECT_EQ(0, release_settings(&h, old));
    ASSERT_NE(nullptr, h.older) << "the fetched element still has a reader";
    EXPECT_STREQ("m1", m1->name);
    EXPECT_EQ(7, m1->level);
    EXPECT_EQ(0, release_enum_by_name(&h, 1, "m1", m1));
    EXPECT_EQ(nullptr, h.older) << "its last reader frees the old generation";
    EXPECT_EQ(9, static_cast<Member *>(current()->members.elements[0])->level);
}

TEST_F(SettingsHandle, StoringElements)
{
    start(kFixture);
    open();
    EXPECT_EQ(SETTS_EINVAL, store_enum_by_name(&h, 1, ""));
    EXPECT_EQ(SETTS_EINVAL, store_enum_by_name(&h, 1, nullptr));
    // An unknown list and a known list without the element give different codes: SETTS_ENOHASH for
    // id 3, SETTS_ENOGROUP for m1, which is not in memory before the load.
    EXPECT_EQ(SETTS_ENOHASH, store_enum_by_name(&h, 3, "m1"));
    EXPECT_EQ(SETTS_ENOGROUP, store_enum_by_name(&h, 1, "m1"));
    ASSERT_EQ(0, load_settings(&h));
    auto *m1 = static_cast<Member *>(get_enum_by_name(&h, 1, "m1"));
    ASSERT_NE(nullptr, m1);
    // The fetched element is the one that gets stored, so a change made through the pointer
    // reaches the registry.
    m1->level = 70;
    EXPECT_EQ(0, store_enum_by_name(&h, 1, "m1"));
    EXPECT_EQ("70", get("/H/Members/m1/Level"));
    static_cast<Member *>(current()->members.elements[1])->level = 20;
    EXPECT_EQ(0, store_enum_all(&h));
    EXPECT_EQ("20", get("/H/Members/m2/Level"));
    release_enum_by_name(&h, 1, "m1", m1);

    Top *t = hold();
    // The slot owns a malloc'd string. The old one is freed and a strdup copy put in its place,
    // since a literal could not be freed later.
    free(t->title);
    t->title = strdup("stored");
    EXPECT_EQ(0, store_settings(&h, t));
    EXPECT_EQ("stored", get("/H/Title"));
    EXPECT_EQ(SETTS_EINVAL, store_settings(&h, nullptr));
    release_settings(&h, t);

    // A null record is accepted for removal, unlike for storing. The element keys go as well, and
    // "<-3>" is what get() answers for a key that is gone.
    EXPECT_EQ(0, remove_settings(&h, nullptr));
    EXPECT_EQ("<-3>", get("/H/Title"));
    EXPECT_EQ("<-3>", get("/H/Members/m1/Level"));
}

TEST_F(SettingsHandle, ReloadKeyChangeReloadsAndSignals)
{
    start(kFixture);
    open();
    // Occupy nothing: the lowest free descriptor is a small number, which
    // a pipe would get if the handle did not move it.
    int probe = ::open("/dev/null", O_RDONLY);
    ASSERT_LT(probe, SETTS_ENOMEM + 1);
    close(probe);
    int fd = get_settings_notify_fd(&h);
    ASSERT_GT(fd, SETTS_ENOMEM) << "never a number that reads as an error code";
    // Asking again returns the same descriptor; there is one pipe for the handle.
    EXPECT_EQ(fd, get_settings_notify_fd(&h));
    ASSERT_EQ(0, load_settings(&h));
    Top *old = hold();

    set("/H/Title", "reloaded");
    set("/temp/H/Reload", "anything");
    // The byte arrives after the new generation is in place, so the title can be checked straight
    // away.
    EXPECT_EQ("1", wait_byte(fd, 3000));
    pthread_mutex_lock(&h.mutex);
    // Copied while the lock is held, because the reload thread may replace the record as soon as
    // it is released.
    std::string now = current()->title;
    pthread_mutex_unlock(&h.mutex);
    EXPECT_EQ("reloaded", now);
    EXPECT_STREQ("first", old->title) << "the held generation stays readable";
    release_settings(&h, old);

    EXPECT_EQ(0, notify_reload_settings(&h));
    EXPECT_EQ("1", wait_byte(fd, 3000));
    // The notification is itself a write of "1" to the reload key. The "anything" above worked
    // too, so it is the change that counts, not the value.
    EXPECT_EQ("1", get("/temp/H/Reload"));

    auto start_time = std::chrono::steady_clock::now();
    uninit_settings(&h);
    // The handle is already gone; without this TearDown would tear it down a second time.
    open_ = false;
    // The reload thread has to notice the end promptly instead of sitting out a long wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start_time, vt_test::scaled(std::chrono::seconds(3)));
    EXPECT_EQ(0, h.thread_started);
    EXPECT_EQ(-1, fcntl(fd, F_GETFD)) << "the pipe is closed";
}

TEST_F(SettingsHandle, ReadersRunWhileTheReloadThreadReloads)
{
    start(kFixture);
    open();
    int fd = get_settings_notify_fd(&h);
    ASSERT_GT(fd, SETTS_ENOMEM);
    ASSERT_EQ(0, load_settings(&h));
    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::jthread reader([&] {
        while (!done.load()) {
            Top *t = hold();
            // Everything the record owns stays valid until it is given back.
            size_t n = strlen(t->title);
            for (int i = 0; i < t->members.count; ++i)
                n += strlen(static_cast<Member *>(t->members.elements[i])->name);
            if (n > 0)
                ++reads;
            release_settings(&h, t);
        }
    });
    for (int i = 0; i < 10; ++i) {
        set("/H/Title", "title " + std::to_string(i));
        set("/H/Members/x" + std::to_string(i) + "/Level", "2");
        ASSERT_EQ(0, notify_reload_settings(&h));
        ASSERT_EQ("1", wait_byte(fd, 3000)) << "reload " << i;
        // Let the reader take the new generation before the next reload.
        int seen = reads.load();
        auto deadline = std::chrono::steady_clock::now() + vt_test::scaled(std::chrono::seconds(3));
        // Two more reads are needed, not one: the first may have taken its record before the
        // reload, while the second must have started after `seen` was sampled.
        while (reads.load() <= seen + 1 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
    }
    done = true;
    // Once the reader has joined, nobody holds a record, which is what lets the check of h.older
    // below expect null.
    reader.join();
    EXPECT_GT(reads.load(), 10);
    pthread_mutex_lock(&h.mutex);
    EXPECT_STREQ("title 9", current()->title);
    // m1 and m2 plus the ten elements x0 to x9; writing a Level is enough to create the element.
    EXPECT_EQ(12, current()->members.count);
    EXPECT_EQ(nullptr, h.older) << "every generation was given back";
    pthread_mutex_unlock(&h.mutex);
}

TEST_F(SettingsHandle, ReloadInByNameModeDropsFetchedElements)
{
    start(kFixture);
    open();
    // Starts the reloading without a load_settings call, so the handle holds only elements fetched
    // by name.
    ASSERT_EQ(0, init_reload_settings(&h));
    int fd = get_settings_notify_fd(&h);
    ASSERT_GT(fd, SETTS_ENOMEM);
    auto *m1 = static_cast<Member *>(get_enum_by_name(&h, 1, "m1"));
    ASSERT_NE(nullptr, m1);
    set("/H/Members/m1/Level", "9");
    // This call knows the structure but no handle; the signal travels through the reload key in
    // the registry.
    ASSERT_EQ(0, notify_reload_structure(&g_top));
    EXPECT_EQ("1", wait_byte(fd, 3000));
    EXPECT_EQ(7, m1->level) << "held across the reload";
    auto *fresh = static_cast<Member *>(get_enum_by_name(&h, 1, "m1"));
    ASSERT_NE(nullptr, fresh);
    // The reload dropped m1 from the index but did not rewrite it, so old and new element exist
    // side by side and each needs its own release.
    EXPECT_NE(m1, fresh);
    EXPECT_EQ(9, fresh->level);
    EXPECT_EQ(0, release_enum_by_name(&h, 1, "m1", m1));
    EXPECT_EQ(0, release_enum_by_name(&h, 1, "m1", fresh));
}

TEST_F(SettingsHandle, NotifyArguments)
{
    EXPECT_EQ(SETTS_EINVAL, notify_reload_structure(nullptr));
    // g_members has no reload key, so there is nothing to write to.
    EXPECT_EQ(SETTS_EINVAL, notify_reload_structure(&g_members));
    EXPECT_EQ(SETTS_EINVAL, notify_reload_settings(nullptr));
    EXPECT_EQ(SETTS_EINVAL, get_settings_notify_fd(nullptr));
    EXPECT_EQ(SETTS_EINVAL, init_reload_settings(nullptr));
    start(kFixture);
    ASSERT_EQ(0, daemon.stop().status);
    // The same structure is valid while the daemon runs; with it stopped the write itself fails,
    // hence a different code from the argument errors above.
    EXPECT_EQ(SETTS_EWRITE, notify_reload_structure(&g_top));
}

} // namespace
