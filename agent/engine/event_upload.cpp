// Event upload: the agent's own status events first, then, holding EVENTS
// for the whole run, the overflow files are folded into the main files, a
// send copy of the keyed events is frozen, and every event file that holds
// something goes to the server in one call 9801. Only a reply 9802 with
// error code 0 deletes what was sent; anything else keeps the files for the
// next upload. The send copy never outlives the upload, and an overflow pack
// is deleted only once it was merged whole.
#include "agent/engine/agent_engine.h"
#include "agent/engine/host_identity.h"
#include "agent/engine/received_reply.h"

#include "agent/data/data_folders.h"

#include <agentfw/named_lock.h>
#include <agentfw/portability.h>
#include <agentmsg/msg_exceptions.h>
#include <agentmsg/xml_method.h>

#include <cwchar>

namespace {

// Removes the send copy however the upload ends.
class SendCopy {
public:
    explicit SendCopy(std::wstring path) : path_(std::move(path)) { CFileUt::RemovePath(path_.c_str()); }
    ~SendCopy() { CFileUt::RemovePath(path_.c_str()); }
    SendCopy(const SendCopy &) = delete;
    SendCopy &operator=(const SendCopy &) = delete;
    const std::wstring &Path() const { return path_; }

private:
    std::wstring path_;
};

} // namespace

bool CEnterpriseManagerAgentImpl::SendEvents(int kind)
{
    const wchar_t *id = CEnterpriseManagerAgentApp::GetID();
    SendProductsEvent();
    if (kind == kUploadOrdinary)
        SendStatusEvent();
    else if (kind == kUploadStopping)
        AddEvent(id, nullptr, EVENT_AGENT, EVENT_AGENT_STOPPED, EVENT_RESULT_NONE, EVENT_FLAG_REPLACE, L"Agent stopped", L"Agent stopped", 0, nullptr, nullptr);
    else if (kind == kUploadUninstalled)
        AddEvent(id, nullptr, EVENT_AGENT, EVENT_AGENT_UNINSTALLED, EVENT_RESULT_NONE, EVENT_FLAG_REPLACE,
                 L"Agent uninstalled", L"Agent uninstalled", 0, nullptr, nullptr);
    AddEvent(id, nullptr, EVENT_OS, EVENT_OS_TYPE, EVENT_RESULT_NONE, EVENT_FLAG_REPLACE, L"OSType", L"OSTYpe", 0, nullptr, nullptr);
    if (!m_pEventStore)
        return false;

    CNamedLock events(&m_hEvents, false, L"EVENTS");
    const wchar_t *key = m_szServerKey.c_str();
    auto file = [key](const wchar_t *name) { return CAgentDataFolders::EventFilePath(key, name); };
    CXMLMethod request(9801);
    CVariant hwid(L"hwid", &request);
    hwid.SetString(CEnterpriseManagerAgentApp::GetHWID());
    SendCopy send_copy(file(L"events2send.dat"));

    {
        CNamedLock cache(&m_hEventsCache, false, L"EVENTSCACHE");
        std::wstring overflow = file(L"events_cache.dat");
        if (GetFileSize(overflow.c_str()) <= 0)
            RemovePath(overflow.c_str());
        else if (CFileEvent::AppendEventFile(file(L"events_0000.dat").c_str(), overflow.c_str()))
            RemovePath(overflow.c_str());
        else
            m_DebugLog.PrintChannel(1, L"", L"overflow file %s not appended; kept", overflow.c_str());

        CEventPackFile &main = m_pEventStore->EventsPack();
        CEventPackFile &pack_cache = m_pEventStore->EventsCachePack();
        std::wstring cache_path = file(L"events2_cache.dat");
        if (pack_cache.IsOpen() || PathExists(cache_path.c_str())) {
            if (m_pEventStore->OpenEventsPack() && m_pEventStore->OpenEventsCachePack() && main.Merge(pack_cache)) {
                pack_cache.Close(true);
            } else {
                pack_cache.Close(false);
                m_DebugLog.PrintChannel(1, L"", L"overflow pack %s not merged; kept", cache_path.c_str());
            }
        }
        main.Close(false);
        std::wstring events2 = file(L"events2.dat");
        if (PathExists(events2.c_str()))
            CopyPackFile(send_copy.Path().c_str(), 1, events2.c_str());
    }

    msgsys::CMessage message;
    message.SetObject(&request);
    int attachments = 0;
    std::list<std::wstring> sent;
    if (GetFileSize(send_copy.Path().c_str()) > 0) {
        message.AddAttachment(send_copy.Path().c_str(), L"events2send.dat");
        sent.push_back(file(L"events2.dat")); // what the copy was made from
        ++attachments;
    }
    for (int i = 0; i < 10; ++i) {
        wchar_t name[32];
        swprintf(name, 32, L"events_%04d.dat", i);
        std::wstring path = file(name);
        if (GetFileSize(path.c_str()) > 0) {
            message.AddAttachment(path.c_str(), name);
            sent.push_back(path);
            ++attachments;
        }
    }
    if (attachments == 0)
        return true;

    wchar_t now[64];
    TimeToText(now, -1);
    CVariant datetime(L"datetime", &request);
    datetime.SetString(now);
    if (m_pConnection == nullptr)
        return false;
    SendMessage(m_pConnection, message);
    std::unique_ptr<ReceivedReply> reply = std::make_unique<ReceivedReply>(ReceiveMessage(m_pConnection));
    auto *answer = reply->Body<CXMLMethod>();
    if (answer == nullptr || answer->GetId() != 9802) {
        m_DebugLog.PrintChannel(2, L"", L"event upload: unexpected reply (%d); events kept",
                                answer != nullptr ? answer->GetId() : -1);
        throw msgsys::CException(L"Unexpected reply", nullptr, -1);
    }
    CVariant operr(L"operrcode", answer);
    CVariant error(L"errorcode", answer);
    int error_code = error.GetInt();
    if (error_code != 0) {
        m_DebugLog.PrintChannel(2, L"", L"event upload refused by the server (error %d, %d); events kept",
                                error_code, operr.GetInt());
        return false;
    }
    for (const std::wstring &path : sent)
        RemovePath(path.c_str());
    return true;
}
