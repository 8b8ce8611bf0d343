// The agent link: how the local products talk to the management agent on
// the same computer. Products send registrations and management events on
// one System V message queue; the agent publishes, per registered product,
// the folders of the policies it holds in one System V shared-memory segment
// guarded by one semaphore. The agent creates and owns the three objects
// (mode 0660, product group); products only open them.
//
// This header is the one definition of the link for both ends: the key, the
// message kinds and their items, the event flags and the policy table. The
// agent, the management client and the management logger plug-in all build
// on it.
//
// Messages are CMsgQueueData buffers (agentfw/msg_queue.h): int items (tag 1,
// value), string items (tag 2, byte count, text with its zero byte) and raw
// bytes right after a length item, all in host byte order.
//   AGENT_MSG_REGISTER: int 1, string product GUID
//   AGENT_MSG_EVENT:    int 2, int 0 (reserved), string source id, string
//                       object GUID, string title, string text, int code,
//                       int subcode, int result, int flags, int data size,
//                       the data bytes, int attachment count, one string per
//                       attachment path
// Texts are in the process's multibyte encoding; both ends run with UTF-8
// (UseUtf8Texts) so that they agree.
#pragma once

#include <agentfw/msg_queue.h>

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Project id of the link's key; the path is the installation directory.
inline constexpr int AGENT_IPC_KEY_ID = 11241; // 0x2be9

// The key of the queue, the segment and the semaphore: ftok of the
// installation directory (which must exist) with AGENT_IPC_KEY_ID; -1 when
// it cannot be made.
key_t AgentLinkKey(const char *install_dir);

enum AgentMessageKind : int32_t {
    AGENT_MSG_REGISTER = 1,
    AGENT_MSG_EVENT = 2,
};

// Flags of a management event.
inline constexpr uint32_t EVENT_FLAG_REPLACE = 0x01;
inline constexpr uint32_t EVENT_FLAG_KEEP_FIRST = 0x02;
inline constexpr uint32_t EVENT_FLAG_URGENT = 0x04;
inline constexpr uint32_t EVENT_FLAG_REPLACE_ANY_SUBCODE = 0x10;
inline constexpr uint32_t EVENT_FLAG_ZIP = 0x200;
inline constexpr uint32_t EVENT_FLAG_WAIT = 0x1000;

// Codes and subcodes of the management events the agent and the products
// raise; the server sorts events by them.
inline constexpr uint32_t EVENT_PRODUCTS = 101;           // the installed products
inline constexpr uint32_t EVENT_PRODUCTS_CHANGED = 1;
inline constexpr uint32_t EVENT_POLICY = 201;             // a policy's life
inline constexpr uint32_t EVENT_POLICY_RECEIVED = 3;      // by the agent
inline constexpr uint32_t EVENT_POLICY_LOADED = 4;
inline constexpr uint32_t EVENT_POLICY_RUN_STARTED = 5;
inline constexpr uint32_t EVENT_POLICY_RUN_STATUS = 6;
inline constexpr uint32_t EVENT_POLICY_RUN_DONE = 7;
inline constexpr uint32_t EVENT_POLICY_EXPIRED = 10;
inline constexpr uint32_t EVENT_POLICY_UNLOADED = 11;
inline constexpr uint32_t EVENT_AGENT = 301;              // the agent itself
inline constexpr uint32_t EVENT_AGENT_STATUS = 1;
inline constexpr uint32_t EVENT_AGENT_STOPPED = 2;
inline constexpr uint32_t EVENT_AGENT_UNINSTALLED = 3;
inline constexpr uint32_t EVENT_PRODUCT_STATUS = 310;     // a product's status report
inline constexpr uint32_t EVENT_PRODUCT_RUN = 801;        // a product's process
inline constexpr uint32_t EVENT_PRODUCT_STARTED = 1;
inline constexpr uint32_t EVENT_PRODUCT_STOPPED = 2;
inline constexpr uint32_t EVENT_PRODUCT_CRASHED = 3;
inline constexpr uint32_t EVENT_OS = 861;                 // the host's operating system
inline constexpr uint32_t EVENT_OS_TYPE = 10000;
inline constexpr uint32_t EVENT_UPDATE_RESULT = 1310;     // subcode: the update summary's kind (1 or 2)
inline constexpr uint32_t EVENT_ERROR_REPORT = 2001;      // documents of the products' logs
inline constexpr uint32_t EVENT_WARNING_REPORT = 2002;
inline constexpr uint32_t EVENT_INFO_REPORT = 2003;
inline constexpr uint32_t EVENT_SPAM_REPORT = 2004;
inline constexpr uint32_t EVENT_VIRUS_REPORT = 2005;
inline constexpr uint32_t EVENT_DASHBOARD_MAIL = 2008;    // a dashboard item of the mail edition
inline constexpr uint32_t EVENT_DASH_MAIL_ANTISPAM = 1;
inline constexpr uint32_t EVENT_DASH_MAIL_CONTENTFILTER = 2;
inline constexpr uint32_t EVENT_DASH_MAIL_UPDATE = 3;
inline constexpr uint32_t EVENT_DASHBOARD_SAMBA = 2009;   // a dashboard item of the Samba edition
inline constexpr uint32_t EVENT_DASH_SAMBA_UPDATE = 1;
inline constexpr uint32_t EVENT_DASH_SAMBA_VFS = 2;

