// The agent engine: one object that ties the installation to its management
// server. It owns the configuration, the server connection, the policy store
// and runner of the agent's own policies, the event store, the agent link
// (queue and policy table) and the scheduler that runs two commands every
// 5 seconds: the timer tick and the connection cycle.
//
// Threads: the program's main thread (Init, Uninit); the scheduler thread
// and one worker per running command; the policy runner's check and run
// threads (the policy handlers); the agent link's queue thread.
//
// Locks, each taken through CNamedLock with its name:
//   CONNECTION  one connect-talk-disconnect sequence at a time
//   POLICIES    the policy store during a synchronisation
//   PRODUCTS    product folders, the product list, download bookkeeping
//   EVENTS      "events2.dat" and the sequential event files
//   EVENTSCACHE the two overflow event files
//   REGAPPS     the list of registered applications
//   BOOLEAN     the due flags
//   CONFIG      the configuration's members and its file
//   Init        Init and Uninit against each other
// Order: CONNECTION before POLICIES, PRODUCTS, BOOLEAN, EVENTS, EVENTSCACHE
// and REGAPPS; EVENTS before EVENTSCACHE and BOOLEAN. BOOLEAN, REGAPPS and
// CONFIG are held only around copies and changes and take nothing inside.
// The policy runner's lock is taken inside POLICIES, never across network
// calls.
#pragma once

#include "agent-framework/config/agent_config.h"
#include "agent/data/debug_log.h"
#include "agent/data/event_store.h"
#include "agent-framework/config/file_ut.h"
#include "agent/engine/link_queue.h"

#include <agentfw/run_policies.h>
#include <agentfw/scheduler.h>
#include <agentfw/sync_mem.h>
#include <agentmsg/msg_system.h>

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <list>
#include <memory>
#include <mutex>
#include <string>

class CAgentSettingsPolicyData;
class CAgentConnectionPolicyData;
class CAgentInstallPolicyData;
class CAgentNetsendPolicyData;
class CAgentUninstallPolicyData;
class CAgentWmiScriptPolicyData;
class CXMLMethod;
class ReceivedReply;

// Codes of the exception a failing Init throws.
inline constexpr int kInitMutexFailed = 4001;
inline constexpr int kInitQueueFailed = 4022;
inline constexpr int kInitTableFailed = 4023;
inline constexpr int kInitRunnerFailed = 4024;

// Kinds of upload.
inline constexpr int kUploadOrdinary = 0;
inline constexpr int kUploadStopping = 1;
inline constexpr int kUploadUninstalled = 2;

// The copy of the configuration members that one step works with.
struct AgentSettings {
    std::wstring server_address;
    int32_t server_port = 0;
    std::wstring prev_server_address;
    int32_t prev_server_port = 0;
    int32_t connection_min_period = 0;
    int32_t get_policies_period = 0;
    int32_t send_events_period = 0;
    std::wstring version;
};

