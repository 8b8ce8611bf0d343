// The connection cycle: every 5 seconds, when an upload or a policy fetch is
// due, one connection to the management server: authentication,
// identification, rights, upload, products, policies, upload. Whatever
// fails ends the cycle; what did not run stays due, so the next cycle tries
// again 5 seconds later.
//
// A reply is taken only when it is the awaited one (a method's reply carries
// the request's id plus one); anything else means the connection is out of
// step, and the cycle ends. Received attachment files never outlive the
// reply that brought them.
#include "agent/engine/agent_engine.h"
#include "agent/engine/host_identity.h"
#include "agent/engine/received_reply.h"

#include "agent/data/data_folders.h"
#include "agent-framework/config/product_list.h"

#include <agentfw/exceptions.h>
#include <agentfw/named_lock.h>
#include <agentmsg/agent_documents.h>
#include <agentmsg/msg_exceptions.h>
#include <agentmsg/xml_method.h>

#include <sys/socket.h>

#include <cwchar>

#include <exception>
#include <string>

namespace {

// Products of one answer at most: the list names parameters that must all
// be there, so this only bounds the loop.
constexpr int kMaxProducts = 10000;

// What a failure says for the log: ": REASON (CODE)" for a messaging
// failure, " (CODE)" for the framework's, nothing for any other.
std::wstring FailureText(const std::exception_ptr &failure)
{
    // Rethrowing is how the stored exception's type is found again. A CException with the text "No
    // server" and code -1 gives ": No server (-1)".
    try {
        std::rethrow_exception(failure);
    } catch (const msgsys::CException &e) {
        return std::wstring(L": ") + e.GetMessage() + L" (" + std::to_wstring(e.GetCode()) + L")";
    } catch (const Exception &e) {
        return L" (" + std::to_wstring(e.GetCode()) + L")";
    } catch (...) {
        return L"";
    }
}

} // namespace

// A null message leaves the body unset, so code that uses a reply directly has to check the body,
// as CallMethod and Authenticate do.
ReceivedReply::ReceivedReply(msgsys::CMessage *message) : message_(message)
{
    if (message_ != nullptr)
        body_.reset(message_->GetObject());
}

// Whoever needs an attachment file must move or copy it while still holding the reply.
ReceivedReply::~ReceivedReply()
{
    if (message_ != nullptr)
        message_->RemoveAttachmentFiles();
}

// Sends one message and waits for one, without checking that they belong together; CallMethod adds
// that check.
std::unique_ptr<ReceivedReply> CEnterpriseManagerAgentImpl::Exchange(msgsys::CObject &body)
{
    if (m_pConnection == nullptr)
        throw msgsys::CException(L"No connection", nullptr, -1);
    msgsys::CMessage message;
    message.SetObject(&body);
    SendMessage(m_pConnection, message);
    return std::make_unique<ReceivedReply>(ReceiveMessage(m_pConnection));
}

// A request with id 10003 accepts only a reply with id 10004. A reply that is returned therefore
// has a CXMLMethod body, and callers use it without a null check. In the log, -1 stands for a
// reply of another kind.
std::unique_ptr<ReceivedReply> CEnterpriseManagerAgentImpl::CallMethod(CXMLMethod &request)
{
    std::unique_ptr<ReceivedReply> reply = Exchange(request);
    auto *method = reply->Body<CXMLMethod>();
    if (method == nullptr || method->GetId() != request.GetId() + 1) {
        m_DebugLog.PrintChannel(2, L"", L"method %d: unexpected reply (%d); connection closed", request.GetId(),
                                method != nullptr ? method->GetId() : -1);
        throw msgsys::CException(L"Unexpected reply", nullptr, -1);
    }
    return reply;
}

// ---------------------------------------------------------------------------
// Connecting

