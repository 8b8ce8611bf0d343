// The products' check of the link's objects before they use them: another
// user could have created a queue or a segment on the key first, waiting for
// registrations, events or a table of policy folders of its own choosing.
#include <agentfw/agent_link.h>

#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>

namespace {

bool OwnerTrusted(const struct ipc_perm &perm, uid_t product_user)
{
    bool owner = perm.uid == 0 || (product_user != static_cast<uid_t>(-1) && perm.uid == product_user);
    return owner && (perm.mode & 0007) == 0;
}

union SemStat {
    int val;
    struct semid_ds *buf;
};

} // namespace

bool AgentLinkQueueTrusted(int queue_id, uid_t product_user)
{
    struct msqid_ds ds {};
    return queue_id >= 0 && msgctl(queue_id, IPC_STAT, &ds) == 0 && OwnerTrusted(ds.msg_perm, product_user);
}

bool AgentLinkTableTrusted(int semaphore_id, int segment_id, uid_t product_user)
{
    if (semaphore_id < 0 || segment_id < 0)
        return false;
    struct semid_ds sem {};
    SemStat arg;
    arg.buf = &sem;
    if (semctl(semaphore_id, 0, IPC_STAT, arg) != 0 || !OwnerTrusted(sem.sem_perm, product_user))
        return false;
    struct shmid_ds shm {};
    return shmctl(segment_id, IPC_STAT, &shm) == 0 && OwnerTrusted(shm.shm_perm, product_user) &&
           shm.shm_segsz >= sizeof(AGENT_POLICY_TABLE);
}
