// The agent's request and response documents (bodies besides the remote
// methods) and the configuration file of a downloaded product. Every class
// writes and reads its format, so the server's side is here too. Values are
// escaped on writing ('&', '<', '>' and '"'), so a document with ordinary
// texts is byte for byte the plain form.
#pragma once

#include <agentfw/xml_data.h>
#include <agentmsg/msg_object.h>

#include <cstdint>
#include <string>
#include <vector>

struct POLICY_FILE_INFO {
    std::wstring name;
    int32_t size = -1;
};

struct POLICY_INFO {
    std::wstring guid_instmap;
    int32_t modified = 0;
    std::vector<POLICY_FILE_INFO> files;
};

struct PRODUCT_POLICIES {
    std::wstring product_guid;
    std::vector<POLICY_INFO> policies;
};

struct POLICY_RESPONSE_INFO {
    std::wstring guid_instmap;
    std::wstring guid_instance;
    std::wstring guid_template;
    int32_t modified = 0;
    bool enabled = true;
    std::wstring run_start;
    std::wstring run_stop;
    int32_t run_interval = 0;
    std::wstring username;
    std::vector<std::wstring> files;
};

struct PRODUCT_RESPONSE_POLICIES {
    std::wstring product_guid;
    std::vector<POLICY_RESPONSE_INFO> policies;
};

// The first message after connecting: who the agent is.
class CAgentAuthRequest : public CXMLDataObject {
public:
    CAgentAuthRequest() = default;
    CAgentAuthRequest(std::wstring name, std::wstring description, std::wstring original_id, std::wstring hwid,
                      std::wstring ip_address, std::wstring user_name, std::wstring file_version,
                      std::wstring logic_version);
    static msgsys::CObject *CreateObject();

    const wchar_t *GetKind() override { return m_szObjectUid; }
    const char *XmlEncode() override;
    void OnElement(bool start, const wchar_t *name, const wchar_t *const *attributes, const wchar_t *text,
                   int count) override;

    static const wchar_t m_szObjectUid[];

    std::wstring name, description, original_id, hwid, ip_address, user_name, file_version, logic_version;
};

// The policies the agent holds, per product.
class CAgentPolicyRequest : public CXMLDataObject {
public:
    const wchar_t *GetKind() override { return m_szObjectUid; }
    const char *XmlEncode() override;
    void OnElement(bool start, const wchar_t *name, const wchar_t *const *attributes, const wchar_t *text,
                   int count) override;

    static const wchar_t m_szObjectUid[];

    std::wstring hwid;
    std::vector<PRODUCT_POLICIES> products;

private:
    PRODUCT_POLICIES product_;
    POLICY_INFO policy_;
    POLICY_FILE_INFO file_;
};

// The server's answer to the policy request.
class CAgentPolicyResponse : public CXMLDataObject {
public:
    static msgsys::CObject *CreateObject();

    const wchar_t *GetKind() override { return m_szObjectUid; }
    const char *XmlEncode() override;
    void OnElement(bool start, const wchar_t *name, const wchar_t *const *attributes, const wchar_t *text,
                   int count) override;

    static const wchar_t m_szObjectUid[];

    bool result = false;
    std::wstring hwid;
    bool agent_section = false;
    std::vector<PRODUCT_RESPONSE_POLICIES> products;
    std::vector<POLICY_RESPONSE_INFO> agent_policies;

private:
    PRODUCT_RESPONSE_POLICIES product_;
    POLICY_RESPONSE_INFO policy_;
};

// What the agent holds of one product.
class CAgentProductRequest : public CXMLDataObject {
public:
    const wchar_t *GetKind() override { return m_szObjectUid; }
    const char *XmlEncode() override;
    void OnElement(bool start, const wchar_t *name, const wchar_t *const *attributes, const wchar_t *text,
                   int count) override;
    // Looks the path up among the files (backslashes as slashes, case
    // ignored, empty names skipped): its size, and with `clear` the entry's
    // name is emptied. False when it is not there.
    bool FindFile(const wchar_t *path, int32_t *size, bool clear);

    static const wchar_t m_szObjectUid[];

    std::wstring guid;
    std::wstring version;
    int32_t ostype = 0;
    std::vector<POLICY_FILE_INFO> files;

private:
    POLICY_FILE_INFO file_;
};

// The server's answer to the product request.
class CAgentProductResponse : public CXMLDataObject {
public:
    static msgsys::CObject *CreateObject();

    const wchar_t *GetKind() override { return m_szObjectUid; }
    const char *XmlEncode() override;
    void OnElement(bool start, const wchar_t *name, const wchar_t *const *attributes, const wchar_t *text,
                   int count) override;

    static const wchar_t m_szObjectUid[];

    bool result = false;
    std::wstring guid;
    std::wstring version;
    std::wstring install_command_line;
    std::wstring uninstall_command_line;
    std::vector<std::wstring> add_files;
    std::vector<std::wstring> remove_files;
};

// "config.xml" of a downloaded product.
class CAgentProductCfgFile : public CXMLData {
public:
    void OnElement(bool start, const wchar_t *name, const wchar_t *const *attributes, const wchar_t *text) override;
    // Writes the file (temporary file and rename, mode 0640 for a new file);
    // false, with nothing written, when it cannot be made.
    bool Save(const wchar_t *path);

    std::wstring guid;
    std::wstring version;
    std::wstring install_command_line;
    std::wstring uninstall_command_line;
};
