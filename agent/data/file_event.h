// One management event inside the agent (CFileEvent), the two binary
// headers that carry it in every event file, and the sequential event file:
// a version word followed by whole records, each a 500-byte record header,
// the data block and, per attachment, a 44-byte attachment header and the
// file's bytes. All numbers are little-endian and written field by field.
//
// A sequential file is only ever appended to. Before each append the file's
// tail is checked: a record cut short by a crash is cut back, and a file
// whose records do not parse is moved aside (".bad") and a new one started.
// A record that fails part-way is cut back to its start, so the file always
// holds whole records.
#pragma once

#include "agent/data/attachment_roots.h"
#include "agent/data/data_file.h"

#include <agentfw/agent_link.h>

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Any of these bits makes an event keyed.
inline constexpr uint32_t kEventKeyFlags = 0x13;

// Largest data block and largest attachment of an event file.
inline constexpr uint32_t kEventDataLimit = 10485760;
inline constexpr size_t kRecordHeaderSize = 500;
inline constexpr size_t kAttachmentHeaderSize = 44;

// The record header, decoded. Texts are narrow, zero-ended inside their
// fields (37, 33, 256 and 33 bytes).
struct EVENT_RECORD_HEADER {
    uint32_t headerSize = kRecordHeaderSize;
    char eventGuid[37] = {};
    char sourceId[37] = {};
    char objectGuid[37] = {};
    char hardwareId[37] = {};
    uint32_t code = 0;
    uint32_t subcode = 0;
    uint32_t result = 0;
    uint32_t flags = 0;
    char title[33] = {};
    char text[256] = {};
    char dateTime[33] = {};
    uint32_t dataSize = 0;
    uint32_t attachmentCount = 0;
};

struct EVENT_ATTACHMENT_HEADER {
    uint32_t headerSize = kAttachmentHeaderSize;
    char name[33] = {};
    uint32_t fileSize = 0;
};

// Byte forms. Encoding writes zeros after each text's terminator; decoding
// ends every text at the last byte of its field and returns false when the
// size word is not 500 (44).
void EncodeRecordHeader(const EVENT_RECORD_HEADER &header, unsigned char out[kRecordHeaderSize]);
bool DecodeRecordHeader(const unsigned char in[kRecordHeaderSize], EVENT_RECORD_HEADER &header);
void EncodeAttachmentHeader(const EVENT_ATTACHMENT_HEADER &header, unsigned char out[kAttachmentHeaderSize]);
bool DecodeAttachmentHeader(const unsigned char in[kAttachmentHeaderSize], EVENT_ATTACHMENT_HEADER &header);

// A record header fit to be read: its data block and attachments within the
// limits. Attachment headers: size word 44 and at most kEventDataLimit.
bool RecordHeaderSane(const EVENT_RECORD_HEADER &header);
bool AttachmentHeaderSane(const EVENT_ATTACHMENT_HEADER &header);

// The wide text cut to `max_chars` characters and narrowed into a field of
// `field` bytes: cut at a character boundary so that the terminator fits.
void NarrowField(char *field, size_t field_size, const std::wstring &text, size_t max_chars);

class CFileEvent {
public:
    // With `new_identity` the event gets a new GUID and the current
    // date-time.
    explicit CFileEvent(bool new_identity = false);
    ~CFileEvent() = default;
    CFileEvent(const CFileEvent &) = delete;
    CFileEvent &operator=(const CFileEvent &) = delete;

    // Makes the event as a new one without identity, keeping the room its
    // texts had (for a receiver that reuses its events). A field added to
    // the class is emptied here too.
    void Clear();
    // Replaces the data block (size 0: none); false when it cannot be
    // allocated.
    bool SetData(uint32_t size, const void *bytes);
    bool IsKeyed() const { return (m_uFlags & kEventKeyFlags) != 0; }

    // Appends one record to the file at `path` (created with the version
    // word when new).
    static bool AppendToFile(int version, CFileEvent *event, const wchar_t *path);
    // Appends one record to an open sequential file. A file whose records
    // do not parse fails (errno EBADMSG); AppendToFile moves it aside.
    static bool WriteToFile(int version, CFileEvent *event, CDataFile &stream);
    // Appends the events to an open sequential file in order: those without
    // attachments gathered into one write, the others one by one. Stops at
    // the first that fails; returns how many from the front were written.
    // The file keeps whole records only.
    static size_t WriteBatchToFile(int version, const std::vector<CFileEvent *> &events, CDataFile &stream);
    // Appends the whole records of the source file to the target.
    static bool AppendEventFile(const wchar_t *target, const wchar_t *source);
    // Builds the header and the list of files to attach, for a pack file.
    static void ToRecordHeader(EVENT_RECORD_HEADER &header, CFileEvent *event, std::vector<std::wstring> *list);
    // Takes the header's fields; the data block is freed (the caller reads
    // the data).
    void FromRecordHeader(const EVENT_RECORD_HEADER &header);

