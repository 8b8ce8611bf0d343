// Files that the agent and the console rewrite are replaced whole: a writer
// killed in the middle of saving, again and again, always leaves the old or
// the new file, never a mix or a part.
#include "agent/data/tests/data_fixture.h"

#include "agent-framework/config/agent_config.h"
#include "agent/data/event_log.h"
#include "agent/data/pack_data_file.h"
#include "agent-framework/config/product_list.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <thread>

using namespace agentdata_test;

namespace {

class AtomicSave : public DataTest {
protected:
    // Saves `a` and `b` once each to learn their bytes, then kills a
    // process that saves them in turn, 20 times at random points.
    void KilledMidSave(const std::string &path, const std::function<void(bool)> &save)
    {
        save(true);
        const Bytes a = ReadBytes(path);
        save(false);
        const Bytes b = ReadBytes(path);
        ASSERT_NE(a, b);
        std::mt19937 random(7);
        for (int round = 0; round < 20; ++round) {
            fflush(nullptr);
            pid_t pid = fork();
            if (pid == 0) {
                for (bool which = true;; which = !which)
                    save(which);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(100, 20000)(random)));
            kill(pid, SIGKILL);
            int status;
            waitpid(pid, &status, 0);
            Bytes now = ReadBytes(path);
            EXPECT_TRUE(now == a || now == b) << path << " round " << round << ": " << now.size() << " bytes";
        }
    }
};

TEST_F(AtomicSave, ConfigurationFile)
{
    File("etc/keep", "");
    std::string path = Root() + "/etc/vtemagentd.xml";
    KilledMidSave(path, [&](bool a) {
        CEnterpriseAgentConfiguration c;
        c.CompName = std::wstring(300000, a ? L'a' : L'b');
        c.Save(W(path).c_str());
    });
}

TEST_F(AtomicSave, ProductList)
{
    File("etc/keep", "");
    std::string path = Root() + "/etc/products.xml";
    KilledMidSave(path, [&](bool a) {
        CProdInstConf list;
        for (int i = 0; i < 2000; ++i)
            list.Add({L"n", std::to_wstring(i), L"1", std::wstring(100, a ? L'a' : L'b'), L"2024-01-01 10:00:00"});
        list.Save(W(path).c_str());
    });
}

TEST_F(AtomicSave, EventLogFile)
{
    std::string path = Root() + "/eventlog.xml";
    KilledMidSave(path, [&](bool a) {
        CFileEventLog log;
        log.m_szPath = W(path);
        for (int i = 0; i < 2000; ++i)
            log.AddEntry(0, std::wstring(100, a ? L'a' : L'b').c_str(), nullptr);
        for (CEventLogEntry &e : log.m_Entries)
            e.timestamp = 1700000000;
        log.Save();
    });
}

TEST_F(AtomicSave, CompressedDataFile)
{
    std::string a = File("in/a/data", std::string(2000000, 'a'));
    std::string b = File("in/b/data", std::string(2000000, 'b'));
    std::string path = Root() + "/agentdata.pck";
    KilledMidSave(path, [&](bool first) { CreatePackDataFile(W(path).c_str(), {W(first ? a : b)}, nullptr); });
}

} // namespace
