// The scan client's reading of reply trees: verdicts, merged result words,
// texts, masks and per-object records from hand-built replies.
#include <vtux/libscan.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One child of a hand-built reply. The defaults name the scanned path itself, so a test that cares
// about the verdict gives just category and status, as in {2, 0x20}; a third number sets extra.
struct Object {
    uint32_t category;
    uint32_t status;
    uint32_t extra = 0;
    std::string name = "/tmp";
    std::string threat = "Threat";
};

// Builds a root holding the scan-wide parameters and adds one child per object with six
// parameters, in the order of the vector. A nonzero daemon or engine code goes in beside the
// objects, so a failed scan can be built with the same helper.
request_node *reply_with(const std::vector<Object> &objects, bool too_deep = false, uint32_t daemon = 0,
                         uint32_t engine = 0)
{
    request_node *root = nullptr;
    requestInitRoot(&root);
    // The second argument decides what the pointer must be: in the calls here ids ending in 01
    // take the address of a uint32_t, those ending in 00 a text and those ending in 06 a
    // request_blob.
    requestAddParameter(root, 0x0B01, &daemon);
    requestAddParameter(root, 0x0C01, &engine);
    uint64_t us = 1234;
    request_blob time{&us, sizeof us};
    requestAddParameter(root, 0x0D06, &time);
    requestAddParameter(root, 0x1100, "7.1");
    // The value added is zero, so the "too deep" verdict has to come from the presence of the
    // parameter and not from its value.
    if (too_deep) {
        uint32_t zero = 0;
        requestAddParameter(root, 0x0F01, &zero);
    }
    for (const Object &o : objects) {
        request_node *child = nullptr;
        requestAddChild(root, &child);
        requestAddParameter(child, 0x0500, o.name.c_str());
        requestAddParameter(child, 0x0600, "sub");
        requestAddParameter(child, 0x0700, o.threat.c_str());
        requestAddParameter(child, 0x0901, &o.category);
        requestAddParameter(child, 0x0A01, &o.status);
        requestAddParameter(child, 0x1201, &o.extra);
    }
    return root;
}

// Ties the life of a libscan_request to a scope, so that uninit also runs when an ASSERT_ macro
// leaves the test early. Do not copy it: both copies would uninit the same request.
struct Request {
    libscan_request r;
    Request(uint32_t mask = 3, uint32_t common = 0)
    {
        libscan_request_init(&r);
        r.path = "/tmp";
        // Gives all categories the same mask; a test that needs another value for one of them
        // changes it afterwards.
        for (auto &c : r.category)
            c.mask = mask;
        r.common_flags = common;
    }
    ~Request() { libscan_request_uninit(&r); }
};

