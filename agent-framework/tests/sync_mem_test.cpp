#include "agent-framework/tests/ipc_helpers.h"

#include <agentfw/sync_mem.h>

#include <gtest/gtest.h>
#include <vt_test/temp_install.h>

#include <sys/sem.h>
#include <sys/shm.h>

#include <cstring>

namespace {

class SyncMemTest : public ::testing::Test {
protected:
    vt_test::TempInstall install{0x2c};
    key_t key = ipc_test::KeyFor(install.root(), 0x2c);
};

TEST_F(SyncMemTest, CreatorStartsWithTheLockTaken)
{
    CSyncMem owner;
    ASSERT_FALSE(owner.Create(key, 0, true));
    ASSERT_TRUE(owner.Create(key, 4096, true));
    struct shmid_ds ds;
    ASSERT_EQ(shmctl(owner.SegmentId(), IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.shm_perm.mode & 0777, 0660u);
    EXPECT_FALSE(owner.Lock(false, 0));
    EXPECT_TRUE(owner.Unlock());
    EXPECT_TRUE(owner.Lock(false, 0));
    EXPECT_FALSE(owner.Lock(false, 0));
    owner.Unlock();
}

TEST_F(SyncMemTest, AttachWithAndWithoutTheLock)
{
    CSyncMem owner;
    ASSERT_TRUE(owner.Create(key, 4096, true));
    // Taken: attaching with the lock and 0 ms fails at once.
    EXPECT_FALSE(owner.Attach(true, 0, false));
    EXPECT_EQ(owner.Address(), nullptr);
    // With force, the stale lock is freed.
    ASSERT_TRUE(owner.Attach(true, 0, true));
    ASSERT_NE(owner.Address(), nullptr);
    owner.Detach();
    EXPECT_TRUE(owner.Lock(false, 0)); // given back by Detach
    ASSERT_TRUE(owner.Attach(false, 0, false));
    owner.Detach();
    EXPECT_FALSE(owner.Lock(false, 0)); // still ours, untouched
    owner.Unlock();
}

TEST_F(SyncMemTest, LeftoverSemaphoreIsResetOnCreate)
{
    {
        CSyncMem first;
        ASSERT_TRUE(first.Create(key, 128, true));
        first.Unlock();
        first.Unlock(); // value 2: would admit two holders
        // Simulate a crash: forget the objects without removing them.
        int sem = first.SemaphoreId(), shm = first.SegmentId();
        CSyncMem other;
        ASSERT_TRUE(other.Open(key));
        other.Close();
        EXPECT_GE(semctl(sem, 0, GETVAL), 2);
        (void)shm;
        CSyncMem second;
        ASSERT_TRUE(second.Create(key, 128, false));
        EXPECT_EQ(semctl(second.SemaphoreId(), 0, GETVAL), 0);
        EXPECT_FALSE(second.Lock(false, 0));
    }
}

TEST_F(SyncMemTest, NonOwnerCloseKeepsTheObjects)
{
    CSyncMem owner;
    ASSERT_TRUE(owner.Create(key, 256, true));
    {
        CSyncMem peer;
        ASSERT_TRUE(peer.Open(key));
        EXPECT_FALSE(peer.IsOwner());
    }
    CSyncMem again;
    EXPECT_TRUE(again.Open(key));
    again.Close();
    owner.Close();
    EXPECT_FALSE(again.Open(key));
}

TEST_F(SyncMemTest, TwoProcessesShareTheSegmentUnderTheLock)
{
    CSyncMem agent;
    ASSERT_TRUE(agent.Create(key, 4096, true));
    ASSERT_TRUE(agent.Attach(false, 0, false));
    auto *counter = static_cast<volatile int *>(agent.Address());
    *counter = 0;
    agent.Detach();
    agent.Unlock();

    constexpr int kRounds = 2000;
    auto work = [this] {
        CSyncMem mem;
        if (!mem.Open(key))
            return 20;
        for (int i = 0; i < kRounds; ++i) {
            if (!mem.Attach(true, 30000, false))
                return 21;
            auto *c = static_cast<volatile int *>(mem.Address());
            int v = *c;
            *c = v + 1;
            mem.Detach();
        }
        return 0;
    };
    ipc_test::Child one(work);
    ipc_test::Child two(work);
    ASSERT_TRUE(one.Started() && two.Started());
    ASSERT_EQ(one.Wait(30000), 0);
    ASSERT_EQ(two.Wait(30000), 0);
    ASSERT_TRUE(agent.Attach(true, 1000, false));
    EXPECT_EQ(*static_cast<volatile int *>(agent.Address()), 2 * kRounds);
    agent.Detach();
}

// The agent removes the semaphore and segment on its key and makes them anew.
// One of another user that is still there at the creation (it could not be
// removed, or it was put back in between) must not be taken for the agent's
// own: its owner could hold the lock or write the table the products read.
// Nothing the failed creation made is left behind.
TEST_F(SyncMemTest, ForeignObjectOnTheKeyIsNotTakenOver)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as two other users";
    struct Case {
        const char *name;
        bool semaphore; // else the segment is the foreign object
    };
    for (const Case &c : {Case{"semaphore", true}, Case{"segment", false}}) {
        SCOPED_TRACE(c.name);
        ipc_test::KeyCleanup cleanup(key);
        ipc_test::Child foreign([this, &c] {
            if (!ipc_test::BecomeUser(65534))
                return 10;
            int id = c.semaphore ? semget(key, 1, IPC_CREAT | IPC_EXCL | 0666)
                                 : shmget(key, 4096, IPC_CREAT | IPC_EXCL | 0666);
            return id >= 0 ? 0 : 11;
        });
        ASSERT_EQ(foreign.Wait(), 0);
        const int foreignId = c.semaphore ? semget(key, 1, 0) : shmget(key, 0, 0);
        ASSERT_GE(foreignId, 0);
        ipc_test::Child agent([this, foreignId, &c] {
            if (!ipc_test::BecomeUser(1))
                return 10;
            CSyncMem mem;
            if (!mem.Create(key, 128, true))
                return 0;
            return (c.semaphore ? mem.SemaphoreId() : mem.SegmentId()) == foreignId ? 12 : 13;
        });
        EXPECT_EQ(agent.Wait(), 0);
        EXPECT_EQ(c.semaphore ? semget(key, 1, 0) : shmget(key, 0, 0), foreignId);
        EXPECT_LT(c.semaphore ? shmget(key, 0, 0) : semget(key, 1, 0), 0);
    }

    // Objects that can be removed are replaced by new ones.
    ipc_test::KeyCleanup cleanup(key);
    const int oldSem = semget(key, 1, IPC_CREAT | 0666);
    const int oldShm = shmget(key, 4096, IPC_CREAT | 0666);
    ASSERT_GE(oldSem, 0);
    ASSERT_GE(oldShm, 0);
    CSyncMem mem;
    ASSERT_TRUE(mem.Create(key, 128, true));
    EXPECT_NE(mem.SemaphoreId(), oldSem);
    EXPECT_NE(mem.SegmentId(), oldShm);
    struct shmid_ds ds;
    ASSERT_EQ(shmctl(mem.SegmentId(), IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.shm_segsz, 128u);
    EXPECT_FALSE(mem.Lock(false, 0));
}

} // namespace
