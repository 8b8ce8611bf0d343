// The update daemon's logic in process against a real vtregd, with a
// stand-in logger daemon that records what is logged: the settings and
// their bounds, proxy resolution, the order a pass chooses (on the clock
// seam), the hand-shake, the service callbacks, the new-version report and
// one whole run against the test update server.
#include "daemons/vtuprad/uprad.h"
#include "daemons/vtuprad/tests/uprad_test.h"

#include "core/base/clock.h"
#include "webservices/proxy/tests/registry_fixture.h"

#include <vtux/libproxy.h>
#include <vtux/vtpatch.h>
#include <vtux/wslib.h>
#include <vtux/xreg.h>

#include <vt_test/daemon_process.h>
#include <vt_test/poll.h>
#include <vt_test/settings_file.h>
#include <vt_test/stand_in_daemon.h>
#include <vt_test/temp_install.h>
#include <vt_test/update_server.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <string>
#include <vector>

namespace {

using uprad_test::count_lines;
using uprad_test::log_lines;
using uprad_test::LogLine;
using Keys = vt_test::SettingsKeys;

// Root of the daemon's keys in the registry. The expected messages in these tests spell the same
// path out in full, so a change here has to be made there too.
const std::string kRoot = "/VTUX/UpraDaemon";

// A loopback port nothing listens on.

class Uprad : public ::testing::Test {
protected:
    // Brings up what a test needs, in the order the parts depend on each other: the settings file,
    // the registry daemon, then the client libraries. The result is one location "avx" and one
    // server "main" at an address where no server answers, so an update check fails unless the
    // test replaces the host.
    void start(const Keys &extra = {})
    {
        Keys keys{
            {kRoot + "/UpdateLocations/avx", install.path("var/lib/avx")},
            {kRoot + "/UpdateServers/main/Host", uprad_test::closed_address()},
        };
        keys.insert(keys.end(), extra.begin(), extra.end());
        // The empty file is there to bring the location's folder into being.
        install.write_file("var/lib/avx/.keep", "");
        install.write_file("etc/vtsettings.xml", vt_test::settings_text(keys));
        ASSERT_TRUE(logd.listening());
        // The registry daemon must run before the libraries are initialised, since libxreg talks
        // to it and libproxy takes the "/VTUX/Proxy" keys from it.
        ASSERT_EQ(regd.start().status, 0);
        ASSERT_EQ(libxreg_init(), 0);
        ASSERT_EQ(liblogng_init(LOG_SRC_VTUPRAD), VT_OK);
        ASSERT_EQ(libproxy_init(), VT_OK);
        // Set last, so that TearDown shuts the libraries down after a complete start. A failed
        // ASSERT above returns from this helper with the flag still false.
        started = true;
    }
    // Puts the process-wide state back, because uprad_state, uprad_settings, the clock and the
    // stop flag outlive the fixture. A stop flag left raised, for example, would make the service
    // callbacks of a later test return -1.
    void TearDown() override
    {
        vt_clock::disarm();
        vt::lower_flag(&_sepuku_request);
        // What a run leaves behind points into the settings freed below.
        uprad_state.runs.clear();
        uprad_state.installed = 0;
        uprad_state.patch_files.clear();
        uprad_state.product_update_noted = false;
        uprad_free_settings(&uprad_settings, UPRAD_PART_ALL);
        // Tests load "error" or "debug" into the global settings or set the level by hand, so it
        // is put back to the default here.
        uprad_settings.log_level = UPRAD_INFO;
        // Shutdown runs in the reverse order of start(): the proxy library and the logger client
        // go before the registry connection.
        if (started) {
            libproxy_uninit();
            liblogng_uninit();
            libxreg_uninit();
        }
    }
    // Sets (or, for null, deletes) one key below the daemon's root.
    static void put(const std::string &key, const char *value)
    {
        // Setting must succeed, while the result of a deletion is ignored: rows that want a key
        // absent delete it whether or not it exists. Deleting a key also takes the keys below it,
        // which the "UpdateServers" rows rely on.
        if (value != nullptr)
            ASSERT_EQ(XRegSetValue(LOCAL_MACHINE, key.c_str(), value), 0) << key;
        else
            XRegDelKey(LOCAL_MACHINE, key.c_str());
    }
    // Any failed read gives "<absent>", which keeps a missing key apart from one that holds an
    // empty value.
    static std::string get(const std::string &key)
    {
        char v[256] = {};
        return XRegGetValue(LOCAL_MACHINE, key.c_str(), v, sizeof v) == 0 ? v : "<absent>";
    }

