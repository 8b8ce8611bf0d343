// Reads arbitrary bytes as a sequential event file: every record and
// attachment through the readers, the whole-record walk, an append after
// the tail check, and the copy of its records into another file.
#include "fuzz/agent_data_fuzz.h"

#include "agent/data/file_event.h"

#include <fcntl.h>
#include <unistd.h>

// Reads the input file first and writes to it after. One offset passes from the record reader to
// the attachment readers and back, until a read fails, the file ends or 1000 records are through.
// The appends come once that file object is out of scope.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string path = AgentFuzzInput("events_0000.dat", data, size);
    std::wstring attachment = AgentFuzzWide(AgentFuzzDir() + "/attachment");
    {
        CDataFile file;
        if (!file.Open(path, O_RDONLY))
            return 0;
        uint32_t version = 0;
        CFileEvent::ReadVersion(file, version);
        bool damaged = false;
        SequentialWholeEnd(file, 0, file.Size(), damaged);
        // A file of four bytes or fewer has no record to walk.
        off_t at = 4;
        for (int records = 0; records < 1000 && at < file.Size(); ++records) {
            CFileEvent event;
            if (!CFileEvent::ReadFromFile(&event, file, at))
                break;
            bool ok = true;
            // The count comes from the input, hence the cap; a failed attachment also ends the
            // record walk.
            for (int i = 0; ok && i < event.m_nAttachmentCount && i < 1000; ++i) {
                EVENT_ATTACHMENT_HEADER header;
                // The header is read first because its fileSize sets how much is extracted.
                ok = CFileEvent::ReadAttachmentHeader(file, at, header, false) &&
                     CFileEvent::AttachmentName(header).size() <= 32 &&
                     CFileEvent::ExtractAttachmentBytes(file, at, header.fileSize, attachment.c_str());
            }
            if (!ok)
                break;
        }
    }
    std::wstring target = AgentFuzzWide(AgentFuzzDir() + "/events_0001.dat");
    // Each input starts without the target an earlier one left.
    unlink((AgentFuzzDir() + "/events_0001.dat").c_str());
    CFileEvent::AppendEventFile(target.c_str(), AgentFuzzWide(path).c_str());
    CFileEvent event(true);
    event.SetData(3, "abc");
    CFileEvent::AppendToFile(1, &event, AgentFuzzWide(path).c_str());
    unlink((path + ".bad").c_str());
    return 0;
}
