// The identity buffers are filled lazily and read from several threads (the
// connection cycle, the timer, the policy handlers); one mutex serialises
// every fill and every change, and a filled buffer only changes through the
// setters below.
#include "agent/engine/host_identity.h"

#include "agent/engine/agent_engine.h"
#include "agent/engine/agent_version.h"

#include "core/base/ownership.h"

#include <agentfw/portability.h>
#include <agentmsg/guid.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <mutex>

// Keeps the texts by which this computer and agent are known to the server, in static buffers
// shared by the whole process. An empty buffer means "not known yet": most getters fill theirs on
// first use from the system, while Init overwrites some with configured values before others ask.
// A value that is already there wins over a computed one. The user name and the MAC list work
// differently, as they are read anew at each check and compared with the stored text.
wchar_t CEnterpriseManagerAgentApp::m_szHostName[256];
wchar_t CEnterpriseManagerAgentApp::m_szHostIP[32];
wchar_t CEnterpriseManagerAgentApp::m_szMACList[256];
wchar_t CEnterpriseManagerAgentApp::m_szHWID[256];
wchar_t CEnterpriseManagerAgentApp::m_szID[256];
wchar_t CEnterpriseManagerAgentApp::m_szOriginalID[256];
wchar_t CEnterpriseManagerAgentApp::m_szCompName[256];
wchar_t CEnterpriseManagerAgentApp::m_szDescription[256];
wchar_t CEnterpriseManagerAgentApp::m_szUserName[256];
wchar_t CEnterpriseManagerAgentApp::m_szAppName[29] = L"Vantrel Management Agent";

CEnterpriseManagerAgentApp *pTheApp = nullptr;

namespace {

// Not recursive: SetText takes it, so code that already holds it must write its buffer directly,
// as GetVersion does.
std::mutex g_identity;
wchar_t g_version[512];

// Takes the capacity from the array's own type, so it cannot disagree with the buffer.
template <size_t N>
void Set(wchar_t (&buffer)[N], const wchar_t *text)
{
    CEnterpriseManagerAgentApp::SetText(buffer, N, text);
}

// The hardware address of one interface; false when it does not answer.
bool HardwareAddress(int fd, const char *name, unsigned char out[6])
{
    // The socket merely carries the request; nothing is sent over it. On failure the output is
    // left as it was, so callers must look at the result first.
    struct ifreq request {};
    snprintf(request.ifr_name, sizeof request.ifr_name, "%s", name);
    if (ioctl(fd, SIOCGIFHWADDR, &request) != 0)
        return false;
    memcpy(out, request.ifr_hwaddr.sa_data, 6);
    return true;
}

void FillHostName()
{
    if (CEnterpriseManagerAgentApp::m_szHostName[0] != L'\0')
        return;
    // Zeroing the buffer and offering one byte less keeps the name terminated even if it is cut
    // short. On failure the stored name stays empty and the next call tries again.
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0)
        return;
    wchar_t wide[256];
    MultiToWide(wide, 256, name);
    Set(CEnterpriseManagerAgentApp::m_szHostName, wide);
}

void FillHostIP()
{
    if (CEnterpriseManagerAgentApp::m_szHostIP[0] != L'\0')
        return;
    char name[64] = {};
    if (gethostname(name, sizeof name - 1) != 0)
        return;
    struct addrinfo hints {};
    // Asking for IPv4 results only is what makes the cast to sockaddr_in below valid.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *list = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &list) != 0)
        return;
    // The first address that is not the loopback one, else the last.
    wchar_t text[32] = {};
    for (struct addrinfo *a = list; a != nullptr; a = a->ai_next) {
        const auto *in = reinterpret_cast<const struct sockaddr_in *>(a->ai_addr);
        // The address is stored in network byte order, so its bytes in memory are already in the
        // order of the dotted text on any processor.
        const auto *b = reinterpret_cast<const unsigned char *>(&in->sin_addr.s_addr);
        swprintf(text, 32, L"%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
        if (wcscasecmp(text, L"127.0.0.1") != 0)
            break;
    }
    freeaddrinfo(list);
    Set(CEnterpriseManagerAgentApp::m_szHostIP, text);
}

} // namespace

CEnterpriseManagerAgentApp::CEnterpriseManagerAgentApp() : m_nInitialised(1)
{
}

CEnterpriseManagerAgentApp::~CEnterpriseManagerAgentApp()
{
    ReleaseAgent();
}

// Uninit runs on the complete object before the delete, and the destructor's own call then finds
// nothing to do. Clearing the pointer makes a second release harmless.
void CEnterpriseManagerAgentApp::ReleaseAgent()
{
    if (m_pAgent == nullptr)
        return;
    m_pAgent->Uninit();
    delete m_pAgent;
    m_pAgent = nullptr;
}

// A null text empties the buffer, which for the lazily filled ones means that the next getter
// computes the value again.
void CEnterpriseManagerAgentApp::SetText(wchar_t *buffer, size_t capacity, const wchar_t *text)
{
    std::lock_guard<std::mutex> lock(g_identity);
    swprintf(buffer, capacity, L"%ls", text != nullptr ? text : L"");
}

// Takes the local address of the given socket, the one actually used for that connection. It
// replaces what name resolution found, and FillHostIP then leaves it alone. Sockets other than
// IPv4 change nothing.
void CEnterpriseManagerAgentApp::SetHostIPFromSocket(int fd)
{
    struct sockaddr_in local {};
    socklen_t size = sizeof local;
    if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&local), &size) != 0 || local.sin_family != AF_INET)
        return;
    const auto *b = reinterpret_cast<const unsigned char *>(&local.sin_addr.s_addr);
    wchar_t text[32];
    swprintf(text, 32, L"%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    Set(m_szHostIP, text);
}

