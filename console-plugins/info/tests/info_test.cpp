// The info console plug-in run as "vtsafe info" against a real vtregd and
// quarantines on a temporary installation: golden reports with and without
// packages and mail columns, the versions the real daemons and the
// versionprog stand-in report (a line, nothing, a hang, a flood), the update
// times and the quarantine sizes.
#include <vt_test/console_registry.h>

#include <vtux/quarantine.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using vt_test::ConsoleRegistry;

const std::string kBin = VT_TEST_BIN_DIR;
const std::string kBuilt = VT_BUILD_VERSION; // what the daemons of this build report

// Builds the expected first line the way add_system does: the text is cut to 79 characters, then
// come its newline and the empty line that follows it in the report.
std::string system_line()
{
    struct utsname u;
    uname(&u);
    std::string line = std::string("Vantrel Security for ") + u.sysname + " " + u.release + " " + u.machine;
    return line.substr(0, 79) + "\n\n";
}

// Fills one expected row and adds its newline. All six arguments are always passed; printf ignores
// those the format does not use, so two-column and six-column rows share this helper. Left-out
// arguments are empty strings, which still pad their columns with blanks, as the report does.
std::string format(const char *fmt, const std::string &a, const std::string &b, const std::string &c = "",
                   const std::string &d = "", const std::string &e = "", const std::string &f = "")
{
    char line[512];
    snprintf(line, sizeof line, fmt, a.c_str(), b.c_str(), c.c_str(), d.c_str(), e.c_str(), f.c_str());
    return std::string(line) + "\n";
}

// Each test calls start() or creates reg itself before anything else, because link() and info()
// both go through reg.
class Info : public ::testing::Test {
protected:
    // The base settings name no quarantine, so the report ends after the update times unless a
    // test adds some. Keys in extra are appended after these two.
    void start(const vt_test::SettingsKeys &extra = {})
    {
        vt_test::SettingsKeys keys{{"/VTUX/Quarantine/BasePath", "/nonexistent"}, {"/VTUX/Quarantine/Directories", ""}};
        keys.insert(keys.end(), extra.begin(), extra.end());
        reg = std::make_unique<ConsoleRegistry>(keys);
        ASSERT_TRUE(reg->ok());
        reg->console.add_plugin("info");
        // The suite's own daemons answer for themselves; the rest is the
        // stand-in under each name.
        for (const char *daemon : {"vtregd", "vtlogd", "vtuprad", "vtscand", "vtmond"})
            link(daemon, kBin + "/" + daemon);
        for (const char *other : {"vtsnmpd", "vtmaild", "vtfiled", "vtsad", "vtproxyd", "vtemagentd",
                                  "vtemclientd", "vtcgated", "vtmilterd", "vtqmail", "vtsmtpd"})
            link(other, kBin + "/versionprog");
        // vtcourier is not installed.
    }
    // Makes bin/name a symlink to target. symlink creates no directories and fails when the name
    // exists, so a file is written into bin first and an earlier link is removed. That lets a test
    // replace a link start() made; on the first call unlink fails and its result is ignored.
    void link(const std::string &name, const std::string &target)
    {
        reg->install.write_file("bin/.keep", "");
        std::string path = reg->install.path("bin/" + name);
        unlink(path.c_str());
        ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    }
    vt_test::RunResult info(const std::vector<std::string> &env = {}) { return reg->run({"info"}, "", env); }
    std::unique_ptr<ConsoleRegistry> reg;
};

