// The event store of a benchmark round: the data paths pointed into a fresh
// folder and a store with the engine's locks, as the agent builds it.
#pragma once

#include "agent/data/data_folders.h"
#include "agent/data/event_store.h"
#include "agent-framework/config/file_ut.h"

#include <pthread.h>

#include <cwchar>
#include <memory>
#include <string>

struct BenchEventStore {
    explicit BenchEventStore(const std::string &root)
    {
        CFileUt::SetBasePath(std::wstring(root.begin(), root.end()).c_str());
        wcscpy(CFileUt::m_szDataRelPath, L"/var/vtem/agentdata/");
        CFileUt::MakeDirectoryTree(CAgentDataFolders::EventDir(L"localhost").c_str(), false);
        EventStoreSettings s;
        s.events = &events;
        s.events_cache = &cache;
        s.boolean = &boolean;
        s.send_events_due = &due;
        s.agent_id = L"aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
        s.hardware_id = L"00000000-0000-0000-0000-0a0b0c0d0e0f";
        s.server_key = L"localhost";
        store = std::make_unique<CEventStore>(s);
    }

    pthread_mutex_t events = PTHREAD_MUTEX_INITIALIZER;
    pthread_mutex_t cache = PTHREAD_MUTEX_INITIALIZER;
    pthread_mutex_t boolean = PTHREAD_MUTEX_INITIALIZER;
    bool due = false;
    std::unique_ptr<CEventStore> store;
};
