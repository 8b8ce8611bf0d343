// The scan daemon's rules without processes: the callback and its action
// table, categories, the balance rule, settings values and "update.txt".
#include "daemons/vtscand/scand.h"

#include <vt_test/temp_install.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

// A scan instance with the given action row for viruses and row 0 for the other categories. Its
// report method plays the engine: it fills in an object record and hands it to the callback
// directly, so the rules can be tested with no engine loaded.
struct Instance {
    scand_instance in;
    explicit Instance(uint32_t virus_bits, uint32_t depth = 16)
    {
        scand_prepare_instance(&in);
        for (int c = 0; c < 4; c++)
            in.rules[c] = scand_action_row(c == SCAND_VIRUS ? virus_bits : 0);
        in.scan_depth = depth;
    }
    uint32_t report(uint32_t event, uint32_t status, uint32_t depth = 0, const char *threat = "Virus.X",
                    uint32_t flags = 0)
    {
        core_object_info info{};
        info.object_name = "/f";
        info.sub_name = "f";
        info.threat_name = threat;
        info.status = status;
        info.flags = flags;
        info.depth = depth;
        // The callback finds its instance through this pointer, so successive reports on one
        // Instance build on each other.
        info.context = &in;
        return scand_engine_callback(event, &info);
    }
};

constexpr uint32_t kAsk = CORE_EVENT_OBJECT | CORE_EVENT_ASK_ACTION;

TEST(ScandCallback, DisinfectThenDeleteThenNothing)
{
    // Row 3 is taken through its stages on one object: the plain detection is answered with 3, the
    // report with 0x80000100 added with 4, and the one with 0x400 on top of that with 0, as
    // nothing is left to try.
    Instance i(3);
    EXPECT_EQ(3u, i.report(kAsk, 0x20));
    EXPECT_EQ(4u, i.report(kAsk, 0x80000120u));
    EXPECT_EQ(0u, i.report(kAsk, 0x80000520u));
    // The same detection without CORE_EVENT_ASK_ACTION gets 1, whatever the row allows.
    EXPECT_EQ(1u, i.report(CORE_EVENT_OBJECT, 0x20));
    Instance none(0);
    EXPECT_EQ(0u, none.report(kAsk, 0x20));
    // Row 2 goes straight to 4. The second report on the object adds its bits to the existing
    // item, 0x20 and 0x200 giving 0x220.
    Instance del(2);
    EXPECT_EQ(4u, del.report(kAsk, 0x20));
    EXPECT_EQ(0u, del.report(kAsk, 0x200));
    EXPECT_EQ(0x220u, del.in.items->status);
}

TEST(ScandCallback, CategoriesAndDepth)
{
    // The "application." prefix is matched without regard to case and must be complete: one letter
    // short, the name counts as a virus. With status 0x40 the prefix does not matter, and flag 4
    // turns that status into the password category.
    EXPECT_EQ(SCAND_RISKWARE, scand_category(0x20, 0, "application.Foo"));
    EXPECT_EQ(SCAND_VIRUS, scand_category(0x20, 0, "Applicatio.Foo"));
    EXPECT_EQ(SCAND_SUSPECTED, scand_category(0x40, 0, "Application.Foo"));
    EXPECT_EQ(SCAND_PASSWORD, scand_category(0x40, 4, "x"));
    Instance i(3, 16);
    // Depth 17 against a limit of 16: the object gets no action and no item, only the mark that
    // the limit was passed.
    EXPECT_EQ(0u, i.report(kAsk, 0x20, 17));
    EXPECT_TRUE(i.in.depth_exceeded);
    EXPECT_EQ(nullptr, i.in.items);
}

TEST(ScandCallback, UpdateFailureReachesTheItemsBelowTheContainer)
{
    Instance i(3);
    i.report(CORE_EVENT_OBJECT, 1, 0);    // the archive itself
    i.report(CORE_EVENT_OBJECT, 0x20, 1); // two members
    i.report(CORE_EVENT_OBJECT, 0x20, 1);
    // The failure is reported for the container at depth 0, after its members. Its bits have to be
    // added to the members' items, so 0x20 becomes 0x80001020.
    i.report(CORE_EVENT_OBJECT, 0x80001000u, 0);
    for (scand_item *item = i.in.items; item != nullptr; item = item->next)
        EXPECT_EQ(0x80001020u, item->status);
    // After a reset no stale entry ties a report to items of the last scan.
    scand_reset_instance(&i.in);
    // This member comes with no container reported before it, so the failure that follows must
    // leave its status at 0x20.
    i.report(CORE_EVENT_OBJECT, 0x20, 1);
    i.report(CORE_EVENT_OBJECT, 0x80001000u, 0);
    EXPECT_EQ(0x20u, i.in.items->status);
}

