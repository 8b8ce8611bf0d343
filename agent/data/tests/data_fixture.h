// Shared by the agent data tests: a temporary installation that the data
// paths point into, byte helpers for hand-built vectors, and reading back
// what an event file holds.
#pragma once

#include "agent/data/event_pack.h"
#include "agent/data/file_event.h"
#include "agent-framework/config/file_ut.h"

#include <vt_test/temp_install.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace agentdata_test {

using Bytes = std::vector<unsigned char>;

void Put32(Bytes &b, size_t at, uint32_t v);
uint32_t Get32(const Bytes &b, size_t at);
void PutText(Bytes &b, size_t at, const std::string &text);
Bytes ReadBytes(const std::string &path);
std::string ReadText(const std::string &path);
void WriteBytes(const std::string &path, const Bytes &bytes);
std::wstring W(const std::string &text);
std::string N(const std::wstring &text);
long long SizeOf(const std::string &path);

// One record as read back from a file.
struct ReadRecord {
    EVENT_RECORD_HEADER header;
    std::string guid;
    std::string data;
    std::vector<std::pair<std::string, std::string>> attachments; // name, bytes
};
// Every whole record of a sequential file (version word checked).
std::vector<ReadRecord> ReadSequentialFile(const std::string &path);
// Every entry of a pack file of either version, through ReadNext and
// ExtractAttachment.
std::vector<ReadRecord> ReadPack(const std::string &path);
// The records of one of the agent's event files, read by its name: a pack
// ("events2...") or a sequential file ("events_..."); none for another name.
std::vector<ReadRecord> ReadEventFile(const std::string &path);
// The XML document among an event's attachments (name, bytes), taken out
// of its packed container when the event was zipped; `scratch` is a folder
// path for the extraction, made and removed. Empty when there is none.
std::string EventDocument(const std::vector<std::pair<std::string, std::string>> &attachments,
                          const std::string &scratch);

// A temporary installation with the data paths of the agent pointing into
// it ("<root>/" + "/var/vtem/agentdata/") and a UTF-8 locale.
class DataTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::string Root() const { return install_->root(); }
    // The event folder of kServerKey.
    std::string EventDir() const;
    std::string DataDir() const;
    // Writes a file below the installation and gives its path.
    std::string File(const std::string &relative, const std::string &content) const;

    static constexpr const wchar_t *kServerKey = L"localhost";

    std::unique_ptr<vt_test::TempInstall> install_;
};

// An event with the given key fields; texts as given.
std::unique_ptr<CFileEvent> MakeEvent(uint32_t code, uint32_t subcode, uint32_t flags, const std::string &guid,
                                      const std::string &date = "2024-01-01 10:00:00",
                                      const std::string &data = "");

} // namespace agentdata_test
