/*
 * Keeps management events in memory and hands them to the local agent's message queue from one
 * worker thread. AddEvent takes an event and builds its message at once, AddUnbuiltEvent leaves
 * the building to the worker. Each pass sends from the front of pending_ until it is empty or the
 * agent takes no more; what remains at the stop goes to a spool file, which the next Start puts in
 * front again. mutex_ guards the queue and its counters, while building, sending and file work
 * happen outside it. A queued event owns its attachment folder, which must be removed when the
 * event is dropped.
 */
#include "management-client/events/event_queue.h"
#include "management-client/events/event_spool.h"

#include "core/base/full_io.h"
#include "core/base/ownership.h"
#include "core/base/test_hooks.h"
#include "core/product/owner_rule.h"
#include "core/text/safe_path.h"

#include <agentfw/dir_tree.h>
#include <agentfw/portability.h>
#include <vtux/errors.h>
#include <vtux/install.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace {

// The kernel's default when its setting cannot be read.
constexpr size_t kDefaultMessageLimit = 8192;
// A spool file is never read beyond this.
constexpr size_t kSpoolReadLimit = 256u << 20;

void LogToStandardError(const char *line)
{
    fprintf(stderr, "%s\n", line);
}

// Atomic because worker threads may log and count while another thread exchanges the functions.
// The log pointer is never null, so EventLog calls it without a test; a null loss pointer means
// that nobody counts.
std::atomic<EventLogFunction> g_event_log{&LogToStandardError};
std::atomic<EventLossFunction> g_event_loss{nullptr};

constexpr const char *kUnbuilt = "management events could not be made: their documents could not be written, or "
                                 "they do not fit the system's message size";

bool IsPlainName(const std::string &name)
{
    return vt::safe_path_component(name, vt::kEntryName);
}

// Makes a folder (and its parent, when missing) with this mode.
bool MakeFolder(const std::string &path, mode_t mode)
{
    // Trailing slashes go first, or the search for the parent would cut off an empty last part:
    // "/a/b/" becomes "/a/b", whose parent is "/a".
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.pop_back();
    // EEXIST counts as success whatever lies at the name; for the events' base folder,
    // EventBaseTrusted judges kind and owner afterwards.
    if (mkdir(trimmed.c_str(), mode) == 0 || errno == EEXIST)
        return true;
    if (errno != ENOENT)
        return false;
    // Only a missing parent leads here. For "/i/var/vtem/spool" without "vtem", the inner call
    // makes "/i/var/vtem" and the mkdir below then succeeds. A path with no parent part left ends
    // the recursion.
    size_t slash = trimmed.rfind('/');
    if (slash == std::string::npos || slash == 0 || !MakeFolder(trimmed.substr(0, slash), mode))
        return false;
    return mkdir(trimmed.c_str(), mode) == 0 || errno == EEXIST;
}

// Copies from the descriptor's current position into a new file. O_EXCL refuses a name that
// exists, and that file is left alone; each later failure unlinks the target, so that no partial
// copy passes for an attachment.
bool CopyFile(int from, const std::string &to)
{
    vt::unique_fd out(open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640));
    if (!out)
        return false;
    char buffer[65536];
    for (;;) {
        ssize_t n = read(from, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            unlink(to.c_str());
            return false;
        }
        if (n == 0)
            break;
        if (!vt::write_full(out.get(), buffer, static_cast<size_t>(n))) {
            unlink(to.c_str());
            return false;
        }
    }
    // Close is checked too, because some file systems report a failed write only here.
    if (out.close() != 0) {
        unlink(to.c_str());
        return false;
    }
    return true;
}

// Root's processes and the product user's write events, so those two (and
// the process's own user, in an installation of its own) may own what the
// events are made of. The product user is looked up once.
vt::OwnerRule EventFileRule()
{
    static const uid_t product_user = vtuid(nullptr, 0);
    return vt::OwnerRule({0, geteuid(), product_user}, vt::OwnerRule::kGroupOrOthers);
}

