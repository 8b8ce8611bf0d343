/*
 * Turns policy files of the app "agent" into typed data and writes them back in the same layout.
 * CreatePolicyData picks the data class; its Load clears the members before the base load, and
 * OnElement fills them by comparing the current path at the start or end of an element. The
 * present flags set there decide which blocks a save writes, so values whose flag is false stay
 * out of the file. A save runs from BeginSave through WriteBlocks to EndSave, and the first failed
 * write ends it with false.
 */
#include "agent/engine/agent_policy.h"

#include <agentfw/portability.h>
#include <agentfw/xml_data.h>

#include <cwchar>
#include <functional>

namespace {

// Case is ignored, and a null on either side gives false, even when both are null.
bool Same(const wchar_t *a, const wchar_t *b)
{
    return a != nullptr && b != nullptr && wcscasecmp(a, b) == 0;
}

// Only "true", in any case, counts: "1", "yes" and empty text all give false.
bool BoolOf(const wchar_t *text)
{
    return Same(text, L"true");
}

const wchar_t *BoolText(bool value)
{
    return value ? L"true" : L"false";
}

// The false goes with element text; SaveWithOutput passes true for a name that stands inside a
// quoted attribute.
std::wstring Esc(const std::wstring &text)
{
    return XmlEscapedW(text.c_str(), false);
}

// One "<name>value</name>" line with the value escaped.
bool Line(FILE *out, const wchar_t *name, const std::wstring &value)
{
    return PrintWideToFile(out, L"<%s>%s</%s>\n", name, Esc(value).c_str(), name) >= 0;
}

// Digits and a minus sign need no escaping, so the number is printed directly.
bool Line(FILE *out, const wchar_t *name, int32_t value)
{
    return PrintWideToFile(out, L"<%s>%d</%s>\n", name, value, name) >= 0;
}

// One block of a policy file: written when the file had it.
struct Block {
    bool present;
    // The opening and closing texts are written as they stand, so they carry their own line breaks
    // and any inner element such as "<connection>".
    const wchar_t *open;
    const wchar_t *close;
    std::function<bool(FILE *)> lines;
};

// The file's body below the root: the settings block, then the response
// block, or in its place the base response text.
bool WriteBlocks(CBasePolicyData &data, FILE *out, const Block &settings, const Block &response)
{
    // PutWideToFile reports success as 0, unlike PrintWideToFile, where any value from 0 up is
    // success. The chain stops at the first failure, so no closing text follows a broken body.
    auto write = [out](const Block &b) {
        return PutWideToFile(out, b.open) == 0 && b.lines(out) && PutWideToFile(out, b.close) == 0;
    };
    if (settings.present && !write(settings))
        return false;
    return response.present ? write(response) : data.WriteResponse(out);
}

// The text of an element's end call, null at its start.
const wchar_t *EndText(bool start, const wchar_t *text)
{
    // Null means "not at the end yet", while an element without text gives an empty string. An
    // empty element therefore overwrites its field instead of being skipped.
    return start ? nullptr : (text != nullptr ? text : L"");
}

} // namespace

// ---------------------------------------------------------------------------

CBasePolicy *CAgentPolicy::CreatePolicy(const wchar_t *folder, const wchar_t *name)
{
    // Returning the derived type makes its CreatePolicyData the one that chooses the data class.
    return new CAgentPolicy(folder, name);
}

CBasePolicyData *CAgentPolicy::CreatePolicyData(const wchar_t *app, const wchar_t *type)
{
    if (!Same(app, L"agent"))
        return nullptr;
    if (Same(type, L"settings"))
        return new CAgentSettingsPolicyData(this, app, type);
    if (Same(type, L"install"))
        return new CAgentInstallPolicyData(this, app, type);
    if (Same(type, L"uninstall"))
        return new CAgentUninstallPolicyData(this, app, type);
    if (Same(type, L"netsend"))
        return new CAgentNetsendPolicyData(this, app, type);
    if (Same(type, L"wmiscript"))
        return new CAgentWmiScriptPolicyData(this, app, type);
    if (Same(type, L"connection"))
        return new CAgentConnectionPolicyData(this, app, type);
    return nullptr;
}

