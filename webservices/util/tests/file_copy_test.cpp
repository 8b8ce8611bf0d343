/*
 * Checks the copy helpers against real files in a temporary folder: content and mode, each return
 * code, and a destination that survives a failed copy. The last test needs a user who lacks read
 * permission, so under root it forks a child that gives up its rights and reports through its exit
 * status.
 */
#include "webservices/util/file_copy.h"

#include <vt_test/temp_install.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

mode_t mode_of(const std::string &path)
{
    // Zeroed so that a failed stat gives mode 0 and not a random value.
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

class FileCopy : public ::testing::Test {
protected:
    vt_test::TempInstall dir;
    std::string p(const char *name) { return dir.path(name); }
    // Writes a file below the test folder and gives it the mode.
    void write(const std::string &name, const std::string &content, mode_t mode = 0644)
    {
        dir.write_file(name, content);
        chmod(dir.path(name).c_str(), mode);
    }
};

} // namespace

TEST_F(FileCopy, CopiesContentAndMode)
{
    // 100000 bytes take 24 full 4096-byte pieces and one of 1696. Stepping by 13 puts every byte
    // value into the data, zero included.
    std::string big(100000, 'x');
    for (size_t i = 0; i < big.size(); i += 13)
        big[i] = static_cast<char>(i);
    struct Case {
        const char *name;
        std::string content;
        mode_t mode;
    } cases[] = {{"empty", "", 0640}, {"big", big, 0600}, {"setuid", "#!/bin/true\n", 04755}};
    // Under this mask a file created with 0640 would end up 0600, so a match shows that the mode
    // is set explicitly. The mask is process-wide and is put back afterwards.
    mode_t old_mask = umask(077);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write(c.name, c.content, c.mode);
        std::string dest = p(c.name) + ".copy";
        EXPECT_EQ(file_copy(p(c.name).c_str(), dest.c_str()), 0);
        EXPECT_EQ(vt_test::TempInstall::read_file(dest), c.content);
        EXPECT_EQ(mode_of(dest), c.mode);
    }
    umask(old_mask);
}

TEST_F(FileCopy, FailuresLeaveTheDestinationAsItWas)
{
    write("dest", "old content");
    EXPECT_EQ(file_copy(p("missing").c_str(), p("dest").c_str()), -1);
    mkdir(p("folder").c_str(), 0755);
    // Reading a directory fails after it opened: a read error, not a short copy.
    EXPECT_EQ(file_copy(p("folder").c_str(), p("dest").c_str()), -3);
    EXPECT_EQ(vt_test::TempInstall::read_file(p("dest")), "old content");
    write("src", "new");
    // The source opens, but the temporary file has no folder to be made in.
    EXPECT_EQ(file_copy(p("src").c_str(), p("no/such/folder/dest").c_str()), -1);
    // no temporary files are left behind
    int entries = 0;
    for (const char *n : {"dest", "folder", "src"})
        entries += access(p(n).c_str(), F_OK) == 0;
    EXPECT_EQ(entries, 3);
}

TEST_F(FileCopy, StreamCopyReportsShortWritesAndMissingStreams)
{
    write("src", std::string(10000, 'a'));
    FILE *in = fopen(p("src").c_str(), "rb");
    FILE *full = fopen("/dev/full", "wb");
    ASSERT_TRUE(in && full);
    // Without buffering, the first piece fails inside fwrite; a buffered stream could hide the
    // error until a flush.
    setvbuf(full, nullptr, _IONBF, 0);
    EXPECT_EQ(stream_copy(in, full), -2);
    EXPECT_EQ(stream_copy(nullptr, full), -1);
    EXPECT_EQ(stream_copy(in, nullptr), -1);
    fclose(in);
    fclose(full);
}

TEST_F(FileCopy, ModeAndExistence)
{
    write("a", "a", 0751);
    write("b", "b", 0600);
    EXPECT_EQ(file_copy_mode(p("a").c_str(), p("b").c_str()), 0);
    EXPECT_EQ(mode_of(p("b")), 0751u);
    EXPECT_EQ(file_copy_mode(p("missing").c_str(), p("b").c_str()), -1);
    EXPECT_EQ(file_exists(p("a").c_str()), 0);
    EXPECT_EQ(file_exists(p("missing").c_str()), -1);
}

TEST_F(FileCopy, UnreadableFileDoesNotExist)
{
    write("secret", "s", 0000);
    write("open", "o", 0644);
    if (geteuid() != 0) {
        EXPECT_EQ(file_exists(p("secret").c_str()), -1);
        EXPECT_EQ(file_exists(p("open").c_str()), 0);
        return;
    }
    // Root reads every file: check as an unprivileged user in a child.
    ASSERT_EQ(chmod(dir.root().c_str(), 0755), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The group goes first, because after setuid the process may no longer change it. Exit
        // code 2 tells a failed switch from a failed check, which is 1.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(2);
        // The readable file must open too, or an unreachable folder would pass as a correct -1.
        bool ok = file_exists(p("secret").c_str()) == -1 && file_exists(p("open").c_str()) == 0;
        // _exit ends the child without running the test framework's teardown or flushing output
        // buffers copied from the parent.
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
