/*
 * Checks version records at three levels: the format language and the section layout in memory,
 * the sections and hooks of files the build produced, and the about page written to a temporary
 * installation. The in-memory tests share one sample record and compare records mostly by their
 * formatted text. The tests of built files read the library from disk, run it and a probe program
 * as processes, and load a probe plug-in with dlopen. They therefore depend on those files being
 * present in the test directories.
 */
#include <vtux/gettext.h>
#include <vtux/version.h>

#include "core/version/core_record.h"
#include "core/version/section_format.h"

#include <vt_test/daemon_process.h>
#include <vt_test/temp_install.h>

#include <dlfcn.h>
#include <elf.h>
#include <libintl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace vs = vt::version_section;

// The numbers all differ, so two swapped fields show up in the output. The build number is above
// the largest signed 32-bit value and would print as negative if it were handled as signed
// anywhere.
version_info sample_record()
{
    version_info r{};
    std::strcpy(r.company, "Vantrel");
    std::strcpy(r.name, "Scan Daemon");
    r.major = 4;
    r.minor = 12;
    r.revision = 3;
    r.further = 9;
    r.release = 2;
    r.build = 3000000000u;
    std::strcpy(r.machine, "x86_64-Linux");
    std::strcpy(r.date, "2026-12-12");
    std::strcpy(r.textdomain, "vtscand");
    return r;
}

// Filling the buffer with 'x' first makes a missing terminator or missing zero fill visible. The
// size must be at least 1, as the result is read up to its terminator.
std::string format(const char *fmt, const version_info &record, size_t size = 256)
{
    std::vector<char> buffer(size, 'x');
    libversion_sprintf(buffer.data(), size, fmt, &record);
    return std::string(buffer.data());
}

