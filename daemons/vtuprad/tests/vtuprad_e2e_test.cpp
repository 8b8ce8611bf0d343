// vtuprad end to end on one temporary installation with the suite's own
// daemons: vtregd, vtlogd with plainlog, the watchdog vtmond and vtscand
// with the stand-in engine as the daemon the watchdog stops and starts
// around an installation (vtuprad itself watched as well), against the test
// update server.
#include "daemons/vtuprad/tests/uprad_test.h"

#include <vtux/libscan.h>
#include <vtux/wslib.h>
#include <vtux/xreg.h>

#include <vt_test/console.h>
#include <vt_test/daemon_process.h>
#include <vt_test/poll.h>
#include <vt_test/settings_file.h>
#include <vt_test/temp_install.h>
#include <vt_test/time_factor.h>
#include <vt_test/update_server.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using uprad_test::HandshakeWatcher;
using vt_test::HttpRequest;
using vt_test::HttpResponse;
using vt_test::poll_until;
using vt_test::TempInstall;
using vt_test::UpdateFile;
using vt_test::UpdateServer;
using Keys = vt_test::SettingsKeys;

const std::string kBin = VT_TEST_BIN_DIR;
const std::string kRoot = "/VTUX/UpraDaemon";
const std::string kMessages = "/VTUX/LoggerDaemon/Config/Messages/Enum/";
const std::string kB1 = std::string(20000, 'b') + " release 1";
const std::string kB2 = std::string(20000, 'b') + " release 2";


// Every file below a folder with its content, by relative path.
void read_tree(const std::string &dir, const std::string &rel, std::map<std::string, std::string> &out)
{
    DIR *d = opendir((dir + rel).c_str());
    if (d == nullptr)
        return;
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        std::string path = rel + "/" + name;
        struct stat st {};
        if (lstat((dir + path).c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode))
            read_tree(dir, path, out);
        else
            out[path] = TempInstall::read_file(dir + path);
    }
    closedir(d);
}

// The installed files and index files of a location: everything but the
// transfers in progress (".gzip", ".gz") and the twins a pass downloads
// before it trusts them (".upd").
std::map<std::string, std::string> installed(const std::string &dir)
{
    std::map<std::string, std::string> all, kept;
    read_tree(dir, "", all);
    auto ends = [](const std::string &s, const std::string &tail) {
        return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
    };
    for (const auto &[path, content] : all)
        if (!ends(path, ".upd") && !ends(path, ".gzip") && !ends(path, ".gz"))
            kept[path] = content;
    return kept;
}

class Vtuprad : public ::testing::Test {
protected:
    void TearDown() override
    {
        watcher.reset();
        if (scan_client)
            libscan_uninit2();
        uprad.stop();
        // The watchdog goes before the daemons it would start again.
        mond.stop();
        libxreg_uninit();
    }

    // Starts vtregd, vtlogd, vtmond and vtscand with the daemon's settings
    // plus `extra`: by default location "avx" (var/lib/avx) on the update
    // server "main"; with `own_places` extra names the locations and
    // servers. vtuprad itself starts with start_uprad(); its watch entry
    // has "NoUpdateRestart" unless `uprad_flagged` is false.
    void start(const Keys &extra = {}, bool own_places = false, bool uprad_flagged = true)
    {
        srv.install_public_key(install.root());
        // The product user and group: the owner of the installed library.
        install.write_file("var/lib/libvtux.so", "");
        install.write_file("var/log/.keep", "");
        install.write_file("var/lib/avx/.keep", "");
        install.write_file("var/lib/scan/Plugins/update.txt", "Engine signatures\r\nVersion: 5.001 build\n");
        install.write_file("var/lib/scan/Plugins/vtcore.ctl", "");
        install.write_file("var/lib/scan/vtcore.so", TempInstall::read_file(std::string(VT_TEST_LIB_DIR) + "/vtcore.so"));
        install.write_file("bin/vtscand", TempInstall::read_file(kBin + "/vtscand"));
        chmod(install.path("bin/vtscand").c_str(), 0755);
        install.write_file("bin/vtuprad", TempInstall::read_file(kBin + "/vtuprad"));
        chmod(install.path("bin/vtuprad").c_str(), 0755);
        Keys keys{
            {"/VTUX/LoggerDaemon/Plugins/BasePath", VT_TEST_LIB_DIR},
            {"/VTUX/LoggerDaemon/Plugins/Enum/plainlog", ""},
            {"/VTUX/ScanDaemon/Core", install.path("var/lib/scan/vtcore.so")},
            {"/VTUX/ScanDaemon/Plugins", install.path("var/lib/scan/Plugins")},
            {"/VTUX/ScanDaemon/Threads", "2"},
            {"/VTUX/WatchDog/Watch/vtscand/Path", "vtscand"},
            // The update daemon is watched too.
            {"/VTUX/WatchDog/Watch/vtuprad/Path", "vtuprad"},
            {kRoot + "/LogLevel", "detailed"},
        };
        keys.insert(keys.end(), logging.begin(), logging.end());
        if (uprad_flagged)
            keys.push_back({"/VTUX/WatchDog/Watch/vtuprad/NoUpdateRestart", "y"});
        if (!own_places) {
            keys.push_back({kRoot + "/UpdateLocations/avx", install.path("var/lib/avx")});
            keys.push_back({kRoot + "/UpdateServers/main/Host", srv.address()});
        }
        keys.insert(keys.end(), extra.begin(), extra.end());
        install.write_file("etc/vtsettings.xml", vt_test::settings_text(keys));
        ASSERT_EQ(regd.start().status, 0);
        ASSERT_EQ(libxreg_init(), 0);
        ASSERT_EQ(logd.start().status, 0);
        ASSERT_EQ(mond.start().status, 0);
        vt_test::RunResult r = scand.start();
        ASSERT_EQ(r.status, 0) << r.err;
        scand_first = scand.pid();
        watcher = std::make_unique<HandshakeWatcher>([this](const std::string &value) { on_handshake(value); });
        ASSERT_TRUE(watcher->watching());
    }
    void start_uprad()
    {
        vt_test::RunResult r = uprad.start();
        ASSERT_EQ(r.status, 0) << r.err;
    }

