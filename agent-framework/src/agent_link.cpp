#include <agentfw/agent_link.h>

#include <langinfo.h>
#include <sys/ipc.h>

#include <clocale>
#include <cstring>
#include <strings.h>

namespace {

// Bytes of the GUID compared when a slot is looked up.
constexpr size_t kSlotCompareBytes = 40;
// Bytes of the GUID written into a new slot (with its zero byte the field
// keeps room to spare).
constexpr size_t kSlotWriteBytes = 50;
// The smallest string item: tag, count and the zero byte.
constexpr int kSmallestStringItem = 9;

// A count of the policy table, read once: every process that shares the
// segment may change it at any moment, so it is never read twice for one
// decision.
uint32_t ReadShared(const uint32_t &field)
{
    return *static_cast<const volatile uint32_t *>(&field);
}

// The text of a fixed field, ending at its zero byte or at the field's end.
std::string FieldText(const char *field, size_t size)
{
    return std::string(field, strnlen(field, size));
}

// A string item into `out` when it holds at most `max_chars` characters.
bool ReadText(CBuffStore &in, std::wstring &out, size_t max_chars)
{
    return in.GetString(out) && out.size() <= max_chars;
}

bool ReadUnsigned(CBuffStore &in, uint32_t &out)
{
    int32_t value;
    if (!in.GetInt(&value))
        return false;
    out = static_cast<uint32_t>(value);
    return true;
}

} // namespace

key_t AgentLinkKey(const char *install_dir)
{
    if (install_dir == nullptr || *install_dir == '\0')
        return -1;
    return ftok(install_dir, AGENT_IPC_KEY_ID);
}

AGENT_POLICY_SLOT *FindPolicySlot(AGENT_POLICY_TABLE *table, const char *guid, bool create)
{
    if (table == nullptr || guid == nullptr || *guid == '\0')
        return nullptr;
    std::string wanted(guid, strnlen(guid, kSlotCompareBytes));
    for (AGENT_POLICY_SLOT &slot : table->slots)
        if (strcasecmp(FieldText(slot.guid, sizeof slot.guid).c_str(), wanted.c_str()) == 0)
            return &slot;
    const uint32_t used = ReadShared(table->slots_used);
    if (!create || used >= static_cast<uint32_t>(kAgentPolicySlots))
        return nullptr;
    AGENT_POLICY_SLOT &slot = table->slots[used];
    table->slots_used = used + 1;
    memset(slot.guid, 0, sizeof slot.guid);
    memcpy(slot.guid, guid, strnlen(guid, kSlotWriteBytes));
    slot.count = 0;
    return &slot;
}

std::vector<std::string> ReadPolicySlot(const AGENT_POLICY_TABLE *table, const char *guid)
{
    std::vector<std::string> paths;
    if (table == nullptr || guid == nullptr || *guid == '\0')
        return paths;
    std::string wanted(guid, strnlen(guid, kSlotCompareBytes));
    for (const AGENT_POLICY_SLOT &slot : table->slots) {
        if (strcasecmp(FieldText(slot.guid, sizeof slot.guid).c_str(), wanted.c_str()) != 0)
            continue;
        const uint32_t stored = ReadShared(slot.count);
        const uint32_t count = stored < static_cast<uint32_t>(kAgentPoliciesPerSlot) ? stored : kAgentPoliciesPerSlot;
        for (uint32_t k = 0; k < count; ++k)
            paths.push_back(FieldText(slot.paths[k], sizeof slot.paths[k]));
        break;
    }
    return paths;
}

bool BuildRegisterMessage(CMsgQueueData &message, const wchar_t *guid)
{
    return message.StartMessage(AGENT_MSG_REGISTER) && message.PutString(guid);
}

bool BuildEventMessage(CMsgQueueData &message, const AgentLinkEvent &event)
{
    if (event.data.size() > static_cast<size_t>(INT32_MAX) || event.attachments.size() > static_cast<size_t>(INT32_MAX))
        return false;
    bool ok = message.StartMessage(AGENT_MSG_EVENT) && message.PutInt(0) && message.PutString(event.source.c_str()) &&
              message.PutString(event.object.c_str()) && message.PutString(event.title.c_str()) &&
              message.PutString(event.text.c_str()) && message.PutInt(static_cast<int32_t>(event.code)) &&
              message.PutInt(static_cast<int32_t>(event.subcode)) && message.PutInt(event.result) &&
              message.PutInt(static_cast<int32_t>(event.flags)) &&
              message.PutInt(static_cast<int32_t>(event.data.size())) &&
              message.Write(event.data.data(), static_cast<int>(event.data.size())) &&
              message.PutInt(static_cast<int32_t>(event.attachments.size()));
    for (const std::wstring &path : event.attachments)
        ok = ok && message.PutString(path.c_str());
    message.ready = ok;
    return ok;
}

AgentLinkMessage ParseAgentMessage(CMsgQueueData &message, std::wstring &guid, AgentLinkEvent &event)
{
    int32_t kind;
    if (!message.ReadKind(&kind))
        return AgentLinkMessage::kMalformed;
    if (kind == AGENT_MSG_REGISTER)
        return ReadText(message, guid, kAgentLinkGuidChars) ? AgentLinkMessage::kRegister
                                                            : AgentLinkMessage::kMalformed;
    if (kind != AGENT_MSG_EVENT)
        return AgentLinkMessage::kMalformed;

    // Emptied, not replaced: a receiver that parses into the same object
    // keeps the room its texts had.
    for (std::wstring *text : {&event.source, &event.object, &event.title, &event.text})
        text->clear();
    event.code = event.subcode = event.flags = 0;
    event.result = 0;
    event.data.clear();
    event.attachments.clear();
    int32_t reserved, data_size, count;
    if (!message.GetInt(&reserved) || !ReadText(message, event.source, kAgentLinkTextChars) ||
        !ReadText(message, event.object, kAgentLinkTextChars) ||
        !ReadText(message, event.title, kAgentLinkTextChars) || !ReadText(message, event.text, kAgentLinkTextChars) ||
        !ReadUnsigned(message, event.code) || !ReadUnsigned(message, event.subcode) ||
        !message.GetInt(&event.result) || !ReadUnsigned(message, event.flags) || !message.GetInt(&data_size))
        return AgentLinkMessage::kMalformed;
    // The sizes come from another process: checked against what is left
    // before anything is allocated.
    int left = message.Length() - message.Position();
    if (data_size < 0 || data_size > left)
        return AgentLinkMessage::kMalformed;
    event.data.resize(static_cast<size_t>(data_size));
    if (!message.Read(event.data.data(), data_size) || !message.GetInt(&count))
        return AgentLinkMessage::kMalformed;
    left = message.Length() - message.Position();
    if (count < 0 || count > left / kSmallestStringItem)
        return AgentLinkMessage::kMalformed;
    event.attachments.resize(static_cast<size_t>(count));
    for (std::wstring &path : event.attachments)
        if (!ReadText(message, path, kAgentLinkTextChars))
            return AgentLinkMessage::kMalformed;
    return AgentLinkMessage::kEvent;
}

bool UseUtf8Texts()
{
    if (setlocale(LC_ALL, "") != nullptr && strcmp(nl_langinfo(CODESET), "UTF-8") == 0)
        return true;
    return setlocale(LC_CTYPE, "C.UTF-8") != nullptr && strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
}
