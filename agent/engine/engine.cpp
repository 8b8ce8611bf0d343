// The engine's life cycle: construction, Init and Uninit, the timer tick,
// the policy runner's hooks and the events the engine raises itself.
//
// Init undoes what it started when a step fails, so that a failed start
// leaves no thread, queue or segment behind. Uninit stops everything that
// may talk to the server or the store first (the scheduler with its two
// commands, the policy runs), then the agent link (the queue is drained
// into the store before it goes), and uploads once more with short waits.
#include "agent/engine/agent_engine.h"

#include "agent/data/data_folders.h"
#include "agent/data/pack_data_file.h"
#include "agent-framework/config/product_list.h"
#include "agent/engine/agent_policy.h"
#include "agent/engine/host_identity.h"
#include "agent/engine/install_path.h"

#include <agentfw/agent_link.h>
#include <agentfw/exceptions.h>
#include <agentfw/named_lock.h>
#include <agentfw/portability.h>
#include <agentmsg/agent_documents.h>
#include <agentmsg/msg_exceptions.h>
#include <agentmsg/xml_method.h>

#include <sys/stat.h>

#include <cwchar>

// Takes the agent from reading its settings to its last upload. Init settles paths, configuration
// and identity, then opens the event store, starts the link queue and finally the scheduler and
// policy runner, so each stage finds what it needs already there. From then on work arrives from
// the scheduler's timer and the runner's hooks, and both report through AddEvent into the one
// event store. The configuration, the due flags, the registered programs and the product data each
// have their own named lock, and the Init lock keeps start and stop apart. Uninit must run while
// the object is still whole, so the destructors call it too.
const wchar_t CEnterpriseManagerAgentImpl::m_szDefaultConfigFileName[20] = L"/etc/vtemagentd.xml";
wchar_t CEnterpriseManagerAgentImpl::m_szConfigFileName[4096];
std::atomic<bool> CEnterpriseManagerAgentImpl::m_bCanWriteConfigFile{true};
const wchar_t CEnterpriseManagerAgentImpl::m_szDefaultPackDataFile[14] = L"agentdata.pck";

namespace {

// Waits of the last upload at shut-down: the program that stops the agent
// kills it after ten seconds, and an orderly end within them is worth more
// than a patient upload (the events stay stored for the next start).
constexpr int kFinalConnectTimeoutMs = 3000;
constexpr int kFinalIoTimeoutMs = 3000;

// The folder name of a policy (the last part of its folder path).
std::wstring FolderName(const CBasePolicy *policy)
{
    // Works on a copy with trailing separators stripped, so "/a/b/Rule1/" and "/a/b/Rule1" both
    // give "Rule1". A path of nothing but separators gives an empty name. The policy is read
    // without a null check, so the event methods that call this need a real policy.
    std::wstring folder = policy->folder;
    while (!folder.empty() && (folder.back() == L'/' || folder.back() == L'\\'))
        folder.pop_back();
    size_t slash = folder.find_last_of(L"/\\");
    return slash == std::wstring::npos ? folder : folder.substr(slash + 1);
}

} // namespace

CEnterpriseManagerAgentImpl::CEnterpriseManagerAgentImpl()
    : CRunPolicies(CEnterpriseManagerAgentApp::GetID()), m_LinkQueue(*this)
{
    // Registers a factory for each message class under its object id. The upload code, for one,
    // asks a received reply for its body as a CXMLMethod, so a new kind of reply body needs its
    // line here as well.
    RegisterObject(CXMLMethod::m_szObjectUid, &CXMLMethod::CreateObject);
    RegisterObject(CAgentAuthRequest::m_szObjectUid, &CAgentAuthRequest::CreateObject);
    RegisterObject(CAgentPolicyResponse::m_szObjectUid, &CAgentPolicyResponse::CreateObject);
    RegisterObject(CAgentProductResponse::m_szObjectUid, &CAgentProductResponse::CreateObject);
}

CEnterpriseManagerAgentImpl::~CEnterpriseManagerAgentImpl()
{
    // Does nothing when the derived destructor has already shut the agent down, because Uninit
    // clears m_bInitRan on its first pass.
    Uninit();
}

