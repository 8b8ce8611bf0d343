// Installation of downloaded files from the install list, for both update
// protocols: every file operation of the installation fails in turn, and
// each time the product must be exactly as it was before.
#include "webservices/update/tests/install_faults.h"
#include "webservices/update/tests/update_protocol.h"

#include <vt_test/temp_install.h>
#include <vtux/wslib.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <tuple>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using upd_test::exists;
using vt_test::TempInstall;

struct Lib {
    void *h = WSLibNew();
    ~Lib() { WSLibDelete(h); }
    int set(unsigned opt, int v) { return WSLibSetOption(h, opt, &v); }
    int set(unsigned opt, const void *v) { return WSLibSetOption(h, opt, v); }
};

unsigned mode_of(const std::string &p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

void put(const std::string &path, const std::string &content, unsigned mode)
{
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);
    chmod(path.c_str(), mode);
}

// One location with a changed file, a new file in a new folder, a removed
// file and a file of the second folder ("system/" in protocol 1, component 2
// in protocol 2), downloaded and waiting in their ".upd" files.
class Install : public ::testing::TestWithParam<const upd_test::Protocol *> {
public:
    void SetUp() override
    {
        p = GetParam();
        cache = tmp.path("var/lib/http");
        dir = cache + "/loc";
        sys = tmp.path("sys");
        loc = upd_test::Location{p, p->version == 1 ? "loc" : "0123456789abcdef0123456789ABCDEF", dir, sys};
        tmp.write_file("var/lib/http/loc/sub/.keep", "");
        tmp.write_file("sys/.keep", "");
        key = loc.key();
        lay_out();
    }

    // The product before the installation, with nothing an earlier
    // installation left behind.
    void lay_out()
    {
        for (const std::string &f : {dir + "/a.txt", dir + "/sub/b.txt", dir + "/c.txt", sys + "/s.bin"})
            for (const char *suffix : {"", ".upd", ".bak", ".bak2"})
                unlink((f + suffix).c_str());
        put(dir + "/a.txt", "old A", 0644);
        put(dir + "/a.txt.upd", "new A", 0600);
        put(dir + "/sub/b.txt.upd", "new B", 0600);
        put(dir + "/c.txt", "old C", 0600);
        put(sys + "/s.bin", "old S", 0755);
        put(sys + "/s.bin.upd", "new S", 0600);
        put(dir + "/versions.dat." + key, "old index", 0644);
        put(dir + "/versions.dat." + key + ".upd", "new index", 0644);
        write_list({{'+', "a.txt", "new A"},
                    {'+', "sub/b.txt", "new B"},
                    {'-', "c.txt", "old C"},
                    {'*', "system/s.bin", "new S"}});
    }

    void write_list(const std::vector<std::tuple<char, std::string, std::string>> &files,
                    const std::string &loc_path = "")
    {
        std::string local = loc_path.empty() ? dir : loc_path;
        std::string text = p->version == 1
                               ? "<?xml version=\"1.0\"?>\n<VTUpdateV1>\n <l remoteLocation=\"loc\" md5=\"" + key +
                                     "\" path=\"" + local + "\" id=\"0\" >\n"
                               : "<?xml version=\"1.0\"?>\n<VTUpdateV2>\n <l name=\"" + loc.remote() + "\" md5=\"" +
                                     key + "\" localPath=\"" + local + "\" id=\"0\" >\n";
        for (const auto &[sign, path, content] : files) {
            vt_test::UpdateFile f = loc.listed({sign, path, content});
            text += std::string("  <f sign=\"") + sign + "\" md5=\"" + vt_test::update_md5(content) + "\" path=\"" +
                    f.path + "\"";
            if (p->version == 2)
                text += " toWhomItApplies=\"0\" component=\"" + std::to_string(f.component) + "\"";
            text += " />\n";
        }
        text += p->version == 1 ? " </l>\n</VTUpdateV1>\n" : " </l>\n</VTUpdateV2>\n";
        put(cache + "/" + p->install_list, text, 0640);
    }

