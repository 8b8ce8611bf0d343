// Reading, writing and deleting a settings record against a real vtregd.
#include "core/settings/settings_internal.h"
#include "core/settings/tests/regd_fixture.h"

#include <vtux/settings.h>

#include <arpa/inet.h>

#include <cstddef>
#include <cstring>
#include <string>

namespace {

using settings_test::RegdTest;

// One element of the /T/Items list. kItemEntries addresses these members by offsetof, so the two
// must change together.
struct Item {
    char *name;
    int32_t level;
    char *note;
};

// The row without a key receives the sub-key's name and carries its offset in the sixth field; the
// named rows carry theirs in the seventh. For /T/Items/a the name slot becomes "a". An element
// without a Level key gets 5, one without a Note gets an empty text.
const setts_entry kItemEntries[] = {
    {nullptr, 1, 0, 0, nullptr, offsetof(Item, name), 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"Level", 0, 2, 0, "5", 0, offsetof(Item, level), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"Note", 0, 1, 0, "", 0, offsetof(Item, note), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
};
// The 3 is the number of rows in kItemEntries and has to follow when a row is added or removed.
setts_structure g_items = {sizeof(Item), kItemEntries, 3, nullptr, nullptr};

// A custom slot holding twice the number in the text.
int load_double(const char *text, int length, void *slot)
{
    // The text is taken by length, not up to a terminator; a null text counts as "0".
    std::string t = text != nullptr ? std::string(text, static_cast<size_t>(length)) : "0";
    // Only plain digits pass, so a sign or an empty text fails as well. The -1 for "bad" is what
    // makes the read return SETTS_ELOAD.
    if (t.empty() || t.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    *static_cast<int32_t *>(slot) = 2 * std::stoi(t);
    return 0;
}
// The inverse of load_double: a slot of 10 is written as "5". The division drops a remainder, so
// an odd slot would not read back the same. The text is a heap copy handed over through the
// pointer.
int store_half(char **text, int *length, void *slot)
{
    std::string t = std::to_string(*static_cast<int32_t *>(slot) / 2);
    *text = strdup(t.c_str());
    *length = static_cast<int>(t.size());
    return 0;
}
// The custom slot is a plain integer inside the record, so there is nothing to release.
void free_nothing(void *) {}

// One slot for each row of kRecEntries, found through offsetof. The text slots own heap memory,
// which is why the tests free a text before they replace it.
struct Rec {
    char *text;
    int32_t number;
    uint32_t unsigned_number;
    int32_t flag;
    int32_t verdict;
    int32_t doubled;
    setts_list items;
    setts_network net;
    char *packed;
    int32_t defaulted;
    int32_t missing;
};

// CUSTOM and PLAIN each fill the last six fields of a row. CUSTOM supplies the load, free and
// store functions, PLAIN leaves all six null.
#define CUSTOM nullptr, nullptr, nullptr, load_double, free_nothing, store_half
#define PLAIN nullptr, nullptr, nullptr, nullptr, nullptr, nullptr
// The third field selects the kind: 1 text, 2 signed, 3 unsigned, 4 boolean, 5 verdict, 6 custom,
// 7 list, 8 network. The fifth is the default text, null for none. Row order matters to the tests:
// the error test expects Custom to fail before Net and Net before Packed, and the removal test
// takes the list row by its index.
const setts_entry kRecEntries[] = {
    {"/T/Text", 0, 1, 0, "", 0, offsetof(Rec, text), nullptr, PLAIN},
    {"/T/Int", 0, 2, 0, "0", 0, offsetof(Rec, number), nullptr, PLAIN},
    {"/T/UInt", 0, 3, 0, "0", 0, offsetof(Rec, unsigned_number), nullptr, PLAIN},
    {"/T/Bool", 0, 4, 0, "N", 0, offsetof(Rec, flag), nullptr, PLAIN},
    {"/T/Verdict", 0, 5, 0, "scan", 0, offsetof(Rec, verdict), nullptr, PLAIN},
    {"/T/Custom", 0, 6, 0, "1", 0, offsetof(Rec, doubled), nullptr, CUSTOM},
    {"/T/Items", 0, 7, SETTS_FLAG_DEFAULT_LAST, nullptr, 0, offsetof(Rec, items), &g_items, PLAIN},
    {"/T/Net", 0, 8, 0, "0.0.0.0/0", 0, offsetof(Rec, net), nullptr, PLAIN},
    {"/T/Packed", 0, 1, SETTS_FLAG_COMPRESSED | SETTS_FLAG_BASE64, "", 0, offsetof(Rec, packed), nullptr, PLAIN},
    {"/T/Defaulted", 0, 2, 0, "20", 0, offsetof(Rec, defaulted), nullptr, PLAIN},
    {"/T/Missing", 0, 2, 0, nullptr, 0, offsetof(Rec, missing), nullptr, PLAIN},
};
constexpr int kRecCount = sizeof kRecEntries / sizeof kRecEntries[0];

// /T/Defaulted and /T/Missing are left out on purpose of the defaults checks, and /T/Items/b has
// neither Level nor Note. "default" stands before "b", so its move to the end of the list can be
// seen.
const settings_test::Keys kFixture = {
    {"/T/Text", "hello"},
    {"/T/Int", "-12"},
    {"/T/UInt", "42"},
    {"/T/Bool", "Yes"},
    {"/T/Verdict", "Block"},
    {"/T/Custom", "21"},
    {"/T/Items/a", ""},
    {"/T/Items/a/Level", "1"},
    {"/T/Items/a/Note", "first"},
    {"/T/Items/default", ""},
    {"/T/Items/default/Level", "9"},
    {"/T/Items/b", ""},
    {"/T/Net", "10.1.2.3/16"},
    {"/T/Packed", "5-13-21-1-eJzLSM3JyQcABiwCFQ=="},
};

// The number goes into s_addr unchanged, so it has to be in network byte order already. Returning
// a std::string copies the text out of the static buffer of inet_ntoa.
std::string dotted(uint32_t n)
{
    in_addr a{};
    a.s_addr = n;
    return inet_ntoa(a);
}

class SettsWalk : public RegdTest {
protected:
    // Zeroed, so that TearDown can free the record even when a test has read nothing into it.
    Rec rec{};
    void TearDown() override
    {
        free_setts_data(&rec, kRecEntries, kRecCount);
        // The hook is a global of the settings code; left set, it would run in the reads of later
        // tests too.
        vt_settings::g_between_enumerations = nullptr;
        RegdTest::TearDown();
    }
    // The list holds untyped pointers. The index is not checked, so tests assert the count first.
    Item *item(int i) { return static_cast<Item *>(rec.items.elements[i]); }
};

TEST_F(SettsWalk, ReadsEveryKindWithDefaults)
{
    start(kFixture);
    // A value that no default supplies, so an untouched slot can be told from one set to 0.
    rec.missing = 77;
    ASSERT_EQ(0, read_setts_values(&rec, kRecEntries, kRecCount, nullptr));
    EXPECT_STREQ("hello", rec.text);
    EXPECT_EQ(-12, rec.number);
    EXPECT_EQ(42u, rec.unsigned_number);
    EXPECT_EQ(1, rec.flag);
    // "Block" reads as 2, and "allow" is what 1 is written as; the letter case of the stored text
    // does not matter here.
    EXPECT_EQ(2, rec.verdict);
    EXPECT_EQ(42, rec.doubled);
    EXPECT_EQ("10.1.0.0", dotted(rec.net.network));
    EXPECT_EQ("255.255.0.0", dotted(rec.net.mask));
    EXPECT_STREQ("hello", rec.packed);
    EXPECT_EQ(20, rec.defaulted);
    EXPECT_EQ(77, rec.missing) << "a missing key without default keeps the slot";
    // "default" goes last under flag 0x8; the others keep enumeration order.
    ASSERT_EQ(3, rec.items.count);
    EXPECT_STREQ("a", item(0)->name);
    EXPECT_EQ(1, item(0)->level);
    EXPECT_STREQ("first", item(0)->note);
    EXPECT_STREQ("b", item(1)->name);
    // b has no Level key, so the "5" of the nested table applies.
    EXPECT_EQ(5, item(1)->level);
    EXPECT_STREQ("", item(1)->note);
    EXPECT_STREQ("default", item(2)->name);
    EXPECT_EQ(9, item(2)->level);
}

TEST_F(SettsWalk, DefaultsFillTheRecord)
{
    // No start() comes before this: the defaults are filled in with no daemon running.
    ASSERT_EQ(0, read_default_values(&rec, kRecEntries, kRecCount));
    EXPECT_STREQ("", rec.text);
    EXPECT_EQ(0, rec.flag);
    // Defaults pass through the custom loader as well: "1" becomes 2.
    EXPECT_EQ(2, rec.doubled);
    EXPECT_EQ(20, rec.defaulted);
    EXPECT_EQ(0, rec.items.count);
    EXPECT_EQ(nullptr, rec.items.elements);
    EXPECT_EQ(0u, rec.net.mask);
    EXPECT_STREQ("", rec.packed);
}

TEST_F(SettsWalk, WritesAndReadsBack)
{
    start(kFixture);
    ASSERT_EQ(0, read_setts_values(&rec, kRecEntries, kRecCount, nullptr));
    free(rec.text);
    rec.text = strdup("changed");
    rec.flag = 0;
    rec.verdict = 1;
    rec.doubled = 10;
    // Above the largest signed 32-bit value, so a signed conversion on either way would show as a
    // negative number.
    rec.unsigned_number = 4000000000u;
    free(item(0)->name);
    // Renaming the element in memory changes the key it is written to. The old /T/Items/a is not
    // removed, so the later read meets both.
    item(0)->name = strdup("G1");
    item(0)->level = 33;
    std::string long_text(2000, 'z');
    free(rec.packed);
    rec.packed = strdup(long_text.c_str());
    ASSERT_EQ(0, write_setts_values(&rec, kRecEntries, kRecCount, nullptr));

    EXPECT_EQ("changed", get("/T/Text"));
    EXPECT_EQ("N", get("/T/Bool"));
    EXPECT_EQ("allow", get("/T/Verdict"));
    EXPECT_EQ("5", get("/T/Custom"));
    EXPECT_EQ("4000000000", get("/T/UInt"));
    EXPECT_EQ("10.1.0.0/16", get("/T/Net"));
    // The read left this slot at the 0 of the zeroed record, and a write stores it although the
    // key never existed.
    EXPECT_EQ("0", get("/T/Missing")) << "written from the slot";
    // An element whose name slot holds G1 is written below the list, G1.
    EXPECT_EQ("33", get("/T/Items/G1/Level"));
    EXPECT_EQ("first", get("/T/Items/G1/Note"));
    EXPECT_EQ("", get("/T/Items/G1"));
    std::string packed = get("/T/Packed");
    // The stored text starts with the unpacked length, here 2000. The size limit below shows that
    // the run of equal letters really was compressed.
    EXPECT_EQ(0u, packed.rfind("2000-", 0)) << packed;
    EXPECT_LT(packed.size(), 100u);

    // A separate zeroed record, so that nothing left over in rec can pass for a value read back.
    Rec back{};
    ASSERT_EQ(0, read_setts_values(&back, kRecEntries, kRecCount, nullptr));
    EXPECT_STREQ("changed", back.text);
    EXPECT_EQ(0, back.flag);
    EXPECT_EQ(1, back.verdict);
    EXPECT_EQ(10, back.doubled);
    EXPECT_EQ(4000000000u, back.unsigned_number);
    EXPECT_EQ(long_text, back.packed);
    ASSERT_EQ(4, back.items.count) << "a, b, G1 and default";
    EXPECT_STREQ("default", static_cast<Item *>(back.items.elements[3])->name);
    free_setts_data(&back, kRecEntries, kRecCount);
    // Freeing also resets the slots, so a record can be freed again or read into once more.
    EXPECT_EQ(nullptr, back.text);
    EXPECT_EQ(0, back.items.count);
}

TEST_F(SettsWalk, RemovesTheKeysTheRecordNames)
{
    start(kFixture);
    ASSERT_EQ(0, read_setts_values(&rec, kRecEntries, kRecCount, nullptr));
    // /T/Missing and /T/Defaulted are not in the registry: each fails.
    EXPECT_EQ(SETTS_EDELETE, setts_remove_values(&rec, kRecEntries, kRecCount, nullptr));
    // The write creates each key that was missing, /T/Missing and /T/Defaulted among them, so the
    // second removal finds all of them and returns 0.
    ASSERT_EQ(0, write_setts_values(&rec, kRecEntries, kRecCount, nullptr));
    ASSERT_EQ(0, setts_remove_values(&rec, kRecEntries, kRecCount, nullptr));
    for (const char *gone : {"/T/Text", "/T/Int", "/T/Net", "/T/Items/a/Level", "/T/Items/default/Note"})
        EXPECT_EQ("<-3>", get(gone)) << gone;
    EXPECT_EQ("", get("/T/Items/a")) << "an element's own key stays";

    // A list without elements has its whole key deleted.
    Rec empty{};
    // Index 6 is the /T/Items row; a row inserted before it would shift this.
    const setts_entry *list_entry = &kRecEntries[6];
    EXPECT_EQ(0, setts_remove_values(&empty, list_entry, 1, nullptr));
    EXPECT_EQ("<-3>", get("/T/Items"));
}

TEST_F(SettsWalk, ConversionErrorsStopTheRead)
{
    // Custom and Net are both bad, and the table reaches Custom first, so its error is the one
    // returned.
    start({{"/T/Text", "kept"}, {"/T/Custom", "bad"}, {"/T/Net", "10.1.2.3/33"}});
    EXPECT_EQ(SETTS_ELOAD, read_setts_values(&rec, kRecEntries, kRecCount, nullptr));
    EXPECT_STREQ("kept", rec.text) << "slots read before the error stay";
    set("/T/Custom", "3");
    // With Custom mended the read gets as far as Net, where a prefix of 33 exceeds the 32 bits of
    // an address. An address without a prefix is accepted, so after the next change the read gets
    // on to Packed, whose text holds a "*" that Base64 does not have.
    EXPECT_EQ(SETTS_ENETWORK, read_setts_values(&rec, kRecEntries, kRecCount, nullptr));
    set("/T/Net", "1.2.3.4");
    set("/T/Packed", "5-13-21-1-eJzLSM3J*QcABiwCFQ==");
    EXPECT_EQ(SETTS_EDECOMPRESS, read_setts_values(&rec, kRecEntries, kRecCount, nullptr));

    // A list whose nested table has no entries.
    setts_structure hollow = {sizeof(Item), kItemEntries, 0, nullptr, nullptr};
    // The slot offset is 0 because the bare list below is passed as the whole record.
    const setts_entry list_entry[] = {
        {"/T/Items", 0, 7, 0, nullptr, 0, 0, &hollow, PLAIN},
    };
    setts_list list{};
    EXPECT_EQ(SETTS_EINVAL, read_setts_values(&list, list_entry, 1, nullptr));
}

TEST_F(SettsWalk, MissingListKeyLeavesTheSlot)
{
    // Only "/VTUX" is in the settings file, so the list key itself is absent, not just empty.
    start({});
    ASSERT_EQ(0, read_setts_values(&rec, kRecEntries, kRecCount, nullptr));
    EXPECT_EQ(0, rec.items.count);
    EXPECT_EQ(nullptr, rec.items.elements);
    EXPECT_EQ(20, rec.defaulted);
}

TEST_F(SettsWalk, WriteFailureIsReported)
{
    start(kFixture);
    ASSERT_EQ(0, read_setts_values(&rec, kRecEntries, kRecCount, nullptr));
    // Stopped after the read, so the record is complete and the errors can only come from the
    // writing and deleting.
    ASSERT_EQ(0, daemon.stop().status);
    EXPECT_EQ(SETTS_EWRITE, write_setts_values(&rec, kRecEntries, kRecCount, nullptr));
    EXPECT_EQ(SETTS_EDELETE, setts_remove_values(&rec, kRecEntries, kRecCount, nullptr));
}

// The sub-keys of a list change between the counting and the reading
// enumeration: the array is never written past its count, and elements
// that were counted but not met are dropped.
void add_many(const char *list_path)
{
    // Setting a Level below a new name also makes the sub-key itself, which the next round counts
    // as an element.
    for (int i = 0; i < 10; ++i)
        XRegSetValue(LOCAL_MACHINE, (std::string(list_path) + "/c" + std::to_string(i) + "/Level").c_str(), "3");
}
// Takes away two keys that were already counted, one ordinary and the one with the reserved last
// place: 13 counted, 11 met.
void drop_two(const char *list_path)
{
    XRegDelKey(LOCAL_MACHINE, (std::string(list_path) + "/a").c_str());
    XRegDelKey(LOCAL_MACHINE, (std::string(list_path) + "/default").c_str());
}
// One key goes and one comes, so the total stays at 12 and a comparison of totals alone would not
// notice the change.
void drop_default_add_one(const char *list_path)
{
    XRegDelKey(LOCAL_MACHINE, (std::string(list_path) + "/default").c_str());
    XRegSetValue(LOCAL_MACHINE, (std::string(list_path) + "/0first").c_str(), "");
}

TEST_F(SettsWalk, SubKeysChangingBetweenEnumerations)
{
    start(kFixture);
    // The hook runs on each read until it is replaced. The ten keys added here come too late for
    // this read, which counted 3, but stay in the registry for the next one.
    vt_settings::g_between_enumerations = add_many;
    ASSERT_EQ(0, read_setts_values(&rec, kRecEntries, kRecCount, nullptr));
    ASSERT_EQ(3, rec.items.count);
    EXPECT_STREQ("default", item(2)->name);
    free_setts_data(&rec, kRecEntries, kRecCount);

    vt_settings::g_between_enumerations = drop_two;
    ASSERT_EQ(0, read_setts_values(&rec, kRecEntries, kRecCount, nullptr));
    // Counted: a, b, c0..c9, default. Met: b, c0..c9.
    ASSERT_EQ(11, rec.items.count);
    EXPECT_STREQ("b", item(0)->name);
    // Dropped elements must leave no gap: every place below the count holds a named element.
    for (int i = 0; i < rec.items.count; ++i)
        ASSERT_NE(nullptr, item(i)->name);
    free_setts_data(&rec, kRecEntries, kRecCount);

    set("/T/Items/default", "");
    vt_settings::g_between_enumerations = drop_default_add_one;
    ASSERT_EQ(0, read_setts_values(&rec, kRecEntries, kRecCount, nullptr));
    // Counted: b, c0..c9, default (12). Met, in the registry's order: b,
    // c0..c9, 0first. The ordinary places are full when 0first comes; the
    // last place, kept for "default", stays empty and is dropped.
    ASSERT_EQ(11, rec.items.count);
    EXPECT_STREQ("b", item(0)->name);
    // Index 10 is the last of the 11, so "0first" was not taken in.
    EXPECT_STREQ("c9", item(10)->name);
}

} // namespace