void CEnterpriseManagerAgentImpl::OpenConnection(const wchar_t *address, int32_t port)
{
    // An open connection is kept as it is, without authenticating again. After a failed attempt
    // the caller must therefore close it before trying another server.
    if (m_pConnection != nullptr)
        return;
    if (m_bRefuseConnections)
        throw msgsys::CException(L"The agent is stopping", nullptr, -1);
    // The range is checked before the cast to 16 bits, where 65536 would turn into 0.
    if (address == nullptr || *address == L'\0' || port < 1 || port > 65535)
        throw msgsys::CException(L"No server", nullptr, -1);
    msgsys::CTcpClientConnection *connection = Connect(address, static_cast<unsigned short>(port));
    {
        // Pointer and socket are published together under the lock, before the stop flag is read
        // again. AbortConnection sets the flag before it takes the lock, so a refusing stop either
        // finds this socket and shuts it down or is seen by the test below.
        std::lock_guard<std::mutex> live(m_liveMutex);
        m_pConnection = connection;
        m_nLiveSocket = connection->GetDescriptor();
    }
    // A stop that came while connecting must not wait for this server.
    if (m_bRefuseConnections)
        throw msgsys::CException(L"The agent is stopping", nullptr, -1);
    // This must come before Authenticate, which sends the host address in its request.
    CEnterpriseManagerAgentApp::SetHostIPFromSocket(connection->GetDescriptor());
    if (Authenticate() == 0)
        throw msgsys::CException(L"Authentication refused", nullptr, -1);
}

// The socket number is cleared under the same lock that AbortConnection takes, so an abort cannot
// shut down a descriptor that is already closed and perhaps reused. A second call finds no
// connection and does nothing.
void CEnterpriseManagerAgentImpl::CloseConnection()
{
    std::lock_guard<std::mutex> live(m_liveMutex);
    if (m_pConnection == nullptr)
        return;
    m_nLiveSocket = -1;
    msgsys::CTcpClientConnection *connection = m_pConnection;
    m_pConnection = nullptr;
    Disconnect(connection);
}

// shutdown wakes a cycle blocked on the socket but leaves the closing to the cycle itself. With
// `refuse` the flag stays set and later attempts fail too; without it only the current connection
// is broken off.
void CEnterpriseManagerAgentImpl::AbortConnection(bool refuse)
{
    if (refuse)
        m_bRefuseConnections = true;
    std::lock_guard<std::mutex> live(m_liveMutex);
    if (m_nLiveSocket >= 0)
        shutdown(m_nLiveSocket, SHUT_RDWR);
}

void CEnterpriseManagerAgentImpl::ConnectToServer()
{
    AgentSettings s = Settings();
    // After a change from server A to B, A is tried first and B is the fall-back, until
    // ServerConnection clears the flag; from then on B comes first and A second.
    bool previous_first = m_bServerChanged && !s.prev_server_address.empty();
    const std::wstring &first = previous_first ? s.prev_server_address : s.server_address;
    int32_t first_port = previous_first ? s.prev_server_port : s.server_port;
    const std::wstring &second = previous_first ? s.server_address : s.prev_server_address;
    int32_t second_port = previous_first ? s.server_port : s.prev_server_port;
    try {
        OpenConnection(first.c_str(), first_port);
        return;
    } catch (...) {
        try {
            // OpenConnection can fail after it has stored the connection, for example on refused
            // authentication, and would then take the leftover for an open one. An error in
            // closing is swallowed so that the original failure is the one reported.
            CloseConnection();
        } catch (...) {
        }
        // The fall-back needs an address that differs in name or port: the same host with another
        // port is still tried.
        if (second.empty() || m_bRefuseConnections || (second == first && second_port == first_port))
            throw;
        // The cycle's line names only the failure of the last server tried:
        // a server that accepted and never answered would go unseen behind
        // a fall-back that refused.
        m_DebugLog.PrintChannel(3, L"", L"connection to %s:%d failed%s; trying %s:%d", first.c_str(), first_port,
                                FailureText(std::current_exception()).c_str(), second.c_str(), second_port);
    }
    try {
        OpenConnection(second.c_str(), second_port);
    } catch (...) {
        CloseConnection();
        throw;
    }
}

// Uses Exchange directly, so the reply's id is not checked. A reply without a method body counts
// as refused, the same as a result of 0.
int CEnterpriseManagerAgentImpl::Authenticate()
{
    std::wstring description = std::wstring(CEnterpriseManagerAgentApp::GetDescription()) + L"_|_";
    CAgentAuthRequest request(CEnterpriseManagerAgentApp::GetCompName(), description,
                              CEnterpriseManagerAgentApp::GetOriginalID(), CEnterpriseManagerAgentApp::GetHWID(),
                              CEnterpriseManagerAgentApp::GetHostIP(), CEnterpriseManagerAgentApp::GetUserName(),
                              CEnterpriseManagerAgentApp::GetVersion(),
                              CEnterpriseManagerAgentApp::GetLogicVersion());
    std::unique_ptr<ReceivedReply> reply = Exchange(request);
    auto *method = reply->Body<CXMLMethod>();
    if (method == nullptr)
        return 0;
    CVariant result(L"result", method);
    return result.GetInt();
}

