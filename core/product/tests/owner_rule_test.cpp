// The owner rule: who may own what the system acts on as root and who may
// write it, judged on a descriptor opened without following a link.
#include "core/product/owner_rule.h"

#include <vt_test/planted.h>
#include <vt_test/temp_install.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

namespace {

using vt::OwnedKind;
using vt::OwnerFault;
using vt::OwnerRule;

// In the cases that give files to this user the caller is root, so a rule listing 0 and the
// caller's own id still leaves it out and the owner fault can be told from a pass.
constexpr uid_t kStranger = 65534;

// A file or folder "x" with exactly that mode, whatever the umask.
void put(const std::string &x, mode_t mode, uid_t owner = geteuid())
{
    // The mode handed to open() is cut by the umask and ignored for a file that exists, so the
    // real mode is set with fchmod() afterwards. A failed ASSERT in this helper ends only the
    // helper; the calling test goes on.
    vt::unique_fd fd(open(x.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd.valid());
    ASSERT_EQ(fchmod(fd.get(), mode), 0);
    // A group of -1 leaves the group as it is. With the default owner the file already belongs to
    // the caller, so the call also succeeds without root.
    ASSERT_EQ(fchown(fd.get(), owner, static_cast<gid_t>(-1)), 0);
}
void put_folder(const std::string &x, mode_t mode, uid_t owner = geteuid())
{
    // mkdir() makes one level and fails on a name that exists, so parents have to be put first and
    // each path once per install.
    ASSERT_EQ(mkdir(x.c_str(), 0700), 0);
    ASSERT_EQ(chmod(x.c_str(), mode), 0);
    ASSERT_EQ(chown(x.c_str(), owner, static_cast<gid_t>(-1)), 0);
}

// Each case prepares "x" in an install of its own, opens it through the rule, and compares the
// fault, the descriptor and the status handed back. Where an object breaks the rule twice, the
// table also fixes which fault wins: a stranger's folder with mode 01777 is reported for its
// owner, not for its writers.
TEST(OwnerRule, ChecksKindOwnerAndWritersOnTheOpenedDescriptor)
{
    const uid_t me = geteuid();
    struct Case {
        const char *what;
        bool needs_root;                                                          // to give the file another owner
        std::function<void(vt_test::TempInstall &, const std::string &)> prepare; // makes "x"
        std::function<OwnerRule()> rule;
        OwnedKind kind;
        OwnerFault fault;
    } const cases[] = {
        {"a file of the caller", false, [](auto &, auto &x) { put(x, 0644); },
         [&] {
             return OwnerRule({0, me}, OwnerRule::kGroupOrOthers);
         },
         OwnedKind::file, OwnerFault::none},
        {"a file of another owner", true, [](auto &, auto &x) { put(x, 0644, kStranger); },
         [] { return OwnerRule({0}, OwnerRule::kGroupOrOthers); }, OwnedKind::file, OwnerFault::owner},
        {"any owner allowed", true, [](auto &, auto &x) { put(x, 0644, kStranger); },
         [] { return OwnerRule::any_owner(OwnerRule::kGroupOrOthers); }, OwnedKind::file, OwnerFault::none},
        {"group-writable, group may not write", false, [](auto &, auto &x) { put(x, 0664); },
         [&] {
             // 0664 carries the group's write bit (020), which this mask counts. The next case
             // opens the same mode with kOthers and passes, so the mask alone decides between
             // them.
             return OwnerRule({0, me}, OwnerRule::kGroupOrOthers);
         },
         OwnedKind::file, OwnerFault::writable},
        {"group-writable, group may write", false, [](auto &, auto &x) { put(x, 0664); },
         [&] {
             return OwnerRule({0, me}, OwnerRule::kOthers);
         },
         OwnedKind::file, OwnerFault::none},
        {"other-writable", false, [](auto &, auto &x) { put(x, 0646); },
         [&] {
             // 0646 sets the write bit of others (002) but not that of the group, so the fault can
             // only come from the bit that kOthers covers.
             return OwnerRule({0, me}, OwnerRule::kOthers);
         },
         OwnedKind::file, OwnerFault::writable},
        {"a link to a good file", false,
         [](auto &i, auto &x) {
             // The 0 given to any_owner() in this case is the mask of forbidden writers, not a
             // user id. With no owner and no writer to object to, the link itself is the one thing
             // left to refuse.
             put(i.path("target"), 0644);
             ASSERT_EQ(symlink(i.path("target").c_str(), x.c_str()), 0);
         },
         [] { return OwnerRule::any_owner(0); }, OwnedKind::file, OwnerFault::link},
        {"a link to a good folder", false,
         [](auto &i, auto &x) {
             // Linux answers ENOTDIR when a link is opened with both O_NOFOLLOW and O_DIRECTORY,
             // the same as for a plain file. The case requires the link to be told apart from
             // not_folder all the same.
             put_folder(i.path("target"), 0755);
             ASSERT_EQ(symlink(i.path("target").c_str(), x.c_str()), 0);
         },
         [] { return OwnerRule::any_owner(0); }, OwnedKind::folder, OwnerFault::link},
        {"a link to nothing", false,
         [](auto &i, auto &x) { ASSERT_EQ(symlink(i.path("nothing").c_str(), x.c_str()), 0); },
         [] { return OwnerRule::any_owner(0); }, OwnedKind::file, OwnerFault::link},
        {"a folder asked as a file", false, [](auto &, auto &x) { put_folder(x, 0755); },
         [] { return OwnerRule::any_owner(0); }, OwnedKind::file, OwnerFault::not_file},
        {"a file asked as a folder", false, [](auto &, auto &x) { put(x, 0644); },
         [] { return OwnerRule::any_owner(0); }, OwnedKind::folder, OwnerFault::not_folder},
        {"a FIFO asked as a file", false, [](auto &, auto &x) { ASSERT_EQ(mkfifo(x.c_str(), 0600), 0); },
         [] { return OwnerRule::any_owner(0); }, OwnedKind::file, OwnerFault::not_file},
        {"a folder of the caller", false, [](auto &, auto &x) { put_folder(x, 0755); },
         [&] {
             return OwnerRule({0, me}, OwnerRule::kGroupOrOthers);
         },
         OwnedKind::folder, OwnerFault::none},
        {"a group-writable folder, group may write", false, [](auto &, auto &x) { put_folder(x, 0775); },
         [&] {
             return OwnerRule({0, me}, OwnerRule::kOthers);
         },
         OwnedKind::folder, OwnerFault::none},
        {"an other-writable folder", false, [](auto &, auto &x) { put_folder(x, 0757); },
         [&] {
             return OwnerRule({0, me}, OwnerRule::kOthers);
         },
         OwnedKind::folder, OwnerFault::writable},
        {"a folder of another owner", true, [](auto &, auto &x) { put_folder(x, 0755, kStranger); },
         [] { return OwnerRule({0}, OwnerRule::kOthers); }, OwnedKind::folder, OwnerFault::owner},
        // Others may add names to a sticky folder: it passes only on the
        // way to what is opened (see the walks below), never as the folder
        // a caller acts in, where whoever adds a name chooses what is there.
        {"a sticky other-writable folder", false, [](auto &, auto &x) { put_folder(x, 01777); },
         [&] {
             return OwnerRule({0, me}, OwnerRule::kGroupOrOthers);
         },
         OwnedKind::folder, OwnerFault::writable},
        {"a sticky folder of another owner", true, [](auto &, auto &x) { put_folder(x, 01777, kStranger); },
         [] { return OwnerRule({0}, OwnerRule::kGroupOrOthers); }, OwnedKind::folder, OwnerFault::owner},
        {"a sticky file that others may write", false, [](auto &, auto &x) { put(x, 01646); },
         [&] {
             // The sticky bit excuses nothing on a file: 01646 is judged like 0646, and the write
             // bit of others is enough to refuse it.
             return OwnerRule({0, me}, OwnerRule::kOthers);
         },
         OwnedKind::file, OwnerFault::writable},
        {"missing", false, [](auto &, auto &) {}, [] { return OwnerRule::any_owner(0); }, OwnedKind::file,
         OwnerFault::unopened},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Without root these cases are passed over silently and the test still succeeds, so a run
        // as an ordinary user says nothing about foreign owners.
        if (c.needs_root && geteuid() != 0)
            continue;
        vt_test::TempInstall install;
        const std::string x = install.path("x");
        c.prepare(install, x);
        OwnerRule rule = c.rule();
        OwnerFault fault = OwnerFault::none;
        struct stat st {};
        // Cleared first, so that the ENOENT expected for the missing file can only have been set
        // during the open, and copied right after it, before another call can change it.
        errno = 0;
        vt::unique_fd fd = rule.open(x.c_str(), c.kind, &fault, &st);
        const int err = errno;
        EXPECT_EQ(fault, c.fault);
        EXPECT_EQ(fd.valid(), c.fault == OwnerFault::none);
        if (c.fault == OwnerFault::unopened) {
            EXPECT_EQ(err, ENOENT);
        }
        if (!fd.valid())
            continue;
        struct stat got {};
        ASSERT_EQ(fstat(fd.get(), &got), 0);
        // The status filled in by open() has to describe the very file behind the descriptor,
        // since callers go on to judge by it without asking again.
        EXPECT_EQ(got.st_ino, st.st_ino);
        // Opening a FIFO for reading waits for a writer unless O_NONBLOCK is set, and the table
        // has a FIFO that must be refused without hanging. Whatever the open does to avoid the
        // wait, the flag may not stay on a descriptor that is handed out.
        EXPECT_EQ(fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0) << "a descriptor that passed blocks as usual";
        // The same rule judges the status alone, as the callers holding one do.
        EXPECT_EQ(rule.check(st, c.kind), OwnerFault::none);
    }
}

// The product's rule: root or the product user (the owner of the installed
// library), neither group nor others writing.
TEST(OwnerRule, ProductRuleAllowsRootAndTheProductUserOnly)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give files other owners";
    vt_test::TempInstall install;
    install.write_file("var/lib/libvtux.so", "");
    // The library gets its owner before OwnerRule::product() is called, so that the product user
    // differs from root. Were both 0, the case of the product user's file could not be told from
    // that of root's.
    ASSERT_EQ(chown(install.path("var/lib/libvtux.so").c_str(), kStranger, kStranger), 0);
    struct Case {
        const char *what;
        uid_t owner;
        mode_t mode;
        OwnerFault fault;
    } const cases[] = {
        {"root's", 0, 0644, OwnerFault::none},
        {"the product user's", kStranger, 0644, OwnerFault::none},
        {"another user's", kStranger - 1, 0644, OwnerFault::owner},
        {"writable by the group", kStranger, 0664, OwnerFault::writable},
        {"writable by others", 0, 0646, OwnerFault::writable},
    };
    OwnerRule rule = OwnerRule::product();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string x = install.path("x");
        // The path is shared by all rounds, so the file of the last one is removed and put() makes
        // a new one. The result is ignored because the first round has nothing to remove.
        unlink(x.c_str());
        put(x, c.mode, c.owner);
        OwnerFault fault = OwnerFault::none;
        EXPECT_EQ(rule.open(x.c_str(), OwnedKind::file, &fault).valid(), c.fault == OwnerFault::none);
        EXPECT_EQ(fault, c.fault);
    }
}

