// File-type detection over the built-in database, and its temporary files.
#include <vtux/errors.h>
#include <vtux/vtscript.h>

#include <vt_test/temp_install.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <magic.h>

#include <string>
#include <vector>

namespace {

// Lists the entries of `dir` whose names begin with "magic.", in directory order. A folder that
// cannot be opened gives an empty list, just like one without matches.
std::vector<std::string> leftovers(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (std::string(e->d_name).rfind("magic.", 0) == 0)
                names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

TEST(Magic, DescribesFilesFromTheBuiltInDatabase)
{
    vt_test::TempInstall install;
    // Planted before the first vtmagic_init, so that the name is already taken when the calls make
    // their own files.
    install.write_file("var/tmp/magic.0.mgc", "left over");
    install.write_file("data/text.txt", "hello world\n");
    install.write_file("data/script", "#!/bin/sh\necho hi\n");
    // The length is given because the bytes contain zeros: built from the pointer alone, the
    // string would end after three bytes instead of ten.
    install.write_file("data/archive.gz", std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10));
    struct Case {
        int flags;
        std::string path;
        const char *starts;
    } cases[] = {
        {MAGIC_NONE, install.path("data/text.txt"), "ASCII text"},
        {MAGIC_NONE, install.path("data/script"), "POSIX shell script"},
        {MAGIC_NONE, install.path("data/archive.gz"), "gzip compressed data"},
        {MAGIC_NONE, VT_TEST_BIN_DIR "/magic_tests", "ELF 64-bit LSB"},
        {MAGIC_MIME_TYPE, install.path("data/text.txt"), "text/plain"},
    };
    for (const Case &c : cases) {
        // A new handle per case gives five rounds of init and uninit, and each could leave a file
        // behind.
        magic_t m = vtmagic_init(c.flags);
        ASSERT_NE(m, nullptr) << __debug_get_errstr(*__debug_get_error());
        const char *text = vtmagic_file(m, c.path.c_str());
        ASSERT_NE(text, nullptr) << c.path;
        // rfind with position 0 tests only the start of the text, so details after the expected
        // words may vary.
        EXPECT_EQ(std::string(text).rfind(c.starts, 0), 0u) << c.path << ": " << text;
        vtmagic_uninit(m);
    }
    // The leftover of counter 0 is untouched and no file of the calls remains.
    EXPECT_EQ(leftovers(install.path("var/tmp")), std::vector<std::string>{"magic.0.mgc"});
    EXPECT_EQ(vt_test::TempInstall::read_file(install.path("var/tmp/magic.0.mgc")), "left over");
}

TEST(Magic, FailuresCarryTheSystemErrorText)
{
    vt_test::TempInstall install;
    // No "var/tmp" below the installation: the code is the system's ENOENT.
    EXPECT_EQ(vtmagic_init(MAGIC_NONE), nullptr);
    // The cast is needed since a plain errno value is compared with the error enum.
    EXPECT_EQ(*__debug_get_error(), static_cast<core_error_code>(ENOENT));
    EXPECT_NE(std::string(__debug_get_errstr(ENOENT)).find("No such file or directory"), std::string::npos);
    // This name does not begin with "magic.", so the check at the end does not count it.
    install.write_file("var/tmp/.keep", "");
    EXPECT_EQ(vtmagic_file(nullptr, "/"), nullptr);
    EXPECT_EQ(*__debug_get_error(), VT_EINVAL);
    EXPECT_TRUE(leftovers(install.path("var/tmp")).empty());
}

} // namespace
