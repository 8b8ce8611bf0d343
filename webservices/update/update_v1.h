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
#include <vector>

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
    // Decompresses the gzip data of in into out; 0 or -100 (traced).
    static int Gunzip(FILE *in, FILE *out);
    // Compresses in into gzip data on out; 0 or -100 (traced).
    static int Gzip(FILE *in, FILE *out);

    // Parts of a pass, reachable by tests.
    int ParseVersionsDatFile(FILE *file, vt_update::UpdLocation *loc);
    int LoadInstallList();
    int WriteInstallList();
    WSLibRet ServiceHandleInstall();
    const LocationList &Locations2Install() const { return m_Locations2Install; }
    int State() const { return m_iState; }

private:
    // Install state of one file while it is swapped in (the trace lines
    // print the number).
    enum InstallState {
        kInstallIdle = 0,        // nothing done yet, or done completely
        kInstallRemovingBak = 1, // removing the old ".bak"
        kInstallMovingOld = 2,   // moving the target to ".bak"
        kInstallMovingNew = 3    // moving the ".upd" to the target
    };
    struct InstallItem {
        vt_update::UpdLocation *loc;
        vt_update::UpdFile *file;
    };
    // Where a swap-in stopped: the file and its install state.
    struct InstallStop {
        int index = -1;
        InstallState state = kInstallIdle;
    };
    // Moves every file's target to ".bak" and its ".upd" into place; false
    // with *stop at the failing file.
    bool InstallSwapIn(const std::vector<InstallItem> &items, InstallStop &stop);
    // Moves every backup from ".bak" to ".bak2"; -1, or the index of the
    // file whose backup could not be moved.
    int InstallCommit(const std::vector<InstallItem> &items);
    // Puts the old content back, from stop down to the first file.
    void InstallRollBack(const std::vector<InstallItem> &items, const InstallStop &stop, int commit_stop);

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
    // Requests of the index files of the first checked location.
    WSLibRet ServiceInitVersionsId(vt_update::UpdLocation *loc);
    WSLibRet ServiceInitVersionsSig(vt_update::UpdLocation *loc);
    WSLibRet ServiceInitVersionsDat(vt_update::UpdLocation *loc);
    WSLibRet ServiceInitPatchesDat(vt_update::UpdLocation *loc);
    WSLibRet ServiceInitUpdate();
    WSLibRet ServiceInitPatches();
    WSLibRet ServiceInitStatistics();
    WSLibRet ServiceProcessVersionsId(vt_update::UpdLocation *loc);
    // Reads "versions.id" into the location: 0, or -1 to -11 (the fields
    // read before a failure keep their new values).
    int ParseVersionsIdFile(FILE *file, vt_update::UpdLocation *loc);
    // Handles a received "versions.id": 0, or the signature error.
    int HandleVersionsId(FILE *file, vt_update::UpdLocation *loc);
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
