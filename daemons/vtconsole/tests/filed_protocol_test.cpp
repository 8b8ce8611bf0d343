// The file daemon's protocol: requests and replies against byte vectors
// built by hand from the format's description, round trips, a table of
// hostile replies, and the action lists.
#include "daemons/vtconsole/filed_protocol.h"

#include <gtest/gtest.h>
#include <vt_test/allocation_watch.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Big-endian word and length-prefixed text, written out by hand.
std::string w(uint32_t v)
{
    // Each cast to char keeps the low eight bits, so 0x46751020 becomes the bytes 46 75 10 20. The
    // brace list builds a string of exactly four characters, zero bytes included.
    return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

// The length counts the bytes of the text without a terminator: t("me") is 00 00 00 02 6D 65, and
// an empty text is four zero bytes.
std::string t(const std::string &text)
{
    return w(uint32_t(text.size())) + text;
}

// One list element: its length, then its bytes.
std::string el(const std::string &bytes)
{
    return w(uint32_t(bytes.size())) + bytes;
}

// An action list has a fixed size on the wire: id, count and seven code slots, 36 bytes in all.
// Unused slots are zero, so {0x1} gives the id, 1, 1 and six zero words.
std::string actions_bytes(uint32_t id, std::vector<uint32_t> codes)
{
    // The count has to be taken before the resize below, which would turn it into 7.
    std::string out = w(id) + w(uint32_t(codes.size()));
    codes.resize(7, 0);
    for (uint32_t c : codes)
        out += w(c);
    return out;
}

// The pointer borrows the string's storage, so callers pass strings that outlive the call and stay
// unchanged during it.
const unsigned char *bytes(const std::string &s)
{
    return reinterpret_cast<const unsigned char *>(s.data());
}

// The result of the append is not looked at. A list holds seven codes, so callers must not ask for
// more.
pn_actions make_actions(std::vector<uint32_t> codes)
{
    pn_actions a;
    for (uint32_t c : codes)
        pn_actions_append(a, c);
    return a;
}

// The first long-form request of the process carries id 0, the next 1;
// parameters in ascending id order.
TEST(FiledProtocol, LongFormScanRequestBytes)
{
    pn_actions disinfect = make_actions({0x1});
    // Two rounds show the request id counting up by one. The ids are absolute, so a long-form
    // request made earlier in the same process, by a test placed before this one for example,
    // would shift them.
    for (uint32_t id : {0u, 1u}) {
        // The body starts with the element size 8 and the count 9, then the nine elements follow.
        // For id 0 that is 8 bytes of header, 48 for the four integers, 18 for the path, 21 for
        // the requester and 120 for the three action lists, so the length word says 215.
        std::string body = w(8) + w(9) + el(w(0x100001) + w(1)) + el(w(0x100002) + w(id)) +
                           el(w(0x100003) + w(2)) + el(w(0x100007) + w(0)) + el(w(0x200002) + t("/srv/a")) +
                           el(w(0x200003) + t("vtconsole")) + el(actions_bytes(0x400003, {0x1})) +
                           el(actions_bytes(0x400004, {0x1})) + el(actions_bytes(0x400005, {0x1}));
        std::string expected = w(0x46751020) + w(0x46750001) + w(uint32_t(body.size())) + body;
        std::string message;
        ASSERT_EQ(0, vtconsole_filed_call(FILED_SCAN, message, "/srv/a", "vtconsole", &disinfect, &disinfect,
                                          &disinfect, 2, 0));
        EXPECT_EQ(expected, message) << "request id " << id;
    }
}

TEST(FiledProtocol, ShortFormBytesAndLimits)
{
    pn_actions two = make_actions({0x1, 0x4});
    std::string message;
    ASSERT_EQ(0, vtconsole_filed_call(1, message, "/p", "me", &two, nullptr, nullptr, 7, 9));
    // The short form has no element lengths or parameter ids, so position alone gives the meaning:
    // count, codes, value, requester, path, last value. Two codes take two words here, without
    // padding to seven slots.
    EXPECT_EQ(w(0x46750020) + w(0x46750001) + w(2) + w(0x1) + w(0x4) + w(7) + t("me") + t("/p") + w(9), message);
    // The message still holds the previous request. The exact comparison below therefore also
    // shows that a call replaces the contents and does not append. Arguments that this command
    // does not write may be null.
    ASSERT_EQ(0, vtconsole_filed_call(3, message, "text", nullptr, nullptr, nullptr, nullptr, 5, 0));
    EXPECT_EQ(w(0x46750020) + w(0x46750003) + t("text") + w(5), message);

    // The path limit is inclusive: 4096 bytes pass and 4097 are refused. The terminator is not
    // counted.
    std::string path4096(4096, 'p'), path4097(4097, 'p');
    EXPECT_EQ(0, vtconsole_filed_call(2, message, path4096.c_str(), nullptr, nullptr, nullptr, nullptr, 0, 0));
    EXPECT_EQ(-1, vtconsole_filed_call(2, message, path4097.c_str(), nullptr, nullptr, nullptr, nullptr, 0, 0));
    EXPECT_EQ(-1, vtconsole_filed_call(1, message, path4097.c_str(), "me", &two, nullptr, nullptr, 0, 0));
    std::string requester201(201, 'r');
    EXPECT_EQ(-1, vtconsole_filed_call(1, message, "/p", requester201.c_str(), &two, nullptr, nullptr, 0, 0));
    // The texts are within their limits here, so it is the command number 6 that is refused.
    EXPECT_EQ(-1, vtconsole_filed_call(6, message, "/p", "me", &two, &two, &two, 0, 0));
}

// A reply with status, answer and an object-information list.
std::string verdict_body()
{
    // The object list has its own header with element size 16, where the surrounding parameter
    // list uses 8. An object is four texts in a fixed order, and an empty one still takes its
    // length word.
    std::string objinfo = w(16) + w(2) + el(t("EICAR") + t("a.zip=>x") + t("Infected") + t("Deleted")) +
                          el(t("Risk") + t("b") + t("") + t("None"));
    // The answer is a character code in a full word, so '0' travels as 48. The ids ascend because
    // the encoder writes them in that order and the decoding test compares the bytes after a round
    // trip.
    return w(8) + w(3) + el(w(0x100005) + w(1)) + el(w(0x100006) + w('0')) + el(w(0x800001) + objinfo);
}

TEST(FiledProtocol, ReplyWithListDecodes)
{
    std::string body = verdict_body();
    std::string message = w(0x46751020) + w(uint32_t(body.size())) + body;
    std::unique_ptr<filed_reply> reply;
    // Success is the number of bytes used, here the two frame words plus the body, and not 0 as
    // with the socket functions.
    ASSERT_EQ(long(message.size()), filed_decode_reply(bytes(message), message.size(), reply));
    ASSERT_TRUE(reply->has_params);
    EXPECT_EQ(1u, *pn_list_get_int(*reply->params, FILED_P_STATUS));
    EXPECT_EQ(uint32_t('0'), *pn_list_get_int(*reply->params, FILED_P_ANSWER));
    auto &list = *std::get<std::unique_ptr<pn_objinfo_list>>(pn_list_get(*reply->params, PN_LS_OBJINFO)->value);
    // The call for the next object takes only the list, so the position is remembered between
    // calls and the walk has to begin with the first object.
    const pn_objinfo *first = pn_objinfo_list_first(list);
    ASSERT_NE(nullptr, first);
    EXPECT_EQ("EICAR", first->text[0]);
    EXPECT_EQ("a.zip=>x", first->text[1]);
    EXPECT_EQ("Deleted", first->text[3]);
    const pn_objinfo *second = pn_objinfo_list_next(list);
    ASSERT_NE(nullptr, second);
    EXPECT_EQ("", second->text[2]);
    EXPECT_EQ(nullptr, pn_objinfo_list_next(list));

    // Encoding the decoded list gives the same bytes back.
    std::string again;
    ASSERT_EQ(0, pn_list_encode(*reply->params, again));
    EXPECT_EQ(body, again);
}

TEST(FiledProtocol, ReplyWithoutParametersKeepsTwoWords)
{
    std::string message = w(0x46750020) + w(5) + w(6);
    std::unique_ptr<filed_reply> reply;
    // The first word alone selects this form: 0x46750020 is followed by exactly two words and no
    // length, hence 12 bytes.
    ASSERT_EQ(12, filed_decode_reply(bytes(message), message.size(), reply));
    EXPECT_FALSE(reply->has_params);
    EXPECT_EQ(5u, reply->words[0]);
    EXPECT_EQ(6u, reply->words[1]);
    // The parameter list exists even when the reply brought none, so it can be read without a null
    // check.
    EXPECT_TRUE(reply->params->params.empty());
}

// Elements of unknown types are skipped by their stated length and kept
// without a value; longer elements than their type needs are passed over.
TEST(FiledProtocol, UnknownAndLongElementsAreSkippedByLength)
{
    // The ids are out of order on purpose. The third element is only an id with no value, and the
    // second has the extra word 99 behind its integer, which must not be taken for the start of
    // the next element.
    std::string body = w(8) + w(4) + el(w(0x400009) + w(1) + w(2) + w(3)) + el(w(0x100006) + w('1') + w(99)) +
                       el(w(0x000042)) + el(w(0x100005) + w(0));
    auto list = pn_list_decode(bytes(body), body.size());
    ASSERT_TRUE(list);
    ASSERT_EQ(4u, list->params.size());
    EXPECT_EQ(0x000042u, list->params[0].id); // ascending ids
    EXPECT_EQ(0u, *pn_list_get_int(*list, FILED_P_STATUS));
    EXPECT_EQ(uint32_t('1'), *pn_list_get_int(*list, FILED_P_ANSWER));
    EXPECT_TRUE(std::holds_alternative<std::monostate>(pn_list_get(*list, 0x400009)->value));
    std::string out;
    EXPECT_EQ(-1, pn_list_encode(*list, out)); // unknown types are not encodable
}

TEST(FiledProtocol, HostileRepliesAreRefused)
{
    // This body decodes when it is framed correctly, so a changed marker or one missing byte is
    // the sole reason for the rows built from it to fail.
    std::string good = verdict_body();
    struct Row {
        const char *what;
        // Length words are kept plausible so that the named check is the one reached. In "count
        // beyond bytes" the 12-byte body has 4 bytes left after its header, while two elements
        // need at least 8 for their length words.
        std::string message;
    } rows[] = {
        {"empty", ""},
        {"first word cut", w(0x46751020).substr(0, 3)},
        {"bad marker", w(0x46741020) + w(uint32_t(good.size())) + good},
        {"length missing", w(0x46751020)},
        {"length above 16 MiB", w(0x46751020) + w((16u << 20) + 1)},
        {"body cut", w(0x46751020) + w(uint32_t(good.size())) + good.substr(0, good.size() - 1)},
        {"words cut", w(0x46750020) + w(1)},
        {"element size 16", w(0x46751020) + w(8) + w(16) + w(0)},
        {"count beyond bytes", w(0x46751020) + w(12) + w(8) + w(2) + w(0)},
        {"huge count", w(0x46751020) + w(8) + w(8) + w(0x7FFFFFFF)},
        {"element length beyond bytes", w(0x46751020) + w(16) + w(8) + w(1) + w(100) + w(0x100005)},
        {"integer without value", w(0x46751020) + w(16) + w(8) + w(1) + w(4) + w(0x100005)},
        {"text beyond element", w(0x46751020) + w(24) + w(8) + w(1) + w(12) + w(0x200001) + w(50) + w(0)},
        {"objinfo list element size 8", w(0x46751020) + w(28) + w(8) + w(1) + w(12) + w(0x800001) + w(8) + w(0) +
                                            w(0)},
        {"objinfo text missing", w(0x46751020) + w(40) + w(8) + w(1) + w(28) + w(0x800001) + w(16) + w(1) + w(12) +
                                     w(0) + w(0) + w(0)},
        {"actions cut", w(0x46751020) + w(24) + w(8) + w(1) + w(12) + w(0x400003) + w(1) + w(1)},
    };
    for (const Row &row : rows) {
        std::unique_ptr<filed_reply> reply;
        EXPECT_EQ(-1, filed_decode_reply(bytes(row.message), row.message.size(), reply)) << row.what;
        EXPECT_FALSE(reply) << row.what;
    }
}

// A body announced at the limit but cut short costs what arrived, not the
// announced 16 MiB: read from a buffer, by the client from a socket, and by
// the daemon from a socket.
TEST(FiledProtocol, AnAnnouncedBodyIsNotAllocatedBeforeItArrives)
{
    if (!vt_test::AllocationWatch::available())
        GTEST_SKIP() << "allocations can be watched in sanitizer builds only";
    constexpr size_t kMost = 1 << 20; // well below the announced size
    // The announced length is the limit itself, because a larger one is refused at once and would
    // never reach the reading of the body. Only 8 body bytes follow.
    const std::string reply = w(0x46751020) + w(FILED_MAX_MESSAGE) + w(8) + w(1);
    const std::string request = w(FILED_LONG_FORM) + w(FILED_MARKER | FILED_SCAN) + w(FILED_MAX_MESSAGE) + w(8);
    {
        // The watch is made last, after the messages and the reply pointer exist, and the block
        // ends it before the loop sets up its own.
        std::unique_ptr<filed_reply> r;
        vt_test::AllocationWatch watch;
        EXPECT_EQ(-1, filed_decode_reply(bytes(reply), reply.size(), r));
        EXPECT_LT(watch.largest(), kMost);
    }
    for (bool client : {true, false}) {
        SCOPED_TRACE(client ? "client" : "daemon");
        const std::string &message = client ? reply : request;
        int sv[2];
        // The 16 bytes fit the socket's buffer, so the write needs no reader. Closing the writing
        // end afterwards gives the reader an end of stream, where it would otherwise wait for the
        // rest of the body.
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
        ASSERT_EQ(ssize_t(message.size()), write(sv[1], message.data(), message.size()));
        close(sv[1]);
        std::unique_ptr<filed_reply> r;
        filed_request q;
        vt_test::AllocationWatch watch;
        EXPECT_EQ(-1, client ? vtconsole_filed_recv(sv[0], r) : filed_recv_request(sv[0], q));
        EXPECT_LT(watch.largest(), kMost);
        close(sv[0]);
    }
}

TEST(FiledProtocol, SocketRoundTripBothEnds)
{
    int sv[2];
    // One thread plays both ends, sv[0] the client and sv[1] the daemon. This works because each
    // message is small enough to rest in the socket buffer until it is read.
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    pn_actions delete_only = make_actions({0x4});
    ASSERT_EQ(0, filed_send_request(sv[0], "/x/y", "vtconsole", delete_only, delete_only, delete_only, 2, 0));
    filed_request request;
    ASSERT_EQ(0, filed_recv_request(sv[1], request));
    EXPECT_EQ(1u, request.command);
    EXPECT_EQ("/x/y", std::get<std::string>(pn_list_get(*request.params, FILED_P_PATH)->value));
    EXPECT_EQ(1u, std::get<pn_actions>(pn_list_get(*request.params, PN_ST_RISKWARE_ACTIONS)->value).count);

    pn_param_list reply_list;
    pn_list_add(reply_list, FILED_P_STATUS, 0u);
    pn_list_add(reply_list, FILED_P_ANSWER, uint32_t('2'));
    auto objects = std::make_unique<pn_objinfo_list>();
    pn_objinfo_list_add(*objects, pn_objinfo_new("m", "o", "s", "a"));
    // The list takes over the object list, and the local pointer is null from here on.
    pn_list_add(reply_list, PN_LS_OBJINFO, std::move(objects));
    ASSERT_EQ(0, filed_send_reply(sv[1], reply_list));
    std::unique_ptr<filed_reply> reply;
    ASSERT_EQ(0, vtconsole_filed_recv(sv[0], reply));
    EXPECT_EQ(uint32_t('2'), *pn_list_get_int(*reply->params, FILED_P_ANSWER));

    // A connection closed before a whole reply is a failure.
    close(sv[1]);
    EXPECT_EQ(-1, vtconsole_filed_recv(sv[0], reply));
    close(sv[0]);
}

TEST(FiledProtocol, ListAddAndSetKeepTypes)
{
    pn_param_list list;
    // The upper digits of an id fix the type its value must have: 0x1 integer, 0x2 text, 0x4
    // action list, 0x8 object list. A mismatch is refused, and so is an id of the right kind with
    // an unsupported number, such as 0x400007.
    EXPECT_EQ(0, pn_list_add(list, 0x200009, std::string("text")));
    EXPECT_EQ(-1, pn_list_add(list, 0x200009, 5u));        // not a text
    EXPECT_EQ(-1, pn_list_add(list, 0x400007, pn_actions{})); // other struct subtype
    EXPECT_EQ(-1, pn_list_add(list, 0x800002, std::make_unique<pn_objinfo_list>()));
    EXPECT_EQ(-1, pn_list_add(list, 0x300001, 1u)); // unknown type
    EXPECT_EQ(0, pn_list_add(list, 0x100001, 1u));
    // Added last but found first, since an add puts the parameter at its place by id.
    EXPECT_EQ(0x100001u, list.params[0].id);
    // Setting changes a parameter that is already there. It does not add a missing id and does not
    // change the type of the stored value.
    EXPECT_EQ(0, pn_list_set(list, 0x100001, 8u));
    EXPECT_EQ(8u, *pn_list_get_int(list, 0x100001));
    EXPECT_EQ(-1, pn_list_set(list, 0x100002, 8u));
    EXPECT_EQ(-1, pn_list_set(list, 0x100001, std::string("x")));
}

TEST(FiledProtocol, ActionTexts)
{
    struct Row {
        const char *text;
        // Parsing ends after "ignore" or "delete", so "ignore,deny" gives only 0x10 and
        // "delete,disinfect" only 0x4. "none" and empty names add nothing and parsing goes on, and
        // from eight names the first seven codes are kept.
        std::vector<uint32_t> codes;
    } rows[] = {
        {"Disinfect,deny,ignore", {0x1, 0x8, 0x10}},
        {"none,delete", {0x4}},
        {"ignore,deny", {0x10}},
        {"disinfect,move-to-quarantine,delete", {0x1, 0x40, 0x4}},
        {"delete,disinfect", {0x4}},
        {"disinfected,DELETE", {0x1, 0x4}}, // a full name followed by more still names it
        {"disinf,del", {}},                 // shortened names name nothing
        {"", {}},
        {"deny,deny,deny,deny,deny,deny,deny,deny", {0x8, 0x8, 0x8, 0x8, 0x8, 0x8, 0x8}},
        {"copy-to-quarantine,,move-to-quarantine", {0x20, 0x40}},
    };
    for (const Row &row : rows) {
        pn_actions a;
        pn_actions_parse(row.text, a);
        EXPECT_EQ(std::vector<uint32_t>(a.codes, a.codes + a.count), row.codes) << row.text;
    }
    EXPECT_EQ("disinfect,move-to-quarantine,delete", pn_actions_format(make_actions({0x1, 0x40, 0x4})));
    EXPECT_EQ("", pn_actions_format(pn_actions{}));
    // Equal codes are not merged, so seven times the same code fills the list and the eighth
    // append fails.
    pn_actions full = make_actions({1, 1, 1, 1, 1, 1, 1});
    EXPECT_EQ(7u, full.count);
    EXPECT_EQ(-1, pn_actions_append(full, 4));
}

} // namespace