// ---------------------------------------------------------------------------
// The small remote calls

bool CEnterpriseManagerAgentImpl::Identify(const wchar_t *, const wchar_t *mac_list)
{
    // Here any result other than 0 means success, whereas in GetRights 0 means success.
    CXMLMethod request(10003);
    CVariant hwid(L"hwid", &request);
    hwid.SetString(CEnterpriseManagerAgentApp::GetHWID());
    CVariant macs(L"macs", &request);
    macs.SetString(mac_list != nullptr ? mac_list : L"");
    std::unique_ptr<ReceivedReply> reply = CallMethod(request);
    CVariant result(L"result", reply->Body<CXMLMethod>());
    return result.GetInt() != 0;
}

bool CEnterpriseManagerAgentImpl::GetRights(const wchar_t *, int &rights)
{
    CXMLMethod request(10005);
    CVariant hwid(L"hwid", &request);
    hwid.SetString(CEnterpriseManagerAgentApp::GetHWID());
    std::unique_ptr<ReceivedReply> reply = CallMethod(request);
    CVariant result(L"result", reply->Body<CXMLMethod>());
    // On failure `rights` is left as the caller set it.
    if (result.GetInt() != 0)
        return false;
    CVariant value(L"rights", reply->Body<CXMLMethod>());
    rights = value.GetInt();
    return true;
}

bool CEnterpriseManagerAgentImpl::GetProducts(const wchar_t *, std::list<std::wstring> &products)
{
    CXMLMethod request(10001);
    CVariant hwid(L"hwid", &request);
    hwid.SetString(CEnterpriseManagerAgentApp::GetHWID());
    std::unique_ptr<ReceivedReply> reply = CallMethod(request);
    auto *method = reply->Body<CXMLMethod>();
    CVariant number(L"number", method);
    int count = number.GetInt();
    // A count of 3 reads guid_0, guid_1 and guid_2. If the count exceeds the names present, the
    // first missing one ends the list.
    for (int i = 0; i < count && i < kMaxProducts; ++i) {
        wchar_t name[32];
        swprintf(name, 32, L"guid_%d", i);
        if (method->Parameters().find(name) == method->Parameters().end())
            break;
        CVariant guid(name, method);
        std::wstring text = guid.GetStringCopy();
        // A name that is not a GUID is skipped and logged, and the rest of the list is still read.
        if (!IsGuidName(text.c_str())) {
            m_DebugLog.PrintChannel(2, L"", L"product list: refused product name \"%s\"", text.c_str());
            continue;
        }
        products.push_back(text);
    }
    return true;
}

// ---------------------------------------------------------------------------
// The cycle

void CEnterpriseManagerAgentImpl::_ServerConnectionHandler(_tag_SCHED_COMMAND command, void *context)
{
    // The scheduler hands back the engine object as its context, since a static handler has no
    // `this`.
    auto *self = static_cast<CEnterpriseManagerAgentImpl *>(context);
    if (self == nullptr)
        return;
    if (command == SCHED_STOP) {
        // The scheduler waits for the running cycle: it must not wait for
        // the server.
        self->AbortConnection(false);
        return;
    }
    if (self->m_bInitialised)
        self->ServerConnection();
}

