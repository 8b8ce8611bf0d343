/*
 * Turns events into records of a sequential file and back: after a four-byte version word, each
 * record is a fixed-size header, the event's data and its attachments. Writers ask
 * CheckedSequentialEnd where the last whole record ends, write there, and then remember the new
 * end or cut the file back. The remembered ends are shared across the process under g_tail_mutex,
 * which guards the map and not the files. Readers carry a position forward and must read or skip a
 * record's attachments before the next record. The last functions derive the paths of a stored
 * event's files and remove them.
 */
#include "agent/data/file_event.h"

#include "agent-framework/config/file_ut.h"
#include "agent/data/pack_data_file.h"
#include "core/base/byte_order.h"
#include "core/base/full_io.h"
#include "core/base/ownership.h"
#include "core/text/safe_path.h"

#include <agentfw/portability.h>
#include <agentmsg/guid.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <cwchar>
#include <map>

// Stem of the compressed files' names; DrawZipFileName adds "_" and a number, so the first name
// drawn is "eventatt_zip_1".
wchar_t CFileEvent::m_szZipFile[4096] = L"eventatt_zip";
// Guards m_nZipFile, so that two threads writing at once do not draw the same name.
std::mutex CFileEvent::m_hZipFile;
int32_t CFileEvent::m_nZipFile = 0;

