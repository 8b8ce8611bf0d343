// Section/key files: the parts of each line, lookups, the writing
// operations, byte-exact round trips and files that do not load.
#include "management-client/client/ini_file.h"

#include <vt_test/temp_install.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

namespace {

// Parses small section/key texts, looks them up, edits them and writes them back for comparison.
// Load puts the text into a temporary smb.conf and wraps the parsed ini_file in an Ini, whose
// deleter frees it even when an assertion ends the test early. Written turns the structure back
// into text, so a test can compare whole files. The tests also hold plain pointers to sections
// inside the ini_file, which are valid only while its Ini lives.
struct IniFree {
    void operator()(ini_file *f) const { ini_free(f); }
};
using Ini = std::unique_ptr<ini_file, IniFree>;

class IniFile : public ::testing::Test {
protected:
    Ini Load(const std::string &text, uint32_t *error = nullptr)
    {
        install_.write_file("smb.conf", text);
        return Ini(ini_load(install_.path("smb.conf").c_str(), error));
    }
    static std::string Written(const ini_file *file)
    {
        char *buffer = nullptr;
        size_t size = 0;
        FILE *out = open_memstream(&buffer, &size);
        ini_write(file, out);
        // Closing the stream settles buffer and size, so the string is built only afterwards.
        // Taking size rather than a terminator keeps zero bytes in the text.
        fclose(out);
        std::string text(buffer, size);
        free(buffer);
        return text;
    }
    vt_test::TempInstall install_;
};

TEST_F(IniFile, EveryLineKeepsItsPartsAndWritesBackUnchanged)
{
    const std::string text = "; leading comment\n"
                             "\n"
                             " key=value   #comment\n"
                             "[global] trailing text\n"
                             "\tworkgroup = HOME\n"
                             "  name = \"a # b\" # real comment\n"
                             "  escaped = a \\# b\n"
                             "   # only a comment\n"
                             "[share]\n"
                             "\tvfs objects = audit \\\n"
                             "\t\tvtvfs3\n"
                             "\tpath = /srv/share\n"
                             "  last = no newline";
    Ini file = Load(text);
    ASSERT_TRUE(file);
    // Lines before the first header form a section of their own, so two headers give three
    // sections.
    ASSERT_EQ(file->sections.size(), 3u);

    const ini_section &before = file->sections[0];
    EXPECT_FALSE(before.has_header);
    ASSERT_EQ(before.lines.size(), 3u);
    EXPECT_FALSE(before.lines[0].has_key);
    EXPECT_EQ(before.lines[0].comment, "; leading comment");
    const ini_line &parts = before.lines[2];
    // The six parts joined in order give the line back: " " + "key" + "=" + "value" + "   " +
    // "#comment".
    EXPECT_EQ(parts.lead, " ");
    EXPECT_EQ(parts.key, "key");
    EXPECT_EQ(parts.separator, "=");
    EXPECT_EQ(parts.value, "value");
    EXPECT_EQ(parts.trail, "   ");
    EXPECT_EQ(parts.comment, "#comment");

    const ini_section &global = file->sections[1];
    EXPECT_EQ(global.name, "global");
    EXPECT_EQ(global.suffix, " trailing text");
    // Key lookup ignores case. In the two lines after this, a '#' inside quotes or behind a
    // backslash belongs to the value, and the quotes and the backslash stay in it.
    EXPECT_STREQ(ini_get(&global, "WorkGroup"), "HOME");
    EXPECT_STREQ(ini_get(&global, "name"), "\"a # b\"");
    EXPECT_STREQ(ini_get(&global, "escaped"), "a \\# b");
    EXPECT_EQ(ini_get(&global, "missing"), nullptr);

    const ini_section &share = file->sections[2];
    // A line continued with "\" is one entry.
    EXPECT_STREQ(ini_get(&share, "vfs objects"), "audit \t\tvtvfs3");
    EXPECT_STREQ(ini_get(&share, "last"), "no newline");

    EXPECT_EQ(ini_find_section(file.get(), "SHARE"), &file->sections[2]);
    EXPECT_EQ(ini_find_section(file.get(), ""), nullptr);
    // The writer ends the last line with a newline even where the input had none; the continued
    // entry still goes out as its two lines.
    EXPECT_EQ(Written(file.get()), text + "\n");
}

TEST_F(IniFile, SettingAndRemovingKeysChangesOnlyTheirLines)
{
    Ini file = Load("[share]\n  path = /a ; not a comment\n  comment = x\n\n[other]\n");
    ASSERT_TRUE(file);
    ini_section *share = ini_find_section(file.get(), "share");
    ASSERT_NE(share, nullptr);
    EXPECT_STREQ(ini_get(share, "path"), "/a ; not a comment");
    EXPECT_EQ(ini_set(share, "PATH", "/b"), 0u);
    EXPECT_EQ(ini_set(share, "read only", "yes"), 0u);
    ini_remove_key(share, "comment");
    EXPECT_EQ(ini_set(ini_find_section(file.get(), "other"), "browseable", "no"), 0u);
    // A changed key keeps its spelling and indentation, a new one takes the section's indentation
    // and goes before the closing blank line, and in an empty section it starts at the margin.
    EXPECT_EQ(Written(file.get()), "[share]\n  path = /b\n  read only = yes\n\n[other]\nbrowseable = no\n");
}

TEST_F(IniFile, FilesThatAreNotSectionKeyFilesDoNotLoad)
{
    struct Row {
        const char *what;
        std::string text;
    } rows[] = {
        {"two words and no equals sign", "[a]\nkey value\n"},
        {"header without closing bracket", "[global\nx = 1\n"},
        {"an indented ';' starts no comment", "[a]\n  ; note\n"},
        {"a zero byte", std::string("[a]\nx = 1\0\n", 11)},
        {"binary", "\x7f" "ELF\x02\x01\x01\n\xff\xfe"},
        {"a line too long", "x = " + std::string(kIniMaxLineBytes, 'v') + "\n"},
    };
    for (const Row &row : rows) {
        // Reset for each row, so that a code left by the row before cannot satisfy the check.
        uint32_t error = 0;
        EXPECT_FALSE(Load(row.text, &error)) << row.what;
        EXPECT_EQ(error, 0x8000000fu) << row.what;
    }
    uint32_t error = 0;
    EXPECT_EQ(ini_load(install_.path("missing.conf").c_str(), &error), nullptr);
    EXPECT_EQ(error, 0x8000000fu);
    EXPECT_EQ(ini_load(install_.root().c_str(), &error), nullptr);
    // Opening a FIFO for reading normally waits for a writer, so a loader that did not refuse it
    // would hang here.
    ASSERT_EQ(mkfifo(install_.path("fifo").c_str(), 0600), 0);
    EXPECT_EQ(ini_load(install_.path("fifo").c_str(), &error), nullptr);
    EXPECT_TRUE(Load(""));
}

} // namespace
