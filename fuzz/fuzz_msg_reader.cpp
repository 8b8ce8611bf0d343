// Feeds arbitrary bytes as a peer's messages through an in-memory connection
// into the messaging system's reader, with every body class the agent
// registers. The first byte sets the size of the pieces the connection
// delivers. Whatever happens, no attachment file may stay behind.
#include "agent-messaging/tests/memory_connection.h"
#include "fuzz/memory_folder.h"

#include <agentfw/exceptions.h>
#include <agentmsg/agent_documents.h>
#include <agentmsg/msg_exceptions.h>
#include <agentmsg/xml_method.h>

#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

const std::string &AttachmentsDir()
{
    static const std::string dir = MemoryScratchFolder("fuzz_msg_reader");
    return dir;
}

bool DirIsEmpty(const std::string &dir)
{
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return true;
    bool empty = true;
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            empty = false;
    closedir(d);
    return empty;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    static msgsys::CMessagingSystem *system = [] {
        auto *s = new msgsys::CMessagingSystem;
        s->RegisterObject(CXMLMethod::m_szObjectUid, &CXMLMethod::CreateObject);
        s->RegisterObject(CAgentAuthRequest::m_szObjectUid, &CAgentAuthRequest::CreateObject);
        s->RegisterObject(CAgentPolicyResponse::m_szObjectUid, &CAgentPolicyResponse::CreateObject);
        s->RegisterObject(CAgentProductResponse::m_szObjectUid, &CAgentProductResponse::CreateObject);
        std::string dir = AttachmentsDir();
        s->SetAttachmentsDirectory(std::wstring(dir.begin(), dir.end()).c_str());
        return s;
    }();
    size_t piece = data[0] == 0 ? static_cast<size_t>(-1) : data[0];
    msg_test::MemoryConnection connection(std::string(reinterpret_cast<const char *>(data) + 1, size - 1), piece);
    for (int messages = 0; messages < 4; ++messages) {
        try {
            std::unique_ptr<msgsys::CMessage> message(system->ReceiveMessage(&connection));
            std::unique_ptr<msgsys::CObject> body(message->GetObject());
            if (auto *method = dynamic_cast<CXMLMethod *>(body.get())) {
                CVariant result(L"result", method);
                std::wstring text;
                result.ToText(text);
            } else if (body) {
                body->XmlEncode();
            }
            message->RemoveAttachmentFiles();
        } catch (const msgsys::CException &) {
            break;
        } catch (const SystemException &) {
            break;
        }
    }
    if (!DirIsEmpty(AttachmentsDir()))
        abort(); // a failed message left an attachment file behind
    return 0;
}
