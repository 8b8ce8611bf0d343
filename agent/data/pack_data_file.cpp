/*
 * Writes and reads a container of named files: one gzip stream in which an entry is a name length,
 * the name, the plain size, the packed size and the zlib-packed bytes, with little-endian numbers
 * and no index. AddFile appends entries, and Close puts the finished container in place. Reading
 * runs front to back: First or Next decodes an entry head, one read or skip uses up the packed
 * bytes, and AtEnd tells whether more follows. position_ and next_, offsets in the unpacked
 * stream, keep these calls in step. CreatePackDataFile and ExtractPackDataFile drive them for
 * whole lists.
 */
#include "agent/data/pack_data_file.h"

#include "agent-framework/config/file_ut.h"
#include "core/base/byte_order.h"
#include "core/base/full_io.h"
#include "core/base/ownership.h"
#include "core/product/owner_rule.h"
#include "core/text/safe_path.h"
#include "core/text/split.h"

#include <agentfw/portability.h>

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <cwctype>

namespace {

constexpr size_t kChunk = 65536;
// Deflate packs at most about 1032 bytes into one; a larger announced size
// cannot be real and is refused before its buffer is made.
constexpr uint64_t kMaxRatio = 1032;

gzFile Gz(void *p)
{
    return static_cast<gzFile>(p);
}

// Null gives an empty string, which the callers refuse as a name.
std::string ToNarrow(const wchar_t *text)
{
    std::string out;
    if (text != nullptr)
        NarrowPath(out, text, kPackNameLimit + 1);
    return out;
}

// The relative form of an entry name ('\' read as '/'), or false when a
// part is empty, ".", ".." or holds a control character.
bool CheckedName(const std::string &name, std::string &relative, bool &absolute)
{
    relative.clear();
    // One leading separator is taken off and reported, so "/etc/x" gives "etc/x" with absolute
    // set, while "//x" still has an empty part and fails.
    absolute = !name.empty() && (name[0] == '/' || name[0] == '\\');
    std::vector<std::string> parts;
    if (!vt::safe_relative_path(name.substr(absolute ? 1 : 0), vt::relative_form::exact, vt::kPeerName, &parts))
        return false;
    for (const std::string &part : parts)
        relative += (relative.empty() ? "" : "/") + part;
    return true;
}

// Writes `data` as the file `relative` below the folder `dir_fd`: folders
// are made (0750) and entered without following links, the file is written
// to a temporary name and renamed over the old one (mode 0640).
bool WriteBelow(int dir_fd, const std::string &relative, const std::vector<unsigned char> &data)
{
    // Shared by all threads of the process; together with the process id it keeps temporary names
    // apart.
    static std::atomic<unsigned> counter{0};
    // A duplicate, because the walk below closes each folder as it enters the next and the
    // caller's descriptor must stay open.
    vt::unique_fd dir(dup(dir_fd));
    if (!dir)
        return false;
    std::vector<std::string> parts = vt::split_all(relative, '/');
    // The last part is the file and the others are folders: "a/b/c.txt" enters a, then b, and
    // writes c.txt there.
    std::string name = parts.back();
    parts.pop_back();
    for (const std::string &part : parts) {
        // EEXIST is accepted whatever exists there; the openat that follows fails if it is a link
        // or not a folder.
        if (mkdirat(dir.get(), part.c_str(), 0750) != 0 && errno != EEXIST)
            return false;
        int next = openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0)
            return false;
        dir.reset(next);
    }
    std::string temp;
    vt::unique_fd out;
    for (int attempt = 0; attempt < 100 && !out; ++attempt) {
        temp = ".pck" + std::to_string(getpid()) + "_" + std::to_string(counter++);
        // O_EXCL makes a taken name fail with EEXIST, which draws the next number; other errors
        // end the attempt. The mode stays 0600 until the content is complete.
        out.reset(openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!out && errno != EEXIST)
            return false;
    }
    if (!out)
        return false;
    // The order matters: content, mode and fsync come before the rename, so the final name never
    // refers to a half-written file. If a step fails, the old file stays and the temporary one is
    // removed.
    bool ok = vt::write_full(out.get(), data.data(), data.size()) && fchmod(out.get(), 0640) == 0 &&
              fsync(out.get()) == 0 && renameat(dir.get(), temp.c_str(), dir.get(), name.c_str()) == 0;
    if (!ok)
        unlinkat(dir.get(), temp.c_str(), 0);
    return ok;
}