// The folder that holds the events' own folders ("var/tmp/vtem-events"),
// made when missing and used only when it and every folder above it pass
// the owner rule: the group may write "var/tmp", so whoever came first
// chose what lies at that name (a link to another folder, a folder of
// their own in which they could swap what an event carries). "var/tmp"
// itself is sticky and passes on the way: the folder below it is judged.
bool EventBaseTrusted(const std::string &base)
{
    if (!MakeFolder(base, 0750))
        return false;
    std::string folder = base;
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    vt::OwnerFault fault = vt::OwnerFault::none;
    std::string where;
    vt::unique_fd checked = EventFileRule().open_path(folder, vt::OwnedKind::folder, &fault, &where);
    if (fault == vt::OwnerFault::none)
        return true;
    // Kept at once, since the calls that make up the log line could change errno.
    const int error = errno;
    EventLog("management events: the folder \"%s\" %s; no event is kept there", folder.c_str(),
             vt::describe(fault, where.empty() ? folder : where, folder, error).c_str());
    return false;
}

std::wstring Cut(std::wstring text, size_t chars)
{
    if (text.size() > chars)
        text.resize(chars);
    return text;
}

} // namespace

// Replaces the file as a whole: nothing is committed after a short write. UpdateSpool and
// WriteSpool count on a false return leaving the former spool file in place.
bool ReplaceFile(const std::string &path, const std::string &bytes)
{
    // One wide character for each byte, plus the terminator, is the most the converted path can
    // need.
    std::vector<wchar_t> wide(path.size() + 1);
    if (MultiToWide(wide.data(), static_cast<int>(wide.size()), path.c_str()) == 0)
        return false;
    CAtomicFile file;
    FILE *out = file.Open(wide.data(), 0640, 0640);
    if (out == nullptr)
        return false;
    if (fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size()) {
        file.Abort();
        return false;
    }
    return file.Commit();
}

namespace {

// The whole file, or false when it is missing (`missing` set), not a
// regular file, larger than the limit or unreadable.
bool ReadWhole(const std::string &path, std::string &out, bool &missing)
{
    missing = false;
    // With O_NOFOLLOW a link at this name fails with an error other than ENOENT, so LoadSpool sees
    // an unreadable spool and not a missing one.
    vt::unique_fd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        missing = errno == ENOENT;
        return false;
    }
    struct stat st {};
    // The size is tested before the buffer grows, so an oversized file costs no memory. The limit
    // is 268435456 bytes, and a file of exactly that size is still read.
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > kSpoolReadLimit)
        return false;
    out.resize(static_cast<size_t>(st.st_size));
    return vt::read_full(fd.get(), out.data(), out.size());
}

} // namespace

void SetEventLog(EventLogFunction log)
{
    // Null brings back standard error and keeps the pointer callable; the daemon does this before
    // it closes its log library.
    g_event_log = log != nullptr ? log : &LogToStandardError;
}

void SetEventLossCount(EventLossFunction count)
{
    g_event_loss = count;
}

void CountEventLoss(uint64_t events, const char *reason)
{
    // Loaded once, so that a concurrent SetEventLossCount(nullptr) cannot fall between the test
    // and the call.
    EventLossFunction count = g_event_loss.load();
    if (events > 0 && count != nullptr)
        count(events, reason);
}

void EventLog(const char *format, ...)
{
    // A longer line is cut to 1023 bytes and its terminator.
    char line[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    g_event_log.load()(line);
}

EventQueueSettings EventQueueSettingsFor(const std::string &install_dir, const std::string &program,
                                         const std::string &edition)
{
    // With "/i", "p" and "mail" the spool is "/i/var/vtem/spool/p.mail" and event folders are
    // named "/i/var/tmp/vtem-events/p.mail." plus six characters. folder_base must keep its final
    // slash, because names are appended to it directly.
    EventQueueSettings s;
    s.spool_path = install_dir + "/var/vtem/spool/" + program + "." + edition;
    s.folder_base = install_dir + "/var/tmp/vtem-events/";
    s.folder_prefix = program + "." + edition + ".";
    return s;
}

size_t KernelMessageLimit()
{
    // Read once for the process, so a later change of msgmax is not noticed. A file that is
    // missing, unreadable or holds 0 gives 8192.
    static const size_t limit = [] {
        FILE *f = fopen("/proc/sys/kernel/msgmax", "re");
        unsigned long value = 0;
        if (f != nullptr) {
            if (fscanf(f, "%lu", &value) != 1)
                value = 0;
            fclose(f);
        }
        return value > 0 ? static_cast<size_t>(value) : kDefaultMessageLimit;
    }();
    return limit;
}

// ---------------------------------------------------------------------------

CEventFolder::CEventFolder(const EventQueueSettings &settings)
{
    // Each failure in this constructor leaves path_ empty, which makes WriteFile and AddFile
    // return false. The prefix is checked with its placeholder because together they form one
    // folder name.
    if (!IsPlainName(settings.folder_prefix + "XXXXXX") || !EventBaseTrusted(settings.folder_base))
        return;
    std::string tmpl = settings.folder_base + settings.folder_prefix + "XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr)
        return;
    // mkdtemp makes the folder with mode 0700; this adds reading and searching for the group.
    chmod(tmpl.c_str(), 0750);
    path_ = tmpl;
}

CEventFolder::~CEventFolder()
{
    if (!path_.empty())
        RemoveEventFolder(path_);
}

std::string CEventFolder::PathOf(const std::string &name) const
{
    return path_ + "/" + name;
}

// A name can be written once per event, as O_EXCL refuses the second. A partly written file is not
// unlinked here: it goes when the folder is removed.
bool CEventFolder::WriteFile(const std::string &name, const std::string &content)
{
    if (path_.empty() || !IsPlainName(name))
        return false;
    std::string target = PathOf(name);
    vt::unique_fd out(open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640));
    if (!out)
        return false;
    return vt::write_full(out.get(), content.data(), content.size()) && out.close() == 0;
}