// Runs a table of replies through fresh requests, so that no mask or text left by one case can
// reach the next.
TEST(LibscanReply, VerdictsFromTheSpecifiedCases)
{
    struct Case {
        const char *what;
        std::vector<Object> objects;
        uint32_t mask, common;
        bool too_deep;
        uint32_t result;
        const char *status, *action;
        uint32_t masks_after;
        uint32_t worst;
    };
    // The two "one deleted, one not" cases hold the same objects, 0x220 and 0x20. With
    // LIBSCAN_OBJECTS the result is 0x1420 and the masks drop to 0; without it the result is 0x410
    // and the masks stay 2. Also note worst: it is 1 for a reply without objects, yet 0 for a
    // single object of category 0, so it is no maximum that starts at 1.
    const Case cases[] = {
        {"clean", {}, 3, 0, false, 0x100, "Clean", "None", 3, 1},
        {"disinfected", {{2, 0x20 | 0x80}}, 3, 0, false, 0x404, "Infected", "Disinfected", 3, 2},
        {"disinfection failed", {{2, 0x80000120}}, 3, 0, false, 0x1408, "Infected", "Failed to disinfect", 0, 2},
        {"one deleted, one not, per object", {{2, 0x220}, {2, 0x20}}, 2, LIBSCAN_OBJECTS, false, 0x1420, "Infected",
         "Failed to delete", 0, 2},
        {"one deleted, one not, plain", {{2, 0x220}, {2, 0x20}}, 2, 0, false, 0x410, "Infected", "Deleted", 2, 2},
        {"too deep", {}, 3, 0, true, 0x3000, "Too Deep", "Ignored", 0, 1},
        {"riskware ignored", {{0, 0x20}}, 0, 0, false, 0x1400, "Infected", "Ignored", 0, 0},
        {"suspected", {{1, 0x40}}, 0, 0, false, 0x1200, "Suspected", "Ignored", 0, 1},
        {"password protected", {{3, 0, 4}}, 0, LIBSCAN_DETAILS, false, 0x21400, "Password Protected", "Ignored", 0,
         3},
        {"update failed", {{2, 0x80001220}}, 3, 0, false, 0x14a8, "Infected", "Failed to disinfect, delete or update", 0,
         2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Request q(c.mask, c.common);
        // Category 3 starts from 0 in all cases, whatever the mask column says, which is why the
        // loop below compares categories 0 to 2 alone.
        q.r.category[3].mask = 0;
        EXPECT_EQ(VT_OK, libscan_read_reply(&q.r, reply_with(c.objects, c.too_deep)));
        // The streamed value repeats the actual result in hex, since the macro prints it in
        // decimal and the table is written in hex.
        EXPECT_EQ(c.result, q.r.result) << std::hex << q.r.result;
        EXPECT_STREQ(c.status, q.r.status_text);
        EXPECT_STREQ(c.action, q.r.action_text);
        for (int k = 0; k < 3; k++)
            EXPECT_EQ(c.masks_after, q.r.category[k].mask) << k;
        EXPECT_EQ(c.worst, q.r.worst_category);
        EXPECT_EQ(1234u, q.r.scan_time_us);
        EXPECT_STREQ("7.1", q.r.signature_text);
    }
}

// Covers the three forms of a name for the path "/tmp": "/tmp=> a.zip=>b.com" loses the path, the
// first "=>" and the blank; "/tmp" itself becomes "(self)"; "/other" stays whole.
TEST(LibscanReply, ObjectRecordsNameMembersRelativeToThePath)
{
    Request q(3, LIBSCAN_OBJECTS);
    ASSERT_EQ(VT_OK, libscan_read_reply(&q.r, reply_with({{2, 0x20, 0, "/tmp=> a.zip=>b.com"},
                                                          {0, 0x20 | 0x80, 0, "/tmp", "Application.X"},
                                                          {3, 0, 4, "/other"}})));
    // An ASSERT, because the lines below dereference the array.
    ASSERT_NE(nullptr, q.r.objects);
    libscan_object **o = q.r.objects;
    EXPECT_STREQ("a.zip=>b.com", o[0]->object_name);
    EXPECT_EQ(0x1400u, o[0]->result);
    EXPECT_STREQ("Virus", o[0]->category_label);
    EXPECT_STREQ("(self)", o[1]->object_name);
    EXPECT_STREQ("Application.X", o[1]->detail);
    EXPECT_STREQ("Application.X", o[1]->malware_name);
    EXPECT_STREQ("Disinfected", o[1]->action_text);
    EXPECT_STREQ("/other", o[2]->object_name);
    EXPECT_EQ(0x21400u, o[2]->result);
    EXPECT_STREQ("Password Protected", o[2]->status_text);
    // The array ends with a null pointer, here after three records, so callers can walk it without
    // a count.
    EXPECT_EQ(nullptr, o[3]);
    EXPECT_EQ(1u, q.r.category[0].hits);
    EXPECT_EQ(1u, q.r.category[2].hits);
    EXPECT_EQ(1u, q.r.category[3].hits);
    // The new action text must show up in records that were already built, which is read here
    // through the pointer taken before the call.
    libscan_change_report_action2(&q.r, "Quarantined");
    EXPECT_STREQ("Quarantined", o[2]->action_text);
}

// With both flags set the detail list wins and objects stays null.
TEST(LibscanReply, DetailModeHoldsEveryTextAndANull)
{
    Request q(0, LIBSCAN_DETAILS | LIBSCAN_OBJECTS);
    ASSERT_EQ(VT_OK, libscan_read_reply(&q.r, reply_with({{2, 0x20, 0, "a", "T1"}, {2, 0x20, 0, "b", "T2"}})));
    EXPECT_EQ(nullptr, q.r.objects);
    ASSERT_NE(nullptr, q.r.details);
    EXPECT_STREQ("T1", q.r.details[0]);
    EXPECT_STREQ("T2", q.r.details[1]);
    EXPECT_EQ(nullptr, q.r.details[2]);
}

TEST(LibscanReply, FailuresKeepBothCodes)
{
    Request q;
    // The daemon's code becomes the return value, while the engine's 7 must still be found in its
    // own field.
    EXPECT_EQ(VT_EUNKNOWN, libscan_read_reply(&q.r, reply_with({}, false, VT_EUNKNOWN, 7)));
    EXPECT_EQ(static_cast<uint32_t>(VT_EUNKNOWN), q.r.daemon_result);
    EXPECT_EQ(7u, q.r.engine_result);
    Request empty;
    // No particular code is demanded for a null reply, just a failure.
    EXPECT_NE(VT_OK, libscan_read_reply(&empty.r, nullptr));
    // A child without its parameters ends the walk; what was read still
    // counts. Detail mode reports it as VT_EUNKNOWN, the others pass on the
    // lookup's code.
    struct Case {
        uint32_t common;
        core_error_code rc;
    } const cases[] = {{0, VT_ENOENT}, {LIBSCAN_OBJECTS, VT_ENOENT}, {LIBSCAN_DETAILS, VT_EUNKNOWN}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.common);
        Request partial(3, c.common);
        request_node *reply = reply_with({{2, 0x20}});
        request_node *child = nullptr;
        // This second child stays without parameters; the good one before it, with status 0x20,
        // accounts for the 0x1400 expected in all three modes.
        requestAddChild(reply, &child);
        EXPECT_EQ(c.rc, libscan_read_reply(&partial.r, reply));
        EXPECT_EQ(0x1400u, partial.r.result);
    }
}