const wchar_t *CEnterpriseManagerAgentApp::GetHostName()
{
    FillHostName();
    return m_szHostName;
}

const wchar_t *CEnterpriseManagerAgentApp::GetHostIP()
{
    FillHostIP();
    return m_szHostIP;
}

// Falls back from host name to IP address to the fixed text "ComputerName", and stores the
// outcome, so a name found later does not replace it.
const wchar_t *CEnterpriseManagerAgentApp::GetCompName()
{
    if (m_szCompName[0] == L'\0') {
        const wchar_t *name = GetHostName();
        if (*name == L'\0')
            name = GetHostIP();
        Set(m_szCompName, *name != L'\0' ? name : L"ComputerName");
    }
    return m_szCompName;
}

const wchar_t *CEnterpriseManagerAgentApp::GetID()
{
    if (m_szID[0] == L'\0')
        Set(m_szID, kUnassignedAgentId);
    return m_szID;
}

// Nothing is computed here: the text stays empty until the configuration supplies one.
const wchar_t *CEnterpriseManagerAgentApp::GetOriginalID()
{
    return m_szOriginalID;
}

const wchar_t *CEnterpriseManagerAgentApp::GetHWID()
{
    if (m_szHWID[0] != L'\0')
        return m_szHWID;
    wchar_t text[40] = {};
    vt::unique_fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    unsigned char address[6];
    bool found = false;
    // The first of the four interfaces that answers decides the id. If none does, a GUID takes its
    // place; it is not derived from the hardware, so it stays the same across restarts only
    // because Init hands it to the configuration.
    for (const char *name : {"eth0", "eth1", "eth2", "eth3"})
        if (fd && HardwareAddress(fd.get(), name, address)) {
            found = true;
            break;
        }
    if (found)
        FormatHardwareId(text, 40, address);
    else
        swprintf(text, 40, L"%ls", CGuid(true).GetText());
    Set(m_szHWID, text);
    return m_szHWID;
}

const wchar_t *CEnterpriseManagerAgentApp::GetDescription()
{
    // The default is returned but not stored, so the buffer still counts as empty.
    return m_szDescription[0] != L'\0' ? m_szDescription : L"Linux";
}

const wchar_t *CEnterpriseManagerAgentApp::GetUserName()
{
    return m_szUserName;
}

const wchar_t *CEnterpriseManagerAgentApp::GetVersion()
{
    std::lock_guard<std::mutex> lock(g_identity);
    // Filled under the lock, and with MultiToWide directly, since Set would lock the same mutex
    // again and hang.
    if (g_version[0] == L'\0') {
        std::string text = AgentVersionText("%V,%v,%D,0");
        MultiToWide(g_version, 512, text.c_str());
    }
    return g_version;
}

const wchar_t *CEnterpriseManagerAgentApp::GetLogicVersion()
{
    return L"1.0";
}

// Compares and stores in one step, so a change is reported to one caller only; the next call
// returns false. Differences in case are ignored.
bool CEnterpriseManagerAgentApp::UserNameChanged()
{
    wchar_t user[256];
    GetLoggedUserW(user);
    if (wcscasecmp(user, m_szUserName) == 0)
        return false;
    Set(m_szUserName, user);
    return true;
}

bool CEnterpriseManagerAgentApp::MacListChanged()
{
    wchar_t list[1024];
    GetMacList(list, 1024);
    if (wcscasecmp(list, m_szMACList) == 0)
        return false;
    Set(m_szMACList, list);
    return true;
}

// Puts the six bytes into the last group of a GUID-shaped text: 02 00 5e 10 00 01 gives
// 00000000-0000-0000-0000-02005e100001. That is 36 characters, so the buffer needs room for 37.
void FormatHardwareId(wchar_t *buffer, size_t capacity, const unsigned char a[6])
{
    swprintf(buffer, capacity, L"00000000-0000-0000-0000-%.2x%.2x%.2x%.2x%.2x%.2x", a[0], a[1], a[2], a[3], a[4],
             a[5]);
}

void AppendMac(wchar_t *list, size_t capacity, const wchar_t *mac)
{
    if (wcsstr(list, mac) != nullptr)
        return;
    size_t used = wcslen(list);
    // Counts the separator, if one is needed, and the terminator. Adding a 12-digit address to a
    // list of 12 characters takes 12 + 1 + 12 + 1 = 26. An address that does not fit is left out
    // whole, not cut.
    if (used + (used > 0 ? 1 : 0) + wcslen(mac) + 1 > capacity)
        return;
    if (used > 0)
        wcscat(list, L"#");
    wcscat(list, mac);
}

wchar_t *GetMacList(wchar_t *buffer, size_t capacity)
{
    if (capacity == 0)
        return buffer;
    buffer[0] = L'\0';
    vt::unique_fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd)
        return buffer;
    // Goes through eth0 to eth9 and skips those that do not answer. Two cards give a text such as
    // 02005E100001#02005E100002; ten give 129 characters, which also fits the stored list of 256.
    for (int i = 0; i < 10; ++i) {
        char name[8];
        snprintf(name, sizeof name, "eth%d", i);
        unsigned char a[6];
        if (!HardwareAddress(fd.get(), name, a))
            continue;
        wchar_t mac[16];
        swprintf(mac, 16, L"%02X%02X%02X%02X%02X%02X", a[0], a[1], a[2], a[3], a[4], a[5]);
        AppendMac(buffer, capacity, mac);
    }
    return buffer;
}