TEST(VersionFormat, CodesOfTheFormatLanguage)
{
    version_info r = sample_record();
    struct Case {
        const char *format, *expected;
    };
    // The rows with %U and %l pin down how long a case mode lasts, and the last three cover
    // unknown codes and lone trailing signs. In "a%xb%" the unknown %x prints nothing and the
    // final percent sign is dropped, which leaves "ab".
    const Case cases[] = {
        {"%F", "Vantrel Scan Daemon version 4.12.3.3000000000 (2)"},
        {"%c %n", "Vantrel Scan Daemon"},
        {"%V.%v.%r.%D (%R) %b", "4.12.3.3000000000 (2) 9"},
        {"/opt/%c/etc/vtsettings.xml", "/opt/Vantrel/etc/vtsettings.xml"},
        {"%m %d %t", "x86_64-Linux 2026-12-12 vtscand"},
        {"%U%c-%l%n", "VANTREL-scan daemon"},
        {"%U%D%c", "3000000000Vantrel"},
        {"%U%%%c", "%Vantrel"},
        {"%Ux%c", "xVANTREL"},
        {"a%xb%", "ab"},
        {"100%%", "100%"},
        {"a\\\\b\\nc\\", "a\\b\nc"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(format(c.format, r), c.expected) << c.format;
}

TEST(VersionFormat, ZeroRecordPrintsReplacements)
{
    version_info zero{};
    EXPECT_EQ(format("%F", zero), "(COMPANY NOT SET) (NAME NOT SET) version 0.0.0.0 (0)");
    EXPECT_EQ(format("%c|%n|%d|%m|%t", zero),
              "(COMPANY NOT SET)|(NAME NOT SET)|(DATE NOT SET)|(MACHINE NOT SET)|(DEFAULT)");
}

// Goes through the small sizes one by one, because each takes a different path: size 1 returns
// before any formatting, size 2 leaves room for one character, and larger buffers are cut in the
// middle of an item.
TEST(VersionFormat, BufferIsZeroFilledCutAndTerminated)
{
    version_info r = sample_record();
    char one[1] = {'x'};
    libversion_sprintf(one, 1, "%F", &r);
    EXPECT_EQ(one[0], '\0');
    char two[4] = {'x', 'x', 'x', 'x'};
    libversion_sprintf(two, 2, "%F", &r);
    EXPECT_EQ(std::string(two, 2), std::string("V\0", 2));
    // Bytes beyond the given size must stay as they were, although the array itself is larger.
    EXPECT_EQ(two[2], 'x');
    // Ten bytes hold nine characters and the terminator, so the version line stops after "Vantrel
    // S".
    EXPECT_EQ(format("%F", r, 10), "Vantrel S");
    EXPECT_EQ(format("%c and more", r, 8), "Vantrel");
    char tail[16];
    std::memset(tail, 'x', sizeof tail);
    libversion_sprintf(tail, sizeof tail, "%V", &r);
    // One digit is written and the other 15 bytes must be zero, not just the one after the digit.
    EXPECT_EQ(std::string(tail, sizeof tail), std::string("4") + std::string(15, '\0'));
}

TEST(VersionFormat, HookIsIdentityWithoutCatalogue)
{
    const char *text = "version";
    // This compares pointers, not characters: without a translation the hook has to hand back the
    // very string it was given.
    EXPECT_EQ(__vt_gettext_func_ptr(text), text);
}

TEST(VersionSection, RecordBytesFollowTheLayout)
{
    version_info r = sample_record();
    unsigned char bytes[vs::kRecordSize];
    vs::record_to_bytes(r, bytes);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(bytes + 4)), "Vantrel");
    EXPECT_EQ(std::string(reinterpret_cast<char *>(bytes + 104)), "Scan Daemon");
    // Major, minor, revision, further and release as five little-endian words in a row, from
    // offset 256 up to 275.
    const unsigned char numbers[] = {4, 0, 0, 0, 12, 0, 0, 0, 3, 0, 0, 0, 9, 0, 0, 0, 2, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(bytes + 256, numbers, sizeof numbers));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(bytes + 276)), "x86_64-Linux");
    EXPECT_EQ(std::string(reinterpret_cast<char *>(bytes + 376)), "2026-12-12");
    EXPECT_EQ(std::string(reinterpret_cast<char *>(bytes + 476)), "vtscand");
    const unsigned char build[] = {0x00, 0x5E, 0xD0, 0xB2}; // 3000000000 little-endian
    EXPECT_EQ(0, std::memcmp(bytes + 508, build, 4));

    version_info back = vs::record_from_bytes(bytes);
    // %b is listed separately because %F leaves out the further number, so an error in that field
    // would otherwise go unnoticed.
    EXPECT_EQ(format("%F %m %d %t %b", back), format("%F %m %d %t %b", r));
}

// With every byte set to 'A' no field has a terminator of its own, so the expected lengths depend
// on record_from_bytes putting one in each field's last byte.
TEST(VersionSection, UnterminatedTextsAreCutInsideTheirField)
{
    unsigned char bytes[vs::kRecordSize];
    std::memset(bytes, 'A', sizeof bytes);
    version_info r = vs::record_from_bytes(bytes);
    EXPECT_EQ(std::strlen(r.company), sizeof r.company - 1);
    EXPECT_EQ(std::strlen(r.textdomain), sizeof r.textdomain - 1);
}

