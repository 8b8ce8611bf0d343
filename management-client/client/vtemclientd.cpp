// vtemclientd: the management client daemon. It gives each installed edition
// (mail, Samba) one client that takes the edition's policies from the local
// agent, carries them out and reports the edition's state; the main loop
// paces the status reports and dashboard checks (every 61st pass of about a
// second, or at once when the reload key changes) and ends on SIGTERM.
//
// The mail-group library is loaded in the daemon process, after detaching:
// loading it before the fork would run its start-up in a process that only
// prints help or stops another instance.
#include "management-client/client/mailgroup.h"
#include "management-client/client/policy_data.h"
#include "management-client/client/vtem_client.h"
#include "core/base/test_hooks.h"
#include "core/daemon/signal_flag.h"
#include "management-client/events/event_queue.h"
#include "management-client/events/event_sender.h"
#include "core/daemon/daemon_main.h"
#include "core/registry/notify_watch.h"
#include "core/settings/reload_keys.h"
#include "core/text/install_path.h"

#include <agentfw/agent_link.h>
#include <vtux/daemon.h>
#include <vtux/gettext.h>
#include <vtux/liblog.h>
#include <vtux/libmon.h>
#include <vtux/util.h>
#include <vtux/version.h>
#include <vtux/xreg.h>

#include <libintl.h>
#include <signal.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

constexpr const char *kReloadKey = vt::kReloadVtemclientd;
constexpr int kReportPasses = 61;
constexpr int kConcurrentRuns = 50;

volatile sig_atomic_t g_stop = 0;
volatile sig_atomic_t g_daemon_notification = 0;

// The edition test's file: the edition's daemon below the installation.
std::string EditionDaemon(const char *daemon)
{
    return vt::install_path() + "/bin/" + daemon;
}

// The edition test: the edition's daemon is installed, readable and
// executable.
bool Installed(const char *daemon)
{
    return access(EditionDaemon(daemon).c_str(), R_OK | X_OK) == 0;
}

// What the senders drop or refuse goes to the client's log.
void LogEventLine(const char *line)
{
    liblogng_log_string(LOG_MSG_ERROR, "%s", line);
}

void LogRegistryLine(uint32_t type, const char *line)
{
    liblogng_log_string(type, "%s", line);
}

void client_on_signal(int signal_number)
{
    if (signal_number == SIGTERM)
        vt::raise_flag(&g_stop);
}

void client_write_version_keys()
{
    char text[512];
    libversion_sprintf(text, sizeof text, "%c %n", &VTUX_VERSION.info);
    XRegSetValue(LOCAL_MACHINE, "/VTUX/Versions/EnterpriseClient/Name", text);
    libversion_sprintf(text, sizeof text, "%V.%v.%r.%D (%R)", &VTUX_VERSION.info);
    XRegSetValue(LOCAL_MACHINE, "/VTUX/Versions/EnterpriseClient/Version", text);
}

uint32_t client_init()
{
    if (XRegInit2() != 0)
        return VT_EUNKNOWN;
    client_write_version_keys();
    if (liblogng_init(LOG_SRC_VTEMCLIENT) != VT_OK)
        return VT_EUNKNOWN;
    struct sigaction action {};
    action.sa_handler = client_on_signal;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: the signal cuts the loop's sleep short.
    if (sigaction(SIGTERM, &action, nullptr) != 0)
        return VT_EUNKNOWN;
    SetEventLog(&LogEventLine);
    return VT_OK;
}

void client_uninit()
{
    SetEventLog(nullptr);
    liblogng_uninit();
    XRegUninit(LOCAL_MACHINE);
}

// Starts the policy runs of one edition ("mail" or "Samba"); a client whose
// scheduler does not start says so, since the daemon then ends after it has
// detached, where its exit status reaches nobody. (The test build fails
// the start of an edition through its test hook, as a scheduler without its
// thread does.)
bool StartPolicies(CVTEMClient &client, const char *edition, const std::wstring &policies,
                   const std::wstring &runs)
{
    const bool started =
        !vt::hook::policy_start_failed(edition) && client.RPStart(policies.c_str(), runs.c_str(), kConcurrentRuns);
    if (!started)
        liblogng_log_string(LOG_MSG_ERROR,
                            "management client: the policy scheduler of the %s edition did not start; the client "
                            "ends",
                            edition);
    return started;
}