bool CEventFolder::AddFile(const std::string &source, const std::string &name)
{
    if (path_.empty() || !IsPlainName(name))
        return false;
    // A copy, never a second name: the agent reads as root only files with
    // one name, so that a hard link planted in "var/tmp" leads it nowhere.
    vt::OwnerFault fault = vt::OwnerFault::none;
    vt::unique_fd in = EventFileRule().open(source.c_str(), vt::OwnedKind::file, &fault);
    return in && CopyFile(in.get(), PathOf(name));
}

// Hands the folder over to the caller, who must pass it on with an event or remove it. With path_
// empty the destructor deletes nothing and further files are refused.
std::string CEventFolder::Release()
{
    return std::exchange(path_, std::string());
}

void RemoveEventFolder(const std::string &folder)
{
    if (!folder.empty())
        remove_tree(folder.c_str());
}

// ---------------------------------------------------------------------------

CAgentEvL::CAgentEvL(std::wstring product, key_t key, uid_t product_user)
    : CAgentEv(std::move(product)), key_(key), product_user_(product_user)
{}

CAgentEvL::~CAgentEvL()
{
    queue_.Close(); // the agent's queue: never removed by a product
}

// Starts afresh on each call: an agent that was restarted may have another queue under the same
// key, so the key is looked up and the owner check made again. The warning about an untrusted
// queue is logged once, and again only after a trusted one was seen in between.
bool CAgentEvL::Open()
{
    queue_.Close();
    open_ = false;
    if (key_ == -1 || !queue_.Open(key_, true))
        return false;
    if (!AgentLinkQueueTrusted(queue_.Id(), product_user_)) {
        if (!untrusted_logged_)
            EventLog("management events: the agent link's queue is not trusted (owner or access rights); "
                     "nothing is sent to it");
        untrusted_logged_ = true;
        queue_.Close();
        return false;
    }
    untrusted_logged_ = false;
    // An agent that was started anew knows no product yet.
    CMsgQueueData registration;
    bool sent = false;
    if (BuildRegisterMessage(registration, Product().c_str()))
        queue_.Send(&registration, true, &sent);
    open_ = true;
    return true;
}

// The result decides the event's fate in Pass: kFull and kGone keep it, kTooLarge drops it. When
// sending fails for another reason than the message itself, the queue is closed and further calls
// answer kGone until Open succeeds.
CAgentEv::Result CAgentEvL::Send(CMsgQueueData &message)
{
    if (!open_)
        return Result::kGone;
    if (static_cast<size_t>(message.Length()) > kSpoolMessageLimit - 4)
        return Result::kTooLarge;
    bool sent = false;
    // Cleared so that an EINVAL left by an earlier call is not taken for the outcome of this one.
    errno = 0;
    if (queue_.Send(&message, true, &sent))
        return sent ? Result::kSent : Result::kFull;
    // The kernel answers EINVAL both for a queue that no longer exists and for a message that is
    // too large. IPC_STAT tells them apart, since it fails on a removed queue.
    if (errno == EINVAL) {
        // The queue is still there: the kernel refuses the message itself.
        struct msqid_ds ds {};
        if (msgctl(queue_.Id(), IPC_STAT, &ds) == 0)
            return Result::kTooLarge;
    }
    queue_.Close();
    open_ = false;
    return Result::kGone;
}