CEnterpriseManagerAgent::CEnterpriseManagerAgent() = default;

// By the time the base destructor runs, virtual calls no longer reach this class. Shutting down
// here lets work still in progress call the overrides until it has stopped.
CEnterpriseManagerAgent::~CEnterpriseManagerAgent()
{
    // The hooks of this class must see the shut-down.
    Uninit();
}

// Init calls this once and the timer calls it on every run, so a folder that was deleted while the
// agent runs comes back, with its mode set again.
void CEnterpriseManagerAgentImpl::MakeTempDir()
{
    std::wstring temp = CAgentDataFolders::TempDir();
    MakeDirectoryTree(temp.c_str(), false);
    // Received attachments land here: the folder is the agent's alone.
    std::string narrow;
    if (NarrowAgentPath(narrow, temp))
        chmod(narrow.c_str(), 0700);
}

// Called by Init with the Init lock held; it does not return. The queue thread stops before the
// store is destroyed, because draining the queue writes into the store. The exception then unwinds
// Init and releases its lock. As m_bInitRan is still false, Init may be called again, and a later
// Uninit returns at once.
void CEnterpriseManagerAgentImpl::FailInit(int code)
{
    // Prints the code in decimal and in hexadecimal, so code 26 appears as 26, 0000001a. The flush
    // gets the line out even if the exception ends the process.
    PrintWide(L"THROW EX: err: %d, %08x.", code, code);
    fflush(stdout);
    m_bInitialised = false;
    RPStop();
    ClosePolicyTable();
    StopQueueThread();
    m_pEventStore.reset();
    throw Exception(nullptr, nullptr, code);
}

