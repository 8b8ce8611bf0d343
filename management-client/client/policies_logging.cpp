// The two logging policies: alert mails ("mail-alerts") and log files
// ("file-logging") of one message entry of the logger daemon.
#include "management-client/client/policies.h"
#include "core/settings/reload_keys.h"
#include "core/text/split.h"

#include <vtux/gettext.h>

#include <algorithm>
#include <cwchar>
#include <cwctype>
#include <vector>

namespace {

// Turns the two logging policies into registry keys below one message entry of the logger daemon,
// named by a daemon and a message type. OnElement gathers the values; Apply then checks what
// depends on several of them, such as which daemon may go with which type, before it writes the
// first key. Daemon, type and mail address become parts of key paths, so each must pass
// IsPlainKeyName before a key is built from it. The reload key is set after the settings, so the
// logger finds them complete.
const char kEmailPattern[] = "^[a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\\.[a-zA-Z]{2,4}$";

// The key of a message entry ("<daemon>.<type>") of the logger
// daemon, followed by `tail`.
std::wstring SpecKey(const std::wstring &daemon, const std::wstring &type, const wchar_t *tail)
{
    // The daemon "vtmaild", the type "cf" and the tail "/smtp" give ".../Enum/vtmaild.cf/smtp".
    // Both names must have passed ReadSpecPart, as nothing is checked here.
    return L"/VTUX/LoggerDaemon/Config/Messages/Enum/" + daemon + L"." + type + tail;
}

bool Same(const std::wstring &a, const wchar_t *b)
{
    return wcscasecmp(a.c_str(), b) == 0;
}

// A daemon or message type of a message entry: "all" (exactly) stands for
// every one; anything else becomes part of a key path.
void ReadSpecPart(CVTEMPolicyData &data, const wchar_t *text, const char *field, OptText &out)
{
    // The name check runs on the converted value, and the "*" form is what gets stored, used in
    // the key and sent back by Save.
    std::wstring value = wcscmp(text, L"all") == 0 ? L"*" : text;
    if (!IsPlainKeyName(value)) {
        data.SetInvalid(field);
        return;
    }
    out = value;
}

// Digits, of which the last may instead be a unit letter.
bool IsRotationAmount(const std::wstring &text)
{
    // "10M" passes, "10MB" fails at its M, which is a letter but not the last character. A letter
    // alone passes, and so does empty text, which the caller sorts out beforehand.
    for (size_t i = 0; i < text.size(); ++i) {
        wchar_t c = text[i];
        bool digit = c >= L'0' && c <= L'9';
        bool letter = (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z');
        if (!digit && !(letter && i + 1 == text.size()))
            return false;
    }
    return true;
}

bool IsDigits(const std::wstring &text)
{
    // Empty text passes, so an empty rotateEntries or rotateCount is stored as an empty value.
    for (wchar_t c : text)
        if (c < L'0' || c > L'9')
            return false;
    return true;
}

// Whether a path has ".." as one of its parts.
bool HasParentPart(const std::wstring &path)
{
    // Whole parts are compared: "a/../b" is caught, while "a..b" is an ordinary name.
    const std::vector<std::wstring> parts = vt::split_nonempty(path, L"/");
    return std::find(parts.begin(), parts.end(), L"..") != parts.end();
}

} // namespace

// ---------------------------------------------------------------------------
// Alert mails

void CVTEMMailAlertsPolicyData::OnElement(bool start, const wchar_t *, const wchar_t *const *, const wchar_t *text)
{
    // Empty text is treated like a missing element: the member stays unset, and Apply notices it
    // if it is one it needs.
    if (start || text == nullptr || *text == L'\0')
        return;
    if (PathIs(L"/policy/settings/enableAlerts"))
        enableAlerts = ReadFlag(text);
    else if (PathIs(L"/policy/settings/daemon"))
        ReadSpecPart(*this, text, "daemon", daemon);
    else if (PathIs(L"/policy/settings/messageType"))
        ReadSpecPart(*this, text, "message type", messageType);
    else if (PathIs(L"/policy/settings/emailAddress"))
        emailAddress = text;
}

bool CVTEMMailAlertsPolicyData::Save()
{
    return WriteResponse([&](FILE *out) {
        return Element(out, L"enableAlerts", L" enabled=\"1\"", OneZero(enableAlerts)) &&
               Element(out, L"daemon", L" enabled=\"1\"", TextOf(daemon)) &&
               Element(out, L"messageType", L" enabled=\"1\"", TextOf(messageType)) &&
               Element(out, L"emailAddress", L" enabled=\"1\"", TextOf(emailAddress));
    });
}

void CVTEMMailAlertsPolicyData::Apply()
{
    if (!Succeeded())
        return;
    // Missing or empty elements have not been refused so far; all three values are dereferenced
    // below.
    if (!daemon || !messageType || !emailAddress) {
        SetResult("%s", VT_("out of memory"));
        return;
    }
    // The type is compared without regard to case, the daemon exactly. A daemon of "all" has
    // become "*" by now and is refused with "cf" too.
    if (Same(*messageType, L"cf") && *daemon != L"vtmaild") {
        SetResult("%s", VT_("invalid combination of 'daemon' and 'message type'"));
        return;
    }
    // The address names a key of its own: the pattern admits no '/'.
    if (!CheckValue(kEmailPattern, *emailAddress) || !IsPlainKeyName(*emailAddress)) {
        SetInvalid("email address");
        return;
    }
    // Each address is a key of its own below DestEmails, so one policy adds or removes a single
    // address and leaves the others alone. The smtp key is set to "Y" in both cases, even when
    // alerts are turned off for this address.
    std::wstring smtp = SpecKey(*daemon, *messageType, L"/smtp");
    std::wstring address = smtp + L"/DestEmails/" + *emailAddress;
    if (!SetKey(smtp, L"Y") || !(enableAlerts ? SetKey(address, L"") : DeleteKey(address))) {
        SetResult("%s", VT_("registry error"));
        return;
    }
    SetKey(vt::kReloadVtlogdW, L"1");
}

// ---------------------------------------------------------------------------
// Log files

void CVTEMPlainLoggingPolicyData::OnElement(bool start, const wchar_t *, const wchar_t *const *attributes,
                                            const wchar_t *text)
{
    // The four rotation elements share one way of reading; the table holds pointers to this
    // object's members, so a match stores straight into the right one. `unit` allows a trailing
    // letter, as in "10M".
    struct Rotation {
        const wchar_t *path;
        OptText *value;
        const char *field;
        bool unit;
    } const rotations[] = {
        {L"/policy/settings/rotateInterval", &rotateInterval, "rotate interval", true},
        {L"/policy/settings/rotateLogSize", &rotateLogSize, "rotate log size", true},
        {L"/policy/settings/rotateEntries", &rotateEntries, "rotate entries", false},
        {L"/policy/settings/rotateCount", &rotateCount, "rotate count", false},
    };
    for (const Rotation &r : rotations) {
        if (!PathIs(r.path))
            continue;
        // The start call brings the attributes and a later call the text, so the enabled state has
        // to be kept in attributeFlag between the two.
        if (start) {
            const wchar_t *enabled = FindAttribute(attributes, L"enabled");
            attributeFlag = enabled != nullptr && wcscasecmp(enabled, L"1") == 0;
            return;
        }
        // A rotation element not marked enabled="1" is skipped without checking its text. Its
        // member stays unset, so Apply writes no key for it and Save reports it as not enabled.
        if (!attributeFlag || text == nullptr)
            return;
        // The flag is good for one text only; a further call for the same element stores nothing
        // until a new start call sets it again.
        attributeFlag = false;
        std::wstring value = text;
        // Empty interval or size text means no value. The two plain counts do not take this way
        // out and keep the empty text.
        if (r.unit && value.empty())
            return;
        if (r.unit ? !IsRotationAmount(value) : !IsDigits(value)) {
            SetInvalid(r.field);
            return;
        }
        *r.value = value;
        return;
    }
    if (start || text == nullptr)
        return;
    if (PathIs(L"/policy/settings/enableLog")) {
        enableLog = ReadFlag(text);
    } else if (PathIs(L"/policy/settings/daemon")) {
        ReadSpecPart(*this, text, "daemon", daemon);
    } else if (PathIs(L"/policy/settings/messageType")) {
        ReadSpecPart(*this, text, "message type", messageType);
    } else if (PathIs(L"/policy/settings/enableLogRotate")) {
        enableLogRotate = ReadFlag(text);
    } else if (PathIs(L"/policy/settings/logFile")) {
        std::wstring file = text;
        // Whether an empty path is an error depends on enableLog as read so far, so that element
        // has to come before logFile. With logging off the path stays unset and Apply leaves the
        // Path key alone.
        if (file.empty()) {
            if (enableLog)
                SetInvalid("log file");
            return;
        }
        // This must run before the install directory is put in front, so that only the text from
        // the policy is judged.
        if (file.find_first_of(L"\\?*") != std::wstring::npos || HasParentPart(file)) {
            SetInvalid("log file");
            return;
        }
        // "mail.log" becomes "<install directory>/var/log/mail.log", while a path starting with
        // "/" is kept. Reading file[0] relies on the return for empty text above.
        if (file[0] != L'/')
            file = InstallDirW() + L"/var/log/" + file;
        // A path cut to its buffer would name another file.
        if (file.size() > 4095) {
            SetInvalid("log file");
            return;
        }
        logFile = file;
    }
}

bool CVTEMPlainLoggingPolicyData::Save()
{
    // Only the rotation elements show in the attribute whether a value was read; the other
    // elements carry a fixed enabled="0".
    auto rotation = [](FILE *out, const wchar_t *name, const OptText &value) {
        return Element(out, name, value ? L" enabled=\"1\"" : L" enabled=\"0\"", TextOf(value));
    };
    return WriteResponse([&](FILE *out) {
        return Element(out, L"enableLog", L" enabled=\"0\"", OneZero(enableLog)) &&
               Element(out, L"daemon", L" enabled=\"0\"", TextOf(daemon)) &&
               Element(out, L"messageType", L" enabled=\"0\"", TextOf(messageType)) &&
               Element(out, L"logFile", L" enabled=\"0\"", TextOf(logFile)) &&
               Element(out, L"enableLogRotate", L" enabled=\"0\"", OneZero(enableLogRotate)) &&
               rotation(out, L"rotateInterval", rotateInterval) && rotation(out, L"rotateLogSize", rotateLogSize) &&
               rotation(out, L"rotateEntries", rotateEntries) && rotation(out, L"rotateCount", rotateCount);
    });
}

void CVTEMPlainLoggingPolicyData::Apply()
{
    if (!Succeeded())
        return;
    if (!daemon || !messageType) {
        SetResult("%s", VT_("out of memory"));
        return;
    }
    // "scanning" is accepted for vtmaild and vtfiled, "cf" for vtmaild alone. "all" was stored as
    // "*" and matches neither daemon, so it is refused with both types.
    bool scanning_elsewhere =
        Same(*messageType, L"scanning") && !Same(*daemon, L"vtmaild") && !Same(*daemon, L"vtfiled");
    bool cf_elsewhere = Same(*messageType, L"cf") && !Same(*daemon, L"vtmaild");
    if (scanning_elsewhere || cf_elsewhere) {
        SetResult("%s", VT_("invalid combination of 'daemon' and 'message type'"));
        return;
    }
    std::wstring plainlog = SpecKey(*daemon, *messageType, L"/plainlog");
    bool ok = SetKey(plainlog, L"Y") && (!logFile || SetKey(plainlog + L"/Path", *logFile));
    // Rotation is switched on only if at least one limit was read; otherwise LogRotate and its
    // subkeys are left untouched.
    if (ok && enableLogRotate && (rotateInterval || rotateLogSize || rotateEntries || rotateCount)) {
        ok = SetKey(plainlog + L"/LogRotate", L"1");
        const std::pair<const wchar_t *, const OptText *> values[] = {{L"/LogRotate/Interval", &rotateInterval},
                                                                      {L"/LogRotate/Size", &rotateLogSize},
                                                                      {L"/LogRotate/Entries", &rotateEntries},
                                                                      {L"/LogRotate/Count", &rotateCount}};
        // `*value` is the optional and `**value` its text: a limit that was not read counts as
        // success and is skipped, and after a failed write no further one is tried.
        for (const auto &[tail, value] : values)
            ok = ok && (!*value || SetKey(plainlog + tail, **value));
    }
    if (!ok || !SetKey(vt::kReloadVtlogdW, L"1"))
        SetResult("%s", VT_("registry error"));
}
