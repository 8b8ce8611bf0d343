/*
 * Checks how CVariant turns text into typed values and back, how its getters convert, how copies
 * own their contents and what a bound handler is told, and then checks the base64 coder that
 * carries binary data as text. Most conversion tests are tables: a row goes in as text and the
 * result is compared with the expected form. Each test builds its own objects, but the coder's
 * decode table is static and shared by the whole process.
 */
#include <agentmsg/variant.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

TEST(Variant, TextFormsByType)
{
    // Eight-bit types keep the low byte, so 300 becomes 300 - 256 = 44, while wider integers stop
    // at their limit, so 65536 as 16 bits becomes 65535. Dates are accepted by length, then read
    // as day, month, year without a range check: "2009-12-31" gives day 2009, month 12 and year
    // 31, and the year is written with four digits as 0031.
    struct {
        const wchar_t *text;
        int type;
        const wchar_t *written;
    } cases[] = {
        {L"300", VARIANT_UINT8, L"44"}, // cut to 8 bits
        {L"-1", VARIANT_UINT8, L"255"},
        {L"300", VARIANT_INT8, L"44"},
        {L"-5", VARIANT_INT8, L"-5"},
        {L"abc", VARIANT_INT8, L"0"},
        {L"  -7x", VARIANT_INT16, L"-7"}, // white space skipped, reading stops at x
        {L"65535", VARIANT_UINT16, L"65535"},
        {L"-2147483648", VARIANT_INT32, L"-2147483648"},
        {L"4294967295", VARIANT_UINT32, L"4294967295"},
        {L"-9000000000", VARIANT_INT64, L"-9000000000"},
        {L"18446744073709551615", VARIANT_UINT64, L"18446744073709551615"},
        // Plain integer texts at the edges of their types read as the
        // stream reads them: past the range they stop at the limit, and an
        // unsigned type takes a minus sign modulo its range.
        {L"2147483647", VARIANT_INT32, L"2147483647"},
        {L"2147483648", VARIANT_INT32, L"2147483647"},
        {L"-32769", VARIANT_INT16, L"-32768"},
        {L"65536", VARIANT_UINT16, L"65535"},
        {L"-1", VARIANT_UINT32, L"4294967295"},
        {L"+7", VARIANT_INT32, L"7"},
        {L"-0", VARIANT_INT32, L"0"},
        {L"007", VARIANT_UINT16, L"7"},
        {L"5 ", VARIANT_INT32, L"5"},
        {L"999999999999999999", VARIANT_INT64, L"999999999999999999"},
        {L"9223372036854775807", VARIANT_INT64, L"9223372036854775807"},
        {L"9223372036854775808", VARIANT_INT64, L"9223372036854775807"},
        {L"1e10", VARIANT_DOUBLE, L"1e+10"},
        {L"3.14159265", VARIANT_FLOAT, L"3.14159"},
        {L"0.5", VARIANT_DOUBLE, L"0.5"},
        {L"0.0001", VARIANT_DOUBLE, L"0.0001"},
        {L"0.00001", VARIANT_DOUBLE, L"1e-05"},
        {L"123456", VARIANT_FLOAT, L"123456"},
        {L"1234567", VARIANT_DOUBLE, L"1.23457e+06"},
        {L" a b ", VARIANT_STRING, L" a b "},
        {L"01-01-2009", VARIANT_DATE_TYPE, L"01-01-2009"},
        {L"31/12/2009", VARIANT_DATE_TYPE, L"31-12-2009"},
        {L"1-1-2009", VARIANT_DATE_TYPE, L"01-01-1900"},     // 8 characters: the default date
        {L"2009-12-31", VARIANT_DATE_TYPE, L"2009-12-0031"}, // day first, whatever the text meant
        {L"xx-12-2009", VARIANT_DATE_TYPE, L"01-01-1900"},   // numbers after one that fails keep defaults
        {L"31-xx-2009", VARIANT_DATE_TYPE, L"31-01-1900"},
        {L"07:05:00", VARIANT_TIME_TYPE, L"07:05:00"},
        {L"7:05:00", VARIANT_TIME_TYPE, L"00:00:00"},        // 7 characters: the zero time
        {L"23:59:58", VARIANT_TIME_TYPE, L"23:59:58"},
        {L"31-12-2009 23:59:58", VARIANT_DATETIME_TYPE, L"31-12-2009 23:59:58"},
        {L"31-12-2009", VARIANT_DATETIME_TYPE, L"01-01-1900 00:00:00"},
        {L"Zm9vYmFy", VARIANT_BINARY_TYPE, L"Zm9vYmFy"},
        {L"Zm9v\r\nYm Fy", VARIANT_BINARY_TYPE, L"Zm9vYmFy"}, // line breaks and spaces do not count
        {L"anything", VARIANT_STRUCT, L""},
    };
    for (const auto &c : cases) {
        CVariant v(L"p");
        v.FromText(c.text, c.type);
        std::wstring out;
        v.ToText(out);
        EXPECT_EQ(out, c.written) << c.text << " as " << VariantTypeName(c.type);
        // A struct has no text form, so reading one from text leaves the variant without a type.
        EXPECT_EQ(v.GetType(), c.type == VARIANT_STRUCT ? VARIANT_NONE : c.type);
    }
}

