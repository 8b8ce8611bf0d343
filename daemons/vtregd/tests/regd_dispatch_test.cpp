// The daemon's execution of each request type on its tree (sockets only where
// notifications need them).
#include "daemons/vtregd/regd.h"

#include "core/registry/xreg_owners.h"
#include "core/settings_store/xs_owner.h"

#include <vt_test/poll.h>
#include <vt_test/temp_install.h>
#include <vt_test/time_factor.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Req = vt::xreg_request_ptr;

// Executes registry requests against a settings tree in memory and checks the result codes, the
// reply fields and what the tree holds afterwards. The fixture's tests share one tree per test and
// reach it through run(), set() and get(), which hand regd_dispatch() a null server and
// connection. A request object becomes its own reply, so each helper returns the same object it
// sent. The tests after the fixture's check path matching, saving and argument parsing on their
// own, and the last runs a real server on a second thread, because a stalled watcher needs a
// socket that can fill up.
class Dispatch : public ::testing::Test {
protected:
    // Built anew for each test, so every test of the fixture starts from an empty tree.
    vt::xs_store_ptr tree{xs_alloc()};

    // `fill` sets the body before the request is serialized. It is a plain function pointer, so a
    // lambda passed here cannot capture; a test that needs run-time data builds its own request,
    // as set() does. The caller owns the returned reply.
    Req run(const char *path, uint32_t type, void (*fill)(xreg_request *) = nullptr)
    {
        xreg_request *r = nullptr;
        EXPECT_EQ(0, libxreg_request_create(path, type, &r));
        if (fill)
            fill(r);
        // Through the wire form, as the daemon receives it.
        unsigned char *bytes = nullptr;
        uint32_t n = 0;
        EXPECT_EQ(0, libxreg_req_serialize(r, &bytes, &n));
        libxreg_req_free(r);
        EXPECT_EQ(0, libxreg_req_from_buff(&r, bytes, n));
        free(bytes);
        EXPECT_EQ(0, libxreg_req_unserialize(r, nullptr, 0));
        EXPECT_EQ(0, regd_dispatch(tree.get(), r, nullptr, nullptr));
        // Dispatch answers in place: the type stays and only gains the reply bit.
        EXPECT_EQ(type | XREG_REPLY_BIT, r->type);
        return Req(r);
    }
    // Skips the wire form, unlike run(), so text that is not UTF-8 comes to dispatch just as the
    // test wrote it.
    Req set(const char *path, const char *text)
    {
        xreg_request *r = nullptr;
        libxreg_request_create(path, XRRT_SETKEY, &r);
        libxreg_request_spec_setkey_string(r, text);
        EXPECT_EQ(0, regd_dispatch(tree.get(), r, nullptr, nullptr));
        return Req(r);
    }
    // A failure comes back as its code in angle brackets, such as "<-3>" for a missing key, so one
    // comparison covers both outcomes. The size in the reply counts the terminating NUL, hence the
    // minus one: "v" has size 2, an empty value size 1.
    std::string get(const char *path)
    {
        Req r = run(path, XRRT_GETKEY);
        if (r->result != 0)
            return "<" + std::to_string(r->result) + ">";
        return std::string(r->body3.value, r->body2.value_size - 1);
    }
};

TEST_F(Dispatch, SetCreatesAncestorsAndGetReadsThem)
{
    EXPECT_EQ(0, set("/A/B/C", "v")->result);
    Req a = run("/a", XRRT_GETKEY);
    EXPECT_EQ(0, a->result);
    EXPECT_EQ(XRKT_STRING, a->body1.value_type);
    // "/A" was made only as an ancestor, so it holds an empty string: the single byte is its NUL.
    EXPECT_EQ(1u, a->body2.value_size);
    // Doubled slashes, a trailing slash and the other letter case all lead to "/A/B/C".
    EXPECT_EQ("v", get("//a//b/c/"));
    EXPECT_EQ("<-3>", get("/A/X"));
    EXPECT_EQ(-21, set("/A/B/C", "bad\xC0")->result);
    EXPECT_EQ("v", get("/A/B/C"));
    EXPECT_EQ(-11, set(("/A/" + std::string(1025, 'n')).c_str(), "x")->result);

    // The value starts with a zero byte, so code that treated it as a C string would lose it all.
    Req blob = run("/A/Bin", XRRT_SETKEY, [](xreg_request *r) { libxreg_request_spec_setkey_blob(r, "\0\1", 2); });
    EXPECT_EQ(0, blob->result);
    Req b = run("/A/Bin", XRRT_GETKEY);
    EXPECT_EQ(XRKT_BLOB, b->body1.value_type);
    EXPECT_EQ(0, memcmp("\0\1", b->body3.value, 2));
}