// ---------------------------------------------------------------------------
// Connection

void CAgentConnectionPolicyData::OnElement(bool start, const wchar_t *, const wchar_t *const *, const wchar_t *text)
{
    // 16 is the length of "/policy/settings". The prefix test only chooses the target; the full
    // path comparisons below decide whether anything is stored, so a path outside both blocks
    // changes nothing.
    const bool in_settings = Path().size() >= 16 && wcsncasecmp(Path().c_str(), L"/policy/settings", 16) == 0;
    // A block's start puts every field back to its default, so a repeated block replaces the
    // earlier one entirely: port 0 and keepServer true unless it names them.
    if (start && PathIs(L"/policy/settings")) {
        settings_present = true;
        settings = Connection();
        return;
    }
    if (start && PathIs(L"/policy/response")) {
        response_present = true;
        response = Connection();
        return;
    }
    const wchar_t *value = EndText(start, text);
    if (value == nullptr)
        return;
    Connection &target = in_settings ? settings : response;
    const wchar_t *base = in_settings ? L"/policy/settings/connection/" : L"/policy/response/connection/";
    std::wstring prefix = base;
    if (PathIs((prefix + L"server_address").c_str()))
        target.server_address = value;
    else if (PathIs((prefix + L"server_port").c_str()))
        target.server_port = TextToIntW(value);
    else if (PathIs((prefix + L"keepServer").c_str()))
        target.keepServer = BoolOf(value);
    else if (PathIs((prefix + L"error_message").c_str()))
        target.error_message = value;
}

// OnElement only ever raises the present flags. Without this reset, a file that has no response
// block would keep the response of an earlier load.
bool CAgentConnectionPolicyData::Load()
{
    settings_present = response_present = false;
    settings = response = Connection();
    return CBasePolicyData::Load();
}

bool CAgentConnectionPolicyData::Save()
{
    // The returned function holds a reference to the member, not a copy, which is enough because
    // it is used up within this call.
    auto block = [](const Connection &c) {
        return [&c](FILE *out) {
            return Line(out, L"server_address", c.server_address) && Line(out, L"server_port", c.server_port) &&
                   PrintWideToFile(out, L"<keepServer>%s</keepServer>\n", BoolText(c.keepServer)) >= 0 &&
                   Line(out, L"error_message", c.error_message);
        };
    };
    CAtomicFile file;
    FILE *out = BeginSave(file);
    // EndSave is reached only when the file was opened and all blocks were written; otherwise the
    // result is false without it.
    return out != nullptr &&
           WriteBlocks(*this, out, {settings_present, L"<settings>\n<connection>\n", L"</connection>\n</settings>\n",
                                    block(settings)},
                       {response_present, L"<response>\n<connection>\n", L"</connection>\n</response>\n",
                        block(response)}) &&
           EndSave(file);
}

// ---------------------------------------------------------------------------
// Settings

namespace {

// Gives a pointer into `p` for the field the path names, or null. With the base
// "/policy/settings/", the path "/policy/settings/send_events_period" yields
// &p.send_events_period.
int32_t *PeriodField(CAgentSettingsPolicyData::Periods &p, const std::wstring &path, const wchar_t *base)
{
    std::wstring prefix = base;
    struct {
        const wchar_t *name;
        int32_t *field;
    } const fields[] = {
        {L"connection_min_period", &p.connection_min_period},
        {L"agent_status_period", &p.agent_status_period},
        {L"send_events_period", &p.send_events_period},
        {L"get_policies_period", &p.get_policies_period},
    };
    for (const auto &f : fields)
        if (wcscasecmp(path.c_str(), (prefix + f.name).c_str()) == 0)
            return f.field;
    return nullptr;
}

// These names must match the table in PeriodField, or a saved period would not be found when the
// file is read again.
bool WritePeriods(FILE *out, const CAgentSettingsPolicyData::Periods &p)
{
    return Line(out, L"connection_min_period", p.connection_min_period) &&
           Line(out, L"agent_status_period", p.agent_status_period) &&
           Line(out, L"send_events_period", p.send_events_period) &&
           Line(out, L"get_policies_period", p.get_policies_period);
}

} // namespace

