/*
 * Tests the XML reader CXMLData through small subclasses that override OnElement. ParseText or
 * ParseFile drives the parse and calls OnElement at the start and end of an element, while Path
 * tells where the parse stands. Most tests compare the recorded calls with an expected list;
 * others use the helpers for values, attributes and raw markup from inside the callback. One test
 * also writes a file through CAtomicFile and reads it back, so escaping and parsing are checked
 * against each other.
 */
#include <agentfw/portability.h>
#include <agentfw/xml_data.h>

#include <gtest/gtest.h>
#include <vt_test/temp_install.h>

#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

namespace {

// Records every call as "start|end path name [attrs] =text".
class Recorder : public CXMLData {
public:
    void OnElement(bool start, const wchar_t *name, const wchar_t *const *attributes,
                   const wchar_t *text) override
    {
        std::wstring line = (start ? L"start " : L"end ") + Path() + L" " + name;
        // The array holds names and values in turn and ends with a null name, hence the step of
        // two.
        for (const wchar_t *const *a = attributes; a && a[0]; a += 2)
            line += std::wstring(L" ") + a[0] + L"='" + a[1] + L"'";
        // Null text adds nothing, while empty text still adds " =", so the expected strings tell
        // the two apart.
        if (text != nullptr)
            line += std::wstring(L" =") + text;
        calls.push_back(line);
    }
    std::vector<std::wstring> calls;
};

// Turns each byte into one wide character without decoding UTF-8, which is enough for plain ASCII
// paths.
std::wstring Widen(const std::string &s)
{
    return std::wstring(s.begin(), s.end());
}

// Text comes with the end call, trimmed at both ends. The root holds only white space besides its
// child, so its text is empty, not null.
TEST(XmlData, DeliversPathsAndTrimmedTexts)
{
    Recorder r;
    std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<policyconfig>\n\t<enabled>  true  </enabled>\n</policyconfig>\n";
    ASSERT_TRUE(r.ParseText(doc.data(), doc.size(), true));
    std::vector<std::wstring> expected = {
        L"start /policyconfig policyconfig",
        L"start /policyconfig/enabled enabled",
        L"end /policyconfig/enabled enabled =true",
        L"end /policyconfig policyconfig =",
    };
    EXPECT_EQ(r.calls, expected);
    EXPECT_TRUE(r.Path().empty());
}

// The end of a reports only what follows its last child: the x before b is lost. The entities
// split the rest into pieces, which must arrive as one string.
TEST(XmlData, TextAfterLastChildJoinedAcrossPieces)
{
    Recorder r;
    std::string doc = "<a>x<b>y</b>z &amp; w&#233;&lt;</a>";
    ASSERT_TRUE(r.ParseText(doc.data(), doc.size(), true));
    ASSERT_EQ(r.calls.size(), 4u);
    EXPECT_EQ(r.calls[2], L"end /a/b b =y");
    EXPECT_EQ(r.calls[3], L"end /a a =z & w\u00e9<");
}

TEST(XmlData, AttributesIncludingEmptyAndMany)
{
    Recorder r;
    std::string doc = "<p a1=\"1\" a2=\"\" a3=\"3\" a4=\"4\" a5=\"5\" a6=\"6\" a7=\"7\" a8=\"8\" a9=\"9\" a10=\"10\" a11=\"\xc3\xa9\"/>";
    ASSERT_TRUE(r.ParseText(doc.data(), doc.size(), true));
    ASSERT_FALSE(r.calls.empty());
    EXPECT_NE(r.calls[0].find(L"a2=''"), std::wstring::npos);
    // The two UTF-8 bytes of the last attribute must arrive as one wide character.
    EXPECT_NE(r.calls[0].find(L"a11='\u00e9'"), std::wstring::npos);
    const wchar_t *attrs[] = {L"App", L"x", L"TYPE", L"", nullptr};
    EXPECT_STREQ(CXMLData::FindAttribute(attrs, L"app"), L"x");
    // An attribute that is present but empty gives an empty string; only a missing one gives null.
    // Names match without regard to case.
    EXPECT_STREQ(CXMLData::FindAttribute(attrs, L"type"), L"");
    EXPECT_EQ(CXMLData::FindAttribute(attrs, L"name"), nullptr);
}

TEST(XmlData, ParseFileWholeAcceptsMissingRootEnd)
{
    vt_test::TempInstall install;
    install.write_file("cut.xml", "<policyconfig>\n<enabled>true</enabled>\n<runcount>3</runcount>\n");
    Recorder r;
    EXPECT_TRUE(r.ParseFile(Widen(install.path("cut.xml")).c_str(), true));
    // Two calls for each child and one for the root's start; the root gets no end call.
    ASSERT_EQ(r.calls.size(), 5u);
    EXPECT_EQ(r.calls[4], L"end /policyconfig/runcount runcount =3");
    // Read block by block with the final flag, the same file is incomplete.
    Recorder blocks;
    EXPECT_FALSE(blocks.ParseFile(Widen(install.path("cut.xml")).c_str(), false));
}

TEST(XmlData, MalformedAndMissingInputsFail)
{
    vt_test::TempInstall install;
    // In order: crossed tags, a repeated attribute, an unknown entity, bytes that are not UTF-8,
    // no markup, and a second root. Accepting a missing root end must not let these through.
    const char *bad[] = {
        "<a><b></a>",
        "<a x=\"1\" x=\"2\"/>",
        "<a>&undefined;</a>",
        "<a>\xff\xfe</a>",
        "not xml at all",
        "<a></a><b/>",
    };
    for (const char *doc : bad) {
        SCOPED_TRACE(doc);
        install.write_file("bad.xml", doc);
        Recorder r;
        EXPECT_FALSE(r.ParseFile(Widen(install.path("bad.xml")).c_str(), true));
        Recorder m;
        EXPECT_FALSE(m.ParseText(doc, strlen(doc), true));
    }
    Recorder r;
    EXPECT_FALSE(r.ParseFile(Widen(install.path("missing.xml")).c_str(), true));
    EXPECT_FALSE(r.ParseFile(nullptr, true));
}

TEST(XmlData, OneObjectParsesSeveralFiles)
{
    vt_test::TempInstall install;
    install.write_file("one.xml", "<one><v>1</v></one>");
    install.write_file("two.xml", "<two/>");
    Recorder r;
    ASSERT_TRUE(r.ParseFile(Widen(install.path("one.xml")).c_str(), false));
    ASSERT_TRUE(r.ParseFile(Widen(install.path("two.xml")).c_str(), true));
    // The path is /two and not /one/two, so nothing of the first file remains in the second parse.
    EXPECT_EQ(r.calls.back(), L"end /two two =");
}

TEST(XmlData, WriteThenReadRoundTrip)
{
    vt_test::TempInstall install;
    std::wstring path = Widen(install.path("round.xml"));
    // Holds the five characters XML reserves and others of two, three and four UTF-8 bytes. It has
    // no white space at its ends, as trimming would remove that and spoil the comparison.
    std::wstring value = L"a<b & \"c\" '\u00e9\u20ac\U0001F600'>";
    CAtomicFile file;
    ASSERT_NE(file.Open(path.c_str()), nullptr);
    PrintWideToFile(file.Stream(), L"<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<doc name=\"%s\">\n\t<v>%s</v>\n</doc>\n",
                    XmlEscapedW(value.c_str(), true).c_str(), XmlEscapedW(value.c_str(), false).c_str());
    // The file must be committed before it is parsed under its final path.
    ASSERT_TRUE(file.Commit());
    Recorder r;
    ASSERT_TRUE(r.ParseFile(path.c_str(), true));
    ASSERT_EQ(r.calls.size(), 4u);
    EXPECT_EQ(r.calls[0], L"start /doc doc name='" + value + L"'");
    EXPECT_EQ(r.calls[2], L"end /doc/v v =" + value);
}

TEST(XmlData, GetValueAndPathCompare)
{
    class Reader : public CXMLData {
    public:
        void OnElement(bool start, const wchar_t *, const wchar_t *const *, const wchar_t *text) override
        {
            // The text belongs to the end call, so the start is skipped.
            if (start)
                return;
            // Matches /config/count, because PathIs ignores case. With a format GetValue converts
            // the text to a number; with a null format it stores the text itself.
            if (PathIs(L"/CONFIG/Count"))
                GetValue(&count, text, L"%d");
            else if (PathIs(L"/config/name"))
                GetValue(&name, text, nullptr);
        }
        int count = 0;
        std::wstring name;
    } reader;
    std::string doc = "<config><count>17</count><name>x y</name></config>";
    ASSERT_TRUE(reader.ParseText(doc.data(), doc.size(), true));
    EXPECT_EQ(reader.count, 17);
    EXPECT_EQ(reader.name, L"x y");
    EXPECT_EQ(reader.GetValue(nullptr, L"1", L"%d"), 0);
}

TEST(XmlData, RawMarkupOfAnElement)
{
    class Raw : public CXMLData {
    public:
        void OnElement(bool start, const wchar_t *name, const wchar_t *const *, const wchar_t *) override
        {
            if (wcscmp(name, L"b") != 0)
                return;
            if (start) {
                // At the start call this is the offset of the element's opening bracket, 3 in the
                // document below. It is kept until the end call, when the whole element has been
                // read.
                begin = CurrentByteIndex();
                return;
            }
            // Given the name, the result includes the element's own tags; given null, only what
            // lies between them.
            GetRawMarkup(withName, L"b", begin, -1);
            GetRawMarkup(inner, nullptr, begin, -1);
        }
        long begin = -1;
        std::wstring withName, inner;
    } raw;
    std::string doc = "<a><b k=\"1\">x<c/>y</b></a>";
    ASSERT_TRUE(raw.ParseText(doc.data(), doc.size(), true));
    EXPECT_EQ(raw.withName, L"<b k=\"1\">x<c/>y</b>");
    EXPECT_EQ(raw.inner, L"x<c/>y");
    // Filled beforehand to show that a failed call empties the string.
    std::wstring out = L"x";
    EXPECT_FALSE(raw.GetRawMarkup(out, nullptr, 0, -1)); // outside a parse
    EXPECT_TRUE(out.empty());
}

TEST(XmlData, PathKeptAfterFailedParse)
{
    Recorder r;
    std::string doc = "<a><b>";
    EXPECT_FALSE(r.ParseText(doc.data(), doc.size(), true));
    // A failed parse leaves the path at the element where it broke off, until ClearPath resets it.
    EXPECT_EQ(r.Path(), L"/a/b");
    r.ClearPath();
    EXPECT_TRUE(r.Path().empty());
}

} // namespace
