// The quarantine console plug-in run as "vtsafe quarantine ..." on real
// quarantines configured in a real vtregd, with items the test adds through
// the quarantine library: golden outputs of every command, restores that
// must stay inside their target, resends to the SMTP stand-in, and limits
// that the library reads back as the same numbers.
#include <vt_test/console_cases.h>
#include <vt_test/console_registry.h>
#include <vt_test/smtp_server.h>

#include <vtux/quarantine.h>
#include <vtux/xreg.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <ctime>
#include <string>
#include <vector>

namespace {

using Keys = vt_test::SettingsKeys;

// Registry folder of the per-quarantine settings. The tests append "<name>/<key>", so the size
// limit of "deferred" is D + "deferred/MaxSize".
const std::string D = "/VTUX/Quarantine/Directories/";
// Expected value for a key that must not exist after a command has run.
const std::string A = "<absent>";

using Case = vt_test::ConsoleCase;

// One item for add(). A null from, to or subject leaves that property out of the metadata, and an
// item without a sender is handled as a plain file, not as a mail. The content is a C string, so
// it ends at its first zero byte.
struct Item {
    const char *name;
    const char *content;
    const char *from;
    const char *to;
    const char *subject;
};

// The test process keeps "deferred" open through q and fills it, while the commands run through
// reg on the same files. Items get the uuids 1, 2, 3 and so on in the order they are added, and
// the expected outputs depend on that order.
class Quarantine : public ::testing::Test {
protected:
    void SetUp() override
    {
        // date_of() writes its dates as "+0000 (UTC)", so the dates in the listings have to be
        // made in the same zone to compare equal.
        setenv("TZ", "UTC", 1);
        tzset();
        // A failed ASSERT in SetUp skips the test body, but TearDown still runs, with q possibly
        // still null.
        ASSERT_TRUE(reg.ok());
        reg.console.add_plugin("quarantine");
        // The product user and group own the quarantine files: the owner of
        // the installed library, the test's own user.
        reg.install.write_file("var/lib/libvtux.so", "");
        std::filesystem::create_directories(reg.install.path("var/quarantine/deferred"));
        std::filesystem::create_directories(reg.install.path("var/quarantine/spam"));
        // The base path lies inside the test's own install, so item 3 of "deferred" is stored as
        // "<install>/var/quarantine/deferred/deferred_3". The expected "Restore:", "Resend:" and
        // "Deleting file" lines are built from that path.
        ASSERT_EQ(xreg_set_string("/VTUX/Quarantine/BasePath", reg.install.path("var/quarantine").c_str()), 0);
        ASSERT_EQ(libquar2_init(), VT_OK);
        ASSERT_EQ(libquar2_open_quarantine("deferred", VTQ_CREATE, &q), VT_OK);
        // "spam" is opened just to be created and is closed at once. It stays empty, which lets
        // the tests tell an empty quarantine (status 0, no output) from an unknown one (status 3
        // from "list").
        libquar2_qdir *spam = nullptr;
        ASSERT_EQ(libquar2_open_quarantine("spam", VTQ_CREATE, &spam), VT_OK);
        libquar2_close_quarantine(spam);
    }
    void TearDown() override
    {
        // q is null when SetUp stopped before the quarantine was opened. The handle is closed
        // before the library is shut down.
        if (q != nullptr)
            libquar2_close_quarantine(q);
        libquar2_uninit();
    }
    // Adds an item (a mail when it has a sender) and returns its source path.
    std::string add(const Item &item)
    {
        std::string path = reg.install.path("in/" + std::string(item.name));
        reg.install.write_file("in/" + std::string(item.name), item.content);
        // The metadata stays the caller's: it is filled here, used for the one add and destroyed
        // below.
        lq_filedata *md = lq_filedata_create();
        if (item.from != nullptr)
            lq_filedata_add_param(md, QPN_SZ_MAILFROM, item.from);
        if (item.to != nullptr)
            lq_filedata_add_param(md, QPN_SZ_RCPTTO, item.to);
        if (item.subject != nullptr)
            lq_filedata_add_param(md, QPN_SZ_SUBJECT, item.subject);
        // ASSERT macros work only in functions that return void, so a failed add is reported with
        // the item's name and the test goes on.
        EXPECT_EQ(libquar2_add_file(q, path.c_str(), md, VTQ_JUST_COPY), VT_OK) << item.name;
        lq_filedata_destroy(md);
        return path;
    }
    // The date line of an item, as the quarantine stored its time.
    std::string date_of(uint64_t uuid)
    {
        // The callback is a lambda without captures, as a plain function pointer needs, so it can
        // reach only static storage. Clearing the string first keeps the date of an earlier call
        // from being returned when the uuid is not found.
        static std::string found;
        found.clear();
        // The search by unique id hands the matching item to the callback, which reads the stored
        // time instead of the clock. A second that passes between the add and the listing
        // therefore can't break the comparison.
        libquar2_search(q, VTQ_SELECT_UNIQUE_ID, &uuid, [](lq_item_info *info) {
            lq_param *p = lq_filedata_get_param(info->metadata, QPN_I_TIMESTAMP);
            time_t t = p->value.integer;
            char text[100];
            // Same layout as the listing: a time of 0 would give "Thu, 01 Jan 1970 00:00:00 +0000
            // (UTC)".
            strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S +0000 (UTC)", gmtime(&t));
            found = text;
        });
        return "Date: " + found + "\n";
    }
    void run(const std::vector<Case> &cases) { vt_test::run_console_cases(reg, "quarantine", cases); }
    // One "<number>:<uuid>" line for each item left in "deferred". The part after the colon is the
    // uuid that the other commands take, and the whole pair is what the RAOsu commands take.
    std::string uuids() { return reg.run({"quarantine", "RAOsulist", "deferred"}).out; }