    // Declared first because the registry daemon is built on it. Members are destroyed in reverse
    // order, so the daemon object goes before the installation it uses.
    vt_test::TempInstall install;
    vt_test::StandInDaemon logd{"vtlogd"};
    vt_test::DaemonProcess regd{install, std::string(VT_TEST_BIN_DIR) + "/vtregd", "vtregd", "vtregd.pid"};
    bool started = false;
};

// Loads one key at a time and compares a single field. The rows fix three ways of treating a bad
// number: CheckSecs outside 300 to 86400 reverts to 3600, a time-out above 300 is cut to 300, and
// text that is no number gives 3600 for CheckSecs but 0 for LastCheck.
TEST_F(Uprad, ScalarSettingsWithTheirDefaultsAndBounds)
{
    start();
    using Field = long (*)(const vtuprad_settings &);
    // The readers capture nothing, so each converts to the plain function pointer Field. Each
    // widens its member to long, which lets one table hold settings of different types.
    Field level = [](const vtuprad_settings &s) { return long{s.log_level.load()}; };
    Field interval = [](const vtuprad_settings &s) { return long{s.check_interval}; };
    Field io = [](const vtuprad_settings &s) { return long{s.io_timeout}; };
    Field connect = [](const vtuprad_settings &s) { return long{s.connect_timeout}; };
    Field no_cache = [](const vtuprad_settings &s) { return long{s.no_cache}; };
    Field patches = [](const vtuprad_settings &s) { return long{s.patches_enabled}; };
    Field last_check = [](const vtuprad_settings &s) { return long{s.last_check}; };
    // An absent CheckSecs gives 28800, but a rejected one gives 3600, so the two fallbacks must
    // not be merged. Both limits are inclusive: 300 and 86400 are kept, 299 and 86401 are not.
    // "600s" loads as 600, so text after the digits is ignored.
    struct Row {
        const char *key;
        const char *value; // null: absent
        Field field;
        long expected;
    } rows[] = {
        {"LogLevel", nullptr, level, UPRAD_INFO},
        {"LogLevel", "DEBUG", level, UPRAD_DEBUG},
        {"LogLevel", "4", level, UPRAD_DEBUG},
        {"LogLevel", "1", level, UPRAD_ERROR},
        {"LogLevel", "Check", level, UPRAD_CHECK},
        {"LogLevel", "6", level, UPRAD_UPDATE},
        {"CheckSecs", nullptr, interval, 28800},
        {"CheckSecs", "299", interval, 3600},
        {"CheckSecs", "300", interval, 300},
        {"CheckSecs", "86400", interval, 86400},
        {"CheckSecs", "86401", interval, 3600},
        {"CheckSecs", "soon", interval, 3600},
        {"CheckSecs", "600s", interval, 600},
        {"IOTimeout", nullptr, io, 10},
        {"IOTimeout", "1000", io, 300},
        {"IOTimeout", "300", io, 300},
        {"ConnectTimeout", nullptr, connect, 30},
        {"ConnectTimeout", "301", connect, 300},
        {"ConnectTimeout", "7", connect, 7},
        {"NoCache", "Yes", no_cache, 1},
        {"NoCache", "maybe", no_cache, 0},
        {"PatchesEnabled", nullptr, patches, 1},
        {"PatchesEnabled", "0", patches, 0},
        {"LastCheck", "1700000000", last_check, 1700000000},
        {"LastCheck", "never", last_check, 0},
    };
    for (const Row &r : rows) {
        // The key is set before a load into a fresh object and deleted at the end of the round, so
        // no row sees the value of another.
        put(kRoot + "/" + r.key, r.value);
        vtuprad_settings s;
        testing::internal::CaptureStderr();
        ASSERT_EQ(uprad_load_settings(&s, UPRAD_PART_ALL), VT_OK) << r.key << "=" << (r.value ? r.value : "-");
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(r.field(s), r.expected) << r.key << "=" << (r.value ? r.value : "-");
        // The expected 3600 serves as the mark of a rejected value. That works because no row sets
        // CheckSecs to 3600 itself; such a row would load without a warning and need a different
        // test here.
        bool warned = std::string(r.key) == "CheckSecs" && r.expected == 3600;
        // Comparing the search result with the flag checks both directions: the warning appears
        // for the rejected values and is missing for every other row.
        EXPECT_EQ(err.find("WARNING: value for key '/VTUX/UpraDaemon/CheckSecs' is out of bounds, reverting to "
                           "built-in default") != std::string::npos,
                  warned)
            << err;
        put(kRoot + "/" + r.key, nullptr);
    }
}

// First proves that the untouched settings load, then breaks one key per row. Without that first
// load, a row could fail for a reason unrelated to its own key.
TEST_F(Uprad, MalformedSettingsFailTheLoadWithTheirMessage)
{
    start({{kRoot + "/UpdateLocations/avx/AllowInsecureUpdate", "Y"}});
    {
        vtuprad_settings s;
        ASSERT_EQ(uprad_load_settings(&s, UPRAD_PART_ALL), VT_OK);
        ASSERT_EQ(s.locations.size(), 1u);
        EXPECT_TRUE(s.locations[0].allow_insecure);
        EXPECT_EQ(s.locations[0].path, install.path("var/lib/avx"));
        ASSERT_EQ(s.servers.size(), 1u);
        // No key in the settings names the key file, so this is the built-in path below the
        // installation.
        EXPECT_EQ(s.key_file, install.path("etc/certs/update.pem"));
    }
    // A bad log level is reported as VT_EINVAL, while errors in the locations and servers come
    // back as VT_EFAULT. The levels 0 and 7 lie just outside the accepted numbers, 1 to 6.
    struct Row {
        const char *key;
        const char *value;
        core_error_code code;
        const char *message;
    } rows[] = {
        {"LogLevel", "7", VT_EINVAL, "invalid value for key '/VTUX/UpraDaemon/LogLevel'"},
        {"LogLevel", "0", VT_EINVAL, "invalid value for key '/VTUX/UpraDaemon/LogLevel'"},
        {"LogLevel", "verbose", VT_EINVAL, "invalid value for key '/VTUX/UpraDaemon/LogLevel'"},
        {"UpdateLocations/avx/AllowInsecureUpdate", "on", VT_EFAULT,
         "invalid value for key '/VTUX/UpraDaemon/UpdateLocations/avx/AllowInsecureUpdate'"},
        {"UpdateServers/main/ProxyOverride/Enabled", "maybe", VT_EFAULT,
         "invalid value for key '/VTUX/UpraDaemon/UpdateServers/main/ProxyOverride/Enabled'"},
        {"UpdateServers/main/Host", nullptr, VT_EFAULT,
         "failed to read key '/VTUX/UpraDaemon/UpdateServers/main/Host': The specified key does not exist"},
        {"UpdateServers", nullptr, VT_EFAULT,
         "failed to enumerate key '/VTUX/UpraDaemon/UpdateServers': The specified key does not exist"},
        {"UpdateLocations", nullptr, VT_EFAULT,
         "failed to enumerate key '/VTUX/UpraDaemon/UpdateLocations': The specified key does not exist"},
    };
    for (const Row &r : rows) {
        std::string key = kRoot + "/" + r.key;
        // The old value is kept so that the next row starts from settings with no other error in
        // them.
        std::string before = get(key);
        put(key, r.value);
        vtuprad_settings s;
        testing::internal::CaptureStderr();
        EXPECT_EQ(uprad_load_settings(&s, UPRAD_PART_ALL), r.code) << r.key;
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(std::string("Error loading settings: ") + r.message + "\n"), std::string::npos) << err;
        // Every part asked for is freed again.
        EXPECT_TRUE(s.locations.empty() && s.servers.empty() && s.key_file.empty()) << r.key;
        if (before != "<absent>")
            put(key, before.c_str());
        else
            put(key, nullptr);
        // Deleting a parent key removed its children as well, and writing the parent's own value
        // back does not restore them. The one child a load requires is therefore set again.
        // AllowInsecureUpdate is not, which does no harm because the locations row is the last.
        if (std::string(r.key) == "UpdateServers")
            put(kRoot + "/UpdateServers/main/Host", uprad_test::closed_address().c_str());
        if (std::string(r.key) == "UpdateLocations")
            put(kRoot + "/UpdateLocations/avx", install.path("var/lib/avx").c_str());
    }
}

