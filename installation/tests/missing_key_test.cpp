// A settings file without a key a program needs: the program starts on its
// default where the key has one; where it has none, the program stops with
// a line on standard error that names the key and the settings file (the
// update daemon also logs it). Each row removes one key from the installed
// default file of a fresh installation.
#include "installation/tests/staged.h"

#include <vt_test/poll.h>

#include "core/settings_store/xs_owner.h"

#include <vtux/xsettings.h>

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>
#include <vector>

namespace {

using installation_test::program;

enum class Outcome { starts, names_the_key };

struct Case {
    const char *program; // a daemon, or "vtsafe upra"
    const char *key;     // removed with everything below it
    Outcome outcome;
};

// The default file without `key` (and everything below it), as text.
std::string without(const std::string &settings, const std::string &key, const std::string &scratch)
{
    vt::xs_store_ptr store(xs_alloc());
    xmlnode *node = nullptr;
    if (xs_load_from_file(store.get(), settings.c_str(), 1) != 0 || xs_path_get(store.get(), key.c_str(), &node) != 0)
        return "";
    xmlnode_unlink(node);
    xmlnode_free(node);
    return xs_save_to_file(store.get(), scratch.c_str()) == 0 ? vt_test::TempInstall::read_file(scratch) : "";
}

const Case kCases[] = {
    // The programs have no built-in default for these.
    {"vtlogd", "/VTUX/LoggerDaemon/Plugins/BasePath", Outcome::names_the_key},
    {"vtlogd", "/VTUX/LoggerDaemon/Plugins/Enum", Outcome::names_the_key},
    {"vtlogd", "/VTUX/LoggerDaemon/Config/Messages/Enum", Outcome::names_the_key},
    {"vtuprad", "/VTUX/UpraDaemon/UpdateLocations", Outcome::names_the_key},
    {"vtuprad", "/VTUX/UpraDaemon/UpdateServers", Outcome::names_the_key},
    {"vtuprad", "/VTUX/UpraDaemon/UpdateServers/Default/Host", Outcome::names_the_key},
    {"vtsafe upra", "/VTUX/UpraDaemon/UpdateLocations", Outcome::names_the_key},
    {"vtsafe upra", "/VTUX/UpraDaemon/UpdateServers", Outcome::names_the_key},
    // These have defaults.
    {"vtlogd", "/VTUX/LoggerDaemon/Config/PerformanceTunning", Outcome::starts},
    {"vtmond", "/VTUX/WatchDog/Watch", Outcome::starts},
    {"vtscand", "/VTUX/ScanDaemon", Outcome::starts},
    {"vtuprad", "/VTUX/UpraDaemon/LogLevel", Outcome::starts},
};

// How a row is named when a test fails.
void PrintTo(const Case &c, std::ostream *out)
{
    *out << c.program << " without " << c.key;
}

class MissingKey : public ::testing::TestWithParam<Case> {};

TEST_P(MissingKey, ProgramStartsOnItsDefaultOrNamesTheKeyAndTheFile)
{
    const Case &c = GetParam();
    const std::string name = c.program;
    vt_test::TempInstall inst;
    vt_test::RunResult staged = installation_test::stage(inst);
    ASSERT_EQ(staged.status, 0) << staged.out << staged.err;
    const std::string settings = inst.path("etc/vtsettings.xml");
    const std::string text = without(settings, c.key, inst.path("scratch.xml"));
    ASSERT_FALSE(text.empty()) << c.key;
    inst.write_file("etc/vtsettings.xml", text);

    vt_test::DaemonProcess regd(inst, program(inst, "vtregd"), "vtregd", "vtregd.pid");
    vt_test::DaemonProcess logd(inst, program(inst, "vtlogd"), "vtlogd", "vtlogd.pid");
    ASSERT_EQ(regd.start().status, 0);
    if (name != "vtlogd") {
        ASSERT_EQ(logd.start().status, 0);
    }
    vt_test::RunResult r;
    if (name == "vtsafe upra") {
        r = vt_test::run_program({program(inst, "vtsafe"), "upra"}, {"LANG=C", "LC_ALL=C"});
    } else {
        bool serves = name != "vtuprad";
        vt_test::DaemonProcess daemon(inst, program(inst, name), serves ? name : "", name + ".pid");
        r = daemon.start();
    }
    if (c.outcome == Outcome::starts) {
        EXPECT_EQ(r.status, 0) << r.err;
        return;
    }
    const std::string line =
        name + " needs the key '" + c.key + "', which is missing from the settings file " + settings + "\n";
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
    if (name == "vtuprad") {
        EXPECT_TRUE(vt_test::poll_until([&] {
            return vt_test::TempInstall::read_file(inst.path("var/log/vantrel.log")).find(line) != std::string::npos;
        })) << "the line is not in the log";
    }
}

std::string case_name(const ::testing::TestParamInfo<Case> &info)
{
    std::string text = std::string(info.param.program) + "_without_" + (info.param.key + 6);
    for (char &ch : text)
        if (!isalnum(static_cast<unsigned char>(ch)))
            ch = '_';
    return text;
}

INSTANTIATE_TEST_SUITE_P(Rows, MissingKey, ::testing::ValuesIn(kCases), case_name);

} // namespace
