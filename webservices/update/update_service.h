// The update machine both update protocols share: per location it fetches
// the index files, decides what is missing or outdated, downloads files
// whole or as binary patches (resuming stalled transfers), verifies each by
// MD5 and installs them in three phases (swap-in, commit, roll-back). A
// protocol supplies its options, its names (index files, files, requests),
// its index line and install list formats and its result codes; everything
// else runs here once for both.
//
// The server is not trusted to behave: every body is bounded by what its
// file may hold (an index file by WSUPD_INDEX_LIMIT, a listed file or patch
// by its listed size) and what a failed or stopped transfer wrote is
// removed; a request answered "202 Accepted" is asked a few times, a pause
// apart, never more; and a signed index older than the one the location
// holds is refused.
#pragma once

#include "webservices/update/update_records.h"
#include "webservices/wslib/web_service.h"

#include <vtux/wslib.h>

#include <cstdio>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct libsig_key;

class CWSUpdate : public CWebService {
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

    // The results and callback answers whose codes differ between protocols.
    struct Codes {
        WSLibRet index;     // the versions list is invalid
        WSLibRet signature; // signature mismatch or failure
        WSLibRet md5;       // a downloaded file or patch has the wrong MD5
        WSLibRet no_files;  // nothing to install
        WSLibRet install;   // the installation failed
        int skip_install;   // install callback answer: skip this file
        int skip_download;  // download callback answer: do not download
        WSLibRet older;     // the signed index is older than the installed one
    };

    // Largest "versions.id" and install list read.
    static constexpr long kMaxXmlSize = 1 << 20;
    // A server that answers "202 Accepted" (not ready yet) is asked the same
    // request at most this many times in a row, this long apart; then the
    // pass ends with the 202's result. A loop on a remote answer without a
    // count or a pause would let the server hold the caller for ever.
    static constexpr int k202Asks = 4;
    static constexpr int k202PauseMs = 5000;

    ~CWSUpdate() override;

    WSLibRet ServiceInit() override;
    WSLibRet ServiceProcess() override;
    WSLibRet Perform() override;
    // The transition function: 0 or the error that ends the pass.
    WSLibRet SetNextState(WSLibRet iPerformRet);
    // Decompresses the gzip data of in into out; 0 or -100 (traced). With a
    // limit of 0 or more, content that would pass it ends the unpack with
    // WSLIB_ETOOLARGE, what was written so far left in out.
    static int Gunzip(FILE *in, FILE *out, int64_t limit = -1);
    // Compresses in into gzip data on out; 0 or -100 (traced).
    static int Gzip(FILE *in, FILE *out);

    // Parts of a pass, reachable by tests.
    int ParseVersionsDatFile(FILE *file, vt_update::UpdLocation *loc);
    // Replaces m_Locations2Install by the install list file; -1 without the
    // install list option or the file, -3 not loadable, -4 no root element,
    // or the protocol's negative code (the list is then empty).
    int LoadInstallList();
    // Writes the install list (only with the install list option); 0 or -1.
    int WriteInstallList();
    WSLibRet ServiceHandleInstall();
    const LocationList &Locations2Install() const { return m_Locations2Install; }
    int State() const { return m_iState; }

protected:
    // name: the class name the trace lines begin with.
    CWSUpdate(CWSLib *lib, const char *name, const Codes &codes, const char *default_server);

    // Options both protocols have, under their protocol-1 numbers (600 to
    // 618 without 601, 607 and 611); -1001 for any other.
    WSLibRet SetSharedOption(unsigned int option, const void *value);

    // ---- what a protocol supplies ----
    // Remote path of the index file of a state (1, 2, 3 or 7) and the local
    // file that receives it; false when the location cannot be asked.
    virtual bool IndexRequest(int state, const vt_update::UpdLocation &loc, std::string &remote,
                              std::string &local) const = 0;
    // One line of the versions list: 1 skip it, 0 *rec made (names filled),
    // -1 the list is malformed.
    virtual int MakeListedFile(const std::string &line, vt_update::UpdLocation *loc,
                               std::unique_ptr<vt_update::UpdFile> &rec) = 0;
    // Results that count as "not found" on the server.
    virtual bool NotFound(WSLibRet r) const = 0;
    // After "versions.id" was read into the location (its id may be new).
    virtual void OnVersionsIdParsed(vt_update::UpdLocation *) {}
    // The install list's file name and text.
    virtual const char *InstallListName() const = 0;
    virtual std::string InstallListText() const = 0;
    // Builds m_Locations2Install from the text of the install list: 0, or
    // the code of what does not fit (-3 and -4 leave the list untouched).
    virtual int LoadInstallListText(const std::string &text) = 0;
    // Whether the "type" of "versions.id" may be honoured at all.
    virtual bool ReadsLocationType() const { return false; }
    // Whether a refused resume is traced.
    virtual bool TracesRefusedResume() const { return false; }