// The walk below a base folder: every folder from the base on and the file
// itself are judged by one rule on the descriptors the walk opened, and no
// link is followed on the way. The tree is base/a/b/prog; each shape spoils
// one piece of it.
TEST(OwnerRule, OpenBelowJudgesEveryFolderOnTheWayAndFollowsNoLink)
{
    const uid_t me = geteuid();
    struct Case {
        const char *what;
        bool needs_root; // to give a folder another owner
        std::function<void(vt_test::TempInstall &)> spoil;
        const char *relative; // what is opened below base
        OwnerFault fault;
        const char *where; // the path that failed, below base ("" for base itself)
        // The default lets a case end after its path; only the one that accepts a second hard link
        // sets this to true.
        bool any_owner = false;
    } const cases[] = {
        {"a good tree", false, [](auto &) {}, "a/b/prog", OwnerFault::none, nullptr},
        {"the base writable by others", false, [](auto &i) { chmod(i.path("base").c_str(), 0757); }, "a/b/prog",
         OwnerFault::writable, ""},
        {"a folder on the way writable by the group", false, [](auto &i) { chmod(i.path("base/a").c_str(), 0775); },
         "a/b/prog", OwnerFault::writable, "a"},
        {"a folder on the way writable by others", false, [](auto &i) { chmod(i.path("base/a/b").c_str(), 0757); },
         "a/b/prog", OwnerFault::writable, "a/b"},
        // Only root and an entry's owner may move or remove what a sticky
        // folder holds, and the next step is judged in turn.
        {"a sticky folder on the way writable by all", false, [](auto &i) { chmod(i.path("base/a").c_str(), 01777); },
         "a/b/prog", OwnerFault::none, nullptr},
        {"the base sticky and writable by all", false, [](auto &i) { chmod(i.path("base").c_str(), 01777); },
         "a/b/prog", OwnerFault::writable, ""},
        {"a sticky folder on the way another user's", true,
         [](auto &i) {
             // On the way to the file the sticky bit lifts only the objection to writers. The
             // owner is still judged, so this folder fails where the same mode under the caller's
             // ownership passes.
             chmod(i.path("base/a").c_str(), 01777);
             ASSERT_EQ(chown(i.path("base/a").c_str(), kStranger, kStranger), 0);
         },
         "a/b/prog", OwnerFault::owner, "a"},
        {"a folder on the way another user's", true,
         [](auto &i) { ASSERT_EQ(chown(i.path("base/a").c_str(), kStranger, kStranger), 0); }, "a/b/prog",
         OwnerFault::owner, "a"},
        {"a link to a good folder on the way", false,
         [](auto &i) {
             // The real folder is only renamed within base and keeps its good mode and owner, so
             // following "real" would lead to a tree that passes. The refusal must come from the
             // link alone.
             ASSERT_EQ(rename(i.path("base/a").c_str(), i.path("base/real").c_str()), 0);
             ASSERT_EQ(symlink("real", i.path("base/a").c_str()), 0);
         },
         "a/b/prog", OwnerFault::link, "a"},
        {"a file in place of a folder", false,
         [](auto &i) {
             // The mode is set to 0644 so that the kind is the only thing wrong. The walk has to
             // stop at "c" itself and name it, rather than report "c/prog" as missing.
             i.write_file("base/c", "");
             chmod(i.path("base/c").c_str(), 0644);
         },
         "c/prog", OwnerFault::not_folder, "c"},
        {"a missing folder", false, [](auto &) {}, "a/none/prog", OwnerFault::unopened, "a/none"},
        {"the program a link to a good one", false,
         [](auto &i) { ASSERT_EQ(symlink("prog", i.path("base/a/b/alias").c_str()), 0); }, "a/b/alias",
         OwnerFault::link, "a/b/alias"},
        {"the program with 2 links", false,
         [](auto &i) { ASSERT_EQ(link(i.path("base/a/b/prog").c_str(), i.path("base/a/second").c_str()), 0); },
         "a/b/prog", OwnerFault::links, "a/b/prog"},
        {"the program with 2 links, any owner allowed", false,
         [](auto &i) { ASSERT_EQ(link(i.path("base/a/b/prog").c_str(), i.path("base/a/second").c_str()), 0); },
         "a/b/prog", OwnerFault::none, nullptr, true},
        {"a way up", false, [](auto &) {}, "a/../a/b/prog", OwnerFault::outside, "a/../a/b/prog"},
        {"an empty name", false, [](auto &) {}, "a//b/prog", OwnerFault::outside, "a//b/prog"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needs_root && me != 0)
            continue;
        vt_test::TempInstall install;
        const std::string base = install.path("base");
        put_folder(base, 0755);
        put_folder(base + "/a", 0755);
        put_folder(base + "/a/b", 0755);
        put(base + "/a/b/prog", 0755);
        // The tree is complete and acceptable before this runs, so the fault that follows comes
        // from the one change the case makes, or from the relative path it asks for.
        c.spoil(install);
        // The two cases with a second hard link differ only in this choice: the rule that names
        // its owners reports links, while the one that allows any owner lets the file through.
        OwnerRule rule = c.any_owner ? OwnerRule::any_owner(OwnerRule::kGroupOrOthers)
                                     : OwnerRule({0, me}, OwnerRule::kGroupOrOthers);
        OwnerFault fault = OwnerFault::none;
        // A marker that no path equals: a walk that succeeds must leave it untouched, which is
        // checked at the end of the loop.
        std::string where = "unset";
        struct stat st {};
        errno = 0;
        vt::unique_fd fd = rule.open_below(base, c.relative, OwnedKind::file, &fault, &where, &st);
        const int err = errno;
        EXPECT_EQ(fault, c.fault);
        EXPECT_EQ(fd.valid(), c.fault == OwnerFault::none);
        if (c.fault == OwnerFault::unopened) {
            EXPECT_EQ(err, ENOENT);
        }
        if (c.where != nullptr) {
            // An empty text stands for the base itself, and "a" becomes base + "/a". For a
            // relative path refused as outside, the whole path is expected, as in base +
            // "/a/../a/b/prog", not the part that was at fault.
            EXPECT_EQ(where, *c.where != '\0' ? base + "/" + c.where : base);
            continue;
        }
        EXPECT_EQ(where, "unset") << "nothing failed";
        struct stat prog {};
        // Every case that passes asks for this same file, so one fixed path serves to compare the
        // inode.
        ASSERT_EQ(stat((base + "/a/b/prog").c_str(), &prog), 0);
        EXPECT_EQ(st.st_ino, prog.st_ino);
    }
}

