// Restoring items as files, resending them over SMTP and exporting mails.
#include "protection/quarantine/quar_internal.h"
#include "protection/quarantine/tests/quar_fixture.h"

#include <vt_test/smtp_server.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

using namespace quar_test;

namespace {

// Adds a file with a sender and recipients, which make the item a mail. Without both it counts as
// a plain file: it is restored under its original path instead of as .eml, and it can't be resent.
core_error_code add_mail(libquar2_qdir *q, const std::string &path, const char *from, const char *to,
                         uint32_t flags = 0)
{
    lq_filedata *md = lq_filedata_create();
    if (from)
        lq_filedata_add_param(md, QPN_SZ_MAILFROM, from);
    if (to)
        lq_filedata_add_param(md, QPN_SZ_RCPTTO, to);
    core_error_code rc = libquar2_add_file(q, path.c_str(), md, flags);
    lq_filedata_destroy(md);
    return rc;
}

// Where record_after() puts its copies; the callback has no context argument, so the fixture
// points this at its own vector before each test.
std::vector<lq_restore_status> *g_after;
void record_after(lq_restore_status *s)
{
    lq_restore_status copy = *s;
    // The two pointers are cleared so that no test follows them after the callback has returned.
    // The tests use only `failed` and `message` from the copy.
    copy.path = copy.destination = nullptr;
    g_after->push_back(copy);
}

// Opens an empty "deferred" for each test, so the first item added has id 1 and slot 4. `target`
// is only a path here: the folder does not exist until a restore or a test makes it.
class Restore : public ::testing::Test {
protected:
    QuarEnv env;
    libquar2_qdir *q = nullptr;
    std::string target;
    std::vector<lq_restore_status> after;
    void SetUp() override
    {
        q = env.open();
        target = env.inst.path("restored");
        g_after = &after;
    }
};

// A mail is written as "<quarantine>_<id>.eml", with its bytes unchanged. VTQ_JUST_COPY is what
// keeps the item.
TEST_F(Restore, MailAsFileKeepsTheItem)
{
    ASSERT_EQ(VT_OK, add_mail(q, env.file("in/m", "Subject: hi\n\nbody\n"), "a@b", "c@d"));
    uint64_t one = 1;
    ASSERT_EQ(VT_OK, libquar2_restore(q, target.c_str(), VTQ_SELECT_UNIQUE_ID, &one, VTQ_FILE | VTQ_JUST_COPY,
                                      nullptr, record_after));
    EXPECT_EQ("Subject: hi\n\nbody\n", read_file(target + "/deferred_1.eml"));
    ASSERT_EQ(1u, after.size());
    EXPECT_EQ(0, after[0].failed);
    EXPECT_EQ(1u, list_items(q).size());
    // The call has to say where the items go: with neither VTQ_FILE nor VTQ_SMTP it is refused as
    // invalid.
    EXPECT_EQ(VT_EINVAL, libquar2_restore(q, target.c_str(), VTQ_SELECT_UNIQUE_ID, &one, VTQ_JUST_COPY, nullptr,
                                          nullptr));
}

// A plain file is put below the target under its whole original path, folders included. Without
// VTQ_JUST_COPY the item then leaves the index, and its file leaves the quarantine folder.
TEST_F(Restore, FileGoesBelowTheTargetUnderItsOriginalPathAndLeaves)
{
    std::string src = env.file("in/srv/share/a.doc", "document");
    ASSERT_EQ(VT_OK, add_mail(q, src, nullptr, nullptr));
    ASSERT_EQ(VT_OK, libquar2_restore(q, target.c_str(), QPN_SZ_OFNAME, "*a.doc", VTQ_FILE, nullptr, record_after));
    EXPECT_EQ("document", read_file(target + "/" + src));
    EXPECT_TRUE(list_items(q).empty());
    EXPECT_NE(0, access((env.base + "/deferred/deferred_1").c_str(), F_OK));
}

TEST_F(Restore, OriginalNamesThatLeaveTheTargetAreRefused)
{
    // "x/../y" exists as a path, but as a name below the target it climbs out.
    env.inst.write_file("in/x/.keep", "");
    std::string climbing = env.file("in/x/../escape.txt", "nope");
    ASSERT_EQ(VT_OK, add_mail(q, climbing, nullptr, nullptr, VTQ_JUST_COPY));
    // The refusal has to show in all three places a caller may look: the return code, the status
    // passed to the callback, and the quarantine's message. The item stays, so nothing is lost.
    EXPECT_EQ(VT_EFAULT, libquar2_restore(q, target.c_str(), QPN_SZ_OFNAME, "*", VTQ_FILE, nullptr, record_after));
    ASSERT_EQ(1u, after.size());
    EXPECT_EQ(1, after[0].failed);
    EXPECT_STRNE("", q->quarantine->message);
    EXPECT_EQ(1u, list_items(q).size());
    EXPECT_NE(0, access((target + "/" + env.inst.path("in/escape.txt")).c_str(), F_OK));
}

// A restore creates folders below the target, so a link standing at one of those names could lead
// the write elsewhere. It must fail there and keep the item.
TEST_F(Restore, SymbolicLinksBelowTheTargetAreNotFollowed)
{
    std::string src = env.file("in/d/f.txt", "data");
    ASSERT_EQ(VT_OK, add_mail(q, src, nullptr, nullptr));
    // The first directory of the original path is a link to elsewhere.
    std::string elsewhere = env.inst.path("elsewhere");
    mkdir(elsewhere.c_str(), 0755);
    mkdir(target.c_str(), 0755);
    // The first folder of the absolute original path: for "/tmp/x/in/d/f.txt" this is "tmp", taken
    // from after the leading slash up to the next one.
    std::string first = src.substr(1, src.find('/', 1) - 1);
    ASSERT_EQ(0, symlink(elsewhere.c_str(), (target + "/" + first).c_str()));
    EXPECT_EQ(VT_EFAULT, libquar2_restore(q, target.c_str(), QPN_SZ_OFNAME, "*", VTQ_FILE, nullptr, record_after));
    EXPECT_EQ(1u, list_items(q).size());
    // Where the file would land if the link were followed: the original path without its first
    // folder, below `elsewhere`.
    std::string leaked = elsewhere + src.substr(first.size() + 1);
    EXPECT_NE(0, access(leaked.c_str(), F_OK));
}

TEST(RestoreOwner, RestoredFilesAndTheirFoldersAreTheProductUsers)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give files away";
    constexpr uid_t kProduct = 65534; // "nobody", standing in for the product user
    QuarEnv env({{"deferred", "", "", ""}}, false);
    // The product user owns the installation's library (looked up once per
    // process, so everything runs in a fresh one).
    ASSERT_EQ(0, chown(env.inst.path("var/lib/libvtux.so").c_str(), kProduct, kProduct));
    std::string src = env.file("in/d/f.txt", "data"), target = env.inst.path("restored");
    // The child returns 1 only when opening or adding fails. The restore's own result is not
    // looked at there; the checks of owner and group below fail if something was not made.
    ASSERT_EQ(0, in_child([&] {
        env.reinit();
        libquar2_qdir *q = nullptr;
        if (libquar2_open_quarantine("deferred", VTQ_CREATE, &q) != VT_OK || add_mail(q, src, nullptr, nullptr) != VT_OK ||
            add_mail(q, env.file("in/m", "mail"), "a@b", "c@d") != VT_OK)
            return 1;
        siduuid both[] = {{4, 1}, {5, 2}};
        libquar2_restore_su(q, target.c_str(), both, 2, nullptr, nullptr);
        libquar2_close_quarantine(q);
        libquar2_uninit();
        return 0;
    }));
    // Covers a plain file, the folder made for it, and a mail. `src` is absolute, so it follows
    // `target` without a slash in between.
    for (const std::string &made : {target + src, target + src.substr(0, src.rfind('/')), target + "/deferred_2.eml"}) {
        struct stat st {};
        ASSERT_EQ(0, stat(made.c_str(), &st)) << made;
        EXPECT_EQ(kProduct, st.st_uid) << made;
        EXPECT_EQ(kProduct, st.st_gid) << made;
    }
}