// Neither the empty type nor the unknown number 17 may clear or change what the variant already
// holds.
TEST(Variant, FromTextOfNoTypeKeepsTheValue)
{
    CVariant v;
    v.SetInt32(7);
    v.FromText(L"9", VARIANT_NONE);
    v.FromText(L"9", 17);
    EXPECT_EQ(v.GetType(), VARIANT_INT32);
    EXPECT_EQ(v.GetInt(), 7);
}

// A getter of another family gives a default instead of converting: 0, an empty string, the year
// 1900, no bytes or an empty list. Within the integers the value is widened by its own sign and
// then cut to the target: 200 is 0xC8, which as a signed byte is 200 - 256 = -56.
TEST(Variant, GettersConvertIntegersOnlyAmongIntegers)
{
    CVariant d, i, u8, i8, dt, s;
    d.SetDouble(2.5);
    i.SetInt32(-2);
    u8.SetUInt8(200);
    i8.SetInt8(-1);
    s.SetString(L"5");
    EXPECT_EQ(d.GetInt(), 0);
    EXPECT_EQ(i.GetDouble(), 0.0);
    EXPECT_EQ(s.GetInt(), 0);
    EXPECT_EQ(i.GetUInt32(), 0xFFFFFFFEu);  // sign-extended, then cut
    EXPECT_EQ(u8.GetInt8(), -56);            // zero-extended, then cut
    EXPECT_EQ(u8.GetInt(), 200);
    EXPECT_EQ(i8.GetUInt16(), 0xFFFF);
    EXPECT_EQ(i8.GetInt64(), -1);
    EXPECT_FLOAT_EQ(d.GetFloat(), 2.5f);
    EXPECT_STREQ(i.GetString(), L"");
    EXPECT_EQ(i.GetDate().year, 1900);
    EXPECT_EQ(i.GetBinary().length, 0u);
    EXPECT_TRUE(i.GetStruct().empty());

    dt.FromText(L"31-12-2009 23:59:58", VARIANT_DATETIME_TYPE);
    struct tm tm {};
    // A marker value: GetTm fills in the date and time fields but does not work out the weekday,
    // so the 3 must survive.
    tm.tm_wday = 3;
    dt.GetTm(&tm);
    EXPECT_EQ(tm.tm_hour, 23);
    EXPECT_EQ(tm.tm_min, 59);
    EXPECT_EQ(tm.tm_sec, 58);
    EXPECT_EQ(tm.tm_mday, 31);
    // struct tm counts months from 0 and years from 1900, so December 2009 is month 11 of year
    // 109.
    EXPECT_EQ(tm.tm_mon, 11);
    EXPECT_EQ(tm.tm_year, 109);
    EXPECT_EQ(tm.tm_wday, 3); // untouched
    EXPECT_EQ(dt.GetDateTime().time.unused, 0);
}

