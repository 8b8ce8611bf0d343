// The misc client against the mail-daemon stand-in staged as "vtmiscd" and
// "vtmaild": what each request carries, the one-daemon rule, the RBL-cache
// flush with its dummy mail, and the watchdog taking requests while a
// daemon is down.
#include <vtux/install.h>
#include <vtux/libmail.h>
#include <vtux/libmisc.h>

#include <vt_test/mail_daemon.h>
#include <vt_test/settings_file.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>

#include <string>
#include <vector>

namespace {

using Record = vt_test::MailDaemon::Record;
// Expected in parameters 0x1300 and 0x0F00 of a request whose recipient was left unset; a
// recipient that is set takes its place in 0x0F00.
constexpr const char *kPlaceholder = "nobody@example.invalid";

// Dummy mails left in the installation's var/tmp.
std::vector<std::string> leftovers(const vt_test::TempInstall &install)
{
    // The rfind call with position 0 is a prefix test, so other files in the directory, such as
    // the fixture's good mail, are passed over. A directory that cannot be opened gives an empty
    // list, because readdir is then not called.
    std::vector<std::string> out;
    DIR *d = opendir(install.path("var/tmp").c_str());
    while (dirent *e = d != nullptr ? readdir(d) : nullptr)
        if (std::string(e->d_name).rfind("rblcache-flush-", 0) == 0)
            out.push_back(e->d_name);
    if (d != nullptr)
        closedir(d);
    return out;
}

class MiscClient : public ::testing::Test {
protected:
    vt_test::TempInstall install;
    vt_test::MailDaemon maild{install, "vtmaild"};
    vt_test::MailDaemon miscd{install, "vtmiscd"};