// Restoring by address takes no flags: it writes files and keeps the items. Slot 5 holds id 2, so
// 5:7 matches nothing; it is passed over without a callback and without failing the call.
TEST_F(Restore, ByAddressRestoresFilesOnly)
{
    ASSERT_EQ(VT_OK, add_mail(q, env.file("in/m", "mail"), "a@b", "c@d"));
    ASSERT_EQ(VT_OK, add_mail(q, env.file("in/f", "file"), nullptr, nullptr));
    siduuid list[] = {{4, 1}, {5, 2}, {5, 7}};
    ASSERT_EQ(VT_OK, libquar2_restore_su(q, target.c_str(), list, 3, nullptr, record_after));
    ASSERT_EQ(2u, after.size());
    EXPECT_EQ("mail", read_file(target + "/deferred_1.eml"));
    EXPECT_EQ("file", read_file(target + "/" + env.inst.path("in/f")));
    EXPECT_EQ(2u, list_items(q).size());
}

// With VTQ_CRLFMAGIC a bare LF becomes CRLF, an existing CRLF is not doubled, and an unfinished
// last line gets its ending. Dots at the start of a line are doubled, so "." goes out as ".." and
// "..two" as "...two". The two recipients share a single transmission.
TEST_F(Restore, ResendConvertsLinesAndRemovesTheItem)
{
    vt_test::SmtpServer server;
    ASSERT_EQ(VT_OK, add_mail(q, env.file("in/m", "Subject: x\r\n\r\n.\nline\n..two\r\nlast"), "a@b", "c@d;e@f"));
    uint64_t one = 1;
    ASSERT_EQ(VT_OK, libquar2_restore(q, server.address().c_str(), VTQ_SELECT_UNIQUE_ID, &one,
                                      VTQ_SMTP | VTQ_CRLFMAGIC, nullptr, record_after));
    ASSERT_EQ(1u, server.messages().size());
    EXPECT_EQ("Subject: x\r\n\r\n..\r\nline\r\n...two\r\nlast\r\n", server.messages()[0]);
    EXPECT_TRUE(list_items(q).empty());
}

