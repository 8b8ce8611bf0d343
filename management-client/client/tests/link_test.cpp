// The product side of the agent link against a queue and a policy table
// that the test creates as the agent would: registration, which published
// folders are taken, damaged tables, and objects that are not trusted.
#include "management-client/client/vtem_client.h"
#include "management-client/events/event_sender.h"

#include <agentfw/agent_link.h>
#include <agentfw/msg_queue.h>
#include <agentfw/sync_mem.h>
#include <vt_test/poll.h>
#include <vt_test/temp_install.h>

#include <gtest/gtest.h>

#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>

namespace {

// Plays the agent's part towards a CVTEMClient, using a message queue and a shared policy table.
// SetUp creates both and puts two policy folders into the cache. Publish or Damage then changes
// the table and raises its change counter, and the client's next poll registers through the queue
// and brings its policies in line with the list. Registrations and Loaded read the two outcomes,
// the messages sent and the policies held.
const char kMail[] = "52207b42-415b-49a8-a8fc-b5b7f8407c67";
const char kPolicyA[] = "aaaaaaaa-0000-4000-8000-000000000001";
const char kPolicyB[] = "bbbbbbbb-0000-4000-8000-000000000002";

// Widens byte by byte, which is right only for ASCII text such as the GUIDs here.
std::wstring W(const std::string &s)
{
    return std::wstring(s.begin(), s.end());
}

class AgentLink : public ::testing::Test {
protected:
    void SetUp() override
    {
        UseUtf8Texts();
        // The product user is the owner of the installed core library: us.
        install_.write_file("var/lib/libvtux.so", "");
        // One key serves both objects; System V queues and shared memory segments have separate
        // key spaces, so they do not collide.
        key_ = AgentLinkKey(install_.root().c_str());
        ASSERT_TRUE(queue_.Create(key_, false, true));
        ASSERT_TRUE(table_.Create(key_, sizeof(AGENT_POLICY_TABLE), true));
        ASSERT_TRUE(table_.Attach(false, 0, false));
        // The table is cleared before Unlock, so that whoever gets the lock next finds an empty
        // table.
        memset(table_.Address(), 0, sizeof(AGENT_POLICY_TABLE));
        table_.Detach();
        table_.Unlock();
        cache_ = install_.path("var/vtem/agentdata/policies/cache/127.0.0.1/") + kMail + "/";
        for (const char *policy : {kPolicyA, kPolicyB})
            WritePolicy(cache_ + policy + "#1");
    }
    void TearDown() override
    {
        // The client goes first, because it works on the queue and the table closed after it.
        client_.reset();
        queue_.Close();
        table_.Close();
    }

