// The handlers of the agent's own policies, run by the policy runner on a
// copy of the policy's folder. Each writes its outcome into the copy's
// policy file and raises events that carry that file to the server. The
// configuration is read and changed under CONFIG only, and saved under it,
// so a handler never races the connection cycle's reading. No handler
// starts a program: installation stays disabled.
#include "agent/engine/agent_engine.h"
#include "agent/engine/agent_policy.h"
#include "agent/engine/host_identity.h"

#include "agent-framework/config/product_list.h"

#include <agentfw/named_lock.h>

#include <cwchar>

// Raises one event about a policy run under the agent's own id, with the policy's name as the
// object, empty when the data has no owner. `data` itself is not checked here, so each handler
// returns on null before it calls this.
void CEnterpriseManagerAgentImpl::PolicyEvent(CBasePolicyData *data, uint32_t subcode, const wchar_t *title,
                                              const wchar_t *text, bool attach)
{
    CBasePolicy *policy = data->owner;
    // The event carries the number of the run now going on, one more than the stored count: a
    // runcount of 2 is reported as 3, and a missing owner or config counts as 0 and gives 1.
    int32_t runs = policy != nullptr && policy->config != nullptr ? policy->config->runcount : 0;
    std::list<std::wstring> files;
    if (attach)
        files = PolicyFileList(policy);
    AddEvent(CEnterpriseManagerAgentApp::GetID(), policy != nullptr ? policy->name.c_str() : L"", EVENT_POLICY,
             subcode, runs + 1, EVENT_FLAG_REPLACE, title, text, 0, nullptr, &files);
}

// ---------------------------------------------------------------------------

void CEnterpriseManagerAgentImpl::RunSettingsPolicy(CAgentSettingsPolicyData *data)
{
    if (data == nullptr)
        return;
    // Writes the settings in force, not the wanted ones, so the policy file shows what the agent
    // really uses.
    auto respond = [&]() {
        AgentSettings s = Settings();
        data->response.connection_min_period = s.connection_min_period;
        data->response.send_events_period = s.send_events_period;
        data->response.get_policies_period = s.get_policies_period;
        data->Save();
    };
    respond();
    PolicyEvent(data, EVENT_POLICY_RUN_STARTED, L"Agent settings - started", L"Agent settings - started + description", false);
    {
        CNamedLock config(&m_hConfig, false, L"CONFIG");
        // Takes a value only when it differs and lies within the inclusive limits. Each value is
        // judged alone: a connection period of 3 is passed over without an error while a valid
        // events period beside it still takes effect, and 3600 is just accepted.
        auto take = [&](int32_t value, int32_t &member, int32_t low, int32_t high) {
            if (value != member && value >= low && value <= high) {
                member = value;
                m_Config.m_bChanged = true;
            }
        };
        take(data->settings.connection_min_period, m_Config.ConnectionMinPeriod, 5, 3600);
        take(data->settings.get_policies_period, m_Config.GetPoliciesPeriod, 60, 14400);
        take(data->settings.send_events_period, m_Config.SendEventsPeriod, 60, 14400);
        SaveConfigurationLocked();
    }
    // Repeated after the change and before the closing event, because that event attaches the
    // policy file; a value that was passed over shows up here as the old one.
    respond();
    PolicyEvent(data, EVENT_POLICY_RUN_DONE, L"Agent settings - done", L"Agent settings - done", true);
}

// Changes the server address and port as a pair: when either is refused, both stay as they were.
// The closing event has the same title and text in both cases, so a refusal shows only in the
// response's error message.
void CEnterpriseManagerAgentImpl::RunConnectionPolicy(CAgentConnectionPolicyData *data)
{
    if (data == nullptr)
        return;
    auto respond = [&](const std::wstring &error) {
        AgentSettings s = Settings();
        data->response.server_address = s.server_address;
        data->response.server_port = s.server_port;
        data->response.keepServer = true;
        data->response.error_message = error;
        data->Save();
    };
    respond(std::wstring());
    PolicyEvent(data, EVENT_POLICY_RUN_STARTED, L"Agent settings - started", L"Agent settings - started + description", false);
    std::wstring error;
    {
        CNamedLock config(&m_hConfig, false, L"CONFIG");
        const auto &wanted = data->settings;
        // A pair equal to the current one skips the checks and leaves the error empty.
        if (wanted.server_address != m_Config.ServerAddress || wanted.server_port != m_Config.ServerPort) {
            if (!IsValidServerAddress(wanted.server_address.c_str())) {
                // The address is checked first, so when both are bad only the address is reported.
                error = L"Server error (" + wanted.server_address + L")";
            } else if (wanted.server_port < 1 || wanted.server_port > 65534) {
                // Port 0 gives "Invalid port (0)"; 65534 is the highest port taken, so 65535 is
                // refused too.
                error = L"Invalid port (" + std::to_wstring(wanted.server_port) + L")";
            } else {
                // The current pair must be copied before it is overwritten below; without
                // keepServer the previous pair keeps its older value.
                if (wanted.keepServer) {
                    m_Config.PrevServerAddress = m_Config.ServerAddress;
                    m_Config.PrevServerPort = m_Config.ServerPort;
                }
                m_Config.ServerAddress = wanted.server_address;
                m_Config.ServerPort = wanted.server_port;
                m_Config.m_bChanged = true;
                m_bServerChanged = true;
            }
        }
        SaveConfigurationLocked();
    }
    respond(error);
    PolicyEvent(data, EVENT_POLICY_RUN_DONE, L"Agent settings - done", L"Agent settings - done", true);
}