// Dots are doubled without VTQ_CRLFMAGIC too, because a line with a single dot ends the mail in
// SMTP and the rest would be cut off.
TEST_F(Restore, RawResendIsDotStuffed)
{
    vt_test::SmtpServer server;
    ASSERT_EQ(VT_OK, add_mail(q, env.file("in/m", ".a\r\nb\r\n.\r\n"), "a@b", "c@d"));
    ASSERT_EQ(VT_OK, libquar2_restore(q, server.address().c_str(), QPN_SZ_MAILFROM, "*", VTQ_SMTP | VTQ_JUST_COPY,
                                      nullptr, nullptr));
    ASSERT_EQ(1u, server.messages().size());
    EXPECT_EQ("..a\r\nb\r\n..\r\n", server.messages()[0]);
    EXPECT_EQ(1u, list_items(q).size());
}

// The item has a sender but no recipient, and a resend needs both. Asked for by its id, it is an
// error with a reason, because the caller meant this very item.
TEST_F(Restore, ResendOfAFileByIdFailsWithItsReason)
{
    vt_test::SmtpServer server;
    ASSERT_EQ(VT_OK, add_mail(q, env.file("in/f", "file"), "a@b", nullptr));
    uint64_t one = 1;
    EXPECT_EQ(VT_EFAULT, libquar2_restore(q, server.address().c_str(), VTQ_SELECT_UNIQUE_ID, &one, VTQ_SMTP,
                                          nullptr, nullptr));
    EXPECT_STREQ("Cannot resend this file (sender and/or recipient information missing)", q->quarantine->message);
    // With a glob such items are skipped silently.
    EXPECT_EQ(VT_OK, libquar2_restore(q, server.address().c_str(), QPN_SZ_OFNAME, "*", VTQ_SMTP, nullptr, nullptr));
    EXPECT_EQ(1u, list_items(q).size());
}

// The items go out one after another and each is removed once the server has accepted it. The
// refusal of the third ends the run: the callback has been called three times, ids 1 and 2 are
// gone, and id 3 stays together with the untried id 4.
TEST_F(Restore, FailureAtTheThirdMailStopsThere)
{
    vt_test::SmtpServer server;
    server.set_replies(".", {"250 one", "250 two", "554 rejected after data"});
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(VT_OK, add_mail(q, env.file("in/m", "m" + std::to_string(i)), "a@b", "c@d"));
    EXPECT_EQ(VT_EFAULT,
              libquar2_restore(q, server.address().c_str(), QPN_SZ_RCPTTO, "*", VTQ_SMTP, nullptr, record_after));
    ASSERT_EQ(3u, after.size());
    EXPECT_EQ(1, after[2].failed);
    EXPECT_STREQ("Server refused message (error message: '554 rejected after data')", after[2].message);
    EXPECT_STREQ(after[2].message, q->quarantine->message);
    std::vector<Item> left = list_items(q);
    ASSERT_EQ(2u, left.size());
    EXPECT_EQ(3u, left[0].uuid);
    EXPECT_EQ(4u, left[1].uuid);
}