namespace {

// Files are copied through a buffer of this size, so the memory needed does not grow with the
// attachment.
constexpr size_t kCopyChunk = 65536;

// A text into its field, zero-ended, the rest of the field zeros.
void PutText(unsigned char *at, const char *text, size_t field)
{
    // Stopping at field - 1 leaves room for the zero: a 37-byte field takes at most 36 bytes of
    // text and a longer one is cut.
    size_t n = strnlen(text, field - 1);
    memcpy(at, text, n);
    memset(at + n, 0, field - n);
}

// A field's text, ended at the field's last byte whatever it holds.
void GetText(const unsigned char *at, char *text, size_t field)
{
    memcpy(text, at, field);
    // The bytes come from a file and may hold no zero at all; without this one, strlen in Widen
    // would run past the field.
    text[field - 1] = '\0';
}

// A header text as wide text.
std::wstring Widen(const char *text)
{
    // One wide character per byte is enough, as a multibyte character takes at least one byte; the
    // extra one is for the closing zero.
    std::vector<wchar_t> wide(strlen(text) + 1);
    MultiToWide(wide.data(), static_cast<int>(wide.size()), text);
    return wide.data();
}

// The local time as "%Y-%m-%d %H:%M:%S".
std::wstring Now()
{
    wchar_t text[100];
    return TimeToText(text, time(nullptr));
}

// The part of a path after its last '/'.
std::wstring NamePart(const std::wstring &path)
{
    size_t slash = path.rfind(L'/');
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

// Record ends known to be whole, by file identity, with the size and
// change time the file had then: an append checks the tail again only when
// the file is not as this process left it.
struct KnownEnd {
    off_t end;
    off_t size;
    struct timespec changed;
};
std::mutex g_tail_mutex;
// Keyed by device and inode rather than by path, so a renamed file keeps its entry and a new file
// at an old path does not inherit one by its name. An inode number used again is caught by the
// size and change time in KnownEnd.
std::map<std::pair<dev_t, ino_t>, KnownEnd> g_tail_end;
// Event files are deleted after every upload and made anew, often with new
// inode numbers: the map forgets everything when it reaches this size, so
// a long-running agent does not keep one entry per file it ever wrote. A
// forgotten file is only checked again in full.
constexpr size_t kKnownEndsLimit = 256;

// The open file's identity and status.
bool Identity(const CDataFile &file, std::pair<dev_t, ino_t> &id, struct stat &st)
{
    // Asks the open descriptor, so the answer is about the file being written even if its path has
    // been renamed or replaced since.
    if (fstat(file.Fd(), &st) != 0)
        return false;
    id = {st.st_dev, st.st_ino};
    return true;
}

// Two change times are equal.
bool SameTime(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

} // namespace

// Call this after the last write or truncation. The size and change time are taken here, and a
// later change to the file makes the entry useless, which costs a full check at the next append.
// If the status cannot be read nothing is remembered, with the same effect.
void RememberSequentialEnd(const CDataFile &file, off_t end)
{
    std::pair<dev_t, ino_t> id;
    struct stat st;
    if (!Identity(file, id, st))
        return;
    std::lock_guard<std::mutex> lock(g_tail_mutex);
    // Only a new file clears a full map; renewing the entry of a known file leaves the others
    // alone.
    if (g_tail_end.size() >= kKnownEndsLimit && g_tail_end.find(id) == g_tail_end.end())
        g_tail_end.clear();
    g_tail_end[id] = KnownEnd{end, st.st_size, st.st_ctim};
}

// Needs the file to be still at its path, because the entry is found through its inode: call it
// before the file is removed, not after.
void ForgetSequentialEnd(const std::string &path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return;
    std::lock_guard<std::mutex> lock(g_tail_mutex);
    g_tail_end.erase({st.st_dev, st.st_ino});
}

// Never above kKnownEndsLimit, since RememberSequentialEnd is the one place that inserts and it
// empties a full map first.
size_t KnownSequentialEnds()
{
    std::lock_guard<std::mutex> lock(g_tail_mutex);
    return g_tail_end.size();
}

// Gives the offset at which the next record belongs, cutting off a tail that is not a whole
// record. The result is 0 for a file without a whole version word, which tells the writer to put
// one first. It is -1 on failure, with errno EBADMSG when a record header does not parse.
off_t CheckedSequentialEnd(CDataFile &file)
{
    std::pair<dev_t, ino_t> id;
    struct stat st;
    if (!Identity(file, id, st))
        return -1;
    off_t size = st.st_size;
    {
        // The lock ends with this block: the scan below may be long, and RememberSequentialEnd
        // takes the same mutex, which must not be locked twice by one thread.
        std::lock_guard<std::mutex> lock(g_tail_mutex);
        auto known = g_tail_end.find(id);
        // The remembered end must also be the file's size now, or there is a tail nobody has
        // checked. For example, an entry with end and size 1504 and an unchanged change time
        // answers 1504 without a read; if anything else wrote to the file, the scan below runs
        // again.
        if (known != g_tail_end.end() && known->second.end == size && known->second.size == size &&
            SameTime(known->second.changed, st.st_ctim))
            return size;
    }
    bool damaged = false;
    off_t end = SequentialWholeEnd(file, 0, size, damaged);
    // The file is left as it is, not cut, so that its later bytes are kept. EBADMSG is what
    // AppendToFile and AppendEventFile look for before they move the file aside.
    if (damaged) {
        errno = EBADMSG;
        return -1;
    }
    // A leftover part of a record has to go before anything is appended, or a reader would take
    // the new record's bytes for the rest of the broken one.
    if (end < size && !file.Truncate(end))
        return -1;
    RememberSequentialEnd(file, end);
    return end;
}

namespace {

// Copies `size` bytes of the descriptor to the file at `at`.
bool CopyBytes(int from, CDataFile &to, off_t at, uint32_t size)
{
    std::vector<unsigned char> chunk(kCopyChunk);
    uint32_t done = 0;
    while (done < size) {
        size_t want = std::min<size_t>(chunk.size(), size - done);
        ssize_t n = read(from, chunk.data(), want);
        if (n < 0 && errno == EINTR)
            continue;
        // The attachment header with the full size is already written, so a file that became
        // shorter since must fail the record. A file that grew does no harm, as no more than
        // `size` bytes are read.
        if (n <= 0)
            return false; // the file ended early
        if (!to.WriteAt(at + done, chunk.data(), static_cast<size_t>(n)))
            return false;
        done += static_cast<uint32_t>(n);
    }
    return true;
}

// Opens an attachment and reads its size; size 0 and -1 for a file that
// cannot be opened (it is attached empty).
int OpenAttachment(const CAttachmentRoots *roots, const std::wstring &path, uint32_t &size, bool &too_big)
{
    size = 0;
    too_big = false;
    int fd = CAttachmentRoots::OpenChecked(roots, path);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return -1;
    }
    // The same limit is applied by AttachmentHeaderSane on reading. An attachment above it would
    // make the whole file count as damaged, so its event is not written at all.
    if (st.st_size > static_cast<off_t>(kEventDataLimit))
        too_big = true;
    else
        size = static_cast<uint32_t>(st.st_size);
    return fd;
}

// Writes one attachment (header and bytes) at `at`; the end in `at`.
bool WriteAttachment(const CAttachmentRoots *roots, const std::wstring &path, CDataFile &out, off_t &at)
{
    uint32_t size;
    bool too_big;
    // The descriptor is owned before too_big is looked at, so it is closed on that return as well.
    vt::unique_fd in(OpenAttachment(roots, path, size, too_big));
    if (too_big)
        return false;
    EVENT_ATTACHMENT_HEADER header;
    // Only the last part of the path is stored, cut to 32 characters; the folder is lost on
    // purpose of the format's single name field.
    NarrowField(header.name, sizeof header.name, NamePart(path), 32);
    header.fileSize = size;
    unsigned char bytes[kAttachmentHeaderSize];
    EncodeAttachmentHeader(header, bytes);
    if (!out.WriteAt(at, bytes, sizeof bytes))
        return false;
    at += kAttachmentHeaderSize;
    // A file that could not be opened still gets its header, with fileSize 0 and no bytes after
    // it, so the number of attachment headers matches the record's attachmentCount.
    if (in && !CopyBytes(in.get(), out, at, size))
        return false;
    at += size;
    return true;
}

// The header fields of the event, texts cut to their fields.
void FillHeader(EVENT_RECORD_HEADER &h, const CFileEvent &e)
{
    // Starts from a fresh header, so nothing of an earlier event stays in it. The attachment count
    // is not known here and is set by the callers.
    h = EVENT_RECORD_HEADER{};
    NarrowField(h.eventGuid, sizeof h.eventGuid, e.m_szEventGuid, 36);
    NarrowField(h.sourceId, sizeof h.sourceId, e.m_szSourceId, 36);
    NarrowField(h.objectGuid, sizeof h.objectGuid, e.m_szObjectGuid, 36);
    NarrowField(h.hardwareId, sizeof h.hardwareId, e.m_szHardwareId, 36);
    NarrowField(h.title, sizeof h.title, e.m_szTitle, 32);
    NarrowField(h.text, sizeof h.text, e.m_szText, 255);
    NarrowField(h.dateTime, sizeof h.dateTime, e.m_szDateTime, 32);
    h.code = e.m_uCode;
    h.subcode = e.m_uSubcode;
    h.result = e.m_uResult;
    h.flags = e.m_uFlags;
    // An event can have a size without bytes, as FromRecordHeader leaves it. Counting that as 0
    // keeps the header from promising data that does not follow, and keeps the writers from
    // copying from a null pointer.
    h.dataSize = e.m_pData ? e.m_uDataSize : 0;
}

// Removes the drawn compressed file when the write is over.
struct ZipFileRemover {
    // Stays empty for an event without a compressed file, and then nothing is removed. Otherwise
    // the destructor removes the file on every return from WriteToFile, failed writes included.
    std::wstring path;
    ~ZipFileRemover()
    {
        std::string narrow;
        if (!path.empty() && NarrowAgentPath(narrow, path))
            unlink(narrow.c_str());
    }
};

} // namespace

// Converts wide text to the locale's multibyte encoding within two limits, characters and bytes,
// whichever is met first. The field always ends in a zero.
void NarrowField(char *field, size_t field_size, const std::wstring &text, size_t max_chars)
{
    memset(field, 0, field_size);
    // ASCII is itself in every multibyte encoding: a leading run of it is
    // copied as it is, as far as the field and the character limit allow.
    const size_t ascii_limit = std::min({text.size(), max_chars, field_size - 1});
    const wchar_t *wide = text.data();
    size_t used = 0;
    while (used < ascii_limit && wide[used] > 0 && wide[used] < 0x80)
        ++used;
    for (size_t i = 0; i < used; ++i)
        field[i] = static_cast<char>(wide[i]);
    // The slower loop goes on where the ASCII run stopped, with a conversion state of its own that
    // starts fresh.
    mbstate_t state{};
    char piece[MB_LEN_MAX];
    for (size_t i = used; i < text.size() && i < max_chars; ++i) {
        // ASCII is itself in every multibyte encoding.
        if (text[i] > 0 && text[i] < 0x80) {
            if (used + 1 > field_size - 1)
                break;
            field[used++] = static_cast<char>(text[i]);
            continue;
        }
        size_t n = wcrtomb(piece, text[i], &state);
        // A character that does not fit whole is left out, and the text ends there, as it does at
        // one that cannot be converted. With 254 bytes used in a 256-byte field, a two-byte
        // character would need 256 where 255 are allowed, so no half character is stored.
        if (n == static_cast<size_t>(-1) || used + n > field_size - 1)
            break;
        memcpy(field + used, piece, n);
        used += n;
    }
}

// The offsets are the file format: a change here makes existing files unreadable, and
// DecodeRecordHeader must use the same ones. The date field ends at 457 + 33 = 490 and the data
// size starts at 492, so bytes 490 and 491 belong to no field and stay zero from the memset.
void EncodeRecordHeader(const EVENT_RECORD_HEADER &h, unsigned char out[kRecordHeaderSize])
{
    memset(out, 0, kRecordHeaderSize);
    vt::put_le32(out + 0, h.headerSize);
    PutText(out + 4, h.eventGuid, 37);
    PutText(out + 41, h.sourceId, 37);
    PutText(out + 78, h.objectGuid, 37);
    PutText(out + 115, h.hardwareId, 37);
    vt::put_le32(out + 152, h.code);
    vt::put_le32(out + 156, h.subcode);
    vt::put_le32(out + 160, h.result);
    vt::put_le32(out + 164, h.flags);
    PutText(out + 168, h.title, 33);
    PutText(out + 201, h.text, 256);
    PutText(out + 457, h.dateTime, 33);
    vt::put_le32(out + 492, h.dataSize);
    vt::put_le32(out + 496, h.attachmentCount);
}

// Fills `h` even when it returns false. The result covers the size word alone; the limit on the
// data size is checked by RecordHeaderSane.
bool DecodeRecordHeader(const unsigned char in[kRecordHeaderSize], EVENT_RECORD_HEADER &h)
{
    h.headerSize = vt::get_le32(in + 0);
    GetText(in + 4, h.eventGuid, 37);
    GetText(in + 41, h.sourceId, 37);
    GetText(in + 78, h.objectGuid, 37);
    GetText(in + 115, h.hardwareId, 37);
    h.code = vt::get_le32(in + 152);
    h.subcode = vt::get_le32(in + 156);
    h.result = vt::get_le32(in + 160);
    h.flags = vt::get_le32(in + 164);
    GetText(in + 168, h.title, 33);
    GetText(in + 201, h.text, 256);
    GetText(in + 457, h.dateTime, 33);
    h.dataSize = vt::get_le32(in + 492);
    h.attachmentCount = vt::get_le32(in + 496);
    return h.headerSize == kRecordHeaderSize;
}

// The name ends at 4 + 33 = 37 and the size starts at 40; the three bytes between stay zero.
void EncodeAttachmentHeader(const EVENT_ATTACHMENT_HEADER &h, unsigned char out[kAttachmentHeaderSize])
{
    memset(out, 0, kAttachmentHeaderSize);
    vt::put_le32(out + 0, h.headerSize);
    PutText(out + 4, h.name, 33);
    vt::put_le32(out + 40, h.fileSize);
}

bool DecodeAttachmentHeader(const unsigned char in[kAttachmentHeaderSize], EVENT_ATTACHMENT_HEADER &h)
{
    h.headerSize = vt::get_le32(in + 0);
    GetText(in + 4, h.name, 33);
    h.fileSize = vt::get_le32(in + 40);
    return h.headerSize == kAttachmentHeaderSize;
}

// Bounding dataSize here bounds both the step SequentialWholeEnd takes over the data and the
// memory ReadFromFile asks for.
bool RecordHeaderSane(const EVENT_RECORD_HEADER &h)
{
    return h.headerSize == kRecordHeaderSize && h.dataSize <= kEventDataLimit;
}

bool AttachmentHeaderSane(const EVENT_ATTACHMENT_HEADER &h)
{
    return h.headerSize == kAttachmentHeaderSize && h.fileSize <= kEventDataLimit;
}

// Walks from header to header, stepping over data and attachment bytes without reading them, and
// returns the end of the last whole record. A file that just stops early leaves `damaged` false,
// while a header that does not parse sets it. `from` must be the start of a record; a value below
// 4 means the start of the file.
off_t SequentialWholeEnd(const CDataFile &file, off_t from, off_t size, bool &damaged)
{
    damaged = false;
    if (from < 4) {
        // Without a whole version word there can be no record: a file of 3 bytes gives 0, and a
        // writer begins it anew.
        if (size < 4)
            return 0;
        from = 4;
    }
    off_t end = from;
    while (end < size) {
        off_t at = end;
        unsigned char bytes[kRecordHeaderSize];
        EVENT_RECORD_HEADER h;
        if (size - at < static_cast<off_t>(kRecordHeaderSize) || !file.ReadAt(at, bytes, sizeof bytes))
            return end;
        if (!DecodeRecordHeader(bytes, h) || !RecordHeaderSane(h)) {
            damaged = true;
            return end;
        }
        at += kRecordHeaderSize + h.dataSize;
        // attachmentCount is taken from the file and has no limit of its own; the loop ends by
        // itself once the headers or `at` run past the file's end.
        for (uint32_t i = 0; i < h.attachmentCount && at <= size; ++i) {
            unsigned char ab[kAttachmentHeaderSize];
            EVENT_ATTACHMENT_HEADER a;
            if (size - at < static_cast<off_t>(kAttachmentHeaderSize) || !file.ReadAt(at, ab, sizeof ab))
                return end;
            if (!DecodeAttachmentHeader(ab, a) || !AttachmentHeaderSane(a)) {
                damaged = true;
                return end;
            }
            at += kAttachmentHeaderSize + a.fileSize;
        }
        // The last data or attachment reaches beyond the file. If the record at offset 4 should
        // end at 2000 and the file has 1900 bytes, the result stays 4.
        if (at > size)
            return end;
        // Moves only when a record fits with all its attachments, so a record cut in its last
        // attachment is left out entirely.
        end = at;
    }
    return end;
}

CFileEvent::CFileEvent(bool new_identity)
{
    // Without a new identity the fields are left alone; an empty date is filled when the event is
    // written.
    if (new_identity) {
        CGuid guid(true);
        m_szEventGuid = guid.GetText();
        m_szDateTime = Now();
    }
}

void CFileEvent::Clear()
{
    for (std::wstring *text : {&m_szReserved1, &m_szEventGuid, &m_szSourceId, &m_szObjectGuid, &m_szHardwareId,
                               &m_szTitle, &m_szText, &m_szReserved2, &m_szDateTime, &m_szReserved3})
        text->clear();
    m_uCode = m_uSubcode = m_uResult = m_uFlags = 0;
    SetData(0, nullptr);
    m_nAttachmentCount = 0;
    m_Attachments.clear();
    // The roots are borrowed, so the pointer is dropped and nothing is deleted. An event that is
    // filled again needs its roots set again.
    m_pAttachmentRoots = nullptr;
}

// Copies the bytes, or makes a zeroed buffer when `bytes` is null, which ReadFromFile then fills
// from the file. The old data is released first, so `bytes` must not point into it. If memory runs
// out, the event is left with size 0 and no data.
bool CFileEvent::SetData(uint32_t size, const void *bytes)
{
    m_pData.reset();
    m_uDataSize = 0;
    if (size == 0)
        return true;
    m_pData.reset(new (std::nothrow) unsigned char[size]);
    if (!m_pData)
        return false;
    if (bytes != nullptr)
        memcpy(m_pData.get(), bytes, size);
    else
        memset(m_pData.get(), 0, size);
    m_uDataSize = size;
    return true;
}

std::wstring CFileEvent::DrawZipFileName()
{
    std::lock_guard<std::mutex> lock(m_hZipFile);
    // The limit is tested before the increment, since a signed overflow is undefined: after
    // 2147483647 the next number is 1.
    if (m_nZipFile == INT32_MAX || ++m_nZipFile <= 0)
        m_nZipFile = 1;
    return std::wstring(m_szZipFile) + L"_" + std::to_wstring(m_nZipFile);
}

// A path that ends in a separator stands for a folder and is replaced by what the listing finds,
// so one attachment can yield several files or none. An empty path fails the call for WriteToFile,
// while ToRecordHeader skips it.
bool CFileEvent::ListFiles(const CFileEvent &event, std::vector<std::wstring> &files, bool fail_on_empty)
{
    for (const std::wstring &path : event.m_Attachments) {
        if (path.empty()) {
            if (fail_on_empty)
                return false;
            continue;
        }
        if (path.back() == L'/' || path.back() == L'\\') {
            std::list<std::wstring> found;
            CFileUt::ListDirectory(found, path.c_str(), true, false, true, true);
            files.insert(files.end(), found.begin(), found.end());
        } else {
            files.push_back(path);
        }
    }
    return true;
}

bool CFileEvent::AppendToFile(int version, CFileEvent *event, const wchar_t *path)
{
    std::string narrow;
    if (path == nullptr || *path == L'\0' || !NarrowAgentPath(narrow, path))
        return false;
    // Two rounds are enough: the first may find a damaged file and move it aside, the second opens
    // a new one at the same path. Any other failure ends the call at once, as another try would
    // not change it.
    for (int attempt = 0; attempt < 2; ++attempt) {
        CDataFile file;
        if (!file.Open(narrow, O_RDWR | O_CREAT))
            return false;
        if (WriteToFile(version, event, file))
            return true;
        // A file whose records do not parse is kept aside; the record goes
        // into a new file.
        if (errno != EBADMSG || !MoveAsideDamaged(narrow))
            return false;
    }
    return false;
}

namespace {

// Cuts the file back to `start` after a write that failed part-way, so that
// it holds whole records only; false, with errno of the failure (a write
// error is no damaged file).
bool TakeBack(CDataFile &stream, off_t start)
{
    // Taken before the calls below, which may set errno themselves.
    int saved = errno;
    stream.Truncate(start);
    // The truncation changed the file's change time, so the entry has to be renewed or the next
    // append would scan the whole file.
    RememberSequentialEnd(stream, start);
    // EBADMSG would make AppendToFile move aside a file that is in order, so a write failure never
    // reports it.
    errno = saved == EBADMSG ? EIO : saved;
    return false;
}

} // namespace

// Appends one event with its attachments, or leaves the file with the records it had before. An
// empty date in the event is filled in, so the caller's event may change.
bool CFileEvent::WriteToFile(int version, CFileEvent *event, CDataFile &stream)
{
    // errno tells the caller why a write failed; only EBADMSG, from the
    // check of the file's records, says that the file itself is damaged.
    if (event == nullptr || !stream.IsOpen()) {
        errno = EINVAL;
        return false;
    }
    if (event->m_szDateTime.empty())
        event->m_szDateTime = Now();
    off_t start = CheckedSequentialEnd(stream);
    if (start < 0)
        return false;
    // A new file, or one too short for its version word.
    if (start == 0) {
        unsigned char word[4];
        vt::put_le32(word, static_cast<uint32_t>(version));
        if (!stream.WriteAt(0, word, sizeof word)) {
            stream.Truncate(0);
            return false;
        }
        start = 4;
        // From here a return without a record, such as for an empty attachment path, leaves a file
        // of four bytes, which is a valid file with no records.
        RememberSequentialEnd(stream, start);
    }
    ZipFileRemover zip;
    std::vector<std::wstring> files;
    // With the flag, the attachments are packed into one file: three paths give an attachmentCount
    // of 1. Without it, each file found by ListFiles counts.
    if (event->m_uFlags & EVENT_FLAG_ZIP) {
        zip.path = DrawZipFileName();
        std::list<std::wstring> all;
        for (const std::wstring &p : event->m_Attachments)
            if (!p.empty())
                all.push_back(p);
        CreatePackDataFile(zip.path.c_str(), all, nullptr, event->m_pAttachmentRoots);
        files.push_back(zip.path);
    } else if (!ListFiles(*event, files, true)) {
        errno = EINVAL; // an empty attachment path: the event is at fault
        return false;
    }
    EVENT_RECORD_HEADER header;
    FillHeader(header, *event);
    header.attachmentCount = static_cast<uint32_t>(files.size());
    // Header and data go out in one write; the attachments follow piece by piece.
    std::vector<unsigned char> record(kRecordHeaderSize + header.dataSize);
    EncodeRecordHeader(header, record.data());
    if (header.dataSize > 0)
        memcpy(record.data() + kRecordHeaderSize, event->m_pData.get(), header.dataSize);
    bool ok = stream.WriteAt(start, record.data(), record.size());
    off_t at = start + static_cast<off_t>(record.size());
    for (size_t i = 0; ok && i < files.size(); ++i) {
        // The compressed file is the agent's own, made from checked files.
        bool own = !zip.path.empty() && files[i] == zip.path;
        ok = WriteAttachment(own ? nullptr : event->m_pAttachmentRoots, files[i], stream, at);
    }
    if (!ok)
        return TakeBack(stream, start);
    // WriteAttachment has moved `at` past each attachment, so it is now the end of the whole
    // record.
    RememberSequentialEnd(stream, at);
    return true;
}

// Returns how many events, counted from the front of the vector, are in the file; the order is
// kept, so the rest are those not stored. With five events of which the third has an attachment,
// two go out in one write, the third through WriteToFile, and the last two in another write. If
// the third fails, the result is 2.
size_t CFileEvent::WriteBatchToFile(int version, const std::vector<CFileEvent *> &events, CDataFile &stream)
{
    size_t written = 0;
    std::vector<unsigned char> gathered;
    size_t gathered_count = 0;
    // An estimate that saves the buffer from growing step by step; the result does not depend on
    // it.
    size_t bytes = 0;
    for (const CFileEvent *event : events)
        if (event != nullptr && event->m_Attachments.empty())
            bytes += kRecordHeaderSize + (event->m_pData ? event->m_uDataSize : 0);
    gathered.reserve(bytes);
    // One write for the gathered records; a write cut short is taken back
    // whole.
    auto flush = [&]() {
        if (gathered_count == 0)
            return true;
        // Asked again for each flush, because WriteToFile may have appended a record since the
        // last one. As a rule the remembered end answers without a scan.
        off_t start = CheckedSequentialEnd(stream);
        if (start < 0)
            return false;
        if (start == 0) {
            unsigned char word[4];
            vt::put_le32(word, static_cast<uint32_t>(version));
            // A word that did not go in whole is taken back with the
            // file's start, so that the next record writes it again.
            if (!stream.WriteAt(0, word, sizeof word))
                return TakeBack(stream, 0);
            RememberSequentialEnd(stream, 4);
            start = 4;
        }
        if (!stream.WriteAt(start, gathered.data(), gathered.size()))
            return TakeBack(stream, start);
        RememberSequentialEnd(stream, start + static_cast<off_t>(gathered.size()));
        // Counted only after the write went through, so a failed flush adds nothing.
        written += gathered_count;
        gathered.clear();
        gathered_count = 0;
        return true;
    };
    // The events of one batch arrived together: one time for those without.
    const std::wstring now = Now();
    for (CFileEvent *event : events) {
        if (event->m_szDateTime.empty())
            event->m_szDateTime = now;
        // Attachments are copied straight from their files, so such an event cannot join the
        // gathered records. Those before it are written first, which keeps the order the returned
        // count relies on.
        if (!event->m_Attachments.empty() || (event->m_uFlags & EVENT_FLAG_ZIP) != 0) {
            if (!flush() || !WriteToFile(version, event, stream))
                return written;
            ++written;
            continue;
        }
        EVENT_RECORD_HEADER header;
        FillHeader(header, *event);
        header.attachmentCount = 0;
        // An offset and not a pointer, as the resize may move the buffer.
        size_t at = gathered.size();
        gathered.resize(at + kRecordHeaderSize + header.dataSize);
        EncodeRecordHeader(header, gathered.data() + at);
        if (header.dataSize > 0)
            memcpy(gathered.data() + at + kRecordHeaderSize, event->m_pData.get(), header.dataSize);
        ++gathered_count;
    }
    // The result needs no check: a failed flush leaves `written` as it was.
    flush();
    return written;
}

// Copies the source's whole records to the end of the target as raw bytes, without taking them
// apart. On failure the target is cut back to its former end and the source is untouched, so the
// call can be repeated.
bool CFileEvent::AppendEventFile(const wchar_t *target, const wchar_t *source)
{
    std::string to, from;
    if (target == nullptr || source == nullptr || !NarrowAgentPath(to, target) || !NarrowAgentPath(from, source))
        return false;
    CDataFile in, out;
    if (!in.Open(from, O_RDONLY))
        return false;
    unsigned char word[4];
    // A source without a whole version word is refused before the target is opened, so no empty
    // target is created for it.
    if (!in.ReadAt(0, word, sizeof word))
        return false;
    off_t in_size = in.Size();
    bool source_damaged = false;
    // A short tail in the source is not copied: with 1000 bytes of whole records and 200 bytes of
    // a broken one after the word, in_end is 1004.
    off_t in_end = SequentialWholeEnd(in, 0, in_size, source_damaged);
    off_t start = -1;
    for (int attempt = 0; attempt < 2 && start < 0; ++attempt) {
        if (!out.Open(to, O_RDWR | O_CREAT))
            return false;
        start = CheckedSequentialEnd(out);
        if (start < 0 && (errno != EBADMSG || !MoveAsideDamaged(to)))
            return false;
    }
    if (start < 0)
        return false;
    off_t at = start;
    bool ok = true;
    // A new target takes over the source's version word; one that already has a word keeps it.
    if (at == 0) {
        ok = out.WriteAt(0, word, sizeof word);
        at = 4;
    }
    std::vector<unsigned char> chunk(kCopyChunk);
    // Starts at 4, since a second version word in the middle of the target would be read as a
    // record header.
    for (off_t pos = 4; ok && pos < in_end;) {
        size_t n = static_cast<size_t>(std::min<off_t>(static_cast<off_t>(chunk.size()), in_end - pos));
        ok = in.ReadAt(pos, chunk.data(), n) && out.WriteAt(at, chunk.data(), n);
        pos += static_cast<off_t>(n);
        at += static_cast<off_t>(n);
    }
    if (!ok) {
        out.Truncate(start);
        RememberSequentialEnd(out, start);
        return false;
    }
    RememberSequentialEnd(out, at);
    // Records after a damaged one cannot be read; the source is kept aside
    // so that the caller's removal does not take them.
    if (source_damaged)
        MoveAsideDamaged(from);
    return true;
}

// Makes the header for an event without writing it, and hands back in `list` the paths that
// attachmentCount stands for. For a compressed event it only draws the name and does not make the
// file. Each call draws a new name, so the one in `list` has to be used.
void CFileEvent::ToRecordHeader(EVENT_RECORD_HEADER &header, CFileEvent *event, std::vector<std::wstring> *list)
{
    if (event->m_szDateTime.empty())
        event->m_szDateTime = Now();
    FillHeader(header, *event);
    std::vector<std::wstring> files;
    if (event->m_Attachments.empty()) {
        header.attachmentCount = 0;
    } else if (event->m_uFlags & EVENT_FLAG_ZIP) {
        header.attachmentCount = 1;
        files.push_back(DrawZipFileName());
    } else {
        ListFiles(*event, files, false);
        header.attachmentCount = static_cast<uint32_t>(files.size());
    }
    if (list != nullptr)
        *list = std::move(files);
}

// Takes over the size of the data but not the bytes: m_pData is null until SetData is called. The
// list of attachment paths is not touched; only the count is set.
void CFileEvent::FromRecordHeader(const EVENT_RECORD_HEADER &h)
{
    m_uCode = h.code;
    m_uSubcode = h.subcode;
    m_uResult = h.result;
    m_uFlags = h.flags;
    m_nAttachmentCount = static_cast<int32_t>(h.attachmentCount);
    m_szEventGuid = Widen(h.eventGuid);
    m_szSourceId = Widen(h.sourceId);
    m_szObjectGuid = Widen(h.objectGuid);
    m_szHardwareId = Widen(h.hardwareId);
    m_szTitle = Widen(h.title);
    m_szText = Widen(h.text);
    m_szDateTime = Widen(h.dateTime);
    m_szReserved2.clear();
    m_pData.reset();
    m_uDataSize = h.dataSize;
}

// ReadFromFile knows nothing of this word, so reading records starts with the position at 4.
bool CFileEvent::ReadVersion(const CDataFile &stream, uint32_t &version)
{
    unsigned char word[4];
    if (!stream.ReadAt(0, word, sizeof word))
        return false;
    version = vt::get_le32(word);
    return true;
}

// Reads one record's header and data. On success `position` is at the first attachment header, and
// m_nAttachmentCount tells how many must be read or skipped to reach the next record. On failure
// `position` is unchanged, but the event may already hold the header's values.
bool CFileEvent::ReadFromFile(CFileEvent *event, const CDataFile &stream, off_t &position)
{
    if (event == nullptr)
        return false;
    unsigned char bytes[kRecordHeaderSize];
    EVENT_RECORD_HEADER h;
    if (!stream.ReadAt(position, bytes, sizeof bytes) || !DecodeRecordHeader(bytes, h) || !RecordHeaderSane(h))
        return false;
    off_t size = stream.Size();
    off_t data_at = position + static_cast<off_t>(kRecordHeaderSize);
    // Compared with what the file still holds before any memory is asked for, so a cut record does
    // not cost a large allocation.
    if (size < 0 || static_cast<off_t>(h.dataSize) > size - data_at)
        return false;
    event->FromRecordHeader(h);
    if (!event->SetData(h.dataSize, nullptr) ||
        (h.dataSize > 0 && !stream.ReadAt(data_at, event->m_pData.get(), h.dataSize)))
        return false;
    position = data_at + h.dataSize;
    return true;
}

// With `step_back` the position stays on the header, so the caller can look at it and read it
// again; otherwise it moves to the attachment's bytes.
bool CFileEvent::ReadAttachmentHeader(const CDataFile &stream, off_t &position, EVENT_ATTACHMENT_HEADER &header,
                                      bool step_back)
{
    unsigned char bytes[kAttachmentHeaderSize];
    if (!stream.ReadAt(position, bytes, sizeof bytes) || !DecodeAttachmentHeader(bytes, header) ||
        !AttachmentHeaderSane(header))
        return false;
    if (!step_back)
        position += kAttachmentHeaderSize;
    return true;
}

std::wstring CFileEvent::AttachmentName(const EVENT_ATTACHMENT_HEADER &header)
{
    return Widen(header.name);
}

bool CFileEvent::ExtractAttachmentBytes(const CDataFile &stream, off_t &position, uint32_t size, const wchar_t *path)
{
    std::string narrow;
    off_t total = stream.Size();
    // The order of the tests matters: position is known to lie between 0 and total before the
    // subtraction, which therefore cannot turn negative or overflow.
    if (path == nullptr || size > kEventDataLimit || total < 0 || position < 0 || position > total ||
        static_cast<off_t>(size) > total - position || !NarrowAgentPath(narrow, path))
        return false;
    CFileUt::MakeDirectoryTree(path, true);
    // An existing file is emptied and written over, while a symbolic link as the last part of the
    // path makes the open fail.
    vt::unique_fd out(open(narrow.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0640));
    if (!out)
        return false;
    std::vector<unsigned char> chunk(kCopyChunk);
    for (uint32_t done = 0; done < size;) {
        size_t n = std::min<size_t>(chunk.size(), size - done);
        if (!stream.ReadAt(position + done, chunk.data(), n) || !vt::write_full(out.get(), chunk.data(), n))
            return false;
        done += static_cast<uint32_t>(n);
    }
    // Reached only when every byte is written; after a failure the position is still at the start
    // of the bytes.
    position += size;
    return true;
}

// Every round needs a readable header, so a wrong, very large count ends with the file. After
// false the position may already have moved and is no place to read on from.
bool CFileEvent::SkipAttachments(const CDataFile &stream, off_t &position, uint32_t count)
{
    off_t total = stream.Size();
    for (uint32_t i = 0; i < count; ++i) {
        EVENT_ATTACHMENT_HEADER h;
        if (!ReadAttachmentHeader(stream, position, h, false) || static_cast<off_t>(h.fileSize) > total - position)
            return false;
        position += h.fileSize;
    }
    return true;
}

namespace {

// Code 310 is the one where the two uses differ: its attachments lie in "products_status" and its
// folder in "base_events".
const wchar_t *Category(uint32_t code, bool for_folder)
{
    switch (code) {
    case 301:
        return L"agent_status";
    case 101:
        return L"products_status";
    case 310:
        return for_folder ? L"base_events" : L"products_status";
    case 201:
        return L"policies_status";
    default:
        return L"base_events";
    }
}

// What the store takes as one part of a stored event's path (the hardware
// id, the event's GUID): a name that neither separator splits, neither "."
// nor "..", no zero; its control characters the store has always kept.
constexpr vt::name_rule kStoredName{.backslash = true, .controls = true};

// {data}root/hardware id/category, leaving out empty parts; empty when a
// part is not a bare name.
std::wstring StoredBase(bool servers, const CFileEvent &event, bool for_folder)
{
    std::wstring out;
    CFileUt::DataDirPath(out);
    // For the agents' side, hardware id H1 and code 301 this gives {data}agents/H1/agent_status/.
    // With an empty hardware id that level is simply left out.
    for (const std::wstring &part : {std::wstring(servers ? L"servers" : L"agents"), event.m_szHardwareId,
                                     std::wstring(Category(event.m_uCode, for_folder))}) {
        if (part.empty())
            continue;
        // A hardware id such as "../x" would lead out of the data folder, so the whole path is
        // given up and the callers get an empty one.
        if (!vt::safe_path_component(part, kStoredName))
            return std::wstring();
        out += part;
        out += L'/';
    }
    return out;
}

} // namespace

std::wstring CFileEvent::StoredAttachmentPath(bool servers, const CFileEvent &event, int index)
{
    std::wstring base = StoredBase(servers, event, false);
    if (base.empty() || !vt::safe_path_component(event.m_szEventGuid, kStoredName))
        return std::wstring();
    // One fixed name, whatever the index and the GUID: events of this code with the same hardware
    // id share the path. The GUID must still pass the check above.
    if (event.m_uCode == 101)
        return base + L"products.xml";
    // For code 201, GUID G and index 2 this ends in policies_status/G_2.att.
    return base + event.m_szEventGuid + L"_" + std::to_wstring(index) + L".att";
}

std::wstring CFileEvent::StoredEventFolder(bool servers, const CFileEvent &event)
{
    std::wstring base = StoredBase(servers, event, true);
    if (base.empty() || !vt::safe_path_component(event.m_szEventGuid, kStoredName))
        return std::wstring();
    std::wstring name = event.m_szEventGuid;
    size_t dot = name.rfind(L'.');
    // Cuts the last extension, so "abc.tmp" becomes "abc". A dot at the very start is kept, or the
    // name would be empty and the result would be the category folder itself.
    if (dot != std::wstring::npos && dot > 0)
        name.resize(dot);
    return base + name + L"/";
}

bool CFileEvent::RemoveStoredFiles(bool servers, const CFileEvent &event)
{
    bool ok = true;
    // Stored attachments are numbered from 1; a count of zero or below removes none.
    for (int i = 1; i <= event.m_nAttachmentCount; ++i) {
        std::wstring path = StoredAttachmentPath(servers, event, i);
        // `ok` stands last so that the removal is still tried after an earlier one failed; the
        // failure is kept for the result.
        ok = !path.empty() && CFileUt::RemovePath(path.c_str()) && ok;
    }
    std::wstring folder = StoredEventFolder(servers, event);
    // An empty path must not reach RemovePath, so an event whose names were refused returns false
    // without removing a folder.
    return !folder.empty() && CFileUt::RemovePath(folder.c_str()) && ok;
}
