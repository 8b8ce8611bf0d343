#include <agentfw/msg_queue.h>
#include <agentfw/sync_mem.h>

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Times the removal of the objects on the key and their exclusive creation
// are tried before giving up.
constexpr int kExclusiveAttempts = 5;

union SemArg {
    int val;
    struct semid_ds *buf;
    unsigned short *array;
};

int SemaphoreStep(int id, short delta, bool noWait)
{
    struct sembuf op {};
    op.sem_num = 0;
    op.sem_op = delta;
    op.sem_flg = static_cast<short>(noWait ? IPC_NOWAIT : 0);
    for (;;) {
        if (semop(id, &op, 1) == 0)
            return 0;
        if (errno != EINTR)
            return errno;
    }
}

void GiveSemaphoreToProductGroup(int id)
{
    gid_t gid;
    if (!FindProductGroup(&gid))
        return;
    struct semid_ds ds;
    SemArg arg;
    arg.buf = &ds;
    if (semctl(id, 0, IPC_STAT, arg) == 0) {
        ds.sem_perm.gid = gid;
        semctl(id, 0, IPC_SET, arg);
    }
}

} // namespace

CSyncMem::~CSyncMem()
{
    Close();
}

bool CSyncMem::Create(key_t key, int size, bool removeFirst)
{
    Close();
    if (size <= 0)
        return false;
    int sem = -1, shm = -1;
    if (removeFirst) {
        // Another local user may create a semaphore or a segment on the key
        // between the removal and the creation; taking those would let it
        // hold the lock or write the table the products read. Only objects
        // made here are used: the creations are exclusive and the whole is
        // tried again a few times when someone else got in first.
        for (int attempt = 0; shm < 0 && attempt < kExclusiveAttempts; ++attempt) {
            int oldSem = semget(key, 1, 0);
            if (oldSem >= 0)
                semctl(oldSem, 0, IPC_RMID);
            int oldShm = shmget(key, 0, 0);
            if (oldShm >= 0)
                shmctl(oldShm, IPC_RMID, nullptr);
            sem = semget(key, 1, IPC_CREAT | IPC_EXCL | 0660);
            if (sem < 0) {
                if (errno != EEXIST)
                    return false;
                continue;
            }
            shm = shmget(key, static_cast<size_t>(size), IPC_CREAT | IPC_EXCL | 0660);
            if (shm < 0) {
                const int error = errno;
                semctl(sem, 0, IPC_RMID);
                sem = -1;
                if (error != EEXIST)
                    return false;
            }
        }
        if (shm < 0)
            return false;
    } else {
        sem = semget(key, 1, IPC_CREAT | 0660);
        if (sem < 0)
            return false;
        shm = shmget(key, static_cast<size_t>(size), IPC_CREAT | 0660);
        if (shm < 0) {
            semctl(sem, 0, IPC_RMID);
            return false;
        }
    }
    // A semaphore left by an earlier run may hold any value; the creator
    // starts from "taken" like with a new one.
    SemArg arg;
    arg.val = 0;
    semctl(sem, 0, SETVAL, arg);
    GiveSemaphoreToProductGroup(sem);
    GiveIpcToProductGroup(shm, false);
    key_ = key;
    semaphore_ = sem;
    segment_ = shm;
    size_ = size;
    owner_ = true;
    return true;
}

bool CSyncMem::Open(key_t key)
{
    Close();
    int sem = semget(key, 1, 0660);
    if (sem < 0)
        return false;
    int shm = shmget(key, 0, 0660);
    if (shm < 0)
        return false;
    key_ = key;
    semaphore_ = sem;
    segment_ = shm;
    size_ = 0;
    owner_ = false;
    return true;
}

void CSyncMem::Close()
{
    Detach();
    if (owner_) {
        if (semaphore_ >= 0)
            semctl(semaphore_, 0, IPC_RMID);
        if (segment_ >= 0)
            shmctl(segment_, IPC_RMID, nullptr);
    }
    key_ = -1;
    owner_ = false;
    semaphore_ = segment_ = -1;
    size_ = 0;
}

bool CSyncMem::TryTake(int ms)
{
    if (ms == -1)
        return SemaphoreStep(semaphore_, -1, false) == 0;
    for (int left = ms; left >= 0; left -= 100) {
        int r = SemaphoreStep(semaphore_, -1, true);
        if (r == 0)
            return true;
        if (r != EAGAIN)
            return false;
        if (left >= 100)
            usleep(100 * 1000);
        else
            break;
    }
    return false;
}

bool CSyncMem::Lock(bool force, int ms)
{
    if (semaphore_ < 0)
        return false;
    if (TryTake(ms))
        return true;
    if (!force)
        return false;
    // A holder that died left the lock taken: free it and try once more.
    SemaphoreStep(semaphore_, 1, true);
    return TryTake(ms);
}

bool CSyncMem::Unlock()
{
    if (semaphore_ >= 0)
        SemaphoreStep(semaphore_, 1, true);
    return true;
}

bool CSyncMem::Attach(bool lock, int ms, bool force)
{
    if (segment_ < 0)
        return false;
    Detach();
    if (lock && !Lock(force, ms))
        return false;
    void *address = shmat(segment_, nullptr, 0);
    if (address == reinterpret_cast<void *>(-1)) {
        if (lock)
            Unlock();
        return false;
    }
    address_ = address;
    lockedByAttach_ = lock;
    return true;
}

void CSyncMem::Detach()
{
    if (address_ == nullptr)
        return;
    shmdt(address_);
    address_ = nullptr;
    if (lockedByAttach_)
        Unlock();
    lockedByAttach_ = false;
}
