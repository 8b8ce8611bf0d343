// The product list "products.xml": the products of the suite installed on
// the computer. The agent only reads it (is a product installed?); the
// console's management plug-in writes it through Add, Remove and SaveTo,
// which use the shared configuration writer.
#pragma once

#include "agent-framework/config/config_file.h"

#include <agentfw/xml_data.h>

#include <list>
#include <string>

struct CProductEntry {
    std::wstring Name;
    std::wstring Guid;
    std::wstring Version;
    std::wstring Description;
    std::wstring InstallDate; // local time, "%Y-%m-%d %H:%M:%S"
};

class CProdInstConf : public CXMLData {
public:
    static constexpr int kPathCapacity = 4096;

    // The installation path, "/etc/" and the file name; rebuilt (and its
    // folders made) with `create`. Empty when the path would not fit.
    static const wchar_t *GetFilePath(bool create);
    // Whether the file (the cached path when none is given) lists the GUID,
    // compared without case; a missing or broken file counts as read up to
    // its failure.
    static bool IsInstalled(const wchar_t *guid, const wchar_t *path = nullptr);

    // Reads the file's entries, appended in file order; false when the file
    // is missing or does not parse (the entries read so far stay).
    bool Load(const wchar_t *path);
    // The first entry with the GUID (case ignored); null for none.
    const CProductEntry *Find(const wchar_t *guid) const;
    // Adds or updates by GUID; false without a Name or Description. A listed
    // GUID keeps its InstallDate; a new entry without one gets local time.
    bool Add(const CProductEntry &entry);
    // Removes every entry with the GUID (case ignored).
    void Remove(const wchar_t *guid);
    // Writes the list; false when the file cannot be written.
    bool Save(const wchar_t *path);
    ConfigWriteStatus SaveTo(const wchar_t *path, const ConfigSaveOptions &options, int *error = nullptr);
    // The whole file text as Save writes it.
    std::wstring Text() const;

    void OnElement(bool start, const wchar_t *name, const wchar_t *const *attributes,
                   const wchar_t *text) override;

    std::list<CProductEntry> m_list;
    static wchar_t m_szFileName[kPathCapacity];

private:
    CProductEntry m_entry;
};