    // What the hand-shake watcher notes at each value; the main test adds
    // its own look at the files.
    virtual void on_handshake(const std::string &value)
    {
        std::lock_guard<std::mutex> lock(mutex);
        at_value[value] = installed(install.path("var/lib/avx"));
        // The scan daemon that ran before the update: once stopped it never
        // comes back, so a watcher that takes a value late still sees
        // whether it was stopped by then (its successor may already run).
        scand_up[value] = vt_test::process_alive(scand_first);
    }

    std::string log() const { return TempInstall::read_file(install.path("var/log/all.log")); }
    size_t count(const std::string &text) const
    {
        std::string all = log();
        size_t n = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
            n++;
        return n;
    }
    bool logged(const std::string &text, size_t times = 1) const
    {
        return poll_until([&] { return count(text) >= times; }, 60000);
    }
    // Runs whose last line is in the log: those that found something or
    // nothing, and (the tests that count runs have one location) those whose
    // check failed, after which nothing more is logged.
    size_t runs_finished() const
    {
        return count(" Update finished. ") + count("Check for update finished, no updates available") +
               count("VTUPRAD ERROR: Failed to check for updates on location '");
    }
    std::string get(const std::string &key) const
    {
        char v[256] = {};
        return XRegGetValue(LOCAL_MACHINE, key.c_str(), v, sizeof v) == 0 ? v : "<absent>";
    }
    void put(const std::string &key, const std::string &value) const
    {
        ASSERT_EQ(XRegSetValue(LOCAL_MACHINE, key.c_str(), value.c_str()), 0) << key;
    }
    // Writes a signal key with a value it did not hold before.
    void signal(const std::string &key) { put(key, std::to_string(++signals)); }
    static std::string ago(time_t seconds) { return std::to_string(time(nullptr) - seconds); }

    // Orders one more manual run: the last check set back by a reload, then
    // the order; returns once the run has finished.
    void order_another_run()
    {
        size_t reloads = count("Settings successfully reloaded");
        size_t finished = runs_finished();
        put(kRoot + "/LastCheck", ago(400));
        signal("/temp/UpdateSettings/vtuprad");
        ASSERT_TRUE(logged("Settings successfully reloaded", reloads + 1));
        signal("/temp/upra/cupdate");
        ASSERT_TRUE(poll_until([&] { return runs_finished() > finished; }, 60000)) << log();
    }
    bool scan_answered()
    {
        if (!scan_client && libscan_init2() != VT_OK)
            return false;
        scan_client = true;
        install.write_file("srv/clean", "nothing to see");
        std::string object = install.path("srv/clean");
        libscan_request req;
        libscan_request_init(&req);
        req.path = object.c_str();
        core_error_code rc = libscan_send_request(&req);
        libscan_request_uninit(&req);
        return rc == VT_OK;
    }
    std::string avx(const std::string &rel) const { return TempInstall::read_file(install.path("var/lib/avx/" + rel)); }

    TempInstall install;
    // The message entries of plainlog: all.log takes every message in its
    // built-in text, and uprad.log gives each message of the update daemon
    // one fixed word, the summaries included.
    Keys logging{
        {kMessages + "*.*/plainlog", "y"},
        {kMessages + "*.*/plainlog/Path", install.path("var/log/all.log")},
        {kMessages + "vtuprad.*/plainlog", "y"},
        {kMessages + "vtuprad.*/plainlog/Path", install.path("var/log/uprad.log")},
        {kMessages + "vtuprad.*/plainlog/MsgTemplate", "summary"},
    };
    UpdateServer srv{"avx"};
    vt_test::DaemonProcess regd{install, kBin + "/vtregd", "vtregd", "vtregd.pid"};
    vt_test::DaemonProcess logd{install, kBin + "/vtlogd", "vtlogd", "vtlogd.pid"};
    vt_test::DaemonProcess mond{install, kBin + "/vtmond", "vtmond", "vtmond.pid"};
    vt_test::DaemonProcess scand{install, install.path("bin/vtscand"), "vtscand", "vtscand.pid"};
    vt_test::DaemonProcess uprad{install, install.path("bin/vtuprad"), "", "vtuprad.pid"};
    std::unique_ptr<HandshakeWatcher> watcher;
    bool scan_client = false;
    int signals = 0;
    std::mutex mutex;
    std::map<std::string, std::map<std::string, std::string>> at_value;
    std::map<std::string, bool> scand_up;
    pid_t scand_first = 0;
};