    // A policy folder that loads and never runs.
    void WritePolicy(const std::string &folder)
    {
        // write_file takes paths relative to the root, and the 1 skips the slash:
        // "/tmp/x/elsewhere/p#1" under "/tmp/x" becomes "elsewhere/p#1".
        std::string relative = folder.substr(install_.root().size() + 1);
        install_.write_file(relative + "/policy.xml",
                            "<?xml version=\"1.0\"?>\n<policy app=\"vtmvn\" type=\"mail-alerts\"><settings/></policy>\n");
        install_.write_file(relative + "/policy.cnf",
                            "<?xml version=\"1.0\"?>\n<policyconfig><enabled>false</enabled></policyconfig>\n");
    }
    // Publishes these folders in the product's slot (another GUID's with
    // `guid`), as the agent does.
    void Publish(const std::vector<std::string> &paths, const char *guid = kMail)
    {
        ASSERT_TRUE(table_.Attach(true, 1000, false));
        auto *t = static_cast<AGENT_POLICY_TABLE *>(table_.Address());
        // Publishing replaces the whole table, which also undoes an earlier Damage. The zeroed
        // slots supply the end of each path, since strncpy below copies at most one byte less than
        // the field holds.
        memset(t->slots, 0, sizeof t->slots);
        t->slots_used = 0;
        AGENT_POLICY_SLOT *slot = FindPolicySlot(t, guid, true);
        for (const std::string &p : paths)
            strncpy(slot->paths[slot->count++], p.c_str(), kAgentPolicyPathBytes - 1);
        ++t->change_counter;
        table_.Detach();
    }
    void Damage(const std::function<void(AGENT_POLICY_TABLE &)> &change)
    {
        ASSERT_TRUE(table_.Attach(true, 1000, false));
        auto *t = static_cast<AGENT_POLICY_TABLE *>(table_.Address());
        change(*t);
        // Without a new counter value the client could take the damaged table for the one it has
        // already read.
        ++t->change_counter;
        table_.Detach();
    }
    void StartClient()
    {
        client_ = std::make_unique<CVTEMClient>(W(kMail).c_str());
        ASSERT_TRUE(client_->RPStart(W(install_.path("client/cache")).c_str(), W(install_.path("client/run")).c_str(),
                                     50));
    }
    std::vector<std::wstring> Loaded()
    {
        // The client may change its policies from its own polling, so the names are copied out
        // while the lock is held.
        std::lock_guard<std::mutex> lock(client_->RPStoreLock());
        std::vector<std::wstring> names;
        for (CBasePolicy *p : client_->Policies())
            names.push_back(p->name);
        return names;
    }
    // Registrations waiting on the queue, taken off it.
    int Registrations()
    {
        int n = 0;
        for (;;) {
            // Other messages are taken off too but add 0. Since a call empties the queue, the next
            // one counts only what was sent in between.
            CMsgQueueData m;
            bool got = false;
            if (!queue_.Receive(&m, 0, true, &got) || !got)
                return n;
            std::wstring guid;
            AgentLinkEvent e;
            n += ParseAgentMessage(m, guid, e) == AgentLinkMessage::kRegister && guid == W(kMail);
        }
    }

