/*
 * Creates the settings object for a policy, applies it and reports the outcome as an XML document.
 * CreatePolicyData finds the policy's type in a table and makes the matching class;
 * ApplyPolicyData then calls that object's Apply, which can write registry keys through SetKey and
 * DeleteKey. Reading, applying and reporting share one result: the first SetResult call fixes the
 * error text, and EndResponse puts that text, or the translated success, into the response. The
 * free functions check and convert the texts that the settings classes take from a policy.
 */
#include "management-client/client/policy_data.h"
#include "management-client/client/policies.h"
#include "core/text/format.h"
#include "core/text/install_path.h"
#include "core/log/log_request_owner.h"

#include <vtux/gettext.h>
#include <vtux/liblog.h>
#include <vtux/util.h>
#include <vtux/xreg.h>

#include <cerrno>
#include <cstdlib>
#include <cwchar>
#include <memory>
#include <vector>

namespace {

// Bytes of the text of a log message.
constexpr size_t kLogTextBytes = 1024;
// Characters of a number's text that are read.
constexpr size_t kNumberChars = 255;
// Characters of the name of the policy file in the response path.
constexpr size_t kResponseNameChars = 255;

const wchar_t kDummyResponse[] = L"vtem-dummy.xml";

} // namespace

bool NarrowText(const std::wstring &text, std::string &out)
{
    // Cleared before the size is asked for, so a text that cannot be converted leaves the result
    // empty, not holding an earlier value.
    out.clear();
    if (text.empty())
        return true;
    int n = WideToMulti(nullptr, 0, text.c_str());
    if (n <= 0)
        return false;
    out.assign(static_cast<size_t>(n) + 1, '\0');
    WideToMulti(out.data(), n + 1, text.c_str());
    // Cuts at the first null byte, which drops the spare byte and whatever terminator the
    // conversion wrote.
    out.resize(strlen(out.c_str()));
    return true;
}

namespace {

std::wstring Widen(const char *text)
{
    // A multibyte text never has more characters than bytes, so its byte length plus the
    // terminator is always enough room.
    std::vector<wchar_t> wide(strlen(text) + 1);
    if (MultiToWide(wide.data(), static_cast<int>(wide.size()), text) == 0 && *text != '\0')
        return std::wstring();
    return wide.data();
}

} // namespace

// Each part is 0 to 255: "25[0-5]" and "2[0-4][0-9]" cover 200 to 255, the last branch the rest.
// So 256 fails, while a leading zero as in 010 passes.
const char kIpv4Pattern[] =
    "^(?:(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\\.){3}(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)$";

void client_log_info(const char *format, ...)
{
    char text[kLogTextBytes];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    vt::log_request_ptr request(liblog_request_create(LOG_MSG_INFO));
    if (request && liblog_request_set_param(request.get(), LOG_P_MESSAGE, text, nullptr) == VT_OK)
        liblogng_send_request(request.get());
}

std::wstring InstallDirW()
{
    return Widen(vt::install_path().c_str());
}

bool ReadWholeNumber(const std::wstring &text, long long min, long long max, long long &out)
{
    if (text.empty() || text.size() > kNumberChars)
        return false;
    // wcstoll alone would accept leading blanks and a sign; with this loop " 5", "+5" and "-5"
    // fail, while "007" still reads as 7.
    for (wchar_t c : text)
        if (c < L'0' || c > L'9')
            return false;
    // wcstoll sets errno on overflow but does not clear it, so an older ERANGE would make a good
    // number fail.
    errno = 0;
    wchar_t *end = nullptr;
    long long value = wcstoll(text.c_str(), &end, 10);
    if (errno == ERANGE || end == nullptr || *end != L'\0' || value < min || value > max)
        return false;
    out = value;
    return true;
}

bool IsPlainKeyName(const std::wstring &text)
{
    // Two dots are refused anywhere, so "a..b" fails although it is no parent step; single dots,
    // as in "example.com", pass.
    if (text.empty() || text.find(L"..") != std::wstring::npos)
        return false;
    for (wchar_t c : text)
        if (c == L'/' || c < 0x20 || c == 0x7F)
            return false;
    return true;
}

