// The systemd units of installation/systemd, where systemd is not PID 1:
// systemd-analyze verifies them against systemd's own units and the
// programs they run; their After= lines order the seven daemons as the
// guide starts them; and their own ExecStart lines, run in that order, start
// the suite of a staged installation, each forking daemon's PIDFile= naming
// the process systemd would watch and each notify unit's watcher telling,
// as it would tell systemd, that it is ready and which process runs the
// daemon, while their ExecStop lines, run in the reverse order, stop it.
#include "installation/tests/staged.h"
#include "installation/tests/unit_watcher.h"

#include "core/settings_store/xs_owner.h"
#include "core/text/split.h"

#include <vt_test/poll.h>
#include <vt_test/signatures.h>
#include <vt_test/time_factor.h>

#include <agentfw/agent_link.h>
#include <vtux/xsettings.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const std::string kUnitDir = std::string(VT_TEST_PROJECT_DIR) + "/installation/systemd";

// The start order of docs/admin-guide.md ("Running the daemons").
const std::vector<std::string> kGuideOrder = {"vtregd",  "vtlogd",     "vtmond",     "vtscand",
                                              "vtuprad", "vtemagentd", "vtemclientd"};

std::vector<std::string> words(const std::string &text)
{
    return vt::split_nonempty(text, " \t");
}

// A unit file as systemd reads the keys used here: every value of a key in
// file order, whatever its section.
struct Unit {
    std::string daemon; // "vtregd" of "vtregd.service"
    std::map<std::string, std::vector<std::string>> values;

    std::string one(const std::string &key) const
    {
        auto v = values.find(key);
        return v == values.end() || v->second.empty() ? "" : v->second.back();
    }
    // The words of every value of a list key (After=, Wants=).
    std::vector<std::string> list(const std::string &key) const
    {
        std::vector<std::string> all;
        auto v = values.find(key);
        if (v != values.end())
            for (const std::string &value : v->second)
                for (const std::string &w : words(value))
                    all.push_back(w);
        return all;
    }
};

Unit load_unit(const std::string &daemon)
{
    Unit unit;
    unit.daemon = daemon;
    for (const std::string &line : vt_test::read_lines(kUnitDir + "/" + daemon + ".service")) {
        if (line.empty() || line[0] == '#' || line[0] == ';' || line[0] == '[')
            continue;
        size_t eq = line.find('=');
        if (eq != std::string::npos)
            unit.values[line.substr(0, eq)].push_back(line.substr(eq + 1));
    }
    return unit;
}

// The daemons' units in the order their After= lines give; empty when they
// do not order every daemon before or after every other one.
std::vector<Unit> start_order(const std::vector<Unit> &units, std::string &why)
{
    std::vector<Unit> order;
    std::set<std::string> placed;
    while (order.size() < units.size()) {
        std::vector<const Unit *> ready;
        for (const Unit &u : units) {
            if (placed.count(u.daemon) != 0)
                continue;
            bool after_placed = true;
            for (const Unit &other : units)
                if (placed.count(other.daemon) == 0 && &other != &u)
                    for (const std::string &after : u.list("After"))
                        after_placed = after_placed && after != other.daemon + ".service";
            if (after_placed)
                ready.push_back(&u);
        }
        if (ready.size() != 1) {
            why = std::to_string(ready.size()) + " units could come after " +
                  (order.empty() ? std::string("none") : order.back().daemon);
            return {};
        }
        order.push_back(*ready[0]);
        placed.insert(ready[0]->daemon);
    }
    return order;
}

std::vector<Unit> load_units()
{
    std::vector<Unit> units;
    for (const std::string &daemon : kGuideOrder)
        units.push_back(load_unit(daemon));
    return units;
}

// A path of a unit in the temporary installation: the installation
// directory and the socket folder are the test's own.
std::string mapped(const vt_test::TempInstall &inst, const std::string &path)
{
    for (const auto &[fixed, own] : {std::pair{std::string("/opt/Vantrel/"), inst.root() + "/"},
                                     std::pair{std::string("/run/Vantrel/"), inst.sockdir() + "/"}})
        if (path.compare(0, fixed.size(), fixed) == 0)
            return own + path.substr(fixed.size());
    return path;
}

std::vector<std::string> command_line(const vt_test::TempInstall &inst, const std::string &line)
{
    std::vector<std::string> argv = words(line);
    for (std::string &word : argv)
        word = mapped(inst, word);
    return argv;
}

TEST(Units, VerifyCleanly)
{
    // A root of the test's own that holds systemd's units (the targets the
    // suite's units refer to), the suite's units where the package puts
    // them, and the programs they run.
    vt_test::TempInstall inst;
    const std::string root = inst.path("root");
    fs::create_directories(root + "/usr/lib/systemd");
    fs::copy("/usr/lib/systemd/system", root + "/usr/lib/systemd/system",
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    fs::create_directory_symlink("usr/lib", root + "/lib");
    std::vector<std::string> argv{"/usr/bin/systemd-analyze", "verify", "--root=" + root};
    for (const fs::directory_entry &e : fs::directory_iterator(kUnitDir)) {
        const std::string unit = root + "/usr/lib/systemd/system/" + e.path().filename().string();
        fs::copy_file(e.path(), unit, fs::copy_options::overwrite_existing);
        argv.push_back(unit);
    }
    fs::create_directories(root + "/opt/Vantrel/bin");
    std::vector<std::string> programs = kGuideOrder;
    programs.push_back("vtunitwatch");
    for (const std::string &program : programs)
        fs::copy_file(std::string(VT_TEST_BIN_DIR) + "/" + program, root + "/opt/Vantrel/bin/" + program);

    vt_test::RunResult r = vt_test::run_program(argv, {}, vt_test::scaled_ms(60000));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out + r.err, "");
}

