// The gate of what the programs load and run: the object and every folder
// from "/" down to it judged by the owner rule, the object loaded from the
// descriptor that was judged.
#include "core/product/trusted_object.h"

#include <vt_test/temp_install.h>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace {

constexpr uid_t kStranger = 65534;
const char kPlanted[] = VT_TEST_LIB_DIR "/vt_test_planted.so";
// What a walk that meets more links than the kernel follows says.
const std::string kLoop = std::string("cannot be opened: ") + strerror(ELOOP);

// Copies the planted object to `to` with `mode`.
void plant(const std::string &to, mode_t mode)
{
    std::ifstream in(kPlanted, std::ios::binary);
    std::ofstream out(to, std::ios::binary);
    out << in.rdbuf();
    out.close();
    ASSERT_TRUE(out.good()) << to;
    ASSERT_EQ(chmod(to.c_str(), mode), 0);
}

bool planted_ran(const vt_test::TempInstall &install)
{
    return access(install.path("planted-ran").c_str(), F_OK) == 0;
}

TEST(TrustedObject, JudgesTheObjectAndEveryFolderFromTheRootDown)
{
    struct Case {
        const char *what;
        bool needs_root; // to give a file another owner
        std::function<void(vt_test::TempInstall &)> spoil;
        std::function<std::string(vt_test::TempInstall &)> path; // what is opened
        const char *fault;                                       // part of the text; null: trusted
    } const cases[] = {
        {"root's object in root's folders", false, [](auto &) {}, [](auto &i) { return i.path("a/b/obj.so"); },
         nullptr},
        {"empty parts and \".\" in the path", false, [](auto &) {}, [](auto &i) { return i.root() + "//a/./b/obj.so"; },
         nullptr},
        // The folder that names the object is the caller's to name; the
        // folders above it are checked all the same.
        {"a folder above the object writable by others", false,
         [](auto &i) { ASSERT_EQ(chmod(i.path("a").c_str(), 0757), 0); }, [](auto &i) { return i.path("a/b/obj.so"); },
         "/a\", which is writable by group or others"},
        {"the object writable by the group", false,
         [](auto &i) { ASSERT_EQ(chmod(i.path("a/b/obj.so").c_str(), 0775), 0); },
         [](auto &i) { return i.path("a/b/obj.so"); }, "is writable by group or others"},
        {"another user's object", true,
         [](auto &i) { ASSERT_EQ(chown(i.path("a/b/obj.so").c_str(), kStranger, kStranger), 0); },
         [](auto &i) { return i.path("a/b/obj.so"); }, "belongs to a user who may not own it"},
        // A link is judged where it leads.
        {"a link to a group-writable object", false,
         [](auto &i) {
             ASSERT_EQ(chmod(i.path("a/b/obj.so").c_str(), 0775), 0);
             ASSERT_EQ(symlink("b/obj.so", i.path("a/alias.so").c_str()), 0);
         },
         [](auto &i) { return i.path("a/alias.so"); }, "is writable by group or others"},
        {"a relative path", false, [](auto &) {}, [](auto &) { return std::string("a/b/obj.so"); },
         "does not lie below"},
        // A link is followed where the folder holding it passed: only its
        // owner could have put it there.
        {"a link in a closed folder to root's object", false,
         [](auto &i) { ASSERT_EQ(symlink("b/obj.so", i.path("a/alias.so").c_str()), 0); },
         [](auto &i) { return i.path("a/alias.so"); }, nullptr},
        {"a chain of links, through a folder", false,
         [](auto &i) {
             ASSERT_EQ(symlink(i.path("a").c_str(), i.path("first").c_str()), 0);
             ASSERT_EQ(symlink("../first/b", i.path("a/second").c_str()), 0);
         },
         [](auto &i) { return i.path("first/second/obj.so"); }, nullptr},
        // ".." climbs from where the walk is, not from the text before it.
        {"\"..\" after a link to a folder", false,
         [](auto &i) { ASSERT_EQ(symlink(i.path("a/b").c_str(), i.path("to-b").c_str()), 0); },
         [](auto &i) { return i.path("to-b/../b/obj.so"); }, nullptr},
        {"\"..\" in a link's text", false,
         [](auto &i) { ASSERT_EQ(symlink("../../a/b/obj.so", i.path("a/b/up.so").c_str()), 0); },
         [](auto &i) { return i.path("a/b/up.so"); }, nullptr},
        // Whoever may write a folder could have put any link there.
        {"a link in a group-writable folder to root's object", false,
         [](auto &i) {
             ASSERT_EQ(mkdir(i.path("w").c_str(), 0755), 0);
             ASSERT_EQ(chmod(i.path("w").c_str(), 0775), 0);
             ASSERT_EQ(symlink("../a/b/obj.so", i.path("w/obj.so").c_str()), 0);
         },
         [](auto &i) { return i.path("w/obj.so"); }, "/w\", which is writable by group or others"},
        // In a sticky folder anybody may add a link of their own.
        {"another user's link in a sticky folder", true,
         [](auto &i) {
             ASSERT_EQ(mkdir(i.path("t").c_str(), 0755), 0);
             ASSERT_EQ(chmod(i.path("t").c_str(), 01777), 0);
             ASSERT_EQ(symlink("../a/b/obj.so", i.path("t/obj.so").c_str()), 0);
             ASSERT_EQ(lchown(i.path("t/obj.so").c_str(), kStranger, kStranger), 0);
         },
         [](auto &i) { return i.path("t/obj.so"); }, "belongs to a user who may not own it"},
        {"a loop of links", false,
         [](auto &i) {
             ASSERT_EQ(symlink("loop-2", i.path("loop-1").c_str()), 0);
             ASSERT_EQ(symlink("loop-1", i.path("loop-2").c_str()), 0);
         },
         [](auto &i) { return i.path("loop-1"); }, kLoop.c_str()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needs_root && geteuid() != 0)
            continue;
        vt_test::TempInstall install;
        ASSERT_EQ(mkdir(install.path("a").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(install.path("a/b").c_str(), 0755), 0);
        plant(install.path("a/b/obj.so"), 0755);
        c.spoil(install);
        std::string fault;
        vt::unique_fd fd = vt::open_trusted_object(c.path(install), &fault);
        EXPECT_EQ(fd.valid(), c.fault == nullptr) << fault;
        if (c.fault != nullptr)
            EXPECT_NE(fault.find(c.fault), std::string::npos) << fault;
    }
}

TEST(TrustedObject, ANameBelowAFolderStaysBelowIt)
{
    vt_test::TempInstall install;
    ASSERT_EQ(mkdir(install.path("plug").c_str(), 0755), 0);
    plant(install.path("obj.so"), 0755);
    for (const char *name : {"../obj.so", "/obj.so", "", "sub//obj.so"}) {
        SCOPED_TRACE(name);
        std::string fault;
        EXPECT_FALSE(vt::open_trusted_object(install.path("plug"), name, &fault).valid());
        EXPECT_EQ(fault, vt::describe(vt::OwnerFault::outside));
    }
}

// An object refused by the gate is never mapped: its constructor never runs.
TEST(TrustedObject, ARefusedObjectRunsNoCode)
{
    vt_test::TempInstall install;
    plant(install.path("loose.so"), 0777);
    std::string fault;
    EXPECT_EQ(vt::load_trusted_library(install.path("loose.so"), RTLD_NOW | RTLD_LOCAL, &fault), nullptr);
    EXPECT_EQ(fault, vt::describe(vt::OwnerFault::writable));
    EXPECT_FALSE(planted_ran(install));
}

// Objects loaded one after the other through descriptors of one number are
// each loaded: the loader would otherwise find the first by a name
// "/proc/self/fd/N" it took, and hand it out again, and the second's code
// would never be the one that runs. The same file loaded again is the
// object already loaded, as with any dlopen() of one file.
TEST(TrustedObject, EachObjectIsLoadedFromItsOwnDescriptor)
{
    vt_test::TempInstall install;
    plant(install.path("first.so"), 0755);
    plant(install.path("second.so"), 0755);
    std::string fault;
    auto load = [&](const char *name) {
        void *library = vt::load_trusted_library(install.path(name), RTLD_NOW | RTLD_LOCAL, &fault);
        EXPECT_NE(library, nullptr) << fault;
        return vt::unique_dl(library);
    };
    // The first object keeps the names it was loaded by, whatever its
    // descriptors became: once its own, then that of the second load.
    vt::unique_dl first = load("first.so");
    vt::unique_dl again = load("first.so");
    EXPECT_EQ(first.get(), again.get());
    vt::unique_dl second = load("second.so");
    vt::unique_dl third = load("second.so");
    EXPECT_NE(first.get(), second.get());
    EXPECT_EQ(second.get(), third.get());
    std::ifstream ran(install.path("planted-ran"));
    std::stringstream lines;
    lines << ran.rdbuf();
    EXPECT_EQ(lines.str(), std::to_string(getuid()) + "\n" + std::to_string(getuid()) + "\n");
}

} // namespace
