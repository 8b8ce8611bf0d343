// The settings classes of the product policies, one per policy type. Each
// reads its policy file (OnElement, checking every value as it comes),
// writes the settings of its daemon in the registry with a reload signal
// (Apply, only while no value was refused) and writes the response document
// with the result (Save).
#pragma once

#include "management-client/client/policy_data.h"

#include <optional>
#include <string>

using OptText = std::optional<std::wstring>;

// The text of an optional value; empty when it is missing.
inline std::wstring TextOf(const OptText &t)
{
    return t ? *t : std::wstring();
}

// "mail-alerts": alert mails of the logger daemon's smtp plug-in.
class CVTEMMailAlertsPolicyData : public CVTEMPolicyData {
public:
    using CVTEMPolicyData::CVTEMPolicyData;
    void OnElement(bool start, const wchar_t *name, const wchar_t *const *attributes, const wchar_t *text) override;
    bool Save() override;
    void Apply() override;

    bool enableAlerts = false;
    OptText daemon, messageType, emailAddress;
};

// "file-logging": the logger daemon's plainlog plug-in for one message
// entry.
class CVTEMPlainLoggingPolicyData : public CVTEMPolicyData {
public:
    using CVTEMPolicyData::CVTEMPolicyData;
    void OnElement(bool start, const wchar_t *name, const wchar_t *const *attributes, const wchar_t *text) override;
    bool Save() override;
    void Apply() override;

    bool attributeFlag = false;
    bool enableLog = false;
    OptText daemon, messageType, logFile;
    bool enableLogRotate = false;
    OptText rotateInterval, rotateLogSize, rotateEntries, rotateCount;
};

// "update-settings": the update daemon's server, interval and proxy, and the
// mail daemon's push updates.
class CVTEMUpdateSettingsPolicyData : public CVTEMPolicyData {
public:
    using CVTEMPolicyData::CVTEMPolicyData;
    void OnElement(bool start, const wchar_t *name, const wchar_t *const *attributes, const wchar_t *text) override;
    bool Save() override;
    void Apply() override;

    OptText updateServer, interval;
    bool pushUpdate = true;
    bool useProxy = false;
    bool insecureUpdate = false;
    OptText proxyHost, proxyPort, proxyUser, proxyDomain, proxyPassword;
    // The password in its stored form, made as it is read; or why it
    // cannot be stored (refused before any write when a proxy is used).
    std::wstring encodedPassword;
    const char *passwordRefusal = nullptr;
};

// "protocol-smtp": the SMTP proxy of the mail edition.
class CVTEMSmtpProtocolPolicyData : public CVTEMPolicyData {
public:
    using CVTEMPolicyData::CVTEMPolicyData;
    void OnElement(bool start, const wchar_t *name, const wchar_t *const *attributes, const wchar_t *text) override;
    bool Save() override;
    void Apply() override;

    OptText realServer, realPort, smtpPort, timeout, threads, maximumMailSize, networks, domains;
};

// "protocol-samba": the file daemon's actions and targets.
class CVTEMSambaProtocolPolicyData : public CVTEMPolicyData {
public:
    using CVTEMPolicyData::CVTEMPolicyData;
    void OnElement(bool start, const wchar_t *name, const wchar_t *const *attributes, const wchar_t *text) override;
    bool Save() override;
    void Apply() override;

    bool commonActions = false;
    OptText infectedActions, suspectedActions, riskwareActions, extensions, maximumFileSize;
};

// "mail-settings": one mail group's settings (through the mail-group
// library) and the mail daemon's antispam network settings.
class CVTEMMailSettingsPolicyData : public CVTEMPolicyData {
public:
    using CVTEMPolicyData::CVTEMPolicyData;
    void OnElement(bool start, const wchar_t *name, const wchar_t *const *attributes, const wchar_t *text) override;
    bool Save() override;
    void Apply() override;

    OptText groupName;
    bool enableAntivirus = true;
    bool addAntivirusHeader = true;
    bool commonActions = true;
    OptText virusActions, suspectedActions, riskwareActions;
    bool enableAntispam = true;
    bool addAntispamHeaders = true;
    bool antispamModifySubject = true;
    OptText antispamAggressivity, antispamFilters, antispamActions;
    bool enableCf = false;
    bool addCfHeader = true;
    OptText rblTimeout, dnsServers, rblServers;
    bool rblCache = true;
    bool markAsian = false;
    bool markCyrillic = false;
    bool addFooter = true;

private:
    // Applies the group settings; false (result set) on the first failure.
    bool ApplyGroup();
    // Applies the registry settings; false (result set) on the first failure.
    bool ApplyNetwork();
};

// The dashboard policy: the fix the server orders for a dashboard item.
class CVTEMDashboardPolicyData : public CVTEMPolicyData {
public:
    using CVTEMPolicyData::CVTEMPolicyData;
    void OnElement(bool start, const wchar_t *name, const wchar_t *const *attributes, const wchar_t *text) override;
    bool Save() override;
    void Apply() override;

    unsigned char UPDATEERROR = 1, UPDATEOLDER = 1, ASDISABLED = 1, CFDISABLED = 1, VFS = 1;
};

// Runs Apply of the settings object; false when `data` is none of the client's.
bool ApplyPolicyData(CBasePolicyData *data);
// Whether the type is one the client knows (case ignored).
bool IsKnownPolicyType(const wchar_t *type);