TEST_F(Vtuprad, AnUpdateIsInstalledWhileTheWatchdogHoldsTheDaemons)
{
    // Installed: release 1 of a.txt and b.bin, product version 5.1.9.
    install.write_file("var/lib/avx/a.txt", "alpha 1");
    install.write_file("var/lib/avx/sub/b.bin", kB1);
    install.write_file("var/mail.inf", "VERS=5\nSUBVERS=1\nRELEASE=9\n");
    install.write_file("work/.keep", "");
    std::vector<UpdateFile> files = {{'+', "a.txt", "alpha 2"},
                                     {'+', "sub/b.bin", kB2},
                                     {'+', "c.txt", "new file"},
                                     UpdateServer::product_update("5.1.20", "mail.inf", "http://updates.invalid/notes")};
    for (const auto &package : {uprad_test::patch_package(srv, install.path("work"), "p3.xar", 3, 2, "three"),
                                uprad_test::patch_package(srv, install.path("work"), "p4.xar", 4, 1, "four")})
        files.insert(files.end(), package.begin(), package.end());
    srv.publish(files, 3, {{"b.bin", kB1, kB2, ""}});
    ASSERT_NO_FATAL_FAILURE(start());
    pid_t scand_before = scand.pid();
    // Never checked: the first pass runs the automatic update.
    ASSERT_NO_FATAL_FAILURE(start_uprad());
    ASSERT_TRUE(logged("VTUPRAD INFO: Automatic Update finished. 1 location(s) successfully updated")) << log();

    EXPECT_TRUE(poll_until([&] { return watcher->values().size() >= 3; }));
    EXPECT_EQ(watcher->values(), (std::vector<std::string>{"Pending", "Go", "Idle"}));
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Nothing changed before the watchdog's answer ...
        EXPECT_EQ(at_value["Pending"]["/a.txt"], "alpha 1");
        EXPECT_EQ(at_value["Pending"]["/sub/b.bin"], kB1);
        EXPECT_EQ(at_value["Pending"].count("/c.txt"), 0u);
        // ... which came with the scan daemon stopped ...
        EXPECT_FALSE(scand_up["Go"]);
        // ... and everything was in place before "Idle".
        EXPECT_EQ(at_value["Idle"]["/a.txt"], "alpha 2");
        EXPECT_EQ(at_value["Idle"]["/sub/b.bin"], kB2);
        EXPECT_EQ(at_value["Idle"]["/c.txt"], "new file");
    }
    // b.bin came as a binary patch, not whole.
    std::vector<std::string> asked = srv.requested();
    EXPECT_NE(std::find(asked.begin(), asked.end(), UpdateServer::patch_path({"b.bin", kB1, kB2, ""})), asked.end());
    EXPECT_EQ(std::find(asked.begin(), asked.end(), "avx_3/avx/sub/b.bin.gzip"), asked.end());

    // The watchdog started the scan daemon again: a new process that scans.
    ASSERT_TRUE(poll_until([&] { return scand.running() && scand.pid() != scand_before; }));
    ASSERT_TRUE(vt_test::wait_for_socket(scand.socket_path()));
    EXPECT_TRUE(scan_answered());

    EXPECT_TRUE(logged("VTUPRAD NEWVERSION: A new version of Vantrel Mailvane is available (5.1.20). Visit "
                       "http://updates.invalid/notes for download and more information."))
        << log();
    // Each file's download is complete when its listed size has come in.
    EXPECT_TRUE(logged("/c.txt' successfully downloaded")) << log();
    EXPECT_EQ(count("Done downloading files: 0 new files"), 0u) << log();
    EXPECT_TRUE(logged("VTUPRAD NEWPATCH: A new patch is available. Priority: SECURITY, id: 3, summary: three"));
    EXPECT_TRUE(logged("VTUPRAD NEWPATCH: A new patch is available. Priority: NORMAL, id: 4, summary: four"));
    EXPECT_EQ(count("VTUPRAD NEWPATCH: "), 2u);
    // The check and processing summaries reach the logger.
    EXPECT_TRUE(poll_until([&] {
        std::string text = TempInstall::read_file(install.path("var/log/uprad.log"));
        size_t n = 0;
        for (size_t at = text.find("VTUPRAD UNKNOWN: summary"); at != std::string::npos;
             at = text.find("VTUPRAD UNKNOWN: summary", at + 1))
            n++;
        return n == 2;
    })) << TempInstall::read_file(install.path("var/log/uprad.log"));
    time_t now = time(nullptr);
    for (const char *key : {"/LastCheck", "/LastUpdate"}) {
        long value = atol(get(kRoot + key).c_str());
        EXPECT_LE(value, now) << key;
        EXPECT_GT(value, now - 120) << key;
    }
    EXPECT_TRUE(poll_until([&] { return get("/temp/upra/statustext") == "0/0"; }));
    EXPECT_TRUE(logged("VTUPRAD INFO: Vantrel Upra! Daemon has started"));
    EXPECT_EQ(uprad.stop().status, 0);
    EXPECT_TRUE(logged("VTUPRAD INFO: Vantrel Upra! Daemon has stopped"));
    // Watched, it said goodbye: its stop right after an update pause is no
    // malfunction, and the watchdog does not start it again.
    EXPECT_FALSE(poll_until(
        [&] { return count("Daemon vtuprad is malfunctioning") > 0 || count("Upra! Daemon has started") > 1; }, 3000))
        << log();
}

// Without "NoUpdateRestart" in its watch entry the update daemon still runs
// through the hand-shake it asked for, while the scan daemon is restarted.
TEST_F(Vtuprad, TheHandshakeNeverStopsTheUpdateDaemon)
{
    install.write_file("var/lib/avx/a.txt", "alpha 1");
    srv.publish({{'+', "a.txt", "alpha 2"}}, 1);
    ASSERT_NO_FATAL_FAILURE(start({}, false, false));
    pid_t scand_before = scand.pid();
    ASSERT_NO_FATAL_FAILURE(start_uprad());
    pid_t uprad_before = uprad.pid();
    ASSERT_TRUE(logged("VTUPRAD INFO: Automatic Update finished. 1 location(s) successfully updated")) << log();
    EXPECT_EQ(avx("a.txt"), "alpha 2");
    EXPECT_TRUE(poll_until([&] { return watcher->values().size() >= 3; }));
    EXPECT_EQ(watcher->values(), (std::vector<std::string>{"Pending", "Go", "Idle"}));
    EXPECT_TRUE(uprad.running());
    EXPECT_EQ(uprad.pid(), uprad_before);
    ASSERT_TRUE(poll_until([&] { return scand.running() && scand.pid() != scand_before; }));
    ASSERT_TRUE(vt_test::wait_for_socket(scand.socket_path()));
    EXPECT_TRUE(scan_answered());
    EXPECT_EQ(count("Upra! Daemon has started"), 1u) << log();
}