// Crosses the process-wide proxy with the override of one server. The process-wide switch decides
// whether a proxy is used at all; an enabled override then replaces its host and credentials as a
// whole.
TEST_F(Uprad, ProxyOfEachServer)
{
    start({{kRoot + "/LogLevel", "debug"}});
    // The rows below load into a local object, so the level in the global settings has to be
    // raised separately.
    uprad_settings.log_level = UPRAD_DEBUG;
    const std::string good = vt_test::encoded("s3cret-pw");
    const std::string shortest = vt_test::encoded("a");
    // Cutting the last character off the encoding of a one-letter password gives a value just
    // below the shortest valid length, and the load must refuse it.
    const std::string too_short = shortest.substr(0, shortest.size() - 1);
    // Credentials are built as domain, backslash, user, colon, password, with absent parts left
    // out but the colon kept. "dom", "ou" and "s3cret-pw" give "dom\ou:s3cret-pw", and "ou" alone
    // gives "ou:". In the source the backslash is doubled as an escape.
    struct Row {
        const char *label;
        bool global;         // process-wide proxy on, "gp:8080" with "gu"/"gpw"
        const char *enabled; // override, or null
        const char *host, *user, *password, *domain;
        bool loads;
        bool use_proxy;
        const char *proxy_host;
        const char *credentials;
    } rows[] = {
        {"no proxy anywhere", false, nullptr, nullptr, nullptr, nullptr, nullptr, true, false, "", ""},
        {"process-wide proxy", true, "false", nullptr, nullptr, nullptr, nullptr, true, true, "gp:8080", "gu:gpw"},
        {"override cannot switch a proxy on", false, "yes", "op:3128", "ou", nullptr, nullptr, true, false, "op:3128",
         "ou:"},
        {"override off keeps the process-wide one", true, "0", "op:3128", "ou", nullptr, nullptr, true, true, "gp:8080",
         "gu:gpw"},
        {"domain, user, password", true, "1", "op:3128", "ou", good.c_str(), "dom", true, true, "op:3128",
         "dom\\ou:s3cret-pw"},
        {"user and password", true, "1", "op:3128", "ou", good.c_str(), nullptr, true, true, "op:3128", "ou:s3cret-pw"},
        {"domain and user", true, "1", "op:3128", "ou", nullptr, "dom", true, true, "op:3128", "dom\\ou:"},
        {"shortest encoded password", true, "1", "op:3128", "ou", shortest.c_str(), nullptr, true, true, "op:3128",
         "ou:a"},
        {"encoded password one short", true, "1", "op:3128", "ou", too_short.c_str(), nullptr, false, false, "", ""},
        {"domain without user", true, "1", "op:3128", nullptr, nullptr, "dom", false, false, "", ""},
        {"domain without user, proxy off", false, "1", "op:3128", nullptr, nullptr, "dom", false, false, "", ""},
        {"override without host", true, "1", nullptr, "ou", nullptr, nullptr, false, false, "", ""},
    };
    const std::string over = kRoot + "/UpdateServers/main/ProxyOverride";
    for (const Row &r : rows) {
        // The library has to be shut down and initialised again around the key changes, so that
        // each row's process-wide proxy takes effect.
        libproxy_uninit();
        put("/VTUX/Proxy/Enabled", r.global ? "yes" : "no");
        put("/VTUX/Proxy/Host", "gp:8080");
        put("/VTUX/Proxy/User", "gu");
        put("/VTUX/Proxy/Password", vt_test::encoded("gpw").c_str());
        put(over + "/Enabled", r.enabled);
        put(over + "/Host", r.host);
        put(over + "/User", r.user);
        put(over + "/Password", r.password);
        put(over + "/UserDomain", r.domain);
        ASSERT_EQ(libproxy_init(), VT_OK);
        vtuprad_settings s;
        testing::internal::CaptureStderr();
        core_error_code rc = uprad_load_settings(&s, UPRAD_PART_ALL);
        std::string err = testing::internal::GetCapturedStderr();
        ASSERT_EQ(rc == VT_OK, r.loads) << r.label << ": " << err;
        if (!r.loads) {
            // A domain without a user is refused even when the process-wide proxy is off, so a bad
            // override shows up before anyone switches the proxy on. The other failing rows are
            // checked for the failure alone.
            if (r.domain != nullptr && r.user == nullptr) {
                EXPECT_NE(err.find("Error loading settings: update server 'main' specifies a domain but no user "
                                   "name for the proxy server\n"),
                          std::string::npos)
                    << err;
            }
            continue;
        }
        ASSERT_EQ(s.servers.size(), 1u);
        EXPECT_EQ(s.servers[0].use_proxy, r.use_proxy) << r.label;
        // Host and credentials are also compared when the proxy is off but an override is given:
        // they are still filled in, as "op:3128" and "ou:" in the third row. With neither a proxy
        // nor an override there is nothing to compare.
        if (r.use_proxy || r.enabled != nullptr) {
            EXPECT_EQ(s.servers[0].proxy_host, r.proxy_host) << r.label;
            EXPECT_STREQ(s.servers[0].proxy_credentials.c_str(), r.credentials) << r.label;
        }
    }
    // Decoded passwords are never logged, not even at the debug level.
    EXPECT_GT(log_lines(logd).size(), 10u);
    // The line count checked just before keeps this loop from passing merely because nothing was
    // logged.
    for (const LogLine &l : log_lines(logd)) {
        EXPECT_EQ(l.text.find("s3cret"), std::string::npos) << l.text;
        EXPECT_EQ(l.text.find("gpw"), std::string::npos) << l.text;
    }
}