void CAgentSettingsPolicyData::OnElement(bool start, const wchar_t *, const wchar_t *const *, const wchar_t *text)
{
    if (start && PathIs(L"/policy/settings")) {
        settings_present = true;
        settings = Periods();
        return;
    }
    if (start && PathIs(L"/policy/response")) {
        response_present = true;
        response = Periods();
        return;
    }
    const wchar_t *value = EndText(start, text);
    if (value == nullptr)
        return;
    // The two bases differ, so at most one lookup succeeds; an unknown element matches neither and
    // is ignored.
    if (int32_t *f = PeriodField(settings, Path(), L"/policy/settings/"))
        *f = TextToIntW(value);
    else if (int32_t *r = PeriodField(response, Path(), L"/policy/response/"))
        *r = TextToIntW(value);
}

bool CAgentSettingsPolicyData::Load()
{
    settings_present = response_present = false;
    settings = response = Periods();
    return CBasePolicyData::Load();
}

bool CAgentSettingsPolicyData::Save()
{
    auto block = [](const Periods &p) { return [&p](FILE *out) { return WritePeriods(out, p); }; };
    CAtomicFile file;
    FILE *out = BeginSave(file);
    return out != nullptr &&
           WriteBlocks(*this, out, {settings_present, L"<settings>\n", L"</settings>\n", block(settings)},
                       {response_present, L"<response>\n", L"</response>\n", block(response)}) &&
           EndSave(file);
}

// ---------------------------------------------------------------------------
// Install, net-send, uninstall

CAgentTextPolicyData::CAgentTextPolicyData(CBasePolicy *owner, const wchar_t *app, const wchar_t *type,
                                           std::vector<const wchar_t *> fields)
    : CBasePolicyData(owner, app, type)
{
    // Only the name pointers are kept, so the names must outlive the object; the derived classes
    // pass string literals. The order given here is also the order of writing.
    for (const wchar_t *name : fields)
        fields_.emplace_back(name, std::wstring());
}

// The result refers to the stored value, or to one shared empty string for an unknown name, so it
// follows later changes to the field.
const std::wstring &CAgentTextPolicyData::Field(const wchar_t *name) const
{
    static const std::wstring empty;
    for (const auto &f : fields_)
        if (Same(f.first, name))
            return f.second;
    return empty;
}

// An unknown name is ignored; no field is ever added after construction.
void CAgentTextPolicyData::SetField(const wchar_t *name, const std::wstring &value)
{
    for (auto &f : fields_)
        if (Same(f.first, name))
            f.second = value;
}

void CAgentTextPolicyData::OnElement(bool start, const wchar_t *, const wchar_t *const *, const wchar_t *text)
{
    // This matches at both the start and the end of the block, which does no harm as it only
    // raises the flag. Unlike the connection and settings classes, a repeated block does not clear
    // fields set by the first.
    if (PathIs(L"/policy/settings")) {
        settings_present = true;
        return;
    }
    if (PathIs(L"/policy/response")) {
        response_present = true;
        return;
    }
    const wchar_t *value = EndText(start, text);
    if (value == nullptr)
        return;
    if (PathIs(L"/policy/response/result")) {
        result = value;
        return;
    }
    for (auto &f : fields_)
        if (PathIs((std::wstring(L"/policy/settings/") + f.first).c_str()))
            f.second = value;
}

bool CAgentTextPolicyData::Load()
{
    settings_present = response_present = false;
    result.clear();
    for (auto &f : fields_)
        f.second.clear();
    return CBasePolicyData::Load();
}