TEST(VersionSection, SealedSectionOpensToTheRecord)
{
    std::vector<unsigned char> section(vs::kSectionSize);
    ASSERT_TRUE(vs::seal(sample_record(), "/usr/share/Vantrel/locale", section.data()));
    // The words 0, 3, 1 and 0, each little-endian: format version 3 with the enciphered flag set.
    const unsigned char header[16] = {0, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(section.data(), header, 16));
    EXPECT_EQ(std::vector<unsigned char>(section.end() - 16, section.end()), std::vector<unsigned char>(16, 0));
    // The body is enciphered: the company does not show in clear.
    std::string body(section.begin() + 16, section.begin() + 16 + 4096);
    EXPECT_EQ(body.find("Vantrel"), std::string::npos);

    // First body block (reserved word 0, "Vant") enciphered by a reference
    // Blowfish under the 13-byte key "VantrelVerKey", halves little-endian.
    const unsigned char first_block[8] = {0x99, 0xA2, 0xF5, 0x46, 0x73, 0xE5, 0x12, 0x57};
    // A fixed expected block catches a changed key or byte order. The round trip below cannot,
    // because seal and open would change together and still agree.
    EXPECT_EQ(0, std::memcmp(section.data() + 16, first_block, 8));

    version_area area{};
    ASSERT_TRUE(vs::open(section.data(), section.size(), &area));
    EXPECT_EQ(format("%F", area.info), format("%F", sample_record()));
    EXPECT_STREQ(vs::locale_dir(&area), "/usr/share/Vantrel/locale");
}

// Takes one correctly sealed section and patches only its header words. These lie outside the
// enciphered body, so the body still deciphers and the header alone decides the result.
TEST(VersionSection, OnlyRecentEncipheredSectionsAreOpened)
{
    std::vector<unsigned char> sealed(vs::kSectionSize);
    ASSERT_TRUE(vs::seal(sample_record(), "", sealed.data()));
    struct Case {
        uint32_t format, flag, last;
        bool opened;
    };
    // (4, 0, 0) opens because a newer format wins whatever its flag, while (2, 9, 9) fails because
    // high later words cannot make up for an older format. The last word has no influence, as (3,
    // 1, 7) shows.
    const Case cases[] = {
        {3, 1, 0, true}, {3, 1, 7, true}, {3, 2, 0, true}, {4, 0, 0, true},
        {2, 1, 0, false}, {3, 0, 0, false}, {0, 0, 0, false}, {2, 9, 9, false},
    };
    for (const auto &c : cases) {
        std::vector<unsigned char> section = sealed;
        // Writes each word with its lowest byte first, so a format of 3 becomes the bytes 3, 0, 0,
        // 0 at offset 4.
        for (int i = 0; i < 4; i++) {
            section[4 + i] = static_cast<unsigned char>(c.format >> (8 * i));
            section[8 + i] = static_cast<unsigned char>(c.flag >> (8 * i));
            section[12 + i] = static_cast<unsigned char>(c.last >> (8 * i));
        }
        version_area area{};
        EXPECT_EQ(vs::open(section.data(), section.size(), &area), c.opened) << c.format << "," << c.flag;
        if (!c.opened) {
            // A refused section must leave the area as it was, so the zeroed company still prints
            // its placeholder.
            EXPECT_EQ(format("%c", area.info), "(COMPANY NOT SET)");
        }
    }
    version_area area{};
    // The header is acceptable here, but 100 bytes are fewer than the 4112 that header and body
    // need.
    EXPECT_FALSE(vs::open(sealed.data(), 100, &area));
}

// Finds a named section in an ELF64 file, checking every offset against the
// file's size.
std::vector<unsigned char> elf_section(const std::vector<unsigned char> &file, const std::string &name)
{
    if (file.size() < sizeof(Elf64_Ehdr))
        return {};
    // Headers are copied out of the byte vector, not read through a cast pointer, so their
    // position in the file need not suit the structure's alignment.
    Elf64_Ehdr eh;
    std::memcpy(&eh, file.data(), sizeof eh);
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64)
        return {};
    // Reads the section header with the given index and returns false when the index or the
    // header's bytes lie outside the file.
    auto header_at = [&](size_t index, Elf64_Shdr &sh) {
        size_t at = eh.e_shoff + index * sizeof(Elf64_Shdr);
        if (index >= eh.e_shnum || at + sizeof sh > file.size())
            return false;
        std::memcpy(&sh, file.data() + at, sizeof sh);
        return true;
    };
    Elf64_Shdr names;
    // The section names are kept in a section of their own, whose index is e_shstrndx. Without it
    // no name can be compared.
    if (!header_at(eh.e_shstrndx, names))
        return {};
    for (size_t i = 0; i < eh.e_shnum; i++) {
        Elf64_Shdr sh;
        if (!header_at(i, sh) || names.sh_offset + sh.sh_name + name.size() + 1 > file.size())
            return {};
        // The comparison includes the terminating zero, so a section whose name merely begins with
        // the wanted one does not match.
        if (std::memcmp(file.data() + names.sh_offset + sh.sh_name, name.c_str(), name.size() + 1) != 0)
            continue;
        if (sh.sh_offset + sh.sh_size > file.size())
            return {};
        return std::vector<unsigned char>(file.begin() + static_cast<long>(sh.sh_offset),
                                          file.begin() + static_cast<long>(sh.sh_offset + sh.sh_size));
    }
    // A missing section and a malformed file both give an empty vector, which the caller notices
    // by its size.
    return {};
}