// A second call after a success returns at once, since m_bInitRan is set on the last line. Steps
// up to the event store have no failure branch of their own; the queue thread, the policy table
// and the policy runner are checked and go through FailInit.
void CEnterpriseManagerAgentImpl::Init()
{
    CNamedLock init(&m_hInit, false, L"Init");
    if (m_bInitRan)
        return;
    CloseConnection();

    // The program's own folder (where "agentdata.pck" lies, and the last
    // place the configuration is looked for), before the base path changes.
    const std::wstring program_dir = GetBasePath();
    SetBasePath(szInstallPath);
    swprintf(m_szDataRelPath, kPathCapacity, L"%ls", L"/var/vtem/agentdata/");
    ToSlashes(m_szDataRelPath);
    BasePathPlus(m_szDebugLogPath, L"/var/log/vtemagentd.log");
    std::wstring config_path = szInstallPath;
    AppendPathPart(config_path, m_szDefaultConfigFileName);
    swprintf(m_szConfigFileName, 4096, L"%ls", config_path.c_str());

    {
        CNamedLock config(&m_hConfig, false, L"CONFIG");
        // The backup sits beside the configuration under the same name with ".bak" added. The
        // fallback has the usual name below the program's own folder.
        std::wstring backup = config_path + L".bak";
        std::wstring fallback = program_dir;
        AppendPathPart(fallback, m_szDefaultConfigFileName);
        // Only a configuration that loaded is copied to the backup: a damaged
        // one would otherwise replace the backup the settings came from.
        bool loaded = true;
        // Tries the main file, then the backup, then the program's folder. If all three throw, the
        // start goes on with what m_Config holds. Marking the configuration changed makes the save
        // below write a main file again from whatever was loaded.
        try {
            m_Config.Load(config_path.c_str());
        } catch (const Exception &) {
            loaded = false;
            m_Config.m_bChanged = true;
            try {
                m_Config.Load(backup.c_str());
            } catch (const Exception &) {
                try {
                    m_Config.Load(fallback.c_str());
                } catch (const Exception &) {
                }
            }
        }
        // The identification: what the configuration holds wins, the rest
        // is computed and kept in the configuration.
        if (!m_Config.OriginalID.empty())
            CEnterpriseManagerAgentApp::SetText(CEnterpriseManagerAgentApp::m_szOriginalID, 256,
                                                m_Config.OriginalID.c_str());
        else
            m_Config.OriginalID = CEnterpriseManagerAgentApp::GetOriginalID();
        // The configured id replaces the one in the identity buffer. With none configured, GetID
        // supplies the unassigned id and the configuration takes that over.
        if (!m_Config.ID.empty())
            CEnterpriseManagerAgentApp::SetText(CEnterpriseManagerAgentApp::m_szID, 256, m_Config.ID.c_str());
        else
            m_Config.ID = CEnterpriseManagerAgentApp::GetID();
        // A newly computed hardware id is noted in m_bHwidUnsaved and not in m_bChanged, so it
        // does not cause a write by itself here. If another change triggers the save, the id goes
        // along and the flag is cleared; otherwise Uninit writes it.
        if (!m_Config.HWID.empty()) {
            CEnterpriseManagerAgentApp::SetText(CEnterpriseManagerAgentApp::m_szHWID, 256, m_Config.HWID.c_str());
        } else {
            m_Config.HWID = CEnterpriseManagerAgentApp::GetHWID();
            m_bHwidUnsaved = true;
        }
        // Here the computed value wins, unlike the ids above: a renamed computer updates the
        // configuration. A difference in upper and lower case alone does not count as a change.
        if (wcscasecmp(m_Config.CompName.c_str(), CEnterpriseManagerAgentApp::GetCompName()) != 0) {
            m_Config.CompName = CEnterpriseManagerAgentApp::GetCompName();
            m_Config.m_bChanged = true;
        }
        // With no description configured, GetDescription answers with its default, and that text
        // becomes the configured description.
        if (!m_Config.Description.empty()) {
            CEnterpriseManagerAgentApp::SetText(CEnterpriseManagerAgentApp::m_szDescription, 256,
                                                m_Config.Description.c_str());
        } else {
            m_Config.Description = CEnterpriseManagerAgentApp::GetDescription();
            m_Config.m_bChanged = true;
        }
        // The backup is copied before the save, so it holds the file as it was loaded and not the
        // version about to be written.
        if (m_bCanWriteConfigFile) {
            if (loaded)
                CopyPath(config_path.c_str(), backup.c_str());
            if (SaveConfigurationLocked())
                m_bCanWriteConfigFile = false;
        }
        // The server address doubles as the key of the per-server folders, for the events as well
        // as for policies and products. A different address therefore means a different set of
        // folders.
        m_szServerKey = m_Config.ServerAddress;
    }

    int unpacked = 0;
    std::wstring pack = program_dir;
    AppendPathPart(pack, m_szDefaultPackDataFile);
    std::wstring data;
    DataFilePath(data, L"");
    ExtractPackDataFile(unpacked, pack.c_str(), data.c_str(), true);

    const wchar_t *key = m_szServerKey.c_str();
    MakeDirectoryTree(DataDirPath(data).c_str(), false);
    // Creates the general folders and the ones below the server key. An empty path means that no
    // folder could be named, and it is skipped.
    for (const std::wstring &dir : {CAgentDataFolders::PolicyCacheDir(), CAgentDataFolders::ProductDir(),
                                    CAgentDataFolders::EventDir(), CAgentDataFolders::PolicyCacheDir(key),
                                    CAgentDataFolders::ProductDir(key), CAgentDataFolders::EventDir(key)})
        if (!dir.empty())
            MakeDirectoryTree(dir.c_str(), false);
    MakeTempDir();
    swprintf(CFileEvent::m_szZipFile, 4096, L"%ls", CAgentDataFolders::TempFilePath(L"eventatt_zip").c_str());

    // The debug log: created empty at every start; refused input from the
    // server or the products is written to it.
    MakeDirectoryTree(m_szDebugLogPath.c_str(), true);
    m_DebugLog.Open(m_szDebugLogPath.c_str(), true, nullptr, nullptr, nullptr);
    // The configuration's debug channels switch the log's channels of the
    // same numbers; the others keep what the log starts with.
    {
        CNamedLock config(&m_hConfig, false, L"CONFIG");
        for (const CDebugChannel &channel : m_Config.Channels)
            m_DebugLog.EnableChannel(channel.number, channel.active);
    }
    // Fills the user name now, so that the first timer tick does not take the user already logged
    // in for a change.
    CEnterpriseManagerAgentApp::UserNameChanged();

    // The store gets pointers to the engine's own locks and due flag, not copies, so both sides
    // exclude each other: an upload holds EVENTS while it works on the store's packs. The ids are
    // taken here, after the configuration has had its say.
    EventStoreSettings store;
    store.events = &m_hEvents;
    store.events_cache = &m_hEventsCache;
    store.boolean = &m_hBoolean;
    store.send_events_due = &m_bSendEventsDue;
    store.agent_id = CEnterpriseManagerAgentApp::GetID();
    store.hardware_id = CEnterpriseManagerAgentApp::GetHWID();
    store.server_key = m_szServerKey;
    store.log = &m_DebugLog;
    m_pEventStore = std::make_unique<CEventStore>(store);
    m_pEventStore->CheckEventFiles();
    SetAttachmentsDirectory(CAgentDataFolders::TempDir().c_str());

    std::string install;
    NarrowPath(install, szInstallPath, 4096);
    // The key is derived from the install path and is in place before the queue thread starts.
    m_nLinkKey = AgentLinkKey(install.c_str());
    if (!StartQueueThread())
        FailInit(kInitQueueFailed);
    if (!CreatePolicyTable())
        FailInit(kInitTableFailed);

    {
        CNamedLock boolean(&m_hBoolean, false, L"BOOLEAN");
        // Marks both jobs due from the start. The zero times matter as well: OnTimer takes a zero
        // m_tLastHook as "not called yet" and calls OnConnectionDue on its first run.
        m_bSendEventsDue = m_bGetPoliciesDue = true;
        m_tLastEvents = m_tLastPolicies = m_tLastHook = 0;
    }
    {
        CNamedLock apps(&m_hRegApps, false, L"REGAPPS");
        // The agent is on its own list twice, under the fixed name "agent" and under its id, so a
        // lookup by either finds it. Assigning the list drops entries from an earlier run.
        m_RegisteredApps = {L"agent", CEnterpriseManagerAgentApp::GetID()};
    }
    // Has to be set before the scheduler starts, because the timer handler holds back OnFirstTimer
    // until it sees this flag.
    m_bInitialised = true;

    RPScheduler().Init();
    SCHED_TIMING every5s{};
    every5s.word[0] = SCHED_PERIODIC;
    every5s.word[1] = 5;
    // The handlers are static, so the object travels as the context pointer and is cast back
    // there. It must outlive both commands, which is why Uninit stops the runner before anything
    // is destroyed.
    RPScheduler().AddCommand(every5s, &_TimerHandler, this, 0);
    RPScheduler().AddCommand(every5s, &_ServerConnectionHandler, this, 0);
    std::wstring policies = CAgentDataFolders::ProductPolicyDir(key, L"agent");
    std::wstring runs = CAgentDataFolders::PolicyRunDir(key, nullptr);
    MakeDirectoryTree(policies.c_str(), false);
    MakeDirectoryTree(runs.c_str(), false);
    // An empty path counts as a failed start and RPStart is not tried. The scheduler commands are
    // already registered at this point, so FailInit has to stop them too.
    if (policies.empty() || runs.empty() || !RPStart(policies.c_str(), runs.c_str(), 50))
        FailInit(kInitRunnerFailed);
    // Set last, so that Uninit acts only on a start that went all the way.
    m_bInitRan = true;
}

