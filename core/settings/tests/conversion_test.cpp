// Conversions between key texts and slots, the compressed text form, IPv4
// networks, path joining and the result texts.
#include <vtux/settings.h>

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// `before` seeds the slot, so a text that is ignored can be told from one that writes zero.
struct TextCase {
    int kind;
    const char *text;
    int32_t before;
    int32_t after;
};

TEST(SettsConversion, ScalarKindsFromText)
{
    // 4000000000 does not fit int32_t, so the slot shows the same 32 bits read as signed:
    // 4000000000 - 4294967296 = -294967296. SETTS_KIND_INT takes the leading digits of "12abc",
    // while SETTS_KIND_UINT ignores that text and "-1" and keeps the 7. An empty text switches a
    // yes/no slot off, and the unknown verdict "deny" gives 0, the same as "scan".
    const TextCase cases[] = {
        {SETTS_KIND_INT, "20", 7, 20},        {SETTS_KIND_INT, "-5", 7, -5},
        {SETTS_KIND_INT, "12abc", 7, 12},     {SETTS_KIND_UINT, "4000000000", 7, -294967296},
        {SETTS_KIND_UINT, "12abc", 7, 7},     {SETTS_KIND_UINT, "-1", 7, 7},
        {SETTS_KIND_BOOL, "Yes", 0, 1},       {SETTS_KIND_BOOL, "y", 0, 1},
        {SETTS_KIND_BOOL, "TRUE", 0, 1},      {SETTS_KIND_BOOL, "1", 0, 1},
        {SETTS_KIND_BOOL, "off", 1, 0},       {SETTS_KIND_BOOL, "", 1, 0},
        {SETTS_KIND_VERDICT, "Block", 0, 2},  {SETTS_KIND_VERDICT, "ALLOW", 0, 1},
        {SETTS_KIND_VERDICT, "scan", 2, 0},   {SETTS_KIND_VERDICT, "deny", 2, 0},
    };
    for (const TextCase &c : cases) {
        int32_t slot = c.before;
        // The result is 0 even for an ignored text, so a caller cannot learn from it that the old
        // value stayed.
        EXPECT_EQ(0, setts_text_to_slot(&slot, c.text, static_cast<int>(strlen(c.text)), c.kind, 0, nullptr))
            << c.text;
        EXPECT_EQ(c.after, slot) << "kind " << c.kind << " text " << c.text;
    }
}

TEST(SettsConversion, NoTextKeepsTheSlot)
{
    for (int kind : {SETTS_KIND_INT, SETTS_KIND_UINT, SETTS_KIND_BOOL, SETTS_KIND_VERDICT}) {
        int32_t slot = 42;
        EXPECT_EQ(0, setts_text_to_slot(&slot, nullptr, 0, kind, 0, nullptr));
        EXPECT_EQ(42, slot);
    }
    setts_network net{1, 2};
    EXPECT_EQ(0, setts_text_to_slot(&net, nullptr, 0, SETTS_KIND_NETWORK, 0, nullptr));
    EXPECT_EQ(1u, net.network);
    int32_t slot = 0;
    // A negative length is an error although the text itself would convert; a null text with
    // length 0 is not.
    EXPECT_EQ(-22, setts_text_to_slot(&slot, "1", -1, SETTS_KIND_INT, 0, nullptr));
}

struct StoreCase {
    int kind;
    int32_t value;
    const char *text;
};

TEST(SettsConversion, ScalarKindsToText)
{
    // Odd values still get a text: 5 is stored as "Y" just like 1, and verdict 9 falls back to
    // "scan". The -1 in the unsigned case is the bit pattern of 4294967295.
    const StoreCase cases[] = {
        {SETTS_KIND_INT, -3, "-3"},         {SETTS_KIND_UINT, -1, "4294967295"},
        {SETTS_KIND_BOOL, 1, "Y"},          {SETTS_KIND_BOOL, 5, "Y"},
        {SETTS_KIND_BOOL, 0, "N"},          {SETTS_KIND_VERDICT, 1, "allow"},
        {SETTS_KIND_VERDICT, 2, "block"},   {SETTS_KIND_VERDICT, 9, "scan"},
    };
    for (const StoreCase &c : cases) {
        char *text = nullptr;
        int length = -1;
        ASSERT_EQ(0, setts_slot_to_text(&c.value, c.kind, 0, &text, &length, nullptr));
        ASSERT_NE(nullptr, text);
        EXPECT_STREQ(c.text, text);
        EXPECT_EQ(static_cast<int>(strlen(c.text)), length);
        free(text);
    }
    // Both outputs start with junk, so the null seen below must have been written by the call. An
    // empty slot is a success without a text, not a failure.
    char *text = reinterpret_cast<char *>(1);
    int length = 1;
    const char *none = nullptr;
    EXPECT_EQ(0, setts_slot_to_text(&none, SETTS_KIND_TEXT, 0, &text, &length, nullptr));
    EXPECT_EQ(nullptr, text);
    setts_list list{};
    EXPECT_EQ(0, setts_slot_to_text(&list, SETTS_KIND_LIST, 0, &text, &length, nullptr));
    EXPECT_EQ(nullptr, text);
}