    WSLibRet install(WSUpdateCallback cb = nullptr, void *arg = nullptr)
    {
        Lib lib;
        lib.set(WSLIB_OPT_CacheDir, cache.c_str());
        EXPECT_EQ(loc.add(lib.h), 0);
        if (p->version == 1)
            lib.set(WSUPD_OPT_SystemDir, sys.c_str());
        lib.set(p->option(WSUPD_OPT_InstallList), 1);
        lib.set(p->option(WSUPD_OPT_Install), 1);
        if (cb) {
            lib.set(p->option(WSUPD_OPT_Callback), reinterpret_cast<const void *>(cb));
            lib.set(p->option(WSUPD_OPT_CallbackArg), arg);
        }
        return WSLibPerform(lib.h, p->service);
    }

    // The product as before the installation; the new content still waits.
    void expect_untouched(const std::string &label)
    {
        SCOPED_TRACE(label);
        EXPECT_EQ(TempInstall::read_file(dir + "/a.txt"), "old A");
        EXPECT_EQ(mode_of(dir + "/a.txt"), 0644u);
        EXPECT_FALSE(exists(dir + "/sub/b.txt"));
        EXPECT_EQ(TempInstall::read_file(dir + "/c.txt"), "old C");
        EXPECT_EQ(mode_of(dir + "/c.txt"), 0600u);
        EXPECT_EQ(TempInstall::read_file(sys + "/s.bin"), "old S");
        EXPECT_EQ(mode_of(sys + "/s.bin"), 0755u);
        EXPECT_EQ(TempInstall::read_file(dir + "/a.txt.upd"), "new A");
        EXPECT_EQ(TempInstall::read_file(dir + "/sub/b.txt.upd"), "new B");
        EXPECT_EQ(TempInstall::read_file(sys + "/s.bin.upd"), "new S");
        EXPECT_EQ(TempInstall::read_file(dir + "/versions.dat." + key), "old index");
        for (const std::string &p : {dir + "/a.txt", dir + "/sub/b.txt", dir + "/c.txt", sys + "/s.bin"}) {
            EXPECT_FALSE(exists(p + ".bak")) << p;
            EXPECT_FALSE(exists(p + ".bak2")) << p;
        }
    }

    TempInstall tmp;
    const upd_test::Protocol *p = nullptr;
    upd_test::Location loc;
    std::string cache, dir, sys, key;
};

TEST_P(Install, EveryFileIsSwappedInAndTheIndexPromoted)
{
    ASSERT_EQ(install(), 0);
    EXPECT_EQ(TempInstall::read_file(dir + "/a.txt"), "new A");
    EXPECT_EQ(mode_of(dir + "/a.txt"), 0644u); // the old file's mode
    EXPECT_EQ(TempInstall::read_file(dir + "/sub/b.txt"), "new B");
    EXPECT_FALSE(exists(dir + "/c.txt"));
    EXPECT_EQ(TempInstall::read_file(sys + "/s.bin"), "new S");
    EXPECT_EQ(mode_of(sys + "/s.bin"), 0755u);
    EXPECT_EQ(TempInstall::read_file(dir + "/versions.dat." + key), "new index");
    for (const std::string &p : {dir + "/a.txt", dir + "/sub/b.txt", dir + "/c.txt", sys + "/s.bin"})
        for (const char *suffix : {".upd", ".bak", ".bak2"})
            EXPECT_FALSE(exists(p + suffix)) << p << suffix;
    // The list stays; its files are gone, so it no longer loads.
    EXPECT_EQ(install(), p->no_files);
}