// The result of an event that reports no operation.
inline constexpr int32_t EVENT_RESULT_NONE = 0;

// What the agent reads of a message: a registered GUID of at most 255
// characters, event texts and paths of at most 4095.
inline constexpr size_t kAgentLinkGuidChars = 255;
inline constexpr size_t kAgentLinkTextChars = 4095;

// The policy table: a 12-byte header (reserved 0, change counter raised by
// every publication, slots in use) and 25 slots, each a product GUID (at
// most 50 bytes written), a policy count and up to 100 policy folder paths.
// Slots are never freed; "agent" and the agent's own ID take two of them.
inline constexpr int kAgentPolicySlots = 25;
inline constexpr int kAgentPoliciesPerSlot = 100;
inline constexpr size_t kAgentSlotGuidBytes = 52;
inline constexpr size_t kAgentPolicyPathBytes = 4096;
// Products the agent registers besides "agent" and its own ID.
inline constexpr int kAgentMaxRegisteredProducts = kAgentPolicySlots - 2;

struct AGENT_POLICY_SLOT {
    char guid[kAgentSlotGuidBytes];
    uint32_t count;
    char paths[kAgentPoliciesPerSlot][kAgentPolicyPathBytes];
};

struct AGENT_POLICY_TABLE {
    uint32_t reserved;
    uint32_t change_counter;
    uint32_t slots_used;
    AGENT_POLICY_SLOT slots[kAgentPolicySlots];
};

static_assert(offsetof(AGENT_POLICY_SLOT, count) == 52);
static_assert(offsetof(AGENT_POLICY_SLOT, paths) == 56);
static_assert(sizeof(AGENT_POLICY_SLOT) == 409656);
static_assert(offsetof(AGENT_POLICY_TABLE, change_counter) == 4);
static_assert(offsetof(AGENT_POLICY_TABLE, slots_used) == 8);
static_assert(offsetof(AGENT_POLICY_TABLE, slots) == 12);
static_assert(sizeof(AGENT_POLICY_TABLE) == 10241412);

// The slot of a product GUID (the first 40 bytes compared without case);
// with `create` a missing GUID takes the next free slot while fewer than 25
// are in use. Null when there is none. Only the holder of the semaphore
// calls it.
AGENT_POLICY_SLOT *FindPolicySlot(AGENT_POLICY_TABLE *table, const char *guid, bool create);
// The policy folders published for a GUID, read with every count and text
// bounded by its field; empty when the GUID has no slot.
std::vector<std::string> ReadPolicySlot(const AGENT_POLICY_TABLE *table, const char *guid);

// One management event as it travels over the link.
struct AgentLinkEvent {
    std::wstring source;
    std::wstring object;
    std::wstring title;
    std::wstring text;
    uint32_t code = 0;
    uint32_t subcode = 0;
    int32_t result = 0;
    uint32_t flags = 0;
    std::vector<unsigned char> data;
    std::vector<std::wstring> attachments;
};

// Writes a whole message into `message`; false when a text cannot be
// converted or the buffer cannot grow.
bool BuildRegisterMessage(CMsgQueueData &message, const wchar_t *guid);
bool BuildEventMessage(CMsgQueueData &message, const AgentLinkEvent &event);

enum class AgentLinkMessage { kRegister, kEvent, kMalformed };

// Reads a received message. A message whose kind is unknown, whose items
// are missing, of the wrong kind or too long, or whose sizes run past its
// end is kMalformed; `guid` (registration) or `event` is filled otherwise.
AgentLinkMessage ParseAgentMessage(CMsgQueueData &message, std::wstring &guid, AgentLinkEvent &event);

// Gives the process UTF-8 character handling (the environment's locale when
// that is UTF-8 already, else "C.UTF-8"), so that both ends of the link
// encode texts alike. False when no UTF-8 locale is available.
bool UseUtf8Texts();

// Trust of the products in the link's objects: a product uses the queue, the
// segment and the semaphore only when IPC_STAT shows root or the product
// user as their owner and no access for others; the segment must also hold
// a whole policy table. False as well when the object cannot be examined.
bool AgentLinkQueueTrusted(int queue_id, uid_t product_user);
bool AgentLinkTableTrusted(int semaphore_id, int segment_id, uid_t product_user);