// ---------------------------------------------------------------------------

CBasePolicy *CVTEMPolicy::CreatePolicy(const wchar_t *folder, const wchar_t *name)
{
    return new CVTEMPolicy(folder, name);
}

namespace {

// Gives the constructors of the settings classes one common function type, so that the table below
// can hold them as plain pointers.
template <class Data>
CVTEMPolicyData *Make(CBasePolicy *owner, const wchar_t *app, const wchar_t *type)
{
    return new Data(owner, app, type);
}

// Every policy type the client runs, with its settings class.
struct PolicyType {
    const wchar_t *name;
    CVTEMPolicyData *(*make)(CBasePolicy *owner, const wchar_t *app, const wchar_t *type);
};

const PolicyType kPolicyTypes[] = {
    {L"mail-alerts", Make<CVTEMMailAlertsPolicyData>},
    {L"file-logging", Make<CVTEMPlainLoggingPolicyData>},
    {L"update-settings", Make<CVTEMUpdateSettingsPolicyData>},
    {L"protocol-smtp", Make<CVTEMSmtpProtocolPolicyData>},
    {L"protocol-samba", Make<CVTEMSambaProtocolPolicyData>},
    {L"mail-settings", Make<CVTEMMailSettingsPolicyData>},
    {L"53fa89b8-1ff6-4a25-abfd-ccc682a9f9b1", Make<CVTEMDashboardPolicyData>},
    {L"53fa89b8-1ff6-4a25-abfd-ccc682a9f9b0", Make<CVTEMDashboardPolicyData>},
};

// The comparison ignores case, so "File-Logging" finds "file-logging". A null type finds nothing.
const PolicyType *FindPolicyType(const wchar_t *type)
{
    for (const PolicyType &t : kPolicyTypes)
        if (type != nullptr && wcscasecmp(type, t.name) == 0)
            return &t;
    return nullptr;
}

} // namespace

CBasePolicyData *CVTEMPolicy::CreatePolicyData(const wchar_t *app, const wchar_t *type)
{
    // The application is checked before the log line, so a policy of another product leaves no
    // trace here; an unknown type of a known product is logged and then gets null.
    if (app == nullptr || type == nullptr || (wcscasecmp(app, L"vtmvn") != 0 && wcscasecmp(app, L"vtsamba") != 0))
        return nullptr;
    client_log_info(VT_("running policy: '%ls', product: '%ls'"), type, app);
    const PolicyType *known = FindPolicyType(type);
    return known != nullptr ? known->make(this, app, type) : nullptr;
}

bool IsKnownPolicyType(const wchar_t *type)
{
    return FindPolicyType(type) != nullptr;
}

bool ApplyPolicyData(CBasePolicyData *data)
{
    // The cast gives null both for a null pointer and for an object of another class. True means
    // that Apply ran; whether it succeeded is read from Succeeded.
    auto *settings = dynamic_cast<CVTEMPolicyData *>(data);
    if (settings == nullptr)
        return false;
    settings->Apply();
    return true;
}

// ---------------------------------------------------------------------------

CVTEMPolicyData::CVTEMPolicyData(CBasePolicy *owner, const wchar_t *app, const wchar_t *type)
    : CBasePolicyData(owner, app, type), default_(Widen(VT_("success")).substr(0, 255))
{}

const wchar_t *CVTEMPolicyData::GetResult() const
{
    // The flag decides, not the text: an error whose text could not be widened is still reported
    // as an error, with an empty response. The pointer belongs to this object.
    return failed_ ? error_.c_str() : default_.c_str();
}

void CVTEMPolicyData::SetResult(const char *format, ...)
{
    if (failed_)
        return;
    va_list args;
    va_start(args, format);
    const std::string text = vt::vformat(format, args);
    va_end(args);
    error_ = Widen(text.c_str());
    failed_ = true;
}