TEST_P(Install, EachFailingFileOperationRollsEverythingBack)
{
    int k = 1;
    for (;; ++k) {
        ASSERT_LT(k, 40) << "the installation never ends without the fault";
        vt_update::fault_arm(k);
        WSLibRet r = install();
        bool fired = vt_update::fault_fired();
        vt_update::fault_arm(0);
        if (!fired) {
            EXPECT_EQ(r, 0);
            break;
        }
        EXPECT_EQ(r, p->install) << "operation " << k;
        expect_untouched("operation " + std::to_string(k));
        // The failed run deleted the index twin (its location was freed).
        put(dir + "/versions.dat." + key + ".upd", "new index", 0644);
    }
    // 5 swap-in steps for a and s (the first makes the new content
    // durable), 4 for b, 2 for c, then 2 commit steps for a, c and s and
    // one for b.
    EXPECT_EQ(k - 1, 23);
    EXPECT_EQ(TempInstall::read_file(dir + "/a.txt"), "new A");
    EXPECT_FALSE(exists(dir + "/c.txt"));
}

// The process may die at any file operation of an installation, also while
// a failed one is rolled back: every file the product had stays in place
// with its old or its new content, and a file to be removed is either gone
// or intact.
TEST_P(Install, ACrashAtAnyFileOperationLeavesEveryFileUsable)
{
    struct Case {
        const char *label;
        int failing; // the operation that fails first, 0 none
        int crashes; // how many later operations can be crashed at
    } cases[] = {
        {"installation", 0, 23},
        // The last swap-in step fails: s.bin, c.txt, b.txt and a.txt
        // are put back.
        {"roll-back of the swap-in", 16, 6},
        // The last commit step fails: every file is put back.
        {"roll-back of the commit", 23, 7},
    };
    for (const Case &c : cases) {
        int crashes = 0;
        for (int k = c.failing + 1;; ++k) {
            ASSERT_LT(k, 60) << c.label;
            lay_out();
            fflush(nullptr);
            pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                vt_update::fault_arm(c.failing);
                vt_update::fault_arm_exit(k);
                _exit(install() == 0 ? 0 : 1);
            }
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            ASSERT_TRUE(WIFEXITED(status)) << c.label;
            if (WEXITSTATUS(status) != vt_update::kFaultExitStatus) {
                EXPECT_EQ(WEXITSTATUS(status), c.failing ? 1 : 0) << c.label;
                break;
            }
            ++crashes;
            SCOPED_TRACE(std::string(c.label) + ", crash at operation " + std::to_string(k));
            for (const auto &[path, before, after] :
                 {std::tuple{dir + "/a.txt", "old A", "new A"}, std::tuple{sys + "/s.bin", "old S", "new S"}}) {
                std::string now = TempInstall::read_file(path);
                EXPECT_TRUE(now == before || now == after) << path << " holds \"" << now << "\"";
            }
            if (exists(dir + "/c.txt")) {
                EXPECT_EQ(TempInstall::read_file(dir + "/c.txt"), "old C");
            }
        }
        EXPECT_EQ(crashes, c.crashes) << c.label;
    }
}

struct Answers {
    std::map<std::string, int> by_path;
    std::vector<std::string> asked;
};

int answer(void *arg, int kind, void *info, void *)
{
    auto *a = static_cast<Answers *>(arg);
    if (kind != WSUPD_EV_FileInstall)
        return 0;
    std::string path = static_cast<WSUpdateEventInfo *>(info)->m_szPath;
    a->asked.push_back(path);
    auto it = a->by_path.find(path);
    return it == a->by_path.end() ? 0 : it->second;
}

TEST_P(Install, CallbackSkipsOrRefusesFiles)
{
    int skip = p->skip_install;
    Answers skip_all{{{"a.txt", skip}, {"sub/b.txt", skip}, {"c.txt", skip}, {"s.bin", skip}}, {}};
    ASSERT_EQ(install(answer, &skip_all), 0);
    EXPECT_EQ(skip_all.asked.size(), 4u);
    EXPECT_EQ(TempInstall::read_file(dir + "/a.txt"), "old A");
    EXPECT_EQ(TempInstall::read_file(dir + "/a.txt.upd"), "new A");
    EXPECT_EQ(TempInstall::read_file(dir + "/c.txt"), "old C");
    EXPECT_EQ(TempInstall::read_file(dir + "/versions.dat." + key), "new index"); // still promoted

    put(dir + "/versions.dat." + key, "old index", 0644);
    Answers refuse_third{{{"c.txt", 1}}, {}};
    EXPECT_EQ(install(answer, &refuse_third), p->install);
    EXPECT_EQ(refuse_third.asked, (std::vector<std::string>{"a.txt", "sub/b.txt", "c.txt"}));
    expect_untouched("refused by the callback");
}