    vt_test::TempInstall install_;
    key_t key_ = -1;
    CMsgQueue queue_;
    CSyncMem table_;
    std::string cache_;
    std::unique_ptr<CVTEMClient> client_;
};

TEST_F(AgentLink, OnlyFoldersBelowThePolicyCacheAreTaken)
{
    WritePolicy(install_.path("elsewhere/cccccccc-0000-4000-8000-000000000003#1"));
    ASSERT_EQ(symlink(install_.path("elsewhere/cccccccc-0000-4000-8000-000000000003#1").c_str(),
                      (cache_ + "dddddddd-0000-4000-8000-000000000004#1").c_str()),
              0);
    install_.write_file(cache_.substr(install_.root().size() + 1) + "eeeeeeee-0000-4000-8000-000000000005#1", "x");
    // Only the first entry is a real folder directly in the product's cache; the list also names a
    // folder outside it, a symbolic link to that folder, a plain file and a path that does not
    // exist.
    Publish({cache_ + kPolicyA + "#1", install_.path("elsewhere/cccccccc-0000-4000-8000-000000000003#1"),
             cache_ + "dddddddd-0000-4000-8000-000000000004#1", cache_ + "eeeeeeee-0000-4000-8000-000000000005#1",
             cache_ + "../../../../../../elsewhere/cccccccc-0000-4000-8000-000000000003#1",
             cache_ + "missing-0000-4000-8000-000000000006#1"});
    StartClient();
    // The first poll reads the list: the product registers and takes the one
    // folder of the cache.
    ASSERT_TRUE(vt_test::poll_until([&] { return Loaded().size() == 1; }, 10000));
    EXPECT_EQ(Loaded(), std::vector<std::wstring>{W(kPolicyA)});
    // How many polls have run by now is open, so this asks for at least one. It also empties the
    // queue for the exact count further down.
    EXPECT_GE(Registrations(), 1);
    // The client keeps its own copy, in a folder named by the policy GUID without the "#1".
    EXPECT_TRUE(vt_test::TempInstall::read_file(install_.path("client/cache/") + kPolicyA + "/policy.xml").size() > 0);

    // Every poll registers again and follows the list.
    Publish({cache_ + kPolicyA + "#1", cache_ + kPolicyB + "#1"});
    client_->Poll();
    EXPECT_EQ(Registrations(), 1);
    EXPECT_EQ(Loaded(), (std::vector<std::wstring>{W(kPolicyA), W(kPolicyB)}));
    // Leaving A out of the list unloads it, while B stays.
    Publish({cache_ + kPolicyB + "#1"});
    client_->Poll();
    EXPECT_EQ(Loaded(), std::vector<std::wstring>{W(kPolicyB)});
}

TEST_F(AgentLink, ADamagedTableOrOneWithoutTheProductChangesNothing)
{
    Publish({cache_ + kPolicyA + "#1"});
    StartClient();
    ASSERT_TRUE(vt_test::poll_until([&] { return Loaded().size() == 1; }, 10000));
    // The second damage fills a path to its last byte, so it has no terminating zero and reading
    // it as a C string would run on.
    const std::vector<std::function<void(AGENT_POLICY_TABLE &)>> damages = {
        [](AGENT_POLICY_TABLE &t) { t.slots[0].count = 101; },
        [](AGENT_POLICY_TABLE &t) { memset(t.slots[0].paths[0], 'x', kAgentPolicyPathBytes); },
        [](AGENT_POLICY_TABLE &t) { t.slots_used = 26; },
    };
    for (const auto &damage : damages) {
        // B is published first so that the table differs from what the client holds: a client that
        // took the damaged list would no longer show just A.
        Publish({cache_ + kPolicyB + "#1"});
        Damage(damage);
        client_->Poll();
        EXPECT_EQ(Loaded(), std::vector<std::wstring>{W(kPolicyA)});
    }
    // A sound table without a slot for the product says nothing about its policies, so A stays; a
    // slot with a count of 0, as published below, is an empty list and unloads it.
    Publish({}, "11111111-2222-3333-4444-555555555555");
    client_->Poll();
    EXPECT_EQ(Loaded(), std::vector<std::wstring>{W(kPolicyA)});
    // An empty list of the product's own unloads what it held.
    Publish({});
    client_->Poll();
    EXPECT_TRUE(Loaded().empty());
}

TEST_F(AgentLink, ObjectsOfAnotherOwnerOrOpenToOthersAreNotUsed)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "giving the link's objects to another owner needs root";
    Publish({cache_ + kPolicyA + "#1"});
    // The first row has the right owner but is open to others, the second the right mode but
    // another owner. The third has both right and shows that the refusals come from those
    // properties.
    struct Row {
        uid_t owner;
        mode_t mode;
        bool used;
    } rows[] = {{0, 0666, false}, {1, 0660, false}, {0, 0660, true}};
    for (const Row &row : rows) {
        struct msqid_ds q {};
        // Reading the current state first lets IPC_SET change owner and mode and leave the other
        // settings as they were.
        msgctl(queue_.Id(), IPC_STAT, &q);
        q.msg_perm.uid = row.owner;
        q.msg_perm.mode = row.mode;
        ASSERT_EQ(msgctl(queue_.Id(), IPC_SET, &q), 0);
        struct shmid_ds m {};
        shmctl(table_.SegmentId(), IPC_STAT, &m);
        m.shm_perm.uid = row.owner;
        m.shm_perm.mode = row.mode;
        ASSERT_EQ(shmctl(table_.SegmentId(), IPC_SET, &m), 0);
        // The old client ends before the queue is emptied, so that the registrations counted below
        // come from the new one alone.
        client_.reset();
        Registrations();
        StartClient();
        // This makes sure that one poll has run, without which "nothing loaded" would prove
        // nothing.
        client_->Poll();
        EXPECT_EQ(Registrations() > 0, row.used) << row.owner << " " << std::oct << row.mode;
        EXPECT_EQ(Loaded().size(), row.used ? 1u : 0u) << row.owner << " " << std::oct << row.mode;
    }
}

} // namespace
