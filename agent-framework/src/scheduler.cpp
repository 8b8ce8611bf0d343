/*
 * Runs registered commands at their set times. One thread, in Run, looks at the list about every
 * 100 ms and hands each due command to a detached worker, which calls the handler with SCHED_RUN.
 * Workers hold the Shared block by shared_ptr, so its list, mutex and condition outlive the
 * scheduler if a handler runs on. stateMutex_ guards the running and stop flags, the mutex in
 * Shared guards the commands, and neither is taken while the other is held. Handlers are called
 * without either lock. After a stop the list is empty, so commands must be added again.
 */
#include <agentfw/exceptions.h>
#include <agentfw/scheduler.h>

#include <chrono>
#include <new>
#include <system_error>
#include <vector>

namespace {

constexpr auto kCheckPeriod = std::chrono::milliseconds(100);
constexpr time_t kDueWindow = 10;

} // namespace

CScheduler::CScheduler() = default;

CScheduler::~CScheduler()
{
    Stop();
}

void CScheduler::Init()
{
    if (initialised_)
        return;
    try {
        shared_ = std::make_shared<Shared>();
    } catch (const std::bad_alloc &) {
        throw MemoryException();
    }
    // Ids start again at 1 after Uninit and Init, so an id from before must not be kept.
    lastId_ = 0;
    initialised_ = true;
}

void CScheduler::Uninit()
{
    Stop();
    initialised_ = false;
}

int CScheduler::AddCommand(const SCHED_TIMING &timing, SchedHandler handler, void *context, int group)
{
    if (!initialised_)
        Init();
    std::shared_ptr<Command> command;
    try {
        command = std::make_shared<Command>();
    } catch (const std::bad_alloc &) {
        throw MemoryException();
    }
    command->timing = timing;
    command->handler = handler;
    command->context = context;
    command->group = group;
    std::lock_guard<std::mutex> lock(shared_->mutex);
    command->id = ++lastId_;
    shared_->commands.push_back(command);
    return command->id;
}

// The caller passes the mutex locked; the wait releases it so that the worker can clear running.
// The result is false if the handler is still busy after kStopWaitMs.
bool CScheduler::WaitEnded(Shared &shared, std::unique_lock<std::mutex> &lock, const Command &command)
{
    return shared.ended.wait_for(lock, std::chrono::milliseconds(kStopWaitMs),
                                 [&command] { return !command.running; });
}

void CScheduler::RemoveCommand(int id)
{
    if (!initialised_)
        return;
    std::shared_ptr<Command> command;
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        for (auto it = shared_->commands.begin(); it != shared_->commands.end(); ++it)
            if ((*it)->id == id) {
                // The local pointer keeps the command alive after it leaves the list, and once
                // erased it cannot be started again.
                command = *it;
                shared_->commands.erase(it);
                break;
            }
        if (!command || !command->running)
            return;
    }
    // The mutex is free here, because the worker needs it to report its end.
    command->handler(SCHED_STOP, command->context);
    std::unique_lock<std::mutex> lock(shared_->mutex);
    WaitEnded(*shared_, lock, *command);
}

bool CScheduler::Start()
{
    if (!initialised_)
        Init();
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (running_)
        return true;
    // The flag has to be cleared before the thread exists, or Run could leave at its first look.
    stopRequest_ = false;
    try {
        thread_ = std::thread(&CScheduler::SchedulerThread, this);
    } catch (const std::system_error &) {
        return false;
    }
    running_ = true;
    return true;
}

int CScheduler::Stop()
{
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        if (!running_)
            return 0;
        // The lock is released before the join, as Run takes stateMutex_ in each pass and would
        // never get to its end.
        stopRequest_ = true;
    }
    stopSignal_.notify_all();
    thread_.join();
    std::lock_guard<std::mutex> lock(stateMutex_);
    running_ = false;
    stopRequest_ = false;
    return 0;
}

bool CScheduler::IsRunning() const
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    return running_;
}

time_t CScheduler::GetLastRun(int id)
{
    if (!initialised_)
        return 0;
    std::lock_guard<std::mutex> lock(shared_->mutex);
    for (const auto &c : shared_->commands)
        if (c->id == id)
            return c->lastRun;
    // An unknown id gives 0, and so does a SCHED_AT_START command that has finished, since its
    // worker removes it.
    return 0;
}

