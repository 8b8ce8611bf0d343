// The submission server's replies: tokens separated by line ends, tabs,
// colons and blanks, keys beginning "VTS_". Either the status comes first
// ("VTS_Status", status, "VTS_Submission", answer), or the check reply
// first names what the server wants ("VTS_Param_<archive>" per virus-
// information item, "VTS_Param_data" for a crash report) and then gives the
// status "0" and the answer. Anything unexpected ends the submission.
#include "webservices/reports/submit.h"

#include "core/base/ownership.h"
#include "webservices/util/token_reader.h"


namespace {

// Reads the server's reply to the request just made and turns it into state for the next pass.
// ServiceProcess calls ReadReply, which deals with a leading status and hands the token it holds
// to CrashReply or VirusReply. These two move m_iPhase from check to perform, mark or count the
// wanted items and step through the crash reports. A token is passed on already read, with the
// reader standing behind it. Failures are reset in ServiceProcess, while a submission that ends
// well is reset where it ends.
const char kProcess[] = "virtual WSLibRet CWSSubmit::ServiceProcess()";
const char kSeparators[] = "\r\n\t: ";
const char kParam[] = "VTS_Param_";

// The next token; false when the reply has ended.
bool next(CWSTokenReader &reader, std::string &out)
{
    // The token is a malloc'ed string that this pointer frees on return, so it is copied into out;
    // at the end of the reply out keeps its old value.
    vt::malloc_ptr<char> token(reader.NextToken());
    if (!token)
        return false;
    out = token.get();
    return true;
}

} // namespace

WSLibRet CWSSubmit::ServiceProcess()
{
    WSLibRet ret = ReadReply();
    if (ret != WSLIB_OK)
        Reset();
    return ret;
}

WSLibRet CWSSubmit::ReadReply()
{
    CWSTokenReader reader;
    reader.Open(m_szReplyFile.c_str(), kSeparators);
    std::string token;
    if (!next(reader, token)) {
        Trace(kProcess, "File is Empty");
        return WSLIB_ECOMM;
    }
    bool status_seen = false;
    // Status-first shape: after "0" the token moves on to the next key, and status_seen keeps
    // Answer from expecting a second status line.
    if (token == "VTS_Status") {
        std::string status;
        if (!next(reader, status)) {
            Trace(kProcess, "Invalid Status Line");
            return WSSUBMIT_ESTATUSLINE;
        }
        if (status != "0") {
            Trace(kProcess, "Fatal Error");
            return StatusToResult(status);
        }
        if (!next(reader, token))
            return EndOfReply();
        status_seen = true;
    }
    return m_iKind == kCrashReports ? CrashReply(reader, token, status_seen)
                                    : VirusReply(reader, token, status_seen);
}

WSLibRet CWSSubmit::EndOfReply() const
{
    Trace(kProcess, "Unexpected End of File");
    return WSSUBMIT_EREPLY;
}

WSLibRet CWSSubmit::InvalidReply() const
{
    Trace(kProcess, "Invalid Response File");
    return WSSUBMIT_EREPLY;
}

// token goes in as the supposed "VTS_Status" key and comes out as the token after the status, so
// the caller can go on comparing at once.
WSLibRet CWSSubmit::StatusLine(CWSTokenReader &reader, std::string &token, WSLibRet bad, const char *bad_text) const
{
    if (token != "VTS_Status")
        return InvalidReply();
    std::string status;
    if (!next(reader, status))
        return EndOfReply();
    if (status != "0") {
        Trace(kProcess, "%s", bad_text);
        return bad;
    }
    return next(reader, token) ? WSLIB_OK : EndOfReply();
}

WSLibRet CWSSubmit::Answer(CWSTokenReader &reader, std::string &token, bool status_seen, WSLibRet bad,
                           const char *bad_text, std::string &answer) const
{
    if (!status_seen) {
        WSLibRet ret = StatusLine(reader, token, bad, bad_text);
        if (ret != WSLIB_OK)
            return ret;
    }
    if (token != "VTS_Submission")
        return InvalidReply();
    return next(reader, answer) ? WSLIB_OK : EndOfReply();
}