// The order of each pass over a day on the test clock, with one location
// whose only server is unreachable: every check fails.
TEST_F(Uprad, OrdersOfAPass)
{
    start({{kRoot + "/CheckSecs", "3600"}});
    const time_t t0 = 1700000000;
    vt_clock::arm(t0);
    ASSERT_EQ(uprad_load_settings(&uprad_settings, UPRAD_PART_ALL), VT_OK);
    // Set by hand after the load, so that the first row falls 100 seconds after the last check.
    uprad_settings.last_check = t0 - 100;
    // The reference points into the vector of the global settings, so it holds as long as they are
    // not loaded again during the test.
    uprad_location &loc = uprad_settings.locations.at(0);
    // Each advance counts from the row before. The manual run comes at t0+200 and the retries at
    // t0+500 and t0+800; the automatic run is due at t0+3800, 3600 seconds after the manual one.
    // Emergency runs therefore do not move the last check, or the interval would end later.
    struct Row {
        int64_t advance;
        bool manual, pushed;
        uprad_order order;
        int failures_after;
    } rows[] = {
        {0, true, false, UPRAD_ORDER_NONE, 0},       // 100 s since the check: refused
        {0, false, true, UPRAD_ORDER_NONE, 0},       // pushed too early: dropped
        {199, true, true, UPRAD_ORDER_NONE, 0},      // 299 s
        {1, true, false, UPRAD_ORDER_MANUAL, 1},     // 300 s: runs, its check fails
        {299, false, false, UPRAD_ORDER_NONE, 1},    // retry not yet due
        {1, false, false, UPRAD_ORDER_EMERGENCY, 2}, // 300 s after the failure
        {300, false, false, UPRAD_ORDER_EMERGENCY, 3},
        {300, false, false, UPRAD_ORDER_NONE, 3}, // three failures: left to a full run
        {2400, false, false, UPRAD_ORDER_NONE, 3},
        {300, true, false, UPRAD_ORDER_AUTOMATIC, 1}, // interval: clears, then fails again
        {300, false, true, UPRAD_ORDER_PUSHED, 1},    // a full run clears the count first
        {300, false, false, UPRAD_ORDER_EMERGENCY, 2},
    };
    int row = 0;
    for (const Row &r : rows) {
        vt_clock::advance(r.advance);
        // Counted before the choice, so that the difference afterwards belongs to this row alone.
        size_t refusals = count_lines(logd, "A manual update was ordered but the required 5 minutes");
        // The requests are passed as callables and the time as an argument, which lets the table
        // drive the choice without registry notifications.
        uprad_order order = uprad_choose_order(
            vt_clock::now(), [&] { return r.manual; }, [&] { return r.pushed; });
        EXPECT_EQ(order, r.order) << "row " << row;
        if (order != UPRAD_ORDER_NONE)
            uprad_run_update(order);
        EXPECT_EQ(loc.failures, r.failures_after) << "row " << row;
        // A refused manual request is logged, but a pushed one that comes too early is dropped
        // silently, so the second row expects no message. A manual request made when the interval
        // has run out is not refused: the pass becomes an automatic run.
        bool refused = r.manual && r.order == UPRAD_ORDER_NONE;
        EXPECT_EQ(count_lines(logd, "A manual update was ordered but the required 5 minutes") - refusals,
                  refused ? 1u : 0u)
            << "row " << row;
        row++;
    }
    // Full runs record the check even when it failed; nothing was updated.
    EXPECT_EQ(get(kRoot + "/LastCheck"), std::to_string(uprad_settings.last_check));
    // LastUpdate is written for an installation, so a day of failed checks must leave it absent,
    // unlike LastCheck.
    EXPECT_EQ(get(kRoot + "/LastUpdate"), "<absent>");
    std::vector<LogLine> lines = log_lines(logd);
    // Compares whole lines, not parts of them, so the full wording of each message is fixed.
    auto has = [&](const std::string &text) {
        for (const LogLine &l : lines)
            if (l.text == text)
                return true;
        return false;
    };
    // Both wordings are expected because the location passes through both states: failures that an
    // emergency run retries after 300 seconds, and the third, after which it waits for a full run.
    EXPECT_TRUE(has("Failed to check for updates on location 'avx'. It will be reprocessed in approximately 5 "
                    "minutes"));
    EXPECT_TRUE(has("Failed to check for updates on location 'avx'. This location will be reprocessed during the "
                    "next scheduled automatic update."));
    EXPECT_TRUE(has("Emergency Update ordered"));
    // No server answered: no run can tell that nothing is new.
    EXPECT_FALSE(has("Check for update finished, no updates available"));
}

// An option the update service refuses is named; the check goes on to the
// next server. A proxy without a port is one the service refuses.
TEST_F(Uprad, ARefusedServiceOptionIsNamed)
{
    // The process-wide proxy must be on as well, because an override cannot switch a proxy on by
    // itself. The override's host "op" lacks the port that "gp:8080" has.
    start({{"/VTUX/Proxy/Enabled", "yes"},
           {"/VTUX/Proxy/Host", "gp:8080"},
           {kRoot + "/UpdateServers/main/ProxyOverride/Enabled", "yes"},
           {kRoot + "/UpdateServers/main/ProxyOverride/Host", "op"}});
    ASSERT_EQ(uprad_load_settings(&uprad_settings, UPRAD_PART_ALL), VT_OK);
    ASSERT_TRUE(uprad_settings.servers.at(0).use_proxy);
    std::unique_ptr<uprad_location_run> rec;
    EXPECT_EQ(uprad_check_location(&uprad_settings.locations.at(0), &rec), VT_EFAULT);
    // The logger receives lines in another thread of control, so the test waits for the line
    // instead of reading the log once.
    EXPECT_TRUE(vt_test::poll_until(
        [&] { return count_lines(logd, "Internal error: failed to set an update service parameter (Proxy)") == 1; }));
    // A refused option counts as a failed check of the location, just as an unreachable server
    // does, and so leads to the same retries.
    EXPECT_EQ(uprad_settings.locations[0].failures, 1);
}

// Two full runs are started directly, past uprad_choose_order and its 300-second limit. Each must
// warn once about "plain" and not at all about "avx", which leaves the option at its default.
TEST_F(Uprad, InsecureLocationsWarnAtEachCheck)
{
    start({{kRoot + "/UpdateLocations/plain", install.path("var/lib/plain")},
           {kRoot + "/UpdateLocations/plain/AllowInsecureUpdate", "yes"},
           {kRoot + "/LogLevel", "error"}});
    ASSERT_EQ(uprad_load_settings(&uprad_settings, UPRAD_PART_ALL), VT_OK);
    ASSERT_EQ(uprad_settings.locations.size(), 2u);
    EXPECT_FALSE(uprad_settings.locations[0].allow_insecure); // off unless set
    EXPECT_TRUE(uprad_settings.locations[1].allow_insecure);
    uprad_run_update(UPRAD_ORDER_MANUAL);
    uprad_run_update(UPRAD_ORDER_PUSHED);
    size_t warnings = 0;
    for (const LogLine &l : log_lines(logd))
        if (l.text.find("allows insecure updates") != std::string::npos) {
            // The warning is logged as an error, so it still gets through with the log level at
            // "error", as set here.
            EXPECT_EQ(l.type, LOG_MSG_ERROR);
            // Searching backwards from position 0 can match at the start alone, so this tests that
            // the line begins with the text.
            EXPECT_EQ(l.text.rfind("Location 'plain' allows insecure updates", 0), 0u) << l.text;
            warnings++;
        }
    EXPECT_EQ(warnings, 2u);
}

// With the level at "error" no information line may reach the logger, yet the summary of the run
// must. The failing check supplies a summary without any update server.
TEST_F(Uprad, SummariesAreSentWhateverTheLevel)
{
    start({{kRoot + "/LogLevel", "error"}});
    ASSERT_EQ(uprad_load_settings(&uprad_settings, UPRAD_PART_ALL), VT_OK);
    uprad_run_update(UPRAD_ORDER_MANUAL);
    std::vector<LogLine> lines = log_lines(logd);
    ASSERT_FALSE(lines.empty());
    const LogLine *summary = nullptr;
    for (const LogLine &l : lines) {
        EXPECT_NE(l.type, LOG_MSG_INFO) << l.text;
        // The summary is recognised by its message type. The pointer refers into the local vector,
        // which must not change while it is in use.
        if (l.type == 2048)
            summary = &l;
    }
    ASSERT_NE(summary, nullptr);
    EXPECT_EQ(summary->text, "Some update locations could not be checked. This can happen if the update servers "
                             "are too busy.");
    EXPECT_TRUE(summary->has_number);
    // A run with failures sends this number with its summary; ARunInstallsAndReports expects 0
    // after a successful one.
    EXPECT_EQ(summary->number, 0x80000001u);
}