// Failures leave by exception, so progress is reported through the references as each step
// completes; the caller can then tell what was done and what remains due.
void CEnterpriseManagerAgentImpl::RunCycle(bool &events_due, bool &policies_due, bool &identified, bool &uploaded,
                                           bool &fetched, bool &first_upload, const wchar_t *&step)
{
    const wchar_t *key = m_szServerKey.c_str();
    step = L"connection";
    ConnectToServer();
    m_tLastConnection = time(nullptr);

    step = L"identification";
    wchar_t macs[1024];
    GetMacList(macs, 1024);
    // The answer is not examined: only an exception keeps `identified` false.
    Identify(key, macs);
    identified = true;

    step = L"rights request";
    int rights = 0;
    if (GetRights(key, rights))
        OnRights(rights);

    // An upload the server did not confirm stays due: the events are still
    // stored and go with the next cycle, not again in this one.
    bool refused = false;
    // Once the server has not confirmed, `refused` blocks all further uploads in this cycle, and
    // events_due stays true even if a later step sets it again.
    auto upload = [&]() {
        if (refused)
            return false;
        step = L"event upload";
        bool confirmed = SendEvents(kUploadOrdinary);
        uploaded = true;
        refused = !confirmed;
        events_due = !confirmed;
        return confirmed;
    };
    // Only this upload counts for a server change; the later ones leave first_upload alone.
    if (events_due)
        first_upload = upload();

    if (policies_due) {
        step = L"product list";
        std::list<std::wstring> products;
        GetProducts(key, products);
        for (const std::wstring &guid : products) {
            bool installed;
            {
                // The lock covers the lookup only and is released before the download, which may
                // take long.
                CNamedLock lock(&m_hProducts, false, L"PRODUCTS");
                installed = CProdInstConf::IsInstalled(guid.c_str());
            }
            if (installed)
                continue;
            step = L"product download";
            DownloadProduct(key, guid.c_str(), 10000);
            OnProductDownloaded(key, guid.c_str(), 0);
            // A download makes events due again, so they are uploaded before the policy step.
            events_due = true;
        }
        if (events_due)
            upload();
        step = L"policy download";
        std::list<std::wstring> apps = RegisteredApps();
        bool synchronised = SyncPolicies(key, apps);
        // The fetch counts as done even when SyncPolicies returns false; only an exception leaves
        // it due for the next cycle. Publishing, and the upload that follows it, need a true
        // result.
        policies_due = false;
        fetched = true;
        if (synchronised) {
            PublishPolicies(apps);
            events_due = true;
        }
    }
    if (events_due)
        upload();
}

void CEnterpriseManagerAgentImpl::ServerConnection()
{
    if (m_bServerChanged)
        SetDue(true, false);
    AgentSettings s = Settings();
    time_t now = time(nullptr);
    bool events_due, policies_due;
    {
        CNamedLock boolean(&m_hBoolean, false, L"BOOLEAN");
        // The comparison is strict: with a period of 60 and a last upload at 1000, events are due
        // at 1061, not at 1060.
        if (now - m_tLastEvents > s.send_events_period)
            m_bSendEventsDue = true;
        if (now - m_tLastPolicies > s.get_policies_period)
            m_bGetPoliciesDue = true;
        events_due = m_bSendEventsDue;
        policies_due = m_bGetPoliciesDue;
        // The flags are read and cleared under one lock, so a request raised during the cycle sets
        // them anew instead of being wiped later.
        m_bSendEventsDue = m_bGetPoliciesDue = false;
    }
    if (!events_due && !policies_due)
        return;

    bool identified = false, uploaded = false, fetched = false, first_upload = false;
    {
        CNamedLock connection(&m_hConnection, false, L"CONNECTION");
        // Named in the line: a failure's own text may not say where it
        // happened.
        const wchar_t *step = L"connection";
        try {
            RunCycle(events_due, policies_due, identified, uploaded, fetched, first_upload, step);
        } catch (...) {
            m_DebugLog.PrintChannel(3, L"", L"connection cycle ended in the %s%s", step,
                                    FailureText(std::current_exception()).c_str());
        }
        try {
            // Runs after success and failure alike. Its own errors are swallowed so that the due
            // flags are still handed back below.
            CloseConnection();
        } catch (...) {
        }
        SetDue(events_due, policies_due);
    }

    // The change of server is complete only when the cycle's first upload was confirmed. Events
    // become due once more, and the next cycle tries the current server first.
    if (m_bServerChanged && first_upload) {
        m_bServerChanged = false;
        SetDue(true, false);
        // EVENTS is taken before EVENTSCACHE; code that needs both must keep this order to avoid a
        // deadlock.
        CNamedLock events(&m_hEvents, false, L"EVENTS");
        CNamedLock cache(&m_hEventsCache, false, L"EVENTSCACHE");
        if (m_pEventStore) {
            m_pEventStore->EventsPack().Close(false);
            m_pEventStore->EventsCachePack().Close(false);
        }
    }

    now = time(nullptr);
    // An unconfirmed upload also moves this time on; the due flag, not the period, brings it back
    // in the next cycle.
    if (uploaded)
        m_tLastEvents = now;
    if (fetched)
        m_tLastPolicies = now;
    if (identified || uploaded || fetched)
        m_tLastConnection = now;
}
