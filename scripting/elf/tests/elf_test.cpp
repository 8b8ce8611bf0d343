// The ELF section reader on hand-built ELF32 and ELF64 images and on the
// project's own built binaries.
#include <vtux/elfs.h>
#include <vtux/errors.h>

#include "core/version/section_format.h"

#include <vt_test/temp_install.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

// Copies the code out through the returned pointer, so an expectation compares the value at the
// time of the call.
core_error_code last_error()
{
    return *__debug_get_error();
}

struct Section {
    std::string name;
    uint32_t type;
    std::string data;
    uint64_t align = 1;
    uint64_t offset = 0; // 0: placed after the previous one
};

// Builds a little-endian ELF object of either class with the given sections
// (a NULL section first and the name table last are added) and one LOAD
// segment over everything.
std::string build_elf(bool wide, std::vector<Section> sections)
{
    // The table starts with a zero byte, so offset 0 is the empty name that the NULL section uses.
    std::string names(1, '\0');
    std::vector<uint32_t> name_at;
    sections.insert(sections.begin(), Section{"", 0, ""});
    sections.push_back(Section{".shstrtab", 3, ""});
    for (auto &s : sections) {
        name_at.push_back(static_cast<uint32_t>(s.name.empty() ? 0 : names.size()));
        if (!s.name.empty())
            names += s.name + '\0';
    }
    // Filled in after the loop because the table contains its own name as well.
    sections.back().data = names;
    size_t ehsize = wide ? 64 : 52, phentsize = wide ? 56 : 32, shentsize = wide ? 64 : 40;
    // The file is laid out as ELF header, one program header, section data, then section headers,
    // which end the image. Tests patch headers by counting back from the end.
    std::string image(ehsize + phentsize, '\0');
    std::vector<uint64_t> offsets;
    for (auto &s : sections) {
        // A requested offset beyond the current end is reached with zero padding. In ELF32 the
        // headers end at 52 + 32 = 84, so a section at 100 gets 16 filler bytes; in ELF64 they end
        // at 120.
        if (s.offset != 0 && image.size() < s.offset)
            image.resize(s.offset, '\0');
        offsets.push_back(s.offset != 0 ? s.offset : image.size());
        if (s.type != 0)
            image.replace(offsets.back(), s.data.size(), s.data);
    }
    size_t shoff = image.size();
    // Stores the low width bytes of v, least significant first, so 10 in two bytes becomes 0a 00.
    auto put = [&](size_t at, uint64_t v, int width) {
        if (image.size() < at + width)
            image.resize(at + width, '\0');
        for (int i = 0; i < width; ++i)
            image[at + i] = static_cast<char>(v >> (8 * i));
    };
    int w = wide ? 8 : 4;
    image.resize(shoff + sections.size() * shentsize, '\0');
    for (size_t i = 0; i < sections.size(); ++i) {
        size_t at = shoff + i * shentsize;
        put(at, name_at[i], 4);
        put(at + 4, sections[i].type, 4);
        put(at + (wide ? 24 : 16), offsets[i], w);
        put(at + (wide ? 32 : 20), sections[i].data.size(), w);
        put(at + (wide ? 48 : 32), sections[i].align, w);
    }
    std::string ident = std::string("\x7f" "ELF", 4) + static_cast<char>(wide ? 2 : 1) + '\x01' + '\x01';
    image.replace(0, ident.size(), ident);
    put(16, 2, 2);                   // e_type
    put(18, wide ? 62 : 3, 2);       // e_machine
    put(wide ? 32 : 28, ehsize, w);  // e_phoff
    put(wide ? 40 : 32, shoff, w);   // e_shoff
    size_t base = wide ? 54 : 42;
    put(base, phentsize, 2);
    put(base + 2, 1, 2);
    put(base + 4, shentsize, 2);
    put(base + 6, sections.size(), 2);
    // The name table was added last, so its index is the section count minus one.
    put(base + 8, sections.size() - 1, 2);
    // One LOAD segment over the whole file before the section headers.
    put(ehsize, 1, 4);
    put(ehsize + (wide ? 8 : 4), 0, w);
    // The file size is the section header offset, so the segment spans the headers and the data of
    // all sections.
    put(ehsize + (wide ? 32 : 16), shoff, w);
    return image;
}

// Lays out a 16-byte header, a 4096-byte body and 16 closing bytes, with the record at the start
// of the body. The fields at 4 and 8 get just their low byte, which is enough for the small values
// used here.
std::string version_section(uint32_t format, uint32_t flag, const std::string &record)
{
    std::string s(16 + 4096 + 16, '\0');
    s[4] = static_cast<char>(format);
    s[8] = static_cast<char>(flag);
    s.replace(16, record.size(), record);
    return s;
}