TEST_F(Dispatch, EnumStatAndDelete)
{
    set("/K/one", "1");
    set("/K/two", "22");
    Req e = run("/K", XRRT_ENUMKEY);
    ASSERT_EQ(0, e->result);
    ASSERT_EQ(2u, e->body2.entry_count);
    // Entries come in the order the keys were made. Their sizes leave out the NUL that a GETKEY
    // reply counts: "22" is 2 here.
    EXPECT_STREQ("one", e->body1.entries[0].name);
    EXPECT_EQ(2u, e->body1.entries[1].value_size);
    EXPECT_EQ(-3, run("/none", XRRT_ENUMKEY)->result);

    Req s = run("/k/TWO", XRRT_STAT);
    ASSERT_EQ(0, s->result);
    // The reply carries the name as stored, not as the request spelled it.
    EXPECT_STREQ("two", s->body1.key_name);
    EXPECT_EQ(XRKT_STRING, s->body2.value_type);
    EXPECT_EQ(2u, s->body3.value_size);
    EXPECT_EQ(0u, s->body4.link_flag);

    EXPECT_EQ(0, run("/K/one", XRRT_DELKEY)->result);
    EXPECT_EQ(-3, run("/K/one", XRRT_DELKEY)->result);
    // Deleting the root removes what is below it, but the root itself remains: it can still be
    // listed, with no entries, and reads as an empty string.
    EXPECT_EQ(0, run("/", XRRT_DELKEY)->result);
    Req root = run("/", XRRT_ENUMKEY);
    EXPECT_EQ(0, root->result);
    EXPECT_EQ(0u, root->body2.entry_count);
    EXPECT_EQ("", get(""));
}

// The file size a change would give is counted from the keys it touches: a
// rewritten key replaces its share, and keys that exist grow only as far as
// the store would load the file again.
TEST_F(Dispatch, SizeLimitCountsRewrittenKeysOnce)
{
    // Taken before the first change, since later requests only adjust this total by the keys they
    // touch.
    regd_count_tree(tree.get());
    std::string big(10u << 20, '\x01'); // more than 15 MB in the file
    // Captures the tree and the data, so it cannot be a `fill` for run(). The temporary owner
    // frees the reply once its result has been read.
    auto set_blob = [&](const std::string &path, size_t n) {
        xreg_request *r = nullptr;
        libxreg_request_create(path.c_str(), XRRT_SETKEY, &r);
        libxreg_request_spec_setkey_blob(r, big.data(), static_cast<uint32_t>(n));
        EXPECT_EQ(0, regd_dispatch(tree.get(), r, nullptr, nullptr));
        return Req(r)->result;
    };
    // Were the old share not taken off, eight rewrites would add up to eight blobs, more than the
    // seven (this one and Grow0 to Grow5) that the last growth below is refused for.
    for (int i = 0; i < 8; i++)
        ASSERT_EQ(0, set_blob("/K/Same", big.size())) << "rewrite " << i;
    std::vector<int> grown;
    for (int i = 0; i < 6; i++) {
        std::string path = "/K/Grow" + std::to_string(i);
        // Made with one byte first, so the large write grows an existing key instead of adding
        // one.
        ASSERT_EQ(0, set_blob(path, 1));
        grown.push_back(set_blob(path, big.size()));
    }
    EXPECT_EQ(0, grown.front());
    EXPECT_EQ(-6, grown.back()) << "the file would pass what the store loads";
    // Read backwards, the results must ascend, as in -6, -6, 0, 0. A success after a refusal would
    // break that order.
    EXPECT_TRUE(std::is_sorted(grown.rbegin(), grown.rend())) << "refused from the first that does not fit";
    Req refused = run("/K/Grow5", XRRT_GETKEY);
    // The one-byte blob plus the extra byte that GETKEY counts.
    EXPECT_EQ(2u, refused->body2.value_size) << "a refused change leaves the key as it was";
}