// A server whose reply to the mail never ends, or comes a byte at a time:
// the resend fails with its reason within the deadline of a mail, and the
// item stays.
TEST_F(Restore, AResendThatFailsKeepsTheItemAndSaysWhy)
{
    // Shortens the deadline for this test only; the destructor puts the old value back.
    SmtpMailSeconds deadline(1);
    ASSERT_EQ(VT_OK, add_mail(q, env.file("in/m", "m"), "a@b", "c@d"));
    const struct {
        const char *label;
        std::function<void(vt_test::SmtpServer &)> misbehave;
        const char *message;
    } cases[] = {
        {"an endless reply", [](vt_test::SmtpServer &s) { s.flood_on(".", "250-more\r\n"); },
         "The server's reply is too long (more than 3072 bytes)"},
        {"a reply a byte at a time",
         [](vt_test::SmtpServer &s) {
             // The reply is at least 44 bytes long, which takes about 13 seconds at 300 ms a byte.
             // Each byte comes well within the second, so a timeout on single reads would never
             // fire; only a deadline over the whole mail does.
             s.set_reply(".", "250 " + std::string(40, 'a'));
             s.drip_on(".", std::chrono::milliseconds(300));
         },
         "The server did not finish within 1 seconds"},
    };
    for (const auto &c : cases) {
        vt_test::SmtpServer server;
        c.misbehave(server);
        EXPECT_EQ(VT_EFAULT,
                  libquar2_restore(q, server.address().c_str(), QPN_SZ_RCPTTO, "*", VTQ_SMTP, nullptr, nullptr))
            << c.label;
        EXPECT_STREQ(c.message, q->quarantine->message) << c.label;
        EXPECT_EQ(1u, list_items(q).size()) << c.label;
    }
}

TEST_F(Restore, UnreachableServerLeavesItsReason)
{
    uint16_t port;
    {
        // Started only to obtain a port that was free a moment ago; the server is gone at the end
        // of this block, so the connection fails.
        vt_test::SmtpServer gone;
        port = gone.port();
    }
    ASSERT_EQ(VT_OK, add_mail(q, env.file("in/m", "m"), "a@b", "c@d"));
    std::string address = "127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(VT_EFAULT, libquar2_restore(q, address.c_str(), QPN_SZ_RCPTTO, "*", VTQ_SMTP, nullptr, nullptr));
    EXPECT_STREQ("Could not connect to '127.0.0.1", q->quarantine->message);
}

TEST_F(Restore, MboxExportQuotesFromLines)
{
    // Only "From " at the start of a line gets a ">", also when ">" already stands before it, so
    // that quoting can be undone. "Fromage" lacks the space. The 300 characters put "From inside"
    // deep into a long line, where a reader working in pieces could take it for a line start.
    ASSERT_EQ(VT_OK, add_mail(q, env.file("in/m1", "From here\n>From there\nFromage\n" + std::string(300, 'x') +
                                                       "From inside\n"),
                              "s@x", "r@y"));
    ASSERT_EQ(VT_OK, add_mail(q, env.file("in/f", "not a mail"), nullptr, nullptr));
    ASSERT_EQ(VT_OK, add_mail(q, env.file("in/m2", "second\n"), "t@x", "r@y"));
    std::string mbox = env.inst.path("out.mbox");
    // An export of no ids succeeds and does not even create the file.
    const char *none[] = {nullptr};
    EXPECT_EQ(VT_OK, libquar2_export_mbox(q, mbox.c_str(), none, 0));
    EXPECT_NE(0, access(mbox.c_str(), F_OK));

    // The ids are given out of order, yet the mails come out in quarantine order, 1 before 3. Id 2
    // is no mail and is left out without an error.
    const char *ids[] = {"3", "1", "2"};
    ASSERT_EQ(VT_OK, libquar2_export_mbox(q, mbox.c_str(), ids, 3));
    std::string text = read_file(mbox);
    // The newline found here is the blank line that closes the first mail, so the first mail ends
    // at `second` and the next one starts right after it.
    size_t second = text.find("\nFrom t@x ");
    ASSERT_NE(std::string::npos, second);
    std::string first = text.substr(0, second + 1);
    ASSERT_EQ(0u, first.find("From s@x "));
    size_t body = first.find('\n') + 1;
    EXPECT_EQ(">From here\n>>From there\nFromage\n" + std::string(300, 'x') + "From inside\n\n", first.substr(body));
    EXPECT_EQ("second\n\n", text.substr(text.find('\n', second + 1) + 1));

    siduuid su[] = {{6, 3}};
    ASSERT_EQ(VT_OK, libquar2_export_mbox_su(q, mbox.c_str(), su, 1));
    // A further export appends to the file. It adds mail 3 once more, whose length is everything
    // after `second`: text.size() - second - 1.
    EXPECT_EQ(text.size() + text.size() - second - 1, read_file(mbox).size());
}

} // namespace
