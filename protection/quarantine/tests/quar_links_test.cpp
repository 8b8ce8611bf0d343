// The quarantine folder belongs to the product user, while root (the
// watchdog, the console) writes into it: links that user plants at the
// names root writes must never be followed, and what root writes there is
// private whatever its umask.
#include "protection/quarantine/quar_internal.h"
#include "protection/quarantine/tests/quar_fixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace quar_test;

namespace {

constexpr uid_t kOther = 65534; // "nobody", standing in for the product user

struct Planted {
    const char *name;           // below the quarantine folder
    const char *when;           // the writer's point at which it appears; "" before root starts
    std::vector<QdirConf> dirs; // configuration for the root process
    bool add;                   // root adds a file (else it only opens)
    core_error_code open_rc;    // what root's open gives
};

// What the product user plants: a link at `link` to `target`, made by that user.
std::string g_link, g_target, g_when;

int plant()
{
    return in_child([] {
        if (setgid(kOther) != 0 || setuid(kOther) != 0)
            return 1;
        return symlink(g_target.c_str(), g_link.c_str()) == 0 ? 0 : 2;
    });
}

int g_planted = -1;

void plant_at(const char *point)
{
    if (g_when == point)
        g_planted = plant();
}

// Runs the library as root in a fresh process (the product user is looked
// up once per process): open "deferred", add a file when asked; returns
// 0, 1 when the open gave something else than `open_rc`, 2 when the add
// failed, 3 when the link was not planted on the way.
int root_writes(QuarEnv &env, const Planted &c, const std::string &source)
{
    return in_child([&] {
        g_when = c.when;
        lq_crash_hook = plant_at;
        env.reinit(&c.dirs);
        libquar2_qdir *q = nullptr;
        if (libquar2_open_quarantine("deferred", VTQ_CREATE, &q) != c.open_rc)
            return 1;
        int rc = 0;
        if (q != nullptr && c.add) {
            lq_filedata *md = lq_filedata_create();
            rc = libquar2_add_file(q, source.c_str(), md, VTQ_JUST_COPY) == VT_OK ? 0 : 2;
            lq_filedata_destroy(md);
        }
        if (q != nullptr)
            libquar2_close_quarantine(q);
        libquar2_uninit();
        return rc != 0 || g_when == "none" || g_when.empty() || g_planted == 0 ? rc : 3;
    });
}

} // namespace

TEST(QuarLinks, LinkPlantedAtANameRootWritesLeavesItsTargetAlone)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as two users";
    const std::vector<QdirConf> plain{{"deferred", "", "", ""}}, limited{{"deferred", "", "5", ""}};
    // The journal link appears while root copies the file in, after the
    // stale journal check; the others are there before root starts.
    for (const Planted &c : {Planted{".vtquaridx.j", "add-item-written", plain, true, VT_OK},
                             Planted{"deferred_2", "", plain, true, VT_OK},
                             Planted{".vtquaridx.b", "", limited, false, VT_OK},
                             Planted{".vtquaridx", "", plain, false, VT_ENOENT}}) {
        SCOPED_TRACE(c.name);
        QuarEnv env({}, false);
        // The product user owns the installation's library, so the quarantine is theirs.
        ASSERT_EQ(0, chown(env.inst.path("var/lib/libvtux.so").c_str(), kOther, kOther));
        ASSERT_EQ(0, chmod(env.inst.root().c_str(), 0755)); // the product user reaches its folder
        std::string source = env.file("in/mail", std::string(100000, 'm'));
        std::string folder = env.base + "/deferred";
        std::string target = env.file("etc/root-only", "root's secret");
        ASSERT_EQ(0, chmod(target.c_str(), 0600));
        if (std::string(c.name) != ".vtquaridx") // a first item, so that the planted name is the next one
            ASSERT_EQ(0, root_writes(env, Planted{"", "none", plain, true, VT_OK}, source));
        else
            ASSERT_EQ(0, in_child([&] { return lq_mkdir_owned(folder.c_str()) == 0 ? 0 : 1; }));
        struct stat dir {};
        ASSERT_EQ(0, stat(folder.c_str(), &dir));
        ASSERT_EQ(kOther, dir.st_uid);
        g_link = folder + "/" + c.name;
        g_target = target;
        if (*c.when == 0) {
            ASSERT_EQ(0, plant());
        }

        EXPECT_EQ(0, root_writes(env, c, source));
        struct stat st {};
        ASSERT_EQ(0, stat(target.c_str(), &st));
        EXPECT_EQ("root's secret", read_file(target));
        EXPECT_EQ(0u, st.st_uid);
        EXPECT_EQ(0600u, st.st_mode & 07777);
    }
}

TEST(QuarLinks, ItemsIndexAndJournalArePrivateWhateverTheUmask)
{
    QuarEnv env;
    std::string source = env.file("in/mail", "private mail");
    libquar2_qdir *q = env.open();
    ASSERT_NE(q, nullptr);
    static mode_t journal_mode;
    static std::string journal;
    journal = std::string(q->path) + "/.vtquaridx.j";
    journal_mode = 0;
    lq_crash_hook = [](const char *point) {
        struct stat st {};
        if (std::string(point) == "journal-written" && stat(journal.c_str(), &st) == 0)
            journal_mode = st.st_mode & 07777;
    };
    mode_t old = umask(0);
    lq_filedata *md = lq_filedata_create();
    EXPECT_EQ(VT_OK, libquar2_add_file(q, source.c_str(), md, VTQ_JUST_COPY));
    lq_filedata_destroy(md);
    umask(old);
    lq_crash_hook = nullptr;
    EXPECT_EQ(0600u, journal_mode);
    for (const char *name : {"/.vtquaridx", "/deferred_1"}) {
        struct stat st {};
        ASSERT_EQ(0, stat((std::string(q->path) + name).c_str(), &st)) << name;
        EXPECT_EQ(0600u, st.st_mode & 07777) << name;
    }
}