    // "deferred" has all three limits and "spam" has none, so the status test sees both the
    // enabled and the disabled form of each limit.
    vt_test::ConsoleRegistry reg{{{D + "deferred/MaxSize", "10m"},
                                  {D + "deferred/MaxEntries", "100"},
                                  {D + "deferred/TTL", "1w"},
                                  {D + "spam", ""}}};
    libquar2_qdir *q = nullptr;
};

TEST_F(Quarantine, ListSearchAndTheMachineReadableForms)
{
    // No sender, so this item is listed by its source path alone.
    std::string file = add({"doc", "a document", nullptr, nullptr, nullptr});
    add({"m1", "Subject: one\r\n\r\nbody\r\n", "alice@example.com", "bob@example.com", "Invoice"});
    add({"m2", "two", "carol@example.com", "bob@example.com;dan@example.com", nullptr});
    // The subject holds a line end followed by a forged "UUID: 99" line and a terminal colour
    // sequence. Printed raw, it would look like one more item and recolour the terminal.
    add({"m3", "three", "eve@example.com", "bob@example.com", "hi\nUUID: 99\n\x1b[31mred"});
    const std::string d1 = date_of(1), d2 = date_of(2), d3 = date_of(3), d4 = date_of(4);
    // An item ends with a line that holds a single space, hence the " \n" after the date.
    const std::string doc = "UUID: 1\nLocation: " + file + "\n" + d1 + " \n";
    const std::string m1 = "UUID: 2\nFrom: alice@example.com\nTo: bob@example.com\nSubject: Invoice\n" + d2 + " \n";
    // Without a subject a mail is shown by where it was caught.
    const std::string m2 = "UUID: 3\nLocation: " + reg.install.path("in/m2") + "\n" + d3 + " \n";
    // Control characters never reach the listing as themselves.
    const std::string m3 = "UUID: 4\nFrom: eve@example.com\nTo: bob@example.com\n"
                           "Subject: hi\\x0AUUID: 99\\x0A\\x1B[31mred\n" + d4 + " \n";
    // Patterns are shell-like and letter case counts: "Inv*" finds the subject "Invoice" and
    // "inv*" does not. "*dan@*" finds an address that is second in a recipient list. A search
    // without a hit, even for a uuid that is no number, still succeeds with no output. RAOsuinfo
    // answers in the order asked, 5:2 before 4:1, and passes over the unknown 9:9.
    run({
        {{"list", "deferred"}, 0, doc + m1 + m2 + m3},
        {{"list", "nowhere"}, 3, "", "Error: Failed to open quarantine 'nowhere'\n"},
        {{"list", "spam"}, 0},
        {{"search", "deferred", "subject", "Inv*"}, 0, m1},
        {{"search", "deferred", "subject", "inv*"}, 0},
        {{"search", "deferred", "sender", "?ve@*"}, 0, m3},
        {{"search", "deferred", "recipient", "*dan@*"}, 0, m2},
        {{"search", "deferred", "uuid", "3"}, 0, m2},
        {{"search", "deferred", "uuid", "three"}, 0},
        {{"RAOsulist", "deferred"}, 0, "4:1\n5:2\n6:3\n7:4\n"},
        {{"RAOsufind", "deferred", "recipient", "bob@*"}, 0, "5:2\n6:3\n7:4\n"},
        {{"RAOsuinfo", "deferred", "5:2", "4:1", "9:9"},
         0,
         "UUID: 5:2\nFrom: alice@example.com\nTo: bob@example.com\nSubject: Invoice\nLocation: \n" + d2 + " \n" +
             "UUID: 4:1\nFrom: \nTo: \nSubject: \nLocation: " + file + "\n" + d1 + " \n"},
    });
    // The library finds names in any letter case.
    vt_test::RunResult r = reg.run({"quar", "list", "DEFERRED"});
    // The quarantine name is given in capitals and the plug-in by its short name "quar"; the
    // listing must be the same as for "deferred".
    EXPECT_EQ(r.out, doc + m1 + m2 + m3);
}

TEST_F(Quarantine, DeletePurgeAndExport)
{
    add({"doc", "a document", nullptr, nullptr, nullptr});
    // The body starts with "From ", which in an mbox file marks the start of a new message. The
    // export has to quote it or readers would split this mail in two.
    add({"m1", "From the start\nbody\n", "alice@example.com", "bob@example.com", "one"});
    add({"m2", "second\n", "carol@example.com", "bob@example.com", "two"});
    std::string base = reg.install.path("var/quarantine/deferred/deferred_");
    std::string mbox = reg.install.path("out/all.mbox"), mbox_su = reg.install.path("out/su.mbox");
    // The export writes into a folder that is already there; the test makes it itself.
    mkdir(reg.install.path("out").c_str(), 0755);
    // The steps build on each other. The export names the uuids as 3, 2, 1, and uuid 1 is a plain
    // file that is left out without an error. Deleting a uuid that does not exist and purging an
    // empty quarantine both succeed with no output.
    run({
        {{"mboxexport", "deferred", mbox, "3", "2", "1"}, 0},
        {{"RAOsumbex", "deferred", mbox_su, "6:3"}, 0},
        {{"delete", "deferred", "sender", "carol@*"}, 0, "Deleting file '" + base + "3'\n"},
        {{"delete", "deferred", "uuid", "77"}, 0},
        {{"RAOsulist", "deferred"}, 0, "4:1\n5:2\n"},
        {{"purge", "deferred"}, 0},
        {{"purge", "deferred"}, 0},
        {{"RAOsulist", "deferred"}, 0},
    });
    std::string text = vt_test::TempInstall::read_file(mbox);
    // Position 0 means that the file begins with a separator line. It belongs to alice's mail,
    // uuid 2, although uuid 3 was named first, so the order of the arguments is not the order in
    // the file.
    EXPECT_EQ(text.find("From alice@example.com "), 0u) << text;
    // The line end in front of ">From" proves that the quote sign stands at the start of its line.
    EXPECT_NE(text.find("\n>From the start\nbody\n"), std::string::npos) << text;
    // A separator counts only at the start of a line, so the search includes the line end before
    // it.
    EXPECT_NE(text.find("\nFrom carol@example.com "), std::string::npos) << text;
    EXPECT_EQ(text.find("a document"), std::string::npos) << "files are no mails";
    std::string su = vt_test::TempInstall::read_file(mbox_su);
    // RAOsumbex takes the "6:3" form and exports the mail with uuid 3.
    EXPECT_EQ(su.find("From carol@example.com "), 0u) << su;
}

TEST_F(Quarantine, CopyAndMoveStayInsideTheirTarget)
{
    // The returned source path matters here, because a plain file is restored under its whole
    // original path below the target.
    std::string doc = add({"doc", "a document", nullptr, nullptr, nullptr});
    add({"m1", "mail one", "alice@example.com", "bob@example.com", "one"});
    std::string target = reg.install.path("restored");
    std::string stored = reg.install.path("var/quarantine/deferred/deferred_");
    // A file goes to "<target>/<original path>", a mail to "<target>/deferred_<uuid>.eml".
    // RAOsucopy takes the target before the items, unlike "copy". The move writes to the same
    // deferred_2.eml that the copy made before, so an existing file does not stop a restore. Only
    // the moved item leaves the quarantine, and 4:1 remains.
    run({
        {{"copy", "deferred", "uuid", "1", target},
         0,
         "Restore: '" + stored + "1' => '" + target + "/" + doc + "' ... OK\n"},
        {{"copy", "deferred", "sender", "alice*", target},
         0,
         "Restore: '" + stored + "2' => '" + target + "/deferred_2.eml' ... OK\n"},
        {{"RAOsucopy", "deferred", target + "/su", "5:2"},
         0,
         "Restore: '" + stored + "2' => '" + target + "/su/deferred_2.eml' ... OK\n"},
        {{"move", "deferred", "uuid", "2", target},
         0,
         "Restore: '" + stored + "2' => '" + target + "/deferred_2.eml' ... OK\n"},
        {{"RAOsulist", "deferred"}, 0, "4:1\n"},
    });
    EXPECT_EQ(vt_test::TempInstall::read_file(target + "/" + doc), "a document");
    // Read after both the copy and the move have written this name.
    EXPECT_EQ(vt_test::TempInstall::read_file(target + "/deferred_2.eml"), "mail one");
    EXPECT_EQ(vt_test::TempInstall::read_file(target + "/su/deferred_2.eml"), "mail one");
}

TEST_F(Quarantine, RestoresThatWouldLeaveTheTargetFail)
{
    std::string target = reg.install.path("restored");
    // A name with "..", a name with a line end, and a folder of the target
    // that an intruder made a link to another place.
    reg.install.write_file("in/sub/x", "");
    // The path leads through "sub" and back to "in/dotted". "sub" must exist for the system to
    // resolve it, which is why a file was written there first.
    std::string dotted = reg.install.path("in/sub/../dotted");
    reg.install.write_file("in/dotted", "dotted");
    lq_filedata *md = lq_filedata_create();
    // Added by hand because add() builds the path from the item's name, and this item needs the
    // ".." kept in its recorded path.
    ASSERT_EQ(libquar2_add_file(q, dotted.c_str(), md, VTQ_JUST_COPY), VT_OK);
    lq_filedata_destroy(md);
    std::string broken = add({"line\nend", "broken", nullptr, nullptr, nullptr});
    std::string planted = add({"planted", "planted", nullptr, nullptr, nullptr});
    std::string elsewhere = reg.install.path("elsewhere");
    mkdir(elsewhere.c_str(), 0755);
    // The folder below the target where the restore of "planted" has to write, as a file keeps its
    // whole original path.
    std::string in_target = target + reg.install.path("in");
    // Cuts the last component, so "<target>/a/in" becomes "<target>/a". Everything down to there
    // is made as real folders, and only "in" itself is a link.
    std::string parent = in_target.substr(0, in_target.rfind('/'));
    std::filesystem::create_directories(parent);
    ASSERT_EQ(symlink(elsewhere.c_str(), in_target.c_str()), 0);

    std::string stored = reg.install.path("var/quarantine/deferred/deferred_");
    // The first two items are refused for their names, with the line end printed as \x0A. The
    // third has a good name but fails on the link with "Not a directory". Each failure gives
    // status 3, and all three items stay, including the one that was to be moved.
    run({
        {{"copy", "deferred", "uuid", "1", target},
         3,
         "Restore: '" + stored + "1' => '" + target + "/" + dotted +
             "' ... failed\n  The original name of this file cannot be used as a path\n"},
        {{"move", "deferred", "uuid", "2", target},
         3,
         "Restore: '" + stored + "2' => '" + target + "/" + reg.install.path("in/line\\x0Aend") +
             "' ... failed\n  The original name of this file cannot be used as a path\n"},
        {{"RAOsucopy", "deferred", target, "6:3"},
         3,
         "Restore: '" + stored + "3' => '" + target + "/" + planted + "' ... failed\n  Not a directory\n"},
        {{"RAOsulist", "deferred"}, 0, "4:1\n5:2\n6:3\n"},
    });
    // The printed failure alone would not prove this: the folder behind the link must have stayed
    // without the file.
    EXPECT_NE(access((elsewhere + "/planted").c_str(), F_OK), 0) << "nothing written through the link";
    EXPECT_NE(access((target + "/" + dotted).c_str(), F_OK), 0);
}

TEST_F(Quarantine, ResendThroughTheSmtpStandIn)
{
    vt_test::SmtpServer server;
    // Bare line feeds and a line with a lone dot: the two things that must be changed before the
    // mail can go over SMTP, where lines end in CR LF and a lone dot ends the message.
    add({"m1", "Subject: x\n\n.\nline\n", "alice@example.com", "bob@example.com", "one"});
    add({"m2", "two\r\n", "carol@example.com", "bob@example.com", "two"});
    add({"doc", "a file", nullptr, nullptr, nullptr});
    std::string stored = reg.install.path("var/quarantine/deferred/deferred_");
    std::string via = server.address();
    // With "crlfmagic" the line feeds are sent as CR LF.
    run({
        {{"resend", "deferred", "uuid", "1", via, "crlfmagic"},
         0,
         "Resend: '" + stored + "1' via '" + via + "' ... OK\n"},
    });
    // A fatal check, because the next line reads the first message.
    ASSERT_EQ(server.messages().size(), 1u);
    // The text as it travelled: "\n" became "\r\n" and the lone dot was doubled, so "Subject:
    // x\n\n.\nline\n" arrives as "Subject: x\r\n\r\n..\r\nline\r\n".
    EXPECT_EQ(server.messages()[0], "Subject: x\r\n\r\n..\r\nline\r\n");
    EXPECT_EQ(uuids(), "5:2\n6:3\n") << "a mail resent leaves the quarantine";

    // The refusal comes as the answer to the final dot, after the whole mail was sent. The item
    // may go only once this last answer accepts the mail.
    server.set_reply(".", "554 rejected after data");
    run({
        {{"resend", "deferred", "subject", "two", via},
         3,
         "Resend: '" + stored + "2' via '" + via + "' ... failed\n",
         "Error: Server refused message (error message: '554 rejected after data')\n"},
    });
    EXPECT_EQ(uuids(), "5:2\n6:3\n") << "the refused mail stays";

    vt_test::SmtpServer closing;
    // The connection ends at the DATA command, before any of the mail's text is taken.
    closing.close_on("DATA");
    vt_test::RunResult r = reg.run({"quarantine", "resend", "deferred", "uuid", "2", closing.address()});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "Resend: '" + stored + "2' via '" + closing.address() + "' ... failed\n");
    EXPECT_EQ(r.err, "Error: Connection to server lost\n");
    // A lost connection counts as not delivered, so the item is kept.
    EXPECT_EQ(uuids(), "5:2\n6:3\n");