void CEnterpriseManagerAgentImpl::Uninit()
{
    // Shares the lock with Init, so a stop waits for a start in progress. Clearing m_bInitRan
    // straight away makes the call from the base destructor, or any repeat, return without effect.
    CNamedLock init(&m_hInit, false, L"Init");
    if (!m_bInitRan)
        return;
    m_bInitRan = false;
    m_bInitialised = false;

    // Whatever waits on the server gives up now; the scheduler's commands
    // and the policy runs then end promptly.
    AbortConnection(true);
    RPStop();
    ClosePolicyTable();
    StopQueueThread();

    // Only what this run changed and has not written yet goes to the file:
    // the console may have set another server in the meantime, for the
    // next start.
    {
        CNamedLock config(&m_hConfig, false, L"CONFIG");
        // A computed hardware id is reason enough to write the file, even when no other setting
        // changed. Without this, a generated id would be lost and the next start would come up
        // with another.
        if (m_bHwidUnsaved)
            m_Config.m_bChanged = true;
        SaveConfigurationLocked();
    }

    // Lifts the refusal of connections for the one last upload, now that the threads which could
    // open others have been stopped. The short waits must be set before ConnectToServer to have an
    // effect on it.
    m_bRefuseConnections = false;
    SetConnectTimeout(kFinalConnectTimeoutMs);
    SetIoTimeout(kFinalIoTimeoutMs);
    {
        // One hold of the lock covers connecting, sending and closing. Closing has its own try
        // block so that it still happens when the upload throws. Both swallow everything, because
        // an exception that left a destructor would end the process.
        CNamedLock connection(&m_hConnection, false, L"CONNECTION");
        try {
            ConnectToServer();
            SendEvents(kUploadStopping);
        } catch (...) {
        }
        try {
            CloseConnection();
        } catch (...) {
        }
    }
    // The qualified name calls the messaging base class; a plain Uninit() would come back to this
    // method.
    msgsys::CTcpMessagingClient::Uninit();
    RemovePath(CAgentDataFolders::TempDir().c_str());
    // The store goes after the upload, which still adds the "Agent stopped" event to it and reads
    // its packs. The log closes last, since the steps above may write to it.
    m_pEventStore.reset();
    m_DebugLog.Close();
}