// A file that root opens for writing in a folder that others may write
// (a lock in the sticky, group-writable "var/tmp"): whatever a member of
// the group planted at its name is refused before anything opens it, and
// the open returns at once; a missing file is made, an own one is opened
// as it is.
TEST(OwnerRule, OpenForWritingOpensNothingThatWasPlanted)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give the plantings their owner";
    for (const vt_test::PlantingCase &c : vt_test::kPlantings) {
        SCOPED_TRACE(c.what);
        vt_test::TempInstall install;
        put_folder(install.path("var"), 0755);
        // Mode 01770 lets members of the group add names here but not remove those of others. The
        // rule below forbids writing by the group, yet the walk must get past this folder to the
        // lock, because it is sticky.
        put_folder(install.path("var/tmp"), 01770);
        const std::string lock = install.path("var/tmp/.lock");
        vt_test::Planted planted(c.kind, lock, install.path("secret"));
        ASSERT_TRUE(planted.made());
        OwnerRule rule({0}, OwnerRule::kGroupOrOthers);
        OwnerFault fault = OwnerFault::none;
        std::string where;
        bool created = true;
        vt::unique_fd fd;
        // Opening a FIFO for writing waits until somebody reads from it, so the call runs under a
        // time limit and a hang becomes a failed expectation. The lambda stores the descriptor in
        // the outer variable, where it is checked afterwards.
        EXPECT_TRUE(vt_test::returns_within(
            [&] {
                fd = rule.open_below_for_writing(install.root(), "var/tmp/.lock", O_WRONLY, 0644, &fault, &where,
                                                 nullptr, &created);
            },
            lock));
        EXPECT_FALSE(fd.valid());
        EXPECT_EQ(fault, c.fault);
        EXPECT_EQ(where, lock);
        // A call that opened the planted thing first and refused it afterwards would also give an
        // invalid descriptor and the right fault. This check tells the two apart.
        EXPECT_FALSE(planted.opened());
    }
}