TEST(ScandCallback, PoolGrowsAndIsCutBack)
{
    Instance i(0);
    for (int n = 0; n < 40; n++)
        i.report(CORE_EVENT_OBJECT, 0x20, 1);
    // Forty detections need more than 32 entries, and the pool then stands at 64. The reset below
    // brings it back to 32, so one large scan does not hold its memory for good.
    EXPECT_EQ(64u, i.in.pool.size());
    scand_reset_instance(&i.in);
    EXPECT_EQ(32u, i.in.pool.size());
    EXPECT_EQ(nullptr, i.in.items);
}

TEST(ScandBalance, TheRuleOfTicks)
{
    // 13 waiting for 4 workers is a load of 3.25, which is high. Five such calls only count; the
    // call with 4 waiting, a load of 1, neither adds to the count nor clears it, so the next high
    // call is the sixth and asks for a worker.
    scand_settings s;
    s.threads = 4;
    for (int tick = 1; tick <= 5; tick++)
        EXPECT_EQ(0, scand_balance_decide(&s, 13, 4)) << tick;
    EXPECT_EQ(0, scand_balance_decide(&s, 4, 4)); // middle band keeps the count
    EXPECT_EQ(1, scand_balance_decide(&s, 13, 4));
    // 1 waiting for 5 workers is a load of 0.2, which is low. Shrinking takes far longer than
    // growing: sixty calls count and the 61st removes a worker.
    scand_settings down;
    down.threads = 4;
    for (int tick = 1; tick <= 60; tick++)
        EXPECT_EQ(0, scand_balance_decide(&down, 1, 5)) << tick;
    EXPECT_EQ(-1, scand_balance_decide(&down, 1, 5));
    // The same low load with 5 workers and a minimum of 5 must never remove one, even past the 60
    // ticks.
    scand_settings keep;
    keep.threads = 5;
    for (int tick = 1; tick <= 61; tick++)
        EXPECT_EQ(0, scand_balance_decide(&keep, 1, 5));
}

TEST(ScandSettings, Values)
{
    // Starts at a value that none of the inputs spells, so a write on failure would show.
    int n = 7;
    EXPECT_TRUE(scand_parse_whole("10", 1, 50, &n));
    EXPECT_EQ(10, n);
    EXPECT_FALSE(scand_parse_whole("8", 10, 50, &n));
    EXPECT_FALSE(scand_parse_whole("5x", 1, 50, &n));
    EXPECT_FALSE(scand_parse_whole("", 1, 50, &n));
    // As strtol reads a whole value: blanks and one sign before the digits.
    const struct {
        const char *text;
        bool ok;
        int value;
    } numbers[] = {{" 12", true, 12}, {"+13", true, 13}, {"\t-0", true, 0}, {"-1", false, 0},
                   {"14 ", false, 0}, {" ", false, 0},   {"+", false, 0},   {"99999999999999999999", false, 0}};
    for (const auto &c : numbers) {
        // Set anew for each row, since a refused text must leave 7 in place. "-1" is a well-formed
        // number but lies below the range, "14 " fails on its trailing blank, and the row of nines
        // does not fit a long.
        n = 7;
        EXPECT_EQ(scand_parse_whole(c.text, 0, 50, &n), c.ok) << c.text;
        EXPECT_EQ(n, c.ok ? c.value : 7) << c.text;
    }
    double t = 3.0;
    EXPECT_FALSE(scand_parse_threshold("0.5", &t));
    // The refused 0.5 has not touched the earlier value.
    EXPECT_EQ(3.0, t);
    EXPECT_TRUE(scand_parse_threshold("10.7", &t));
    EXPECT_EQ(10.0, t);
    EXPECT_TRUE(scand_parse_threshold("2.9", &t));
    EXPECT_EQ(2.0, t);
}