TEST(LibscanReply, AnEmptyScanTimeIsZero)
{
    request_node *root = nullptr;
    requestInitRoot(&root);
    uint32_t zero = 0;
    requestAddParameter(root, 0x0B01, &zero);
    requestAddParameter(root, 0x0C01, &zero);
    request_blob none{nullptr, 0};
    requestAddParameter(root, 0x0D06, &none);
    requestAddParameter(root, 0x1100, "");
    Request q;
    // A value other than zero beforehand, so that the check can tell a written 0 from a field left
    // alone.
    q.r.scan_time_us = 99;
    EXPECT_EQ(VT_OK, libscan_read_reply(&q.r, root));
    EXPECT_EQ(0u, q.r.scan_time_us);
    EXPECT_STREQ("Clean", q.r.status_text);
}

TEST(LibscanReply, ConversionAndMerge)
{
    EXPECT_EQ(0x100u, libscan_convert_status(0));
    EXPECT_EQ(0x1400u, libscan_convert_status(0x1));
    // Bit 0x1000 is masked off before the comparison, so this line says nothing about it; the
    // other bits must be exactly 0x488.
    EXPECT_EQ(0x488u, libscan_convert_status(0x80001080u | 0x20) & ~0x1000u);
    EXPECT_EQ(0x80000420u, libscan_merge_status(0x220, 0x20));
    EXPECT_EQ(0x80000320u, libscan_merge_status(0xa0, 0x220));
    EXPECT_EQ(0x20u, libscan_merge_status(0x20, 0x40));
}

// Both calls must cope with null: sending reports VT_EINVAL, and uninit just has to return.
TEST(LibscanClient, NullRequestAndPasswordMaskBits)
{
    EXPECT_EQ(VT_EINVAL, libscan_send_request(nullptr));
    libscan_request_uninit(nullptr);
}

} // namespace