TEST_F(Uprad, HandshakeSeesAQuickGo)
{
    start();
    // The watchdog's stand-in answers "Pending" at once; an answer that came
    // before the daemon waited would leave it waiting for the time-out.
    uprad_test::HandshakeWatcher watchdog(nullptr, true);
    ASSERT_TRUE(watchdog.watching());
    // The race between the answer and the start of the wait does not show in each attempt, hence
    // the repetition.
    for (int i = 0; i < 20; i++) {
        auto begun = std::chrono::steady_clock::now();
        EXPECT_EQ(uprad_set_pending(vt_test::scaled_ms(10000)), "Go") << "round " << i;
        // The limit of 9 seconds lies below the time-out of 10, both scaled alike, so a round that
        // missed the answer and sat out its wait would fail here.
        EXPECT_LT(std::chrono::steady_clock::now() - begun, vt_test::scaled(std::chrono::seconds(9)));
        // Going back to idle ends the round, so the next "Pending" is a new change for the watcher
        // to answer.
        uprad_set_idle();
    }
}

// Nobody answers here, so the result is the empty string in both parts: first because 300
// milliseconds run out, then because the stop flag is raised during a wait with the default
// time-out.
TEST_F(Uprad, HandshakeWithoutAnAnswerEndsAtItsTimeOutOrAStop)
{
    start();
    EXPECT_EQ(uprad_set_pending(300), "");
    // The time-out leaves "Pending" in the registry. That is why the status is overwritten before
    // the second part: the stopper would otherwise take the old value for the new one.
    EXPECT_EQ(get("/temp/upra/update_status"), "Pending");
    // The stop comes while the daemon waits: after it wrote "Pending" again.
    put("/temp/upra/update_status", "Idle");
    std::thread stopper([] {
        vt_test::poll_until([] { return get("/temp/upra/update_status") == "Pending"; });
        vt::raise_flag(&_sepuku_request);
    });
    auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(uprad_set_pending(), "");
    EXPECT_LT(std::chrono::steady_clock::now() - begun, vt_test::scaled(std::chrono::seconds(30)));
    // The thread must be joined before its object is destroyed, since destroying a joinable
    // std::thread ends the program.
    stopper.join();
}

// Calls the callbacks as the update service would, with hand-made events, and follows the counters
// they keep in the location's run and in uprad_state. The steps build on each other, so their
// order matters.
TEST_F(Uprad, ServiceCallbacks)
{
    start();
    ASSERT_EQ(uprad_load_settings(&uprad_settings, UPRAD_PART_ALL), VT_OK);
    uprad_location_run rec(&uprad_settings.locations[0], &uprad_settings.servers[0]);
    // Sends one progress event. A file counts as downloaded when the bytes received reach its
    // size, which is how the calls below tell a finished file from one just begun.
    auto progress = [&](const char *path, uint32_t size, uint32_t received) {
        WSUpdateEventInfo info{};
        info.m_szRemote = "avx";
        info.m_szPath = path;
        info.m_uSize = size;
        info.m_uReceived = received;
        info.m_szTarget = "/x";
        return uprad_progress_event(&rec, WSUPD_EV_Progress, &info, nullptr);
    };
    // No file expected: the downloaded share is shown without a division.
    uprad_state.files_expected = 0;
    uprad_state.files_downloaded = 0;
    EXPECT_EQ(progress("a.txt", 5, 5), 0);
    EXPECT_EQ(get("/temp/upra/statustext"), "2/0");
    uprad_state.files_expected = 4;
    // With 0 of 5 bytes received the file is unfinished, so neither the counters nor the status
    // text change.
    EXPECT_EQ(progress("b.txt", 5, 0), 0);
    EXPECT_EQ(get("/temp/upra/statustext"), "2/0");
    EXPECT_EQ(progress("b.txt", 5, 5), 0);
    // Two files are finished by now, a.txt and b.txt, out of the 4 expected: 2 * 100 / 4 gives the
    // 50 after the slash.
    EXPECT_EQ(get("/temp/upra/statustext"), "2/50");
    EXPECT_EQ(rec.new_files, 2u);
    EXPECT_TRUE(rec.has_installs);

    // Patch files installed beyond the number the check expected are noted
    // all the same; the product-update file once.
    uprad_state.patches_expected = 1;
    // The two lists run in parallel: entry i of one is the installed path for the service path in
    // entry i of the other. They are named vectors because the events hold bare pointers into
    // their strings.
    std::vector<std::string> targets = {"/p/patches/1.xar", "/p/patches/2.xar", "/p/product_update",
                                        "/p/patches/3.xar", "/p/plain.txt",     "/p/docs/patches/4.txt"};
    std::vector<std::string> names = {"patches/1.xar", "patches/2.xar", "product_update",
                                      "patches/3.xar", "plain.txt",     "docs/patches/4.txt"};
    for (size_t i = 0; i < names.size(); i++) {
        WSUpdateEventInfo info{};
        info.m_szRemote = "avx";
        info.m_szPath = names[i].c_str();
        info.m_szTarget = targets[i].c_str();
        EXPECT_EQ(uprad_progress_event(&rec, WSUPD_EV_FileInstall, &info, nullptr), 0);
    }
    // The installed path is recorded, but the service path decides: it must begin with "patches/".
    // So "docs/patches/4.txt" is left out, although its target contains "/patches/".
    EXPECT_EQ(uprad_state.patch_files,
              (std::vector<std::string>{"/p/patches/1.xar", "/p/patches/2.xar", "/p/patches/3.xar"}));
    EXPECT_TRUE(uprad_state.product_update_noted);
    EXPECT_EQ(uprad_state.product_update, "/p/product_update");

    // Check events count what is to come.
    WSUpdateEventInfo file{};
    file.m_szRemote = "avx";
    file.m_szPath = "patches/4.xar";
    file.m_uSize = 10;
    EXPECT_EQ(uprad_file_event(&rec, WSUPD_EV_FileDownload, &file, nullptr), 0);
    file.m_szPath = "c.txt";
    EXPECT_EQ(uprad_file_event(&rec, WSUPD_EV_FileReady, &file, nullptr), 0);
    // Both events count a file and add its size, 10 + 10 = 20, but FileDownload adds to the files
    // still to fetch and FileReady to those already there. The patch raises the expected number
    // from the 1 set above to 2.
    EXPECT_EQ(rec.files_counted, 2u);
    EXPECT_EQ(rec.files_to_download, 1u);
    EXPECT_EQ(rec.already_downloaded, 1u);
    EXPECT_EQ(rec.projected_size, 20u);
    EXPECT_EQ(uprad_state.patches_expected, 2u);
    // Only files below "patches/" are patches, at the check as at the
    // installation.
    file.m_szPath = "docs/patches/5.txt";
    EXPECT_EQ(uprad_file_event(&rec, WSUPD_EV_FileDownload, &file, nullptr), 0);
    EXPECT_EQ(uprad_state.patches_expected, 2u);
    // This event carries no file information, so the callback must cope with a null pointer. It
    // also resets the count of the files seen so far.
    EXPECT_EQ(uprad_file_event(&rec, WSUPD_EV_NoUpdate, nullptr, nullptr), 0);
    EXPECT_EQ(rec.files_counted, 0u);

    // A stopping daemon makes the service stop.
    vt::raise_flag(&_sepuku_request);
    // A return of -1 instead of 0 is the sign to stop, and both callbacks give it. The flag stays
    // raised until TearDown lowers it.
    EXPECT_EQ(uprad_file_event(&rec, WSUPD_EV_FileDownload, &file, nullptr), -1);
    EXPECT_EQ(progress("d.txt", 1, 1), -1);
}

