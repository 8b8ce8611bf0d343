/*
 * Checks the owners of file descriptors and of malloc memory by what is left behind. The
 * descriptor tests wrap pipe ends and ask the system which numbers are still open; the memory
 * tests pass strdup copies through release, take and out and compare the pointers. Descriptors go
 * in as raw numbers, so each can still be probed after its owner has gone.
 */
#include "core/base/ownership.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <utility>

namespace {

bool is_open(int fd)
{
    // F_GETFD reads the descriptor's flags without changing anything, and fails when the number is
    // not open.
    return fcntl(fd, F_GETFD) != -1;
}

TEST(Ownership, DescriptorClosesOnceWhereverItIsMoved)
{
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    close(fds[1]);
    {
        vt::unique_fd a(fds[0]);
        vt::unique_fd b(std::move(a));
        EXPECT_FALSE(a.valid());
        EXPECT_EQ(fds[0], b.get());
        vt::unique_fd c;
        c = std::move(b);
        EXPECT_TRUE(is_open(fds[0]));
    }
    EXPECT_FALSE(is_open(fds[0]));
}

TEST(Ownership, DescriptorReleaseKeepsAndResetCloses)
{
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    vt::unique_fd read_end(fds[0]);
    int kept = vt::unique_fd(fds[1]).release();
    EXPECT_TRUE(is_open(kept));
    // The reset closes fds[0], the old value, and adopts the number that release let go.
    read_end.reset(kept);
    EXPECT_FALSE(is_open(fds[0]));
    EXPECT_EQ(0, read_end.close());
    EXPECT_FALSE(is_open(kept));
    EXPECT_FALSE(read_end.valid());
}

TEST(Ownership, TakeHandsOverAndClearsTheOwner)
{
    vt::malloc_ptr<char> text(strdup("value"));
    char *field = text.release();
    vt::malloc_ptr<char> taken(vt::take(field));
    EXPECT_EQ(nullptr, field);
    EXPECT_STREQ("value", taken.get());
}

// A C-style maker: stores a copy of `text` (or nothing) through `made`.
int make_text(char **made, const char *text)
{
    if (text == nullptr)
        return -1;
    *made = strdup(text);
    return 0;
}

// The leak checker of the test build sees an object the owner failed to free.
TEST(Ownership, OutParameterFillsTheOwnerAndFreesWhatItHeld)
{
    vt::malloc_ptr<char> owner(strdup("old"));
    EXPECT_EQ(0, make_text(vt::out(owner), "new"));
    EXPECT_STREQ("new", owner.get());
    // The maker fails before it writes, yet the owner ends up empty rather than still holding
    // "new".
    EXPECT_EQ(-1, make_text(vt::out(owner), nullptr));
    EXPECT_EQ(nullptr, owner.get());
}

} // namespace