// The caller must hold the CONFIG lock, as Init and Uninit do. True means that a file was written;
// false covers both "nothing changed" and "the write failed". After a failure the changed flag
// stays set, so the next call tries again.
bool CEnterpriseManagerAgentImpl::SaveConfigurationLocked()
{
    if (!m_Config.m_bChanged)
        return false;
    try {
        m_Config.Save(m_szConfigFileName);
        m_Config.m_bChanged = false;
        m_bHwidUnsaved = false;
        return true;
    } catch (const Exception &e) {
        m_DebugLog.PrintChannel(1, L"", L"configuration %s not written (%d)", m_szConfigFileName, e.GetCode());
        return false;
    }
}

// Hands out a copy made under one hold of the lock, so an address and its port belong together and
// the caller can work on them without blocking others. The copy does not follow later changes.
AgentSettings CEnterpriseManagerAgentImpl::Settings()
{
    CNamedLock config(&m_hConfig, false, L"CONFIG");
    AgentSettings s;
    s.server_address = m_Config.ServerAddress;
    s.server_port = m_Config.ServerPort;
    s.prev_server_address = m_Config.PrevServerAddress;
    s.prev_server_port = m_Config.PrevServerPort;
    s.connection_min_period = m_Config.ConnectionMinPeriod;
    s.get_policies_period = m_Config.GetPoliciesPeriod;
    s.send_events_period = m_Config.SendEventsPeriod;
    s.version = m_Config.Version;
    return s;
}

// Returns a copy, so callers can walk the list after the lock is released.
std::list<std::wstring> CEnterpriseManagerAgentImpl::RegisteredApps()
{
    CNamedLock apps(&m_hRegApps, false, L"REGAPPS");
    return m_RegisteredApps;
}

// Can raise the flags but not clear them. With events already due, SetDue(false, true) leaves
// events due and adds policies.
void CEnterpriseManagerAgentImpl::SetDue(bool events, bool policies)
{
    CNamedLock boolean(&m_hBoolean, false, L"BOOLEAN");
    m_bSendEventsDue = m_bSendEventsDue || events;
    m_bGetPoliciesDue = m_bGetPoliciesDue || policies;
}

// ---------------------------------------------------------------------------
// Timer

