/*
 * Runs the registry, logger and client daemons in a temporary install, beside the agent and the
 * management server double that the base fixture supplies. SetUp starts only the registry and the
 * logger, so a test can script policies with Serve and change settings before it starts the agent
 * and client itself. Tests and daemons meet in the registry, which the helpers reach through the
 * XReg calls and which therefore needs vtregd running. Results are read back from three places:
 * requests the server received, event files on disk and the log file.
 */
#include "management-client/client/tests/client_fixture.h"

#include "agent/data/pack_data_file.h"
#include "agent/data/tests/data_fixture.h"

#include <vt_test/poll.h>
#include <vtux/liblog.h>
#include <vtux/xreg.h>

#include <dirent.h>
#include <sys/stat.h>

#include <fstream>
#include <tuple>

namespace client_test {

namespace {

const std::string kBin = VT_TEST_BIN_DIR;
const std::string kEntries = "/VTUX/LoggerDaemon/Config/Messages/Enum/";

// Widens each char on its own without decoding UTF-8, so pass ASCII only.
std::wstring W(const std::string &text)
{
    return std::wstring(text.begin(), text.end());
}

} // namespace

// The settings text goes in as it is, so the caller passes finished XML with special characters
// already escaped.
std::string PolicyFile(const std::string &app, const std::string &type, const std::string &settings)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<policy app=\"" + app + "\" type=\"" + type +
           "\">\n<settings>\n" + settings + "\n</settings>\n</policy>\n";
}

void ClientTest::SetUp()
{
    AgentTest::SetUp();
    // Both editions are installed.
    for (const char *daemon : {"bin/vtmaild", "bin/vtfiled"}) {
        // Running either stub would only yield a failure status; the files just have to exist and
        // be executable.
        install_->write_file(daemon, "#!/bin/false\n");
        chmod(install_->path(daemon).c_str(), 0755);
    }
    install_->write_file("var/log/.keep", "");
    install_->write_file("var/lib/mail/libvtgm.so",
                         vt_test::TempInstall::read_file(std::string(VT_TEST_LIB_DIR) + "/libvtgm.so"));
    install_->write_file("var/lib/mail/vtgm.groups", "group\tSales\t1\n");
    install_->write_file("etc/vtsettings.xml",
                         vt_test::settings_text({
                             {"/VTUX/LoggerDaemon/Plugins/BasePath", VT_TEST_LIB_DIR},
                             {"/VTUX/LoggerDaemon/Plugins/Enum/plainlog", ""},
                             {kEntries + "*.*/plainlog", "y"},
                             {kEntries + "*.*/plainlog/Path", install_->path("var/log/all.log")},
                             {"/VTUX/UpraDaemon/UpdateLocations/main", "update.vantrel.example"},
                             {"/VTUX/MailDaemon/Plugins/Antispam/Enable", "Y"},
                         }));
    regd_ = std::make_unique<vt_test::DaemonProcess>(*install_, kBin + "/vtregd", "vtregd", "vtregd.pid");
    logd_ = std::make_unique<vt_test::DaemonProcess>(*install_, kBin + "/vtlogd", "vtlogd", "vtlogd.pid");
    client_ = std::make_unique<vt_test::DaemonProcess>(*install_, kBin + "/vtemclientd", "", "vtemclientd.pid");
    // Order matters: XRegInit2 connects this process to the registry, so vtregd has to be up
    // first. The client is created above but left stopped until StartClient.
    ASSERT_EQ(regd_->start().status, 0);
    ASSERT_EQ(XRegInit2(), 0);
    vt_test::RunResult r = logd_->start();
    ASSERT_EQ(r.status, 0) << r.err;
}

// Users of the registry go first and vtregd last; the test's own connection is closed while the
// daemon still exists.
void ClientTest::TearDown()
{
    client_.reset();
    agent_.reset();
    logd_.reset();
    XRegUninit(LOCAL_MACHINE);
    regd_.reset();
    AgentTest::TearDown();
}

// Builds one product entry per map key, with one policy per list element. Contents of all products
// land in the single directory "served", so file names should differ between policies. An empty
// map still gives a successful response, with no products in it.
void ClientTest::Serve(const std::map<std::string, std::vector<ServedPolicy>> &policies)
{
    vt_test::MgmtScript script;
    script.files_dir = install_->path("served");
    script.policy_response = std::make_shared<CAgentPolicyResponse>();
    script.policy_response->result = true;
    for (const auto &[product, list] : policies) {
        PRODUCT_RESPONSE_POLICIES p;
        p.product_guid = W(product);
        for (const ServedPolicy &served : list) {
            install_->write_file("served/" + served.file, served.content);
            POLICY_RESPONSE_INFO info;
            info.guid_instmap = W(served.guid);
            info.modified = 1;
            info.run_interval = served.run_interval;
            info.files = {W(served.file)};
            p.policies.push_back(info);
        }
        script.policy_response->products.push_back(p);
    }
    server_->set_script(script);
}