bool WriteWord(gzFile gz, uint32_t value)
{
    unsigned char b[4];
    vt::put_le32(b, value);
    return gzwrite(gz, b, 4) == 4;
}

} // namespace

// The result of Close is lost here, so a writer that must know whether the container was completed
// calls Close itself.
CPackDataFile::~CPackDataFile()
{
    Close();
}

// Only the first character of the mode counts: 'w' writes, anything else reads. A container that
// is still open is closed first, and its result is dropped.
bool CPackDataFile::Open(const wchar_t *path, const wchar_t *mode)
{
    Close();
    if (path == nullptr || mode == nullptr || !NarrowAgentPath(path_, path))
        return false;
    writing_ = mode[0] == L'w';
    int fd;
    if (writing_) {
        out_ = std::make_unique<vt::replacement_file>(path_, ".packXXXXXX");
        // The gzip stream closes a descriptor of its own.
        fd = out_->valid() ? fcntl(out_->fd(), F_DUPFD_CLOEXEC, 0) : -1;
        if (fd < 0) {
            out_.reset();
            return false;
        }
    } else {
        // Any owner's container is read; who owns it decides only whether
        // it may name absolute paths.
        vt::OwnerFault fault = vt::OwnerFault::none;
        fd = vt::OwnerRule::any_owner(0).open(path_.c_str(), vt::OwnedKind::file, &fault, &status_).release();
        if (fd < 0)
            return false;
    }
    // From here gzclose closes the descriptor; when gzdopen fails it has not taken it over, so it
    // is closed by hand.
    gz_ = gzdopen(fd, writing_ ? "wb" : "rb");
    if (gz_ == nullptr) {
        close(fd);
        out_.reset();
        return false;
    }
    position_ = 0;
    // -1 means no entry: Next refuses to run until First has set next_ to 0.
    current_ = next_ = -1;
    consumed_ = false;
    lookahead_ = -1;
    return true;
}

// Returns true when nothing was open. For a reader the result is that of gzclose alone.
bool CPackDataFile::Close()
{
    bool ok = true;
    if (gz_ != nullptr) {
        // gzclose writes the remaining compressed data and the gzip trailer, so it has to come
        // before the commit. If it fails, the commit is not attempted.
        ok = gzclose(Gz(gz_)) == Z_OK;
        gz_ = nullptr;
        if (writing_ && out_)
            ok = ok && out_->commit(0640);
    }
    out_.reset();
    path_.clear();
    writing_ = false;
    return ok;
}

// Delivers exactly n bytes or fails; after a failure part of them may already be consumed. The
// byte that AtEnd peeked at is handed out first and counted in position_ only now.
bool CPackDataFile::Read(void *buffer, size_t n)
{
    auto *p = static_cast<unsigned char *>(buffer);
    if (n > 0 && lookahead_ >= 0) {
        *p++ = static_cast<unsigned char>(lookahead_);
        lookahead_ = -1;
        --n;
        ++position_;
    }
    while (n > 0) {
        unsigned want = static_cast<unsigned>(std::min<size_t>(n, kChunk));
        int got = gzread(Gz(gz_), p, want);
        // Zero is the end of the stream and a negative value an error; both fail, since bytes are
        // still owed.
        if (got <= 0)
            return false;
        p += got;
        n -= static_cast<size_t>(got);
        position_ += static_cast<uint64_t>(got);
    }
    return true;
}

// Skips by reading, as the stream has no cheaper way forward: 150000 bytes take steps of 65536,
// 65536 and 18928. Zero bytes succeed without a read.
bool CPackDataFile::SkipBytes(uint64_t n)
{
    std::vector<unsigned char> sink(static_cast<size_t>(std::min<uint64_t>(n, kChunk)));
    while (n > 0) {
        size_t step = static_cast<size_t>(std::min<uint64_t>(n, kChunk));
        if (!Read(sink.data(), step))
            return false;
        n -= step;
    }
    return true;
}

// Peeks one byte and keeps it in lookahead_ without moving position_, so First still finds
// position 0 afterwards. The answer concerns entries only when the current entry's packed bytes
// are used up; before that it sees those bytes.
bool CPackDataFile::AtEnd()
{
    if (gz_ == nullptr || writing_)
        return true;
    if (lookahead_ >= 0)
        return false;
    unsigned char byte;
    int got = gzread(Gz(gz_), &byte, 1);
    if (got == 1) {
        lookahead_ = byte;
        return false;
    }
    // gzread can return 0 both at the proper end and where the stream is cut off; the error state
    // tells them apart.
    int error = Z_OK;
    gzerror(Gz(gz_), &error);
    // A stream cut short is not a clean end: the next read reports it.
    return got == 0 && error == Z_OK;
}

