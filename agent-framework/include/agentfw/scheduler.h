// Timed commands: one scheduler thread looks at all commands every 100 ms
// and starts one worker thread for each command that is due and not running.
// Stopping is cooperative: a running command's handler is called with
// SCHED_STOP and its worker is waited for; a worker that does not end in
// time is left to finish by itself (it keeps what it uses alive), never
// signalled.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

struct SCHED_TIMING {
    int32_t word[16];
};

enum SchedKind : int32_t {
    SCHED_PERIODIC = 0,
    SCHED_ONCE = 1,
    SCHED_DAILY = 2,
    SCHED_WEEKLY = 3,
    SCHED_MONTHLY = 4,
    SCHED_AT_START = 7,
};

enum _tag_SCHED_COMMAND { SCHED_RUN = 0, SCHED_STOP = 1 };

using SchedHandler = void (*)(_tag_SCHED_COMMAND command, void *context);

class CScheduler {
public:
    struct Command;

    CScheduler();
    ~CScheduler();
    CScheduler(const CScheduler &) = delete;
    CScheduler &operator=(const CScheduler &) = delete;

    void Init();
    void Uninit();
    int AddCommand(const SCHED_TIMING &timing, SchedHandler handler, void *context, int group);
    void RemoveCommand(int id);
    bool Start();
    int Stop();
    bool IsRunning() const;
    time_t GetLastRun(int id);
    bool IsDue(const Command &command, time_t now, const struct tm &local) const;

    // How long a stop waits for a running command after SCHED_STOP.
    static constexpr int kStopWaitMs = 10000;

    struct Command {
        int id = 0;
        SCHED_TIMING timing{};
        SchedHandler handler = nullptr;
        void *context = nullptr;
        time_t lastRun = -1;
        int group = 0;
        bool running = false;
    };

    int groupFilter = 0;

private:
    // What the scheduler thread and the workers share; workers hold it so
    // that one left running after a stop never touches freed memory.
    struct Shared {
        std::mutex mutex;
        std::condition_variable ended;
        std::list<std::shared_ptr<Command>> commands;
    };

    // The scheduler thread's start function; Run is its body.
    static void SchedulerThread(CScheduler *scheduler);
    void Run();
    void StartWorker(const std::shared_ptr<Command> &command, time_t now);
    static void WorkerThread(std::shared_ptr<Shared> shared, std::shared_ptr<Command> command);
    // Waits for the command's worker (the mutex held in `lock`).
    static bool WaitEnded(Shared &shared, std::unique_lock<std::mutex> &lock, const Command &command);

    std::shared_ptr<Shared> shared_;
    bool initialised_ = false;
    int lastId_ = 0;
    std::thread thread_;
    mutable std::mutex stateMutex_;
    bool running_ = false;
    bool stopRequest_ = false;
    std::condition_variable stopSignal_;
};