TEST(ScandSettings, SignatureVersion)
{
    vt_test::TempInstall inst;
    // Without an "update.txt" the version falls back to "0.00000", the same text as for a file
    // with no version in it.
    EXPECT_EQ("0.00000", scand_read_signature_version(inst.path("none")));
    struct Case {
        const char *text, *version;
    } cases[] = {
        {"Engine\nVersion: 7.123 extra\n", "7.123"},
        {"version:   8.1", "8.1"},
        {"Version:\n", "0.00000"},
        {"Other: 1\r", "0.00000"},
    };
    // The key is found in either case and on a later line, and the version ends at the next blank:
    // "7.123 extra" gives "7.123". A key with nothing after it counts as no version.
    for (const Case &c : cases) {
        inst.write_file("p/update.txt", c.text);
        EXPECT_EQ(c.version, scand_read_signature_version(inst.path("p"))) << c.text;
    }
}

TEST(ScandEngine, MirrorAlternatesOnlyWhenACopyGoesIntoServiceAndLoads)
{
    vt_test::TempInstall inst;
    inst.write_file("scan/vtcore.so", vt_test::TempInstall::read_file(std::string(VT_TEST_LIB_DIR) + "/vtcore.so"));
    inst.write_file("scan/Plugins/update.txt", "Version: 1.5\n");
    scand_settings s;
    s.core_path = inst.path("scan/vtcore.so");
    // Each step: a copy, and whether it then went into service.
    const std::pair<const char *, bool> steps[] = {
        {"scan/tmp1/vtcore.so", true},  // the first engine
        {"scan/tmp0/vtcore.so", false}, // refused: the next copy goes to the same folder
        {"scan/tmp0/vtcore.so", true},
        {"scan/tmp1/vtcore.so", true},
    };
    for (const auto &[copy, in_service] : steps) {
        // The target folder changes only through scand_mirror_in_service. The second copy goes to
        // tmp0 and is not put into service, so the third goes to tmp0 again and only the fourth
        // returns to tmp1.
        ASSERT_EQ(VT_OK, scand_mirror_engine(&s));
        EXPECT_EQ(inst.path(copy), s.copy_path);
        if (in_service)
            scand_mirror_in_service(&s);
    }
    scand_engine *engine = scand_load_engine({s.copy_path, inst.path("scan/Plugins")});
    ASSERT_NE(nullptr, engine);
    EXPECT_EQ(4u, engine->signature_count);
    EXPECT_STREQ("1.0.0", engine->version);
    // Taken from the "update.txt" written into the plugin folder above, not from the library.
    EXPECT_EQ("1.5", engine->signature_version);
    scand_add_engine(engine);
    scand_instance *in = scand_get_instance();
    ASSERT_NE(nullptr, in);
    in->object_path = "/";
    EXPECT_EQ(VT_EUNKNOWN, scand_scan(in)); // not a regular file
    // With an instance still out, retiring must not unload the library under it, so the count of
    // loaded libraries stays at 1 until the release below.
    scand_retire_engine(engine, 0);         // an instance is out: only marked
    EXPECT_EQ(1, scand_loaded_libraries);
    scand_release_instance(in); // the last one frees it
    EXPECT_EQ(0, scand_loaded_libraries);
    scand_settings bad;
    bad.core_path = "nodir";
    EXPECT_EQ(VT_EUNKNOWN, scand_mirror_engine(&bad));
    // The control file makes the test engine fail its initialisation. The load then returns null
    // and must leave no library counted as loaded.
    inst.write_file("scan/Plugins/vtcore.ctl", "fail-init\n");
    EXPECT_EQ(nullptr, scand_load_engine({s.copy_path, inst.path("scan/Plugins")}));
    EXPECT_EQ(0, scand_loaded_libraries);
}