TEST(Variant, BinaryKeepsZeroBytes)
{
    CVariant v;
    v.FromText(L"AAA=", VARIANT_BINARY_TYPE);
    // Four characters with one "=" stand for two bytes, both zero here. The length has to come
    // from the decoder, since a search for a terminator would find nothing.
    ASSERT_EQ(v.GetBinary().length, 2u);
    EXPECT_EQ(v.GetBinary().data[0], 0);
    EXPECT_EQ(v.GetBinary().data[1], 0);
    unsigned char bytes[] = {0xFF, 0x00, 0x10};
    v.SetBinary(VARIANT_BINARY{3, bytes});
    // Changing the caller's buffer after the call shows that SetBinary took a copy; otherwise the
    // text would not start with the bits of 0xFF. The bytes FF 00 10 split into the 6-bit values
    // 63, 48, 0 and 16, which are "/wAQ".
    bytes[0] = 0;
    std::wstring out;
    v.ToText(out);
    EXPECT_EQ(out, L"/wAQ");
}

TEST(Variant, CopiesOwnTheirValuesInDepth)
{
    std::list<CVariant> inner_members;
    inner_members.emplace_back(L"text").SetString(L"deep");
    CVariant inner(L"inner");
    inner.SetStruct(inner_members);
    std::list<CVariant> members;
    members.emplace_back(L"n").SetInt32(1);
    members.push_back(inner);
    auto source = std::make_unique<CVariant>(L"s");
    source->SetStruct(members);

    CVariant copy(*source);
    // The source is destroyed before the copy is read, so any storage they shared, at either level
    // of nesting, would now be dangling.
    source.reset();
    ASSERT_EQ(copy.GetType(), VARIANT_STRUCT);
    EXPECT_STREQ(copy.GetName(), L"s");
    const auto &list = copy.GetStruct();
    ASSERT_EQ(list.size(), 2u);
    // The list comes back const but GetName, GetStruct and GetString are called on a non-const
    // variant, hence the casts; nothing is modified through them.
    auto &nested = const_cast<CVariant &>(list.back());
    EXPECT_STREQ(nested.GetName(), L"inner");
    EXPECT_STREQ(const_cast<CVariant &>(nested.GetStruct().front()).GetString(), L"deep");
    std::wstring out;
    copy.ToText(out);
    EXPECT_EQ(out, L"");

    // A variant may take the value of one of its own members.
    copy.Assign(copy.GetStruct().front());
    EXPECT_EQ(copy.GetType(), VARIANT_INT32);
    EXPECT_STREQ(copy.GetName(), L"n");
}

class Recorder : public CVariantHandler {
public:
    void VariantUserProc(CVariant *, VARIANT_Operation operation) override { seen.push_back(operation); }
    std::vector<int> seen;
};

TEST(Variant, TheHandlerHearsBindingSettingReadingAndDestruction)
{
    Recorder handler;
    {
        CVariant v(L"x", &handler);
        v.SetInt32(1);
        v.GetInt();
        v.FromText(L"2", VARIANT_INT32); // the setter's notice, then FromText's own
        CVariant copy(v);                 // a copy tells nobody
        std::wstring text;
        copy.ToText(text);
    }
    // In order: 1 for binding, 3 for SetInt32, 4 for GetInt, 3 and 3 for FromText, then 2 and 3 as
    // v is destroyed. The copy has no handler, so neither its ToText nor its end adds an entry.
    EXPECT_EQ(handler.seen, (std::vector<int>{1, 3, 4, 3, 3, 2, 3}));
}