// Save and the uninstall class's SaveTo share this body and differ only in the path. Fields are
// written even when empty, so each name appears in a settings block that is present.
bool CAgentTextPolicyData::SaveFile(const std::wstring &path)
{
    CAtomicFile file;
    FILE *out = path.empty() ? BeginSave(file) : BeginSaveTo(file, path);
    auto fields = [this](FILE *o) {
        for (const auto &f : fields_)
            if (!Line(o, f.first, f.second))
                return false;
        return true;
    };
    auto result_line = [this](FILE *o) { return Line(o, L"result", result); };
    return out != nullptr &&
           WriteBlocks(*this, out, {settings_present, L"<settings>\n", L"</settings>\n", fields},
                       {response_present, L"<response>\n", L"</response>\n", result_line}) &&
           EndSave(file);
}

bool CAgentTextPolicyData::Save()
{
    return SaveFile(std::wstring());
}

// Parses the given file directly instead of going through Load, so it must do the reset itself;
// "product" is the only field of this class. The reset comes before the path test, so an empty
// path also leaves the object cleared.
bool CAgentUninstallPolicyData::LoadFrom(const std::wstring &path)
{
    settings_present = response_present = false;
    result.clear();
    SetField(L"product", std::wstring());
    return !path.empty() && ParseFile(path.c_str(), true);
}

// ---------------------------------------------------------------------------
// Management script

void CAgentWmiScriptPolicyData::OnElement(bool start, const wchar_t *, const wchar_t *const *attributes,
                                          const wchar_t *text)
{
    if (start && PathIs(L"/policy/settings")) {
        settings_present = true;
        output_file.clear();
        params.clear();
    } else if (start && PathIs(L"/policy/response")) {
        response_present = true;
        // A parameter takes two calls: the start keeps its name, the end adds the pair. For <param
        // name="host">a</param> the start stores "host" and the end appends ("host", "a").
        result.clear();
    } else if (PathIs(L"/policy/settings/param")) {
        if (start) {
            param_name_.clear();
            param_value_.clear();
            // The attributes are a flat list of name and value pointers ended by null, hence the
            // step of two. If "name" came twice, the last would win.
            for (const wchar_t *const *a = attributes; a != nullptr && a[0] != nullptr && a[1] != nullptr; a += 2)
                if (Same(a[0], L"name"))
                    param_name_ = a[1];
        } else {
            param_value_ = text != nullptr ? text : L"";
            // A parameter without a name is dropped. Repeated names are all kept in file order,
            // and GetParam finds the first.
            if (!param_name_.empty())
                params.emplace_back(param_name_, param_value_);
        }
    } else if (!start && PathIs(L"/policy/settings/output_file")) {
        output_file = text != nullptr ? text : L"";
    }
}

bool CAgentWmiScriptPolicyData::Load()
{
    settings_present = response_present = false;
    output_file.clear();
    params.clear();
    result.clear();
    param_name_.clear();
    param_value_.clear();
    return CBasePolicyData::Load();
}

// `output` is written without escaping, so it must already be markup that can follow the result
// element. It is written only when response_present is set; otherwise the base response text takes
// the block's place.
bool CAgentWmiScriptPolicyData::SaveWithOutput(const std::wstring &output)
{
    auto settings_lines = [this](FILE *o) {
        if (!Line(o, L"output_file", output_file))
            return false;
        for (const auto &p : params)
            if (PrintWideToFile(o, L"<param name=\"%s\">%s</param>\n", XmlEscapedW(p.first.c_str(), true).c_str(),
                                Esc(p.second).c_str()) < 0)
                return false;
        return true;
    };
    auto response_lines = [this, &output](FILE *o) {
        return Line(o, L"result", result) && (output.empty() || PutWideToFile(o, output.c_str()) == 0);
    };
    CAtomicFile file;
    FILE *out = BeginSave(file);
    return out != nullptr &&
           WriteBlocks(*this, out, {settings_present, L"<settings>\n", L"</settings>\n", settings_lines},
                       {response_present, L"<response>\n", L"</response>\n", response_lines}) &&
           EndSave(file);
}

// The pointer leads into `params`, so it must not be used after that list changes.
const std::wstring *CAgentWmiScriptPolicyData::GetParam(const wchar_t *name) const
{
    if (name == nullptr || *name == L'\0')
        return nullptr;
    for (const auto &p : params)
        if (Same(p.first.c_str(), name))
            return &p.second;
    return nullptr;
}