    // Writes one trace line beginning with the class name.
    void Trace(const char *format, ...) const __attribute__((format(printf, 2, 3)));
    std::string CacheDir() const;
    // Empties m_Locations2Install; records that keep describes hand their
    // index twins over to the records that replace them.
    template <typename Pred> void ClearInstallKeepingTwins(Pred keeps);
    // Reads a small file whole; false when it is larger than limit.
    static bool ReadSmallFile(FILE *f, long limit, std::string &out);

    const char *m_szName;
    Codes m_codes;
    std::string m_szServer;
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
    std::optional<std::string> m_szKeyPath;
    int m_iState = kVersionsId;
    int m_iMirror = 0;
    int m_iInstallAtOnce = 0;
    int m_iUsePatches = 1;
    int64_t m_iBytesReceived = 0;
    int64_t m_iContentLength = 0;
    int64_t m_iContentLength2 = 0;
    int m_iResume = 0;
    // 202 answers in a row to the request under way.
    int m_i202 = 0;
    int m_iServerHeaderSeen = 0;
    int m_iFirstDownloadPending = 0;

private:
    static void WSUpdateV1QueryHeader(const char *name, const char *value, void *self);
    static void WSUpdateProgress(size_t bytes, void *self);

    int Event(int kind, void *info, void *extra);
    int FileEvent(int kind, vt_update::UpdLocation *loc, vt_update::UpdFile *file, void *extra);
    int PatchEvent(int kind, vt_update::UpdLocation *loc, vt_update::UpdPatch *patch, void *extra);
    int LocationEvent(int kind, vt_update::UpdLocation *loc);

    // Requests of the index files of the first checked location.
    WSLibRet PrepareIndex(int state, vt_update::UpdLocation *loc, int event);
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
    // Handles a received "versions.id": 0, the signature error, or the older
    // code when its id is below the one the location holds.
    int HandleVersionsId(FILE *file, vt_update::UpdLocation *loc);
    // The id of the index the location holds (its installed "versions.id"),
    // or 0 when it holds none that reads.
    static int InstalledId(const vt_update::UpdLocation &loc);
    // Sends an event whose info names the location and its id; extra is the
    // event's fourth argument. The callback's answer.
    int IdEvent(int kind, vt_update::UpdLocation *loc, int extra);
    WSLibRet ServiceProcessVersionsDat(vt_update::UpdLocation *loc);
    // Checks the signature of the versions list at path: 0, -1 no signature
    // file, -2 decryption failed, -3 mismatch.
    int VerifyVersionsDat(vt_update::UpdLocation *loc, const std::string &list);
    WSLibRet ServiceProcessPatchesDat(vt_update::UpdLocation *loc);
    WSLibRet ServiceProcessUpdate();
    WSLibRet ServiceProcessPatches();
    // 1 with the decrypted text in out (1024 bytes), 0 on failure.
    int Decrypt(const unsigned char *signature, size_t length, char *out);
    void PromoteIndexFiles(vt_update::UpdLocation *loc);
    void MoveFront(LocationList &from, LocationList &to);
    vt_update::UpdFile *CurrentFile();
    vt_update::UpdPatch *CurrentPatch();
    // The most body bytes the request of the current state may bring: the
    // rest of the listed size of a file or patch, the rest of the index
    // bound for an index file or the statistics answer.
    int64_t BodyBound();
    // Deletes what the request of the current state wrote so far.
    void DropPartialDownload();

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
};

template <typename Pred> void CWSUpdate::ClearInstallKeepingTwins(Pred keeps)
{
    for (auto &loc : m_Locations2Install)
        if (keeps(*loc))
            loc->hand_over_twins();
    m_Locations2Install.clear();
}