// Needs no daemon, since the function works on files alone. The product-update file holds a
// version, the name of an .inf file in "var" and a URL, one per line, and a report is made when
// that version is above the installed one.
TEST(UpradNewVersion, ProductUpdateAgainstTheInstalledVersion)
{
    vt_test::TempInstall install;
    install.write_file("var/mail.inf", "VERS=5\nSUBVERS=1\nRELEASE=9\n");
    install.write_file("var/samba.inf", "VERS=5\nSUBVERS=1\nRELEASE=20");
    install.write_file("var/other.inf", "VERS=5\nSUBVERS=1\nRELEASE=9\n");
    install.write_file("var/norelease.inf", "VERS=5\nSUBVERS=1\n");
    install.write_file("var/spaced.inf", "VERS = 5\nSUBVERS=1\nRELEASE=9\n");
    install.write_file("var/words.inf", "VERS=5\nSUBVERS=one\nRELEASE=9\n");
    // A valid version file outside "var". The rows that try to reach it with "../" or an absolute
    // path must give no report although the file exists and 5.1.20 is newer than its 1.0.0.
    install.write_file("etc/x.inf", "VERS=1\nSUBVERS=0\nRELEASE=0\n");
    // Versions compare as numbers, part by part: 5.1.10 is above the installed 5.1.9, though it
    // would sort below it as text, and 5.0.99 is not. Equal versions give no report. A number of
    // nine digits is accepted and reported as written, while ten digits are refused.
    struct Row {
        const char *text;
        const char *product; // null: no report
        const char *version;
        const char *url;
    } rows[] = {
        {"5.1.20\nmail.inf\nhttp://u/n\n", "Vantrel Mailvane", "5.1.20", "http://u/n"},
        {"5.1.20\r\nmail.inf\r\nhttp://u/n", "Vantrel Mailvane", "5.1.20", "http://u/n"},
        {"5.1.10\nmail.inf\nhttp://u\n", "Vantrel Mailvane", "5.1.10", "http://u"},
        {"5.2.0\nmail.inf\nhttp://u\n", "Vantrel Mailvane", "5.2.0", "http://u"},
        {"6.0.0\nmail.inf\nhttp://u\n", "Vantrel Mailvane", "6.0.0", "http://u"},
        {"5.1.9\nmail.inf\nhttp://u\n", nullptr, nullptr, nullptr},
        {"5.0.99\nmail.inf\nhttp://u\n", nullptr, nullptr, nullptr},
        {"5.1.20\nsamba.inf\nhttp://u\n", nullptr, nullptr, nullptr}, // installed is 5.1.20 itself
        {"5.1.21\nsamba.inf\nhttp://u\n", "Vantrel Filevane", "5.1.21", "http://u"},
        {"5.1.20\nother.inf\nhttp://u\n", "Unknown", "5.1.20", "http://u"},
        {"5.1.20\nnorelease.inf\nhttp://u\n", nullptr, nullptr, nullptr},
        {"5.1.20\nspaced.inf\nhttp://u\n", nullptr, nullptr, nullptr},
        {"5.1.20\nwords.inf\nhttp://u\n", nullptr, nullptr, nullptr},
        {"5.1\nmail.inf\nhttp://u\n", nullptr, nullptr, nullptr},
        {"000000006.0.0\nmail.inf\nhttp://u\n", "Vantrel Mailvane", "000000006.0.0", "http://u"},
        {"0000000006.0.0\nmail.inf\nhttp://u\n", nullptr, nullptr, nullptr}, // ten digits are no number
        {"5.x.20\nmail.inf\nhttp://u\n", nullptr, nullptr, nullptr},
        {"5.1.20\n../etc/x.inf\nhttp://u\n", nullptr, nullptr, nullptr},
        {"5.1.20\n/etc/x.inf\nhttp://u\n", nullptr, nullptr, nullptr},
        {"5.1.20\nsub/mail.inf\nhttp://u\n", nullptr, nullptr, nullptr},
        {"5.1.20\n..\nhttp://u\n", nullptr, nullptr, nullptr},
        {"5.1.20\nmissing.inf\nhttp://u\n", nullptr, nullptr, nullptr},
        {"5.1.20\nmail.inf\n", nullptr, nullptr, nullptr},
        {"5.1.20", nullptr, nullptr, nullptr},
    };
    for (const Row &r : rows) {
        install.write_file("var/lib/avx/product_update", r.text);
        uprad_new_version out;
        bool report = uprad_read_new_version(install.path("var/lib/avx/product_update"), install.root(), &out);
        // This must stop the test on a mismatch: the expected strings are null in rows without a
        // report, and comparing a std::string with a null pointer is undefined.
        ASSERT_EQ(report, r.product != nullptr) << r.text;
        if (!report)
            continue;
        EXPECT_EQ(out.product, r.product) << r.text;
        EXPECT_EQ(out.version, r.version) << r.text;
        EXPECT_EQ(out.url, r.url) << r.text;
    }
    uprad_new_version out;
    EXPECT_FALSE(uprad_read_new_version(install.path("var/lib/avx/none"), install.root(), &out));
    // A version line longer than its limit is no version.
    install.write_file("var/lib/avx/product_update", "5.1.2" + std::string(200, '0') + "\nmail.inf\nhttp://u\n");
    EXPECT_FALSE(uprad_read_new_version(install.path("var/lib/avx/product_update"), install.root(), &out));
}

