// vt_agent_link_client: a local product in miniature, for the tests of the
// agent and of what talks to it. It opens the agent's queue and policy table
// (never creates them) and runs its commands in order:
//
//   vt_agent_link_client [--install DIR] <command> [<command> ...]
//     register GUID                 sends AGENT_MSG_REGISTER
//     event KEY=VALUE ...           sends AGENT_MSG_EVENT; keys: source,
//                                   object, title, text, code, subcode,
//                                   result, flags, data (bytes as given),
//                                   attach (repeatable, in order)
//     wait GUID [MILLISECONDS]      waits until the table's change counter
//                                   differs from the one seen at start,
//                                   then prints as "show" does
//     show GUID                     prints "counter N", then one line
//                                   "policy PATH" per folder of GUID's slot
//
// The installation directory (the link's key) is --install, else
// VT_INSTALL_DIR. A full queue is retried for up to 10 seconds. Every wait is
// one of a quiet machine, scaled by the tests' time factor. Exit status:
// 0 done, 1 usage, 2 the agent's queue or table is not there, 3 the wait
// ran out, 4 a message could not be sent.
#include <agentfw/agent_link.h>
#include <agentfw/msg_queue.h>
#include <agentfw/sync_mem.h>
#include <vt_test/time_factor.h>

#include <poll.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// How long the table is waited for by a reader, as products do.
constexpr int kTableWaitMs = 30000;
constexpr int kSendRetryMs = 10000;

using Clock = std::chrono::steady_clock;

std::wstring Wide(const std::string &text)
{
    std::vector<wchar_t> out(text.size() + 1);
    size_t n = mbstowcs(out.data(), text.c_str(), out.size());
    if (n == static_cast<size_t>(-1))
        return std::wstring();
    return std::wstring(out.data(), n);
}

bool SendWhole(CMsgQueue &queue, CMsgQueueData &message)
{
    auto deadline = Clock::now() + vt_test::scaled(std::chrono::milliseconds(kSendRetryMs));
    for (;;) {
        bool sent = false;
        if (!queue.Send(&message, true, &sent))
            return false;
        if (sent)
            return true;
        if (Clock::now() > deadline)
            return false;
        poll(nullptr, 0, 1); // the queue is full: the agent is busy taking
    }
}

// The change counter and the folders of a GUID's slot, under the semaphore.
bool ReadTable(CSyncMem &table, const std::string &guid, uint32_t &counter, std::vector<std::string> &paths)
{
    if (!table.Attach(true, vt_test::scaled_ms(kTableWaitMs), false))
        return false;
    const auto *t = static_cast<const AGENT_POLICY_TABLE *>(table.Address());
    counter = t->change_counter;
    paths = ReadPolicySlot(t, guid.c_str());
    table.Detach();
    return true;
}

void Show(uint32_t counter, const std::vector<std::string> &paths)
{
    printf("counter %u\n", counter);
    for (const std::string &p : paths)
        printf("policy %s\n", p.c_str());
    fflush(stdout);
}

bool IsKeyValue(const char *word)
{
    return strchr(word, '=') != nullptr;
}

int Usage()
{
    fprintf(stderr, "usage: vt_agent_link_client [--install DIR] register GUID | event KEY=VALUE... | "
                    "wait GUID [MS] | show GUID ...\n");
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    UseUtf8Texts();
    int i = 1;
    const char *install = getenv("VT_INSTALL_DIR");
    if (i + 1 < argc && strcmp(argv[i], "--install") == 0) {
        install = argv[i + 1];
        i += 2;
    }
    if (install == nullptr || i >= argc)
        return Usage();
    key_t key = AgentLinkKey(install);
    CMsgQueue queue;
    CSyncMem table;
    if (key == -1 || !queue.Open(key, true) || !table.Open(key)) {
        fprintf(stderr, "vt_agent_link_client: the agent link of %s is not there\n", install);
        return 2;
    }
    uint32_t first_counter = 0;
    std::vector<std::string> paths;
    if (!ReadTable(table, "", first_counter, paths))
        return 2;

    while (i < argc) {
        std::string command = argv[i++];
        CMsgQueueData message;
        if (command == "register" && i < argc) {
            if (!BuildRegisterMessage(message, Wide(argv[i++]).c_str()) || !SendWhole(queue, message))
                return 4;
        } else if (command == "event") {
            AgentLinkEvent event;
            for (; i < argc && IsKeyValue(argv[i]); ++i) {
                std::string word = argv[i];
                std::string name = word.substr(0, word.find('='));
                std::string value = word.substr(word.find('=') + 1);
                unsigned long number = strtoul(value.c_str(), nullptr, 0);
                if (name == "source")
                    event.source = Wide(value);
                else if (name == "object")
                    event.object = Wide(value);
                else if (name == "title")
                    event.title = Wide(value);
                else if (name == "text")
                    event.text = Wide(value);
                else if (name == "code")
                    event.code = static_cast<uint32_t>(number);
                else if (name == "subcode")
                    event.subcode = static_cast<uint32_t>(number);
                else if (name == "result")
                    event.result = static_cast<int32_t>(number);
                else if (name == "flags")
                    event.flags = static_cast<uint32_t>(number);
                else if (name == "data")
                    event.data.assign(value.begin(), value.end());
                else if (name == "attach")
                    event.attachments.push_back(Wide(value));
                else
                    return Usage();
            }
            if (!BuildEventMessage(message, event) || !SendWhole(queue, message))
                return 4;
        } else if ((command == "wait" || command == "show") && i < argc) {
            std::string guid = argv[i++];
            int wait_ms = 0;
            if (command == "wait")
                wait_ms = i < argc && !IsKeyValue(argv[i]) && isdigit(static_cast<unsigned char>(argv[i][0]))
                              ? atoi(argv[i++])
                              : 60000;
            auto deadline = Clock::now() + vt_test::scaled(std::chrono::milliseconds(wait_ms));
            uint32_t counter = first_counter;
            for (;;) {
                if (!ReadTable(table, guid, counter, paths))
                    return 2;
                if (command == "show" || counter != first_counter)
                    break;
                if (Clock::now() > deadline)
                    return 3;
                poll(nullptr, 0, 20);
            }
            Show(counter, paths);
        } else {
            return Usage();
        }
    }
    return 0;
}
