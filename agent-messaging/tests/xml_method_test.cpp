/*
 * Checks how a CXMLMethod turns its parameters into XML and back. A CVariant constructed with a
 * name and a method is bound to it: on a method to be sent it supplies a parameter for
 * XmlEncode(), and on a received one it takes the parameter of that name out. Bound variants must
 * therefore be alive when the method is encoded. The documents to be read pass through DecodeBody
 * and a messaging system that knows the type.
 */
#include "agent-messaging/tests/memory_connection.h"

#include <agentmsg/msg_exceptions.h>
#include <agentmsg/xml_method.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

using msg_test::DecodeBody;

namespace {

class Methods : public ::testing::Test {
protected:
    // Without this registration the system would have no factory for the type and could not create
    // a method.
    void SetUp() override { system_.RegisterObject(CXMLMethod::m_szObjectUid, &CXMLMethod::CreateObject); }

    // The received method of a document.
    std::unique_ptr<CXMLMethod> Read(const std::string &xml)
    {
        auto body = DecodeBody(system_, CXMLMethod::m_szObjectUid, xml);
        auto *method = dynamic_cast<CXMLMethod *>(body.get());
        EXPECT_NE(method, nullptr);
        // Ownership moves to the returned pointer; without the release both would delete the same
        // object.
        body.release();
        return std::unique_ptr<CXMLMethod>(method);
    }

