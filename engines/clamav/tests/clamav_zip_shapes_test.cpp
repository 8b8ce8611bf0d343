// The engine module over libclamav on zips wherever they sit, in the real
// vtscand (tests/clamav_stack.h): one table of files the test makes, each
// holding the test string only inside compressed data, behind the bytes of
// an image, a document, a program, a launcher or a spanning marker, with
// members whose sizes follow in data descriptors or whose local header and
// directory disagree on the method, written record by record or by the
// writers people use (jar, Python through a stream, Info-ZIP to a pipe, an
// Info-ZIP self-extractor, 7-Zip); each as it is, inside a .docx, inside a
// zip and as a mail attachment; scanned as a mail daemon and as a file
// daemon asks (found) and with archives left unopened (not fully scanned).
// A second table does the same for the archives of other kinds that
// libclamav finds behind other bytes (RAR, 7z, CAB, ARJ): one whose members
// libclamav cannot unpack is never answered clean. A third, for bzip2 layers
// of more than one stream, has a clean twin of each shape that stays clean.
#include "engines/clamav/tests/clamav_stack.h"

#include "core/base/byte_order.h"

#include <vt_test/archives.h>
#include <vt_test/compound_file.h>
#include <vt_test/daemon_process.h>

#include <unistd.h>
#include <zlib.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using namespace clamav_test;

// The bytes a zip is put behind.
struct Stub {
    const char *name;
    std::string bytes;
};

std::vector<Stub> stubs()
{
    const std::string png_header = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x02\0\0\0", 29);
    std::string pe = "MZ" + std::string(58, '\x90');
    vt_test::put_le32(pe += std::string(4, '\0'), 60, 64);
    pe += std::string("PE\0\0", 4) + std::string(200, '\0');
    return {
        {"image", png_header + std::string("\x90wS\xde\0\0\0\0IEND\xae\x42\x60\x82", 16)},
        {"document", "%PDF-1.4\n1 0 obj<<>>endobj\ntrailer<<>>\n%%EOF\n"},
        {"ELF program", std::string("\x7f"
                                    "ELF\x02\x01\x01",
                                    7) +
                            std::string(57, '\0')},
        {"PE program", pe},
        {"launcher", "#!/bin/sh\nexec java -jar \"$0\" \"$@\"\n"},
        {"spanning marker", std::string("PK\x07\x08", 4)},
    };
}

// The member "evil.txt" (the test string ahead of text), after "readme.txt".
std::vector<ArchiveMember> members(const std::string &payload)
{
    return {{"readme.txt", "an ordinary text that comes with the program\n"}, {"evil.txt", payload}};
}

// A zip whose local header says evil.txt is stored, its sizes those of the
// deflated data, where the directory says deflated: readers that follow
// the directory extract the payload, the others its compressed bytes.
std::string stored_here_deflated_there(const std::string &payload)
{
    std::string z = vt_test::zip_records(members(payload));
    const auto *bytes = reinterpret_cast<const unsigned char *>(z.data());
    size_t local = vt::get_le32(bytes + vt_test::zip_directory_entry(z, 1) + 42);
    vt_test::put_le16(z, local + 8, 0);
    vt_test::put_le32(z, local + 22, vt::get_le32(bytes + local + 18));
    return z;
}