void CEnterpriseManagerAgentImpl::_TimerHandler(_tag_SCHED_COMMAND command, void *context)
{
    auto *self = static_cast<CEnterpriseManagerAgentImpl *>(context);
    // The scheduler also calls with commands other than SCHED_RUN; those do no work here.
    if (command != SCHED_RUN || self == nullptr)
        return;
    // Runs OnFirstTimer once per object, on the first tick after Init has set the engine up. The
    // flag goes up before the call, so an exception from the hook does not cause a repeat.
    if (self->m_bInitialised && !self->m_bFirstTick) {
        self->m_bFirstTick = true;
        self->OnFirstTimer();
    }
    self->MakeTempDir();
    self->OnTimer();
}

void CEnterpriseManagerAgentImpl::OnTimer()
{
    AgentSettings s = Settings();
    time_t now = time(nullptr);
    // An upload time past the 30-bit range counts as "none scheduled": it
    // is kept at one value that the minimum connection period leaves alone.
    constexpr time_t kLatestUpload = 0x3FFFFFFF;
    constexpr time_t kNoUploadDue = kLatestUpload + 1;
    time_t next_events = m_tLastEvents + s.send_events_period;
    if (next_events > kLatestUpload)
        next_events = kNoUploadDue;
    time_t next = std::min(next_events, static_cast<time_t>(m_tLastPolicies + s.get_policies_period));
    if (next != kNoUploadDue && next < m_tLastConnection + s.connection_min_period)
        next = m_tLastConnection + s.connection_min_period;
    // Calls the hook on the first run, and after that when the next contact is at most 20 seconds
    // away and at least 60 seconds have passed since the last call. With 15 seconds to go, a hook
    // called 70 seconds ago is called again, while one called 30 seconds ago has to wait.
    if (m_tLastHook <= 0 || (next - now <= 20 && now - m_tLastHook > 59)) {
        m_tLastHook = now;
        OnConnectionDue();
    }
    // Called for its side effect of refreshing the stored list; the result is not needed. A new
    // user, in contrast, makes policies due, but not events.
    CEnterpriseManagerAgentApp::MacListChanged();
    if (CEnterpriseManagerAgentApp::UserNameChanged())
        SetDue(false, true);
    // An exception from the idle hook stops here and does not reach the scheduler that called the
    // timer.
    try {
        OnTimerIdle();
    } catch (...) {
    }
}

// ---------------------------------------------------------------------------
// Policy runner hooks

CBasePolicy *CEnterpriseManagerAgentImpl::RPNewPolicy(const wchar_t *folder, const wchar_t *name)
{
    // The runner owns the policy from here and gives it back through RPDeletePolicy, so the new
    // here and the delete there must stay a pair.
    return new CAgentPolicy(folder, name);
}

void CEnterpriseManagerAgentImpl::RPDeletePolicy(CBasePolicy *policy)
{
    delete policy;
}

// A policy without data is not a settings policy. The type is compared without regard to case.
bool CEnterpriseManagerAgentImpl::IsSettingsPolicy(CBasePolicy *policy)
{
    return policy != nullptr && policy->data != nullptr && wcscasecmp(policy->data->type.c_str(), L"Settings") == 0;
}

// Picks the handler by the type text, ignoring case. The casts are unchecked: they rely on the
// data object having been built as the class that belongs to its type, so a new type needs its
// data class and its branch together. An unknown type is passed over in silence.
void CEnterpriseManagerAgentImpl::OnRunPolicy(CBasePolicy *policy)
{
    if (policy == nullptr || policy->data == nullptr)
        return;
    const wchar_t *type = policy->data->type.c_str();
    if (wcscasecmp(type, L"Settings") == 0)
        RunSettingsPolicy(static_cast<CAgentSettingsPolicyData *>(policy->data));
    else if (wcscasecmp(type, L"connection") == 0)
        RunConnectionPolicy(static_cast<CAgentConnectionPolicyData *>(policy->data));
    else if (wcscasecmp(type, L"Install") == 0)
        RunInstallPolicy(static_cast<CAgentInstallPolicyData *>(policy->data));
    else if (wcscasecmp(type, L"netsend") == 0)
        RunNetsendPolicy(static_cast<CAgentNetsendPolicyData *>(policy->data));
    else if (wcscasecmp(type, L"wmiscript") == 0)
        RunWmiScriptPolicy(static_cast<CAgentWmiScriptPolicyData *>(policy->data));
    else if (wcscasecmp(type, L"uninstall") == 0)
        RunUninstallPolicy(static_cast<CAgentUninstallPolicyData *>(policy->data));
}