const std::string kLibrary = std::string(VT_TEST_LIB_DIR) + "/libvtux.so";

// Reads the section from the file on disk without loading the library, so it checks the bytes the
// build wrote there and not a record deciphered in memory.
TEST(BuiltLibrary, CarriesItsVersionSection)
{
    std::ifstream in(kLibrary, std::ios::binary);
    ASSERT_TRUE(in) << kLibrary;
    std::vector<unsigned char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<unsigned char> section = elf_section(file, "vantrel.ver");
    ASSERT_EQ(section.size(), vs::kSectionSize);
    version_area area{};
    ASSERT_TRUE(vs::open(section.data(), section.size(), &area));
    EXPECT_STREQ(area.info.company, "Vantrel");
    EXPECT_STREQ(area.info.name, "libvtux");
    EXPECT_STREQ(area.info.textdomain, "libvtux");
    // Only the presence of a date is checked, and no particular value is expected.
    EXPECT_STRNE(area.info.date, "");
    EXPECT_STREQ(vs::locale_dir(&area), "var/locale");
}

// Starts the shared library as a program, which works only if it carries an interpreter and an
// entry point. The entry point prints the line and exits with status 0.
TEST(BuiltLibrary, ExecutingItPrintsTheVersionLine)
{
    std::vector<std::string> env;
#ifdef VT_TEST_SANITIZER_RUNTIME
    // A sanitized library leaves the sanitizer runtime to the program that
    // loads it; started as a program itself, it has the loader put it first.
    env.push_back("LD_PRELOAD=" VT_TEST_SANITIZER_RUNTIME);
#endif
    vt_test::RunResult r = vt_test::run_program({kLibrary}, env);
    ASSERT_EQ(r.status, 0) << r.err;
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix
    // and leaves the version numbers open.
    ASSERT_EQ(r.out.rfind("Vantrel libvtux version ", 0), 0u) << r.out;
    EXPECT_EQ(r.out.back(), '\n');
}

