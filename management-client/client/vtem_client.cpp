/*
 * Connects one edition's client to the agent framework and carries out the policies it is given.
 * OnRunPolicy announces a run, applies the policy's data, saves it and closes with a done event.
 * CreateEventSender makes the sender and hands it to the base class; ReleaseResources takes it
 * back and destroys it, so the policy runs must have ended before that.
 */
#include "management-client/client/vtem_client.h"
#include "management-client/client/policies.h"
#include "management-client/events/event_sender.h"
#include "core/text/install_path.h"

#include <agentfw/agent_link.h>
#include <vtux/gettext.h>
#include <vtux/util.h>

#include <cwchar>

CVTEMClient::CVTEMClient(const wchar_t *product)
    : CAgentExL(product, AgentLinkKey(vt::install_path().c_str()), 0),
      mail_(product != nullptr && wcscasecmp(product, vt::kMailEditionGuid) == 0)
{
}

CVTEMClient::~CVTEMClient()
{
    RPStop();
    ReleaseResources();
}

CBasePolicy *CVTEMClient::RPNewPolicy(const wchar_t *folder, const wchar_t *name)
{
    return new CVTEMPolicy(folder, name);
}

bool CVTEMClient::CreateEventSender()
{
    if (sender_ == nullptr)
        sender_ = emevent_create(mail_ ? EMEVENT_KIND_MAIL : EMEVENT_KIND_SAMBA);
    SetEventSender(sender_);
    return sender_ != nullptr;
}

void CVTEMClient::ReleaseResources()
{
    // Detached before it is destroyed, so that the base class no longer holds a freed handle.
    SetEventSender(nullptr);
    emevent_destroy(sender_);
    sender_ = nullptr;
}

void CVTEMClient::OnRunPolicy(CBasePolicy *policy)
{
    if (policy == nullptr || policy->data == nullptr)
        return;
    client_log_info(VT_("received policy: '%ls'"), policy->type.c_str());
    if (!IsKnownPolicyType(policy->type.c_str()))
        return;
    // Runs count from 1: a runcount of 4 makes this run 5, and a policy without a config reports
    // run 1.
    const int32_t run = (policy->config != nullptr ? policy->config->runcount : 0) + 1;
    const std::wstring &object = policy->name;
    SendEvent(object, EVENT_POLICY, EVENT_POLICY_RUN_STARTED, run, 0, L"Linux policy run started", L"Linux policy run started", {});
    ApplyPolicyData(policy->data);
    SendEvent(object, EVENT_POLICY, EVENT_POLICY_RUN_STATUS, run, 0, L"Linux policy run status", L"Linux policy run status", {});
    std::lock_guard<std::mutex> lock(response_mutex_);
    std::vector<std::string> response;
    auto *data = dynamic_cast<CVTEMPolicyData *>(policy->data);
    // The response path is attached only after a successful Save; the done event goes out either
    // way.
    if (policy->Save() && data != nullptr) {
        std::string path;
        if (NarrowText(data->GetResponsePath(), path) && !path.empty())
            response.push_back(path);
    }
    SendEvent(object, EVENT_POLICY, EVENT_POLICY_RUN_DONE, run, 0, L"Linux policy run stopped", L"Linux policy run stopped", response);
}