// What a tool wrote, or empty (the failure traced) when it did not run.
std::string made_by(const std::vector<std::string> &argv, const std::string &cwd, const std::string &output)
{
    std::vector<std::string> in_folder = {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", cwd};
    in_folder.insert(in_folder.end(), argv.begin(), argv.end());
    vt_test::RunResult r = vt_test::run_program(in_folder, {}, 120000);
    EXPECT_EQ(0, r.status) << argv[0] << ": " << r.err;
    return output.empty() ? r.out : vt_test::TempInstall::read_file(cwd + "/" + output);
}

// A Python program, written as a stream writer writes it: every member
// with a data descriptor.
const char kStreamedZipapp[] = R"(
import sys, zipfile
class Stream:
    def __init__(self, out): self.out = out
    def write(self, b): return self.out.write(b)
    def flush(self): self.out.flush()
with open(sys.argv[1], 'wb') as out, zipfile.ZipFile(Stream(out), 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('__main__.py', 'print("hello")\n')
    z.writestr('evil.txt', open('evil.txt', 'rb').read())
)";

// What a shape is answered when archives are opened (with archives left
// unopened it is always "not fully scanned").
enum class Expect {
    found,
    found_not_whole,   // found, and a part of it was not fully scanned
    not_fully_scanned, // a member packed with a method libclamav does not unpack
    clean,
};

struct Shape {
    std::string name;
    std::string bytes;
    Expect expected = Expect::found;
};

// True when the scan reported the test string by its name.
bool names_the_test_string(const Scan &s)
{
    for (libscan_object **o = s.r.objects; o != nullptr && *o != nullptr; o++)
        if ((*o)->malware_name != nullptr && kStringThreat == (*o)->malware_name)
            return true;
    return false;
}

// What a test wraps each shape in.
struct Wrapper {
    const char *name;
    std::function<std::string(const std::string &)> wrap;
};

std::vector<Wrapper> wrappers()
{
    return {
        {"as it is", [](const std::string &b) { return b; }},
        {"in a .docx",
         [](const std::string &b) {
             return vt_test::zip_records({kDocxCover[0], kDocxCover[1], {"word/media/attachment.bin", b}});
         }},
        {"in a zip",
         [](const std::string &b) {
             return vt_test::zip_records({{"inner.bin", b}});
         }},
        {"as a mail attachment", [](const std::string &b) { return mail_with(b); }},
    };
}

class ClamavZipShapes : public ClamavEngine {
protected:
    // Scans each shape in each wrapper as a mail daemon and as a file daemon
    // asks (found, or not fully scanned where the shape says so) and with
    // archives left unopened (not fully scanned).
    void expect_verdicts(const std::vector<Shape> &shapes, const std::vector<Wrapper> &wrapped)
    {
        const uint32_t too_deep = LIBSCAN_R_IGNORED | LIBSCAN_R_TOO_DEEP;
        int n = 0;
        for (const Shape &shape : shapes) {
            SCOPED_TRACE(shape.name);
            ASSERT_FALSE(shape.bytes.empty());
            for (const Wrapper &wrapper : wrapped) {
                SCOPED_TRACE(wrapper.name);
                std::string bytes = wrapper.wrap(shape.bytes);
                ASSERT_EQ(std::string::npos, bytes.find(test_virus().substr(0, 20))) << "the test string shows raw";
                std::string path = file("shape" + std::to_string(n++), bytes);
                struct Asked {
                    const char *as;
                    uint32_t common;
                    uint32_t expected;
                };
                const uint32_t opened = shape.expected == Expect::found             ? 0x1400u
                                        : shape.expected == Expect::found_not_whole ? 0x1400u | too_deep
                                        : shape.expected == Expect::clean           ? LIBSCAN_R_CLEAN
                                                                                    : too_deep;
                for (const Asked &asked : {Asked{"as a mail daemon asks", kMailDaemon, opened},
                                           Asked{"as a file daemon asks", kFileDaemon, opened},
                                           Asked{"archives left unopened", kArchivesLeft, too_deep}}) {
                    Scan s(path, 0, asked.common);
                    ASSERT_EQ(VT_OK, s.send());
                    EXPECT_EQ(asked.expected, s.r.result)
                        << std::hex << s.r.result << ": " << shape.name << ", " << wrapper.name << ", " << asked.as;
                    // A detection names its threat.
                    if ((asked.expected & LIBSCAN_R_INFECTED) != 0)
                        EXPECT_TRUE(names_the_test_string(s)) << shape.name << ", " << wrapper.name << ", " << asked.as;
                }
            }
        }
    }
};

TEST_F(ClamavZipShapes, ZipsWhereverTheySitAreFoundOrNotFullyScannedNeverClean)
{
    for (const char *tool : {"/usr/bin/python3", "/usr/bin/zip", "/usr/bin/unzipsfx", "/usr/bin/7z"})
        if (access(tool, X_OK) != 0)
            GTEST_SKIP() << tool << " is not installed (scripts/install-deps installs it)";
    write_database("", "*");
    start();
    const std::string payload = text_after_test_virus();
    const std::string work = inst.path("work");
    inst.write_file("work/evil.txt", payload);

    const std::string plain = vt_test::zip_records(members(payload));
    const std::string described = vt_test::zip_records(members(payload), {.descriptors = true});
    const std::string sevenzip = made_by({"7z", "a", "-bd", "-bso0", "evil.7z", "evil.txt"}, work, "evil.7z");
    std::vector<Shape> shapes = {{"plain zip (control)", plain},
                                 {"7z (control)", sevenzip, Expect::found},
                                 {"zip stored here, deflated there", stored_here_deflated_there(payload)}};
    for (const Stub &stub : stubs()) {
        shapes.push_back({std::string(stub.name) + " + plain zip", stub.bytes + plain});
        shapes.push_back({std::string(stub.name) + " + zip with descriptors", stub.bytes + described});
        shapes.push_back({std::string(stub.name) + " + zip stored here, deflated there",
                          stub.bytes + stored_here_deflated_there(payload)});
    }
    const std::string launcher = stubs()[4].bytes;
    const std::string fixtures = std::string(VT_TEST_SOURCE_DIR) + "/tests/fixtures/";
    shapes.push_back({"launcher + jar", launcher + vt_test::TempInstall::read_file(fixtures + "archive-infected.jar")});
    inst.write_file("work/streamed.py", kStreamedZipapp);
    shapes.push_back({"launcher + Python zipapp written through a stream",
                      launcher + made_by({"python3", "streamed.py", "app.pyz"}, work, "app.pyz")});
    shapes.push_back(
        {"launcher + Info-ZIP zip written to a pipe", launcher + made_by({"zip", "-q", "-", "evil.txt"}, work, "")});
    made_by({"zip", "-q", "sfx.zip", "evil.txt"}, work, "sfx.zip");
    inst.write_file("work/sfx", vt_test::TempInstall::read_file("/usr/bin/unzipsfx") +
                                    vt_test::TempInstall::read_file(work + "/sfx.zip"));
    shapes.push_back({"Info-ZIP self-extractor", made_by({"zip", "-q", "-A", "sfx"}, work, "sfx")});
    for (size_t i : {0, 1, 2, 3})
        shapes.push_back({std::string(stubs()[i].name) + " + 7z", stubs()[i].bytes + sevenzip});
    shapes.push_back({"7z packed with Deflate",
                      made_by({"7z", "a", "-bd", "-bso0", "-m0=Deflate", "d.7z", "evil.txt"}, work, "d.7z"),
                      Expect::not_fully_scanned});

    expect_verdicts(shapes, wrappers());
}

// A CAB whose one folder says it is packed with a method no reader here
// decodes (its type word, past the 36 bytes of the header and the folder's
// data offset and block count): libclamav names the member, enters none.
std::string cab_of_unknown_method(std::string cab)
{
    vt_test::put_le16(cab, 36 + 6, 0x0f);
    return cab;
}

// An ARJ whose file header says the same (its method byte), its header's
// CRC-32 made anew.
std::string arj_of_unknown_method(std::string arj)
{
    const size_t header = arj.find("\x60\xea", 2);
    if (header == std::string::npos || header + 10 > arj.size())
        return "";
    const auto *bytes = reinterpret_cast<const unsigned char *>(arj.data());
    const size_t size = vt::get_le16(bytes + header + 2);
    if (header + 8 + size > arj.size())
        return "";
    arj[header + 9] = 7;
    vt_test::put_le32(arj, header + 4 + size,
                      static_cast<uint32_t>(
                          crc32(0, reinterpret_cast<const Bytef *>(arj.data() + header + 4), static_cast<uInt>(size))));
    return arj;
}

TEST_F(ClamavZipShapes, ArchivesLibclamavCannotUnpackAreNotFullyScannedWhereverTheySit)
{
    for (const char *tool : {"/usr/bin/7z", "/usr/bin/gcab", "/usr/bin/arj"})
        if (access(tool, X_OK) != 0)
            GTEST_SKIP() << tool << " is not installed (scripts/install-deps installs it)";
    write_database("", "*");
    start();
    const std::string work = inst.path("work");
    inst.write_file("work/evil.txt", text_after_test_virus());
    // The marks libclamav types as RAR: RAR 4 and RAR 5 archives. It has
    // no unpacker for them here; it types the first behind other bytes too.
    const std::string rar4 = std::string("Rar!\x1a\x07\x00", 7) + std::string(64, '\0');
    const std::string rar5 = std::string("Rar!\x1a\x07\x01\x00", 8) + std::string(64, '\0');
    const std::string cab = made_by({"gcab", "-c", "-z", "evil.cab", "evil.txt"}, work, "evil.cab");
    const std::string arj = made_by({"arj", "a", "-m1", "-y", "evil.arj", "evil.txt"}, work, "evil.arj");
    const Expect partial = Expect::not_fully_scanned;
    std::vector<Shape> shapes = {{"RAR 4", rar4, partial}, {"RAR 5", rar5, partial}};
    for (size_t i : {0, 1, 2, 3, 4})
        shapes.push_back({std::string(stubs()[i].name) + " + RAR 4", stubs()[i].bytes + rar4, partial});
    // Methods 7-Zip writes that libclamav's 7z reader does not decode.
    for (const char *method : {"Deflate", "BZip2", "Deflate64"}) {
        const std::string name = std::string(method) + ".7z";
        const std::string packed =
            made_by({"7z", "a", "-bd", "-bso0", std::string("-m0=") + method, name, "evil.txt"}, work, name);
        for (size_t i : {0, 2, 3})
            shapes.push_back(
                {std::string(stubs()[i].name) + " + 7z packed with " + method, stubs()[i].bytes + packed, partial});
    }
    for (size_t i : {0, 3}) {
        const Stub stub = stubs()[i];
        shapes.push_back({std::string(stub.name) + " + CAB (control)", stub.bytes + cab});
        shapes.push_back({std::string(stub.name) + " + CAB of a method libclamav does not decode",
                          stub.bytes + cab_of_unknown_method(cab), partial});
        shapes.push_back({std::string(stub.name) + " + ARJ (control)", stub.bytes + arj});
        shapes.push_back({std::string(stub.name) + " + ARJ of a method libclamav does not decode",
                          stub.bytes + arj_of_unknown_method(arj), partial});
    }
    std::vector<Wrapper> wrapped = wrappers();
    wrapped.erase(wrapped.begin() + 1); // the .docx adds nothing a zip does not
    expect_verdicts(shapes, wrapped);
    // Each logged with its reason.
    for (const char *reason : {"RAR archive: libclamav unpacked none of its members",
                               "RAR archive at byte 45: libclamav unpacked none of its members",
                               "skipped member: evil.txt of the 7z inside: libclamav did not scan it, and the engine "
                               "reads again members of zips only",
                               "skipped member: evil.txt of the CAB inside: libclamav did not scan it, and the engine "
                               "reads again members of zips only",
                               "skipped member: evil.txt of the ARJ inside: libclamav did not scan it, and the engine "
                               "reads again members of zips only"})
        EXPECT_TRUE(logged(reason)) << reason << "\n" << log();
}

// The zip with member n stating an unpacked size of 3 bytes in its
// directory entry and in its data descriptor, or in its local header where
// it has none: libclamav scans nothing that small.
std::string understated(std::string z, int n)
{
    const auto *bytes = reinterpret_cast<const unsigned char *>(z.data());
    const size_t entry = vt_test::zip_directory_entry(z, n);
    const size_t local = vt::get_le32(bytes + entry + 42);
    vt_test::put_le32(z, entry + 24, 3);
    if ((vt::get_le16(bytes + local + 6) & 0x0008) == 0) {
        vt_test::put_le32(z, local + 22, 3);
        return z;
    }
    // The descriptor, with its signature: CRC-32, packed size, unpacked size.
    const size_t data = local + 30 + vt::get_le16(bytes + local + 26) + vt::get_le16(bytes + local + 28);
    vt_test::put_le32(z, data + vt::get_le32(bytes + entry + 20) + 12, 3);
    return z;
}

// A Python writer of zips: the method (stored, deflated, bzip2 or lzma),
// "stream" to write through a stream (every member with a data descriptor)
// or "file", the output, then pairs of a member's name and the file it holds.
const char kPythonZip[] = R"(
import sys, zipfile
method = {'stored': zipfile.ZIP_STORED, 'deflated': zipfile.ZIP_DEFLATED,
          'bzip2': zipfile.ZIP_BZIP2, 'lzma': zipfile.ZIP_LZMA}[sys.argv[1]]
class Stream:
    def __init__(self, out): self.out = out
    def write(self, b): return self.out.write(b)
    def flush(self): self.out.flush()
with open(sys.argv[3], 'wb') as out:
    with zipfile.ZipFile(Stream(out) if sys.argv[2] == 'stream' else out, 'w', method) as z:
        for name, path in zip(sys.argv[4::2], sys.argv[5::2]):
            z.write(path, name, compress_type=zipfile.ZIP_STORED if name == 'mimetype' else method)
)";