// ---------------------------------------------------------------------------

CAgentEvSched::CAgentEvSched(std::wstring product, EventQueueSettings settings)
    : product_(std::move(product)), settings_(std::move(settings)), message_limit_(KernelMessageLimit())
{}

CAgentEvSched::~CAgentEvSched()
{
    Stop();
}

// A repeated call returns true without a second worker; a call after a Stop that had no start
// before it returns false. When no thread can be made, the queued events stay and Stop spools them
// itself.
bool CAgentEvSched::Start()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (started_ || stopped_)
            return started_;
    }
    // The spool is loaded first because RemoveLeftoverFolders spares the folders named in
    // pending_. In the other order it could delete the attachments of spooled events.
    LoadSpool();
    RemoveLeftoverFolders();
    std::lock_guard<std::mutex> lock(mutex_);
    try {
        worker_ = std::thread(&CAgentEvSched::Run, this);
    } catch (const std::system_error &) {
        return false;
    }
    started_ = true;
    return true;
}

void CAgentEvSched::Stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopped_)
            return;
        // Set under the mutex that the worker holds while it tests stop_, so the wake-up cannot
        // get lost between its test and its wait. stopped_ makes further calls, such as those of
        // the destructors, return at once.
        stopped_ = true;
        stop_ = true;
    }
    wake_.notify_all();
    if (worker_.joinable()) {
        worker_.join();
    } else {
        RemoveDroppedFolders();
        WriteSpool(); // never started: what was queued still goes to the spool
    }
}

// Takes over the folder in either case: it moves into the queued event, or is removed when the
// event is refused. The finished message has to fit both the kernel's limit and the spool's.
bool CAgentEvSched::MakeQueued(AgentLinkEvent event, std::string folder, QueuedEvent &out)
{
    // The limits count wchar_t units: with a limit of 3, "abcd" becomes "abc".
    event.source = Cut(product_, kEventGuidChars);
    event.object = Cut(std::move(event.object), kEventGuidChars);
    event.title = Cut(std::move(event.title), kEventTitleChars);
    event.text = Cut(std::move(event.text), kEventTextChars);
    CMsgQueueData message;
    if (!BuildEventMessage(message, event) || static_cast<size_t>(message.Length()) > message_limit_ ||
        static_cast<size_t>(message.Length()) > kSpoolMessageLimit - 4) {
        EventLog("management event %u/%u refused: it cannot be built or does not fit the system's message size",
                 event.code, event.subcode);
        RemoveEventFolder(folder);
        return false;
    }
    out.message.assign(message.Data(), message.Data() + message.Length());
    out.folder = std::move(folder);
    out.build = nullptr;
    return true;
}

// Runs the callback of a deferred event without holding the mutex. The callback may have set the
// folder before it failed, so the folder is removed here. After a false return the event has no
// message to send, and both callers discard it.
bool CAgentEvSched::Build(QueuedEvent &event)
{
    AgentLinkEvent made;
    std::string folder;
    EventBuild build = std::move(event.build);
    // A moved-from std::function has unspecified content; the null marks the event as no longer
    // waiting to be built.
    event.build = nullptr;
    bool built = false;
    try {
        built = build(made, folder);
    } catch (const std::bad_alloc &) {
        EventLog("management event not sent: no memory to build it");
    }
    if (!built) {
        RemoveEventFolder(folder);
        return false;
    }
    return MakeQueued(std::move(made), std::move(folder), event);
}

// The message is built before the lock is taken, so that the worker is not held up. The folder
// belongs to the queue from the call on, also when the event is refused. Success means accepted,
// not sent.
uint32_t CAgentEvSched::AddEvent(AgentLinkEvent event, std::string folder)
{
    QueuedEvent queued;
    if (!MakeQueued(std::move(event), std::move(folder), queued))
        return VT_EUNKNOWN;
    std::lock_guard<std::mutex> lock(mutex_);
    pending_bytes_ += queued.Bytes();
    pending_.push_back(std::move(queued));
    ApplyBound();
    return 0;
}

