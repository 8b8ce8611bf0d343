/*
 * Gives the data tests a throwaway installation to work in and turns event files back into plain
 * records they can compare. A sequential file is walked by one offset that the record and
 * attachment reads move along, a pack by its own read position; both readers extract attachments
 * into a fresh folder under /tmp, load the bytes and remove the folder. The agent's paths are
 * static state that SetUp points into the installation, so paths built from them hold only after
 * it has run.
 */
#include "agent/data/tests/data_fixture.h"

#include "agent/data/data_folders.h"
#include "agent/data/pack_data_file.h"
#include "core/base/byte_order.h"

#include <agentfw/portability.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <cstring>
#include <fstream>
#include <iterator>

namespace agentdata_test {

// Writes four bytes, low byte first, whatever the host's order: 1 becomes 01 00 00 00. There is no
// bounds check, so `at` + 4 must lie within `b`.
void Put32(Bytes &b, size_t at, uint32_t v)
{
    vt::put_le32(b.data() + at, v);
}

uint32_t Get32(const Bytes &b, size_t at)
{
    return vt::get_le32(b.data() + at);
}

void PutText(Bytes &b, size_t at, const std::string &text)
{
    std::copy(text.begin(), text.end(), b.begin() + static_cast<long>(at));
}

// A missing file and an empty one both give no bytes; SizeOf tells them apart, with -1 against 0.
Bytes ReadBytes(const std::string &path)
{
    Bytes out;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return out;
    struct stat st;
    if (fstat(fileno(f), &st) == 0) {
        out.resize(static_cast<size_t>(st.st_size));
        // The second resize cuts the buffer to what fread delivered, so a short read leaves no
        // zero padding at the end.
        out.resize(fread(out.data(), 1, out.size(), f));
    }
    fclose(f);
    return out;
}

std::string ReadText(const std::string &path)
{
    Bytes b = ReadBytes(path);
    return std::string(b.begin(), b.end());
}

void WriteBytes(const std::string &path, const Bytes &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::wstring W(const std::string &text)
{
    std::wstring out;
    Utf8ToWide(out, text.data(), text.size());
    return out;
}

std::string N(const std::wstring &text)
{
    std::string out;
    WideToUtf8(out, text.data(), text.size());
    return out;
}

long long SizeOf(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

namespace {

// Files are named by index, so two attachments of one event with the same stored name cannot
// collide. The next event uses the same names again, which is why the bytes are loaded straight
// after each extraction.
std::string Attachment(const std::string &dir, int n)
{
    return dir + "/att" + std::to_string(n);
}

} // namespace

std::vector<ReadRecord> ReadSequentialFile(const std::string &path)
{
    std::vector<ReadRecord> out;
    CDataFile file;
    // A file with no bytes has no version word yet and counts as holding no records, so the
    // version check below must not see it.
    if (!file.Open(path, O_RDONLY) || file.Size() == 0)
        return out;
    uint32_t version = 0;
    // EXPECT and not ASSERT, because gtest's ASSERT macros need a function that returns void.
    EXPECT_TRUE(CFileEvent::ReadVersion(file, version));
    EXPECT_EQ(1u, version);
    // The first record follows the four-byte version word.
    off_t at = 4;
    off_t size = file.Size();
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/vt-att-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    while (at < size) {
        CFileEvent event;
        unsigned char raw[kRecordHeaderSize];
        EVENT_RECORD_HEADER h;
        // The raw header is read while `at` still marks the start of the record. ReadFromFile then
        // moves `at` on, and the attachment reads below continue from there, so the order of these
        // calls matters.
        if (!file.ReadAt(at, raw, sizeof raw) || !DecodeRecordHeader(raw, h) ||
            !CFileEvent::ReadFromFile(&event, file, at))
            break;
        ReadRecord r{h, N(event.m_szEventGuid), std::string(), {}};
        if (event.m_pData)
            r.data.assign(reinterpret_cast<const char *>(event.m_pData.get()), event.m_uDataSize);
        bool whole = true;
        for (uint32_t i = 0; whole && i < h.attachmentCount; ++i) {
            EVENT_ATTACHMENT_HEADER a;
            std::string target = Attachment(dir, static_cast<int>(i));
            // The header has to come first: it supplies the byte count for the extraction and
            // leaves `at` at the content.
            whole = CFileEvent::ReadAttachmentHeader(file, at, a, false) &&
                    CFileEvent::ExtractAttachmentBytes(file, at, a.fileSize, W(target).c_str());
            if (whole)
                r.attachments.emplace_back(a.name, ReadText(target));
        }
        if (!whole)
            break; // a record cut short is not a record
        out.push_back(r);
    }
    vt_test::remove_tree(dir);
    return out;
}

std::vector<ReadRecord> ReadPack(const std::string &path)
{
    std::vector<ReadRecord> out;
    CEventPackFile pack;
    if (!pack.OpenExisting(W(path).c_str()))
        return out;
    char tmpl[] = "/tmp/vt-att-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    while (!pack.AtEnd()) {
        CFileEvent event;
        if (!pack.ReadNext(&event, true))
            break;
        // A pack hands out events, not raw headers, so the header is rebuilt from the event's
        // fields and callers can treat records from both kinds of file alike.
        ReadRecord r;
        NarrowField(r.header.eventGuid, sizeof r.header.eventGuid, event.m_szEventGuid, 36);
        NarrowField(r.header.sourceId, sizeof r.header.sourceId, event.m_szSourceId, 36);
        NarrowField(r.header.objectGuid, sizeof r.header.objectGuid, event.m_szObjectGuid, 36);
        NarrowField(r.header.hardwareId, sizeof r.header.hardwareId, event.m_szHardwareId, 36);
        NarrowField(r.header.title, sizeof r.header.title, event.m_szTitle, 32);
        NarrowField(r.header.text, sizeof r.header.text, event.m_szText, 255);
        NarrowField(r.header.dateTime, sizeof r.header.dateTime, event.m_szDateTime, 32);
        r.header.code = event.m_uCode;
        r.header.subcode = event.m_uSubcode;
        r.header.result = event.m_uResult;
        r.header.flags = event.m_uFlags;
        r.header.dataSize = event.m_uDataSize;
        r.header.attachmentCount = static_cast<uint32_t>(event.m_nAttachmentCount);
        r.guid = N(event.m_szEventGuid);
        if (event.m_pData)
            r.data.assign(reinterpret_cast<const char *>(event.m_pData.get()), event.m_uDataSize);
        // A failure here ends only the attachment loop: the record is kept with the attachments
        // read so far, whereas ReadSequentialFile drops a record that is not whole.
        for (int i = 0; i < event.m_nAttachmentCount; ++i) {
            std::wstring name;
            uint32_t size = 0;
            // Name and size are peeked before the extraction, and the size is then checked against
            // the bytes that arrive.
            if (!pack.PeekAttachment(name, size))
                break;
            std::string target = Attachment(dir, i);
            if (!pack.ExtractAttachment(W(target).c_str()))
                break;
            Bytes content = ReadBytes(target);
            EXPECT_EQ(size, content.size());
            r.attachments.emplace_back(N(name), std::string(content.begin(), content.end()));
        }
        out.push_back(r);
    }
    vt_test::remove_tree(dir);
    return out;
}

std::vector<ReadRecord> ReadEventFile(const std::string &path)
{
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so a bare name is taken whole.
    std::string name = path.substr(path.rfind('/') + 1);
    // rfind with position 0 is a prefix test: "events2_cache.dat" goes to ReadPack,
    // "events_0000.dat" to ReadSequentialFile.
    if (name.rfind("events2", 0) == 0)
        return ReadPack(path);
    if (name.rfind("events_", 0) == 0)
        return ReadSequentialFile(path);
    return {};
}

void DataTest::SetUp()
{
    setlocale(LC_ALL, "C.UTF-8");
    install_ = std::make_unique<vt_test::TempInstall>();
    // The folder getters below build on both the base path and the relative path, so these are set
    // before the first getter is called.
    CFileUt::SetBasePath(W(install_->root()).c_str());
    wcscpy(CFileUt::m_szDataRelPath, L"/var/vtem/agentdata/");
    wcscpy(szInstallPath, W(install_->root()).c_str());
    std::wstring events = CAgentDataFolders::EventDir(kServerKey);
    ASSERT_FALSE(events.empty());
    CFileUt::MakeDirectoryTree(events.c_str(), false);
    CFileUt::MakeDirectoryTree(CAgentDataFolders::TempDir().c_str(), false);
    // This is static as well, so each test points it into its own installation again.
    wcscpy(CFileEvent::m_szZipFile, CAgentDataFolders::TempFilePath(L"eventatt_zip").c_str());
}

// The static paths keep their old values here; the next SetUp overwrites them.
void DataTest::TearDown()
{
    install_.reset();
}

std::string DataTest::EventDir() const
{
    return N(CAgentDataFolders::EventDir(kServerKey));
}

std::string DataTest::DataDir() const
{
    std::wstring out;
    return N(CFileUt::DataDirPath(out));
}

std::string DataTest::File(const std::string &relative, const std::string &content) const
{
    install_->write_file(relative, content);
    return install_->path(relative);
}

// Source, object, hardware, title and text are fixed, so two events differ only in what the caller
// passes.
std::unique_ptr<CFileEvent> MakeEvent(uint32_t code, uint32_t subcode, uint32_t flags, const std::string &guid,
                                      const std::string &date, const std::string &data)
{
    auto e = std::make_unique<CFileEvent>(false);
    e->m_szEventGuid = W(guid);
    e->m_szSourceId = L"52207b42-415b-49a8-a8fc-b5b7f8407c67";
    e->m_szObjectGuid = L"obj";
    e->m_szHardwareId = L"00000000-0000-0000-0000-0a0b0c0d0e0f";
    e->m_szTitle = L"title";
    e->m_szText = L"text";
    e->m_uCode = code;
    e->m_uSubcode = subcode;
    e->m_uFlags = flags;
    e->m_szDateTime = W(date);
    e->SetData(static_cast<uint32_t>(data.size()), data.data());
    return e;
}

std::string EventDocument(const std::vector<std::pair<std::string, std::string>> &attachments,
                          const std::string &scratch)
{
    std::string document;
    for (const auto &a : attachments) {
        // The length test keeps compare in range and demands a name before the ending: "a.xml"
        // passes, ".xml" alone does not. When several attachments qualify, the last one wins.
        if (a.first.size() > 4 && a.first.compare(a.first.size() - 4, 4, ".xml") == 0) {
            document = a.second;
            continue;
        }
        vt_test::remove_tree(scratch);
        mkdir(scratch.c_str(), 0700);
        // The temporary stream closes at the end of this statement, so the container is fully
        // written before it is opened for extraction. It lies beside the scratch folder, not in
        // it, and the listing below does not meet it.
        std::ofstream(scratch + ".pack", std::ios::binary) << a.second;
        int count = 0;
        // The loop runs at most once; it only scopes `d` and skips the body when opendir fails.
        if (ExtractPackDataFile(count, W(scratch + ".pack").c_str(), W(scratch).c_str(), true))
            for (DIR *d = opendir(scratch.c_str()); d != nullptr; d = nullptr) {
                while (dirent *e = readdir(d)) {
                    std::string name = e->d_name;
                    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".xml") == 0)
                        document = vt_test::TempInstall::read_file(scratch + "/" + name);
                }
                closedir(d);
            }
        vt_test::remove_tree(scratch);
        unlink((scratch + ".pack").c_str());
    }
    return document;
}

} // namespace agentdata_test