// Decodes the head at the current position. For an entry at offset 0 with a 5-byte name and 20
// packed bytes, the head takes 4 + 5 + 4 + 4 = 17 bytes, so packed_at_ becomes 17 and next_ 37.
bool CPackDataFile::ReadEntryHead()
{
    unsigned char word[4];
    if (!Read(word, 4))
        return false;
    uint32_t length = vt::get_le32(word);
    // Checked before the name buffer is sized from it.
    if (length < 1 || length > kPackNameLimit)
        return false;
    name_.assign(length, '\0');
    if (!Read(name_.data(), length) || !Read(word, 4))
        return false;
    size_ = vt::get_le32(word);
    if (!Read(word, 4))
        return false;
    packed_size_ = vt::get_le32(word);
    // Both sizes are bounded before buffers depend on them. AddFile's entries pass the second test
    // because compress stays within compressBound. For 10 packed bytes the third allows 10 * 1032
    // + 1024 = 11344 plain bytes, calculated in 64 bits so that the product cannot wrap.
    if (size_ > kPackEntryLimit || packed_size_ > compressBound(size_) ||
        static_cast<uint64_t>(size_) > static_cast<uint64_t>(packed_size_) * kMaxRatio + 1024)
        return false;
    packed_at_ = position_;
    next_ = static_cast<int64_t>(position_ + packed_size_);
    consumed_ = false;
    return true;
}

// Works once per Open and only before a byte has been read, since the stream is not rewound.
bool CPackDataFile::First(std::wstring &name, uint32_t &size, uint32_t &packed_size)
{
    if (gz_ == nullptr || writing_ || position_ != 0)
        return false;
    next_ = 0;
    return Next(name, size, packed_size);
}

// Whatever the caller left unread of the current entry is skipped here, so an entry may be ignored
// without SkipCurrent.
bool CPackDataFile::Next(std::wstring &name, uint32_t &size, uint32_t &packed_size)
{
    if (gz_ == nullptr || writing_ || next_ < 0)
        return false;
    uint64_t target = static_cast<uint64_t>(next_);
    // The stream is read once, front to back.
    if (position_ > target || !SkipBytes(target - position_))
        return false;
    current_ = next_;
    if (!ReadEntryHead()) {
        // After a bad head the start of a following entry is unknown, so further calls fail as
        // well.
        next_ = -1;
        return false;
    }
    // A wide character comes from at least one byte, so the byte length plus a terminator is room
    // enough.
    std::vector<wchar_t> wide(name_.size() + 1);
    MultiToWide(wide.data(), static_cast<int>(wide.size()), name_.c_str());
    name = wide.data();
    size = size_;
    packed_size = packed_size_;
    return true;
}

// Gives the packed bytes once per entry. consumed_ is set before reading, so a read that failed
// part-way is not tried again from the wrong offset.
bool CPackDataFile::ReadPacked(std::vector<unsigned char> &out)
{
    if (gz_ == nullptr || current_ < 0 || consumed_ || position_ != packed_at_)
        return false;
    consumed_ = true;
    out.clear();
    // Grown as the bytes arrive, so an announced size that the stream does
    // not hold costs nothing.
    while (out.size() < packed_size_) {
        size_t step = std::min<size_t>(kChunk, packed_size_ - out.size());
        size_t at = out.size();
        out.resize(at + step);
        if (!Read(out.data() + at, step))
            return false;
    }
    return true;
}

// Needed before AtEnd when an entry is not extracted. Once the entry has been read or skipped, a
// further call does nothing and returns true.
bool CPackDataFile::SkipCurrent()
{
    if (gz_ == nullptr || current_ < 0)
        return false;
    if (consumed_)
        return true;
    consumed_ = true;
    return position_ == packed_at_ && SkipBytes(packed_size_);
}

// Unpacks wholly in memory and writes the file only if the result has exactly the announced size,
// so damaged data does not replace an existing file.
bool CPackDataFile::ExtractCurrentAt(int dir_fd, const std::string &relative)
{
    std::vector<unsigned char> packed;
    if (!ReadPacked(packed))
        return false;
    std::vector<unsigned char> data(size_);
    uLongf length = size_;
    // The true buffer length goes to uncompress: it cannot write past it.
    if (uncompress(data.data(), &length, packed.data(), packed.size()) != Z_OK || length != size_)
        return false;
    return WriteBelow(dir_fd, relative, data);
}