class ElfClasses : public ::testing::TestWithParam<bool> {};

TEST_P(ElfClasses, SectionsSegmentsAndAlignment)
{
    // Offset 100 (164 past the larger ELF64 headers), size 10, alignment 16.
    std::string image = build_elf(GetParam(), {{".text", 1, "0123456789", 16, GetParam() ? 164u : 100u}, {".bss", 8, "", 8}});
    elfs_handle *h = elfs_open(image.data(), 0, 1, image.size());
    ASSERT_NE(h, nullptr) << std::hex << last_error();
    EXPECT_EQ(h->elf_class, GetParam() ? 2 : 1);
    // The two sections given here plus the NULL section and the name table that build_elf adds.
    EXPECT_EQ(h->section_count, 4u);
    elfs_section *text = elfs_getbn(h, ".text");
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text->type_name, "PROGBITS");
    EXPECT_EQ(text->length, 12u); // 100 + 12 and 164 + 12 are multiples of 16
    EXPECT_EQ(std::string(reinterpret_cast<char *>(text->data), 10), "0123456789");
    EXPECT_STREQ(elfs_getbn(h, ".bss")->type_name, "NOBITS");
    EXPECT_EQ(elfs_getbn(h, ".missing"), nullptr);
    ASSERT_NE(h->segments[0], nullptr);
    // The list of segments is null-terminated.
    EXPECT_EQ(h->segments[1], nullptr);
    EXPECT_STREQ(h->segments[0]->type_name, "LOAD");
    // The NULL section lies in the range too but is left out because of its type.
    EXPECT_EQ(h->segments[0]->section_count, 3u); // .text, .bss (empty) and .shstrtab
    elfs_close(h, 0);
}

TEST_P(ElfClasses, VersionRecordOfPlainAndEncipheredSections)
{
    vt_test::TempInstall tmp;
    version_info record = {};
    snprintf(record.company, sizeof record.company, "Vantrel");
    snprintf(record.name, sizeof record.name, "probe");
    record.major = 4;
    record.build = 77;
    std::string body(512, '\0');
    vt::version_section::record_to_bytes(record, reinterpret_cast<unsigned char *>(body.data()));
    std::string sealed(vt::version_section::kSectionSize, '\0');
    ASSERT_TRUE(vt::version_section::seal(record, "", reinterpret_cast<unsigned char *>(sealed.data())));
    std::string path = tmp.path("with-version");
    // The first two take the plain path for different reasons: format 2 ignores its flag of 1, and
    // format 3 has a flag of 0. The third is what seal produces. Each must give back the same
    // record.
    for (const std::string &section : {version_section(2, 1, body), version_section(3, 0, body), sealed}) {
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the file is read.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << build_elf(GetParam(), {{"vantrel.ver", 1, section}});
        version_info out = {};
        ASSERT_EQ(ELF_read_vtversion(path.c_str(), &out), 0) << std::hex << last_error();
        EXPECT_STREQ(out.company, "Vantrel");
        EXPECT_STREQ(out.name, "probe");
        EXPECT_EQ(out.major, 4);
        EXPECT_EQ(out.build, 77u);
    }
    // An object without a version section must fail, even though it is a valid ELF file.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << build_elf(GetParam(), {{".text", 1, "x"}});
    version_info out;
    EXPECT_EQ(ELF_read_vtversion(path.c_str(), &out), -1);
}

TEST_P(ElfClasses, StaticObjectHasNoDependencies)
{
    std::string image = build_elf(GetParam(), {{".text", 1, "x"}});
    elfs_handle *h = elfs_open(image.data(), 0, 1, image.size());
    ASSERT_NE(h, nullptr);
    testing::internal::CaptureStdout();
    elfs_dumpdeps(h);
    // The message is printed because .dynamic and .dynstr are both absent; elfs_dumpdeps has no
    // return value to test.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "File is missing required dynamic link information\n");
    elfs_close(h, 0);
}

// The parameter is the wide argument of build_elf: false runs each case on ELF32, true on ELF64.
INSTANTIATE_TEST_SUITE_P(Elf32And64, ElfClasses, ::testing::Values(false, true));

