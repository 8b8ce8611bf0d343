// The queue between the producers of management events (the event senders of
// the management client and of the management logger plug-in, and the policy
// events of the client's agent link) and the local agent.
//
// Producers append events without waiting; one worker thread per queue sends
// them about once a second over the agent link's message queue, oldest first.
// Nothing is lost while the agent is down: an event that cannot be sent stays
// at the head of the pending list and is tried again every pass, so the order
// is kept. The list is bounded (10 000 events or 64 MiB of messages; beyond,
// the oldest are dropped and counted in the log). At stop the worker makes one
// last attempt and writes what is left to a spool file of its program and
// edition, which the next start of the same queue sends first. That file
// stays until its events have reached the agent (it is rewritten as they
// go), so a crash before then loses none of them.
//
// An event's attachments lie in a folder of that event's own below the
// installation's "var/tmp" (the only place the agent reads attachments from),
// so that a later event can never change what an earlier one carries. The
// group may write "var/tmp": the folder of those folders is used only when
// it passes the owner rule, and attachments are copies with one name. A
// folder goes some minutes after its event reached the agent; folders of the
// queue's own prefix older than a day are removed at start unless a spooled
// event still needs them.
//
// Texts are cut to the sizes of the agent's event record before the message
// is built, so every event fits the kernel's message size; one that still
// does not fit is refused when it is queued, never retried.
//
// An event may also be queued unbuilt, as the work that makes it (its folder,
// its documents, its message): the worker does that work before it sends or
// spools the event, so that a producer that must not wait on files (the
// logger daemon's receiving thread) only hands the event over. An event
// whose work fails is counted as dropped and logged, as any other loss.
//
// Threads and locks: producers and the worker share the pending list under
// one mutex, which is never held while sending or building; only the worker
// sends.
#pragma once

