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
// libclamav cannot unpack is never answered clean.
#include "engines/clamav/tests/clamav_stack.h"

#include "core/base/byte_order.h"

#include <vt_test/archives.h>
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

struct Shape {
    std::string name;
    std::string bytes;
    // Found when archives are opened; else not fully scanned (a member
    // packed with a method libclamav does not unpack).
    bool found = true;
};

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
                const uint32_t opened = shape.found ? 0x1400u : too_deep;
                for (const Asked &asked : {Asked{"as a mail daemon asks", kMailDaemon, opened},
                                           Asked{"as a file daemon asks", kFileDaemon, opened},
                                           Asked{"archives left unopened", kArchivesLeft, too_deep}}) {
                    Scan s(path, 0, asked.common);
                    ASSERT_EQ(VT_OK, s.send());
                    EXPECT_EQ(asked.expected, s.r.result)
                        << std::hex << s.r.result << ": " << shape.name << ", " << wrapper.name << ", " << asked.as;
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
                                 {"7z (control)", sevenzip},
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
                      made_by({"7z", "a", "-bd", "-bso0", "-m0=Deflate", "d.7z", "evil.txt"}, work, "d.7z"), false});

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
    std::vector<Shape> shapes = {{"RAR 4", rar4, false}, {"RAR 5", rar5, false}};
    for (size_t i : {0, 1, 2, 3, 4})
        shapes.push_back({std::string(stubs()[i].name) + " + RAR 4", stubs()[i].bytes + rar4, false});
    // Methods 7-Zip writes that libclamav's 7z reader does not decode.
    for (const char *method : {"Deflate", "BZip2", "Deflate64"}) {
        const std::string name = std::string(method) + ".7z";
        const std::string packed =
            made_by({"7z", "a", "-bd", "-bso0", std::string("-m0=") + method, name, "evil.txt"}, work, name);
        for (size_t i : {0, 2, 3})
            shapes.push_back(
                {std::string(stubs()[i].name) + " + 7z packed with " + method, stubs()[i].bytes + packed, false});
    }
    for (size_t i : {0, 3}) {
        const Stub stub = stubs()[i];
        shapes.push_back({std::string(stub.name) + " + CAB (control)", stub.bytes + cab});
        shapes.push_back({std::string(stub.name) + " + CAB of a method libclamav does not decode",
                          stub.bytes + cab_of_unknown_method(cab), false});
        shapes.push_back({std::string(stub.name) + " + ARJ (control)", stub.bytes + arj});
        shapes.push_back({std::string(stub.name) + " + ARJ of a method libclamav does not decode",
                          stub.bytes + arj_of_unknown_method(arj), false});
    }
    std::vector<Wrapper> wrapped = wrappers();
    wrapped.erase(wrapped.begin() + 1); // the .docx adds nothing a zip does not
    expect_verdicts(shapes, wrapped);
    // Each logged with its reason.
    for (const char *reason : {"RAR archive: libclamav unpacked none of its members",
                               "RAR archive at byte 45: libclamav unpacked none of its members",
                               "skipped member: evil.txt of the 7z inside: libclamav did not scan it",
                               "skipped member: evil.txt of the CAB inside: libclamav did not scan it",
                               "skipped member: evil.txt of the ARJ inside: libclamav did not scan it"})
        EXPECT_TRUE(logged(reason)) << reason << "\n" << log();
}

} // namespace
