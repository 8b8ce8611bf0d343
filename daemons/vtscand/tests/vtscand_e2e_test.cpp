// vtregd + vtlogd + vtscand with the stand-in engine as real processes on a
// temporary installation; files scanned through the real scan client.
#include <vtux/libscan.h>
#include <vtux/lipc.h>
#include <vtux/request.h>
#include <vtux/xreg.h>
#include <vtux/xsettings.h>

#include <vt_test/console.h>
#include <vt_test/daemon_process.h>
#include <vt_test/deaf_peer.h>
#include <vt_test/scan_request.h>
#include <vt_test/settings_file.h>
#include <vt_test/stand_in_daemon.h>
#include <vt_test/temp_install.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using vt_test::poll_until;
using Keys = std::vector<std::pair<std::string, std::string>>;

const std::string kBin = VT_TEST_BIN_DIR;
const std::string kSpecs = "/VTUX/LoggerDaemon/Config/Messages/Enum/*.*/plainlog";

// Joins the standard EICAR antivirus test text from pieces, so the whole signature never stands
// contiguously in this source. Tests put letters before it to show that the marker is also found
// away from the start of a file.
std::string test_virus()
{
    std::string s = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$";
    return s + "EICAR-STANDARD-ANTIVIRUS-" + "TEST-FILE!$H+H*";
}



// A key that cannot be read and a key with an empty value both come back as "", so callers compare
// with an expected non-empty value and can poll until it appears.
std::string reg(const char *key)
{
    char buffer[512] = {};
    return XRegGetValue(LOCAL_MACHINE, key, buffer, sizeof buffer) == 0 ? buffer : "";
}