// The callback runs later, in Pass or WriteSpool, so whatever it refers to must live until then.
// If it fails, this caller is not told; the event is counted as a loss.
void CAgentEvSched::AddUnbuiltEvent(EventBuild build, size_t estimate)
{
    QueuedEvent queued;
    queued.build = std::move(build);
    queued.estimate = estimate;
    std::lock_guard<std::mutex> lock(mutex_);
    pending_bytes_ += queued.Bytes();
    pending_.push_back(std::move(queued));
    ApplyBound();
}

size_t CAgentEvSched::GetPendingCount()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The event Pass is working on is in no queue, so it is added: two waiting and one being sent
    // give 3.
    return pending_.size() + (in_flight_ ? 1 : 0);
}

uint64_t CAgentEvSched::DroppedCount()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_;
}

// Called with mutex_ held. Drops from the front, so the oldest events go first: with max_events 3
// and four waiting, one goes if the bytes then fit. A single event above max_bytes empties the
// queue, itself included. Folders are only noted here, as deleting them under the lock would block
// callers.
void CAgentEvSched::ApplyBound()
{
    while (!pending_.empty() && (pending_.size() > settings_.max_events || pending_bytes_ > settings_.max_bytes)) {
        pending_bytes_ -= pending_.front().Bytes();
        SpooledDone(pending_.front());
        if (!pending_.front().folder.empty())
            dropped_folders_.push_back(std::move(pending_.front().folder));
        pending_.pop_front();
        ++dropped_;
        ++dropped_unlogged_;
    }
}

void CAgentEvSched::RemoveDroppedFolders()
{
    std::vector<std::string> folders;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        folders.swap(dropped_folders_);
    }
    for (const std::string &folder : folders)
        RemoveEventFolder(folder);
}

void CAgentEvSched::LogDropped()
{
    uint64_t n;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Taking the number and resetting it in one locked step reports each drop once; dropped_
        // keeps the running total.
        n = std::exchange(dropped_unlogged_, 0);
    }
    if (n == 0)
        return;
    EventLog("management events dropped: %llu (more than %zu events or %zu bytes were waiting for the agent)",
             static_cast<unsigned long long>(n), settings_.max_events, settings_.max_bytes);
    char reason[160];
    snprintf(reason, sizeof reason, "more than %zu management events or %zu bytes were waiting for the agent",
             settings_.max_events, settings_.max_bytes);
    CountEventLoss(n, reason);
}

// Called with mutex_ held when an event is sent or dropped. Once spooled_left_ differs from
// spooled_in_file_, UpdateSpool knows that the file names events that are done.
void CAgentEvSched::SpooledDone(const QueuedEvent &event)
{
    if (event.spooled && spooled_left_ > 0)
        --spooled_left_;
}

void CAgentEvSched::Run()
{
    // Created on the worker thread and used only there, so the link to the agent needs no lock. If
    // it is null, Pass does nothing and the events wait for the spool.
    std::unique_ptr<CAgentEv> sender = CreateAgentEv();
    for (;;) {
        Pass(sender.get());
        LogDropped();
        RemoveDroppedFolders();
        UpdateSpool();
        RemoveSentFolders(false);
        std::unique_lock<std::mutex> lock(mutex_);
        if (wake_.wait_for(lock, std::chrono::milliseconds(settings_.pass_ms), [this] { return stop_; }))
            break;
    }
    Pass(sender.get()); // the last attempt
    LogDropped();
    RemoveDroppedFolders();
    // Folders still within their grace time stay on disk, and RemoveLeftoverFolders of a later
    // start collects them once they are old enough.
    RemoveSentFolders(false);
    WriteSpool();
}

