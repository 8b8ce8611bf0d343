// How the agent describes the computer to the management server: host name,
// IPv4 address, MAC addresses, hardware id, the agent id assigned by the
// server, operating-system text, user name and version texts. They live in
// process-wide buffers of the one application object, filled on first use,
// so that every thread of the agent sees the same values. The engine may
// replace the agent id, the original id, the hardware id and the
// operating-system text from its configuration at start.
#pragma once

#include <cstddef>

class CEnterpriseManagerAgent;

class CEnterpriseManagerAgentApp {
public:
    // Marks the object initialised; the agent is created and attached by
    // the program.
    CEnterpriseManagerAgentApp();
    // Releases the agent first.
    virtual ~CEnterpriseManagerAgentApp();
    CEnterpriseManagerAgentApp(const CEnterpriseManagerAgentApp &) = delete;
    CEnterpriseManagerAgentApp &operator=(const CEnterpriseManagerAgentApp &) = delete;

    // Stops and deletes the agent when there is one; harmless twice.
    void ReleaseAgent();

    static const wchar_t *GetHostName();
    static const wchar_t *GetHostIP();
    static const wchar_t *GetCompName();
    // The assigned id, or the not-yet-assigned value.
    static const wchar_t *GetID();
    static const wchar_t *GetOriginalID();
    static const wchar_t *GetHWID();
    // The operating-system text, "Linux" while none is set.
    static const wchar_t *GetDescription();
    static const wchar_t *GetUserName();
    // The agent's version text ("major,minor,build,0").
    static const wchar_t *GetVersion();
    static const wchar_t *GetLogicVersion();
    // Whether the current value differs (case ignored) from the one kept;
    // a change is kept.
    static bool UserNameChanged();
    static bool MacListChanged();

    // Sets one of the buffers below, cut to its capacity.
    static void SetText(wchar_t *buffer, size_t capacity, const wchar_t *text);
    // The local address of a connected socket ("%u.%u.%u.%u") into the
    // IPv4 buffer; nothing for a socket that has none.
    static void SetHostIPFromSocket(int fd);

    static wchar_t m_szHostName[256];
    static wchar_t m_szHostIP[32];
    static wchar_t m_szMACList[256];
    static wchar_t m_szHWID[256];
    static wchar_t m_szID[256];
    static wchar_t m_szOriginalID[256];
    static wchar_t m_szCompName[256];
    static wchar_t m_szDescription[256];
    static wchar_t m_szUserName[256];
    static wchar_t m_szAppName[29];

    CEnterpriseManagerAgent *m_pAgent = nullptr;
    int m_nInitialised = 0;
};

// The one application object of the daemon, null outside it.
extern CEnterpriseManagerAgentApp *pTheApp;

// The agent id before the server has assigned one.
inline constexpr const wchar_t *kUnassignedAgentId = L"917e5dc7-3d30-4c45-b040-4b3b2ad912fc";

// The MAC addresses of the interfaces "eth0" to "eth9" that answer, each as
// twelve upper-case hex digits, separated by "#", each once; empty when no
// socket can be made. Written into `buffer` (cut to `capacity`).
wchar_t *GetMacList(wchar_t *buffer, size_t capacity);
// The hardware id text for a hardware address: "00000000-0000-0000-0000-"
// and the six bytes as lower-case hex.
void FormatHardwareId(wchar_t *buffer, size_t capacity, const unsigned char address[6]);
// Appends a MAC text to a "#"-separated list unless the list holds it.
void AppendMac(wchar_t *list, size_t capacity, const wchar_t *mac);