    // A reply that never ends: the reason is printed, and the mail stays.
    vt_test::SmtpServer flooding;
    flooding.flood_on(".", "x");
    run({
        {{"resend", "deferred", "uuid", "2", flooding.address()},
         3,
         "Resend: '" + stored + "2' via '" + flooding.address() + "' ... failed\n",
         "Error: The server's reply is too long (more than 3072 bytes)\n"},
    });
    EXPECT_EQ(uuids(), "5:2\n6:3\n");
    // A port the console refuses.
    EXPECT_EQ(reg.run({"quarantine", "resend", "deferred", "uuid", "2", "127.0.0.1:7"}).status, 2);
}

TEST_F(Quarantine, StatusAndConfigure)
{
    // The temporary string lives until the end of the whole statement, so the pointer stays valid
    // while add() runs. 1536 bytes are 1.5 KB, which gives a size with decimals.
    add({"m1", std::string(1536, 'x').c_str(), "a@example.com", "b@example.com", "s"});
    libquar2_qdir *probe = nullptr;
    // Opened without VTQ_CREATE: the quarantine is there already, and this handle serves just to
    // read the index header.
    ASSERT_EQ(libquar2_open_quarantine("deferred", 0, &probe), VT_OK);
    // The size of the item file as the index counts it.
    uint64_t total = 0;
    // The total is stored in eight bytes, lowest first, so the loop starts at the highest. With
    // the bytes 10 06 (hex) and six zeros the total is 0 until i is 1, then 6, then 6 * 256 + 16 =
    // 1552.
    for (int i = 7; i >= 0; --i)
        total = total << 8 | probe->quarantine->header[VTQ_HDR_TOTAL_SIZE + i];
    libquar2_close_quarantine(probe);
    // The item file holds more than the bare content, so the expected size can't be written down
    // as a constant. The two bounds check that the number read is plausible before it is used
    // below.
    ASSERT_GT(total, 1536u);
    ASSERT_LT(total, 2048u);
    char size[32];
    // A total of 1552 would give 1.515625, printed as "1.52KB".
    snprintf(size, sizeof size, "%3.2fKB", static_cast<double>(total) / 1024);
    std::string base = reg.install.path("var/quarantine/");
    const std::string deferred_limits = "  Rotation conditions\n"
                                        "    Maximum number of files    : 100 (enabled)\n"
                                        "    Maximum total size         : 10.00MB (enabled)\n"
                                        "    Maximum time in quarantine : 1w (enabled)\n \n";
    // No limit key is set for "spam", and a missing limit is shown as 0 and disabled.
    const std::string spam = "spam\n  Path: " + base + "spam\n  Files in quarantine : 0\n"
                             "  Total size          : 0 bytes\n  Rotation conditions\n"
                             "    Maximum number of files    : 0 (disabled)\n"
                             "    Maximum total size         : 0 bytes (disabled)\n"
                             "    Maximum time in quarantine : 0 seconds (disabled)\n \n";
    const std::string deferred = "deferred\n  Path: " + base + "deferred\n  Files in quarantine : 1\n"
                                 "  Total size          : " + std::string(size) + "\n" + deferred_limits;
    // "status" compares names with letter case, so "Spam" prints nothing, and limit names are
    // case-sensitive too: "maxsize" works and "MaxSize" is an error. "brief" gives the same values
    // without labels. Setting a limit on an unknown quarantine ends with status 0 but must leave
    // no key behind.
    run({
        {{"status"}, 0, deferred + spam},
        {{"status", "spam"}, 0, spam},
        {{"status", "Spam"}, 0},
        {{"status", "deferred", "brief"},
         0,
         "deferred\n" + base + "deferred\n1\n" + std::string(size) + "\n100 (enabled)\n10.00MB (enabled)\n"
         "1w (enabled)\n \n"},
        {{"configure", "deferred"}, 0, "deferred\n  Path: " + base + "deferred\n" + deferred_limits},
        {{"configure", "nowhere"}, 0},
        {{"configure", "deferred", "ttl"}, 0, "1w (enabled)\n"},
        {{"configure", "spam", "maxsize"}, 0, "0 bytes (disabled)\n"},
        {{"configure", "deferred", "MaxSize"}, 3, "", "Error: Unknown configuration paramter 'MaxSize'\n"},
        {{"configure", "deferred", "ttl", "1d", "x"}, 3, "", "Error: Syntax error\n"},
        {{"configure", "nowhere", "ttl", "1d"}, 0, "", "", {{D + "nowhere/TTL", A}}},
    });
}