// Installs the test engine in a temporary folder and loads it for one scope; engine stays null if
// the load is refused. Instances taken from it have to be released before the scope ends, because
// the destructor frees the engine. The destructor body runs before inst is destroyed, so the
// folder still exists at that moment.
struct LoadedEngine {
    vt_test::TempInstall inst;
    scand_engine *engine = nullptr;
    explicit LoadedEngine(const std::string &control)
    {
        inst.write_file("scan/vtcore.so", vt_test::TempInstall::read_file(std::string(VT_TEST_LIB_DIR) + "/vtcore.so"));
        // Written before the load, as the control text has to apply to the load itself.
        inst.write_file("scan/Plugins/vtcore.ctl", control);
        engine = scand_load_engine({inst.path("scan/vtcore.so"), inst.path("scan/Plugins")});
        if (engine != nullptr)
            scand_add_engine(engine);
    }
    ~LoadedEngine()
    {
        if (engine != nullptr) {
            scand_retire_engine(engine, 1);
            scand_free_engine(engine);
        }
    }
};

// Serialises a scan request with one mask for every category.
std::vector<unsigned char> scan_request(const std::string &path, uint32_t mask)
{
    request_node *root = nullptr;
    requestInitRoot(&root);
    requestAddParameter(root, 0x0100, path.c_str());
    // All four masks are needed, since scand_process_request answers a request lacking one with an
    // empty reply. No depth is added, so the configured one applies.
    for (uint32_t id : {0x0201u, 0x0301u, 0x0401u, 0x1301u})
        requestAddParameter(root, id, &mask);
    void *data = nullptr;
    uint32_t length = 0;
    requestSaveTree(root, &data, &length);
    __requestFreeNode(root, 1, 1);
    // The saved data is a buffer of its own that the caller must free, so it is copied into the
    // vector first.
    std::vector<unsigned char> bytes(static_cast<unsigned char *>(data), static_cast<unsigned char *>(data) + length);
    free(data);
    return bytes;
}

TEST(ScandEngine, DetectionsWithoutARequestForActionTakeNone)
{
    LoadedEngine loaded("no-ask\n");
    ASSERT_NE(nullptr, loaded.engine);
    scand_instance *in = scand_get_instance();
    ASSERT_NE(nullptr, in);
    loaded.inst.write_file("f", "VTCORE-TEST-RISKWARE");
    // Mask 3 would allow actions, but the "no-ask" engine never asks for one. The status must
    // therefore stay a bare 0x20 and the file must keep its content.
    std::vector<unsigned char> request = scan_request(loaded.inst.path("f"), 3);
    void *reply = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(VT_OK, scand_process_request(in, request.data(), static_cast<uint32_t>(request.size()), &reply, &length));
    request_node *tree = nullptr;
    ASSERT_EQ(VT_OK, requestLoadTree(&tree, reply, static_cast<int32_t>(length)));
    free(reply);
    request_node *child = nullptr;
    ASSERT_EQ(VT_OK, requestGetFirstChild(tree, &child));
    // 9 lies outside the four categories, so a parameter missing from the reply cannot pass for a
    // match.
    uint32_t status = 0, category = 9;
    requestGetParameter(child, 0x0A01, &status, sizeof status);
    requestGetParameter(child, 0x0901, &category, sizeof category);
    EXPECT_EQ(0x20u, status);
    EXPECT_EQ(SCAND_RISKWARE, category);
    __requestFreeNode(tree, 1, 1);
    EXPECT_NE(std::string::npos, vt_test::TempInstall::read_file(loaded.inst.path("f")).find("RISKWARE"));
    // A request without its masks gets the empty reply.
    std::vector<unsigned char> junk = {1, 2, 3};
    // reply still holds the pointer freed above; the call sets both outputs to null and 0 before
    // anything else.
    EXPECT_EQ(VT_OK, scand_process_request(in, junk.data(), 3, &reply, &length));
    EXPECT_EQ(0u, length);
    scand_release_instance(in);
}

TEST(ScandEngine, AnInstanceTheEngineRefusesIsGivenBack)
{
    LoadedEngine loaded("fail-instance\n");
    EXPECT_EQ(nullptr, loaded.engine); // even the first instance fails
    LoadedEngine fine("");
    ASSERT_NE(nullptr, fine.engine);
    // Changed only after the engine has loaded, so the refusal hits a later instance and not the
    // load.
    fine.inst.write_file("scan/Plugins/vtcore.ctl", "fail-instance\n");
    EXPECT_EQ(nullptr, scand_get_instance());
    // The failed attempt must not stay counted as a use, or the engine would look as if an
    // instance were still out.
    EXPECT_EQ(0, fine.engine->use_count);
}

} // namespace