// ---------------------------------------------------------------------------
// Events

void CEnterpriseManagerAgentImpl::AddEvent(const wchar_t *source, const wchar_t *object, uint32_t code,
                                           uint32_t subcode, int32_t result, int32_t flags, const wchar_t *title,
                                           const wchar_t *text, uint32_t data_size, const void *data,
                                           std::list<std::wstring> *attachments)
{
    // The store exists from Init until late in Uninit. Outside that span the event is dropped
    // without a message, so callers need no check of their own.
    if (m_pEventStore)
        m_pEventStore->AddEvent(source, object, code, subcode, result, flags, title, text, data_size, data,
                                attachments);
}

void CEnterpriseManagerAgentImpl::StoreEvent(CFileEvent *event, EventOrigin origin)
{
    if (m_pEventStore)
        m_pEventStore->StoreEvent(event, origin);
}

void CEnterpriseManagerAgentImpl::OnPolicyReceivedEvent(const wchar_t *source, const wchar_t *object)
{
    AddEvent(source, object, EVENT_POLICY, EVENT_POLICY_RECEIVED, EVENT_RESULT_NONE, EVENT_FLAG_KEEP_FIRST,
             L"Policy agent received", L"Policy was received by agent", 0, nullptr,
             nullptr);
}

void CEnterpriseManagerAgentImpl::OnLoadedPolicyEvent(CBasePolicy *policy)
{
    AddEvent(CEnterpriseManagerAgentApp::GetID(), FolderName(policy).c_str(), EVENT_POLICY, EVENT_POLICY_LOADED,
             EVENT_RESULT_NONE, EVENT_FLAG_KEEP_FIRST, L"Policy loaded",
             L"Policy was loaded by agent", 0, nullptr, nullptr);
}

// The unnamed reference is left untouched, so whatever the runner put in it stands.
void CEnterpriseManagerAgentImpl::OnExpiredPolicyEvent(CBasePolicy *policy, bool &)
{
    AddEvent(CEnterpriseManagerAgentApp::GetID(), FolderName(policy).c_str(), EVENT_POLICY, EVENT_POLICY_EXPIRED,
             EVENT_RESULT_NONE, EVENT_FLAG_KEEP_FIRST, L"Policy expired",
             L"Policy has expired in agent", 0, nullptr, nullptr);
}

void CEnterpriseManagerAgentImpl::OnUnloadedPolicyEvent(CBasePolicy *policy)
{
    AddEvent(CEnterpriseManagerAgentApp::GetID(), FolderName(policy).c_str(), EVENT_POLICY, EVENT_POLICY_UNLOADED,
             EVENT_RESULT_NONE, EVENT_FLAG_KEEP_FIRST, L"Policy unloaded",
             L"Policy was unloaded by agent", 0, nullptr, nullptr);
}

// The PRODUCTS lock covers just the look-up of the list file and is released before AddEvent, so
// the store's locks are not taken under it. Without a list file the event still goes out, with no
// attachment. SendEvents calls this at the start of each upload.
void CEnterpriseManagerAgentImpl::SendProductsEvent()
{
    std::list<std::wstring> files;
    {
        CNamedLock products(&m_hProducts, false, L"PRODUCTS");
        // The list goes with the event when there is one.
        const wchar_t *path = CProdInstConf::GetFilePath(true);
        if (path != nullptr && *path != L'\0' && PathExists(path))
            files.push_back(path);
    }
    AddEvent(CEnterpriseManagerAgentApp::GetID(), nullptr, EVENT_PRODUCTS, EVENT_PRODUCTS_CHANGED, EVENT_RESULT_NONE,
             EVENT_FLAG_REPLACE, L"Installed Vantrel Products",
             L"One or more VT products were (un)installed...", 0, nullptr, &files);
}