// A target ending in a separator is a folder and the entry keeps its own relative name; otherwise
// the target names the file. Entry "a/b.txt" goes to "/out/a/b.txt" for "/out/" and to
// "/out/c.txt" for "/out/c.txt". In the folder form an absolute entry name is refused.
bool CPackDataFile::ExtractCurrent(const wchar_t *target)
{
    if (target == nullptr || *target == L'\0' || current_ < 0)
        return false;
    std::wstring folder;
    std::string relative;
    size_t n = wcslen(target);
    if (target[n - 1] == L'/' || target[n - 1] == L'\\') {
        bool absolute;
        if (!CheckedName(name_, relative, absolute) || absolute)
            return false;
        folder = target;
    } else {
        CFileUt::GetDirectoryPart(folder, target);
        // A target without a folder part is "/name" or a bare name, meaning the root or the
        // working folder.
        if (folder.empty())
            folder = target[0] == L'/' ? L"/" : L".";
        relative = ToNarrow(CFileUt::GetFileNamePart(target));
        if (relative.empty() || relative.find('/') != std::string::npos)
            return false;
    }
    CFileUt::MakeDirectoryTree(folder.c_str(), false);
    std::string dir;
    if (!NarrowAgentPath(dir, folder))
        return false;
    vt::unique_fd d(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return d && ExtractCurrentAt(d.get(), relative);
}

// Reads and packs the file in memory before the first byte goes to the stream, so a file that
// cannot be opened, is too large or fails to pack leaves no partial entry.
bool CPackDataFile::AddFile(const wchar_t *file_path, const wchar_t *name, const CAttachmentRoots *roots)
{
    if (gz_ == nullptr || !writing_ || file_path == nullptr)
        return false;
    std::string entry = ToNarrow(name != nullptr && *name != L'\0' ? name : CFileUt::GetFileNamePart(file_path));
    if (entry.empty() || entry.size() > kPackNameLimit)
        return false;
    vt::unique_fd in(CAttachmentRoots::OpenChecked(roots, file_path));
    // The size is taken from the open descriptor, so it belongs to the file that is read even if
    // the path is replaced meanwhile.
    struct stat st;
    if (!in || fstat(in.get(), &st) != 0 || st.st_size > static_cast<off_t>(kPackEntryLimit))
        return false;
    std::vector<unsigned char> data(static_cast<size_t>(st.st_size));
    if (!vt::read_full(in.get(), data.data(), data.size()))
        return false;
    // The worst-case packed size, so compress does not run out of room on data that does not
    // shrink.
    std::vector<unsigned char> packed(compressBound(data.size()));
    uLongf packed_length = packed.size();
    if (compress(packed.data(), &packed_length, data.data(), data.size()) != Z_OK)
        return false;
    gzFile gz = Gz(gz_);
    // The order of these writes is the format that ReadEntryHead decodes; change both together.
    return WriteWord(gz, static_cast<uint32_t>(entry.size())) &&
           gzwrite(gz, entry.data(), static_cast<unsigned>(entry.size())) == static_cast<int>(entry.size()) &&
           WriteWord(gz, static_cast<uint32_t>(data.size())) && WriteWord(gz, static_cast<uint32_t>(packed_length)) &&
           (packed_length == 0 ||
            gzwrite(gz, packed.data(), static_cast<unsigned>(packed_length)) == static_cast<int>(packed_length));
}

bool IsAbsolutePath(const wchar_t *text)
{
    return text != nullptr && (text[0] == L'/' || text[0] == L'\\');
}

// Counts leading characters that match regardless of case: "/Data/a" and "/data/b" give 6. The
// count may end in the middle of a path part.
int CommonPrefixLength(const wchar_t *a, const wchar_t *b)
{
    if (a == nullptr || b == nullptr)
        return 0;
    int n = 0;
    while (a[n] != L'\0' && b[n] != L'\0' && towupper(static_cast<wint_t>(a[n])) == towupper(static_cast<wint_t>(b[n])))
        ++n;
    return n;
}

// Packs files and the contents of folders. Folders that yield no files give a container without
// entries, which ExtractPackDataFile accepts with a count of 0.
bool CreatePackDataFile(const wchar_t *container, const std::list<std::wstring> &paths, const wchar_t *base,
                        const CAttachmentRoots *roots)
{
    if (container == nullptr || paths.empty())
        return false;
    std::wstring current = base != nullptr ? base : L"";
    std::list<std::wstring> files;
    for (const std::wstring &path : paths) {
        if (path.empty())
            return false;
        // A path without a file size is handled as a folder. With a base given, such a path must
        // be absolute.
        if (CFileUt::GetFileSize(path.c_str()) < 0) {
            if (base != nullptr && *base != L'\0' && !IsAbsolutePath(path.c_str()))
                return false;
            // Without a base, the first folder listed becomes the base for the names of all files.
            if (current.empty())
                current = path;
            CFileUt::ListDirectory(files, path.c_str(), true, false, true, true);
        } else {
            files.push_back(path);
        }
    }
    // The closing separator keeps the base "/data/in" from matching "/data/input/x".
    if (!current.empty() && current.back() != L'/' && current.back() != L'\\')
        current += L'/';
    std::wstring base_slashes = current;
    CFileUt::ToSlashes(base_slashes.data());
    CPackDataFile pack;
    if (!pack.Open(container, L"wb"))
        return false;
    for (const std::wstring &file : files) {
        std::wstring slashed = file;
        CFileUt::ToSlashes(slashed.data());
        // Names are relative to the base; a name that would begin with a
        // separator, and a file outside the base (a plain path listed after
        // the folder that became the base), keep only their last part.
        std::wstring name = slashed;
        // With base "/data/in/", "/data/in/x/y.txt" is stored as "x/y.txt" and "/etc/z.txt" as
        // "z.txt". Without a base, "d/z.txt" keeps its folder.
        bool below = !base_slashes.empty() && slashed.compare(0, base_slashes.size(), base_slashes) == 0;
        if (below)
            name = slashed.substr(base_slashes.size());
        // If there is no separator, rfind gives npos and adding 1 wraps to 0, which keeps the
        // whole name.
        if ((!base_slashes.empty() && !below) || (!name.empty() && name[0] == L'/'))
            name = name.substr(name.rfind(L'/') + 1);
        if (!pack.AddFile(file.c_str(), name.c_str(), roots)) {
            pack.Close();
            return false;
        }
    }
    // The container is complete only once Close has succeeded, so its result is the result of the
    // call.
    return pack.Close();
}

// The count includes existing files that were left alone. On failure it holds the entries handled
// so far, and files already written stay.
bool ExtractPackDataFile(int &count, const wchar_t *container, const wchar_t *target, bool overwrite)
{
    count = 0;
    CPackDataFile pack;
    if (container == nullptr || !pack.Open(container, L"rb"))
        return false;
    std::wstring folder = target != nullptr ? target : L"";
    if (folder.empty())
        CFileUt::GetDirectoryPart(folder, container);
    // An absolute name is written only from a container that nobody but
    // root could have changed.
    bool trusted = vt::OwnerRule({0}, vt::OwnerRule::kGroupOrOthers).check(pack.Status(), vt::OwnedKind::file) ==
                   vt::OwnerFault::none;
    std::string narrow_folder;
    vt::unique_fd folder_fd;
    std::wstring name;
    uint32_t size, packed;
    if (pack.AtEnd())
        return true; // a container without entries
    if (!pack.First(name, size, packed))
        return false;
    for (;;) {
        std::string relative;
        bool absolute;
        if (!CheckedName(pack.CurrentName(), relative, absolute) || (absolute && !trusted))
            return false;
        int dir_fd;
        vt::unique_fd root;
        std::string full;
        if (absolute) {
            root.reset(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            dir_fd = root.get();
            full = "/" + relative;
        } else {
            // Made and opened at the first relative name and then reused, so a container with only
            // absolute names does not create the folder.
            if (!folder_fd) {
                CFileUt::MakeDirectoryTree(folder.c_str(), false);
                if (!NarrowAgentPath(narrow_folder, folder.empty() ? std::wstring(L".") : folder))
                    return false;
                folder_fd.reset(open(narrow_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            }
            dir_fd = folder_fd.get();
            full = narrow_folder + "/" + relative;
        }
        if (dir_fd < 0)
            return false;
        struct stat existing;
        // Without overwrite, anything already at the path is kept. The entry must still be
        // skipped, or AtEnd would look at its packed bytes instead of the next head.
        bool ok = !overwrite && stat(full.c_str(), &existing) == 0 ? pack.SkipCurrent()
                                                                   : pack.ExtractCurrentAt(dir_fd, relative);
        if (!ok)
            return false;
        ++count;
        // A stream that is cut off does not count as the end here, so it goes on to Next, which
        // fails.
        if (pack.AtEnd())
            return true;
        if (!pack.Next(name, size, packed))
            return false;
    }
}