// One whole run in process against the test update server, the watchdog's
// part played by a watcher that answers "Pending" with "Go".
TEST_F(Uprad, ARunInstallsAndReports)
{
    // Created before start() so that its public key is in place by the time the settings are
    // loaded and the signatures are checked.
    vt_test::UpdateServer srv("avx");
    srv.install_public_key(install.root());
    start({{kRoot + "/LogLevel", "error"}, {kRoot + "/NoCache", "yes"}, {"/VTUX/UserAgent", "probe/1.0"}});
    // Installed version 5.1.9, so the published product update to 5.1.20 must lead to a report.
    install.write_file("var/mail.inf", "VERS=5\nSUBVERS=1\nRELEASE=9\n");
    install.write_file("work/.keep", "");
    std::vector<vt_test::UpdateFile> files = {{'+', "a.txt", "alpha"},
                                              vt_test::UpdateServer::product_update("5.1.20", "mail.inf", "http://n")};
    // The patch numbers 7, 5, 6 are out of order on purpose: the reports must follow the order of
    // installation, not the numbers. The last argument makes the third package the forged one.
    for (const auto &package :
         {uprad_test::patch_package(srv, install.path("work"), "p7.xar", 7, VTPATCH_PRIORITY_SECURITY, "seven"),
          uprad_test::patch_package(srv, install.path("work"), "p5.xar", 5, VTPATCH_PRIORITY_NORMAL, "five"),
          uprad_test::patch_package(srv, install.path("work"), "p6.xar", 6, VTPATCH_PRIORITY_CRITICAL, "forged",
                                    false)}) {
        ASSERT_EQ(package.size(), 2u);
        files.insert(files.end(), package.begin(), package.end());
    }
    srv.publish(files, 2);
    // A second location installed in the same run brings no patch.
    srv.publish("other", {{'+', "b.txt", "beta"}}, 1);
    install.write_file("var/lib/other/.keep", "");
    put(kRoot + "/UpdateLocations/other", install.path("var/lib/other").c_str());
    // Replaces the address where no server answers. The load has to follow, because the run works
    // from uprad_settings and not from the registry.
    put(kRoot + "/UpdateServers/main/Host", srv.address().c_str());
    ASSERT_EQ(uprad_load_settings(&uprad_settings, UPRAD_PART_ALL), VT_OK);
    uprad_test::HandshakeWatcher watchdog(nullptr, true);
    uprad_run_update(UPRAD_ORDER_AUTOMATIC);
    EXPECT_EQ(vt_test::TempInstall::read_file(install.path("var/lib/avx/a.txt")), "alpha");
    EXPECT_TRUE(vt_test::poll_until([&] { return watchdog.values().size() >= 3; }));
    // One hand-shake covers the whole run, although two locations are installed in it.
    EXPECT_EQ(watchdog.values(), (std::vector<std::string>{"Pending", "Go", "Idle"}));
    EXPECT_EQ(vt_test::TempInstall::read_file(install.path("var/lib/other/b.txt")), "beta");
    std::vector<LogLine> summaries, reports, patches;
    for (const LogLine &l : log_lines(logd)) {
        if (l.type == 2048)
            summaries.push_back(l);
        if (l.type == LOG_MSG_NEWVERSION)
            reports.push_back(l);
        if (l.type == LOG_MSG_NEWPATCH)
            patches.push_back(l);
    }
    // One report per package that passed the patch manager's checks, in
    // the order of installation; the forged one is skipped.
    ASSERT_EQ(patches.size(), 2u);
    EXPECT_EQ(patches[0].patch, "7");
    EXPECT_EQ(patches[0].priority, "SECURITY");
    EXPECT_EQ(patches[0].summary, "seven");
    EXPECT_EQ(patches[0].description, "seven, at length");
    EXPECT_EQ(patches[1].patch, "5");
    EXPECT_EQ(patches[1].priority, "NORMAL");
    EXPECT_EQ(patches[1].summary, "five");
    // The list is emptied once the packages are reported, so a later run does not report them
    // again.
    EXPECT_TRUE(uprad_state.patch_files.empty());
    // A run that installs something sends two summaries, one after the checks and one after the
    // installations.
    ASSERT_EQ(summaries.size(), 2u);
    EXPECT_EQ(summaries[0].text, "All update locations were successfully checked");
    EXPECT_EQ(summaries[1].text, "All update locations were successfully processed");
    for (const LogLine &s : summaries) {
        EXPECT_TRUE(s.has_number);
        EXPECT_EQ(s.number, 0u);
    }
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].version, "5.1.20");
    EXPECT_EQ(reports[0].url, "http://n");
    EXPECT_EQ(reports[0].product, "Vantrel Mailvane");
    EXPECT_EQ(get(kRoot + "/LastUpdate"), std::to_string(uprad_settings.last_update));
    EXPECT_EQ(get(kRoot + "/LastCheck"), std::to_string(uprad_settings.last_check));
    // The clock is not armed in this test, so the time recorded is the real one and is checked
    // with a minute's margin.
    EXPECT_GE(uprad_settings.last_update, time(nullptr) - 60);

    // The checks and the downloads each send the two no-cache lines with
    // their first request, and every request names the configured agent.
    std::vector<std::string> no_cache;
    for (const vt_test::HttpRequest &r : srv.http().requests()) {
        EXPECT_EQ(r.header("User-Agent").rfind("probe/1.0 (", 0), 0u) << r.header("User-Agent");
        if (r.has_header("Pragma")) {
            EXPECT_EQ(r.header("Pragma"), "no-cache");
            EXPECT_EQ(r.header("Cache-Control"),
                      "no-cache, no-store, must-revalidate, max-age=0, proxy-revalidate, no-transform");
            no_cache.push_back(r.path());
        }
    }
    // The order shows the two phases: all locations are checked first, then each is downloaded.
    // Later requests within a phase do not carry the no-cache lines, or their paths would be
    // listed here as well.
    EXPECT_EQ(no_cache, (std::vector<std::string>{"/avx/versions.id", "/other/versions.id", "/avx/versions.id",
                                                  "/other/versions.id"}));
}

// An installation that fails after the service announced a patch package is
// rolled back: nothing is reported then, and the retry that installs it
// reports the package once.
TEST_F(Uprad, AFailedInstallationReportsNothingItAnnounced)
{
    vt_test::UpdateServer srv("avx");
    srv.install_public_key(install.root());
    start({{kRoot + "/LogLevel", "error"}});
    install.write_file("work/.keep", "");
    std::vector<vt_test::UpdateFile> files =
        uprad_test::patch_package(srv, install.path("work"), "p7.xar", 7, VTPATCH_PRIORITY_SECURITY, "seven");
    ASSERT_EQ(files.size(), 2u);
    files.push_back({'+', "z.txt", "zulu"});
    srv.publish(files, 2);
    // z.txt, installed after the package, cannot be set aside: its backup
    // name is taken by a folder that is not empty.
    install.write_file("var/lib/avx/z.txt.bak/keep", "");
    put(kRoot + "/UpdateServers/main/Host", srv.address().c_str());
    ASSERT_EQ(uprad_load_settings(&uprad_settings, UPRAD_PART_ALL), VT_OK);
    uprad_test::HandshakeWatcher watchdog(nullptr, true);
    // Reads the log afresh at each call, so the same helper serves before and after the retry.
    auto reports = [&] {
        std::vector<std::string> ids;
        for (const LogLine &l : log_lines(logd))
            if (l.type == LOG_MSG_NEWPATCH)
                ids.push_back(l.patch);
        return ids;
    };

    uprad_run_update(UPRAD_ORDER_AUTOMATIC);
    ASSERT_EQ(count_lines(logd, "Failed to update location 'avx'"), 1u);
    // An empty result means the package is not in place: the rollback took it out again when z.txt
    // failed.
    EXPECT_EQ(vt_test::TempInstall::read_file(install.path("var/lib/avx/patches/p7.xar")), "");
    EXPECT_TRUE(reports().empty());

    // The folder can be removed once its file is gone. That frees the backup name, and the second
    // run can succeed.
    ASSERT_EQ(unlink(install.path("var/lib/avx/z.txt.bak/keep").c_str()), 0);
    ASSERT_EQ(rmdir(install.path("var/lib/avx/z.txt.bak").c_str()), 0);
    uprad_state.runs.clear(); // as each pass does
    uprad_state.installed = 0;
    uprad_run_update(UPRAD_ORDER_AUTOMATIC);
    // The count still stands at the 1 from the first run, so the retry added no failure.
    EXPECT_EQ(count_lines(logd, "Failed to update location 'avx'"), 1u);
    EXPECT_EQ(vt_test::TempInstall::read_file(install.path("var/lib/avx/z.txt")), "zulu");
    EXPECT_EQ(reports(), (std::vector<std::string>{"7"}));
}

} // namespace

