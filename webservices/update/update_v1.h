// The update service of protocol 1 (service 6 of the web-services library):
// per location it fetches the index files, decides what is missing or
// outdated, downloads files whole or as binary patches, verifies each by MD5
// and installs them with backups and roll-back.
#pragma once

#include "webservices/update/update_records.h"
#include "webservices/wslib/web_service.h"

#include <vtux/wslib.h>

#include <list>
#include <memory>
#include <optional>
#include <string>

struct libsig_key;

class CWSUpdateV1 : public CWebService {
public:
    using LocationList = std::list<std::unique_ptr<vt_update::UpdLocation>>;

    // Update states; the trace lines print their names.
    enum State {
        kUnknown = 0,
        kVersionsId = 1,
        kVersionsSig = 2,
        kVersionsDat = 3,
        kNoUpdate = 4,
        kUpdate = 5,
        kInstall = 6,
        kPatchesDat = 7,
        kPatches = 8,
        kVersionsDatUp2Date = 9,
        kStatistics = 10,
        kRepositoryFallback = 11
    };

    static constexpr const char *kDefaultServer = "update.vantrel.com:80";
    static constexpr const char *kInstallListName = "VTUpdateV1.xml";
    // Largest "versions.id" and install list read.
    static constexpr long kMaxXmlSize = 1 << 20;

    explicit CWSUpdateV1(CWSLib *lib);
    ~CWSUpdateV1() override;

    WSLibRet ServiceSetOption(unsigned int option, const void *value) override;
    WSLibRet ServiceInit() override;
    WSLibRet ServiceProcess() override;
    WSLibRet Perform() override;
    WSLibRet SetNextState(WSLibRet iPerformRet);

    // Parts of a pass, reachable by tests.
    int ParseVersionsDatFile(FILE *file, vt_update::UpdLocation *loc);
    int LoadInstallList();
    int WriteInstallList();
    WSLibRet ServiceHandleInstall();
    const LocationList &Locations2Install() const { return m_Locations2Install; }
    int State() const { return m_iState; }

private:
    static void WSUpdateV1QueryHeader(const char *name, const char *value, void *self);
    static void WSUpdateV1Progress(size_t bytes, void *self);

    int Event(int kind, void *info, void *extra);
    int FileEvent(int kind, vt_update::UpdLocation *loc, vt_update::UpdFile *file, void *extra);
    int PatchEvent(int kind, vt_update::UpdLocation *loc, vt_update::UpdPatch *patch, void *extra);
    int LocationEvent(int kind, vt_update::UpdLocation *loc);
    vt_update::Layout CurrentLayout() const;
    std::string CacheDir() const;

    WSLibRet PrepareIndex(vt_update::UpdLocation *loc, const std::string &local, const char *name, bool with_id,
                          int event);
    WSLibRet ServiceInitUpdate();
    WSLibRet ServiceInitPatches();
    WSLibRet ServiceInitStatistics();
    WSLibRet ServiceProcessVersionsId(vt_update::UpdLocation *loc);
    int HandleVersionsId(const std::string &text, vt_update::UpdLocation *loc);
    WSLibRet ServiceProcessVersionsDat(vt_update::UpdLocation *loc);
    int VerifyVersionsDat(vt_update::UpdLocation *loc);
    WSLibRet ServiceProcessPatchesDat(vt_update::UpdLocation *loc);
    WSLibRet ServiceProcessUpdate();
    WSLibRet ServiceProcessPatches();
    int Decrypt(const unsigned char *signature, size_t length, char *out);
    void PromoteIndexFiles(vt_update::UpdLocation *loc);
    void MoveFront(LocationList &from, LocationList &to);
    vt_update::UpdFile *CurrentFile();
    vt_update::UpdPatch *CurrentPatch();

    std::string m_szServer = kDefaultServer;
    WSUpdateCallback m_lpfnCallback = nullptr;
    void *m_pCallbackArg = nullptr;
    LocationList m_Locations;
    LocationList m_Locations2Update;
    LocationList m_Locations2Install;
    int m_iVerifySignature = 0;
    int m_iVersionsIdStep = 0;
    int m_iCheckOnly = 0;
    int m_iInstallMode = 0;
    int m_iInstallListFile = 0;
    libsig_key *m_pKey = nullptr;
    std::optional<std::string> m_szSystemDir;
    std::optional<std::string> m_szKeyPath;
    int m_iState = kVersionsId;
    int m_iMirror = 0;
    int m_iInstallAtOnce = 0;
    int m_iUsePatches = 1;
    int m_iRepository = 0;
    int m_iBytesReceived = 0;
    int m_iContentLength = 0;
    int m_iContentLength2 = 0;
    int m_iResume = 0;
    int m_iServerHeaderSeen = 0;
    int m_iFirstDownloadPending = 0;
};