// Here the caller already holds the folder's descriptor and passes a bare name, so no walk takes
// place. What matters is that an existing file is judged before it is handed out and keeps its
// content, and that the caller learns whether the file was made.
TEST(OwnerRule, OpenForWritingMakesWhatIsMissingAndJudgesWhatIsThere)
{
    const uid_t me = geteuid();
    struct Case {
        const char *what;
        std::function<void(const std::string &x)> prepare;
        OwnerFault fault;
        bool created = false;
    } const cases[] = {
        {"missing", [](auto &) {}, OwnerFault::none, true},
        {"an own file",
         [](auto &x) {
             put(x, 0644);
             vt::unique_fd f(open(x.c_str(), O_WRONLY | O_CLOEXEC));
             ASSERT_EQ(write(f.get(), "kept", 4), 4);
         },
         OwnerFault::none},
        {"an own file the group may write", [](auto &x) { put(x, 0664); }, OwnerFault::writable},
        {"an own file with a second name",
         [](auto &x) {
             put(x, 0644);
             ASSERT_EQ(link(x.c_str(), (x + "2").c_str()), 0);
         },
         OwnerFault::links},
        {"a folder", [](auto &x) { put_folder(x, 0755); }, OwnerFault::not_file},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        vt_test::TempInstall install;
        const std::string x = install.path("x");
        c.prepare(x);
        struct stat before {};
        // The result is ignored on purpose: for the missing file the call fails and the size stays
        // 0 from the initialiser.
        stat(x.c_str(), &before);
        vt::unique_fd folder(open(install.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        OwnerFault fault = OwnerFault::unopened;
        // Starts as the opposite of what is expected, just as the fault starts at unopened, so a
        // successful call that forgets to set either one is noticed.
        bool created = !c.created;
        vt::unique_fd fd =
            OwnerRule({0, me}, OwnerRule::kGroupOrOthers)
                .open_for_writing(folder.get(), "x", O_WRONLY | O_APPEND, 0600, &fault, nullptr, &created);
        EXPECT_EQ(fault, c.fault);
        ASSERT_EQ(fd.valid(), c.fault == OwnerFault::none);
        if (!fd.valid())
            continue;
        EXPECT_EQ(created, c.created);
        // The access mode and O_APPEND must survive as asked for, and O_NONBLOCK must be off, so
        // that later writes behave as on any ordinary descriptor.
        EXPECT_EQ(fcntl(fd.get(), F_GETFL) & (O_ACCMODE | O_APPEND | O_NONBLOCK), O_WRONLY | O_APPEND);
        ASSERT_EQ(write(fd.get(), "!", 1), 1);
        struct stat st {};
        ASSERT_EQ(fstat(fd.get(), &st), 0);
        // The own file held the 4 bytes of "kept", so the single byte written makes 5; a
        // truncating open would leave 1. A file just made goes from 0 to 1.
        EXPECT_EQ(st.st_size, (c.created ? 0 : before.st_size) + 1) << "nothing was cut, only the caller wrote";
        if (c.created) {
            // 0600 shares no bit with 0177, which covers the owner's execute bit and everything
            // for group and others. The umask can only take bits away, so the check holds under
            // any umask.
            EXPECT_EQ(st.st_mode & 0177, 0) << "made with the mode asked for";
        }
    }
}

// The names on the way are the administrator's: a control character in one
// leads nowhere else and is walked as ever; a zero, which would cut the
// name short, is no name.
TEST(OwnerRule, OpenBelowWalksNamesWithControlCharacters)
{
    vt_test::TempInstall install;
    const std::string base = install.path("base");
    put_folder(base, 0755);
    put_folder(base + "/a\tb", 0755);
    put(base + "/a\tb/pr\x01og", 0755);
    OwnerRule rule({0, geteuid()}, OwnerRule::kGroupOrOthers);
    OwnerFault fault = OwnerFault::unopened;
    EXPECT_TRUE(rule.open_below(base, "a\tb/pr\x01og", OwnedKind::file, &fault).valid());
    EXPECT_EQ(fault, OwnerFault::none);
    // The length is given because a plain literal would end at the zero: the 9 characters are "a",
    // tab, "b", "/", "p", "r", the zero, "o" and "g". Cut short, the name would be "pr", which
    // does not exist, so the open would fail as well; only the fault checked next, outside instead
    // of unopened, shows that the zero was noticed.
    EXPECT_FALSE(rule.open_below(base, std::string("a\tb/pr\0og", 9), OwnedKind::file, &fault).valid());
    EXPECT_EQ(fault, OwnerFault::outside);
}

// One text per fault, and a fault found on the way names the folder.
TEST(OwnerRule, DescribeNamesTheFaultAndWhereItWasFound)
{
    // Only the unopened fault brings an errno value, and its text is taken from strerror(), so the
    // expectation does not depend on the wording of the C library.
    EXPECT_EQ(vt::describe(OwnerFault::unopened, ENOENT), std::string("cannot be opened: ") + strerror(ENOENT));
    // The place of the fault differs from the path asked for, so the text names the folder. In the
    // next line both are the same path, and the text speaks of the object itself without repeating
    // it.
    EXPECT_EQ(vt::describe(OwnerFault::link, "/i/bin", "/i/bin/p"), "lies below \"/i/bin\", which is a symbolic link");
    EXPECT_EQ(vt::describe(OwnerFault::links, "/i/bin/p", "/i/bin/p"), "has more than one name (a hard link)");
}

} // namespace
