// The client's policies: CVTEMPolicy picks the settings class of a policy
// by its application and type; CVTEMPolicyData is the base of every settings
// class: the result text of a run, the response document, and the registry
// and pattern operations that the Apply operations use.
//
// A policy comes from outside (the management server, through the agent):
// every value that becomes part of a registry key path must be a plain name,
// and every value written into a document is escaped.
#pragma once

#include "core/text/split.h"

#include <agentfw/policy.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Logs an INFO message of the management client (the text formatted into
// 1024 bytes); nothing when the request cannot be made.
void client_log_info(const char *format, ...) __attribute__((format(printf, 1, 2)));

class CVTEMPolicy : public CBasePolicy {
public:
    using CBasePolicy::CBasePolicy;

    CBasePolicy *CreatePolicy(const wchar_t *folder, const wchar_t *name) override;
    // The settings object for a policy of the mail ("vtmvn") or Samba
    // ("vtsamba") application of a known type; null for any other.
    CBasePolicyData *CreatePolicyData(const wchar_t *app, const wchar_t *type) override;
};

class CVTEMPolicyData : public CBasePolicyData {
public:
    CVTEMPolicyData(CBasePolicy *owner, const wchar_t *app, const wchar_t *type);

    // Writes the policy's settings in the registry with their reload
    // signal; nothing once a value was refused.
    virtual void Apply() = 0;

    // The first error text of the run, else the translated "success".
    const wchar_t *GetResult() const;
    // True while no error text is set.
    bool Succeeded() const { return !failed_; }
    // Sets the error text (a narrow printf format, already translated)
    // unless one is set already: the first error of a run is reported.
    void SetResult(const char *format, ...) __attribute__((format(printf, 2, 3)));
    // SetResult of "invalid value given for '%s'" with the translated field.
    void SetInvalid(const char *field);

    // The response document's path: the installation's "var/tmp/" and the
    // name of the policy file, or "vtem-dummy.xml" when there is none or
    // its name is not a plain file name. Empty when it cannot be made.
    std::wstring GetResponsePath() const;

    // Registry operations; false on failure (a key that does not exist
    // counts as deleted).
    static bool SetKey(const std::wstring &key, const std::wstring &value);
    static bool DeleteKey(const std::wstring &key);
    // Whether the PCRE pattern matches the value (anywhere, unless the
    // pattern anchors it).
    static bool CheckValue(const char *pattern, const std::wstring &value);

protected:
    // Writes the response document: the policy's opening, "\t<settings>\n",
    // what `body` writes (through Element and Line), the closing settings,
    // the response and the policy's end; replaced atomically, mode 0640.
    template <class Body>
    bool WriteResponse(Body body)
    {
        CAtomicFile file;
        FILE *out = BeginResponse(file);
        return out != nullptr && body(out) && EndResponse(file);
    }
    // Opens the response document and writes its first three lines; null
    // when it cannot be made.
    FILE *BeginResponse(CAtomicFile &file) const;
    // Writes the closing lines with the result and replaces the document.
    bool EndResponse(CAtomicFile &file) const;
    // One settings line: two tabs, "<name", the attributes (as given), ">",
    // the escaped value and "</name>".
    static bool Element(FILE *out, const wchar_t *name, const wchar_t *attributes, const std::wstring &value);
    static bool Line(FILE *out, const std::wstring &text);

private:
    std::wstring error_;
    bool failed_ = false;
    std::wstring default_;
};

// Reading rules shared by the settings classes.

// A whole decimal number from min to max with nothing after it, read from at
// most 255 characters; the empty text fails.
bool ReadWholeNumber(const std::wstring &text, long long min, long long max, long long &out);
// A value that becomes one part of a registry key path: not empty, no '/',
// no "..", no control character.
bool IsPlainKeyName(const std::wstring &text);
// The flag rule of the policies: true when the text is "1".
inline bool ReadFlag(const wchar_t *text)
{
    return text != nullptr && text[0] == L'1' && text[1] == L'\0';
}
// "Y"/"N" and "1"/"0" of a flag.
inline const wchar_t *YesNo(bool flag)
{
    return flag ? L"Y" : L"N";
}
inline const wchar_t *OneZero(bool flag)
{
    return flag ? L"1" : L"0";
}
// What separates the items of a policy's list (vt::split_nonempty gives
// the items, empty ones left out).
constexpr wchar_t kListSeparators[] = L";";
// The text in the process's multibyte encoding; false when it has none.
bool NarrowText(const std::wstring &text, std::string &out);
// An IPv4 address, the whole text.
extern const char kIpv4Pattern[];
// The installation directory, widened.
std::wstring InstallDirW();
