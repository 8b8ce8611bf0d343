// The agent's debug log: a text file with numbered channels, each with its
// own line prefix and switch. Every line begins with the local time it was
// written ("2025-01-31 14:25:01 "), opens, appends to and closes the file;
// a line that would take the file past 5 MiB first cuts it to its last
// 2.5 MiB (the kept part replaces the file whole).
#pragma once

#include <cstdarg>
#include <mutex>
#include <string>
#include <vector>

class CDebugLog {
public:
    static constexpr long long kSizeLimit = 5242880;
    static constexpr long long kKeepAfterCut = 2621440;

    CDebugLog();
    ~CDebugLog();
    CDebugLog(const CDebugLog &) = delete;
    CDebugLog &operator=(const CDebugLog &) = delete;

    // Enables the log; with a path, writes the header lines (the file is
    // emptied first with `truncate`).
    void Open(const wchar_t *path, bool truncate, const wchar_t *line_prefix, const wchar_t *compile_date,
              const wchar_t *compile_time);
    // A name with a separator is the path; a plain name lies in the folder
    // of the program itself.
    void SetFileName(const wchar_t *name);
    void Close();
    // Grows the channel table when needed, then sets the channel.
    void SetChannel(int channel, const wchar_t *prefix, bool enabled);
    // A channel beyond the table is ignored.
    void EnableChannel(int channel, bool enabled);
    // "tag - " and the formatted text, when the log is enabled.
    void Print(const wchar_t *tag, const wchar_t *format, ...);
    // The channel's prefix, "tag - " and the formatted text, when the log
    // and the channel are on.
    void PrintChannel(int channel, const wchar_t *tag, const wchar_t *format, ...);
    // Appends the time stamp, the log's line prefix, the text and a line end.
    void Write(const std::wstring &text);

    bool Enabled() const { return enabled_; }
    // True when a line of the channel would be written.
    bool ChannelEnabled(int channel);
    const std::wstring &Path() const { return path_; }
    size_t ChannelCount() const { return channels_.size(); }

private:
    struct Channel {
        std::wstring prefix;
        bool enabled = false;
    };
    // Print (channel -1) and PrintChannel.
    void PrintV(int channel, const wchar_t *tag, const wchar_t *format, va_list args);

    bool enabled_ = false;
    std::wstring path_;
    std::wstring prefix_;
    std::vector<Channel> channels_;
    std::mutex mutex_;
};