TEST(BuiltProgram, ReadsItsOwnSectionAndBindsItsCatalogue)
{
    vt_test::TempInstall install;
    vt_test::RunResult r = vt_test::run_program({std::string(VT_TEST_BIN_DIR) + "/vt_version_probe"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string &output = r.out;
    size_t first = output.find('\n');
    ASSERT_NE(first, std::string::npos) << output;
    std::string line = output.substr(0, first);
    EXPECT_EQ(line.rfind("Vantrel Version Probe version ", 0), 0u) << line;
    // "|vtprobe" is 8 characters long: the separator from the probe's format string and its text
    // domain.
    EXPECT_EQ(line.substr(line.size() - 8), "|vtprobe") << line;
    // The probe's remaining two lines: its relative catalogue directory resolved below the
    // temporary installation, then the sign that the hook is the probe's own function.
    EXPECT_EQ(output.substr(first + 1), install.root() + "/var/locale\nhook=own\n");
}

TEST(BuiltPlugin, BindsItsCatalogueAndGivesTheHookBackWhenUnloaded)
{
    vt_test::TempInstall install;
    void *core = dlopen(kLibrary.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(core, nullptr) << dlerror();
    // This is the address of the hook variable inside the core library, not its value, so each
    // later read through it sees what the plug-in has changed.
    auto *hook = static_cast<vt_gettext_func *>(dlsym(core, "__vt_gettext_func_ptr"));
    ASSERT_NE(hook, nullptr);
    // Has to be read before the plug-in is loaded, as the plug-in's constructor replaces the hook
    // during dlopen.
    vt_gettext_func before = *hook;

    std::string path = std::string(VT_TEST_LIB_DIR) + "/vt_version_probe_plugin.so";
    void *plugin = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(plugin, nullptr) << dlerror();
    auto name = reinterpret_cast<const char *(*)()>(dlsym(plugin, "probe_plugin_name"));
    auto own = reinterpret_cast<vt_gettext_func (*)()>(dlsym(plugin, "probe_plugin_gettext"));
    ASSERT_TRUE(name != nullptr && own != nullptr);
    EXPECT_STREQ(name(), "Probe Plug-in");
    EXPECT_EQ(*hook, own());
    // A null directory only asks for the current binding. The plug-in's directory is absolute, so
    // it is bound unchanged and not placed below the temporary installation.
    EXPECT_STREQ(bindtextdomain("vtprobeplg", nullptr), "/usr/share/Vantrel/locale");
    EXPECT_STREQ((*hook)("untranslated text"), "untranslated text");

    // Unloading runs the plug-in's destructor, which puts the earlier hook back. Nothing obtained
    // from the plug-in may be used after this, and the core library is closed last because the
    // hook variable lies in it.
    dlclose(plugin);
    EXPECT_EQ(*hook, before);
    dlclose(core);
}

// GoogleTest builds a new fixture object for each test, so every test gets its own temporary
// installation.
class AboutPage : public ::testing::Test {
protected:
    vt_test::TempInstall install_;
};

TEST_F(AboutPage, WrittenReadOnlyWithItsFixedSize)
{
    install_.write_file("var/lib/.keep", "");
    // The test program carries no deciphered record: company empty.
    EXPECT_EQ(vtux_write_about(install_.root().c_str()), 0);
    std::string page = vt_test::TempInstall::read_file(install_.path("var/lib/about.html"));
    // The size is that of the built-in page, so this number has to change whenever the page's text
    // does.
    EXPECT_EQ(page.size(), 15047u);
    EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
    struct stat st;
    ASSERT_EQ(stat(install_.path("var/lib/about.html").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0444u);
    // A second write replaces the read-only page.
    EXPECT_EQ(vtux_write_about(install_.root().c_str()), 0);
}

TEST_F(AboutPage, OnlyThisCompanyOrNoneWritesIt)
{
    install_.write_file("var/lib/.keep", "");
    const std::string page = install_.path("var/lib/about.html");
    // "Vantrel2" shows that the whole name is compared and not just its beginning, while letter
    // case does not matter.
    const std::pair<const char *, bool> cases[] = {
        {"VANTREL", true}, {"vantrel", true}, {"", true}, {"Other", false}, {"Vantrel2", false},
    };
    for (auto [company, writes] : cases) {
        // Removes the page left by the previous case. Otherwise a refused company would seem to
        // have written it.
        unlink(page.c_str());
        int rc = vt::write_about_page(company, install_.root().c_str());
        // Only zero or non-zero is compared, because a refused company returns whatever strcasecmp
        // gave and not a fixed code.
        EXPECT_EQ(rc == 0, writes) << company;
        EXPECT_EQ(access(page.c_str(), F_OK) == 0, writes) << company;
    }
}

// The installation folder does not exist, and the write has to report that as a failure.
TEST_F(AboutPage, MissingFolderGivesMinusOne)
{
    EXPECT_EQ(vtux_write_about((install_.root() + "/nowhere").c_str()), -1);
}

} // namespace