// A null or empty guid changes the title to "Unknown product started" and is still passed on as
// the source.
void CEnterpriseManagerAgentImpl::OnProductStarted(const wchar_t *guid)
{
    bool known = guid != nullptr && *guid != L'\0';
    AddEvent(guid, nullptr, EVENT_PRODUCT_RUN, EVENT_PRODUCT_STARTED, EVENT_RESULT_NONE, EVENT_FLAG_REPLACE, known ? L"Product started" : L"Unknown product started",
             L"Product started", 0, nullptr, nullptr);
}

// The flag separates an orderly stop from a crash and sets both title and subcode. A null guid
// with stopped false gives "Unknown product crashed" and EVENT_PRODUCT_CRASHED.
void CEnterpriseManagerAgentImpl::OnProductStopped(const wchar_t *guid, bool stopped)
{
    bool known = guid != nullptr && *guid != L'\0';
    const wchar_t *title = stopped ? (known ? L"Product stopped" : L"Unknown product stopped")
                                   : (known ? L"Product crashed" : L"Unknown product crashed");
    AddEvent(guid, nullptr, EVENT_PRODUCT_RUN, stopped ? EVENT_PRODUCT_STOPPED : EVENT_PRODUCT_CRASHED, EVENT_RESULT_NONE,
             EVENT_FLAG_REPLACE, title, title, 0, nullptr, nullptr);
}

// Holds at most one path, the ".xml" file that the search reports for the policy's folder. A null
// policy or a folder without such a file gives an empty list.
std::list<std::wstring> CEnterpriseManagerAgentImpl::PolicyFileList(CBasePolicy *policy)
{
    std::list<std::wstring> list;
    std::wstring path;
    if (policy != nullptr && FindFileWithSuffix(path, policy->folder.c_str(), L".xml") != nullptr)
        list.push_back(path);
    return list;
}

// True means copied and set to mode 0640: the owner may write, the group may read, others have no
// access. The steps run left to right and stop at the first failure, so false can also mean that
// the copy exists but its mode was not set.
bool CEnterpriseManagerAgentImpl::StoreReceivedFile(const wchar_t *source, const wchar_t *target)
{
    std::string narrow;
    return target != nullptr && CopyPath(source, target) && NarrowAgentPath(narrow, target) &&
           chmod(narrow.c_str(), 0640) == 0;
}

// ---------------------------------------------------------------------------
// The concrete agent's product hooks

void CEnterpriseManagerAgent::OnProductDownloaded(const wchar_t *server_key, const wchar_t *guid, int)
{
    CNamedLock products(&m_hProducts, true, L"PRODUCTS");
    // With true as its second argument the lock may come back without being held, hence the test.
    // An installed product is ignored here, as OnProductChanged deals with those.
    if (!products.Locked() || guid == nullptr || CProdInstConf::IsInstalled(guid))
        return;
    std::wstring file = FindInstallFile(server_key, guid, nullptr);
    if (!file.empty()) {
        // The guid and its file are set together under the lock, so they match. There is one slot:
        // a later download replaces an earlier one.
        m_szDownloadedGuid = guid;
        m_szDownloadedInstallFile = file;
    }
}

void CEnterpriseManagerAgent::OnProductChanged(const wchar_t *server_key, const wchar_t *guid, int)
{
    CNamedLock products(&m_hProducts, true, L"PRODUCTS");
    if (!products.Locked() || guid == nullptr)
        return;
    // An empty guid and "__agent__" both stand for the agent and become its real id. The agent
    // passes without the installed check; any other product has to be installed to go further.
    std::wstring product = guid;
    if (product.empty() || wcscasecmp(guid, L"__agent__") == 0)
        product = CEnterpriseManagerAgentApp::GetID();
    if (wcscasecmp(product.c_str(), CEnterpriseManagerAgentApp::GetID()) != 0 &&
        !CProdInstConf::IsInstalled(product.c_str()))
        return;
    std::wstring file = FindInstallFile(server_key, product.c_str(), nullptr);
    if (!file.empty()) {
        // Stores the resolved id and not the guid passed in, so "__agent__" does not end up in the
        // member.
        m_szChangedGuid = product;
        m_szChangedInstallFile = file;
    }
}