// An update daemon that died inside its hand-shake leaves the daemons the
// watchdog stopped for it waiting for an "Idle" nobody would write: the
// next update daemon writes it at its start, and they come back at once.
TEST_F(Vtuprad, AHandshakeLeftByADeadUpdateDaemonEndsAtTheNextStart)
{
    ASSERT_NO_FATAL_FAILURE(start({}, false, false));
    put("/temp/upra/update_status", "Pending");
    ASSERT_TRUE(poll_until([&] { return get("/temp/upra/update_status") == "Go"; }));
    ASSERT_TRUE(poll_until([&] { return !scand.running(); }));
    ASSERT_NO_FATAL_FAILURE(start_uprad());
    EXPECT_TRUE(poll_until([&] { return get("/temp/upra/update_status") == "Idle"; }));
    ASSERT_TRUE(poll_until([&] { return scand.running(); }));
    ASSERT_TRUE(vt_test::wait_for_socket(scand.socket_path()));
    EXPECT_TRUE(scan_answered());
}

// The check and processing summaries reach a template written for every
// kind ("${Message}") and the built-in texts alike.
TEST_F(Vtuprad, TheSummariesReachEveryPlainLog)
{
    logging = {
        {kMessages + "*.*/plainlog", "y"},
        {kMessages + "*.*/plainlog/Path", install.path("var/log/all.log")},
        {kMessages + "*.*/plainlog/MsgTemplate", "${Message}"},
        {kMessages + "vtuprad.*/plainlog", "y"},
        {kMessages + "vtuprad.*/plainlog/Path", install.path("var/log/uprad.log")},
    };
    install.write_file("var/lib/avx/a.txt", "alpha 1");
    srv.publish({{'+', "a.txt", "alpha 2"}}, 1);
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(start_uprad());
    ASSERT_TRUE(logged("VTUPRAD INFO: Automatic Update finished. 1 location(s) successfully updated")) << log();
    for (const char *file : {"var/log/all.log", "var/log/uprad.log"}) {
        auto text = [&] { return TempInstall::read_file(install.path(file)); };
        for (const char *summary : {"All update locations were successfully checked",
                                    "All update locations were successfully processed"})
            EXPECT_TRUE(poll_until([&] { return text().find(std::string("VTUPRAD UNKNOWN: ") + summary + "\n") !=
                                                std::string::npos; }))
                << file << ":\n" << text();
    }
}

TEST_F(Vtuprad, TheSecondServerServesWhenTheFirstIsDown)
{
    std::string down = uprad_test::closed_address();
    install.write_file("var/lib/avx/a.txt", "alpha 1");
    srv.publish({{'+', "a.txt", "alpha 2"}}, 1);
    // The servers are tried in their order: "a-down", then "b-up".
    ASSERT_NO_FATAL_FAILURE(start({{kRoot + "/UpdateLocations/avx", install.path("var/lib/avx")},
           {kRoot + "/UpdateServers/a-down/Host", down},
           {kRoot + "/UpdateServers/b-up/Host", srv.address()}},
          true));
    ASSERT_NO_FATAL_FAILURE(start_uprad());
    ASSERT_TRUE(logged("Automatic Update finished. 1 location(s) successfully updated")) << log();
    EXPECT_EQ(count("Failed to check for updates on server '" + down +
                    "': -1004 - could not connect to the update server"),
              1u);
    EXPECT_EQ(count("Downloading files for location 'avx' from '" + srv.address() + "'"), 1u);
    EXPECT_EQ(avx("a.txt"), "alpha 2");
}

// A server that answers "202 Accepted" to everything is asked four times
// (the guide says so), then the next server is asked and serves.
TEST_F(Vtuprad, AServerThatIsNeverReadyGivesWayToTheNext)
{
    UpdateServer busy{"avx"};
    busy.override_all([](const HttpRequest &) { return HttpResponse::text(202, "not yet"); });
    install.write_file("var/lib/avx/a.txt", "alpha 1");
    srv.publish({{'+', "a.txt", "alpha 2"}}, 1);
    ASSERT_NO_FATAL_FAILURE(start({{kRoot + "/UpdateLocations/avx", install.path("var/lib/avx")},
                                   {kRoot + "/UpdateServers/a-busy/Host", busy.address()},
                                   {kRoot + "/UpdateServers/b-ready/Host", srv.address()}},
                                  true));
    ASSERT_NO_FATAL_FAILURE(start_uprad());
    ASSERT_TRUE(logged("Automatic Update finished. 1 location(s) successfully updated")) << log();
    EXPECT_EQ(busy.requested(), std::vector<std::string>(4, "avx/versions.id"));
    EXPECT_EQ(count("VTUPRAD ERROR: Failed to check for updates on server '" + busy.address() +
                    "': -1019 - the update server kept answering that the data is not ready yet (HTTP 202)"),
              1u)
        << log();
    EXPECT_EQ(count("Downloading files for location 'avx' from '" + srv.address() + "'"), 1u);
    EXPECT_EQ(avx("a.txt"), "alpha 2");
}