// Sends until the queue is empty or an event has to wait. That event returns to the front, which
// keeps the order, and the pass ends, so that a full or missing agent queue is tried again only in
// the next pass.
void CAgentEvSched::Pass(CAgentEv *sender)
{
    if (sender == nullptr)
        return;
    bool reopened = false;
    for (;;) {
        QueuedEvent event;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (pending_.empty())
                return;
            event = std::move(pending_.front());
            pending_.pop_front();
            // Subtracted before Build can change the event. If the event comes back, its bytes are
            // counted anew from its built form.
            pending_bytes_ -= event.Bytes();
            in_flight_ = true;
        }
        if (event.build && !Build(event)) {
            CountEventLoss(1, kUnbuilt);
            std::lock_guard<std::mutex> lock(mutex_);
            in_flight_ = false;
            ++dropped_;
            continue;
        }
        CMsgQueueData message;
        message.Write(event.message.data(), static_cast<int>(event.message.size()));
        message.ready = true;
        CAgentEv::Result result = vt::hook::event_taken_for_sent() ? CAgentEv::Result::kSent
                                  : sender->IsOpen()               ? sender->Send(message)
                                                                   : CAgentEv::Result::kGone;
        // The agent may have been started anew: one reopening per pass.
        if (result == CAgentEv::Result::kGone && !reopened) {
            // Set before Open is tried, so a failed attempt also uses up this pass's only
            // reopening.
            reopened = true;
            if (sender->Open())
                result = sender->Send(message);
        }
        if (result == CAgentEv::Result::kSent) {
            // A sent event's folder must outlive the message, as the agent reads the attachments
            // afterwards. The time noted here starts the grace period.
            if (!event.folder.empty())
                sent_folders_.emplace_back(time(nullptr), std::move(event.folder));
            std::lock_guard<std::mutex> lock(mutex_);
            in_flight_ = false;
            SpooledDone(event);
            continue;
        }
        if (result == CAgentEv::Result::kTooLarge) {
            EventLog("management event dropped: the system refuses a message of %zu bytes", event.message.size());
            CountEventLoss(1, "the system refuses a management event message of its size");
            RemoveEventFolder(event.folder);
            std::lock_guard<std::mutex> lock(mutex_);
            in_flight_ = false;
            SpooledDone(event);
            ++dropped_;
            continue;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        in_flight_ = false;
        pending_bytes_ += event.Bytes();
        pending_.push_front(std::move(event));
        // Events may have been added while this one was out of the queue. If the bound is now
        // exceeded, this one, being the oldest, is dropped first.
        ApplyBound();
        return;
    }
}

void CAgentEvSched::RemoveSentFolders(bool all)
{
    time_t now = time(nullptr);
    std::vector<std::pair<time_t, std::string>> kept;
    for (auto &[when, folder] : sent_folders_) {
        // With a grace of 60 seconds, a folder sent at 1000 is kept at 1059 and removed at 1060. A
        // clock set back before the sending time removes it at once, as its age can no longer be
        // told.
        if (all || now - when >= settings_.folder_grace_seconds || now < when)
            RemoveEventFolder(folder);
        else
            kept.emplace_back(when, std::move(folder));
    }
    sent_folders_.swap(kept);
}

void CAgentEvSched::LoadSpool()
{
    if (settings_.spool_path.empty())
        return;
    std::string bytes;
    bool missing = false;
    std::deque<QueuedEvent> spooled;
    std::string why = "it cannot be read";
    if (!ReadWhole(settings_.spool_path, bytes, missing)) {
        if (missing)
            return;
    } else if (ParseSpool(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), settings_, spooled,
                          why)) {
        // The file stays until these events are done: a crash before then
        // finds them there again.
        std::lock_guard<std::mutex> lock(mutex_);
        // Both counters are set before ApplyBound, which lowers spooled_left_ for each spooled
        // event it drops.
        spooled_in_file_ = spooled_left_ = spooled.size();
        // Walking backwards while pushing to the front keeps the file's order: A and B from the
        // file and a waiting C become A, B, C.
        for (auto it = spooled.rbegin(); it != spooled.rend(); ++it) {
            it->spooled = true;
            pending_bytes_ += it->Bytes();
            pending_.push_front(std::move(*it));
        }
        ApplyBound();
        return;
    }
    // Moving the file away keeps it from being overwritten by the next WriteSpool. A missing file
    // returned earlier and is no damage; an earlier ".bad" file is replaced.
    std::string aside = settings_.spool_path + ".bad";
    if (rename(settings_.spool_path.c_str(), aside.c_str()) == 0)
        EventLog("management events: the spool file %s is damaged (%s); set aside as %s", settings_.spool_path.c_str(),
                 why.c_str(), aside.c_str());
    else
        EventLog("management events: the spool file %s is damaged (%s) and cannot be set aside",
                 settings_.spool_path.c_str(), why.c_str());
}