TEST(Elf, SeekAndRead)
{
    std::string image = build_elf(false, {});
    elfs_handle *h = elfs_open(image.data(), 0, 1, image.size());
    ASSERT_NE(h, nullptr) << std::hex << last_error() << " " << __debug_get_errstr(last_error());
    EXPECT_EQ(elfs_seek(h, 0, SEEK_END), static_cast<int64_t>(image.size()));
    char buf[8];
    // Position equal to the length is allowed, and a read there returns 0.
    EXPECT_EQ(elfs_read(h, buf, sizeof buf), 0);
    EXPECT_EQ(elfs_seek(h, 1, SEEK_SET), 1);
    EXPECT_EQ(elfs_read(h, buf, 3), 3);
    EXPECT_EQ(std::string(buf, 3), "ELF");
    // The position is 4 after the read, so the target would be -1.
    EXPECT_EQ(elfs_seek(h, -5, SEEK_CUR), -1);
    EXPECT_EQ(last_error(), VT_EINVAL);
    // SEEK_END subtracts the offset, so -1 aims one byte past the end.
    EXPECT_EQ(elfs_seek(h, -1, SEEK_END), -1);
    // Reaching 8 from 4 shows that neither refused seek moved the position.
    EXPECT_EQ(elfs_seek(h, 4, SEEK_CUR), 8);
    elfs_close(h, 0);
}

// Each case owns its image, so a truncated one carries its own shorter size; what labels the case
// when an expectation fails.
struct BadElf {
    const char *what;
    std::string image;
    core_error_code code;
};

TEST(Elf, DamagedImagesAreRefused)
{
    std::string good = build_elf(false, {{".text", 1, "0123456789"}});
    // Overwrites bytes in a copy without changing the length, leaving good intact for the next
    // case. Patches with zero bytes pass an explicit length, since a plain literal would stop at
    // the first zero.
    auto patched = [&](size_t at, std::string bytes) {
        std::string copy = good;
        copy.replace(at, bytes.size(), bytes);
        return copy;
    };
    // These two exceed the count limits. Bytes 11 27 read little-endian as 0x2711, which is 10001.
    // The table would also run past the end of the image, so the expected code depends on parse
    // testing the count first.
    std::string many = build_elf(false, {});
    many.replace(48, 2, std::string("\x11\x27", 2)); // e_shnum 10001
    std::string segments = build_elf(true, {});
    segments.replace(56, 2, std::string("\x33\x00", 2)); // e_phnum 51
    // good has three 40-byte section headers at its end: NULL, .text and .shstrtab. Thus
    // good.size() - 3 * 40 + 40 is the .text header, whose name offset is at 0 and size at 20. The
    // size becomes 65535, the name offset 255 in a 17-byte table, and the name table index 9 of 3
    // sections. Cutting 10 bytes leaves the last header incomplete.
    const BadElf cases[] = {
        {"bad magic", patched(0, "\x7f" "ELG"), VT_EELF_NOSECTION},
        {"bad class", patched(4, "\x03"), VT_EELF_NOSECTION},
        {"truncated header", good.substr(0, 40), VT_EELF_NOSECTION},
        {"section table past the end", good.substr(0, good.size() - 10), VT_EELF_NOSECTION},
        {"section data past the end", patched(good.size() - 3 * 40 + 40 + 20, std::string("\xff\xff\x00\x00", 4)), VT_EELF_NOSECTION},
        {"name table index out of range", patched(50, std::string("\x09\x00", 2)), VT_EELF_NOSECTION},
        {"name offset past the table", patched(good.size() - 3 * 40 + 40, std::string("\xff\x00\x00\x00", 4)), VT_EELF_NOSECTION},
        {"10001 sections", many, VT_EELF_FORMAT},
        {"51 segments", segments, VT_EELF_FORMAT},
    };
    // The unpatched image must open, or the refusals below would prove nothing about the patches.
    elfs_handle *ok = elfs_open(good.data(), 0, 1, good.size());
    ASSERT_NE(ok, nullptr);
    elfs_close(ok, 0);
    for (const auto &c : cases) {
        EXPECT_EQ(elfs_open(c.image.data(), 0, 1, c.image.size()), nullptr) << c.what;
        EXPECT_EQ(last_error(), c.code) << c.what;
    }
    // Opened again because the last case in the loop failed with the same code but the message
    // about segments, and the text checked here is the one about sections.
    elfs_open(many.data(), 0, 1, many.size());
    last_error();
    EXPECT_STREQ(__debug_get_errstr(VT_EELF_FORMAT), "File contains more sections than this library can handle");
}