// A stop while a download comes in slowly and would never end: nothing of
// it is left, and the next start updates the location as usual.
TEST_F(Vtuprad, AStopDuringAnEndlessDownloadLeavesNothingBehind)
{
    // Listed large enough that the slow body stays within its bound.
    std::string noise = vt_test::incompressible_bytes(100000);
    install.write_file("var/lib/avx/a.txt", "alpha 1");
    srv.publish({{'+', "a.txt", noise}}, 1);
    srv.override_path("avx_1/avx/a.txt.gzip",
                      [](const HttpRequest &) { return HttpResponse::never_ending(std::string(16, 'e'), 50); });
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(start_uprad());
    ASSERT_TRUE(poll_until([&] {
        struct stat st {};
        return stat(install.path("var/lib/avx/a.txt.gzip").c_str(), &st) == 0 && st.st_size > 0;
    })) << log();
    EXPECT_EQ(uprad.stop().status, 0);
    EXPECT_EQ(vt_test::update_leftovers(install.path("var/lib/avx")), std::vector<std::string>{});
    EXPECT_EQ(avx("a.txt"), "alpha 1");

    srv.clear_overrides();
    ASSERT_NO_FATAL_FAILURE(start_uprad());
    ASSERT_TRUE(logged("Automatic Update finished. 1 location(s) successfully updated")) << log();
    EXPECT_EQ(avx("a.txt"), noise);
    EXPECT_EQ(vt_test::update_leftovers(install.path("var/lib/avx")), std::vector<std::string>{});
}

TEST_F(Vtuprad, NothingToUpdateOnlyRecordsTheCheck)
{
    install.write_file("var/lib/avx/a.txt", "alpha 1");
    srv.publish({{'+', "a.txt", "alpha 1"}}, 1);
    ASSERT_NO_FATAL_FAILURE(start());
    pid_t scand_before = scand.pid();
    ASSERT_NO_FATAL_FAILURE(start_uprad());
    ASSERT_TRUE(logged("VTUPRAD INFO: Check for update finished, no updates available")) << log();
    EXPECT_TRUE(poll_until([&] { return get(kRoot + "/LastCheck") != "<absent>"; }));
    EXPECT_EQ(get(kRoot + "/LastUpdate"), "<absent>");
    EXPECT_TRUE(watcher->values().empty());
    EXPECT_EQ(scand.pid(), scand_before);
}

TEST_F(Vtuprad, OneLocationOfThreeFailsItsInstallation)
{
    std::vector<std::string> names = {"avx1", "avx2", "avx3"};
    Keys keys;
    for (const std::string &n : names) {
        install.write_file("var/lib/" + n + "/a.txt", "old " + n);
        srv.publish(n, {{'+', "a.txt", "new " + n}}, 1);
        keys.push_back({kRoot + "/UpdateLocations/" + n, install.path("var/lib/" + n)});
    }
    // avx2's old file cannot be set aside: its backup name is taken by a
    // folder that is not empty.
    install.write_file("var/lib/avx2/a.txt.bak/keep", "");
    keys.push_back({kRoot + "/UpdateServers/main/Host", srv.address()});
    ASSERT_NO_FATAL_FAILURE(start(keys, true));
    ASSERT_NO_FATAL_FAILURE(start_uprad());
    ASSERT_TRUE(logged("Automatic Update finished. 2 location(s) successfully updated")) << log();
    EXPECT_EQ(count("VTUPRAD ERROR: Failed to update location 'avx2': -2004 - failed to install the downloaded files"),
              1u);
    EXPECT_EQ(count("Location 'avx2' has failed to update properly and will be reprocessed in about 5 minutes"), 1u);
    EXPECT_EQ(TempInstall::read_file(install.path("var/lib/avx1/a.txt")), "new avx1");
    EXPECT_EQ(TempInstall::read_file(install.path("var/lib/avx2/a.txt")), "old avx2");
    EXPECT_EQ(TempInstall::read_file(install.path("var/lib/avx3/a.txt")), "new avx3");
    EXPECT_TRUE(poll_until([&] { return get(kRoot + "/LastCheck") != "<absent>"; }));
    EXPECT_EQ(get(kRoot + "/LastUpdate"), "<absent>");
    // The watcher takes "Idle" from its own notification, which may come
    // after the line that says the update finished.
    EXPECT_TRUE(poll_until([&] { return watcher->values().size() >= 3; }));
    EXPECT_EQ(watcher->values(), (std::vector<std::string>{"Pending", "Go", "Idle"}));
}

TEST_F(Vtuprad, OrdersReloadsAndAFailedReload)
{
    install.write_file("var/lib/avx/a.txt", "alpha 1");
    srv.publish({{'+', "a.txt", "alpha 1"}}, 1);
    ASSERT_NO_FATAL_FAILURE(start({{kRoot + "/LastCheck", ago(200)}, {kRoot + "/CheckSecs", "3600"}}));
    ASSERT_NO_FATAL_FAILURE(start_uprad());
    const std::string refused = "VTUPRAD INFO: A manual update was ordered but the required 5 minutes since the last "
                                "update check have not yet elapsed. Please try again at a later time.";
    signal("/temp/upra/cupdate");
    ASSERT_TRUE(logged(refused)) << log();
    // A pushed order within the five minutes goes without a word; the next
    // manual order is refused again.
    signal("/temp/upra/push_update");
    signal("/temp/upra/cupdate");
    ASSERT_TRUE(logged(refused, 2)) << log();
    EXPECT_EQ(count("Update ordered"), 0u);
    EXPECT_TRUE(srv.requested().empty());

    // Reloaded with a check 400 s ago, the manual order runs.
    order_another_run();
    EXPECT_EQ(count("VTUPRAD INFO: Manual Update ordered"), 1u);
    EXPECT_EQ(count("VTUPRAD INFO: Check for update finished, no updates available"), 1u);

    put(kRoot + "/LastCheck", ago(400));
    signal("/temp/UpdateSettings/vtuprad");
    ASSERT_TRUE(logged("Settings successfully reloaded", 2));
    signal("/temp/upra/push_update");
    ASSERT_TRUE(logged("VTUPRAD INFO: Pushed Update ordered")) << log();
    ASSERT_TRUE(logged("Check for update finished, no updates available", 2));

    // A reload that fails keeps the settings in force: the last check stays
    // the one just made, so a manual order is refused.
    put(kRoot + "/LastCheck", ago(400));
    put(kRoot + "/LogLevel", "verbose");
    signal("/temp/UpdateSettings/vtuprad");
    ASSERT_TRUE(logged("VTUPRAD ERROR: Failed to reload settings: VT_EINVAL")) << log();
    signal("/temp/upra/cupdate");
    ASSERT_TRUE(logged(refused, 3)) << log();
    EXPECT_EQ(count("Update ordered"), 2u);
}

