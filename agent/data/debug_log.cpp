/*
 * Composes log lines and appends them to a text file that is open only while a line or the header
 * is written. PrintV joins channel prefix, tag and formatted text and passes the result to Write,
 * which adds the time stamp, bounds the length and cuts the file when it grows too large. Write
 * holds mutex_ throughout, so threads sharing one object do not mix their lines. Logging starts
 * disabled until Open is called, and Open replaces the path, so SetFileName has to come after it
 * to take effect.
 */
#include "agent/data/debug_log.h"

#include "agent-framework/config/file_ut.h"
#include "core/base/full_io.h"
#include "core/base/replace_file.h"

#include <agentfw/portability.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cwchar>
#include <ctime>

namespace {

constexpr size_t kTextCapacity = 255;
constexpr size_t kChannelPrefixCapacity = 19;
constexpr size_t kLineCapacity = 4095;
constexpr size_t kInitialChannels = 100;

// The text (absent: empty) cut to `capacity` characters.
std::wstring Bounded(const wchar_t *text, size_t capacity)
{
    std::wstring out = text != nullptr ? text : L"";
    if (out.size() > capacity)
        out.resize(capacity);
    return out;
}

// The one line said when the log file cannot be opened.
void CannotOpen(const std::wstring &path)
{
    // Callers hold mutex_ at this point, so the message cannot go through Write, which would lock
    // the same mutex again.
    PrintWide(L"Cannot open debug file: %s\n", path.c_str());
}

// Writes the text as UTF-8; false when it cannot.
bool AppendUtf8(FILE *f, const std::wstring &text)
{
    return PutWideToFile(f, text.c_str()) == 0;
}

// Keeps the last part of the file: written to a temporary file and renamed
// over the log, so that a crash leaves the old log or the cut one.
bool CutToTail(const std::string &path, long long size)
{
    FILE *in = fopen(path.c_str(), "rb");
    if (in == nullptr)
        return false;
    std::vector<char> tail(static_cast<size_t>(CDebugLog::kKeepAfterCut));
    // Write calls this only when size plus a line of at most 4095 characters exceeds 5242880, so
    // size is at least 5238786 and the offset stays positive. The cut is made by byte count, so
    // the kept part can begin in the middle of a line.
    bool ok = fseeko(in, static_cast<off_t>(size - CDebugLog::kKeepAfterCut), SEEK_SET) == 0 &&
              fread(tail.data(), 1, tail.size(), in) == tail.size();
    fclose(in);
    if (!ok)
        return false;
    vt::replacement_file file(path);
    // The replacement is a new file, so the old permission bits are carried over; 0600 keeps it
    // private to its owner when they cannot be read.
    struct stat st;
    mode_t mode = stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0600;
    return file.valid() && vt::write_full(file.fd(), tail.data(), tail.size()) && file.commit(mode);
}

// The local time a line was written, as "2025-01-31 14:25:01 ": a log
// read days later must tell when each failure happened.
std::wstring TimeStamp()
{
    // Stays empty when the local time cannot be found, and the line is then written without a
    // stamp.
    wchar_t stamp[32] = L"";
    time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local) != nullptr)
        wcsftime(stamp, 32, L"%Y-%m-%d %H:%M:%S ", &local);
    return stamp;
}

} // namespace

// The table must reach past the highest default number, 63, because the entries are stored by
// index without a bounds check. Channels not listed start disabled with an empty prefix.
CDebugLog::CDebugLog() : channels_(kInitialChannels)
{
    const struct {
        int number;
        const wchar_t *prefix;
    } defaults[] = {{1, L"[ERROR]:  "}, {2, L"[WARNING]:"}, {3, L"[INFO]:   "}, {51, L"[LOG1]:"}, {52, L"[LOG2]:"},
                    {53, L"[LOG3]:"},   {61, L"[ACT1]:"},   {62, L"[ACT2]:"},   {63, L"[ACT3]:"}};
    for (const auto &d : defaults)
        channels_[static_cast<size_t>(d.number)] = Channel{d.prefix, true};
}

CDebugLog::~CDebugLog()
{
    Close();
}

void CDebugLog::Open(const wchar_t *path, bool truncate, const wchar_t *line_prefix, const wchar_t *compile_date,
                     const wchar_t *compile_time)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The log counts as enabled even without a path or when the file cannot be opened. Write drops
    // lines while the path is empty, and otherwise tries to open the file again for each line.
    enabled_ = true;
    path_ = Bounded(path, kTextCapacity);
    prefix_ = Bounded(line_prefix, kTextCapacity);
    if (path_.empty())
        return;
    FILE *f = OpenFileW(path_.c_str(), truncate ? L"wt, ccs=utf-8" : L"at, ccs=utf-8");
    if (f == nullptr) {
        CannotOpen(path_);
        return;
    }
    std::wstring header = L"Generic debug system\n";
    if (compile_date != nullptr && compile_time != nullptr)
        header += std::wstring(L"Compiled at ") + compile_date + L" " + compile_time + L"\n";
    wchar_t started[100] = L"";
    time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local) != nullptr)
        wcsftime(started, 100, L"Started at  %b %d %Y %H:%M:%S", &local);
    header += started;
    header += L"\n\n";
    AppendUtf8(f, header);
    fclose(f);
}

