// The management client of one installed edition (mail or Samba): it runs
// the edition's policies (three run events to the agent for each run, the
// last with the response document), owns the edition's event sender, writes
// the product status report and checks the dashboard conditions.
#pragma once

#include "management-client/client/agent_link.h"
#include "management-client/client/ini_file.h"

#include <mutex>
#include <string>
#include <sys/types.h>

class CVTEMClient : public CAgentExL {
public:
    // The edition is the one of the product GUID.
    explicit CVTEMClient(const wchar_t *product);
    ~CVTEMClient() override;

    CBasePolicy *RPNewPolicy(const wchar_t *folder, const wchar_t *name) override;
    void RPDeletePolicy(CBasePolicy *policy) override { delete policy; }
    // One run of a due policy, on a run thread: the policy events of a run
    // started, its status and done around its Apply and Save.
    void OnRunPolicy(CBasePolicy *policy) override;

    // Makes the edition's event sender; true when there is one.
    bool CreateEventSender();
    // Stops and frees the event sender (what it still holds is spooled).
    void ReleaseResources();
    bool IsMail() const { return mail_; }

    // The status report: both documents written and sent; false without an
    // event sender or when a document cannot be written or sent.
    bool WriteProductStatus();
    // The XML document and its stylesheet as WriteProductStatus writes them.
    std::string StatusDocument() const;
    static std::string StatusStylesheet();
    // The PID file of a daemon (vt::read_pid_file reads its process id).
    static std::string GetPidFileName(const char *daemon);

    // The dashboard checks: each condition reported when it changes.
    void CheckDashboard();
    void CheckLastUpdate();
    void CheckMailFilters();
    void CheckSambaVfs();

private:
    std::string StatusBase() const;

    const bool mail_;
    emevent_t *sender_ = nullptr;
    bool update_old_raised_ = false;
    bool filters_raised_ = false;
    bool vfs_raised_ = false;
    // Response documents of policies of one file name share one path, also
    // between the two editions' clients of one process: a run saves its
    // document and queues it before another run can replace it.
    static inline std::mutex response_mutex_;
};

// The section tests of the dashboard's smb.conf check.
bool IsSharedSection(const ini_section &section);
bool HasVfsModule(const ini_section &section);