// A fresh installation has no update location: its first start orders no
// check and leaves the last-check time alone, so that the administrator's
// first "vtsafe upra forceupdate" runs at once.
TEST_F(Vtuprad, FirstStartWithoutALocationLeavesTheFirstManualOrderFree)
{
    ASSERT_NO_FATAL_FAILURE(
        start({{kRoot + "/UpdateLocations", ""}, {kRoot + "/UpdateServers/Default/Host", srv.address()}}, true));
    ASSERT_NO_FATAL_FAILURE(start_uprad());
    ASSERT_TRUE(logged("VTUPRAD INFO: Vantrel Upra! Daemon has started")) << log();
    vt_test::Console console(install);
    console.add_plugin("upra");
    vt_test::RunResult r = console.run({"upra", "forceupdate"}, "", {"LANG=C", "LC_ALL=C"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(logged("VTUPRAD INFO: Manual Update ordered")) << log();
    EXPECT_EQ(count("A manual update was ordered but the required 5 minutes"), 0u) << log();
    EXPECT_EQ(count("Update ordered"), 1u) << log();
    EXPECT_TRUE(poll_until([&] { return get(kRoot + "/LastCheck") != "<absent>"; })) << log();
}

// A restarted registry has forgotten the order keys and their placements:
// the daemon places them anew, which is no order, and a real order given
// afterwards runs.
TEST_F(Vtuprad, ARegistryRestartOrdersNothing)
{
    install.write_file("var/lib/avx/a.txt", "alpha 1");
    srv.publish({{'+', "a.txt", "alpha 1"}}, 1);
    // Old enough for a manual or pushed order to run at once.
    ASSERT_NO_FATAL_FAILURE(start({{kRoot + "/LastCheck", ago(400)}, {kRoot + "/CheckSecs", "3600"}}));
    ASSERT_NO_FATAL_FAILURE(start_uprad());
    ASSERT_TRUE(logged("VTUPRAD INFO: Vantrel Upra! Daemon has started")) << log();
    auto orders = [&] { return count("Update ordered") + count("A manual update was ordered"); };

    ASSERT_EQ(regd.stop().status, 0);
    ASSERT_EQ(regd.start().status, 0);
    ASSERT_TRUE(poll_until([&] {
        return get("/temp/upra/cupdate") != "<absent>" && get("/temp/upra/push_update") != "<absent>";
    })) << log();
    // A few passes with the fresh placements.
    EXPECT_FALSE(poll_until([&] { return orders() > 0; }, 4000)) << log();
    EXPECT_EQ(runs_finished(), 0u) << log();

    signal("/temp/upra/cupdate");
    ASSERT_TRUE(logged("VTUPRAD INFO: Manual Update ordered")) << log();
    ASSERT_TRUE(poll_until([&] { return runs_finished() == 1; }, 60000)) << log();
    EXPECT_EQ(orders(), 1u) << log();
}

TEST_F(Vtuprad, AStopDuringAStalledDownloadEndsTheDaemon)
{
    install.write_file("var/lib/avx/a.txt", "alpha 1");
    srv.publish({{'+', "a.txt", std::string(50000, 'x')}}, 1);
    std::string body = *srv.content("avx_1/avx/a.txt.gzip");
    srv.override_path("avx_1/avx/a.txt.gzip", [body](const HttpRequest &) {
        HttpResponse r;
        r.body = body;
        r.send_only = 10;
        return r;
    });
    // The stall must outlast the stop even on a loaded machine: with a bare
    // 3 s the download could give up on its own before the stop arrived.
    ASSERT_NO_FATAL_FAILURE(start({{kRoot + "/IOTimeout", std::to_string(vt_test::scaled_ms(3000) / 1000)}}));
    ASSERT_NO_FATAL_FAILURE(start_uprad());
    ASSERT_TRUE(poll_until([&] {
        std::vector<std::string> asked = srv.requested();
        return std::find(asked.begin(), asked.end(), "avx_1/avx/a.txt.gzip") != asked.end();
    }));
    EXPECT_EQ(uprad.stop().status, 0);
    EXPECT_FALSE(uprad.running());
    EXPECT_TRUE(logged("VTUPRAD INFO: Vantrel Upra! Daemon has stopped"));
    EXPECT_EQ(runs_finished(), 0u);
    EXPECT_TRUE(watcher->values().empty());
    EXPECT_EQ(avx("a.txt"), "alpha 1");
}

// The test name of a table row: its label with every character that is no
// letter or digit replaced by '_'.
template <class Row>
std::string row_name(const ::testing::TestParamInfo<Row> &info)
{
    std::string name;
    for (const char *c = info.param.label; *c; c++)
        name += isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
    return name;
}

// A proxy login whose password is empty is a login all the same: the daemon
// reaches the update server through the proxy, under a host name that only
// the proxy can reach.
struct ProxyLogin {
    const char *label;
    const char *credentials; // what the proxy demands
    std::function<Keys(const std::string &proxy)> keys;
};

void PrintTo(const ProxyLogin &p, std::ostream *out)
{
    *out << p.label;
}

class ThroughAProxy : public Vtuprad, public ::testing::WithParamInterface<ProxyLogin> {};

const ProxyLogin kProxyLogins[] = {
    {"process-wide user", "gu:",
     [](const std::string &proxy) {
         return Keys{{"/VTUX/Proxy/Enabled", "yes"}, {"/VTUX/Proxy/Host", proxy}, {"/VTUX/Proxy/User", "gu"}};
     }},
    {"server's own domain and user", "dom\\ou:",
     [](const std::string &proxy) {
         const std::string over = kRoot + "/UpdateServers/main/ProxyOverride/";
         return Keys{{"/VTUX/Proxy/Enabled", "yes"},
                     {"/VTUX/Proxy/Host", uprad_test::closed_address()},
                     {"/VTUX/Proxy/User", "gu"},
                     {over + "Enabled", "yes"},
                     {over + "Host", proxy},
                     {over + "User", "ou"},
                     {over + "UserDomain", "dom"}};
     }},
};

TEST_P(ThroughAProxy, WithoutAPassword)
{
    vt_test::HttpServer::Options options;
    options.proxy = true;
    options.proxy_credentials = GetParam().credentials;
    vt_test::HttpServer proxy(options);
    proxy.handle([this](const HttpRequest &r) { return srv.http().answer(r); });
    install.write_file("var/lib/avx/a.txt", "alpha 1");
    srv.publish({{'+', "a.txt", "alpha 2"}}, 1);
    Keys keys = GetParam().keys(proxy.address());
    keys.push_back({kRoot + "/UpdateLocations/avx", install.path("var/lib/avx")});
    keys.push_back({kRoot + "/UpdateServers/main/Host", "updates.invalid"});
    ASSERT_NO_FATAL_FAILURE(start(keys, true));
    ASSERT_NO_FATAL_FAILURE(start_uprad());
    ASSERT_TRUE(logged("Automatic Update finished. 1 location(s) successfully updated")) << log();
    EXPECT_EQ(avx("a.txt"), "alpha 2");
    for (const HttpRequest &r : proxy.requests())
        EXPECT_EQ(r.target.rfind("http://updates.invalid/", 0), 0u) << r.target;
}

INSTANTIATE_TEST_SUITE_P(Logins, ThroughAProxy, ::testing::ValuesIn(kProxyLogins),
                         row_name<ProxyLogin>);

// A hostile or broken server after a good update: nothing installed
// changes, nothing of the failed run is left, the watchdog is never asked,
// and the location is marked failed.
struct Hostile {
    const char *label;
    bool at_check;     // the check fails (else the download)
    const char *error; // the code and text of the failure line
    std::function<void(UpdateServer &, const std::string &root)> spoil;
    // A further line the run logs once, given the server's address.
    std::function<std::string(const std::string &server)> also = nullptr;
    // A text the run must not log (the good update before it may have).
    const char *absent = nullptr;
};

void PrintTo(const Hostile &h, std::ostream *out)
{
    *out << h.label;
}

class HostileServer : public Vtuprad, public ::testing::WithParamInterface<Hostile> {};

const std::vector<UpdateFile> kState2 = {{'+', "a.txt", "alpha 2"}, {'+', "sub/b.bin", kB2}};

std::string signed_other(const std::string &text)
{
    static vt_test::UpdateSigningKey other;
    return other.sign(text);
}

// A body without a length that never ends.
HttpResponse endless(const HttpRequest &)
{
    return HttpResponse::never_ending(std::string(4096, 'e'));
}

// The line that names a transfer past its bound.
std::function<std::string(const std::string &)> past_bound(const std::string &file, size_t bound)
{
    return [=](const std::string &server) {
        return "VTUPRAD ERROR: The update server '" + server + "' offered more for '" + file + "' than the " +
               std::to_string(bound) + " bytes it may hold; the transfer was stopped and what it wrote removed";
    };
}

const Hostile kHostile[] = {
    {"versions.id signed with another key", true, "-2001 - there is a mismatch between the 'versions.dat' and 'versions.sig' files",
     [](UpdateServer &s, const std::string &) {
         s.publish(kState2, 2);
         std::string id = *s.content("avx/versions.id");
         size_t sig = id.find("<sig>");
         std::string md5 = id.substr(id.find("md5 value=\"") + 11, 32);
         std::string text = "<id value=\"2\" /><md5 value=\"" + md5 + "\" />";
         std::string forged = signed_other(text);
         std::string b64(4 * ((forged.size() + 2) / 3) + 1, '\0');
         b64.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char *>(b64.data()),
                                    reinterpret_cast<const unsigned char *>(forged.data()),
                                    static_cast<int>(forged.size())));
         s.set_content("avx/versions.id", id.substr(0, sig) + "<sig>" + b64 + "</sig></versions>\n");
     }},
    {"versions.sig made with another key", true, "-2001 - there is a mismatch between the 'versions.dat' and 'versions.sig' files",
     [](UpdateServer &s, const std::string &) {
         s.publish(kState2, 2);
         s.set_content("avx_2/versions.sig", signed_other(vt_test::update_md5(*s.content("avx_2/versions.dat"))));
     }},
    // As long as the listed file: only its MD5 tells it.
    {"a file whose MD5 is not the listed one", false, "-2002 - the md5 check has failed",
     [](UpdateServer &s, const std::string &) {
         s.publish(kState2, 2);
         s.set_content("avx_2/avx/a.txt.gzip", vt_test::gzip_bytes("alpha 3"));
     }},
    {"a patch with a wrong result and no whole file behind it", false, "-1018 - the requested data was not found on the update server (HTTP error 404)",
     [](UpdateServer &s, const std::string &) {
         s.publish(kState2, 2, {{"b.bin", kB1, kB2, kB1 + " tampered"}});
         s.override_path("avx_2/avx/sub/b.bin.gzip", [](const HttpRequest &) { return HttpResponse::text(404, ""); });
     }},
    {"a listed path that climbs out", true, "-2000 - the 'versions.dat's contents is invalid",
     [](UpdateServer &s, const std::string &) { s.publish({{'+', "../../escaped.txt", "x"}}, 2); }},
    {"an absolute listed path", true, "-2000 - the 'versions.dat's contents is invalid",
     [](UpdateServer &s, const std::string &root) { s.publish({{'+', root + "/escaped.txt", "x"}}, 2); }},
    {"a truncated file", false, "-100 - the communication with the update server was broken",
     [](UpdateServer &s, const std::string &) {
         s.publish(kState2, 2);
         std::string gz = *s.content("avx_2/avx/sub/b.bin.gzip");
         s.set_content("avx_2/avx/sub/b.bin.gzip", gz.substr(0, gz.size() / 2));
     }},
    {"a file that is no gzip data", false, "-2002 - the md5 check has failed",
     [](UpdateServer &s, const std::string &) {
         s.publish(kState2, 2);
         s.set_content("avx_2/avx/a.txt.gzip", "this is not what was listed");
     }},
    {"an index that never ends", true, "-1023 - the update server offered more than the file may hold",
     [](UpdateServer &s, const std::string &) {
         s.publish(kState2, 2);
         s.override_path("avx_2/versions.dat", endless);
     },
     past_bound("avx/versions.dat", WSUPD_INDEX_LIMIT)},
    {"a listed file that never ends", false, "-1023 - the update server offered more than the file may hold",
     [](UpdateServer &s, const std::string &) {
         s.publish(kState2, 2);
         s.override_path("avx_2/avx/a.txt.gzip", endless);
     },
     past_bound("avx/a.txt", vt_test::gzip_bytes("alpha 2").size())},
    // The length announced passes the listed size: nothing of the body is
    // taken, and no success is logged for the file.
    {"a listed file announced longer than it is", false,
     "-1023 - the update server offered more than the file may hold",
     [](UpdateServer &s, const std::string &) {
         s.publish(kState2, 2);
         std::string body = *s.content("avx_2/avx/a.txt.gzip");
         s.override_path("avx_2/avx/a.txt.gzip", [body](const HttpRequest &) {
             HttpResponse r = HttpResponse::text(200, body);
             r.content_length = false;
             r.headers.emplace_back("Content-Length", std::to_string(body.size() + 10));
             return r;
         });
     },
     past_bound("avx/a.txt", vt_test::gzip_bytes("alpha 2").size()), "File 'avx/a.txt' successfully downloaded"},
    {"an older signed index", true, "-2006 - the update server offers an older index than the one installed",
     [](UpdateServer &s, const std::string &) { s.publish(kState2, 0); },
     [](const std::string &server) {
         return "VTUPRAD ERROR: WARNING: the update server '" + server +
                "' offers index ID 0 for location 'avx', older than ID 1 that the location holds; nothing of it is "
                "installed (how to go back on purpose: \"Updates and patches\" in the administrator's guide)";
     },
     "Location 'avx' now at ID 0"},
};

