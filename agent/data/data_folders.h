// The layout of everything the agent keeps for its management server below
// the data folder, in folders named with the server key:
//   policies/cache/{server key}/{product}/{policy GUID}#{revision}/
//   policies/run/{server key}/{part}/
//   products/{server key}/{product GUID}#{version}/
//   emevents/{server key}/   temp/
// Every name that goes into a path is checked here and nowhere else: a GUID
// must have the 36-character form, a revision or version must be decimal,
// the server key must be a server address, a file name must be a bare name.
// A builder given a name that fails returns the empty path.
#pragma once

#include <string>

class CAgentDataFolders {
public:
    static constexpr int kPathCapacity = 4096;

    // Revision value that stands for the revision stored on disk.
    static constexpr int kStoredRevision = -2;

    static std::wstring PolicyCacheDir(const wchar_t *server_key = nullptr);
    static std::wstring ProductPolicyDir(const wchar_t *server_key, const wchar_t *product);
    static std::wstring PolicyRunDir(const wchar_t *server_key, const wchar_t *part);
    static std::wstring PolicyFolderPath(const wchar_t *server_key, const wchar_t *product, const wchar_t *policy,
                                         int revision);
    static std::wstring PolicyFilePath(const wchar_t *server_key, const wchar_t *product, const wchar_t *policy,
                                       int revision, const wchar_t *file_name);
    static std::wstring ProductDir(const wchar_t *server_key = nullptr);
    // An absent or empty version means the version stored on disk.
    static std::wstring ProductFolderPath(const wchar_t *server_key, const wchar_t *product, const wchar_t *version);
    static std::wstring ProductFilePath(const wchar_t *server_key, const wchar_t *product, const wchar_t *version,
                                        const wchar_t *file_name);
    static std::wstring ProductConfigPath(const wchar_t *server_key, const wchar_t *product, const wchar_t *version);
    static std::wstring EventDir(const wchar_t *server_key = nullptr);
    static std::wstring EventFilePath(const wchar_t *server_key, const wchar_t *file_name);
    static std::wstring TempDir();
    static std::wstring TempFilePath(const wchar_t *name);

    // The revision of the first policy folder named "{GUID}#{revision}" of
    // the product (GUID compared without case); 0 when none.
    static int FindPolicyRevision(const wchar_t *server_key, const wchar_t *product, const wchar_t *policy);
    // The version of the first product folder named "{GUID}#{version}";
    // empty when none.
    static std::wstring FindProductVersion(const wchar_t *server_key, const wchar_t *product);

    static void SetPoliciesRelPath(const wchar_t *text);
    static void SetProductsRelPath(const wchar_t *text);
    static void SetEventsRelPath(const wchar_t *text);

    static wchar_t m_szPoliciesRelPath[kPathCapacity];
    static wchar_t m_szProductsRelPath[kPathCapacity];
    static wchar_t m_szEventsRelPath[kPathCapacity];
};

// The 36-character GUID form: hexadecimal digits with '-' at 8, 13, 18, 23.
bool IsGuidName(const wchar_t *text);
// A bare file name: 1 to 255 characters, no separator, no control
// character, not "." or "..".
bool IsBareFileName(const wchar_t *text);
// Digits, optionally in groups separated by single dots ("12", "2.1").
bool IsDecimalVersion(const wchar_t *text);