WSLibRet CWSSubmit::CrashReply(CWSTokenReader &reader, std::string token, bool status_seen)
{
    bool wanted = false;
    // Only a check reply without a leading status can set wanted; a "0" answer to a check without
    // it is refused below.
    if (!status_seen && m_iPhase == kCheck && token == "VTS_Param_data") {
        wanted = true;
        if (!next(reader, token))
            return EndOfReply();
    }
    std::string answer;
    WSLibRet ret = Answer(reader, token, status_seen, WSSUBMIT_ECRASHSTATUS, "Status Line Error", answer);
    if (ret != WSLIB_OK)
        return ret;
    // A check reply that names the data and then answers "1" contradicts itself; it matches no
    // branch and ends as an invalid reply.
    if (answer == "1" && (m_iPhase == kPerform || !wanted)) {
        // The server does not want this report.
        if (LastCrashItem()) {
            Reset();
            Trace(kProcess, "No file could be submitted: all exist on the server");
            return WSLIB_OK;
        }
        // A refusal in the perform phase has already used the item's second pass, so there only
        // the phase goes back.
        if (m_iPhase == kCheck)
            --m_iLoops; // its perform pass is dropped
        else
            m_iPhase = kCheck;
        ++m_uCurrentCrash;
        Trace(kProcess, "Maximum number of files reached for this Crash Report");
        return WSLIB_OK;
    }
    if (answer == "0" && m_iPhase == kCheck) {
        if (!wanted)
            return InvalidReply();
        // m_uCurrentCrash stays as it is, because the perform pass uploads this same report.
        ++m_iCrashSelected;
        m_iPhase = kPerform;
        if (LastCrashItem())
            Trace(kProcess, ": CrashReport - Successfully selected %d File(s) for Submission", m_iCrashSelected);
        else
            Trace(kProcess, ": CrashReport - Crash Report Ok");
        return WSLIB_OK;
    }
    // Only the perform phase gets here with "0", as the check phase returned above.
    if (answer == "0") {
        ++m_iSubmitted;
        if (!LastCrashItem()) {
            ++m_uCurrentCrash;
            m_iPhase = kCheck;
            Trace(kProcess, ": Crash Report - Submitted Crash Report");
        } else {
            // Reset clears the counters, so the number for the trace is saved first.
            int submitted = m_iSubmitted;
            Reset();
            Trace(kProcess, ": CrashReport - Successfully Submitted %d File(s)", submitted);
        }
        return WSLIB_OK;
    }
    return InvalidReply();
}

WSLibRet CWSSubmit::VirusReply(CWSTokenReader &reader, std::string token, bool status_seen)
{
    bool named = false;
    if (!status_seen && m_iPhase == kCheck) {
        m_iSelected = 0;
        // sizeof counts the closing zero, hence the minus one: "VTS_Param_VTQ_1" gives the archive
        // "VTQ_1", and a bare "VTS_Param_" gives an empty name, which is refused.
        while (token.compare(0, sizeof kParam - 1, kParam) == 0) {
            std::string archive = token.substr(sizeof kParam - 1);
            if (archive.empty()) {
                Trace(kProcess, "Invalid Status Line");
                return WSSUBMIT_ESTATUSLINE;
            }
            auto it = m_lstVirusInfo.begin();
            while (it != m_lstVirusInfo.end() && it->archive != archive)
                ++it;
            // One name that matches no archive fails the whole submission, even if earlier names
            // were found.
            if (it == m_lstVirusInfo.end()) {
                Trace(kProcess, "CWebService::CWSSubmit::ServiceProcess() Unknown Transaction ID: %s", archive.c_str());
                return WSSUBMIT_EUNKNOWNID;
            }
            it->accepted = true;
            ++m_iSelected;
            named = true;
            if (!next(reader, token))
                return EndOfReply();
        }
    }
    // In the perform phase the answer may also come alone.
    std::string answer;
    WSLibRet ret = Answer(reader, token, status_seen || m_iPhase != kCheck, WSSUBMIT_ESTATUSLINE,
                          "Invalid Status Line", answer);
    if (ret != WSLIB_OK)
        return ret;
    if (answer == "0" && m_iPhase == kCheck) {
        m_iPhase = kPerform;
        Trace(kProcess, ": VirusInfo - Successfully Selected %d File(s) for Submission", m_iSelected);
        return WSLIB_OK;
    }
    if (answer == "0") {
        // Saved before Reset clears it, for the trace line below.
        int selected = m_iSelected;
        Reset();
        Trace(kProcess, ": VirusInfo - Successfully Submitted %d File(s)", selected);
        return WSLIB_OK;
    }
    // Here "1" is taken only from a check that named no archive; in the perform phase it is an
    // invalid reply, unlike for crash reports.
    if (answer == "1" && m_iPhase == kCheck && !named) {
        Trace(kProcess, ": VirusInfo - No File can be submitted");
        return WSSUBMIT_ENOTHING;
    }
    return InvalidReply();
}