TEST(Base64, Rfc4648Vectors)
{
    const char *vectors[][2] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},       {"foo", "Zm9v"},
                                {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
    for (const auto &v : vectors) {
        // One coder serves both directions, so decoding must not depend on or be spoilt by the
        // earlier encoding.
        CMessageBase64 coder;
        coder.Encode(reinterpret_cast<const unsigned char *>(v[0]), strlen(v[0]));
        EXPECT_STREQ(coder.GetEncoded(), v[1]);
        EXPECT_EQ(coder.GetEncodedLength(), strlen(v[1]));
        coder.Decode(v[1], strlen(v[1]));
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(coder.GetDecoded()), coder.GetDecodedLength()), v[0]);
    }
    // Checked after the loop because by then the table has surely been built. Characters of the
    // alphabet map to 0 to 63; "=" and foreign characters have separate marks above that range, so
    // the decoder can tell padding from bad input.
    EXPECT_TRUE(CMessageBase64::m_Init.load());
    EXPECT_EQ(CMessageBase64::m_DecodeTable[static_cast<unsigned char>('/')], 63);
    EXPECT_EQ(CMessageBase64::m_DecodeTable[static_cast<unsigned char>('=')], 255);
    EXPECT_EQ(CMessageBase64::m_DecodeTable[static_cast<unsigned char>('*')], 254);
}

TEST(Base64, MalformedInputIsNeverReadPastItsEnd)
{
    // Each character carries 6 bits, so two give one byte, three give two, and a single one gives
    // none. The input with a zero byte states its length of 4, as the literal would otherwise end
    // at that byte; decoding stops there and keeps the "f" from "Zm".
    struct {
        std::string text;
        std::string decoded;
    } cases[] = {
        {"Zg", "f"},               // a last group of two characters
        {"Zm8", "fo"},             // of three
        {"Z", ""},                 // of one: no whole byte
        {"====", ""},              // "=" in the first places ends the data
        {"Z===", ""},
        {"Zg==Zm8=", "f"},         // nothing after a padded group
        {"Zm9v!Zg==", "foo"},      // a character outside the alphabet ends the data
        {"Zm9v\x01Zg==", "foo"},
        {"\xDAg==", "f"},          // bit 7 set reads as without it
        {" \t\r\nZm9v\x0b\x0c", "foo"},
        {std::string("Zm\0v", 4), "f"},
    };
    for (const auto &c : cases) {
        // An exact-size heap copy without a terminator: reading past it is
        // caught by the address sanitizer.
        std::unique_ptr<char[]> exact(new char[c.text.size()]);
        memcpy(exact.get(), c.text.data(), c.text.size());
        CMessageBase64 coder;
        coder.Decode(exact.get(), c.text.size());
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(coder.GetDecoded()), coder.GetDecodedLength()), c.decoded)
            << c.text;
    }
}

// After detaching, the coder holds no decoded buffer and its destructor leaves the bytes alone.
// The caller must release them with delete[], as the array form of unique_ptr does here.
TEST(Base64, DetachedBuffersBelongToTheCaller)
{
    std::unique_ptr<unsigned char[]> bytes;
    {
        CMessageBase64 coder;
        coder.Decode("Zm9vYmFy", 8);
        EXPECT_EQ(coder.GetDecodedLength(), 6u);
        bytes.reset(coder.DetachDecoded());
        EXPECT_EQ(coder.GetDecoded(), nullptr);
    }
    EXPECT_EQ(std::string(reinterpret_cast<char *>(bytes.get()), 6), "foobar");
    std::vector<unsigned char> big(5000, 0xAB);
    CMessageBase64 coder;
    coder.Encode(big.data(), big.size());
    // 5000 bytes make 1667 groups, the last one padded, and so 6668 characters with no line breaks
    // between them. The strlen check then shows that the terminator stands right behind them and
    // is not counted.
    EXPECT_EQ(coder.GetEncodedLength(), 4 * ((5000 + 2) / 3));
    EXPECT_EQ(strlen(coder.GetEncoded()), coder.GetEncodedLength());
}

} // namespace
