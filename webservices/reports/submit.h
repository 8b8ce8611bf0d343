// The sample-submission service (service 10 of the web-services library):
// virus information or crash reports, each item's files zipped into an
// archive of its own in the cache folder, submitted in two steps per run: a
// "check" request tells the server what the client holds, the server answers
// which items it wants, and a "perform" request uploads those. Replies are
// read as "VTS_" tokens. Every end of a run resets the service, which
// removes the archives and the reply file unless the caller keeps them.
#pragma once

#include "webservices/wslib/web_service.h"

#include <cstdint>
#include <list>
#include <optional>
#include <string>

class CWSTokenReader;

class CWSSubmit : public CWebService {
public:
    static constexpr const char *kPath = "/submit/files/submit.php";
    // Keep flags (option 1005).
    static constexpr int kKeepReply = 1;
    static constexpr int kKeepArchives = 2;

    explicit CWSSubmit(CWSLib *lib);
    ~CWSSubmit() override;

    WSLibRet ServiceSetOption(unsigned int option, const void *value) override;
    WSLibRet ServiceInit() override;
    WSLibRet ServiceProcess() override;
    // The base loop; any failure resets the service.
    WSLibRet Perform() override;

private:
    enum Kind { kNone = 0, kVirusInfo = 1, kCrashReports = 2 };
    enum Phase { kCheck = 1, kPerform = 2 };

    // The files of one item, copied from the caller's record.
    struct _SubmitPaths {
        std::optional<std::string> path[WSSUBMIT_PATHS];
    };
    struct VirusInfo {
        std::string digest; // upper case
        uint32_t number = 0;
        std::string text;
        _SubmitPaths paths;
    };
    struct CrashReport {
        std::string code, address, application, product, component, version; // code and address upper case
        std::optional<std::string> email;
        _SubmitPaths paths;
    };
    // One submitted item: its archive, its record and whether the server
    // asked for it.
    template <typename Record> struct WSSubmitItem {
        std::string archive;
        Record record;
        bool accepted = false;
    };

    // Validates the caller's record into a copy of our own (never touching
    // the caller's texts); 0, -1001, or the path check's result.
    WSLibRet CheckVirusInfo(const WSSubmitVirusInfo &in, VirusInfo &out);
    WSLibRet CheckCrashReport(const WSSubmitCrashReport &in, CrashReport &out);
    // 0 when every given path can be examined; -1001 an empty path, -10018
    // one that cannot be examined, -10020 none given.
    WSLibRet CheckFileExistence(const _SubmitPaths &paths);
    // Picks a new archive name ("VTQ_..." or "VTC_...") and zips the paths
    // into it, under a name that did not exist before (never through a link);
    // 0, -10019 or -10018, and no archive is left behind on failure.
    WSLibRet CreateArchive(const _SubmitPaths &paths, const char *prefix, std::string &name);
    // Reply file, method, path, server and the "protocol" field of a request.
    WSLibRet SetPrimaryOptions();
    // The result of a server status other than "0".
    static WSLibRet StatusToResult(const std::string &status);
    // Ends a submission: archives and reply file removed unless kept, lists
    // and counters cleared, the protocol dropped. at_construction: nothing
    // of ours can be in the (still default) cache folder yet.
    void Reset(bool at_construction = false);

    // Reading the reply.
    WSLibRet ReadReply();
    WSLibRet CrashReply(CWSTokenReader &reader, std::string token, bool status_seen);
    WSLibRet VirusReply(CWSTokenReader &reader, std::string token, bool status_seen);
    // The status line of the second reply shape, at token: "VTS_Status" and
    // "0", then the next token; bad (traced as bad_text) for another status.
    WSLibRet StatusLine(CWSTokenReader &reader, std::string &token, WSLibRet bad, const char *bad_text) const;
    // The status line unless status_seen, then "VTS_Submission" and the
    // answer after it.
    WSLibRet Answer(CWSTokenReader &reader, std::string &token, bool status_seen, WSLibRet bad, const char *bad_text,
                    std::string &answer) const;
    // -10011 for a reply that ended early, or that holds something else.
    WSLibRet EndOfReply() const;
    WSLibRet InvalidReply() const;

    std::string ArchivePath(const std::string &name) const;
    std::string CacheFile(const char *name) const;
    bool LastCrashItem() const;
    void Trace(const char *where, const char *format, ...) const __attribute__((format(printf, 3, 4)));

    std::string m_szMethod = "POST";
    std::string m_szServer;
    std::string m_szPath = kPath;
    std::optional<std::string> m_szProtocol;
    std::string m_szPrefix;
    int m_iKind = kNone;
    size_t m_uCurrentCrash = 0;
    std::string m_szReplyFile;
    int m_iPhase = kCheck;
    int m_iKeep = 0;
    int m_iSelected = 0;
    int m_iCrashSelected = 0;
    int m_iSubmitted = 0;
    std::list<WSSubmitItem<VirusInfo>> m_lstVirusInfo;
    std::list<WSSubmitItem<CrashReport>> m_lstCrashReports;
};