// Each accepted text is stored as typed and read by the quarantine library
// (in the next console process) as the same number; refused ones change
// nothing.
TEST_F(Quarantine, LimitsTheLibraryReadsBackAsTyped)
{
    struct Limit {
        const char *key;
        std::string text;
        std::string stored; // "" : refused
        std::string shown;
    };
    // Fifty digits, far more than any number the limit can hold.
    const std::string too_long(50, '1');
    // Parts add up: 3h3h59s is shown as 6h59s. A part must stay below the next larger unit, so 7d,
    // 1d24h and 1024k are refused. 7101w3d6h28m15s is 4294967295 seconds, the largest 32-bit
    // number, and one second more is refused. Digits without a unit at the end are kept in the
    // text but do not count (12W13 is 12w), while "30" alone is refused. "disable" is stored as
    // "0", and "maxentries" knows 0 but not the word.
    const Limit limits[] = {
        {"ttl", "1w2d3h", "1w2d3h", "1w2d3h (enabled)"},
        {"ttl", "3h3h59s", "3h3h59s", "6h59s (enabled)"},
        {"ttl", "12W13", "12W13", "12w (enabled)"},
        {"ttl", "7101w3d6h28m15s", "7101w3d6h28m15s", "7101w3d6h28m15s (enabled)"},
        {"ttl", "DISABLE", "0", "0 seconds (disabled)"},
        {"ttl", "7101w3d6h28m16s", "", ""},
        {"ttl", "1d24h", "", ""},
        {"ttl", "7d", "", ""},
        {"ttl", "h", "", ""},
        {"ttl", "30", "", ""},
        {"ttl", "1w1w1w1w1w1w1w1w1w1w1w1w1w1w1w1w1w1w1w1w1w1w1w1w1w", "", ""},
        {"maxsize", "1023b", "1023b", "1023 bytes (enabled)"},
        {"maxsize", "10m512k", "10m512k", "10.50MB (enabled)"},
        {"maxsize", "4294967295g", "4294967295g", "4294967295.00GB (enabled)"},
        {"maxsize", "disable", "0", "0 bytes (disabled)"},
        {"maxsize", "4294967296g", "", ""},
        {"maxsize", "4294967295g4294967295g4294967295g4294967295g4g", "", ""},
        {"maxsize", "1024k", "", ""},
        {"maxsize", "10", "", ""},
        {"maxentries", "4294967295", "4294967295", "4294967295 (enabled)"},
        {"maxentries", "0007", "0007", "7 (enabled)"},
        {"maxentries", "0", "0", "0 (disabled)"},
        {"maxentries", "4294967296", "", ""},
        {"maxentries", "12a", "", ""},
        {"maxentries", "disable", "", ""},
        {"maxentries", too_long, "", ""},
    };
    const char *const keys[] = {"TTL", "MaxSize", "MaxEntries"};
    for (const Limit &l : limits) {
        // Picks the registry spelling by single letters: "ttl" starts with t, and the fourth
        // letter is s in "maxsize" but e in "maxentries".
        std::string key = D + "deferred/" + keys[l.key[0] == 't' ? 0 : l.key[3] == 's' ? 1 : 2];
        // Rows of the same limit follow one another, so the value before a refused one is whatever
        // the last accepted row stored.
        std::string before = reg.get(key);
        vt_test::RunResult set = reg.run({"quarantine", "configure", "deferred", l.key, l.text});
        if (l.stored.empty()) {
            EXPECT_EQ(set.status, 3) << l.text;
            EXPECT_EQ(set.err, "Error: Invalid value\n") << l.text;
            EXPECT_EQ(reg.get(key), before) << l.text;
            continue;
        }
        EXPECT_EQ(set.status, 0) << l.text << ": " << set.err;
        // Compares the stored text itself: "0007" must stay "0007", although it is shown as 7.
        EXPECT_EQ(reg.get(key), l.stored) << l.text;
        // Run right after the set, before the next row changes the same key.
        EXPECT_EQ(reg.run({"quarantine", "configure", "deferred", l.key}).out, l.shown + "\n") << l.text;
    }
}

} // namespace