// Checks the guid, then whether the product is installed, then downloads and looks for the install
// file. Each outcome is saved before its event is raised, since every event here attaches the
// policy file.
void CEnterpriseManagerAgentImpl::RunInstallPolicy(CAgentInstallPolicyData *data)
{
    if (data == nullptr)
        return;
    auto respond = [&](const wchar_t *result) {
        data->result = result;
        data->Save();
    };
    auto event = [&](uint32_t subcode, const wchar_t *title, const wchar_t *text) {
        PolicyEvent(data, subcode, title, text, true);
    };
    respond(L"Install product - started to run policy");
    event(5, L"Install product - started to run policy", L"Install product - started to run policy");
    const std::wstring guid = data->Field(L"guid");
    if (guid.empty()) {
        respond(L"Invalid guid");
        event(7, L"Install product - error", L"Install product - invalid guid");
        return;
    }
    // PRODUCTS is held for this look-up only, so it is not held during the download.
    bool installed;
    {
        CNamedLock products(&m_hProducts, false, L"PRODUCTS");
        installed = CProdInstConf::IsInstalled(guid.c_str());
    }
    if (installed) {
        respond(L"Product is already installed");
        event(7, L"Install product - already installed", L"Install product - product is already installed");
        return;
    }
    {
        CNamedLock connection(&m_hConnection, false, L"CONNECTION");
        // A failed connection or download is not reported here; the search for the install file
        // below decides the outcome.
        try {
            ConnectToServer();
            DownloadProduct(m_szServerKey.c_str(), guid.c_str(), 10000);
        } catch (...) {
        }
        // Has its own try, so the connection is closed even after a throw above, and a throw from
        // closing does not leave the handler.
        try {
            CloseConnection();
        } catch (...) {
        }
    }
    CNamedLock products(&m_hProducts, false, L"PRODUCTS");
    // Nothing is started for a file that was found: "installing" is followed at once by "Install
    // error", which is the result that stays in the policy file.
    if (!FindInstallFile(m_szServerKey.c_str(), guid.c_str(), nullptr).empty()) {
        respond(L"Product is installing");
        event(6, L"Install product - installing", L"Install product - product is installing");
        respond(L"Install error");
        event(7, L"Install product - error", L"Install product - install error");
    } else {
        respond(L"Cannot find install file");
        event(7, L"Install product - error", L"Install product error - cannot find install file");
    }
}

// Ends in an error event in either case. Only an empty destination writes a result to the policy
// file; otherwise the file is attached as it stands.
void CEnterpriseManagerAgentImpl::RunNetsendPolicy(CAgentNetsendPolicyData *data)
{
    if (data == nullptr)
        return;
    const wchar_t *text = L"This function is not supported by this operating system";
    if (data->Field(L"destination").empty()) {
        data->result = L"Invalid destination";
        data->Save();
        text = L"Agent netsend - invalid settings";
    }
    PolicyEvent(data, EVENT_POLICY_RUN_DONE, L"Agent netsend - error", text, true);
}

// Only raises the event, with the policy file attached but without saving a result into it.
void CEnterpriseManagerAgentImpl::RunUninstallPolicy(CAgentUninstallPolicyData *data)
{
    if (data == nullptr)
        return;
    // Uninstalling has no title of its own.
    PolicyEvent(data, EVENT_POLICY_RUN_DONE, L"Agent netsend - error", L"This function is not supported by this operating system", true);
}

// Unlike uninstalling, this attaches no file, so the event's text alone carries the outcome.
void CEnterpriseManagerAgentImpl::RunWmiScriptPolicy(CAgentWmiScriptPolicyData *data)
{
    if (data == nullptr)
        return;
    PolicyEvent(data, EVENT_POLICY_RUN_DONE, L"Agent wmiscript - error", L"This function is not supported by this operating system",
                false);
}
