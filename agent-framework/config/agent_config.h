// The agent's configuration document "vtemagentd.xml": server address and
// port, the previous server, the agent's identification, the timer periods
// and the language and debug sections. Reading checks every value and
// replaces a bad one (setting the changed flag); writing produces the file
// from a fixed template with every value escaped, through the shared
// configuration writer (config_file.h).
#pragma once

#include "agent-framework/config/config_file.h"

#include <agentfw/xml_data.h>

#include <cstdint>
#include <list>
#include <mutex>
#include <string>

// The debug channel on which the agent names every event it takes from the
// agent link, with its attachments; off unless the configuration turns it on.
inline constexpr int32_t kLinkTraceChannel = 53;

struct CDebugChannel {
    int32_t number = 0;
    bool active = false;
    std::wstring name;
};

class CEnterpriseAgentConfiguration : public CXMLData {
public:
    CEnterpriseAgentConfiguration();
    ~CEnterpriseAgentConfiguration() override = default;

    // Parses the file; members whose elements are missing keep their
    // values. Throws Exception code 4018 when the file cannot be opened or
    // does not parse (values read before the error stay).
    void Load(const wchar_t *path);
    // Writes the file from the template; throws Exception code 4014 when it
    // cannot be written. The language section is not written.
    void Save(const wchar_t *path);
    // The same without throwing, with the writer's options; with
    // `keep_language` a language section that was read is written back.
    ConfigWriteStatus SaveTo(const wchar_t *path, const ConfigSaveOptions &options, bool keep_language,
                             int *error = nullptr);
    // The whole file text as Save writes it.
    std::wstring Text(bool keep_language) const;
    // Appends the four default channels (1, 51, 52, 53).
    void SetDefaultChannels();

    void OnElement(bool start, const wchar_t *name, const wchar_t *const *attributes,
                   const wchar_t *text) override;

    std::wstring Version = L"1.0";
    std::wstring ServerAddress = L"localhost";
    int32_t ServerPort = 7072;
    std::wstring PrevServerAddress = L"localhost";
    int32_t PrevServerPort = 7072;
    std::wstring OriginalID;
    std::wstring ID;
    std::wstring HWID;
    std::wstring CompName;
    std::wstring Description;
    std::wstring LanguageType;
    std::wstring LanguageName;
    std::wstring LanguageFile;
    int32_t ConnectionMinPeriod = 5;
    int32_t GetPoliciesPeriod = 60;
    int32_t SendEventsPeriod = 60;
    bool DebugFile = false;
    bool BeepOnError = false;
    std::list<CDebugChannel> Channels;

    bool m_bChanged = false;
    // Set when a Language element was read.
    bool m_bHasLanguage = false;

private:
    std::mutex m_mutex;
    CDebugChannel m_channel;
};

// A server address: a dotted quad (parts 0-255, the last 1-254, at most 15
// characters) or a host name of letters, digits, '-' and '.' (not starting
// with '.', no "..", at most 253 characters).
bool IsValidServerAddress(const wchar_t *address);
// Exactly 36 characters with '-' at positions 8, 13, 18 and 23.
bool IsGuidText(const wchar_t *text);