void CDebugLog::SetFileName(const wchar_t *name)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Clearing first means that an empty name, or a program path that cannot be found, leaves no
    // path, and Write then drops its lines.
    path_.clear();
    if (name == nullptr || *name == L'\0')
        return;
    if (wcschr(name, L'/') != nullptr || wcschr(name, L'\\') != nullptr) {
        path_ = Bounded(name, kTextCapacity);
        return;
    }
    wchar_t exe[4096];
    if (GetExePathW(exe, 4096) == nullptr)
        return;
    std::wstring dir = exe;
    size_t last = dir.find_last_of(L"/\\");
    // Keeps the separator so that the name can be added directly: "/opt/x/prog" becomes "/opt/x/".
    // Without a separator the folder is empty.
    dir.resize(last == std::wstring::npos ? 0 : last + 1);
    path_ = Bounded((dir + name).c_str(), kTextCapacity);
}

void CDebugLog::Close()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // No file stays open between lines, so there is nothing to flush. The path and channels are
    // kept, but only Open enables the log again.
    enabled_ = false;
}

void CDebugLog::SetChannel(int channel, const wchar_t *prefix, bool enabled)
{
    if (channel < 0)
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    // The ten extra slots save a resize for the next few numbers: channel 120 grows the table to
    // 130 entries, and the added ones are disabled.
    if (static_cast<size_t>(channel) >= channels_.size())
        channels_.resize(static_cast<size_t>(channel) + 10);
    channels_[static_cast<size_t>(channel)] = Channel{Bounded(prefix, kChannelPrefixCapacity), enabled};
}

void CDebugLog::EnableChannel(int channel, bool enabled)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (channel >= 0 && static_cast<size_t>(channel) < channels_.size())
        channels_[static_cast<size_t>(channel)].enabled = enabled;
}

bool CDebugLog::ChannelEnabled(int channel)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return enabled_ && channel >= 0 && static_cast<size_t>(channel) < channels_.size() &&
           channels_[static_cast<size_t>(channel)].enabled;
}

void CDebugLog::Print(const wchar_t *tag, const wchar_t *format, ...)
{
    va_list args;
    va_start(args, format);
    PrintV(-1, tag, format, args);
    va_end(args);
}

void CDebugLog::PrintChannel(int channel, const wchar_t *tag, const wchar_t *format, ...)
{
    va_list args;
    va_start(args, format);
    PrintV(channel, tag, format, args);
    va_end(args);
}

void CDebugLog::PrintV(int channel, const wchar_t *tag, const wchar_t *format, va_list args)
{
    // The inner block releases mutex_ before Write takes it again, since std::mutex is not
    // recursive and a nested lock would hang. The prefix is copied into line meanwhile, so a later
    // SetChannel cannot disturb it.
    std::wstring line;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!enabled_)
            return;
        if (channel >= 0) {
            if (static_cast<size_t>(channel) >= channels_.size() || !channels_[static_cast<size_t>(channel)].enabled)
                return;
            line = channels_[static_cast<size_t>(channel)].prefix;
        }
    }
    if (tag != nullptr && *tag != L'\0') {
        // Threads are named in lines with this tag; no thread has a name
        // here, so the name is empty.
        if (channel < 0 || wcscasecmp(tag, L"$CHECK_FOR_THREAD") != 0)
            line += tag;
        line += L" - ";
    }
    if (format != nullptr && *format != L'\0') {
        std::vector<wchar_t> text(kLineCapacity + 1);
        // When formatting fails, the line still goes out with its prefix and tag but without the
        // text.
        if (FormatWideSizedV(text.data(), static_cast<int>(text.size()), format, args) >= 0)
            line += text.data();
    }
    Write(line);
}

void CDebugLog::Write(const std::wstring &text)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Checked again because Close or SetFileName may have run after PrintV released the lock, and
    // because Write can be called directly.
    if (!enabled_ || path_.empty())
        return;
    std::wstring line = TimeStamp() + prefix_ + text;
    // Leaves room for the line end, so a full line has 4095 characters with it. The 20-character
    // stamp and the prefix count too, so the end of the text is what gets cut.
    if (line.size() > kLineCapacity - 1)
        line.resize(kLineCapacity - 1);
    line += L'\n';
    std::string narrow;
    FILE *f = nullptr;
    if (NarrowAgentPath(narrow, path_))
        f = fopen(narrow.c_str(), "a+");
    if (f == nullptr) {
        CannotOpen(path_);
        return;
    }
    struct stat st;
    long long size = fstat(fileno(f), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
    if (size + static_cast<long long>(line.size()) > kSizeLimit) {
        // The cut renames a new file over the log, so a handle kept open would go on writing to
        // the replaced one; the path is opened afresh afterwards. If the cut fails, the line is
        // appended to the uncut file.
        fclose(f);
        CutToTail(narrow, size);
        f = fopen(narrow.c_str(), "a");
        if (f == nullptr) {
            CannotOpen(path_);
            return;
        }
    }
    AppendUtf8(f, line);
    fclose(f);
}