    void SetUp() override
    {
        ASSERT_EQ(0, maild.start().status);
        ASSERT_EQ(0, miscd.start().status);
    }
    void TearDown() override
    {
        maild.stop();
        miscd.stop();
    }
    std::string good_mail()
    {
        install.write_file("var/tmp/good", "From: a@example.org\nTo: b@example.org\nSubject: s\n\nbody\n");
        return install.path("var/tmp/good");
    }
};

// Runs the same two requests through both open functions: libmisc_init must lead to "vtmiscd",
// libmisc_init2 to "vtmaild". The daemons stay up through both rounds, so their records are
// cleared at the top of each one; otherwise the count of 2 and the empty list of the other daemon
// would fail in the second round.
TEST_F(MiscClient, EachOpenReachesItsDaemonWithTheSpecifiedTree)
{
    struct Case {
        core_error_code (*open)();
        vt_test::MailDaemon *to;
        vt_test::MailDaemon *not_to;
    } const cases[] = {{libmisc_init, &miscd, &maild}, {libmisc_init2, &maild, &miscd}};
    std::string mail = good_mail();
    for (const Case &c : cases) {
        maild.clear_records();
        miscd.clear_records();
        ASSERT_EQ(VT_OK, c.open());
        libmisc_request flush;
        libmisc_request_init(&flush);
        flush.mail_path = mail.c_str();
        flush.command_text = "flush-rblcache";
        EXPECT_EQ(VT_OK, libmisc_send_request(&flush));
        EXPECT_EQ(uint32_t{LIBMISC_DONE}, flush.result);

        libmisc_request other;
        libmisc_request_init(&other);
        other.mail_path = mail.c_str();
        other.command = 3;
        other.command_text = "flush-rblcache";
        other.recipient = "rcpt@example.org";
        other.remote_address = "192.0.2.9";
        // Preset to a nonzero value so that the check for 0 after the send proves the field was
        // overwritten and not merely left alone.
        other.result = 77;
        EXPECT_EQ(VT_OK, libmisc_send_request(&other));
        EXPECT_EQ(0u, other.result);
        EXPECT_EQ(VT_OK, libmisc_uninit());

        std::vector<Record> seen = c.to->records();
        ASSERT_EQ(2u, seen.size());
        EXPECT_TRUE(c.not_to->records().empty());
        EXPECT_EQ("0", seen[0].at(0x0101));
        EXPECT_EQ(mail, seen[0].at(0x0200));
        EXPECT_EQ(kPlaceholder, seen[0].at(0x1300));
        EXPECT_EQ(kPlaceholder, seen[0].at(0x0F00));
        EXPECT_EQ("1004", seen[0].at(0x1501));
        EXPECT_EQ("flush-rblcache", seen[0].at(0x4200));
        // An unset remote address must leave its parameter out altogether, not send it empty.
        EXPECT_FALSE(seen[0].has(0x3100));
        EXPECT_EQ("3", seen[1].at(0x0101));
        // This request also had command_text set, but with command 3 the text must stay out; the
        // first request, with command 0, carries it.
        EXPECT_FALSE(seen[1].has(0x4200));
        EXPECT_EQ("rcpt@example.org", seen[1].at(0x0F00));
        EXPECT_EQ("192.0.2.9", seen[1].at(0x3100));
    }
}

TEST_F(MiscClient, OpenForOneDaemonRefusesTheOther)
{
    using Open = core_error_code (*)();
    for (auto [first, second] : {std::pair<Open, Open>{libmisc_init, libmisc_init2}, {libmisc_init2, libmisc_init}}) {
        ASSERT_EQ(VT_OK, first());
        EXPECT_EQ(VT_EBUSY, second());
        EXPECT_EQ(VT_OK, first());
        // Three closes are needed because the refused open counts as well: the opens take the
        // count to 1, 2 (VT_EBUSY) and 3, the first two closes return -1 with 2 and 1 left, and
        // the third returns VT_OK. Only then can the next round open the client for the other
        // daemon.
        EXPECT_EQ(static_cast<core_error_code>(-1), libmisc_uninit());
        EXPECT_EQ(static_cast<core_error_code>(-1), libmisc_uninit());
        EXPECT_EQ(VT_OK, libmisc_uninit());
    }
    libmisc_request r;
    libmisc_request_init(&r);
    EXPECT_EQ(VT_EUNKNOWN, libmisc_send_request(&r)) << "closed client";
    // The client is closed here too, so VT_EINVAL shows that the null argument is checked before
    // the open state.
    EXPECT_EQ(VT_EINVAL, libmisc_send_request(nullptr));
}

TEST_F(MiscClient, FlushSendsAPrivateDummyMailAndRemovesIt)
{
    // The product group: the group of the installed core library.
    install.write_file("var/lib/libvtux.so", "");
    // Only root may give the file to an arbitrary group. Using 65534 makes the expected group
    // differ from root's usual group 0, so a mail that merely kept the creator's group would not
    // match.
    if (geteuid() == 0) {
        ASSERT_EQ(0, chown(install.path("var/lib/libvtux.so").c_str(), 0, 65534));
    }
    EXPECT_EQ(1, libmisc_flush_rbl_cache());
    std::vector<Record> seen = maild.records();
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ("flush-rblcache", seen[0].at(0x4200));
    EXPECT_EQ(0u, seen[0].at(0x0200).rfind(install.path("var/tmp/rblcache-flush-"), 0)) << seen[0].at(0x0200);
    ASSERT_EQ(1u, seen[0].notes.size());
    gid_t group = vtgid(nullptr, 0);
    std::string expected = "mail mode 640 group ";
    EXPECT_EQ(0u, seen[0].notes[0].rfind(expected, 0)) << seen[0].notes[0];
    // vtgid may find no group and return -1; then only the mode, checked by the prefix above, can
    // be verified.
    if (group != static_cast<gid_t>(-1)) {
        EXPECT_EQ(expected + std::to_string(group), seen[0].notes[0]);
    }
    EXPECT_TRUE(leftovers(install).empty());
}

TEST_F(MiscClient, FlushFailsWithoutResultAndLeavesNothingBehind)
{
    // The daemon still receives the request, hence one record, but its answer lacks the result, so
    // the flush must return 0 and still remove its dummy mail.
    maild.control("omit-result\n");
    EXPECT_EQ(0, libmisc_flush_rbl_cache());
    EXPECT_EQ(1u, maild.records().size());
    EXPECT_TRUE(leftovers(install).empty());
}

TEST_F(MiscClient, FlushNeverReachesTheMiscDaemon)
{
    // Holding the client open for "vtmiscd" makes the flush run into the one-daemon rule. It must
    // fail without sending to either daemon, and the single close returning VT_OK shows that it
    // left no extra open behind.
    ASSERT_EQ(VT_OK, libmisc_init());
    EXPECT_EQ(0, libmisc_flush_rbl_cache());
    EXPECT_EQ(VT_OK, libmisc_uninit());
    EXPECT_TRUE(miscd.records().empty());
    EXPECT_TRUE(maild.records().empty());
    EXPECT_TRUE(leftovers(install).empty());
}

TEST_F(MiscClient, ScriptFunctionLeavesABoolean)
{
    lua_State *L = luaL_newstate();
    luaL_openlibs(L);
    luareg_libmisc(L);
    ASSERT_EQ(0, luaL_dostring(L, "return libmisc_flush_rbl_cache()"));
    // The type is checked first because lua_toboolean alone would also accept a number, even 0,
    // which Lua treats as true.
    EXPECT_TRUE(lua_isboolean(L, -1));
    EXPECT_TRUE(lua_toboolean(L, -1));
    lua_close(L);
}

// vtregd and the watchdog as real processes; the watchdog knows vtmaild
// and nothing of vtmiscd.
TEST(MiscClientWatchdog, RequestsOfADaemonThatIsDownGoToTheWatchdog)
{
    vt_test::TempInstall install;
    install.write_file("var/lib/libvtux.so", "");
    install.write_file("etc/vtsettings.xml",
                       vt_test::settings_text({{"/VTUX/WatchDog/Watch/vtmaild/Path", "vtmaild"}}));
    vt_test::DaemonProcess regd(install, VT_TEST_BIN_DIR "/vtregd", "vtregd", "vtregd.pid");
    vt_test::DaemonProcess mond(install, VT_TEST_BIN_DIR "/vtmond", "vtmond", "vtmond.pid");
    // Constructed but not started: the test needs its process handle and socket path, while
    // starting it is left to the watchdog.
    vt_test::MailDaemon maild(install, "vtmaild");
    ASSERT_EQ(0, regd.start().status);
    ASSERT_EQ(0, mond.start().status);
    install.write_file("var/tmp/mail", "Subject: s\n\nbody\n");
    std::string mail = install.path("var/tmp/mail");

    auto misc = [&](core_error_code (*open)()) {
        EXPECT_EQ(VT_OK, open());
        libmisc_request r;
        libmisc_request_init(&r);
        r.mail_path = mail.c_str();
        core_error_code rc = libmisc_send_request(&r);
        // Closing after each request lets the next call open the client for a different daemon.
        libmisc_uninit();
        return rc;
    };
    auto analyse = [&] {
        libmail_request r{};
        r.mail_path = mail.c_str();
        EXPECT_EQ(VT_OK, libmail_init());
        core_error_code rc = libmail_analyse(&r);
        libmail_uninit();
        libmail_destroy_request(&r);
        return rc;
    };
    auto restarted = [&] { return vt_test::wait_for_socket(maild.process().socket_path(), 20000); };

    // "@VTMISCD": the watchdog has no such daemon and answers with a verdict.
    EXPECT_EQ(VT_EFAULT, misc(libmisc_init));
    // The verdict about "vtmiscd" must not have started the mail daemon as a side effect, so its
    // socket must not appear within this shorter wait.
    EXPECT_FALSE(vt_test::wait_for_socket(maild.process().socket_path(), 500));
    // "@VTMAILD" from the mail client and from the misc client opened for the
    // mail daemon while it is down (its request reached no process): the
    // watchdog starts the daemon once, and it answers the request.
    EXPECT_EQ(VT_OK, analyse());
    ASSERT_TRUE(restarted());
    EXPECT_EQ(VT_OK, analyse());
    // Down by a crash, not an ordered stop (which the watchdog leaves be).
    maild.process().kill_hard();
    EXPECT_EQ(VT_OK, misc(libmisc_init2));
    ASSERT_TRUE(restarted());
    EXPECT_EQ(VT_OK, misc(libmisc_init2));
    // The mail daemon goes first, by an ordered stop, so the still running watchdog does not bring
    // it back.
    maild.stop();
    mond.stop();
}

} // namespace