TEST_P(Install, ListsThatCannotBeTrustedInstallNothing)
{
    struct Case {
        const char *label;
        std::function<void(Install &)> prepare;
    } cases[] = {
        {"a path that climbs out",
         [](Install &t) {
             t.write_list({{'+', "../../../x", "new A"}});
         }},
        {"an absolute path",
         [](Install &t) {
             t.write_list({{'+', "/tmp/x", "new A"}});
         }},
        // Protocol 1 takes the list's locations as listed: there this list
        // fails on the files it names, which that folder does not hold.
        {"a location nobody configured",
         [](Install &t) {
             t.write_list({{'+', "a.txt", "new A"}}, t.tmp.path("elsewhere"));
         }},
        {"an upd file with other content",
         [](Install &t) {
             t.write_list({{'+', "a.txt", "other"}});
         }},
        {"no list", [](Install &t) { unlink((t.cache + "/" + t.p->install_list).c_str()); }},
        {"not XML", [](Install &t) { put(t.cache + "/" + t.p->install_list, "<VTUpdateV1><l", 0640); }},
    };
    for (const auto &c : cases) {
        c.prepare(*this);
        EXPECT_EQ(install(), p->no_files) << c.label;
        EXPECT_EQ(TempInstall::read_file(dir + "/a.txt"), "old A") << c.label;
        EXPECT_FALSE(exists(tmp.path("x"))) << c.label;
    }
}

// The list names the folders an installation writes to: it is read only
// where nobody but root or the product user can have written it.
TEST_P(Install, ListsFromAPlaceOthersCanWriteInstallNothing)
{
    const std::string list = cache + "/" + p->install_list;
    struct Case {
        const char *label;
        bool refused;
        bool needs_root; // only root gives a file away
        std::function<void(Install &)> prepare;
    } cases[] = {
        {"a list the group can write", true, false, [&](Install &) { chmod(list.c_str(), 0660); }},
        {"a list others can write", true, false, [&](Install &) { chmod(list.c_str(), 0646); }},
        {"a cache folder others can write", true, false, [](Install &t) { chmod(t.cache.c_str(), 0757); }},
        {"a list of another user", true, true, [&](Install &) { ASSERT_EQ(0, chown(list.c_str(), 65534, 65534)); }},
        {"a link to a good list", true, false,
         [&](Install &t) {
             ASSERT_EQ(0, rename(list.c_str(), t.tmp.path("good.xml").c_str()));
             ASSERT_EQ(0, symlink(t.tmp.path("good.xml").c_str(), list.c_str()));
         }},
        {"a list with a second name", true, false,
         [&](Install &t) {
             unlink(t.tmp.path("second.xml").c_str());
             ASSERT_EQ(0, link(list.c_str(), t.tmp.path("second.xml").c_str()));
         }},
        {"the good list itself", false, false, [](Install &) {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        if (c.needs_root && geteuid() != 0)
            continue;
        unlink(list.c_str());
        lay_out();
        chmod(cache.c_str(), 0750);
        ASSERT_NO_FATAL_FAILURE(c.prepare(*this));
        EXPECT_EQ(install(), c.refused ? p->no_files : 0);
        EXPECT_EQ(TempInstall::read_file(dir + "/a.txt"), c.refused ? "old A" : "new A");
    }
}

INSTANTIATE_TEST_SUITE_P(Protocols, Install, ::testing::Values(&upd_test::kProtocol1, &upd_test::kProtocol2),
                         upd_test::protocol_name);

} // namespace