std::string dotted(uint32_t network_order)
{
    in_addr a{};
    a.s_addr = network_order;
    // inet_ntoa returns a static buffer that the next call overwrites; the std::string keeps a
    // copy.
    return inet_ntoa(a);
}

struct NetCase {
    const char *text;
    int result;
    const char *network;
    const char *mask;
    const char *stored;
};

TEST(SettsConversion, Networks)
{
    const NetCase cases[] = {
        {"10.1.2.3/16", 0, "10.1.0.0", "255.255.0.0", "10.1.0.0/16"},
        {"10.1.2.3", 0, "10.1.2.3", "255.255.255.255", "10.1.2.3"},
        {"10.1.2.3/32", 0, "10.1.2.3", "255.255.255.255", "10.1.2.3"},
        {"0.0.0.0/0", 0, "0.0.0.0", "0.0.0.0", "0.0.0.0/0"},
        {"192.168.7.9/23", 0, "192.168.6.0", "255.255.254.0", "192.168.6.0/23"},
        {"10.1.2.3/33", SETTS_ENETWORK, nullptr, nullptr, nullptr},
        {"10.1.2.3/", SETTS_ENETWORK, nullptr, nullptr, nullptr},
        {"10.1.2.3/1x", SETTS_ENETWORK, nullptr, nullptr, nullptr},
        {"10.1.2/8", SETTS_ENETWORK, nullptr, nullptr, nullptr},
        {"host.example/8", SETTS_ENETWORK, nullptr, nullptr, nullptr},
        {"010.001.002.003/8999999999999999999", SETTS_ENETWORK, nullptr, nullptr, nullptr},
        {"", SETTS_ENETWORK, nullptr, nullptr, nullptr},
    };
    for (const NetCase &c : cases) {
        setts_network net{7, 7};
        EXPECT_EQ(c.result, setts_text_to_slot(&net, c.text, static_cast<int>(strlen(c.text)), SETTS_KIND_NETWORK,
                                               0, nullptr))
            << c.text;
        if (c.result != 0) {
            EXPECT_EQ(7u, net.network) << "a failed conversion leaves the slot";
            continue;
        }
        EXPECT_EQ(c.network, dotted(net.network)) << c.text;
        EXPECT_EQ(c.mask, dotted(net.mask)) << c.text;
        char *text = nullptr;
        int length = 0;
        ASSERT_EQ(0, setts_slot_to_text(&net, SETTS_KIND_NETWORK, 0, &text, &length, nullptr));
        EXPECT_STREQ(c.stored, text);
        free(text);
    }
    uint32_t n = 0, m = 0;
    // Called directly, the parser reports an over-long text as SETTS_EINVAL. The over-long case in
    // the table above went through setts_text_to_slot and came out as SETTS_ENETWORK.
    EXPECT_EQ(SETTS_EINVAL, setts_parse_network("255.255.255.255/32xxxxxxxxxxxxx", &n, &m)) << "over 29 bytes";
}

TEST(SettsConversion, CompressedTextRoundTrip)
{
    std::string original;
    // Each rule takes 7 bytes, 2100 in all, so the form starts with "2100-". The numbers repeat
    // every seven rules, which lets zlib win back more than Base64 adds.
    for (int i = 0; i < 300; ++i)
        original += "rule " + std::to_string(i % 7) + "\x07";
    char *slot_text = strdup(original.c_str());
    char *packed = nullptr;
    int length = 0;
    unsigned flags = SETTS_FLAG_COMPRESSED | SETTS_FLAG_BASE64;
    ASSERT_EQ(0, setts_slot_to_text(&slot_text, SETTS_KIND_TEXT, flags, &packed, &length, nullptr));
    std::string form(packed, static_cast<size_t>(length));
    // "%lu-%lu-%lu-%c-%s": plain length, packed length, Base64 length + 1.
    EXPECT_EQ(0u, form.rfind(std::to_string(original.size()) + "-", 0)) << form;
    // The first "-1-" is the single-character field: the packed and Base64 lengths before it are
    // both larger than 1, and the standard Base64 alphabet has no dash.
    size_t data = form.find("-1-");
    ASSERT_NE(std::string::npos, data);
    std::string b64 = form.substr(data + 3);
    std::string fields = form.substr(0, data);
    EXPECT_EQ(std::to_string(b64.size() + 1), fields.substr(fields.rfind('-') + 1));
    EXPECT_LT(form.size(), original.size());

    char *back = nullptr;
    ASSERT_EQ(0, setts_text_to_slot(&back, packed, length, SETTS_KIND_TEXT, flags, nullptr));
    EXPECT_EQ(original, back);
    free(back);
    free(slot_text);

    // A byte outside the alphabet in the Base64 part.
    std::string bad = form;
    // data + 3 is the first Base64 character, so this spoils the third one and leaves the length
    // fields true.
    bad[data + 5] = '*';
    char *none = nullptr;
    EXPECT_EQ(SETTS_EDECOMPRESS,
              setts_text_to_slot(&none, bad.c_str(), static_cast<int>(bad.size()), SETTS_KIND_TEXT, flags, nullptr));
    EXPECT_EQ(nullptr, none);
    free(packed);
}