// Runs as the worker's last step, or in Stop when there is no worker, so no event is in flight.
// The new file replaces the old one as a whole, so left must also hold the spooled events that are
// still unsent.
void CAgentEvSched::WriteSpool()
{
    std::deque<QueuedEvent> left;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        left.swap(pending_);
        pending_bytes_ = 0;
    }
    // What was never built is built now, so that the spool holds whole events.
    uint64_t failed = 0;
    for (auto it = left.begin(); it != left.end();)
        if (it->build && !Build(*it)) {
            it = left.erase(it);
            ++failed;
        } else {
            ++it;
        }
    if (failed > 0) {
        CountEventLoss(failed, kUnbuilt);
        std::lock_guard<std::mutex> lock(mutex_);
        dropped_ += failed;
    }
    if (left.empty()) {
        // The spooled events of the start went out in the last attempt.
        if (spooled_in_file_ > 0)
            unlink(settings_.spool_path.c_str());
        return;
    }
    // Cuts behind the last slash: "/i/var/vtem/spool/p.mail" gives "/i/var/vtem/spool/". A path
    // without a slash gives an empty folder, which MakeFolder refuses.
    std::string folder = settings_.spool_path.substr(0, settings_.spool_path.rfind('/') + 1);
    if (settings_.spool_path.empty() || !MakeFolder(folder, 0750) ||
        !ReplaceFile(settings_.spool_path, SpoolBytes(left))) {
        EventLog("management events lost: %zu could not be kept in the spool file", left.size());
        CountEventLoss(left.size(), "management events could not be kept in the spool file at the stop");
        for (const QueuedEvent &e : left)
            if (!e.spooled) // still in the old spool file
                RemoveEventFolder(e.folder);
    }
}

// Rewrites the spool file to the spooled events still waiting, so that a crash does not send
// finished ones again. It runs between passes on the worker thread, so pending_ holds all of them.
// With 5 in the file and 2 done, the counters read 5 and 3, and the file is rewritten with 3.
void CAgentEvSched::UpdateSpool()
{
    std::deque<QueuedEvent> left;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (spooled_left_ == spooled_in_file_)
            return;
        for (const QueuedEvent &e : pending_)
            if (e.spooled)
                left.push_back(e);
    }
    if (left.empty()) {
        if (unlink(settings_.spool_path.c_str()) == 0 || errno == ENOENT)
            spooled_in_file_ = 0;
    } else if (ReplaceFile(settings_.spool_path, SpoolBytes(left))) {
        // Updated only after a successful write; otherwise the counters still differ and the next
        // pass tries again.
        spooled_in_file_ = left.size();
    }
}

void CAgentEvSched::RemoveLeftoverFolders()
{
    // Taken from pending_ after LoadSpool, so it names the folders of spooled events as well as
    // those queued before the start.
    std::vector<std::string> needed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const QueuedEvent &e : pending_)
            needed.push_back(e.folder);
    }
    if (!EventBaseTrusted(settings_.folder_base))
        return;
    vt::unique_dir dir(opendir(settings_.folder_base.c_str()));
    if (!dir)
        return;
    time_t now = time(nullptr);
    while (struct dirent *entry = readdir(dir.get())) {
        std::string name = entry->d_name;
        // The prefix ends in a dot after the edition, so "p.mail." does not match a folder of
        // "p.samba.". A name that is the bare prefix is skipped too.
        if (name.compare(0, settings_.folder_prefix.size(), settings_.folder_prefix) != 0 ||
            name.size() == settings_.folder_prefix.size())
            continue;
        std::string path = settings_.folder_base + name;
        struct stat st {};
        // lstat does not follow a link, so a link is never taken for an event folder. The age
        // limit spares fresh folders, such as one being filled for an event that is not queued
        // yet.
        if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || now - st.st_mtime < settings_.leftover_age_seconds)
            continue;
        bool in_use = false;
        for (const std::string &n : needed)
            in_use = in_use || n == path;
        if (!in_use)
            RemoveEventFolder(path);
    }
}

// ---------------------------------------------------------------------------

CAgentEvSchedL::CAgentEvSchedL(std::wstring product, EventQueueSettings settings, key_t key, uid_t product_user)
    : CAgentEvSched(std::move(product), std::move(settings)), key_(key), product_user_(product_user)
{}

CAgentEvSchedL::~CAgentEvSchedL()
{
    // The worker calls CreateAgentEv of this class and reads key_ and product_user_, so it has to
    // end before these are destroyed. The base destructor's own Stop would come too late and now
    // finds nothing to do.
    Stop();
}

std::unique_ptr<CAgentEv> CAgentEvSchedL::CreateAgentEv()
{
    return std::make_unique<CAgentEvL>(Product(), key_, product_user_);
}