// A string that is not UTF-8 is refused, and the refusal changes nothing:
// a new key (nor its parents) is not created, an existing one keeps its value.
TEST_F(Dispatch, ARefusedStringCreatesAndChangesNothing)
{
    set("/Old", "kept");
    // 0xC3 opens a two-byte sequence, and 0x28 is no continuation byte.
    const char *bad = "\xC3\x28";
    EXPECT_EQ(XREG_EUTF8, set("/New/Key", bad)->result);
    // Looks at the parent, not the key: the text must be checked before any ancestor is made.
    EXPECT_EQ("<" + std::to_string(XREG_ENOKEY) + ">", get("/New"));
    EXPECT_EQ(XREG_EUTF8, set("/Old", bad)->result);
    EXPECT_EQ("kept", get("/Old"));
}

// ADDKEY succeeds whether or not the key exists. A new key gets its parents and an empty value; an
// existing one is left alone.
TEST_F(Dispatch, AddKeyKeepsAnExistingValue)
{
    set("/K", "keep");
    EXPECT_EQ(0, run("/K", XRRT_ADDKEY)->result);
    EXPECT_EQ("keep", get("/K"));
    EXPECT_EQ(0, run("/New/Key", XRRT_ADDKEY)->result);
    EXPECT_EQ("", get("/new/key"));
}

// Two failures are kept apart: -3 when the key is missing, -19 when it exists but has no link. The
// order matters, because the refused "../k.xml" comes after "k.xml" was set, and READLINK then
// shows that the refusal left the earlier link in place.
TEST_F(Dispatch, Links)
{
    set("/K", "");
    EXPECT_EQ(-19, run("/K", XRRT_READLINK)->result);
    EXPECT_EQ(-19, run("/K", XRRT_UNSETLINK)->result);
    EXPECT_EQ(-3, run("/none", XRRT_READLINK)->result);
    EXPECT_EQ(-3, run("/none", XRRT_UNSETLINK)->result);
    EXPECT_EQ(-3, run("/none", XRRT_SETLINK, [](xreg_request *r) { r->body1.link_target = strdup("x.xml"); })->result);
    EXPECT_EQ(0, run("/K", XRRT_SETLINK, [](xreg_request *r) { r->body1.link_target = strdup("k.xml"); })->result);
    EXPECT_EQ(-11, run("/K", XRRT_SETLINK, [](xreg_request *r) { r->body1.link_target = strdup("../k.xml"); })->result);
    Req l = run("/K", XRRT_READLINK);
    ASSERT_EQ(0, l->result);
    EXPECT_STREQ("k.xml", l->body1.link_target);
    EXPECT_EQ(1u, run("/K", XRRT_STAT)->body4.link_flag);
    EXPECT_EQ(0, run("/K", XRRT_UNSETLINK)->result);
    EXPECT_EQ(-19, run("/K", XRRT_READLINK)->result);
}

// "." and ".." name no key, in any request: each is refused as an invalid
// name, and nothing is made, changed or removed. Slashes in a row name no
// empty key: they are one.
TEST_F(Dispatch, DotNamesAreNoKeysInAnyRequest)
{
    set("/VTUX/K", "v");
    const uint32_t types[] = {XRRT_GETKEY, XRRT_ENUMKEY, XRRT_STAT,      XRRT_SETKEY,     XRRT_DELKEY,
                              XRRT_ADDKEY, XRRT_SETLINK, XRRT_UNSETLINK, XRRT_READLINK, XRRT_PLACENOTIFY};
    const char *const paths[] = {"/VTUX/./K", "/VTUX/../VTUX/K", "/VTUX/K/.", "/VTUX/K/..", "/./VTUX", ".."};
    for (uint32_t type : types) {
        for (const char *path : paths) {
            SCOPED_TRACE(std::string(path) + " type " + std::to_string(type));
            // Without a capture the lambda cannot see the loop's type, so it reads it from the
            // request, and gives a body to the two types that would otherwise have nothing to
            // write.
            Req r = run(path, type, [](xreg_request *q) {
                if ((q->type & ~XREG_REPLY_BIT) == XRRT_SETKEY)
                    libxreg_request_spec_setkey_string(q, "changed");
                if ((q->type & ~XREG_REPLY_BIT) == XRRT_SETLINK)
                    q->body1.link_target = strdup("k.xml");
            });
            EXPECT_EQ(XREG_EINVAL, r->result);
        }
    }
    // One tree went through all sixty combinations, so a single change by any of them would show
    // here.
    EXPECT_EQ("v", get("/VTUX/K"));
    Req listed = run("/VTUX", XRRT_ENUMKEY);
    ASSERT_EQ(0, listed->result);
    ASSERT_EQ(1u, listed->body2.entry_count);
    EXPECT_STREQ("K", listed->body1.entries[0].name);
    EXPECT_EQ(XREG_ENOLINK, run("/VTUX/K", XRRT_READLINK)->result) << "no link was set";

    EXPECT_EQ(0, set("/VTUX//New//", "n")->result);
    listed = run("/VTUX", XRRT_ENUMKEY);
    ASSERT_EQ(0, listed->result);
    // Two entries, not three: the doubled slash made no key with an empty name between them.
    ASSERT_EQ(2u, listed->body2.entry_count);
    EXPECT_STREQ("New", listed->body1.entries[1].name);
}