// The fields of the form are 5 plain bytes, 13 zlib bytes and 21, because 13 bytes make 20 Base64
// characters and the field counts one more.
TEST(SettsConversion, CompressedFormHandBuilt)
{
    // "hello" compressed by zlib at the default level, Base64 encoded.
    const char *form = "5-13-21-1-eJzLSM3JyQcABiwCFQ==";
    char *text = nullptr;
    unsigned flags = SETTS_FLAG_COMPRESSED | SETTS_FLAG_BASE64;
    ASSERT_EQ(0, setts_text_to_slot(&text, form, static_cast<int>(strlen(form)), SETTS_KIND_TEXT, flags, nullptr));
    EXPECT_STREQ("hello", text);
    free(text);
    text = nullptr;
    // In turn: no data field, a plain length that is no number, a plain length far beyond the real
    // one, data cut to 12 of its 13 bytes so that the zlib checksum is incomplete, and three zero
    // bytes that are no zlib stream.
    const char *faulty[] = {"5-13-21-1", "x-13-21-1-eJzLSM3JyQcABiwCFQ==", "99999999999-13-21-1-eJzLSM3JyQcABiwCFQ==",
                            "5-13-21-1-eJzLSM3JyQcABiwC", "5-13-21-1-AAAA"};
    for (const char *f : faulty) {
        EXPECT_EQ(SETTS_EDECOMPRESS,
                  setts_text_to_slot(&text, f, static_cast<int>(strlen(f)), SETTS_KIND_TEXT, flags, nullptr))
            << f;
    }
    // An empty text is an empty value, not a broken form.
    ASSERT_EQ(0, setts_text_to_slot(&text, "", 0, SETTS_KIND_TEXT, flags, nullptr));
    EXPECT_STREQ("", text);
    free(text);
}

TEST(SettsConversion, Base64Decode)
{
    // The decoder skips the leading "+ " and stops at a carriage return with what it has: "aGVs"
    // gives "hel". A line feed or more data after the padding is refused, as is a character
    // outside the alphabet.
    struct Case {
        const char *text;
        int result;
        std::string bytes;
    } cases[] = {
        {"aGVsbG8=", 0, "hello"},     {"+ aGVsbG8=", 0, "hello"}, {"aGVs\rbG8=", 0, "hel"},
        {"", 0, ""},                  {"aGV$", -1, ""},           {"aGVsbG8=\n", -1, ""},
        {"aGVsbG8=aGVs", -1, ""},
    };
    for (const Case &c : cases) {
        unsigned char *bytes = nullptr;
        size_t length = 0;
        EXPECT_EQ(c.result, setts_base64_decode(c.text, &bytes, &length)) << c.text;
        if (c.result == 0) {
            EXPECT_EQ(c.bytes, std::string(reinterpret_cast<char *>(bytes), length));
        }
        free(bytes);
    }
}

TEST(SettsConversion, JoinPath)
{
    // A null part brings no slash with it, so "/A", null, "K" gives "/A/K" and a lone "K" stays
    // relative. Only three null parts give a null result, shown here as "<null>".
    auto join = [](const char *a, const char *b, const char *c) {
        char *p = setts_join_path(a, b, c);
        std::string out = p ? p : "<null>";
        free(p);
        return out;
    };
    EXPECT_EQ("/A/g/K", join("/A", "g", "K"));
    EXPECT_EQ("/A/K", join("/A", nullptr, "K"));
    EXPECT_EQ("/A", join("/A", nullptr, nullptr));
    EXPECT_EQ("K", join(nullptr, nullptr, "K"));
    EXPECT_EQ("<null>", join(nullptr, nullptr, nullptr));
}

TEST(SettsConversion, StrError)
{
    // Codes outside 1 to 17 give an empty string rather than null, so the result can be printed
    // unchecked.
    EXPECT_STREQ("", settings_strerror(0));
    EXPECT_STREQ("", settings_strerror(18));
    EXPECT_STREQ("", settings_strerror(-1));
    EXPECT_STREQ("Failed to init libxreg", settings_strerror(1));
    EXPECT_STREQ("IP conversion faild, wrong CIDR format", settings_strerror(10));
    EXPECT_STREQ("Not enough memory", settings_strerror(17));
    for (int code = 1; code <= 17; ++code)
        EXPECT_STRNE("", settings_strerror(code)) << code;
}

} // namespace