void ClientTest::StartClient()
{
    // A "0" left by an earlier run would end the wait below at once; after "unset", a "0" must
    // come from the new client.
    SetRegistry("/temp/UpdateSettings/vtemclientd", "unset");
    vt_test::RunResult r = client_->start();
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_TRUE(vt_test::poll_until([] { return Registry("/temp/UpdateSettings/vtemclientd") == "0"; }))
        << Log();
}

void ClientTest::StartAllRegistered()
{
    StartAgent();
    StartClient();
    // The server comes last, so agent and client are already running when it begins to answer.
    server_->start(port_);
}

void ClientTest::RestartAgent()
{
    ASSERT_EQ(agent_->stop().status, 0);
    StartAgent();
}

bool ClientTest::TriggerReports()
{
    // The client writes "0" to its reload key before it places its
    // notification there: a "1" written in between goes unseen, so it is
    // written again until a status document is made anew (a new file each
    // time).
    auto documents = [&] {
        // Inode and change time together identify a file, even if a new one reuses the old inode
        // number. A missing document counts as zeros, so its first appearance is a change too.
        std::vector<std::tuple<ino_t, time_t, long>> made;
        for (const char *edition : {"vtmvn", "vtsamba"}) {
            struct stat st {};
            if (stat(install_->path(std::string("var/tmp/vtem-product-status-") + edition + ".xml").c_str(), &st) == 0)
                made.emplace_back(st.st_ino, st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
            else
                made.emplace_back(0, 0, 0);
        }
        return made;
    };
    const auto before = documents();
    // Each "1" gets up to 3 seconds to show an effect, which allows about ten writes in the 30
    // seconds. A change in either edition's document is enough.
    return vt_test::poll_until(
        [&] {
            SetRegistry("/temp/UpdateSettings/vtemclientd", "1");
            return vt_test::poll_until([&] { return documents() != before; }, 3000);
        },
        30000);
}

// An unreadable key and an empty value both come back as "".
std::string ClientTest::Registry(const char *key)
{
    char value[4096] = {};
    return XRegGetValue(LOCAL_MACHINE, key, value, sizeof value) == 0 ? value : "";
}

void ClientTest::SetRegistry(const std::string &key, const std::string &value)
{
    ASSERT_EQ(XRegSetValue(LOCAL_MACHINE, key.c_str(), value.c_str()), 0) << key;
}

std::vector<agent_test::UploadedEvent> ClientTest::Uploaded() const
{
    return agent_test::UploadedEvents(server_->requests());
}

// A negative result matches any: -1 accepts every event with the right product and codes, while 0
// accepts only those whose result is 0.
bool ClientTest::WaitUploaded(const char *product, uint32_t code, uint32_t subcode, int64_t result, int timeout_ms)
{
    return vt_test::poll_until(
        [&] {
            for (const auto &e : agent_test::WithCode(Uploaded(), code, subcode))
                if (std::string(e.header.sourceId) == product && (result < 0 || e.header.result == result))
                    return true;
            return false;
        },
        timeout_ms);
}

std::vector<agentdata_test::ReadRecord> ClientTest::Stored() const
{
    std::vector<agentdata_test::ReadRecord> records;
    for (const std::string &file : FilesBelow("var/vtem/agentdata/emevents")) {
        std::vector<agentdata_test::ReadRecord> part = agentdata_test::ReadEventFile(file);
        records.insert(records.end(), part.begin(), part.end());
    }
    return records;
}

std::vector<agentdata_test::ReadRecord> ClientTest::WithCode(const std::vector<agentdata_test::ReadRecord> &records,
                                                             uint32_t code, uint32_t subcode)
{
    std::vector<agentdata_test::ReadRecord> out;
    for (const auto &r : records)
        if (r.header.code == code && r.header.subcode == subcode)
            out.push_back(r);
    return out;
}

std::map<std::string, std::string> ClientTest::Unpacked(const std::string &container) const
{
    std::string dir = install_->path("unpacked");
    vt_test::remove_tree(dir);
    mkdir(dir.c_str(), 0700);
    // The temporary stream is closed at the end of this statement, so the data is on file before
    // extraction. The container lies beside the directory, not in it, and so is not listed among
    // the unpacked files.
    std::ofstream(dir + ".bin", std::ios::binary) << container;
    int count = 0;
    std::map<std::string, std::string> files;
    // Failed extraction gives an empty map.
    if (!ExtractPackDataFile(count, W(dir + ".bin").c_str(), W(dir).c_str(), true))
        return files;
    for (const std::string &file : FilesBelow("unpacked"))
        files[file.substr(file.rfind('/') + 1)] = vt_test::TempInstall::read_file(file);
    return files;
}

std::string ClientTest::Log() const
{
    return vt_test::TempInstall::read_file(install_->path("var/log/all.log"));
}

} // namespace client_test