    // Reading side of the sequential file. `position` is the offset to read
    // at and is advanced past what was read.
    // The version word at offset 0.
    static bool ReadVersion(const CDataFile &stream, uint32_t &version);
    // A record header and its data block into the event.
    static bool ReadFromFile(CFileEvent *event, const CDataFile &stream, off_t &position);
    // An attachment header (size word 44, size within the limit); with
    // `step_back` the position stays before it.
    static bool ReadAttachmentHeader(const CDataFile &stream, off_t &position, EVENT_ATTACHMENT_HEADER &header,
                                     bool step_back);
    static std::wstring AttachmentName(const EVENT_ATTACHMENT_HEADER &header);
    // Copies `size` bytes at the position into a file (its folders made).
    static bool ExtractAttachmentBytes(const CDataFile &stream, off_t &position, uint32_t size,
                                       const wchar_t *path);
    // Steps over `count` attachments.
    static bool SkipAttachments(const CDataFile &stream, off_t &position, uint32_t count);

    // Where a receiver of events keeps attachment `index` (from 1) of the
    // event below the data folder: "servers" or "agents", the hardware id,
    // the category of the code, "%s_%d.att" (GUID, index) or "products.xml"
    // for code 101. Empty when a name in it is not a bare name.
    static std::wstring StoredAttachmentPath(bool servers, const CFileEvent &event, int index);
    // The folder of the event's stored files (category, then the GUID
    // without its extension).
    static std::wstring StoredEventFolder(bool servers, const CFileEvent &event);
    // Removes the stored attachments 1 to the attachment count and the
    // event's folder.
    static bool RemoveStoredFiles(bool servers, const CFileEvent &event);

    // A new name for a temporary compressed attachment file.
    static std::wstring DrawZipFileName();

    std::wstring m_szReserved1;
    std::wstring m_szEventGuid;
    std::wstring m_szSourceId;
    std::wstring m_szObjectGuid;
    std::wstring m_szHardwareId;
    std::wstring m_szTitle;
    std::wstring m_szText;
    uint32_t m_uCode = 0;
    uint32_t m_uSubcode = 0;
    uint32_t m_uResult = 0;
    uint32_t m_uFlags = 0;
    std::wstring m_szReserved2;
    std::wstring m_szDateTime;
    std::wstring m_szReserved3;
    uint32_t m_uDataSize = 0;
    std::unique_ptr<unsigned char[]> m_pData;
    int32_t m_nAttachmentCount = 0;
    std::list<std::wstring> m_Attachments;
    // Where attachment files may be read from; null: anywhere (regular
    // files, no link in the last part).
    const CAttachmentRoots *m_pAttachmentRoots = nullptr;

    static wchar_t m_szZipFile[4096];
    static std::mutex m_hZipFile;
    static int32_t m_nZipFile;

private:
    // Files to attach, in order, for the sequential file (`fail_on_empty`:
    // false for an empty path) or the pack file; directories expanded.
    static bool ListFiles(const CFileEvent &event, std::vector<std::wstring> &files, bool fail_on_empty);
};

// The end of the whole records of an open sequential file, after cutting
// away a tail that a crash left short; -1 (errno EBADMSG) when a record does
// not parse. Remembers the end, so that the next check of a file that this
// process left as it was costs one fstat.
off_t CheckedSequentialEnd(CDataFile &file);
// Records `end` as the whole-record end of the file after a write.
void RememberSequentialEnd(const CDataFile &file, off_t end);
// Forgets the end remembered for the file at `path` (a link is not
// followed), before the file is removed or another is renamed over it.
void ForgetSequentialEnd(const std::string &path);
// How many files' ends are remembered (bounded).
size_t KnownSequentialEnds();

// How far a sequential event file holds whole records, checked from
// `from` (0 or a known record end). `damaged` is set when a record does not
// parse (rather than being cut short by the end of the file).
off_t SequentialWholeEnd(const CDataFile &file, off_t from, off_t size, bool &damaged);