class CEnterpriseManagerAgentImpl : public msgsys::CTcpMessagingClient,
                                    public CFileUt,
                                    public CRunPolicies,
                                    private CAgentLinkQueue::Handler {
public:
    CEnterpriseManagerAgentImpl();
    ~CEnterpriseManagerAgentImpl() override;
    CEnterpriseManagerAgentImpl(const CEnterpriseManagerAgentImpl &) = delete;
    CEnterpriseManagerAgentImpl &operator=(const CEnterpriseManagerAgentImpl &) = delete;

    // Starts the engine; on failure undoes what it started and throws
    // Exception with the step's code (kInit...). Runs once. (Takes the place
    // of the messaging client's empty Init.)
    void Init() override;
    // Stops the engine: the scheduler and the policy runs first, then the
    // policy table and the queue (drained into the store), then a final
    // upload. Harmless when Init did not run or failed.
    void Uninit() override;
    virtual void OnTimer();
    virtual void OnFirstTimer() {}
    virtual void PublishPolicies(const std::list<std::wstring> &products) {}
    virtual void OnRights(int rights) {}
    virtual void OnConnectionDue() {}
    virtual void ServerConnection();
    virtual void OnTimerIdle() {}
    virtual void OnPolicyReceivedEvent(const wchar_t *source, const wchar_t *object);

    CBasePolicy *RPNewPolicy(const wchar_t *folder, const wchar_t *name) override;
    void RPDeletePolicy(CBasePolicy *policy) override;
    bool IsSettingsPolicy(CBasePolicy *policy) override;
    void OnRunPolicy(CBasePolicy *policy) override;
    void OnLoadedPolicyEvent(CBasePolicy *policy) override;
    void OnExpiredPolicyEvent(CBasePolicy *policy, bool &remove) override;
    void OnUnloadedPolicyEvent(CBasePolicy *policy) override;

    virtual void RunSettingsPolicy(CAgentSettingsPolicyData *data);
    virtual void RunConnectionPolicy(CAgentConnectionPolicyData *data);
    virtual void RunInstallPolicy(CAgentInstallPolicyData *data);
    virtual void RunNetsendPolicy(CAgentNetsendPolicyData *data);
    virtual void RunUninstallPolicy(CAgentUninstallPolicyData *data);
    virtual void RunWmiScriptPolicy(CAgentWmiScriptPolicyData *data);

    virtual void OnProductDownloaded(const wchar_t *server_key, const wchar_t *guid, int unused) {}
    virtual void OnProductChanged(const wchar_t *server_key, const wchar_t *guid, int unused) {}
    virtual void SendStatusEvent() {}
    virtual void SendProductsEvent();
    virtual void OnProductStarted(const wchar_t *guid);
    virtual void OnProductStopped(const wchar_t *guid, bool stopped);

    // The two scheduled commands; the context is the engine.
    static void _TimerHandler(_tag_SCHED_COMMAND command, void *context);
    static void _ServerConnectionHandler(_tag_SCHED_COMMAND command, void *context);

    // --- connection (callers hold CONNECTION) ---
    // Opens the connection to the current server, or to the previous one
    // first after a server change; throws the last failure.
    void ConnectToServer();
    void OpenConnection(const wchar_t *address, int32_t port);
    void CloseConnection();
    // The answer to the authentication request ("result"), 0 without one.
    int Authenticate();
    bool Identify(const wchar_t *server_key, const wchar_t *mac_list);
    bool GetRights(const wchar_t *server_key, int &rights);
    bool GetProducts(const wchar_t *server_key, std::list<std::wstring> &products);
    // Shuts the live connection down, so that a thread waiting on the
    // server gives up at once; with `refuse` new connections are refused.
    void AbortConnection(bool refuse);

    // --- policies, products, events ---
    bool SyncPolicies(const wchar_t *server_key, const std::list<std::wstring> &products);
    bool DownloadProduct(const wchar_t *server_key, const wchar_t *guid, int ostype);
    // The install file of a stored product version (the stored one when
    // `version` is empty); empty when there is none.
    std::wstring FindInstallFile(const wchar_t *server_key, const wchar_t *guid, const wchar_t *version);
    // Uploads the stored events; true when the server confirmed them (and
    // they were deleted).
    bool SendEvents(int kind);
    void AddEvent(const wchar_t *source, const wchar_t *object, uint32_t code, uint32_t subcode, int32_t result,
                  int32_t flags, const wchar_t *title, const wchar_t *text, uint32_t data_size, const void *data,
                  std::list<std::wstring> *attachments);
    void StoreEvent(CFileEvent *event, EventOrigin origin = EventOrigin::kAgentLink);

    // --- agent link ---
    bool StartQueueThread();
    void StopQueueThread();
    bool CreatePolicyTable();
    void ClosePolicyTable();
    // Writes the table for the products; the caller holds the semaphore.
    void FillPolicyTable(const std::list<std::wstring> &products);

    // --- state for the handlers, the status report and the tests ---
    AgentSettings Settings();
    const std::wstring &ServerKey() const { return m_szServerKey; }
    bool Initialised() const { return m_bInitialised; }
    std::list<std::wstring> RegisteredApps();
    CDebugLog &DebugLog() { return m_DebugLog; }
    CEventStore *EventStore() { return m_pEventStore.get(); }
    // The due flags (under BOOLEAN).
    void SetDue(bool events, bool policies);

    static const wchar_t m_szDefaultConfigFileName[20];
    static wchar_t m_szConfigFileName[4096];
    // True until a start-up save of this process wrote the configuration,
    // so that the file is rewritten at start at most once; later saves
    // write only a change of the running engine.
    static std::atomic<bool> m_bCanWriteConfigFile;
    static const wchar_t m_szDefaultPackDataFile[14];

protected:
    // Saves the configuration when it holds a change of this run that is
    // not written yet; the caller holds CONFIG. True when the file was
    // written; failures are written to the debug log.
    bool SaveConfigurationLocked();
    // The path of the first "*.xml" of the policy's folder, as a one-entry
    // list (empty when there is none).
    static std::list<std::wstring> PolicyFileList(CBasePolicy *policy);
    // Copies a file received from the server to `target` with mode 0640
    // (readable by the product group, never executable); false when it is
    // not stored.
    static bool StoreReceivedFile(const wchar_t *source, const wchar_t *target);
    // One event of a policy handler: EVENT_POLICY with the subcode, source
    // the agent's ID, object the policy's name, result its run count plus
    // one, EVENT_FLAG_REPLACE; with `attach` the run copy's policy file goes
    // with it.
    void PolicyEvent(CBasePolicyData *data, uint32_t subcode, const wchar_t *title, const wchar_t *text,
                     bool attach);
    // Sends a method and returns the reply, checked to be the method whose
    // id follows the request's; throws when it is not.
    std::unique_ptr<ReceivedReply> CallMethod(CXMLMethod &request);
    // Sends a body and returns the reply message.
    std::unique_ptr<ReceivedReply> Exchange(msgsys::CObject &body);

    pthread_mutex_t m_hConnection = PTHREAD_MUTEX_INITIALIZER;
    pthread_mutex_t m_hPolicies = PTHREAD_MUTEX_INITIALIZER;
    pthread_mutex_t m_hProducts = PTHREAD_MUTEX_INITIALIZER;
    pthread_mutex_t m_hEvents = PTHREAD_MUTEX_INITIALIZER;
    pthread_mutex_t m_hEventsCache = PTHREAD_MUTEX_INITIALIZER;
    pthread_mutex_t m_hRegApps = PTHREAD_MUTEX_INITIALIZER;
    pthread_mutex_t m_hBoolean = PTHREAD_MUTEX_INITIALIZER;
    pthread_mutex_t m_hConfig = PTHREAD_MUTEX_INITIALIZER;
    pthread_mutex_t m_hInit = PTHREAD_MUTEX_INITIALIZER;

    std::wstring m_szServerKey;
    msgsys::CTcpClientConnection *m_pConnection = nullptr;
    bool m_bSendEventsDue = false;
    bool m_bGetPoliciesDue = false;
    // Written by the cycle, read by the timer.
    std::atomic<time_t> m_tLastConnection{-1000000};
    std::atomic<time_t> m_tLastEvents{-1000000};
    std::atomic<time_t> m_tLastPolicies{-1000000};
    std::atomic<time_t> m_tLastHook{-1000000};
    std::atomic<bool> m_bServerChanged{false};
    CEnterpriseAgentConfiguration m_Config;
    // The hardware id was computed in this run and is not in the file yet
    // (under CONFIG).
    bool m_bHwidUnsaved = false;
    std::list<std::wstring> m_RegisteredApps;
    std::wstring m_szDebugLogPath;
    CDebugLog m_DebugLog;
    std::unique_ptr<CEventStore> m_pEventStore;
    CSyncMem m_PolicyTable;
    CAgentLinkQueue m_LinkQueue;
    key_t m_nLinkKey = -1;
    bool m_bFirstTick = false;
    std::atomic<bool> m_bInitialised{false};
    bool m_bInitRan = false;

private:
    void OnRegister(const std::wstring &guid) override;
    void OnEvents(const std::vector<CFileEvent *> &events) override;
    void OnDropped(const wchar_t *why) override;

    // Undoes the started parts of a failing Init and throws its code.
    [[noreturn]] void FailInit(int code);
    // The steps of ServerConnection inside CONNECTION; the flags say what
    // ran, and `step` names the step that runs (the one that failed when
    // the cycle throws).
    void RunCycle(bool &events_due, bool &policies_due, bool &identified, bool &uploaded, bool &fetched,
                  bool &first_upload, const wchar_t *&step);
    void MakeTempDir();

    // The descriptor of the live connection, for AbortConnection.
    std::mutex m_liveMutex;
    int m_nLiveSocket = -1;
    std::atomic<bool> m_bRefuseConnections{false};
};

class CEnterpriseManagerAgent : public CEnterpriseManagerAgentImpl {
public:
    CEnterpriseManagerAgent();
    ~CEnterpriseManagerAgent() override;

    void PublishPolicies(const std::list<std::wstring> &products) override;
    void OnProductDownloaded(const wchar_t *server_key, const wchar_t *guid, int unused) override;
    void OnProductChanged(const wchar_t *server_key, const wchar_t *guid, int unused) override;
    void SendStatusEvent() override;

    // The status documents; each gives the written file's path in `path`
    // (empty when nothing was written) and true when it was written.
    bool WriteStatusFile(std::wstring &path);
    bool WriteStatusExFile(std::wstring &path);
    bool WriteStatusStyleFile(std::wstring &path);

    std::wstring m_szDownloadedGuid;
    std::wstring m_szDownloadedInstallFile;
    std::wstring m_szChangedGuid;
    std::wstring m_szChangedInstallFile;
};

// The status report's fixed stylesheet.
extern const wchar_t kStatusStyleSheet[];