void CVTEMPolicyData::SetInvalid(const char *field)
{
    SetResult(VT_("invalid value given for '%s'"), VT_(field));
}

std::wstring CVTEMPolicyData::GetResponsePath() const
{
    std::wstring file, name;
    if (owner != nullptr && FindFileWithSuffix(file, owner->folder.c_str(), L".xml") != nullptr)
        FileNamePart(name, file.c_str());
    // The name is the policy's own file name, so it must not lead out of the directory; the
    // fallback keeps a response possible.
    if (name.size() > kResponseNameChars || !IsSafePathComponent(name.c_str()))
        name = kDummyResponse;
    std::wstring install = InstallDirW();
    // Without this check an empty directory would turn the path into the system's own "/var/tmp/".
    if (install.empty())
        return std::wstring();
    return install + L"/var/tmp/" + name;
}

FILE *CVTEMPolicyData::BeginResponse(CAtomicFile &file) const
{
    std::wstring path = GetResponsePath();
    FILE *out = path.empty() ? nullptr : file.Open(path.c_str(), 0640, 0640);
    if (out == nullptr)
        return nullptr;
    bool ok = PutWideToFile(out, L"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n") == 0 &&
              PrintWideToFile(out, L"<policy app=\"%s\" type=\"%s\">\n", XmlEscapedW(app.c_str(), true).c_str(),
                              XmlEscapedW(type.c_str(), true).c_str()) >= 0 &&
              PutWideToFile(out, L"\t<settings>\n") == 0;
    if (!ok) {
        // Gives up the unfinished document, and the null return keeps WriteResponse from calling
        // its body.
        file.Abort();
        return nullptr;
    }
    return out;
}

bool CVTEMPolicyData::EndResponse(CAtomicFile &file) const
{
    FILE *out = file.Stream();
    // The result is read here, after the body has run, so an error set up to this point still
    // reaches the response.
    bool ok = out != nullptr && PutWideToFile(out, L"\t</settings>\n") == 0 &&
              PutWideToFile(out, (L"\t<response>" + XmlEscapedW(GetResult(), false) + L"</response>\n").c_str()) == 0 &&
              PutWideToFile(out, L"</policy>\n") == 0;
    if (!ok) {
        file.Abort();
        return false;
    }
    return file.Commit();
}

bool CVTEMPolicyData::Element(FILE *out, const wchar_t *name, const wchar_t *attributes, const std::wstring &value)
{
    // The attributes follow the name directly, so a non-empty one must start with a blank and come
    // already escaped.
    std::wstring line =
        std::wstring(L"\t\t<") + name + attributes + L">" + XmlEscapedW(value.c_str(), false) + L"</" + name + L">\n";
    return PutWideToFile(out, line.c_str()) == 0;
}

bool CVTEMPolicyData::Line(FILE *out, const std::wstring &text)
{
    return PutWideToFile(out, text.c_str()) == 0;
}

bool CVTEMPolicyData::SetKey(const std::wstring &key, const std::wstring &value)
{
    // A key cut to a buffer would name another key.
    if (key.empty() || key.size() >= 1024)
        return false;
    std::string k, v;
    // Both texts are converted before the registry is touched, so an unconvertible value leaves
    // the key as it was.
    return NarrowText(key, k) && NarrowText(value, v) && XRegSetValue(LOCAL_MACHINE, k.c_str(), v.c_str()) == 0;
}

bool CVTEMPolicyData::DeleteKey(const std::wstring &key)
{
    if (key.empty() || key.size() >= 1024)
        return false;
    std::string k;
    if (!NarrowText(key, k))
        return false;
    int rc = XRegDelKey(LOCAL_MACHINE, k.c_str());
    // The -3 is the missing key that counts as deleted, which lets a list be cleared that was
    // never set.
    return rc == 0 || rc == -3;
}

bool CVTEMPolicyData::CheckValue(const char *pattern, const std::wstring &value)
{
    std::string v;
    // A value that has no multibyte form counts as not matching.
    return NarrowText(value, v) && vtregexp(pattern, v.c_str(), nullptr) == VT_OK;
}