TEST_P(HostileServer, ChangesNothingInstalled)
{
    const Hostile &h = GetParam();
    install.write_file("var/lib/avx/a.txt", "alpha 0");
    srv.publish({{'+', "a.txt", "alpha 1"}, {'+', "sub/b.bin", kB1}}, 1);
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(start_uprad());
    ASSERT_TRUE(logged("Automatic Update finished. 1 location(s) successfully updated")) << log();
    ASSERT_TRUE(poll_until([&] { return watcher->values().size() == 3; }));
    ASSERT_EQ(avx("sub/b.bin"), kB1);
    ASSERT_TRUE(poll_until([&] { return scand.running() && vt_test::wait_for_socket(scand.socket_path(), 100); }));
    pid_t scand_before = scand.pid();
    std::map<std::string, std::string> before = installed(install.path("var/lib/avx"));
    std::string last_update = get(kRoot + "/LastUpdate");
    ASSERT_TRUE(before.size() >= 5u) << before.size(); // two files and three index files

    size_t absent_before = h.absent ? count(h.absent) : 0;
    h.spoil(srv, install.root());
    order_another_run();

    EXPECT_EQ(installed(install.path("var/lib/avx")), before);
    EXPECT_EQ(vt_test::update_leftovers(install.path("var/lib/avx")), std::vector<std::string>{});
    if (h.also)
        EXPECT_EQ(count(h.also(srv.address())), 1u) << log();
    if (h.absent)
        EXPECT_EQ(count(h.absent), absent_before) << log();
    EXPECT_EQ(watcher->values().size(), 3u);
    EXPECT_EQ(scand.pid(), scand_before);
    EXPECT_TRUE(scand.running());
    EXPECT_FALSE(TempInstall::read_file(install.path("var/lib/escaped.txt")).size() > 0);
    EXPECT_FALSE(TempInstall::read_file(install.path("escaped.txt")).size() > 0);
    if (h.at_check) {
        EXPECT_EQ(count("VTUPRAD ERROR: Failed to check for updates on server '" + srv.address() + "': " + h.error), 1u)
            << log();
        EXPECT_EQ(count("VTUPRAD ERROR: Failed to check for updates on location 'avx'. It will be reprocessed in "
                        "approximately 5 minutes"),
                  1u)
            << log();
    } else {
        EXPECT_EQ(count(std::string("VTUPRAD ERROR: Failed to update location 'avx': ") + h.error), 1u) << log();
        EXPECT_EQ(count("VTUPRAD ERROR: Location 'avx' has failed to update properly and will be reprocessed in "
                        "about 5 minutes"),
                  1u)
            << log();
    }
    EXPECT_EQ(get(kRoot + "/LastUpdate"), last_update);
}

INSTANTIATE_TEST_SUITE_P(Rows, HostileServer, ::testing::ValuesIn(kHostile),
                         row_name<Hostile>);

} // namespace