// Text that deflates little: letters from a fixed sequence.
std::string text_of_letters(size_t size)
{
    std::string text;
    uint32_t x = 12345;
    while (text.size() < size) {
        x = x * 1103515245u + 12345u;
        text.push_back(text.size() % 64 == 63 ? '\n' : static_cast<char>('a' + (x >> 16) % 26));
    }
    return text;
}

// A compound document (as a word processor writes one that embeds a
// package) whose "Package" stream holds `package`, beside the document's
// own text.
std::string compound_document(const std::string &package, vt_test::SectorLayout layout)
{
    std::string text;
    for (int i = 0; text.size() < 6000; i++)
        text += "paragraph " + std::to_string(i) + " of the document's own text\n";
    return vt_test::compound_file({{"WordDocument", text}, {"Package", package}}, layout);
}

// What a file says of itself decides nothing: members whose records state
// 3 bytes while their streams hold the payload; zips libclamav passes over
// (ZIP64 fields only in the directory, a bzip2 zip written to a stream
// behind an image); a local header alone saying "encrypted"; compound
// documents whose package's sectors lie out of order (found, and clean ones
// clean); and a part the engine cannot read in front of the test string,
// which is found and named all the same.
TEST_F(ClamavZipShapes, WhatAFileSaysOfItselfDecidesNothing)
{
    for (const char *tool : {"/usr/bin/python3", "/usr/bin/7z"})
        if (access(tool, X_OK) != 0)
            GTEST_SKIP() << tool << " is not installed (scripts/install-deps installs it)";
    write_database("", "*");
    start();
    const std::string payload = text_after_test_virus();
    const std::string work = inst.path("work");
    inst.write_file("work/evil.txt", payload);
    inst.write_file("work/readme.txt", members(payload)[0].content);
    inst.write_file("work/zip.py", kPythonZip);
    auto python_zip = [&](const char *method, const char *how, const std::vector<std::string> &named) {
        std::vector<std::string> argv = {"python3", "zip.py", method, how, "out.zip"};
        argv.insert(argv.end(), named.begin(), named.end());
        return made_by(argv, work, "out.zip");
    };
    const std::vector<std::string> two = {"readme.txt", "readme.txt", "evil.txt", "evil.txt"};
    std::vector<Shape> shapes;
    for (const char *method : {"bzip2", "lzma"})
        for (const char *how : {"file", "stream"})
            shapes.push_back({std::string(method) + " member stating 3 bytes, " +
                                  (std::string(how) == "file" ? "in its local header" : "in a descriptor"),
                              understated(python_zip(method, how, two), 1)});
    shapes.push_back({"bzip2 zip written to a stream", python_zip("bzip2", "stream", two)});
    shapes.push_back(
        {"ZIP64 sizes only in the directory, a descriptor",
         vt_test::zip_with_zip64_entry(vt_test::zip_records(members(payload), {.descriptors = true}), 1, true, false)});
    shapes.push_back({"ZIP64 offset in the directory",
                      vt_test::zip_with_zip64_entry(vt_test::zip_records(members(payload)), 1, false, true)});
    inst.write_file("work/mimetype", "application/epub+zip");
    inst.write_file("work/container.xml", "<?xml version=\"1.0\"?><container version=\"1.0\"><rootfiles>"
                                          "<rootfile full-path=\"evil.txt\"/></rootfiles></container>");
    shapes.push_back({"EPUB, ZIP64 sizes only in the directory, descriptors",
                      vt_test::zip_with_zip64_entry(python_zip("deflated", "stream",
                                                               {"mimetype", "mimetype", "META-INF/container.xml",
                                                                "container.xml", "evil.txt", "evil.txt"}),
                                                    2, true, false)});
    {
        std::string z = vt_test::zip_records(members(payload));
        const size_t entry = vt_test::zip_directory_entry(z, 1);
        vt_test::put_le16(z, vt::get_le32(reinterpret_cast<const unsigned char *>(z.data()) + entry + 42) + 6, 1);
        shapes.push_back({"encryption flag in the local header alone", z});
    }
    const std::string readme = text_of_letters(8192);
    const std::string clean_package = vt_test::zip_records({{"readme.txt", readme}, {"notes.txt", "a note\n"}});
    const std::string infected_package = vt_test::zip_records({{"readme.txt", readme}, {"evil.txt", payload}});
    for (auto [layout, name] : {std::pair{vt_test::SectorLayout::contiguous, "contiguous (control)"},
                                {vt_test::SectorLayout::interleaved, "interleaved"},
                                {vt_test::SectorLayout::reversed, "reversed"}}) {
        shapes.push_back(
            {std::string("compound document, sectors ") + name, compound_document(infected_package, layout)});
        shapes.push_back({std::string("clean compound document, sectors ") + name,
                          compound_document(clean_package, layout), Expect::clean});
    }
    // A part the engine cannot read whole, in front of the test string.
    const std::string image = stubs()[0].bytes;
    const std::string deflate_7z =
        made_by({"7z", "a", "-bd", "-bso0", "-m0=Deflate", "d.7z", "readme.txt"}, work, "d.7z");
    std::string unknown_method = vt_test::zip_records({{"readme.txt", members(payload)[0].content}});
    vt_test::put_le16(unknown_method, 8, 99);
    vt_test::put_le16(unknown_method, vt_test::zip_directory_entry(unknown_method, 0) + 10, 99);
    const std::string rar4 = std::string("Rar!\x1a\x07\x00", 7) + std::string(64, '\0');
    struct Front {
        const char *name;
        std::string bytes;
        Expect expected;
    };
    const Front fronts[] = {
        {"a RAR", rar4, Expect::found_not_whole},
        {"a 7z packed with Deflate", deflate_7z, Expect::found_not_whole},
        {"a zip of a method no reader here decodes", unknown_method, Expect::found_not_whole},
        {"a clean compound document, sectors interleaved",
         compound_document(clean_package, vt_test::SectorLayout::interleaved), Expect::found},
        {"an image + a bzip2 zip written to a stream",
         image + python_zip("bzip2", "stream", {"readme.txt", "readme.txt"}), Expect::found},
    };
    for (const Front &front : fronts)
        shapes.push_back({std::string(front.name) + " in front of the test string",
                          vt_test::zip_records({{"first.bin", front.bytes}, {"evil.txt", payload}}), front.expected});
    const std::vector<Wrapper> wrapped = {
        wrappers()[0],
        {"behind an image", [&](const std::string &b) { return image + b; }},
        wrappers()[2],
        wrappers()[3],
    };
    // Behind an image a compound document is no document: it is read as
    // every reader reads those bytes, not reassembled. A zip that holds one
    // in front of the test string stays a zip there.
    std::vector<Shape> documents, others;
    for (Shape &shape : shapes) {
        const bool document = shape.name.rfind("compound document, sectors", 0) == 0 ||
                              shape.name.rfind("clean compound document, sectors", 0) == 0;
        (document ? documents : others).push_back(std::move(shape));
    }
    expect_verdicts(others, wrapped);
    expect_verdicts(documents, {wrappers()[0], wrappers()[2], wrappers()[3]});
}

} // namespace