bool CScheduler::IsDue(const Command &command, time_t now, const struct tm &local) const
{
    if (groupFilter != 0 && groupFilter != command.group)
        return false;
    // Word 0 is the kind and decides how the rest is read. Dated kinds have the hour in word 1 and
    // the minute in word 2. Weekly ones add seven day flags from word 3, monthly ones the day in
    // word 3 and twelve month flags from word 4, and SCHED_ONCE the month, day and year in struct
    // tm form in words 3 to 5.
    const int32_t *w = command.timing.word;
    int32_t kind = w[0];
    if (kind == SCHED_WEEKLY && (local.tm_wday < 0 || local.tm_wday > 6 || w[3 + local.tm_wday] == 0))
        return false;
    if (kind == SCHED_MONTHLY && (local.tm_mday != w[3] || local.tm_mon < 0 || local.tm_mon > 11 ||
                                  w[4 + local.tm_mon] == 0))
        return false;
    time_t runTime;
    if (kind == SCHED_PERIODIC) {
        // With a period of 60 and a last run at 1000, a check at 1030 gives 1060, which is not due
        // yet, and a check at 1060 is due. A clock set back before the last run makes the command
        // due at once.
        time_t period = w[1];
        if (command.lastRun == -1 || now < command.lastRun)
            runTime = now;
        else if (now - command.lastRun < period)
            runTime = command.lastRun + period;
        else
            runTime = now;
    } else if (kind == SCHED_AT_START && command.lastRun == -1) {
        runTime = now;
    } else if (kind == SCHED_ONCE || kind == SCHED_DAILY || kind == SCHED_WEEKLY || kind == SCHED_MONTHLY ||
               kind == SCHED_AT_START) {
        struct tm t = local;
        if (kind == SCHED_ONCE) {
            t.tm_year = w[5];
            t.tm_mon = w[3];
            t.tm_mday = w[4];
        }
        t.tm_hour = kind == SCHED_AT_START ? 0 : w[1];
        t.tm_min = kind == SCHED_AT_START ? 0 : w[2];
        // Taking over the current second makes the whole minute match: for 08:30, a check at
        // 08:30:07 gives a difference of 0. At 08:31:07 it is 60, beyond kDueWindow. The test
        // below stops a repeat at 08:30:08, since the last run lies after 08:30:00.
        t.tm_sec = local.tm_sec;
        t.tm_isdst = local.tm_isdst;
        runTime = mktime(&t);
        // A dated command runs once per occurrence of its minute.
        if (command.lastRun != -1 && command.lastRun >= runTime - local.tm_sec)
            return false;
    } else {
        return false;
    }
    return runTime <= now && now - runTime <= kDueWindow;
}

// The caller holds the shared mutex, so the worker cannot report its end before lastRun is set.
void CScheduler::StartWorker(const std::shared_ptr<Command> &command, time_t now)
{
    command->running = true;
    try {
        std::thread(&CScheduler::WorkerThread, shared_, command).detach();
    } catch (const std::system_error &) {
        command->running = false;
        return;
    }
    // Set after a successful start, so a command whose thread could not be created is tried again
    // in the next pass.
    command->lastRun = now;
}

void CScheduler::WorkerThread(std::shared_ptr<Shared> shared, std::shared_ptr<Command> command)
{
    command->handler(SCHED_RUN, command->context);
    std::lock_guard<std::mutex> lock(shared->mutex);
    command->running = false;
    if (command->timing.word[0] == SCHED_AT_START)
        shared->commands.remove(command);
    shared->ended.notify_all();
}

void CScheduler::SchedulerThread(CScheduler *scheduler)
{
    scheduler->Run();
}

void CScheduler::Run()
{
    for (;;) {
        {
            std::unique_lock<std::mutex> state(stateMutex_);
            if (stopRequest_)
                break;
        }
        time_t now = time(nullptr);
        struct tm local;
        localtime_r(&now, &local);
        {
            std::lock_guard<std::mutex> lock(shared_->mutex);
            for (const auto &command : shared_->commands)
                if (!command->running && IsDue(*command, now, local))
                    StartWorker(command, now);
        }
        std::unique_lock<std::mutex> state(stateMutex_);
        // stopRequest_ is set under the same mutex, so a stop signalled just before this wait is
        // seen by the predicate and not lost.
        stopSignal_.wait_for(state, kCheckPeriod, [this] { return stopRequest_; });
    }

    // Ask every running command to finish, then wait for them together.
    std::vector<std::shared_ptr<Command>> running;
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        for (const auto &command : shared_->commands)
            if (command->running)
                running.push_back(command);
    }
    // The mutex is free during these calls, as the workers need it to end; the copied pointers
    // keep the commands alive.
    for (const auto &command : running)
        command->handler(SCHED_STOP, command->context);
    {
        std::unique_lock<std::mutex> lock(shared_->mutex);
        // One deadline covers all commands, so a stop waits kStopWaitMs at most here, not that
        // long for each.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopWaitMs);
        shared_->ended.wait_until(lock, deadline, [&running] {
            for (const auto &command : running)
                if (command->running)
                    return false;
            return true;
        });
        shared_->commands.clear();
    }
}