// Counts the entries of /proc/<pid>/task, one for each live thread, leaving out "." and "..". A
// process that is gone gives -1, which is why callers assert that their first count is above 0.
int thread_count(pid_t pid)
{
    DIR *d = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (d == nullptr)
        return -1;
    int n = 0;
    while (dirent *e = readdir(d))
        n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

bool exists(const std::string &path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

using Scan = vt_test::ScanRequest;

// Members are built in this order and destroyed in reverse, so inst has to stay first: the daemon
// objects and both paths are initialised from it and must not outlive it.
class Vtscand : public ::testing::Test {
protected:
    vt_test::TempInstall inst;
    vt_test::DaemonProcess regd{inst, kBin + "/vtregd", "vtregd", "vtregd.pid"};
    vt_test::DaemonProcess logd{inst, kBin + "/vtlogd", "vtlogd", "vtlogd.pid"};
    vt_test::DaemonProcess scand{inst, kBin + "/vtscand", "vtscand", "vtscand.pid"};
    std::string log = inst.path("var/log/all.log");
    std::string plugins = inst.path("var/lib/scan/Plugins");
    // True only once libscan_init2() has succeeded; TearDown() reads it so that a test which never
    // opened the scan client does not close it.
    bool client = false;

    void TearDown() override
    {
        if (client)
            libscan_uninit2();
        libxreg_uninit();
    }

    // Brings the installation up in dependency order: files and settings first, then the registry
    // daemon, this process's registry client, the logger, the scan daemon and last the scan
    // client. The settings file must be complete before regd starts.
    void start(const Keys &extra = {}, const std::string &control = "")
    {
        inst.write_file("var/log/.keep", "");
        inst.write_file("var/lib/scan/Plugins/update.txt", "Engine signatures\r\nVersion: 5.001 build\n");
        inst.write_file("var/lib/scan/Plugins/vtcore.ctl", control);
        inst.write_file("var/lib/scan/vtcore.so", vt_test::TempInstall::read_file(std::string(VT_TEST_LIB_DIR) + "/vtcore.so"));
        Keys keys{
            {"/VTUX/LoggerDaemon/Plugins/BasePath", VT_TEST_LIB_DIR},
            {"/VTUX/LoggerDaemon/Plugins/Enum/plainlog", ""},
            {kSpecs, "y"},
            {kSpecs + "/Path", log},
            {"/VTUX/ScanDaemon/Core", inst.path("var/lib/scan/vtcore.so")},
            {"/VTUX/ScanDaemon/Plugins", plugins},
            {"/VTUX/ScanDaemon/Threads", "2"},
            {"/VTUX/ScanDaemon/ScanDepth", "4"},
        };
        // Extra keys go after the defaults, so a test that passes Threads "1" leaves two Threads
        // entries in the list and counts on the later one being in force.
        keys.insert(keys.end(), extra.begin(), extra.end());
        inst.write_file("etc/vtsettings.xml", vt_test::settings_text(keys));
        ASSERT_EQ(0, regd.start().status);
        ASSERT_EQ(0, libxreg_init());
        ASSERT_EQ(0, logd.start().status);
        vt_test::RunResult r = scand.start();
        ASSERT_EQ(0, r.status) << r.err;
        ASSERT_EQ(VT_OK, libscan_init2());
        client = true;
    }
    std::string file(const std::string &name, const std::string &content)
    {
        inst.write_file("srv/" + name, content);
        return inst.path("srv/" + name);
    }
    // Can be called while the daemon runs: tests rewrite this file between scans and expect the
    // next scan to follow the new text, without a restart.
    void control(const std::string &text) { inst.write_file("var/lib/scan/Plugins/vtcore.ctl", text); }
    // Looks for the text anywhere in the log and keeps trying, since a message reaches the file
    // some time after the daemon sent it. A match may come from any earlier moment of the same
    // test, so the text should be specific to the event awaited.
    bool logged(const std::string &text)
    {
        return poll_until([&] { return vt_test::TempInstall::read_file(log).find(text) != std::string::npos; });
    }
};

// With the logger down, a start that cannot use its engine or its socket
// ends with 255 and says on standard error which file, through which key.
TEST_F(Vtscand, StartFailuresNameTheFileOnStandardError)
{
    inst.write_file("var/lib/scan/Plugins/update.txt", "Engine signatures\r\nVersion: 5.001 build\n");
    inst.write_file("var/lib/scan/garbage.so", "not a library");
    inst.write_file("etc/vtsettings.xml", vt_test::settings_text({{"/VTUX/ScanDaemon/Plugins", plugins}}));
    ASSERT_EQ(0, regd.start().status);
    ASSERT_EQ(0, libxreg_init());
    const std::string missing = inst.path("var/lib/scan/missing.so");
    const std::string garbage = inst.path("var/lib/scan/garbage.so");
    const std::string key = "(\"/VTUX/ScanDaemon/Core\")";
    const std::string socket = scand.socket_path();
    // One failing start. The lines are matched in order but need not follow each other directly,
    // and a line may be cut short where the rest is not predictable, such as the folder of the
    // engine's copy.
    struct Case {
        std::string engine;
        bool socket_taken; // a folder at the socket's name
        std::vector<std::string> lines; // each a line, or the start of one, of standard error
    } const cases[] = {
        {missing, false,
         {"Error: failed to mirror the antivirus engines (VT_EUNKNOWN): the engine \"" + missing + "\" " + key +
          ": No such file or directory\n"}},
        {garbage, false,
         {"Error: failed to load core\n",
          "Error: failed to load the antivirus engines: the engine \"" + garbage + "\" " + key + ", copied to \"" +
              inst.path("var/lib/scan/tmp")}},
        {missing, true, {"Error: failed to initialize LIPC server (VT_EUNKNOWN): the socket \"" + socket + "\"\n"}},
    };
    // The case with the taken socket must stay last: its folder is not removed, so it would block
    // the socket for any case after it. Its engine is missing as well, yet the socket's error is
    // the one expected.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.lines.back());
        ASSERT_EQ(0, xreg_set_string("/VTUX/ScanDaemon/Core", c.engine.c_str()));
        if (c.socket_taken)
            mkdir(socket.c_str(), 0755);
        vt_test::RunResult r = scand.run({"-s"});
        EXPECT_EQ(r.status, 255);
        size_t at = 0;
        for (const std::string &line : c.lines) {
            // Each search begins where the previous match was found, so the expected lines must
            // appear in the order listed.
            at = r.err.find(line, at);
            ASSERT_NE(at, std::string::npos) << line << "\nin:\n" << r.err;
        }
        EXPECT_FALSE(scand.running());
    }
}

TEST_F(Vtscand, EveryCategoryAndActionRow)
{
    start();
    EXPECT_TRUE(logged("VTSCAND INFO: Vantrel Scan Daemon has started"));
    // The signature version is taken from the "Version: 5.001 build" line of update.txt, without
    // the word after the number.
    EXPECT_EQ("5.001", reg("/VTUX/ScanDaemon/SigVersion"));
    EXPECT_EQ("4", reg("/VTUX/ScanDaemon/SigCount"));
    EXPECT_EQ("1.0.0", reg("/VTUX/ScanDaemon/CoreBuildString"));
    EXPECT_EQ(std::to_string(scand.pid()), reg("/VTUX/ScanDaemon/MainPid"));
    EXPECT_EQ("5.001", reg("/VTUX/Versions/AntivirusSignatures/Version"));
    // The engine runs from a copy: after a first start it lies in tmp1, while the configured
    // original stays in var/lib/scan.
    EXPECT_TRUE(exists(inst.path("var/lib/scan/tmp1/vtcore.so")));

    // A file's content and the actions allowed on it, with the verdict expected. Category 99 is
    // this table's own mark for "no object reported", and the loop then expects a null object
    // list.
    struct Case {
        const char *name;
        std::string content;
        uint32_t mask;
        uint32_t result;
        const char *status, *action;
        uint32_t category; // of the one object
        bool file_remains;
    };
    const std::string eicar = test_virus();
    // The rows show how the mask works: 1 allows disinfection, 2 deletion, and 3 both,
    // disinfection first. For example, the virus gives 0x10418 with mask 3 but riskware gives
    // 0x10410 with mask 2; the differing 0x8 is also in 0x1408, the row where disinfection failed.
    // A mask of 0 leaves the file alone and reports "Ignored".
    const Case cases[] = {
        {"clean", "nothing to see here", 3, 0x100, "Clean", "None", 99, true},
        {"virus deleted", eicar, 3, 0x10418, "Infected", "Deleted", 2, false},
        {"virus, disinfection only", eicar, 1, 0x1408, "Infected", "Failed to disinfect", 2, true},
        {"virus, no action", "xx" + eicar, 0, 0x1400, "Infected", "Ignored", 2, true},
        {"riskware disinfected", "a VTCORE-TEST-RISKWARE b", 1, 0x404, "Infected", "Disinfected", 0, true},
        {"riskware, delete only", "VTCORE-TEST-RISKWARE", 2, 0x10410, "Infected", "Deleted", 0, false},
        {"suspected, no action", "VTCORE-TEST-SUSPECT", 0, 0x1200, "Suspected", "Ignored", 1, true},
        {"suspected deleted", "VTCORE-TEST-SUSPECT", 3, 0x10218, "Suspected", "Deleted", 1, false},
        {"password protected", "VTCORE-TEST-PASSWORD", 3, 0x21400, "Password Protected", "Ignored", 3, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = file(c.name, c.content);
        Scan s(path, c.mask);
        ASSERT_EQ(VT_OK, s.send());
        EXPECT_EQ(c.result, s.r.result) << std::hex << s.r.result;
        EXPECT_STREQ(c.status, s.r.status_text);
        EXPECT_STREQ(c.action, s.r.action_text);
        // Compares the reported action with the disk, so a reply of "Deleted" for a file that is
        // still there fails.
        EXPECT_EQ(c.file_remains, exists(path));
        EXPECT_STREQ("5.001", s.r.signature_text);
        if (c.category == 99) {
            EXPECT_EQ(nullptr, s.r.objects);
            continue;
        }
        // Fatal, because the next lines read through the list. It ends with a null pointer, so a
        // null second entry proves that exactly one object was reported.
        ASSERT_NE(nullptr, s.r.objects);
        EXPECT_EQ(c.category, s.r.objects[0]->category);
        EXPECT_STREQ("(self)", s.r.objects[0]->object_name);
        EXPECT_EQ(nullptr, s.r.objects[1]);
    }
    // The riskware marker was overwritten: the file is clean now.
    Scan again(inst.path("srv/riskware disinfected"));
    ASSERT_EQ(VT_OK, again.send());
    EXPECT_EQ(0x100u, again.r.result);
}

TEST_F(Vtscand, NestedObjectsAndTheDepthLimit)
{
    start();
    // Each member line holds a depth, a path whose levels are joined by "=>", and the marker that
    // decides the member's verdict. The depths here are 1, 2 and 3.
    const std::string container = "VTCORE-CONTAINER\n1 a.com eicar\n2 b.zip=>c.txt riskware\n3 b.zip=>d.zip=>e password\n";
    // Without archives nothing inside is looked at.
    Scan flat(file("plain.zip", container), 3);
    ASSERT_EQ(VT_OK, flat.send());
    EXPECT_EQ(0x100u, flat.r.result);

    std::string path = file("box.zip", container);
    Scan deep(path, 3, LIBSCAN_OBJECTS | LIBSCAN_ARCHIVES);
    ASSERT_EQ(VT_OK, deep.send());
    ASSERT_NE(nullptr, deep.r.objects);
    std::vector<std::string> names;
    for (libscan_object **o = deep.r.objects; *o != nullptr; o++)
        names.push_back((*o)->object_name);
    // Objects come back in the reverse of the container's order, so a.com, listed first, is at
    // index 2 in the checks below.
    EXPECT_EQ((std::vector<std::string>{"b.zip=>d.zip=>e", "b.zip=>c.txt", "a.com"}), names);
    EXPECT_STREQ("Deleted", deep.r.objects[2]->action_text);
    EXPECT_STREQ("EICAR-Test-File", deep.r.objects[2]->malware_name);
    EXPECT_STREQ("Application.VtcoreTest", deep.r.objects[1]->malware_name);
    EXPECT_STREQ("Disinfected", deep.r.objects[1]->action_text);
    // start() sets ScanDepth to 4 and the deepest member is at 3, so nothing is cut off.
    EXPECT_EQ(0u, deep.r.result & LIBSCAN_R_TOO_DEEP);
    // The container was rewritten without the deleted member.
    EXPECT_EQ(std::string::npos, vt_test::TempInstall::read_file(path).find("a.com"));

    // A new file is needed because box.zip has been rewritten by the scan before. Mask 0 keeps
    // this one unchanged.
    Scan shallow(file("box2.zip", container), 0, LIBSCAN_OBJECTS | LIBSCAN_ARCHIVES);
    // A limit in the request narrows the daemon's setting of 4: the members at depths 1 and 2 are
    // reported, the one at 3 is not, hence the count of 2.
    shallow.r.depth = 2;
    ASSERT_EQ(VT_OK, shallow.send());
    // Only the low 16 bits are compared. 0x3400 is the 0x1400 of an infected, ignored file plus
    // 0x2000, which comes with the member left out for its depth.
    EXPECT_EQ(0x3400u, shallow.r.result & 0xFFFFu) << std::hex << shallow.r.result;
    EXPECT_STREQ("Infected", shallow.r.status_text);
    int count = 0;
    for (libscan_object **o = shallow.r.objects; *o != nullptr; o++)
        count++;
    EXPECT_EQ(2, count);

    // A container that cannot be rewritten: every member's action failed.
    Scan locked(file("locked.zip", "VTCORE-CONTAINER locked\n1 x.com eicar\n"), 3,
                LIBSCAN_OBJECTS | LIBSCAN_ARCHIVES);
    ASSERT_EQ(VT_OK, locked.send());
    EXPECT_STREQ("Failed to disinfect, delete or update", locked.r.action_text);

    // A hostile depth is held to the configured range and still answered.
    Scan hostile(file("box3.zip", container), 0, LIBSCAN_OBJECTS | LIBSCAN_ARCHIVES);
    hostile.r.depth = 0xFFFFFFFFu;
    ASSERT_EQ(VT_OK, hostile.send());
    // If the huge depth had been cut below 3, the member at that level would have set this flag.
    EXPECT_EQ(0u, hostile.r.result & LIBSCAN_R_TOO_DEEP);
}

TEST_F(Vtscand, BadPathsAndEngineFailure)
{
    start();
    for (const std::string &path : {inst.path("srv"), inst.path("no/such/file")}) {
        inst.write_file("srv/.keep", "");
        Scan s(path);
        EXPECT_EQ(VT_EUNKNOWN, s.send()) << path;
        // The daemon's own result is filled in, so the request was answered and refused; an engine
        // result of 0 shows that the refusal did not come from the engine.
        EXPECT_EQ(static_cast<uint32_t>(VT_EUNKNOWN), s.r.daemon_result);
        EXPECT_EQ(0u, s.r.engine_result);
    }
    // The client sees a failed scan only; the log says why.
    EXPECT_TRUE(logged("cannot scan \"" + inst.path("srv") + "\": not a regular file"));
    EXPECT_TRUE(logged("cannot scan \"" + inst.path("no/such/file") + "\": No such file or directory"));
    control("fail-scan\n");
    Scan failed(file("f", "x"));
    EXPECT_EQ(VT_EUNKNOWN, failed.send());
    EXPECT_EQ(7u, failed.r.engine_result);
    control("");
    // A request without a path gets an empty reply.
    Scan nopath(file("g", "x"));
    // The path is cleared after the request was built, so the request itself goes out and the
    // daemon has to deal with the absence. The scan after it shows that the daemon still serves.
    nopath.r.path = nullptr;
    EXPECT_NE(VT_OK, nopath.send());
    Scan fine(file("h", "x"));
    EXPECT_EQ(VT_OK, fine.send());
}

// The installed scan client, run in the files' folder with relative paths
// as an administrator would: each verdict, and the exit status of the worst.
TEST_F(Vtscand, TheScanClientTakesRelativePaths)
{
    start();
    file("virus", "zz" + test_virus());
    file("clean", "nothing to see here\n");
    // One run of the client. The first line is only a prefix of the output, so the text after
    // "action: " is left open.
    struct Case {
        std::vector<std::string> files;
        int status;
        std::string first_line;
    };
    // The exit status follows the worst file, not the last one named: a clean file with a virus
    // gives 1, and a file that cannot be scanned gives 2. The output repeats each path as it was
    // typed.
    const Case cases[] = {
        {{"clean"}, 0, "clean: Clean, action: "},
        {{"clean", "virus"}, 1, "clean: Clean, action: "},
        {{"../srv/virus"}, 1, "../srv/virus: Infected, action: "},
        {{"missing"}, 2, "missing: scan failed (0x80000001, daemon 0x80000001, engine 0)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.files.front());
        // env -C changes to the srv folder before it runs the client, so the relative names are
        // resolved there and this test process keeps its own working folder.
        std::vector<std::string> argv = {"/usr/bin/env", "-C", inst.path("srv"), kBin + "/vtscan"};
        argv.insert(argv.end(), c.files.begin(), c.files.end());
        vt_test::RunResult r = vt_test::run_program(argv);
        EXPECT_EQ(c.status, r.status) << r.out << r.err;
        EXPECT_EQ(0u, r.out.find(c.first_line)) << r.out;
    }
    // The daemon logs the absolute path although only "missing" was typed, which shows that the
    // client completed it before sending.
    EXPECT_TRUE(logged("cannot scan \"" + inst.path("srv/missing") + "\": No such file or directory"));
}

TEST_F(Vtscand, PathSwappedForAFifoAfterTheCheckNeverHangsAWorker)
{
    start();
    // The engine waits before it reads; the path becomes a FIFO meanwhile.
    control("delay-ms 400\n");
    std::string path = file("swap", "clean");
    // Static because the cancel callback is a lambda without captures and can reach no local
    // variable. It is reset by hand, as a static keeps its value if the test is repeated in one
    // process.
    static std::atomic<int> asked{0};
    asked = 0;
    std::atomic<core_error_code> result{VT_EUNKNOWN};
    std::atomic<bool> answered{false};
    std::thread scan([&] {
        Scan s(path);
        s.r.cancel = [](uintptr_t) { return ++asked > 1 ? 1 : 0; }; // gives up after about 10 s
        result = s.send();
        answered = true;
    });
    // The daemon logs the request just before it looks at the path.
    ASSERT_TRUE(logged("scanning \"" + path + "\""));
    // The swap has to fall between the daemon's look at the path and the engine's read; the 400 ms
    // delay holds that gap open.
    ASSERT_EQ(0, unlink(path.c_str()));
    ASSERT_EQ(0, mkfifo(path.c_str(), 0600));
    ASSERT_TRUE(poll_until([&] { return answered.load(); }, 30000));
    scan.join();
    // What was checked (the regular file) is what was scanned, or the FIFO
    // was refused: either way the request was answered, not abandoned.
    EXPECT_NE(VT_EABORT, result.load());
    control("");
    for (int i = 0; i < 4; i++) { // every worker still serves
        Scan fresh(file("fresh" + std::to_string(i), "x"));
        EXPECT_EQ(VT_OK, fresh.send());
    }
}

TEST_F(Vtscand, SlowEngineAndTheCancelCallback)
{
    start();
    // The delay must outlast the first cancel call, which comes after about 5 s of waiting. At 5.6
    // s the patient scan is asked at least once and still gets its answer, while the impatient one
    // gives up just before the engine is done.
    control("delay-ms 5600\n");
    static std::atomic<int> asked{0};
    Scan patient(file("slow", "x"));
    patient.r.cancel = [](uintptr_t) { asked++; return 0; };
    EXPECT_EQ(VT_OK, patient.send());
    EXPECT_GE(asked.load(), 1);
    Scan impatient(file("slow2", "x"));
    impatient.r.cancel = [](uintptr_t) { return 1; };
    EXPECT_EQ(VT_EABORT, impatient.send());
}

TEST_F(Vtscand, FiftyRequestsFromSeveralProcesses)
{
    start();
    std::string virus = file("v", "zz" + test_virus());
    std::string clean = file("c", "clean");
    std::vector<pid_t> children;
    for (int p = 0; p < 5; p++) {
        pid_t pid = fork();
        // The child must leave through _exit(): a normal return would run the fixture's teardown
        // and destructors in a second process, on daemons that belong to the parent.
        if (pid == 0) {
            libscan_uninit2(); // the parent's endpoint is not this process's
            if (libscan_init2() != VT_OK)
                _exit(99);
            // Ten requests in flight at once from each process.
            std::atomic<int> bad{0};
            std::vector<std::jthread> threads;
            for (int i = 0; i < 10; i++)
                threads.emplace_back([&, i] {
                    Scan s(i % 2 ? virus : clean, 0);
                    // Odd threads scan the virus and expect 0x1400, even ones the clean file and
                    // expect 0x100, so a reply handed to the wrong request is counted. Mask 0
                    // keeps the shared files unchanged.
                    bad += s.send() != VT_OK || s.r.result != (i % 2 ? 0x1400u : 0x100u);
                });
            for (auto &t : threads)
                t.join();
            // The exit status carries the number of bad scans, from 0 to 10, which cannot be
            // confused with the 99 of a client that failed to open.
            _exit(bad.load());
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        // A child killed by a signal has no exit status to read, so normal termination is checked
        // as well.
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(0, WEXITSTATUS(status));
    }
}

TEST_F(Vtscand, EngineSwitchWhileScansGoOn)
{
    start();
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0}, done{0};
    std::string virus = file("v", test_virus());
    std::vector<std::jthread> load;
    // Four threads scan without pause through both switches. Mask 0 keeps the file in place, so
    // the correct result is 0x1400 under either engine and any other answer counts as a failure.
    for (int t = 0; t < 4; t++)
        load.emplace_back([&] {
            while (!stop) {
                Scan s(virus, 0);
                failures += s.send() != VT_OK || s.r.result != 0x1400u;
                done++;
            }
        });
    ASSERT_TRUE(poll_until([&] { return done > 20; }));
    for (int round = 0; round < 2; round++) {
        std::string version = "2." + std::to_string(round);
        control("version " + version + "\n");
        inst.write_file("var/lib/scan/Plugins/update.txt", "Version: 6.00" + std::to_string(round) + "\n");
        // This key starts the switch, so the control file and update.txt must be written before
        // it.
        ASSERT_EQ(0, XRegSetValue(LOCAL_MACHINE, "/temp/update/vtscand", "1"));
        EXPECT_TRUE(poll_until([&] { return reg("/VTUX/ScanDaemon/CoreBuildString") == version; }));
        // Read once, without polling: by the time the new core version is visible, the signature
        // version must already be the new one.
        EXPECT_EQ("6.00" + std::to_string(round), reg("/VTUX/ScanDaemon/SigVersion"));
        // More than 20 scans must finish after the new version has appeared, which shows that work
        // goes on with the switched engine and not only up to the change.
        int before = done;
        EXPECT_TRUE(poll_until([&] { return done > before + 20; }));
    }
    stop = true;
    for (auto &t : load)
        t.join();
    EXPECT_EQ(0, failures.load());
    EXPECT_TRUE(exists(inst.path("var/lib/scan/tmp0/vtcore.so")));
    Scan after(virus, 0);
    ASSERT_EQ(VT_OK, after.send());
    EXPECT_STREQ("6.001", after.r.signature_text);
    EXPECT_TRUE(logged("VTSCAND INFO: Vantrel Scan Daemon has started"));
    scand.stop();
    EXPECT_TRUE(logged("VTSCAND INFO: Vantrel Scan Daemon has stopped"));
}

TEST_F(Vtscand, PoolGrowsUnderLoad)
{
    // One worker at first and three at most, so full growth adds exactly two threads to the idle
    // count. The count also includes threads that are not workers, so only the difference is
    // meaningful.
    start({{"/VTUX/ScanDaemon/Threads", "1"}, {"/VTUX/ScanDaemon/MaxThreads", "3"},
           {"/VTUX/ScanDaemon/Threshold", "1"}});
    int idle = thread_count(scand.pid());
    ASSERT_GT(idle, 0);
    control("delay-ms 300\n");
    std::string path = file("x", "x");
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::vector<std::jthread> load;
    // Eight clients with 300 ms scans keep more requests open than three workers can hold, so a
    // backlog lasts until the pool has grown.
    for (int t = 0; t < 8; t++)
        load.emplace_back([&] {
            while (!stop) {
                Scan s(path, 0);
                failures += s.send() != VT_OK;
            }
        });
    EXPECT_TRUE(poll_until([&] { return thread_count(scand.pid()) >= idle + 2; }, 30000));
    stop = true;
    for (auto &t : load)
        t.join();
    EXPECT_EQ(0, failures.load());
}

// Clients that send requests and never read the answers (hung, or stopped,
// with their requests in flight), as many as the pool has workers, fill
// their sockets and are dropped once they have taken nothing for half a
// minute; no worker waits for them, so that another client's scans are
// answered within a second all along.
TEST_F(Vtscand, ClientsThatNeverReadTheirAnswersHoldUpNobody)
{
    constexpr int kDeaf = 2;
    // With Threads equal to MaxThreads the pool cannot grow, so it cannot hide a blocked worker by
    // adding another.
    start({{"/VTUX/ScanDaemon/Threads", std::to_string(kDeaf)}, {"/VTUX/ScanDaemon/MaxThreads", std::to_string(kDeaf)}});
    std::string path = file("x", "x");
    std::vector<std::unique_ptr<vt_test::DeafPeer>> deaf;
    for (int i = 0; i < kDeaf; i++) {
        // Not a scan request: each is answered with a reply without payload.
        deaf.push_back(std::make_unique<vt_test::DeafPeer>(scand.socket_path(), std::vector<uint8_t>{1, 2, 3}));
        ASSERT_TRUE(deaf.back()->ok());
    }
    auto all_stalled = [&] {
        return std::all_of(deaf.begin(), deaf.end(), [](const auto &d) { return d->stalled(); });
    };
    // Timing starts only when both peers have stalled; before that, their sockets could still take
    // replies and the scans below would prove nothing.
    ASSERT_TRUE(poll_until(all_stalled, 30000));
    int slow = 0;
    for (int i = 0; i < 10; i++) {
        auto asked = Clock::now();
        Scan s(path, 0);
        EXPECT_EQ(VT_OK, s.send());
        slow += Clock::now() - asked > vt_test::scaled(std::chrono::milliseconds(1000));
    }
    EXPECT_EQ(slow, 0) << "scans that took more than a second";
    for (const auto &d : deaf)
        EXPECT_TRUE(poll_until([&] { return d->dropped(); }, 60000));
}

TEST_F(Vtscand, SettingsReloadAddsWorkersAndSighupIsHarmless)
{
    start({{"/VTUX/ScanDaemon/Threads", "1"}});
    pid_t pid = scand.pid();
    int before = thread_count(pid);
    ASSERT_GT(before, 0);
    ASSERT_EQ(0, kill(pid, SIGHUP));
    // Writing the value is not enough by itself; the UpdateSettings key set next asks the daemon
    // to read its settings again. It is a different key from the one that switches the engine.
    ASSERT_EQ(0, XRegSetValue(LOCAL_MACHINE, "/VTUX/ScanDaemon/Threads", "3"));
    ASSERT_EQ(0, XRegSetValue(LOCAL_MACHINE, "/temp/UpdateSettings/vtscand", "1"));
    // Going from 1 to 3 workers must add exactly two threads to the same process. Had SIGHUP ended
    // it, the count would be -1 and never match.
    EXPECT_TRUE(poll_until([&] { return thread_count(pid) == before + 2; }));
    EXPECT_TRUE(scand.running());
    Scan s(file("x", "x"));
    EXPECT_EQ(VT_OK, s.send());
}

// A refresh that comes within the quiet time after a reload is carried out
// when that time ends, not used up: the console's success is then true.
TEST_F(Vtscand, ARefreshWithinTheQuietTimeIsCarriedOutWhenItEnds)
{
    start({{"/VTUX/ScanDaemon/ScanDepth", "2"}});
    vt_test::Console console(inst);
    console.add_plugin("refresh");
    int probes = 0;
    // Whether a member at `depth` is found within the scan depth in force
    // (the request leaves the depth to the daemon's setting): one deeper is
    // either not looked at or answered "too deep".
    auto within = [&](int depth) {
        // A fresh name for each probe gives a fresh file. The first call, within(3), writes the
        // member line "3 probe1=>m eicar".
        std::string name = "probe" + std::to_string(++probes);
        Scan s(file(name, "VTCORE-CONTAINER\n" + std::to_string(depth) + " " + name + "=>m eicar\n"), 0,
               LIBSCAN_OBJECTS | LIBSCAN_ARCHIVES);
        return s.send() == VT_OK && (s.r.result & (LIBSCAN_R_INFECTED | LIBSCAN_R_TOO_DEEP)) == LIBSCAN_R_INFECTED;
    };
    // Sets the baseline: with a depth of 2, a member at 3 must be out of reach, otherwise the
    // later successes would say nothing about the reload.
    ASSERT_FALSE(within(3));
    ASSERT_EQ(0, XRegSetValue(LOCAL_MACHINE, "/VTUX/ScanDaemon/ScanDepth", "3"));
    ASSERT_EQ(0, console.run({"refresh", "vtscand"}).status);
    ASSERT_TRUE(poll_until([&] { return within(3); }));
    // At once after that reload: within its quiet time.
    ASSERT_EQ(0, XRegSetValue(LOCAL_MACHINE, "/VTUX/ScanDaemon/ScanDepth", "16"));
    ASSERT_EQ(0, console.run({"refresh", "vtscand"}).status);
    // Depth 10 lies beyond the 3 of the first reload and within the new 16, so only the second
    // refresh can make this probe succeed. The longer wait leaves room for the quiet time to run
    // out.
    EXPECT_TRUE(poll_until([&] { return within(10); }, 15000)) << "the second refresh was dropped";
}

TEST_F(Vtscand, AlternateInstanceSharesThePidFile)
{
    start();
    // While the first instance runs, the alternate one must refuse to start; it has a socket of
    // its own, but the pid file is common to both.
    vt_test::RunResult second = scand.run({"-a"});
    EXPECT_NE(0, second.status);
    scand.stop();
    vt_test::DaemonProcess alternate{inst, kBin + "/vtscand", "vtscand2", "vtscand.pid"};
    ASSERT_EQ(0, alternate.start({}, "-a").status);
    EXPECT_TRUE(exists(alternate.socket_path()));
    // A socket file left behind by the stopped instance is acceptable as long as nothing answers
    // on it within 100 ms.
    EXPECT_FALSE(exists(inst.sockdir() + "/vtscand") && vt_test::wait_for_socket(inst.sockdir() + "/vtscand", 100));
    alternate.stop();
}

TEST_F(Vtscand, DaemonDownDivertsToTheWatchdog)
{
    start();
    scand.stop();
    // Takes the watchdog's place under its name and answers each request with a verdict, so the
    // test can see what the client sends when the scan daemon is gone.
    vt_test::StandInDaemon watchdog("vtmond", [](request_node *, bool *) {
        request_node *reply = nullptr;
        requestInitRoot(&reply);
        uint32_t verdict = 1;
        requestAddParameter(reply, REQUEST_PARAM_VERDICT, &verdict);
        return reply;
    });
    ASSERT_TRUE(watchdog.listening());
    Scan s(file("x", "x"));
    // The diverted request still counts as a failed scan, but the watchdog's reply is kept in the
    // request for the caller to read.
    EXPECT_EQ(VT_EFAULT, s.send());
    EXPECT_NE(nullptr, s.r.reply);
    auto seen = watchdog.seen();
    // Exactly one request may arrive; the size is asserted first because the next line reads
    // element 0.
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ("@VTSCAND", seen[0].tag);
}

} // namespace