namespace {

// Passes of the update thread on the test clock: the mark once a minute,
// and a reload that takes effect at the next pass.
TEST_F(Uprad, PassesMarkAndReload)
{
    start({{kRoot + "/LogLevel", "debug"}, {kRoot + "/CheckSecs", "3600"}});
    const time_t t0 = 1700000000;
    vt_clock::arm(t0);
    ASSERT_EQ(uprad_load_settings(&uprad_settings, UPRAD_PART_ALL), VT_OK);
    // With the check interval at 3600 seconds and the clock moving just 60 in total, no update
    // comes due and the passes do nothing but mark and reload.
    uprad_settings.last_check = t0;
    uprad_pass(); // places the reload notification
    EXPECT_EQ(count_lines(logd, "-- MARK --"), 1u);
    // At 59 seconds the mark is not yet due, and one more second makes the full minute.
    vt_clock::advance(59);
    uprad_pass();
    EXPECT_EQ(count_lines(logd, "-- MARK --"), 1u);
    vt_clock::advance(1);
    uprad_pass();
    EXPECT_EQ(count_lines(logd, "-- MARK --"), 2u);

    put(kRoot + "/CheckSecs", "600");
    // The reload reads LastCheck from the registry again. Without this key it would replace the
    // value set in memory, and an update could come due in the middle of the test.
    put(kRoot + "/LastCheck", std::to_string(t0).c_str());
    put("/temp/UpdateSettings/vtuprad", "reload");
    // The reload happens inside a pass, so passes are made until the message appears. The test
    // clock stands still meanwhile, which keeps the repeated passes from marking or ordering an
    // update.
    ASSERT_TRUE(vt_test::poll_until([&] {
        uprad_pass();
        return count_lines(logd, "Settings successfully reloaded") == 1;
    }));
    EXPECT_EQ(uprad_settings.check_interval, 600u);

    // A reload that fails leaves the settings in force.
    put(kRoot + "/CheckSecs", "900");
    put(kRoot + "/UpdateServers", nullptr);
    put("/temp/UpdateSettings/vtuprad", "again");
    ASSERT_TRUE(vt_test::poll_until([&] {
        uprad_pass();
        return count_lines(logd, "Failed to reload settings: ") == 1;
    }));
    uprad_pass();
    // The new 900 was readable, but the missing servers made the load fail as a whole. Nothing of
    // it may be taken over: the interval stays at 600 and the server remains.
    EXPECT_EQ(uprad_settings.check_interval, 600u);
    EXPECT_EQ(uprad_settings.servers.size(), 1u);
    EXPECT_EQ(count_lines(logd, "Update ordered"), 0u);
}

// The program itself: its options, the foreground mode, and starts that
// fail with their messages.
TEST_F(Uprad, ProgramOptionsAndFailedStarts)
{
    const std::string program = std::string(VT_TEST_BIN_DIR) + "/vtuprad";
    vt_test::RunResult help = vt_test::run_program({program, "-h"});
    for (const char *line : {"-s, --start", "Create a daemon process", "-k, --stop", "-h, --help", "-V, --version"})
        EXPECT_NE(help.out.find(line), std::string::npos) << line << "\n" << help.out;
    // The foreground option "-d" used below works, but the help text does not list "--debug".
    EXPECT_EQ(help.out.find("--debug"), std::string::npos) << help.out;
    EXPECT_NE(vt_test::run_program({program, "-V"}).out.find("Vantrel Upra! Daemon version"), std::string::npos);

    // Without a registry daemon the settings cannot be read.
    vt_test::RunResult none = vt_test::run_program({program, "-s"});
    EXPECT_NE(none.status, 0);
    EXPECT_NE(none.err.find("Error loading settings: failed to enumerate key '/VTUX/UpraDaemon/UpdateLocations': "
                            "The connection to the registry service was lost"),
              std::string::npos)
        << none.err;

    // A last check of just now keeps the daemon started below from finding an update due as soon
    // as it runs.
    start({{kRoot + "/LastCheck", std::to_string(time(nullptr))}});
    put(kRoot + "/UpdateServers", nullptr);
    vt_test::RunResult bad = vt_test::run_program({program, "-s"});
    EXPECT_NE(bad.status, 0);
    EXPECT_NE(bad.err.find("Error loading settings: failed to enumerate key '/VTUX/UpraDaemon/UpdateServers'"),
              std::string::npos)
        << bad.err;
    // Puts back the server deleted for the failing start, since the foreground daemon needs
    // settings that load.
    put(kRoot + "/UpdateServers/main/Host", uprad_test::closed_address().c_str());

    // "-d" runs in the foreground until SIGINT.
    pid_t pid = fork();
    if (pid == 0) {
        execl(program.c_str(), program.c_str(), "-d", static_cast<char *>(nullptr));
        // Reached if the program could not be executed. _exit ends the child at once, without
        // running the exit handlers it inherited from the test process.
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    // Waiting for the start message and the first status text makes sure that the signal reaches a
    // daemon that is already up.
    EXPECT_TRUE(vt_test::poll_until([&] { return count_lines(logd, "Vantrel Upra! Daemon has started") == 1; }));
    EXPECT_TRUE(vt_test::poll_until([&] { return get("/temp/upra/statustext") == "0/0"; }));
    kill(pid, SIGINT);
    int status = -1;
    // Asking without blocking lets the poll give up in time, so a daemon that ignores the signal
    // fails the test instead of hanging it.
    EXPECT_TRUE(vt_test::poll_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }));
    // A normal exit with 0 shows that SIGINT was handled as an orderly stop. Death by the signal
    // itself would make WIFEXITED false.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(count_lines(logd, "Vantrel Upra! Daemon has stopped"), 1u);
}

} // namespace