TEST_F(Info, WithoutPackagesOrQuarantines)
{
    start({{"/VTUX/UpraDaemon/LastCheck", "0"}, {"/VTUX/UpraDaemon/LastUpdate", "1700000000"}});
    vt_test::RunResult r = info({"VERSIONPROG_vtsnmpd=silent", "VERSIONPROG_vtemagentd=agent 2.2.0.17 (3) built today"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const char *row = " - %-11s : %-24s";
    // Without the mail, samba and proxy packages the rows for vtmaild, vtfiled, vtsad and vtproxyd
    // are left out, leaving eight of the twelve components and a blank agents heading.
    EXPECT_EQ(r.out, system_line() + format("%-40s%-40s", "Vantrel Core Components", "") +
                         format(row, "vtregd", kBuilt) + format(row, "vtlogd", kBuilt) +
                         format(row, "vtuprad", kBuilt) + format(row, "vtmond", kBuilt) +
                         format(row, "vtscand", kBuilt) + format(row, "vtsnmpd", "unknown") +
                         format(row, "vtemagentd", "2.2.0.17 (3)") + format(row, "vtemclientd", "1.2.3.4 (5)") +
                         "Upra! Update\n"
                         " - Last check  : unknown\n"
                         " - Last update : Tue, 14 Nov 2023 22:13:20 +0000 (UTC)\n");
}

TEST_F(Info, PackagesAgentsAndQuarantines)
{
    start();
    // The quarantine's files belong to the product user: the owner of the
    // installed core library.
    reg->install.write_file("var/lib/libvtux.so", "");
    std::string base = reg->install.path("var/quarantine");
    ASSERT_EQ(xreg_set_string("/VTUX/Quarantine/BasePath", base.c_str()), 0);
    // Quarantines holding 1536 bytes, 1024 bytes and 1 MiB; the counted size
    // of an item is its file, its metadata and a 64-byte header.
    const std::vector<std::pair<std::string, uint64_t>> sizes = {{"small", 1536}, {"exact", 1024}, {"mega", 1048576}};
    for (const auto &q : sizes) {
        reg->install.write_file("var/quarantine/" + q.first + "/.keep", "");
        ASSERT_EQ(xreg_set_string(("/VTUX/Quarantine/Directories/" + q.first).c_str(), ""), 0);
    }
    ASSERT_EQ(libquar2_init(), VT_OK);
    for (const auto &q : sizes) {
        libquar2_qdir *h = nullptr;
        ASSERT_EQ(libquar2_open_quarantine(q.first.c_str(), VTQ_CREATE, &h), VT_OK);
        std::string item = reg->install.path("var/item");
        // Returns the code instead of asserting inside, because ASSERT macros return void and
        // cannot be used in a lambda that returns a value.
        auto add = [&](uint64_t bytes) {
            reg->install.write_file("var/item", std::string(bytes, 'x'));
            lq_filedata *md = lq_filedata_create();
            core_error_code rc = libquar2_add_file(h, item.c_str(), md, 0);
            lq_filedata_destroy(md);
            return rc;
        };
        ASSERT_EQ(add(100), VT_OK);
        uint64_t overhead = 0;
        // Reads the 64-bit little-endian total from its highest byte down. With low bytes 00 06, i
        // = 1 gives 6 and i = 0 gives 6 * 256 + 0 = 1536.
        for (int i = 7; i >= 0; --i)
            overhead = overhead << 8 | h->quarantine->header[VTQ_HDR_TOTAL_SIZE + i];
        // What remains is the cost of an item beyond its content. If the total were 300, the
        // overhead would be 200, and "small" would then need a file of 1336 bytes.
        overhead -= 100;
        // The probe item has to go, or the report would count two files and too large a total.
        ASSERT_EQ(libquar2_purge_quarantine(h), VT_OK);
        // Relies on the overhead being the same for both files and below the wanted size;
        // otherwise the unsigned subtraction would wrap.
        ASSERT_EQ(add(q.second - overhead), VT_OK);
        libquar2_close_quarantine(h);
    }
    libquar2_uninit();
    // Configured, but never created: it cannot be opened.
    ASSERT_EQ(xreg_set_string("/VTUX/Quarantine/Directories/gone", ""), 0);
    // Only the text after "=" on the first three lines counts, not the key. mail.inf shows that
    // "\r" is dropped and trailing words stay. samba.inf lacks a third line and proxy.inf has a
    // line without "=", so both packages count as absent and their daemons get no row.
    reg->install.write_file("var/common.inf", "major=2\nminor=2\nbuild=0\n");
    reg->install.write_file("var/mail.inf", "a=2\r\nb=1\nc=7 extra\n");
    reg->install.write_file("var/samba.inf", "a=2\nb=1\n");
    reg->install.write_file("var/radmin.inf", "x=1\ny=2\nz=3\n");
    reg->install.write_file("var/proxy.inf", "x=1\nno value\nz=3\n");
    // The version lookup uses stat, which follows the link, so the mode of this target decides.
    reg->install.write_file("bin/vtmilterd.off", "");
    link("vtmilterd", reg->install.path("bin/vtmilterd.off")); // not executable
    ASSERT_EQ(xreg_set_string("/VTUX/UpraDaemon/LastCheck", "not a number"), 0);
    vt_test::RunResult r = info({"VERSIONPROG_vtsmtpd=release 7.1.2.3 (44) and 9.9.9.9 (9)", "VERSIONPROG_vtqmail=silent",
                                 "VERSIONPROG_vtmaild=vtmaild 3.0.0.1 (2)"});
    EXPECT_EQ(r.status, 0) << r.err;
    const char *row = " - %-11s : %-24s %s %-10s %s %-19s";
    const std::string dflt = "1.2.3.4 (5)";
    // Units change only above their limit: 1536 gives 1.50KB, exactly 1024 stays in bytes, and
    // exactly 1048576 is still 1024.00KB. The row for "gone" needs the command to run as root;
    // other users get the "unknown" wording.
    EXPECT_EQ(r.out, system_line() +
                         "Package versions:\n"
                         " - vantrel-common : 2.2.0\n"
                         " - vantrel-mail   : 2.1.7 extra\n"
                         " - vantrel-radmin : 1.2.3\n" +
                         format("%-40s%-40s", "Vantrel Core Components", "Vantrel Agents") +
                         format(row, "vtregd", kBuilt, "-", "vtcgated", ":", dflt) +
                         format(row, "vtlogd", kBuilt, "-", "vtcourier", ":", "unknown") +
                         format(row, "vtuprad", kBuilt, "-", "vtmilterd", ":", "unknown") +
                         format(row, "vtmond", kBuilt, "-", "vtqmail", ":", "unknown") +
                         format(row, "vtscand", kBuilt, "-", "vtsmtpd", ":", "7.1.2.3 (44)") +
                         format(row, "vtsnmpd", dflt) + format(row, "vtmaild", "3.0.0.1 (2)") +
                         format(row, "vtemagentd", dflt) + format(row, "vtemclientd", dflt) +
                         "Upra! Update\n"
                         " - Last check  : unknown\n"
                         " - Last update : unknown\n"
                         "Vantrel quarantine directories\n"
                         " - small      :    1.50KB (    1 files) in " + base + "/small\n"
                         " - exact      : 1024 bytes (    1 files) in " + base + "/exact\n"
                         " - mega       : 1024.00KB (    1 files) in " + base + "/mega\n"
                         " - gone       :       0KB (    0 files) in " + base + "/gone\n");
}

// A program that hangs or floods its output costs one "unknown"; the
// report is still printed. Words after "info" change nothing.
TEST_F(Info, HangingAndFloodingProgramsGiveUnknown)
{
    start();
    // The hanging program holds the report until the ten-second limit, so this test is slow; the
    // flooding one is cut off once its output passes 64 KiB.
    vt_test::RunResult r = reg->run({"info", "any", "words"}, "",
                                    {"VERSIONPROG_vtemagentd=hang", "VERSIONPROG_vtemclientd=flood"});
    EXPECT_EQ(r.status, 0) << r.err;
    const char *row = " - %-11s : %-24s";
    EXPECT_NE(r.out.find(format(row, "vtemagentd", "unknown")), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(format(row, "vtemclientd", "unknown")), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(format(row, "vtregd", kBuilt)), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" - Last update : unknown\n"), std::string::npos) << r.out;
}

TEST_F(Info, FailsWithoutRegistryOrQuarantineSettings)
{
    // No settings are given, so the registry answers but the quarantine library does not start.
    // Initialisation fails before info_show, hence the empty standard output.
    reg = std::make_unique<ConsoleRegistry>();
    ASSERT_TRUE(reg->ok());
    reg->console.add_plugin("info");
    vt_test::RunResult r = info();
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: Failed to initialize the quarantine library\n");
    // With the registry daemon stopped, the earlier registry step fails first, so the message
    // changes while the status stays 3.
    ASSERT_EQ(reg->regd.stop().status, 0);
    r = info();
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "Error: The connection to the registry service was lost\n");
}

} // namespace