TEST(Units, OrderTheDaemonsAsTheGuideStartsThem)
{
    std::string why;
    std::vector<Unit> order = start_order(load_units(), why);
    ASSERT_FALSE(order.empty()) << why;
    std::vector<std::string> names;
    for (const Unit &u : order)
        names.push_back(u.daemon);
    EXPECT_EQ(names, kGuideOrder);
}

TEST(Units, TheirCommandLinesStartTheSuiteInOrderAndStopItInReverse)
{
    // The agent's message queue is keyed by the installation folder.
    vt_test::TempInstall inst({AGENT_IPC_KEY_ID});
    vt_test::RunResult staged = installation_test::stage(inst);
    ASSERT_EQ(staged.status, 0) << staged.out << staged.err;
    // An edition (its daemon, as the management client looks for it), for
    // the management agent and client; a signature database of the test's
    // own, for the engine module.
    inst.write_file("bin/vtmaild", "#!/bin/false\n");
    fs::permissions(inst.path("bin/vtmaild"), fs::perms(0755));
    inst.write_file("var/lib/signatures/test.ndb", vt_test::ndb_line("Vantrel.Test.String", vt_test::test_virus()));
    {
        const std::string settings = inst.path("etc/vtsettings.xml");
        vt::xs_store_ptr store(xs_alloc());
        ASSERT_EQ(xs_load_from_file(store.get(), settings.c_str(), 1), 0);
        ASSERT_EQ(xs_set_string(store.get(), "/VTUX/ScanDaemon/Database", inst.path("var/lib/signatures").c_str()), 0);
        ASSERT_EQ(xs_save_to_file(store.get(), settings.c_str()), 0);
    }

    std::string why;
    std::vector<Unit> order = start_order(load_units(), why);
    ASSERT_EQ(order.size(), kGuideOrder.size()) << why;
    // Destroyed in the reverse order, each stops its daemon if the test
    // did not; the watchers go after them.
    std::map<std::string, std::unique_ptr<installation_test::UnitWatcher>> watchers;
    std::vector<std::unique_ptr<vt_test::DaemonProcess>> guards;
    std::vector<pid_t> pids;
    for (const Unit &u : order) {
        SCOPED_TRACE(u.daemon);
        // The agent's and client's: an edition's daemon installed.
        std::vector<std::string> conditions = u.list("ConditionFileIsExecutable");
        bool condition_met = conditions.empty();
        for (const std::string &c : conditions)
            condition_met = condition_met || access(mapped(inst, c.substr(c[0] == '|' ? 1 : 0)).c_str(), X_OK) == 0;
        ASSERT_TRUE(condition_met);

        std::vector<std::string> start = command_line(inst, u.one("ExecStart"));
        const std::string program = mapped(inst, "/opt/Vantrel/bin/" + u.daemon);
        const std::string pid_file = u.daemon + ".pid";
        guards.push_back(std::make_unique<vt_test::DaemonProcess>(inst, program, "", pid_file));
        if (u.one("Type") == "notify") {
            // The unit's start ends with the watcher's READY=1, sent once
            // the daemon's "-s" succeeded.
            EXPECT_EQ(start, (std::vector<std::string>{inst.path("bin/vtunitwatch"), program}));
            auto &w = watchers[u.daemon] =
                std::make_unique<installation_test::UnitWatcher>(inst.path(u.daemon + ".notify"));
            ASSERT_TRUE(w->start(start));
            ASSERT_TRUE(w->wait_for("READY=1", 60000)) << "watcher ended with " << w->exit_status();
        } else {
            vt_test::RunResult r = vt_test::run_program(start, {}, vt_test::scaled_ms(60000));
            ASSERT_EQ(r.status, 0) << r.out << r.err;
        }
        pid_t pid = vt_test::wait_for_pid_lock(inst.sockdir() + "/" + pid_file, vt_test::scaled_ms(10000));
        ASSERT_GT(pid, 0);
        pids.push_back(pid);
        if (u.one("Type") == "forking") {
            // What systemd reads once the start command has ended.
            EXPECT_EQ(u.one("PIDFile"), "/run/Vantrel/" + pid_file);
            std::string text = vt_test::TempInstall::read_file(mapped(inst, u.one("PIDFile")));
            EXPECT_EQ(atoi(text.c_str()), pid) << text;
        } else {
            EXPECT_EQ(watchers[u.daemon]->status(), u.daemon + " runs as PID " + std::to_string(pid));
        }
    }

    for (size_t i = order.size(); i-- > 0;) {
        SCOPED_TRACE(order[i].daemon);
        vt_test::RunResult r =
            vt_test::run_program(command_line(inst, order[i].one("ExecStop")), {}, vt_test::scaled_ms(60000));
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        // The daemons were reparented to this process, which reaps them.
        EXPECT_TRUE(vt_test::poll_until([&] { return waitpid(pids[i], nullptr, WNOHANG) == pids[i] || kill(pids[i], 0) != 0; }))
            << pids[i];
        // systemd then ends the watcher, which had kept running all along.
        if (auto w = watchers.find(order[i].daemon); w != watchers.end()) {
            EXPECT_FALSE(w->second->ended());
            w->second->terminate();
            EXPECT_TRUE(w->second->wait_ended(10000));
            EXPECT_EQ(w->second->exit_status(), 0);
        }
    }
}

} // namespace
