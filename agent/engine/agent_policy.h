// The agent's own policies: the policy class the engine loads from every
// folder of its policy store, and one data class per kind of agent policy
// ("settings", "install", "uninstall", "netsend", "wmiscript",
// "connection"), each holding the settings the server sent and the response
// the agent writes back into the same file. Values are escaped when written,
// so that every value reads back as it was.
#pragma once

#include <agentfw/policy.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class CAgentPolicy : public CBasePolicy {
public:
    using CBasePolicy::CBasePolicy;

    CBasePolicy *CreatePolicy(const wchar_t *folder, const wchar_t *name) override;
    // The data class for the app "agent" and a known type (case ignored);
    // null for anything else, so that the policy does not load.
    CBasePolicyData *CreatePolicyData(const wchar_t *app, const wchar_t *type) override;
};

class CAgentConnectionPolicyData : public CBasePolicyData {
public:
    struct Connection {
        std::wstring server_address;
        std::wstring error_message;
        int32_t server_port = 0;
        bool keepServer = true;
    };

    using CBasePolicyData::CBasePolicyData;
    void OnElement(bool start, const wchar_t *name, const wchar_t *const *attributes, const wchar_t *text) override;
    bool Load() override;
    bool Save() override;

    bool settings_present = false;
    Connection settings;
    bool response_present = false;
    Connection response;
};

class CAgentSettingsPolicyData : public CBasePolicyData {
public:
    struct Periods {
        int32_t connection_min_period = 0;
        int32_t agent_status_period = 0;
        int32_t send_events_period = 0;
        int32_t get_policies_period = 0;
    };

    using CBasePolicyData::CBasePolicyData;
    void OnElement(bool start, const wchar_t *name, const wchar_t *const *attributes, const wchar_t *text) override;
    bool Load() override;
    bool Save() override;

    bool settings_present = false;
    Periods settings;
    bool response_present = false;
    Periods response;
};

// Install, net-send and uninstall: named text settings and a result text.
class CAgentTextPolicyData : public CBasePolicyData {
public:
    // `fields`: the element names below "settings", in file order.
    CAgentTextPolicyData(CBasePolicy *owner, const wchar_t *app, const wchar_t *type,
                         std::vector<const wchar_t *> fields);
    void OnElement(bool start, const wchar_t *name, const wchar_t *const *attributes, const wchar_t *text) override;
    bool Load() override;
    bool Save() override;

    // The value of a settings field ("guid", "destination", ...); empty for
    // an unknown one.
    const std::wstring &Field(const wchar_t *name) const;
    void SetField(const wchar_t *name, const std::wstring &value);

    bool settings_present = false;
    bool response_present = false;
    std::wstring result;

protected:
    // Writes the whole file to `path` (the owner's policy file when empty).
    bool SaveFile(const std::wstring &path);

private:
    std::vector<std::pair<const wchar_t *, std::wstring>> fields_;
};

class CAgentInstallPolicyData : public CAgentTextPolicyData {
public:
    CAgentInstallPolicyData(CBasePolicy *owner, const wchar_t *app, const wchar_t *type)
        : CAgentTextPolicyData(owner, app, type, {L"name", L"guid"})
    {
    }
};

class CAgentNetsendPolicyData : public CAgentTextPolicyData {
public:
    CAgentNetsendPolicyData(CBasePolicy *owner, const wchar_t *app, const wchar_t *type)
        : CAgentTextPolicyData(owner, app, type, {L"destination", L"message"})
    {
    }
};

class CAgentUninstallPolicyData : public CAgentTextPolicyData {
public:
    CAgentUninstallPolicyData(CBasePolicy *owner, const wchar_t *app, const wchar_t *type)
        : CAgentTextPolicyData(owner, app, type, {L"product"})
    {
    }
    // Writes the file to the given path.
    bool SaveTo(const std::wstring &path) { return SaveFile(path); }
    // Resets the fields and parses the given file; false for an empty path.
    bool LoadFrom(const std::wstring &path);
};

class CAgentWmiScriptPolicyData : public CBasePolicyData {
public:
    using CBasePolicyData::CBasePolicyData;
    void OnElement(bool start, const wchar_t *name, const wchar_t *const *attributes, const wchar_t *text) override;
    bool Load() override;
    // Writes the file with `output` after the result in the response.
    bool SaveWithOutput(const std::wstring &output);
    // The first parameter of that name (case ignored); null for none.
    const std::wstring *GetParam(const wchar_t *name) const;

    bool settings_present = false;
    std::wstring output_file;
    std::vector<std::pair<std::wstring, std::wstring>> params;
    bool response_present = false;
    std::wstring result;

private:
    std::wstring param_name_;
    std::wstring param_value_;
};
