/*
 * Exercises copy_tree, copy_file_keep_owner and remove_tree on real files below a temporary folder
 * that each test makes for itself. Copies are checked for content and permission bits, removals
 * for what is gone and what has to stay. The copy functions take the target first and the source
 * second, the reverse of cp. Both helpers at the top use lstat, so a symbolic link counts as an
 * entry of its own, whatever it points to.
 */
#include <agentfw/dir_tree.h>

#include <gtest/gtest.h>
#include <vt_test/temp_install.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

// Gives 0 when lstat fails, so comparing the modes of two missing paths would succeed. A test has
// to know by other means that the paths exist.
mode_t ModeOf(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

bool Exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

TEST(DirTree, CopiesThreeLevelsWithModes)
{
    vt_test::TempInstall t;
    t.write_file("src/a.txt", std::string(1024, 'a'));
    // One byte more than a.txt, so a copy loop working in blocks of 1024 would need a second,
    // one-byte round here.
    t.write_file("src/one/b.txt", std::string(1025, 'b'));
    t.write_file("src/one/two/c.txt", "c");
    // Both modes are unlike the usual defaults, so a copy that left the mode to the umask would be
    // noticed.
    chmod(t.path("src/one").c_str(), 0751);
    chmod(t.path("src/one/two/c.txt").c_str(), 0604);
    ASSERT_EQ(copy_tree(t.path("dst").c_str(), t.path("src").c_str()), 0);
    EXPECT_EQ(vt_test::TempInstall::read_file(t.path("dst/a.txt")), std::string(1024, 'a'));
    EXPECT_EQ(vt_test::TempInstall::read_file(t.path("dst/one/b.txt")), std::string(1025, 'b'));
    EXPECT_EQ(vt_test::TempInstall::read_file(t.path("dst/one/two/c.txt")), "c");
    EXPECT_EQ(ModeOf(t.path("dst/one")), 0751u);
    EXPECT_EQ(ModeOf(t.path("dst/one/two/c.txt")), 0604u);
    EXPECT_EQ(ModeOf(t.path("dst")), ModeOf(t.path("src")));
}

// Names that only begin with dots are entries like any other.
TEST(DirTree, NamesBeginningWithDotsAreCopiedAndRemoved)
{
    vt_test::TempInstall t;
    t.write_file("src/..data", "d");
    t.write_file("src/.hidden", "h");
    t.write_file("src/...d/..f", "f");
    ASSERT_EQ(copy_tree(t.path("dst").c_str(), t.path("src").c_str()), 0);
    EXPECT_EQ(vt_test::TempInstall::read_file(t.path("dst/..data")), "d");
    EXPECT_EQ(vt_test::TempInstall::read_file(t.path("dst/.hidden")), "h");
    EXPECT_EQ(vt_test::TempInstall::read_file(t.path("dst/...d/..f")), "f");
    for (const char *tree : {"src", "dst"}) {
        // An entry skipped because of its leading dots would leave the folder non-empty, and the
        // tree could not be removed.
        EXPECT_EQ(remove_tree(t.path(tree).c_str()), 0) << tree;
        EXPECT_FALSE(Exists(t.path(tree))) << tree;
    }
}

TEST(DirTree, ExistingTargetKeepsItsMode)
{
    vt_test::TempInstall t;
    t.write_file("src/f", "x");
    mkdir(t.path("dst").c_str(), 0711);
    // mkdir cuts its mode by the umask (0711 becomes 0700 under 077), while chmod sets exactly the
    // mode compared below.
    chmod(t.path("dst").c_str(), 0711);
    ASSERT_EQ(copy_tree(t.path("dst").c_str(), t.path("src").c_str()), 0);
    EXPECT_EQ(ModeOf(t.path("dst")), 0711u);
    EXPECT_TRUE(Exists(t.path("dst/f")));
}

TEST(DirTree, TooDeepTreeFails)
{
    vt_test::TempInstall t;
    std::string rel = "src";
    // Puts the leaf 17 folders below src. Only the failure is checked, not the depth at which it
    // starts.
    for (int i = 0; i < 17; ++i)
        rel += "/d";
    t.write_file(rel + "/leaf", "x");
    EXPECT_EQ(copy_tree(t.path("dst").c_str(), t.path("src").c_str()), -1);
}

TEST(DirTree, SymbolicLinksAreNeverFollowed)
{
    vt_test::TempInstall t;
    t.write_file("outside/secret", "s");
    t.write_file("src/f", "x");
    ASSERT_EQ(symlink(t.path("outside").c_str(), t.path("src/dirlink").c_str()), 0);
    ASSERT_EQ(symlink(t.path("outside/secret").c_str(), t.path("src/filelink").c_str()), 0);
    // The result is 0 although src holds two links: links are left out of the copy and are not an
    // error.
    ASSERT_EQ(copy_tree(t.path("dst").c_str(), t.path("src").c_str()), 0);
    EXPECT_TRUE(Exists(t.path("dst/f")));
    EXPECT_FALSE(Exists(t.path("dst/dirlink")));
    EXPECT_FALSE(Exists(t.path("dst/filelink")));
    // A target name that is a link is not written through.
    ASSERT_EQ(symlink(t.path("outside/secret").c_str(), t.path("dst/f2").c_str()), 0);
    EXPECT_EQ(copy_file_keep_owner(t.path("dst/f2").c_str(), t.path("src/f").c_str()), -1);
    EXPECT_EQ(vt_test::TempInstall::read_file(t.path("outside/secret")), "s");

    // Both links are still in src, so the removal has to delete the links themselves without
    // entering outside.
    ASSERT_EQ(remove_tree(t.path("src").c_str()), 0);
    EXPECT_FALSE(Exists(t.path("src")));
    EXPECT_TRUE(Exists(t.path("outside/secret")));
    // The tree itself given as a link is refused.
    ASSERT_EQ(symlink(t.path("outside").c_str(), t.path("alias").c_str()), 0);
    EXPECT_EQ(remove_tree(t.path("alias").c_str()), -1);
    EXPECT_TRUE(Exists(t.path("outside/secret")));
}

TEST(DirTree, RemoveTree)
{
    vt_test::TempInstall t;
    EXPECT_EQ(remove_tree(t.path("missing").c_str()), -1);
    mkdir(t.path("empty").c_str(), 0700);
    EXPECT_EQ(remove_tree(t.path("empty").c_str()), 0);
    EXPECT_FALSE(Exists(t.path("empty")));
    t.write_file("full/a/b/c", "x");
    t.write_file("full/d", "y");
    EXPECT_EQ(remove_tree(t.path("full").c_str()), 0);
    EXPECT_FALSE(Exists(t.path("full")));
}

TEST(DirTree, SocketInsideKeepsTheTree)
{
    vt_test::TempInstall t;
    mkdir(t.path("s").c_str(), 0700);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = t.path("s/sock");
    // strcpy checks no bounds, so this must come first. The strict comparison keeps one byte for
    // the closing zero.
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    // Closing the descriptor does not remove the name that bind created, so a socket entry is
    // still in the folder when remove_tree runs.
    close(fd);
    EXPECT_EQ(remove_tree(t.path("s").c_str()), -1);
    EXPECT_TRUE(Exists(path));
}

} // namespace
