/*
 * Passes the public calls on to one CMessagingSystemData, which reads and writes the messages. A
 * creator must be registered before a message of its type is read, or that message gets no body
 * object.
 */
#include <agentmsg/msg_exceptions.h>
#include <agentmsg/msg_system.h>

namespace msgsys {

CMessagingSystem::CMessagingSystem() : data_(std::make_unique<CMessagingSystemData>()) {}

CMessagingSystem::~CMessagingSystem() = default;

void CMessagingSystem::RegisterObject(const wchar_t *guid, CreateObjectFunction create)
{
    data_->registry.emplace(CGuid(guid), create);
}

void CMessagingSystem::SendMessage(CConnection *connection, CMessage &message)
{
    data_->WriteMessage(connection, message);
}

// The caller takes over the message and the body object created for it.
CMessage *CMessagingSystem::ReceiveMessage(CConnection *connection)
{
    return data_->ReadMessage(connection);
}

void CMessagingSystem::SendRemoteException(CConnection *connection, int code, const wchar_t *message,
                                           const wchar_t *detail)
{
    CRemoteException body(message, detail, code);
    CMessage outgoing;
    // The body can live on the stack because SendMessage has finished encoding it when it returns.
    outgoing.SetObject(static_cast<CObject *>(&body));
    SendMessage(connection, outgoing);
}

void CMessagingSystem::SetAttachmentsDirectory(const wchar_t *path)
{
    data_->attachments_dir = path ? path : L"/tmp";
}

// The pointer is good only until the directory is set again.
const wchar_t *CMessagingSystem::GetAttachmentsDirectory() const
{
    return data_->attachments_dir.c_str();
}

} // namespace msgsys