TEST_F(Dispatch, UnservedTypes)
{
    set("/K", "");
    EXPECT_EQ(-10, run("/K", XRRT_CANCELNOTIFY)->result);
    EXPECT_EQ(-3, run("/none", XRRT_PLACENOTIFY)->result);
}

// A false return tells the caller to send nothing; the serving loop of the last test then destroys
// the request.
TEST_F(Dispatch, UndecodableRequestsGetNoReply)
{
    std::vector<unsigned char> reply;
    const unsigned char junk[] = {1, 2, 3};
    EXPECT_FALSE(regd_handle_payload(tree.get(), junk, sizeof junk, nullptr, nullptr, &reply));
    EXPECT_TRUE(reply.empty());
}

// A prefix matches only up to the end of a name, so "/temporary" is not below "/temp", while an
// empty prefix matches any path. The two non-ASCII names differ in one byte, 0x84 against 0xA4,
// which is just the 0x20 bit that separates ASCII cases; folding every byte that way would wrongly
// match them.
TEST(RegdPaths, AtOrBelowFoldsAsciiLettersOnly)
{
    struct Case {
        const char *path;
        const char *prefix;
        bool below;
    } cases[] = {
        {"/temp", "/temp", true},          {"/TEMP/UpdateSettings", "/temp", true},
        {"/Temp/", "/temp", true},         {"/temporary", "/temp", false},
        {"/tem", "/temp", false},          {"", "/temp", false},
        {"/x/temp", "/temp", false},       {"/vtux/uid", "/VTUX/Uid", true},
        {"/VTUX/Uids", "/VTUX/Uid", false}, {"/\xC3\x84", "/\xC3\xA4", false},
        {"/VTUX", "", true},               {"", "", true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.below, regd_at_or_below(c.path, c.prefix)) << c.path << " " << c.prefix;
}

TEST(RegdSave, TempIsNeverSaved)
{
    vt::xs_store_ptr tree(xs_alloc());
    xs_set_string(tree.get(), "/temp/UpdateSettings/vtlogd", "1");
    xs_set_string(tree.get(), "/VTUX/Keep", "k");
    xs_set_string(tree.get(), "/VTUX/Last", "l");
    char dir[] = "/tmp/vt-regd-save-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    std::string file = std::string(dir) + "/vtsettings.xml";
    ASSERT_EQ(0, regd_save_tree(tree.get(), file.c_str(), nullptr));
    vt::xs_store_ptr back(xs_alloc());
    ASSERT_EQ(0, xs_load_from_file(back.get(), file.c_str(), 1));
    xmlnode *n = nullptr;
    EXPECT_EQ(-3, xs_path_get(back.get(), "/temp", &n));
    EXPECT_EQ(0, xs_path_get(back.get(), "/VTUX/Keep", &n));
    EXPECT_EQ(0, xs_path_get(tree.get(), "/temp/UpdateSettings/vtlogd", &n)) << "kept in memory";
    unlink(file.c_str());
    rmdir(dir);
}

// Both spellings of the option are taken out, and their files keep the order given. "-cx" and a
// bare "--config" are not this option and pass through untouched, whereas "-c" at the end and
// "--config=" lack a file and fail the parse.
TEST(RegdArgs, ConfigOptions)
{
    struct Case {
        std::vector<const char *> argv;
        bool ok;
        std::vector<std::string> files;
        std::vector<std::string> rest;
    } cases[] = {
        {{"vtregd", "-c", "a.xml", "--config=b.xml", "-s"}, true, {"a.xml", "b.xml"}, {"vtregd", "-s"}},
        {{"vtregd", "-cx", "--config", "-d"}, true, {}, {"vtregd", "-cx", "--config", "-d"}},
        {{"vtregd", "-c"}, false, {}, {}},
        {{"vtregd", "--config="}, false, {}, {}},
    };
    for (auto &c : cases) {
        std::vector<char *> args;
        std::vector<std::string> files;
        bool ok = regd_parse_config_args(static_cast<int>(c.argv.size()), const_cast<char **>(c.argv.data()), &args, &files);
        EXPECT_EQ(c.ok, ok);
        if (!ok)
            continue;
        EXPECT_EQ(c.files, files);
        // The list ends with a null pointer, as argv does, and a string cannot be built from that.
        std::vector<std::string> rest(args.begin(), args.end() - 1);
        EXPECT_EQ(c.rest, rest);
        EXPECT_EQ(nullptr, args.back());
    }
}

// A watcher that stops reading gets its notifications through an outbox.
// When sending the next one first empties the outbox and then stalls again,
// the placement must still be listed for the flusher only once: dropping it
// later (the watcher went away) must leave nothing that points at it.
TEST(RegdNotify, AStalledWatcherIsListedOnceForTheFlusher)
{
    vt_test::TempInstall install;
    lipc_handle *server = nullptr;
    ASSERT_EQ(VT_OK, LIPC_server_init(&server, "vtregd"));
    // Set before the server starts, so that no connection can close unnoticed.
    lipc_ctl(server, LIPC_CTL_CLOSED_CALLBACK, regd_request_gone);
    ASSERT_EQ(VT_OK, LIPC_server_start(server));
    vt::xs_store_ptr tree(xs_alloc());
    xs_set_string(tree.get(), "/K", "");
    regd_count_tree(tree.get());
    std::atomic<bool> stop{false};
    // Answers the watcher's requests until `stop` is set; the 50 ms limit on receiving lets it see
    // the flag soon.
    std::thread serve([&] {
        while (!stop) {
            lipc_connection *c = nullptr;
            void *payload = nullptr;
            uint32_t length = 0;
            if (LIPC_server_recv_request(server, &c, nullptr, nullptr, &payload, &length, 50) != VT_OK)
                continue;
            std::vector<unsigned char> reply;
            // The connection stays open only if a reply was made, was sent, and a placement now
            // lives on it. In every other case it is destroyed below.
            if (regd_handle_payload(tree.get(), payload, length, server, c, &reply) &&
                LIPC_server_send_request_reply(server, c, nullptr, reply.data(),
                                               static_cast<uint32_t>(reply.size()),
                                               vt_test::scaled_ms(5000)) == VT_OK &&
                regd_holds_placement(server, c))
                continue;
            LIPC_server_destroy_request(server, c);
        }
    });
    ASSERT_EQ(0, libxreg_init());
    xreg_notify_handle watch = nullptr;
    ASSERT_EQ(0, xreg_notify_place("/K", XRNT_KEYONLY | XRNT_WITHVALUE, &watch));
    // Dispatches on this thread with the real server, so the change itself sends the watcher's
    // notification.
    auto set_blob = [&](size_t size) {
        std::vector<unsigned char> bytes(size, 'v');
        xreg_request *r = nullptr;
        libxreg_request_create("/K", XRRT_SETKEY, &r);
        libxreg_request_spec_setkey_blob(r, bytes.data(), static_cast<uint32_t>(bytes.size()));
        EXPECT_EQ(0, regd_dispatch(tree.get(), r, server, nullptr));
        EXPECT_EQ(0, r->result);
        libxreg_req_free(r);
    };
    // Fill the watcher's socket until a notification waits in its outbox.
    bool waiting = false;
    // At most 200 values of 16 KiB, about 3 MiB, so the test fails instead of looping forever if
    // the socket never fills.
    for (int i = 0; i < 200 && !waiting; i++) {
        set_blob(16 * 1024);
        waiting = regd_flush_outboxes();
    }
    ASSERT_TRUE(waiting);
    // The watcher takes what its socket holds; the next notification then
    // empties the outbox and stalls on its own (it is larger than a socket
    // buffer).
    while (xreg_notify_wait(watch, 50, nullptr, nullptr, nullptr, nullptr) == 0) {
    }
    // Nothing may flush between the reading above and this change: a flush could empty the outbox
    // and unlist the placement, and this stall would then be a first listing, not a second.
    set_blob(4 * 1024 * 1024);
    // The watcher goes away: its placement is dropped by the next flush.
    xreg_notify_cancel(watch);
    // Polled because the server learns of the closed connection in its own time.
    EXPECT_TRUE(vt_test::poll_until([] { return !regd_flush_outboxes(); }));
    // The thread uses the server and the tree, so it must have ended before the server is stopped
    // and released.
    stop = true;
    serve.join();
    libxreg_uninit();
    LIPC_server_stop(server);
    LIPC_server_uninit(server);
}

} // namespace
