// A list of local log entries (CEventLog) and its XML file form
// (CFileEventLog): root "eventlog" with version "1.0", one "event" element
// per entry with the attributes source, timestamp and type and the
// children subject and message. The file is replaced whole when saved.
#pragma once

#include <cstdint>
#include <list>
#include <string>

struct CEventLogEntry {
    int32_t timestamp = 0;
    int32_t type = 0; // 0 information, 1 warning, 2 critical, 3 error
    std::wstring source;
    std::wstring subject;
    std::wstring message;
};

class CEventLog {
public:
    CEventLog();
    virtual ~CEventLog() = default;

    virtual void Load() {}
    virtual void Save() {}

    void SetSource(const wchar_t *source);
    // Appends an entry with the current time and the source text.
    void AddEntry(int32_t type, const wchar_t *subject, const wchar_t *message);
    void Clear();

    std::list<CEventLogEntry> m_Entries;
    std::wstring m_szSource;
};

class CFileEventLog : public CEventLog {
public:
    // Sets the path and loads the file.
    void OpenFile(const wchar_t *path);
    // Replaces the list with the file's entries. Throws Exception: "No
    // event log file specified", the system's text when the file cannot be
    // read, "%s (line %d)" for a parse error (the entries read before it
    // stay); MemoryException when no parser can be made. An element that
    // does not fit is skipped.
    void Load() override;
    // Writes the whole list; a file that cannot be written is left as it
    // was, silently. Throws "No event log file specified" without a path.
    void Save() override;

    static void XmlStartElementHandler(void *self, const char *name, const char **attributes);
    static void XmlEndElementHandler(void *self, const char *name);
    static void XmlCharacterDataHandler(void *self, const char *data, int length);

    std::wstring m_szPath;
    int m_nState = 1;
    bool m_bError = false;
    CEventLogEntry m_Entry;
};