TEST(Elf, FileSizeLimitsComeBeforeReading)
{
    vt_test::TempInstall tmp;
    std::string small = tmp.path("small"), large = tmp.path("large");
    // One byte less than the 52 that elfs_open requires of a file.
    std::ofstream(small, std::ios::binary) << std::string(51, '\x7f');
    EXPECT_EQ(elfs_open(small.c_str(), 1, 1, 0), nullptr);
    EXPECT_EQ(last_error(), VT_EELF_NOSECTION);
    EXPECT_STREQ(__debug_get_errstr(VT_EELF_NOSECTION), "File is not a valid ELF object");
    { std::ofstream(large, std::ios::binary) << "x"; }
    // truncate extends the file to 60,000,000 bytes without writing them. The size comes from
    // stat, so the refusal happens before the file is opened or a buffer allocated.
    ASSERT_EQ(truncate(large.c_str(), 60 * 1000 * 1000), 0);
    EXPECT_EQ(elfs_open(large.c_str(), 1, 1, 0), nullptr);
    EXPECT_EQ(last_error(), VT_EELF_FORMAT);
    EXPECT_STREQ(__debug_get_errstr(VT_EELF_FORMAT), "File is too large to be processed");
    // Here stat itself fails, which is reported as a system error and not as a bad ELF object.
    EXPECT_EQ(elfs_open((tmp.root() + "/absent").c_str(), 1, 1, 0), nullptr);
    EXPECT_EQ(last_error(), VT_ESYSTEM);
}

TEST(Elf, WriteBackOnlyWhenAsked)
{
    vt_test::TempInstall tmp;
    std::string path = tmp.path("obj");
    std::string image = build_elf(true, {{".data", 1, "abcd"}});
    std::ofstream(path, std::ios::binary) << image;
    for (int write_back : {0, 1}) {
        // A read_only of 0 opens the file for reading and writing, which write-back needs.
        elfs_handle *h = elfs_open(path.c_str(), 1, 0, 0);
        ASSERT_NE(h, nullptr);
        // data points into the handle's own image, so the change is part of what elfs_close may
        // write. The first pass stores A and discards it; the second stores B and writes the image
        // back, so the file ends up with Bbcd.
        elfs_getbn(h, ".data")->data[0] = static_cast<unsigned char>('A' + write_back);
        elfs_close(h, write_back);
    }
    std::ifstream in(path, std::ios::binary);
    std::string back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(back.find("Bbcd"), std::string::npos);
}

TEST(Elf, ReadsTheProjectsOwnBinaries)
{
    std::string lib = std::string(VT_TEST_LIB_DIR) + "/libvtux.so";
    elfs_handle *h = elfs_open(lib.c_str(), 1, 1, 0);
    ASSERT_NE(h, nullptr) << std::hex << last_error();
    EXPECT_EQ(h->elf_class, 2);
    ASSERT_NE(elfs_getbn(h, ".dynamic"), nullptr);
    EXPECT_STREQ(elfs_getbn(h, ".dynamic")->type_name, "DYNAMIC");
    testing::internal::CaptureStdout();
    elfs_dumpdeps(h);
    std::string deps = testing::internal::GetCapturedStdout();
    // puts ends each name with a newline, so including it in the search also checks that the name
    // ends there.
    EXPECT_NE(deps.find("libz.so.1\n"), std::string::npos) << deps;
    EXPECT_NE(deps.find("libc.so.6\n"), std::string::npos) << deps;
    // Checks section-to-segment assignment on a real linked library, where several segments exist
    // and .text must fall within a LOAD one.
    bool text_in_load = false;
    for (elfs_segment **g = h->segments; *g != nullptr; ++g)
        for (uint32_t i = 0; i < (*g)->section_count; ++i)
            text_in_load |= strcmp((*g)->type_name, "LOAD") == 0 && strcmp((*g)->sections[i]->name, ".text") == 0;
    EXPECT_TRUE(text_in_load);
    // Noted before the close, which frees the section records, and asserted later so that a
    // failure does not leave the handle open.
    bool has_version = elfs_getbn(h, ELFS_VERSION_SECTION) != nullptr;
    elfs_close(h, 0);

    // On Linux this path leads to the running test program, a second real binary to parse.
    elfs_handle *self = elfs_open("/proc/self/exe", 1, 1, 0);
    ASSERT_NE(self, nullptr);
    EXPECT_NE(elfs_getbn(self, ".text"), nullptr);
    elfs_close(self, 0);

    ASSERT_TRUE(has_version);
    version_info record = {};
    ASSERT_EQ(ELF_read_vtversion(lib.c_str(), &record), 0) << std::hex << last_error();
    EXPECT_STREQ(record.company, "Vantrel");
    EXPECT_STREQ(record.name, "libvtux");
}

} // namespace
