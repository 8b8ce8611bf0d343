// The one writer that replaces a file whole: the new content and mode
// arrive together under the final name, a writer that fails or is dropped
// leaves the old file as it was, and no temporary file outlives it.
#include "core/base/replace_file.h"

#include <vt_test/temp_install.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <cstring>
#include <set>
#include <string>

namespace {

class ReplaceFile : public ::testing::Test {
protected:
    // The names in the test's folder.
    std::set<std::string> names() const
    {
        std::set<std::string> out;
        vt::unique_dir dir(opendir(folder_.c_str()));
        while (dirent *entry = dir ? readdir(dir.get()) : nullptr)
            if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
                out.insert(entry->d_name);
        return out;
    }
    mode_t mode_of(const std::string &path) const
    {
        struct stat st {};
        return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }

    vt_test::TempInstall install_;
    std::string folder_ = install_.path("work");
    std::string file_ = folder_ + "/settings";
};

TEST_F(ReplaceFile, NewContentAndModeArriveTogether)
{
    install_.write_file("work/settings", "old");
    mode_t old_mask = umask(077);
    EXPECT_TRUE(vt::replace_file(file_, "new", 3, 0644));
    umask(old_mask);
    EXPECT_EQ("new", vt_test::TempInstall::read_file(file_));
    EXPECT_EQ(0644u, mode_of(file_)) << "the mode is exact, whatever the umask";
    EXPECT_EQ(std::set<std::string>{"settings"}, names());
}

TEST_F(ReplaceFile, StreamWritesUnderTheNamedTemporary)
{
    install_.write_file("work/settings", "old");
    vt::replacement_file file(file_, ".wipXXXXXX");
    ASSERT_TRUE(file.valid());
    EXPECT_EQ(0u, file.temp_path().rfind(folder_ + "/.wip", 0)) << file.temp_path();
    ASSERT_NE(nullptr, file.stream());
    fputs("streamed", file.stream());
    EXPECT_EQ("old", vt_test::TempInstall::read_file(file_)) << "nothing shows before the commit";
    EXPECT_TRUE(file.commit(0600));
    EXPECT_EQ("streamed", vt_test::TempInstall::read_file(file_));
    EXPECT_EQ(std::set<std::string>{"settings"}, names());
}

TEST_F(ReplaceFile, FailedOrDroppedWriterLeavesTheOldFile)
{
    install_.write_file("work/settings", "old");
    {
        vt::replacement_file dropped(file_);
        ASSERT_TRUE(dropped.valid());
        ASSERT_TRUE(vt::write_full(dropped.fd(), "new", 3));
    }
    EXPECT_EQ("old", vt_test::TempInstall::read_file(file_));
    EXPECT_EQ(std::set<std::string>{"settings"}, names());

    // A folder at the final name: the rename fails after the content was written.
    install_.write_file("work/taken/x", "");
    errno = 0;
    EXPECT_FALSE(vt::replace_file(folder_ + "/taken", "new", 3, 0600));
    EXPECT_NE(0, errno);
    EXPECT_EQ((std::set<std::string>{"settings", "taken"}), names());

    EXPECT_FALSE(vt::replacement_file(folder_ + "/missing/file").valid());
    EXPECT_FALSE(vt::replacement_file("").valid());
}

} // namespace
