// Event pack files: writing and reading entries, and the whole-file
// operations built on them. The order that keeps a version-2 file whole
// through a crash is described at the head of event_pack.cpp.
#include "agent/data/event_pack.h"

#include "agent-framework/config/file_ut.h"
#include "agent/data/pack_data_file.h"
#include "core/base/byte_order.h"
#include "core/base/full_io.h"
#include "core/base/ownership.h"

#include <agentfw/portability.h>

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace {

// Bounds the memory CopyBytes uses for a source read from a descriptor: a large attachment passes
// through in pieces instead of being loaded whole.
constexpr size_t kCopyChunk = 65536;
// Entries gathered for one write when merging into a version-1 file.
constexpr size_t kGatherBytes = 1u << 20;

// Removes the drawn compressed attachment file when the add is over.
struct ZipFileRemover {
    // Empty means there is nothing to remove. AddEvent fills it before the archive is created, so
    // every later return, including the early failures, deletes the archive.
    std::string path;
    ~ZipFileRemover()
    {
        if (!path.empty())
            unlink(path.c_str());
    }
};

// The part of a path after its last '/'.
std::wstring NamePart(const std::wstring &path)
{
    // A path without a slash comes back unchanged and one that ends in a slash gives an empty
    // name: "/var/log/a.txt" becomes "a.txt".
    size_t slash = path.rfind(L'/');
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

// A run as two little-endian words, first and last.
void PutRun(unsigned char *at, const CEventPackFile::Run &run)
{
    // The casts keep the bit pattern, so the last block -1 of an empty run is stored as four FF
    // bytes, while {3, 5} becomes 03 00 00 00 05 00 00 00.
    vt::put_le32(at, static_cast<uint32_t>(run.first));
    vt::put_le32(at + 4, static_cast<uint32_t>(run.last));
}

} // namespace

// ---------------------------------------------------------------------------
// Writing entries

bool CEventPackFile::CopyBytes(const ByteSource &from, off_t to)
{
    // Returning before the descriptor is touched lets an empty source carry fd -1, as a missing
    // attachment or an entry without data does.
    if (from.size == 0)
        return true;
    if (from.memory != nullptr)
        return file_.WriteAt(to, from.memory, from.size);
    // The size is not 0 here, so the buffer has at least one byte and is never larger than the
    // source itself.
    std::vector<unsigned char> chunk(std::min<size_t>(kCopyChunk, from.size));
    // Short reads are fine because `done` moves by what was really read. With full reads, 150000
    // bytes take three rounds: 65536, 65536 and 18928.
    for (uint32_t done = 0; done < from.size;) {
        size_t n = std::min<size_t>(chunk.size(), from.size - done);
        // The offset is given explicitly, so the copy neither depends on nor moves the
        // descriptor's own file position.
        ssize_t got = pread(from.fd, chunk.data(), n, from.offset + done);
        if (got < 0 && errno == EINTR)
            continue;
        // The size is already fixed in the entry's header, so fewer bytes than promised must fail
        // the whole entry; otherwise the header would describe bytes that were never written.
        if (got <= 0) // the source ended early
            return false;
        if (!file_.WriteAt(to + done, chunk.data(), static_cast<size_t>(got)))
            return false;
        done += static_cast<uint32_t>(got);
    }
    return true;
}

bool CEventPackFile::WriteEntry(Entry &entry, int slot)
{
    // A version-1 file has no slots, so `slot` is ignored there; for version 2 it must be the
    // result of FindSlot for this entry.
    return version_ == 1 ? WriteEntryVersion1(entry) : WriteEntryVersion2(entry, slot);
}

bool CEventPackFile::WriteEntryVersion1(Entry &entry)
{
    // `start` is kept apart from the moving `at`, because it is the length the file is cut back to
    // when any later part fails.
    off_t start = CheckedSequentialEnd(file_);
    if (start < 0)
        return false;
    off_t at = start;
    // The header and its data block go in one write.
    std::vector<unsigned char> record(kRecordHeaderSize + entry.data.size);
    memcpy(record.data(), entry.header, kRecordHeaderSize);
    bool ok = true;
    // Data is in memory when the entry comes from AddEvent and lies in the source file when it
    // comes from Merge, hence the two ways to fetch it.
    if (entry.data.memory != nullptr)
        memcpy(record.data() + kRecordHeaderSize, entry.data.memory, entry.data.size);
    else if (entry.data.size > 0)
        ok = vt::pread_full(entry.data.fd, record.data() + kRecordHeaderSize, entry.data.size, entry.data.offset);
    ok = ok && file_.WriteAt(at, record.data(), record.size());
    at += static_cast<off_t>(record.size());
    // Each attachment header is followed directly by its bytes, without padding. An entry with 100
    // data bytes and one attachment of 1000 takes 500 + 100 + 44 + 1000 = 1644 bytes.
    for (size_t j = 0; ok && j < entry.attachments.size(); ++j) {
        unsigned char a[kAttachmentHeaderSize];
        EncodeAttachmentHeader(entry.attachments[j], a);
        ok = file_.WriteAt(at, a, sizeof a) && CopyBytes(entry.bytes[j], at + kAttachmentHeaderSize);
        // The position moves by the size in the header, so `fileSize` must equal the size of the
        // matching byte source; readers find the next attachment by the same sum.
        at += kAttachmentHeaderSize + entry.attachments[j].fileSize;
    }
    // A partial entry at the end would break the walk from entry to entry, so the file is cut back
    // to its old length and the remembered end is set to match.
    if (!ok) {
        file_.Truncate(start);
        RememberSequentialEnd(file_, start);
        return false;
    }
    RememberSequentialEnd(file_, at);
    return true;
}

bool CEventPackFile::WriteEntryVersion2(Entry &entry, int slot)
{
    size_t count = entry.attachments.size();
    // A slot equal to the count in use means a new entry. A higher one would leave an unwritten
    // gap among the slots that readers walk through.
    if (count > header_.attachmentsPerEntry || slot < 0 || static_cast<uint32_t>(slot) > header_.entriesInUse)
        return false;
    bool is_new = static_cast<uint32_t>(slot) == header_.entriesInUse;
    // 1. New blocks; the old entry's stay taken until the slot is written.
    std::vector<Run> taken;
    // Undoes only the blocks marked by this call. Blocks of the entry being replaced are not in
    // `taken`, so a failure leaves them marked.
    auto release = [&] {
        for (const Run &r : taken)
            MarkBlocks(r.first, r.last, 0);
    };
    // Reserves one contiguous run, so it can fail although enough single blocks are free
    // elsewhere. With blocks of 20480 bytes, 50000 bytes need three; if the free run starts at 7,
    // the result is {7, 9}. Zero bytes succeed with the empty run {0, -1} and take no block.
    auto take = [&](uint32_t bytes, Run &run) {
        run = Run{0, -1};
        if (bytes == 0)
            return true;
        int32_t n = BlocksFor(bytes);
        int first = FindFreeRun(n);
        if (first < 0)
            return false;
        run = Run{first, first + n - 1};
        // Recorded before the blocks are marked, so that release also clears a run whose marking
        // failed halfway.
        taken.push_back(run);
        return MarkBlocks(run.first, run.last, 1);
    };
    Run data_run;
    std::vector<Run> runs(count);
    // Every run is reserved before the first byte is copied, so an entry that does not fit is
    // turned away without any copying.
    bool ok = take(entry.data.size, data_run);
    for (size_t j = 0; ok && j < count; ++j)
        ok = take(entry.attachments[j].fileSize, runs[j]);
    // 2. The bytes.
    if (ok && entry.data.size > 0)
        ok = CopyBytes(entry.data, BlockOffset(data_run.first));
    for (size_t j = 0; ok && j < count; ++j)
        if (entry.attachments[j].fileSize > 0)
            ok = CopyBytes(entry.bytes[j], BlockOffset(runs[j].first));
    if (!ok) {
        release();
        return false;
    }
    // The slot image covers what the entry writes: the header, the data run
    // when there is data, and each attachment's header and run. Bytes in
    // between keep what the file holds.
    size_t length = count > 0 ? 508 + 52 * count : (entry.data.size > 0 ? 508 : kRecordHeaderSize);
    int64_t at = SlotOffset(slot);
    // Zero-filled because ReadSome may deliver fewer bytes than asked, for instance for a slot
    // beyond the present end of the file; only a negative result counts as a failure.
    std::vector<unsigned char> old(length, 0), image;
    if (file_.ReadSome(at, old.data(), length) < 0) {
        release();
        return false;
    }
    image = old;
    EVENT_RECORD_HEADER written;
    // The copy kept in memory is decoded from the very bytes that go into the slot, not taken from
    // `entry.decoded`, so later matching sees what reading the file again would give.
    DecodeRecordHeader(entry.header, written);
    memcpy(image.data(), entry.header, kRecordHeaderSize);
    // The data run sits right behind the 500-byte record header and fills bytes 500 to 507; the
    // first attachment header follows at 508.
    if (entry.data.size > 0)
        PutRun(image.data() + 500, data_run);
    for (size_t j = 0; j < count; ++j) {
        // Each attachment takes 52 bytes, a 44-byte header and an 8-byte run. For j = 1 the header
        // starts at 560 and the run at 604.
        EncodeAttachmentHeader(entry.attachments[j], image.data() + 508 + 52 * j);
        // An empty attachment takes no block: its run is {0, 0xFFFFFFFF}.
        PutRun(image.data() + 552 + 52 * j, entry.attachments[j].fileSize > 0 ? runs[j] : Run{0, -1});
    }
    // 3.-5. Journal, slot, count.
    if (!is_new && !WriteJournal(slot, image, old)) {
        // The slot itself has not been touched yet, so giving back the new blocks leaves the old
        // entry as it was.
        release();
        return false;
    }
    if (!file_.WriteAt(at, image.data(), image.size())) {
        release();
        return false;
    }
    // The journal is cleared as soon as the slot is whole, so that it never
    // outlives the replacement it belongs to.
    static const unsigned char kCleared[4] = {0, 0, 0, 0};
    // A new slot has no journal to clear: readers stop at the count in use, so a half-written slot
    // beyond it is not seen.
    if (!is_new)
        journal_.WriteAt(0, kCleared, sizeof kCleared);
    if (is_new) {
        // The raised count is built in a copy and adopted only after the write succeeded, so that
        // header_ does not run ahead of the file.
        EVENT_PACK_HEADER next = header_;
        ++next.entriesInUse;
        unsigned char head[kPackHeaderSize];
        EncodePackHeader(next, head);
        // Offset 4 lies just behind the version word. This write is what makes the new entry
        // visible, so it has to come after the blocks and the slot.
        if (!file_.WriteAt(4, head, sizeof head)) {
            release();
            return false;
        }
        header_ = next;
        // Keeps one element in keys_ per entry in use. The new slot number equals the old count,
        // so the element added here is the one filled in below.
        keys_.push_back(SlotRecord{});
    } else {
        // 6. The replaced entry's blocks.
        FreeEntryBlocks(keys_[static_cast<size_t>(slot)]);
        // The old key leaves the indexes while keys_ still holds the old header; the call at the
        // end adds the slot again under its new one.
        IndexSlot(slot, false);
    }
    // Taken only after the push_back above, which may move the elements and would leave an earlier
    // reference dangling.
    SlotRecord &now = keys_[static_cast<size_t>(slot)];
    now.header = written;
    now.data = entry.data.size > 0 ? data_run : Run{0, -1};
    now.attachments = entry.attachments;
    // Attachments without bytes keep the empty run, so that freeing this entry later does not
    // touch block 0.
    now.runs.assign(count, Run{0, -1});
    for (size_t j = 0; j < count; ++j)
        if (entry.attachments[j].fileSize > 0)
            now.runs[j] = runs[j];
    IndexSlot(slot, true);
    return true;
}

// Turns the event into an Entry that only points at its bytes: the data stays in the event and
// each attachment in an open file. Both must therefore live until WriteEntry returns.
bool CEventPackFile::AddEvent(CFileEvent *event, bool key_list)
{
    if (version_ == 0 || event == nullptr)
        return false;
    EVENT_RECORD_HEADER h;
    std::vector<std::wstring> files;
    CFileEvent::ToRecordHeader(h, event, &files);
    uint32_t stored_size, stored_count;
    // Asked before any archive is packed or file opened, so that an event which the match decides
    // not to store costs neither.
    int slot = FindSlot(h, stored_size, stored_count);
    if (slot == kNotStored)
        return true;
    // The other negative results (closed, bad slot, full) are real failures, unlike kNotStored,
    // which counts as success.
    if (slot < 0 || h.dataSize > kEventDataLimit)
        return false;
    // WriteEntryVersion2 would refuse this as well, but only after the archive had been packed.
    // Version 1 has no such limit.
    if (version_ == 2 && files.size() > header_.attachmentsPerEntry)
        return false;
    ZipFileRemover zip;
    std::wstring zip_name;
    // With the flag set, the one name in `files` is that of an archive still to be made; the
    // event's own attachments go into it and the entry then holds a single attachment.
    if ((event->m_uFlags & EVENT_FLAG_ZIP) && files.size() == 1) {
        zip_name = files[0];
        NarrowAgentPath(zip.path, zip_name);
        std::list<std::wstring> all;
        for (const std::wstring &p : event->m_Attachments)
            if (!p.empty())
                all.push_back(p);
        CreatePackDataFile(zip_name.c_str(), all, nullptr, event->m_pAttachmentRoots);
    }
    Entry entry;
    // Has to be set before the header is encoded, and the loop below adds exactly one attachment
    // per file: version-1 readers step over as many attachment headers as this count says.
    h.attachmentCount = static_cast<uint32_t>(files.size());
    entry.decoded = h;
    EncodeRecordHeader(h, entry.header);
    entry.data.memory = event->m_pData.get();
    entry.data.size = h.dataSize;
    // Owns the descriptors that the byte sources refer to only by number; closing them before
    // WriteEntry would leave it nothing to read.
    std::vector<vt::unique_fd> open_files;
    for (const std::wstring &path : files) {
        // The archive was just made by this call, so it is opened without roots; the event's roots
        // already went to CreatePackDataFile for the files packed into it.
        const CAttachmentRoots *roots = path == zip_name ? nullptr : event->m_pAttachmentRoots;
        vt::unique_fd fd(CAttachmentRoots::OpenChecked(roots, path));
        EVENT_ATTACHMENT_HEADER a;
        NarrowField(a.name, sizeof a.name, NamePart(path), 32);
        ByteSource bytes;
        struct stat st;
        // A file that cannot be opened does not fail the event: its name is stored with an empty
        // byte source.
        if (fd && fstat(fd.get(), &st) == 0) {
            // One oversized file refuses the whole event. Nothing has been written to the pack at
            // this point, so there is nothing to undo.
            if (st.st_size > static_cast<off_t>(kEventDataLimit))
                return false;
            // The size is fixed here. If the file grows afterwards, only this many bytes are
            // copied; if it shrinks, CopyBytes fails and the entry is not stored.
            a.fileSize = static_cast<uint32_t>(st.st_size);
            bytes.fd = fd.get();
            bytes.size = a.fileSize;
        }
        entry.attachments.push_back(a);
        entry.bytes.push_back(bytes);
        open_files.push_back(std::move(fd));
    }
    return WriteEntry(entry, slot);
}

// ---------------------------------------------------------------------------
// Reading

bool CEventPackFile::ReadEntryVersion2(Entry &entry)
{
    // After Rewind current_ is -1, so the first call reads slot 0.
    int slot = current_ + 1;
    if (slot < 0 || static_cast<uint32_t>(slot) >= header_.entriesInUse)
        return false;
    // The slots were read and checked when the file was opened, and every
    // write since keeps their copies current.
    if (static_cast<size_t>(slot) >= keys_.size())
        return false;
    // A copy, not a reference: PeekAttachment and ExtractAttachment keep working on the entry as
    // it was when it was read.
    current_record_ = keys_[static_cast<size_t>(slot)];
    EncodeRecordHeader(current_record_.header, entry.header);
    entry.decoded = current_record_.header;
    entry.data = ByteSource{};
    if (entry.decoded.dataSize > 0) {
        // The source borrows this pack's own descriptor, so the entry can be used only while this
        // pack stays open.
        entry.data.fd = file_.Fd();
        entry.data.offset = BlockOffset(current_record_.data.first);
        entry.data.size = entry.decoded.dataSize;
    }
    entry.attachments = current_record_.attachments;
    // Attachments without bytes keep the default source, size 0 and no descriptor, since they have
    // no block to point at.
    entry.bytes.assign(entry.attachments.size(), ByteSource{});
    for (size_t j = 0; j < entry.attachments.size(); ++j)
        if (entry.attachments[j].fileSize > 0)
            entry.bytes[j] = ByteSource{file_.Fd(), BlockOffset(current_record_.runs[j].first), nullptr,
                                        entry.attachments[j].fileSize};
    record_start_ = SlotOffset(slot);
    current_ = slot;
    attachments_read_ = 0;
    return true;
}

// Walks header, data and attachments with a local offset and changes the reading state only once
// every part proved to lie inside the file. After a failure position_ still points at the start of
// the same entry.
bool CEventPackFile::ReadEntryVersion1(Entry &entry)
{
    off_t size = file_.Size();
    off_t at = position_;
    if (size < 0 || !file_.ReadAt(at, entry.header, kRecordHeaderSize) ||
        !DecodeRecordHeader(entry.header, entry.decoded) || !RecordHeaderSane(entry.decoded))
        return false;
    at += kRecordHeaderSize;
    // Compares with the room that is left. With 300 bytes behind the header, a data size of 301 is
    // refused and 300 is accepted.
    if (static_cast<off_t>(entry.decoded.dataSize) > size - at)
        return false;
    entry.data = ByteSource{file_.Fd(), at, nullptr, entry.decoded.dataSize};
    at += entry.decoded.dataSize;
    entry.attachments.clear();
    entry.bytes.clear();
    for (uint32_t j = 0; j < entry.decoded.attachmentCount; ++j) {
        EVENT_ATTACHMENT_HEADER a;
        // The header is read first and moves `at` past itself, so the size check measures the room
        // behind the header.
        if (!CFileEvent::ReadAttachmentHeader(file_, at, a, false) || static_cast<off_t>(a.fileSize) > size - at)
            return false;
        entry.attachments.push_back(a);
        entry.bytes.push_back(ByteSource{file_.Fd(), at, nullptr, a.fileSize});
        at += a.fileSize;
    }
    current_record_.header = entry.decoded;
    record_start_ = position_;
    position_ = at;
    ++current_;
    // position_ is already behind the attachments, so they count as taken; ReadNext, which stops
    // in front of them, sets 0 instead.
    attachments_read_ = entry.decoded.attachmentCount;
    return true;
}

// Between rounds `at` is the end of the written part and `out` holds whole entries that belong
// there. Every way out either writes `out` or cuts the file back to `at`, so the target ends on an
// entry boundary.
bool CEventPackFile::AppendSequential(CEventPackFile &source)
{
    off_t at = CheckedSequentialEnd(file_);
    if (at < 0)
        return false;
    // Grows with what is gathered: most merges move a few small entries,
    // and a megabyte taken up front for each would cost more than they do.
    std::vector<unsigned char> out;
    // Writes the gathered entries; one cut short is taken back whole.
    auto flush = [&] {
        if (out.empty())
            return true;
        if (!file_.WriteAt(at, out.data(), out.size())) {
            // Only the batch being written is lost; batches flushed earlier lie before `at` and
            // stay.
            file_.Truncate(at);
            RememberSequentialEnd(file_, at);
            return false;
        }
        at += static_cast<off_t>(out.size());
        RememberSequentialEnd(file_, at);
        out.clear();
        return true;
    };
    // Makes room before reading, so after a failed read `out` holds a partly filled tail, which
    // the caller cuts off again.
    auto gather = [&](const ByteSource &from) {
        size_t was = out.size();
        out.resize(was + from.size);
        if (from.size == 0)
            return true;
        if (from.memory != nullptr) {
            memcpy(out.data() + was, from.memory, from.size);
            return true;
        }
        return vt::pread_full(from.fd, out.data() + was, from.size, from.offset);
    };
    while (!source.AtEnd()) {
        Entry entry;
        bool read = source.version_ == 2 ? source.ReadEntryVersion2(entry) : source.ReadEntryVersion1(entry);
        if (!read) {
            // The entries gathered so far are complete and still go into the file, although the
            // merge as a whole reports failure.
            flush();
            return false;
        }
        // Summed in 64 bits, because several 32-bit sizes together could wrap and make a huge
        // entry look small enough to gather.
        uint64_t bytes = kRecordHeaderSize + uint64_t{entry.data.size};
        for (const EVENT_ATTACHMENT_HEADER &a : entry.attachments)
            bytes += kAttachmentHeaderSize + uint64_t{a.fileSize};
        // The limit is 1048576 bytes: with 900000 gathered, an entry of 200000 makes 1100000, so
        // the gathered part is written first and the entry starts a new batch.
        if (out.size() + bytes > kGatherBytes && !flush())
            return false;
        // The check above has already emptied `out` for such an entry, so writing it directly
        // keeps the order of the source. The end is then fetched again, because WriteEntryVersion1
        // moved it without changing `at`.
        if (bytes > kGatherBytes) { // too large to gather: on its own
            if (!WriteEntryVersion1(entry) || (at = CheckedSequentialEnd(file_)) < 0)
                return false;
            continue;
        }
        const size_t entry_start = out.size();
        out.insert(out.end(), entry.header, entry.header + kRecordHeaderSize);
        bool ok = gather(entry.data);
        for (size_t j = 0; ok && j < entry.attachments.size(); ++j) {
            unsigned char a[kAttachmentHeaderSize];
            EncodeAttachmentHeader(entry.attachments[j], a);
            out.insert(out.end(), a, a + sizeof a);
            ok = gather(entry.bytes[j]);
        }
        if (!ok) {
            // Drops the unfinished entry and keeps the complete ones before it, which the flush
            // then writes.
            out.resize(entry_start);
            flush();
            return false;
        }
    }
    return flush();
}

bool CEventPackFile::Merge(CEventPackFile &source)
{
    // Rewinding makes the merge start at the source's first entry, whatever was read from it
    // before; it also fails for a closed source.
    if (version_ == 0 || !source.Rewind())
        return false;
    // Every entry goes to the end of a version-1 file.
    if (version_ == 1)
        return AppendSequential(source);
    // Every entry is stored before the next one is matched, so two entries of the source with the
    // same key also meet each other here, not just older ones in the target.
    while (!source.AtEnd()) {
        Entry entry;
        // The source may be of either version. Both readers deliver the bytes as offsets into the
        // source file, so attachments are copied without being held in memory.
        bool read = source.version_ == 2 ? source.ReadEntryVersion2(entry) : source.ReadEntryVersion1(entry);
        if (!read)
            return false;
        uint32_t stored_size, stored_count;
        int slot = FindSlot(entry.decoded, stored_size, stored_count);
        if (slot == kNotStored)
            continue;
        // A full target leaves the rest of the source unmerged.
        if (slot < 0 || !WriteEntry(entry, slot))
            return false;
    }
    return true;
}

// In a version-1 file the next entry lies behind the current one's attachments. The caller must
// therefore extract them all or pass `skip_rest`; otherwise the read would start at an attachment
// header.
bool CEventPackFile::ReadNext(CFileEvent *event, bool skip_rest)
{
    if (version_ == 0 || event == nullptr)
        return false;
    if (version_ == 2 && static_cast<uint32_t>(current_ + 1) >= header_.entriesInUse)
        return false;
    event->SetData(0, nullptr);
    // Nothing has been read yet, so the start is set here; for version 1 this puts position_
    // behind the version word.
    if (current_ == -1) {
        Rewind();
    } else if (skip_rest && version_ == 1) {
        // Starts again at the head of the current entry, because position_ may stand behind some
        // of its attachments; the walk from the head covers them all, however many were taken.
        off_t at = record_start_;
        CFileEvent skipped;
        if (!CFileEvent::ReadFromFile(&skipped, file_, at) ||
            !CFileEvent::SkipAttachments(file_, at, skipped.m_nAttachmentCount < 0
                                                        ? 0
                                                        : static_cast<uint32_t>(skipped.m_nAttachmentCount)))
            return false;
        position_ = at;
    }
    if (version_ == 2) {
        Entry entry;
        if (!ReadEntryVersion2(entry))
            return false;
        event->FromRecordHeader(entry.decoded);
        // SetData with a null pointer makes room of the given size, which ReadAt then fills.
        // current_ has moved by now, so a failure here does not bring the same entry back on the
        // next call.
        if (!event->SetData(entry.decoded.dataSize, nullptr) ||
            (entry.data.size > 0 && !file_.ReadAt(entry.data.offset, event->m_pData.get(), entry.data.size)))
            return false;
        return true;
    }
    // Worked on as a local offset, so a failed read leaves position_ where it was.
    off_t at = position_;
    if (!CFileEvent::ReadFromFile(event, file_, at))
        return false;
    current_record_.header = EVENT_RECORD_HEADER{};
    current_record_.header.attachmentCount = static_cast<uint32_t>(event->m_nAttachmentCount);
    record_start_ = position_;
    position_ = at;
    ++current_;
    // position_ now stands at the first attachment header, so all attachments are still to be
    // taken.
    attachments_read_ = 0;
    return true;
}

bool CEventPackFile::PeekAttachment(std::wstring &name, uint32_t &size)
{
    if (version_ == 0 || current_ < 0 || attachments_read_ >= current_record_.header.attachmentCount)
        return false;
    EVENT_ATTACHMENT_HEADER a;
    if (version_ == 2) {
        a = current_record_.attachments[attachments_read_];
    } else {
        // Only this local copy moves, so repeated peeks return the same attachment and
        // ExtractAttachment still finds it.
        off_t at = position_;
        if (!CFileEvent::ReadAttachmentHeader(file_, at, a, true))
            return false;
    }
    name = CFileEvent::AttachmentName(a);
    size = a.fileSize;
    return true;
}

bool CEventPackFile::ExtractAttachment(const wchar_t *path)
{
    if (version_ == 0 || current_ < 0 || attachments_read_ >= current_record_.header.attachmentCount)
        return false;
    if (version_ == 2) {
        const EVENT_ATTACHMENT_HEADER &a = current_record_.attachments[attachments_read_];
        // An empty attachment owns no block, so no offset is computed from its run; with size 0
        // the value is just a filler.
        off_t at = a.fileSize > 0 ? BlockOffset(current_record_.runs[attachments_read_].first) : 0;
        if (!CFileEvent::ExtractAttachmentBytes(file_, at, a.fileSize, path))
            return false;
    } else {
        off_t at = position_;
        EVENT_ATTACHMENT_HEADER a;
        if (!CFileEvent::ReadAttachmentHeader(file_, at, a, false) ||
            !CFileEvent::ExtractAttachmentBytes(file_, at, a.fileSize, path))
            return false;
        // Reached only when both header and bytes were handled, so after a failure the same
        // attachment is still the next one.
        position_ = at;
    }
    ++attachments_read_;
    return true;
}

bool CEventPackFile::AtEnd() const
{
    // A closed pack reports false, so a loop on AtEnd alone would not finish; Merge checks that
    // both packs are open first.
    if (version_ == 0)
        return false;
    if (version_ == 1)
        return position_ >= file_.Size();
    // Before the first read this compares 0 with the count, so a file without entries is at its
    // end at once.
    return static_cast<uint32_t>(current_ + 1) >= header_.entriesInUse;
}

bool CEventPackFile::Rewind()
{
    if (version_ == 0)
        return false;
    current_ = -1;
    attachments_read_ = 0;
    // Offset 4 is the first byte behind the version word.
    if (version_ == 1)
        position_ = record_start_ = 4;
    return true;
}

// ---------------------------------------------------------------------------

bool CopyPackFile(const wchar_t *target, int target_version, const wchar_t *source)
{
    CEventPackFile from;
    std::string narrow_target;
    if (target == nullptr || !NarrowAgentPath(narrow_target, target) || !from.OpenExisting(source))
        return false;
    // Even for a plain file copy the source has been opened first, so one that fails the checks is
    // not copied.
    if (from.Version() == target_version) {
        from.Close(false);
        ForgetSequentialEnd(narrow_target); // the file the copy replaces
        return CFileUt::CopyPath(source, target);
    }
    // Built under a temporary name, so that the target is whole or absent.
    size_t slash = narrow_target.rfind('/');
    // Placed in the target's own folder, because a rename replaces a file in one step only within
    // one file system. For "/a/b.dat" the pattern is "/a/.packcopyXXXXXX".
    std::string temp = (slash == std::string::npos ? std::string(".") : narrow_target.substr(0, slash)) +
                       "/.packcopyXXXXXX";
    int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    // The descriptor served only to create the file and so reserve the name; the pack opens it
    // again by path.
    close(fd);
    // Each byte of the name gives at most one wide character, so this length plus the terminator
    // is enough.
    std::vector<wchar_t> wide(temp.size() + 1);
    MultiToWide(wide.data(), static_cast<int>(wide.size()), temp.c_str());
    CEventPackFile to;
    bool ok = to.Open(wide.data(), target_version, true) && to.Merge(from);
    to.Close(false);
    // mkostemp creates the file readable by its owner alone, so the mode is widened here. The sync
    // comes before the rename, so that a crash cannot leave the target's name on content that
    // never reached the disk.
    ok = ok && chmod(temp.c_str(), 0640) == 0 && vt::sync_path(temp.c_str());
    if (ok)
        ForgetSequentialEnd(narrow_target);
    ok = ok && RenameDataFile(temp, narrow_target);
    if (!ok) {
        // The temporary path may have a remembered end from the merge; it is dropped together with
        // the file.
        ForgetSequentialEnd(temp);
        unlink(temp.c_str());
    }
    return ok;
}

bool AddEventToPackFile(const wchar_t *path, CFileEvent *event)
{
    CEventPackFile pack;
    // Version 0 starts a new file as version 1, while an existing file keeps the version it has.
    // The pack is closed by its destructor.
    return pack.Open(path, 0, false) && pack.AddEvent(event, false);
}

bool MergePackFile(const wchar_t *target, const wchar_t *source)
{
    CEventPackFile to, from;
    // The target is opened first and must already hold a pack: a missing or empty one fails here
    // instead of being started.
    return to.OpenExisting(target) && from.OpenExisting(source) && to.Merge(from);
}