#include <agentfw/agent_link.h>
#include <agentfw/msg_queue.h>

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// Where the senders of this process report what they drop or refuse: a
// function taking one line of text. Standard error until the program sets
// another (code running inside the logger daemon keeps standard error).
using EventLogFunction = void (*)(const char *line);
void SetEventLog(EventLogFunction log);
// Formats one line and hands it to the process's event log.
void EventLog(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Where the senders of this process count the events they lose, with the
// reason: none until the program sets one. A program whose event log leads
// nowhere (code inside the logger daemon) counts its losses here instead.
using EventLossFunction = void (*)(uint64_t events, const char *reason);
void SetEventLossCount(EventLossFunction count);
// Hands `events` lost for `reason` to the process's loss count, if any.
void CountEventLoss(uint64_t events, const char *reason);

// The sizes of the agent's event record: texts longer than these are cut
// when an event is queued (characters).
inline constexpr size_t kEventGuidChars = 36;
inline constexpr size_t kEventTitleChars = 32;
inline constexpr size_t kEventTextChars = 255;

// The work that makes an event on the worker: fills the event (its source is
// set by the queue) and the folder of its attachments; false when it cannot,
// after logging why.
using EventBuild = std::function<bool(AgentLinkEvent &event, std::string &folder)>;

// One queued event: the whole AGENT_MSG_EVENT message and the folder of its
// attachments ("" when it has none), or the work that makes both.
struct QueuedEvent {
    std::vector<unsigned char> message;
    std::string folder;
    bool spooled = false; // read from the spool file, and still kept there
    EventBuild build;     // set while the event is not built yet
    size_t estimate = 0;  // what an unbuilt event counts in the byte bound

    // What the event counts in the byte bound.
    size_t Bytes() const { return build ? estimate : message.size(); }
};

// Where a queue keeps its spool file and its events' folders, and its bounds.
struct EventQueueSettings {
    std::string spool_path;    // "" keeps no spool
    std::string folder_base;   // ends with '/'; made 0750 when missing
    std::string folder_prefix; // names of this queue's folders begin with it
    size_t max_events = 10000;
    size_t max_bytes = 64u << 20;
    int folder_grace_seconds = 300;  // a sent event's folder stays this long
    int leftover_age_seconds = 86400; // older folders of the prefix go at start
    int pass_ms = 1000;
};

// The settings of the queue of one program and edition in an installation:
// spool "var/vtem/spool/<program>.<edition>", folders
// "var/tmp/vtem-events/<program>.<edition>.XXXXXX".
EventQueueSettings EventQueueSettingsFor(const std::string &install_dir, const std::string &program,
                                         const std::string &edition);

// A folder of one event's attachments; removed when the object goes unless
// it was handed to a queue (Release).
class CEventFolder {
public:
    explicit CEventFolder(const EventQueueSettings &settings);
    ~CEventFolder();
    CEventFolder(const CEventFolder &) = delete;
    CEventFolder &operator=(const CEventFolder &) = delete;

    // False when the folder could not be made.
    bool Made() const { return !path_.empty(); }
    // "<folder>/<name>"; the name must be one plain path component.
    std::string PathOf(const std::string &name) const;
    // Writes a new file of the folder (mode 0640); false on failure.
    bool WriteFile(const std::string &name, const std::string &content);
    // Puts a copy (0640) of the file `source` into the folder under `name`.
    // False when `source` is no regular file with one name of root's, the
    // product user's or the process's own user, writable by neither group
    // nor others (it is never reached through a link or waited on as a
    // FIFO), or cannot be read.
    bool AddFile(const std::string &source, const std::string &name);
    // The folder's path; the folder now belongs to the caller.
    std::string Release();

private:
    std::string path_;
};

// Removes a folder of events and everything below it (links are removed,
// never followed).
void RemoveEventFolder(const std::string &folder);

// The sender interface of a queue: one message at a time.
class CAgentEv {
public:
    enum class Result { kSent, kFull, kGone, kTooLarge };

    explicit CAgentEv(std::wstring product) : product_(std::move(product)) {}
    virtual ~CAgentEv() = default;
    CAgentEv(const CAgentEv &) = delete;
    CAgentEv &operator=(const CAgentEv &) = delete;

    // Sends the whole message without waiting.
    virtual Result Send(CMsgQueueData &message) = 0;
    // (Re)opens the way to the agent; true when it is open.
    virtual bool Open() = 0;
    bool IsOpen() const { return open_; }
    const std::wstring &Product() const { return product_; }

protected:
    bool open_ = false;

private:
    std::wstring product_;
};

// The sender over the agent link's queue. It opens only an existing queue
// that it trusts (owner root or the product user, no access for others), and
// registers its product each time it opens it, so that an agent that was
// restarted learns the product with the first event.
class CAgentEvL : public CAgentEv {
public:
    CAgentEvL(std::wstring product, key_t key, uid_t product_user);
    ~CAgentEvL() override;

    Result Send(CMsgQueueData &message) override;
    bool Open() override;

private:
    CMsgQueue queue_;
    key_t key_;
    uid_t product_user_;
    bool untrusted_logged_ = false;
};

class CAgentEvSched {
public:
    // Not started: Start runs the worker (after the object is complete).
    CAgentEvSched(std::wstring product, EventQueueSettings settings);
    virtual ~CAgentEvSched();
    CAgentEvSched(const CAgentEvSched &) = delete;
    CAgentEvSched &operator=(const CAgentEvSched &) = delete;

    // Takes the spool of an earlier run (a damaged one is set aside and
    // reported), removes old folders of this queue and starts the worker.
    // False when the worker cannot be started.
    bool Start();
    // Ends the worker after one last attempt and spools what is left. A
    // stopped queue is not started again.
    void Stop();

    // Queues an event of this queue's product (its source); `folder` (may be
    // empty) belongs to the queue from now on, even when the event is
    // refused. 0, or VT_EUNKNOWN for an event that cannot be built or does
    // not fit the kernel's message size.
    uint32_t AddEvent(AgentLinkEvent event, std::string folder);
    // Queues an event that the worker builds before sending or spooling it;
    // `estimate` stands for its message in the byte bound until then.
    // Never fails: what goes wrong later is counted and logged.
    void AddUnbuiltEvent(EventBuild build, size_t estimate);

    // Events waiting or being sent.
    size_t GetPendingCount();
    // Events dropped because of the bound, and refused by the kernel, since
    // the start.
    uint64_t DroppedCount();
    const std::wstring &Product() const { return product_; }
    const EventQueueSettings &Settings() const { return settings_; }

protected:
    // The sender the worker uses; none (null) sends nothing.
    virtual std::unique_ptr<CAgentEv> CreateAgentEv() { return nullptr; }

private:
    // Cuts the texts, builds the message and checks its size; false (logged,
    // the folder removed) for an event that cannot go.
    bool MakeQueued(AgentLinkEvent event, std::string folder, QueuedEvent &out);
    // Builds an unbuilt event in place; false when it cannot be built (it is
    // then logged and its folder is gone). The mutex is not held.
    bool Build(QueuedEvent &event);
    void Run();
    // Sends pending events, oldest first, until one cannot be sent.
    void Pass(CAgentEv *sender);
    // Removes the folders of events sent at least the grace time ago (all of
    // them with `all`).
    void RemoveSentFolders(bool all);
    void LoadSpool();
    void WriteSpool();
    // Rewrites the spool file with the spooled events still waiting, or
    // removes it when none is left (worker only).
    void UpdateSpool();
    // An event read from the spool is done (sent, refused or dropped); the
    // mutex is held.
    void SpooledDone(const QueuedEvent &event);
    void RemoveLeftoverFolders();
    // Drops the oldest events while the list is over its bound, their
    // folders left to the worker; the mutex is held.
    void ApplyBound();
    // Removes the folders of the events dropped since the last call (worker,
    // or Stop when no worker ran).
    void RemoveDroppedFolders();
    void LogDropped();

    const std::wstring product_;
    const EventQueueSettings settings_;
    const size_t message_limit_;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<QueuedEvent> pending_;
    size_t pending_bytes_ = 0;
    bool in_flight_ = false;
    bool stop_ = false;
    bool started_ = false;
    bool stopped_ = false;
    uint64_t dropped_ = 0;
    uint64_t dropped_unlogged_ = 0;
    // Spooled events not yet done, and how many the spool file holds.
    size_t spooled_left_ = 0;
    size_t spooled_in_file_ = 0;
    std::thread worker_;
    // Folders of dropped events, not yet removed: an event may be dropped on
    // a thread that a log line waits on, which must not do folder work.
    std::vector<std::string> dropped_folders_;
    // Folders of sent events and when they were sent (worker only).
    std::vector<std::pair<time_t, std::string>> sent_folders_;
};

// A queue whose worker sends over the agent link of an installation.
class CAgentEvSchedL : public CAgentEvSched {
public:
    CAgentEvSchedL(std::wstring product, EventQueueSettings settings, key_t key, uid_t product_user);
    ~CAgentEvSchedL() override;

protected:
    std::unique_ptr<CAgentEv> CreateAgentEv() override;

private:
    key_t key_;
    uid_t product_user_;
};

// The largest message the kernel takes on a System V queue (msgmax).
size_t KernelMessageLimit();

// Replaces a file with these bytes: a temporary file in the same folder,
// flushed and renamed over the old one; mode 0640 (an old file keeps no
// wider mode). False when it cannot be written.
bool ReplaceFile(const std::string &path, const std::string &bytes);