// bzip2 layers of more than one stream, as `cat a.bz2 b.bz2` makes them and
// parallel writers do, one stream for each block of 900 kB: every stream is
// read, as bzcat reads them, and what they give together scanned as one
// file; a stream that cannot be read makes the answer "not fully scanned".
TEST_F(ClamavZipShapes, EveryStreamOfABzip2LayerIsRead)
{
    write_database("", "*");
    start();
    const std::string payload = text_after_test_virus();
    std::string harmless, other;
    for (int i = 0; harmless.size() < 4000; i++) {
        harmless += "line " + std::to_string(i) + " of a harmless text\n";
        other += "line " + std::to_string(i) + " of another harmless text\n";
    }
    // 1.2 MB that does not compress, as a picture's.
    std::string noise;
    for (uint32_t x = 7; noise.size() < 1200000;)
        noise.push_back(static_cast<char>((x = x * 1103515245u + 12345u) >> 24));
    // The data packed in streams of `block` bytes each, end to end.
    auto streams = [](const std::string &data, size_t block) {
        std::string packed;
        for (size_t at = 0; at < data.size(); at += block)
            packed += vt_test::bzip2_compressed(data.substr(at, block));
        return packed;
    };
    constexpr size_t kParallelBlock = 900000;
    const std::string tar = vt_test::tar_archive({{"big.bin", noise}, {"evil.com", payload}});
    const std::string clean_tar = vt_test::tar_archive({{"big.bin", noise}, {"notes.txt", harmless}});
    const std::string evil = vt_test::bzip2_compressed(payload);
    const std::vector<Shape> shapes = {
        {"a tar in one stream (control)", vt_test::bzip2_compressed(tar)},
        {"two files end to end", vt_test::bzip2_compressed(harmless) + evil},
        {"two clean files end to end", vt_test::bzip2_compressed(harmless) + vt_test::bzip2_compressed(other),
         Expect::clean},
        {"a tar in 900 kB streams", streams(tar, kParallelBlock)},
        {"a clean tar in 900 kB streams", streams(clean_tar, kParallelBlock), Expect::clean},
        {"a second stream cut short", vt_test::bzip2_compressed(harmless) + evil.substr(0, evil.size() / 2),
         Expect::not_fully_scanned},
    };
    expect_verdicts(shapes, wrappers());
    EXPECT_TRUE(logged("was not fully scanned: skipped member: a bzip2 stream cannot be read (libbz2: stream 2 at byte"))
        << log();
}