    msgsys::CMessagingSystem system_;
};

TEST_F(Methods, IdentifyWritesItsParametersInNameOrder)
{
    CXMLMethod method(10003);
    // Bound as macs and then hwid, but the XML lists hwid first, so the order of binding has no
    // effect.
    CVariant macs(L"macs", &method);
    CVariant hwid(L"hwid", &method);
    macs.SetString(L"00:11:22:33:44:55;66:77:88:99:aa:bb");
    hwid.SetString(L"a<b&c>d\"");
    // In element text only <, > and & become entities; the double quote stays as it is.
    EXPECT_STREQ(method.XmlEncode(), "<method id=\"10003\">\n"
                                     "<param name=\"hwid\" type=\"string\">a&lt;b&amp;c&gt;d\"</param>\n"
                                     "<param name=\"macs\" type=\"string\">00:11:22:33:44:55;66:77:88:99:aa:bb</param>\n"
                                     "</method>");

    auto received = Read(method.XmlEncode());
    EXPECT_EQ(received->GetId(), 10003);
    // Binding to a received method fills the variant at once, with the entities already turned
    // back into characters.
    CVariant back(L"hwid", received.get());
    EXPECT_STREQ(back.GetString(), L"a<b&c>d\"");
    CVariant again(L"hwid", received.get());
    EXPECT_EQ(again.GetType(), VARIANT_NONE); // a parameter is taken out once
    EXPECT_STREQ(received->XmlEncode(), "");
}

TEST_F(Methods, EveryTypeWritesItsNameAndText)
{
    CXMLMethod method(-5);
    // The variant "a" is never given a value and is still written, with type none and empty text.
    CVariant none(L"a", &method), i8(L"b", &method), u64(L"c", &method), f(L"d", &method), date(L"e", &method),
        bin(L"f", &method);
    i8.SetInt8(-3);
    // The largest unsigned 64-bit value, 2^64 - 1, would come out wrong if it passed through a
    // signed type or a double.
    u64.SetUInt64(18446744073709551615ull);
    // 0.25 has an exact binary form, so the expected text does not depend on rounding.
    f.SetFloat(0.25f);
    date.SetDate(VARIANT_DATE{9, 7, 2011});
    unsigned char bytes[] = {'h', 'i'};
    // Two bytes become three base64 digits and one "=" that fills the group of four.
    bin.SetBinary(VARIANT_BINARY{2, bytes});
    EXPECT_STREQ(method.XmlEncode(), "<method id=\"-5\">\n"
                                     "<param name=\"a\" type=\"none\"></param>\n"
                                     "<param name=\"b\" type=\"int8\">-3</param>\n"
                                     "<param name=\"c\" type=\"uint64\">18446744073709551615</param>\n"
                                     "<param name=\"d\" type=\"float\">0.25</param>\n"
                                     "<param name=\"e\" type=\"date\">09-07-2011</param>\n"
                                     "<param name=\"f\" type=\"binary\">aGk=</param>\n"
                                     "</method>");
}

TEST_F(Methods, ReadingComparesNamesWithoutCaseAndTypesExactly)
{
    // An id that is not a number reads as 0, while a root of another name leaves -1. An unknown or
    // absent type gives VARIANT_NONE with the value 0. A param inside an unknown element still
    // counts as a parameter of the method.
    struct {
        const char *xml;
        int id;
        int type;
        int value;
    } cases[] = {
        {"<METHOD ID=\"10004\"><PARAM NAME=\"result\" TYPE=\"int32\">1</PARAM></METHOD>", 10004, VARIANT_INT32, 1},
        {"<method id=\"10004\"><param name=\"result\" type=\"INT32\">1</param></method>", 10004, VARIANT_NONE, 0},
        {"<method id=\"x\"><param name=\"result\" type=\"int32\"> 5 </param></method>", 0, VARIANT_INT32, 5},
        {"<method id=\"7\"><param name=\"result\">1</param></method>", 7, VARIANT_NONE, 0},
        {"<other><param name=\"result\" type=\"int32\">1</param></other>", -1, VARIANT_NONE, 0},
        {"<method id=\"9\"><x><param name=\"result\" type=\"int32\">3</param></x>text</method>", 9, VARIANT_INT32, 3},
        {"<method id=\"9\"><param name=\"result\" type=\"int32\">3</param>"
         "<param name=\"result\" type=\"int32\">4</param></method>",
         9, VARIANT_INT32, 3}, // the first of a name stays
    };
    for (const auto &c : cases) {
        auto method = Read(c.xml);
        EXPECT_EQ(method->GetId(), c.id) << c.xml;
        CVariant result(L"result", method.get());
        EXPECT_EQ(result.GetType(), c.type) << c.xml;
        EXPECT_EQ(result.GetInt(), c.value) << c.xml;
    }

    // A string keeps its surrounding blanks, whereas the int32 " 5 " above is read as 5.
    auto spaced = Read("<method id=\"1\"><param name=\"s\" type=\"string\"> 5 </param></method>");
    CVariant s(L"s", spaced.get());
    EXPECT_STREQ(s.GetString(), L" 5 ");
}

TEST_F(Methods, StructsNestAndReadBackInDocumentOrder)
{
    // Built from the inside out: each list is complete before it is set as the value of the next
    // level.
    std::list<CVariant> inner;
    inner.emplace_back(L"z").SetString(L"deep");
    std::list<CVariant> outer;
    outer.emplace_back(L"n").SetInt32(42);
    outer.emplace_back(L"inner").SetStruct(inner);
    CXMLMethod method(9801);
    CVariant s(L"s", &method);
    s.SetStruct(outer);
    EXPECT_STREQ(method.XmlEncode(), "<method id=\"9801\">\n"
                                     "<param name=\"s\" type=\"struct\">\n"
                                     "<param name=\"n\" type=\"int32\">42</param>\n"
                                     "<param name=\"inner\" type=\"struct\">\n"
                                     "<param name=\"z\" type=\"string\">deep</param>\n"
                                     "</param>\n"
                                     "</param>\n"
                                     "</method>");

    auto received = Read(method.XmlEncode());
    // Only "s" counts, as nested members are not parameters of the method. The check has to come
    // before the binding below, which takes "s" out.
    EXPECT_EQ(received->Parameters().size(), 1u);
    CVariant back(L"s", received.get());
    ASSERT_EQ(back.GetType(), VARIANT_STRUCT);
    const auto &members = back.GetStruct();
    ASSERT_EQ(members.size(), 2u);
    // GetStruct() gives read-only access to its members, and the cast allows getters that are not
    // const.
    auto &n = const_cast<CVariant &>(members.front());
    auto &in = const_cast<CVariant &>(members.back());
    EXPECT_STREQ(n.GetName(), L"n");
    EXPECT_EQ(n.GetInt(), 42);
    ASSERT_EQ(in.GetType(), VARIANT_STRUCT);
    EXPECT_STREQ(const_cast<CVariant &>(in.GetStruct().front()).GetString(), L"deep");
}

TEST_F(Methods, AParamWithoutNameLeavesItsStructAlone)
{
    // The param without a name is dropped together with the one inside it. Its end tag must not
    // close "s": "b" still becomes the second member, and "after" belongs to the method.
    auto method = Read("<method id=\"1\"><param name=\"s\" type=\"struct\">"
                       "<param name=\"a\" type=\"int32\">1</param>"
                       "<param type=\"int32\">2<param name=\"lost\" type=\"int32\">3</param></param>"
                       "<param name=\"b\" type=\"int32\">4</param>"
                       "</param><param name=\"after\" type=\"int32\">5</param></method>");
    CVariant s(L"s", method.get());
    ASSERT_EQ(s.GetType(), VARIANT_STRUCT);
    ASSERT_EQ(s.GetStruct().size(), 2u);
    EXPECT_STREQ(s.GetStruct().front().GetName(), L"a");
    EXPECT_STREQ(s.GetStruct().back().GetName(), L"b");
    CVariant after(L"after", method.get());
    EXPECT_EQ(after.GetInt(), 5);
    CVariant lost(L"lost", method.get());
    EXPECT_EQ(lost.GetType(), VARIANT_NONE);
}

TEST_F(Methods, ABoundVariantDestroyedBeforeSendingIsNotWritten)
{
    CXMLMethod method(1);
    CVariant kept(L"kept", &method);
    kept.SetInt32(1);
    {
        // Both variants of this block end before XmlEncode(). "gone" disappears with its variant,
        // but the end of the duplicate must not remove the outer binding of the same name, so
        // "kept" is still written with 1.
        CVariant gone(L"gone", &method);
        gone.SetInt32(2);
        CVariant duplicate(L"kept", &method); // the first binding of a name stays
        duplicate.SetInt32(3);
    }
    EXPECT_STREQ(method.XmlEncode(), "<method id=\"1\">\n<param name=\"kept\" type=\"int32\">1</param>\n</method>");
}

} // namespace