void StopClient(std::unique_ptr<CVTEMClient> &client)
{
    if (!client)
        return;
    // The runs end before the sender goes, so that their events are kept.
    client->RPStop();
    client->ReleaseResources();
    client.reset();
}

// Runs the clients of the installed editions (at least one) until the stop.
uint32_t client_main_loop(bool mail, bool samba)
{
    std::wstring install = InstallDirW();
    std::wstring policies = install + L"/var/vtem/clientdata/policies/cache";
    std::wstring runs = install + L"/var/vtem/clientdata/policies/run";
    if (install.empty() || policies.size() > 4095 || runs.size() > 4095)
        return VT_ENOMEM;

    std::unique_ptr<CVTEMClient> mail_client, samba_client;
    if (mail)
        mail_client = std::make_unique<CVTEMClient>(vt::kMailEditionGuid);
    if (samba)
        samba_client = std::make_unique<CVTEMClient>(vt::kSambaEditionGuid);
    // The senders exist before the policies start, so that the policy
    // events of the first polls and runs are kept like every other event.
    for (CVTEMClient *c : {mail_client.get(), samba_client.get()})
        if (c != nullptr)
            c->CreateEventSender();
    if ((mail_client && !StartPolicies(*mail_client, "mail", policies, runs)) ||
        (samba_client && !StartPolicies(*samba_client, "Samba", policies, runs))) {
        StopClient(mail_client);
        StopClient(samba_client);
        return 3;
    }

    vt::registry_link registry(LogRegistryLine);
    vt::notify_watch reload(registry, kReloadKey, XRNT_KEYONLY, "0");
    reload.place();
    int passes = 0;
    while (!vt::flag_raised(&g_stop) && !vt::flag_raised(&g_daemon_notification)) {
        bool notified = reload.poll(0) == vt::notify_watch::poll_result::fired;
        if (++passes >= kReportPasses || notified) {
            for (CVTEMClient *c : {mail_client.get(), samba_client.get()})
                if (c != nullptr)
                    c->WriteProductStatus();
            for (CVTEMClient *c : {mail_client.get(), samba_client.get()})
                if (c != nullptr)
                    c->CheckDashboard();
            passes = 0;
        }
        sleep(1);
    }

    StopClient(mail_client);
    StopClient(samba_client);
    reload.cancel();
    return VT_OK;
}

int client_start(daemon_option *)
{
    daemon_set_notification_var(&g_daemon_notification);
    uint32_t rc = client_init();
    if (rc != VT_OK)
        return static_cast<int>(rc);
    // Told before detaching, while standard error is still the launcher's:
    // a client without an edition would only end at once.
    bool mail = Installed("vtmaild");
    bool samba = Installed("vtfiled");
    if (!mail && !samba) {
        fprintf(stderr, VT_("Error: no edition of the product is installed (looked for \"%s\" and \"%s\")\n"),
                EditionDaemon("vtmaild").c_str(), EditionDaemon("vtfiled").c_str());
        liblogng_log_string(LOG_MSG_ERROR, "management client: no edition of the product is installed");
        client_uninit();
        return static_cast<int>(VT_ENOENT);
    }
    daemon_detach();
    // Nothing else notices a client that was killed: the watchdog starts it
    // again once its heartbeat connection closes without a goodbye.
    bool watched = libmon_watch_me("vtemclientd") == VT_OK;
    mailgroup_load();
    rc = client_main_loop(mail, samba);
    mailgroup_unload();
    if (watched)
        libmon_unwatch_me();
    client_uninit();
    return static_cast<int>(rc);
}

} // namespace

int main(int argc, char **argv)
{
    setlocale(LC_ALL, "");
    // Both ends of the agent link encode texts as UTF-8.
    UseUtf8Texts();
    bindtextdomain("vtcommon", (vt::install_path() + "/var/locale").c_str());
    textdomain("vtcommon");
    return vt::run_daemon_program(argc, argv, "vtemclientd.pid", VT_("Daemon initialisation failed\n"), [] {
        daemon_add_option("-s;--start", VT_("Create a daemon process"), client_start, DAEMON_ACTION_START);
        daemon_add_option("-k;--stop", VT_("Stop the daemon process"), nullptr, DAEMON_ACTION_STOP);
    });
}
