// The event senders: what each event type of emevent_send becomes on the
// agent link, and the small documents that carry error, warning and
// information texts.
#include "management-client/events/event_sender.h"
#include "core/base/utf8.h"
#include "core/text/install_path.h"

#include <agentfw/portability.h>
#include <vtux/errors.h>
#include <vtux/install.h>
#include <vtux/util.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <new>

namespace {

// Bytes of an escaped message text in an event document.
constexpr size_t kEscapedTextBytes = 4096;
// Characters of the text in the data of an update event.
constexpr size_t kUpdateTextChars = 1023;
// The document events and the status event carry both flags; spam and virus events carry only the
// zip flag, update and dashboard events only the replace flag.
constexpr uint32_t kFlagsZipReplace = EVENT_FLAG_ZIP | EVENT_FLAG_REPLACE;
// What a document event's message counts in the queue's bound before it is
// built: its fixed items and two attachment paths.
constexpr size_t kDocumentEventBytes = 1024;

// At 41 characters this title is longer than kEventTitleChars, so the queue cuts it to 32 and the
// event carries "Linux/FreeBSD/OpenSolaris dashbo".
const wchar_t kDashboardTitle[] = L"Linux/FreeBSD/OpenSolaris dashboard event";
const wchar_t kDashboardText[] = L"XML containing a Linux/FreeBSD/OpenSolaris dashboard event";

// The pointers must refer to storage that outlives the call, such as these literals:
// SendDocumentEvent captures them and the worker reads them later.
struct DocumentType {
    const char *kind_name;
    uint32_t code;
    const wchar_t *title;
    const wchar_t *text;
};

// Indexed by the event type minus EMEVENT_ERROR, so the rows must stay in the order of the
// constants: EMEVENT_ERROR takes row 0, and the row two further on serves EMEVENT_INFO.
const DocumentType kDocumentTypes[] = {
    {"error", EVENT_ERROR_REPORT, L"Linux/FreeBSD error event", L"XML+XSL containing a Linux/FreeBSD error event"},
    {"warning", EVENT_WARNING_REPORT, L"Linux/FreeBSD warning event", L"XML+XSL containing a Linux/FreeBSD warning event"},
    {"info", EVENT_INFO_REPORT, L"Linux/FreeBSD info event", L"XML+XSL containing a Linux/FreeBSD info event"},
};

// The process's name, which the spool file and the attachment folders of
// its senders carry.
std::string ProgramName()
{
    // The name has to be the same from one run to the next, or the next start looks for its spool
    // under another path.
    const char *name = program_invocation_short_name;
    return name != nullptr && *name != '\0' ? name : "program";
}

// Widens a multibyte text (null: empty); false when it is not valid in the
// process's locale.
bool Widen(const char *text, std::wstring &out, size_t max_chars)
{
    // Cleared first, so a failed conversion leaves an empty text and not the caller's old one.
    out.clear();
    if (text == nullptr || *text == '\0')
        return true;
    size_t n = strlen(text);
    // A multibyte text of n bytes widens to at most n characters, and one more place holds the
    // terminator: "abc" gets 4.
    std::vector<wchar_t> wide(n + 1);
    // Empty input has already returned, so a zero here is taken as a text that cannot be
    // converted.
    if (MultiToWide(wide.data(), static_cast<int>(wide.size()), text) == 0)
        return false;
    out.assign(wide.data());
    if (out.size() > max_chars)
        out.resize(max_chars);
    return true;
}

// "/var/log/a.xml" gives "a.xml", a name without a slash comes back whole, and a path ending in a
// slash gives an empty name.
std::string BaseName(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

// Only sets the queue up; no worker runs until Start is called on the finished object, as
// emevent_create does.
CEventBase::CEventBase(const wchar_t *product, const char *edition, const std::string &install_dir)
    : CAgentEvSchedL(product, EventQueueSettingsFor(install_dir, ProgramName(), edition),
                     AgentLinkKey(install_dir.c_str()), vtuid(nullptr, 0))
{
}

CEventBase::~CEventBase()
{
    // Stops the worker while this object's members and its CreateAgentEv still exist: queued
    // builds hold a pointer to the object and run on that thread up to the end.
    Stop();
}

std::string CEventBase::EventDocument(const char *kind_name, const char *message)
{
    // Log texts reach the documents as their senders wrote them.
    const std::string text = vt_xml_safe_text(message != nullptr ? message : "");
    // A long message is cut between characters, never inside an entity or
    // a UTF-8 sequence, so that the document stays well-formed.
    std::string escaped;
    // Room for one character at a time: up to four bytes of UTF-8, or an entity such as the six
    // bytes of an escaped quote, with the terminator.
    char piece[16];
    const auto *bytes = reinterpret_cast<const unsigned char *>(text.c_str());
    for (size_t at = 0; at < text.size();) {
        uint32_t cp = 0;
        int decoded = vt_utf8_decode(bytes + at, &cp); // well-formed after vt_xml_safe_text
        // Steps by at least one byte whatever the decoder returns, so the loop always ends.
        size_t length = decoded > 0 ? static_cast<size_t>(decoded) : 1;
        std::string character = text.substr(at, length);
        vtescape_xml(character.c_str(), piece, sizeof piece);
        // The escaped text stays at 4095 bytes or fewer. With 4091 bytes collected, a plain letter
        // still fits, but a five-byte entity would reach 4096 and ends the text there.
        if (escaped.size() + strlen(piece) >= kEscapedTextBytes)
            break;
        escaped += piece;
        at += length;
    }
    // The href is relative and must equal the stylesheet name that SendDocumentEvent writes beside
    // the document, for example vtem-error-event.xsl.
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n") +
           "<?xml-stylesheet type=\"text/xsl\" href=\"vtem-" + kind_name + "-event.xsl\"?>\n" + "<event>\n" +
           "\t<message>" + escaped + "</message>\n" + "</event>\n";
}

// The template matches the event element and its message child, so it has to change together with
// the layout EventDocument produces.
std::string CEventBase::EventStylesheet(const char *kind_name)
{
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n") +
           "<xsl:stylesheet xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\" version=\"1.0\">\n" +
           "<xsl:template match=\"/event\">\n" + "\t<html>\n" + "\t\t<body>\n" + "\t\t\t<center><b>" + kind_name +
           "</b><br/><xsl:value-of select=\"message\"/></center>\n" + "\t\t</body>\n" + "\t</html>\n" +
           "</xsl:template>\n" + "</xsl:stylesheet>\n";
}

// Always returns 0, because the documents are not written yet when it returns; a build that fails
// later shows only in the log and the loss count.
uint32_t CEventBase::SendDocumentEvent(const char *kind_name, uint32_t code, const wchar_t *title,
                                       const wchar_t *text, const char *message)
{
    // The worker reads the text after this call has returned, when the caller's buffer may be
    // gone, so the build owns a copy. Null becomes an empty message.
    std::string copy = message != nullptr ? message : "";
    // A message of 200 bytes counts as 1224 in the queue's byte bound until the event is built.
    const size_t estimate = kDocumentEventBytes + copy.size();
    // The folder and its documents are made by the queue's worker: the
    // caller may be a thread that a log line waits on.
    AddUnbuiltEvent(
        [this, kind_name, code, title, text, copy = std::move(copy)](AgentLinkEvent &event, std::string &out) {
            // Until Release the folder belongs to this object, so each early return below also
            // removes whatever was already written into it.
            CEventFolder folder(Settings());
            std::string name = std::string("vtem-") + kind_name + "-event";
            if (!folder.Made() || !folder.WriteFile(name + ".xml", EventDocument(kind_name, copy.c_str())) ||
                !folder.WriteFile(name + ".xsl", EventStylesheet(kind_name))) {
                EventLog("management event %u/0 not sent: its documents cannot be written", code);
                return false;
            }
            std::wstring xsl, xml;
            if (!Widen(folder.PathOf(name + ".xsl").c_str(), xsl, kAgentLinkTextChars) ||
                !Widen(folder.PathOf(name + ".xml").c_str(), xml, kAgentLinkTextChars)) {
                EventLog("management event %u/0 not sent: its folder's name is not valid in the locale", code);
                return false;
            }
            event.object = Product();
            event.code = code;
            event.flags = kFlagsZipReplace;
            event.title = title;
            event.text = text;
            // Stylesheet first, then the document, the same order as the status event uses.
            event.attachments = {xsl, xml};
            // Comes last: the paths above are taken while the object still holds the folder, and
            // nothing after this can fail.
            out = folder.Release();
            return true;
        },
        estimate);
    return 0;
}

// Copies the attachments on the calling thread before it returns, unlike SendDocumentEvent, so it
// waits on files but the caller may change or delete the originals afterwards. One attachment that
// cannot be taken gives up the whole event.
uint32_t CEventBase::SendFilesEvent(const std::wstring &object, uint32_t code, uint32_t subcode, int32_t result,
                                    uint32_t flags, const wchar_t *title, const wchar_t *text,
                                    const std::vector<std::string> &files, std::vector<unsigned char> data)
{
    AgentLinkEvent event;
    event.object = object;
    event.code = code;
    event.subcode = subcode;
    event.result = result;
    event.flags = flags;
    event.title = title;
    event.text = text;
    event.data = std::move(data);
    if (files.empty())
        return AddEvent(std::move(event), std::string());
    CEventFolder folder(Settings());
    for (const std::string &file : files) {
        std::wstring path;
        std::string name = BaseName(file);
        // An empty path, which emevent_send passes in place of null, names no regular file, so
        // AddFile refuses it and the call ends in VT_EUNKNOWN.
        if (!folder.Made() || !folder.AddFile(file, name) ||
            !Widen(folder.PathOf(name).c_str(), path, kAgentLinkTextChars)) {
            EventLog("management event %u/%u not sent: the attachment %s cannot be taken", code, subcode,
                     file.c_str());
            return VT_EUNKNOWN;
        }
        event.attachments.push_back(std::move(path));
    }
    // The queue owns the folder from here on even if it refuses the event, so nothing is cleaned
    // up after a failure.
    return AddEvent(std::move(event), folder.Release());
}

// The edition string becomes part of the spool and folder names: a program called scand would
// spool to var/vtem/spool/scand.vtmvn below the installation.
CEventMail::CEventMail(const std::string &install_dir) : CEventBase(vt::kMailEditionGuid, "vtmvn", install_dir)
{
}

CEventFile::CEventFile(const std::string &install_dir) : CEventBase(vt::kSambaEditionGuid, "vtsamba", install_dir)
{
}

// ---------------------------------------------------------------------------

extern "C" emevent_t *emevent_create(int kind)
{
    if (kind != EMEVENT_KIND_MAIL && kind != EMEVENT_KIND_SAMBA)
        return nullptr;
    auto *handle = new (std::nothrow) emevent_t{nullptr, kind};
    if (handle == nullptr)
        return nullptr;
    std::string install = vt::install_path();
    try {
        if (kind == EMEVENT_KIND_MAIL)
            handle->sender = new CEventMail(install);
        else
            handle->sender = new CEventFile(install);
    } catch (const std::bad_alloc &) {
        // A constructor that throws has its storage freed by the new expression, so only the
        // handle is left to delete.
        delete handle;
        return nullptr;
    }
    // The worker starts once the sender is complete.
    if (!handle->sender->Start()) {
        delete handle->sender;
        delete handle;
        return nullptr;
    }
    return handle;
}

// The arguments after the type are unchecked and must match it exactly. Error, warning and info
// take one text; spam and virus one path; status the XML path and then the XSL path; the update
// types an int and then a text; the dashboard types one int. A null pointer must still be passed
// as a const char pointer.
extern "C" uint32_t emevent_send(emevent_t *handle, int type, ...)
{
    if (handle == nullptr || handle->sender == nullptr)
        return 0xFFFFFFFFu;
    CEventBase &sender = *handle->sender;
    va_list args;
    va_start(args, type);
    // Stays the result for a type that no case handles.
    uint32_t rc = VT_EINVAL;
    // Cases leave by break, not return, and bad_alloc is caught here, so va_end is reached and the
    // exception does not cross into C callers.
    try {
        switch (type) {
        case EMEVENT_ERROR:
        case EMEVENT_WARNING:
        case EMEVENT_INFO: {
            const DocumentType &d = kDocumentTypes[type - EMEVENT_ERROR];
            rc = sender.SendDocumentEvent(d.kind_name, d.code, d.title, d.text, va_arg(args, const char *));
            break;
        }
        case EMEVENT_SPAM:
        case EMEVENT_VIRUS: {
            const char *path = va_arg(args, const char *);
            bool spam = type == EMEVENT_SPAM;
            rc = sender.SendFilesEvent(sender.Product(), spam ? EVENT_SPAM_REPORT : EVENT_VIRUS_REPORT, 0, 0, EVENT_FLAG_ZIP,
                                       spam ? L"Linux/FreeBSD spam event" : L"Linux/FreeBSD virus event",
                                       spam ? L"XML+XSL containing a Linux/FreeBSD spam event"
                                            : L"XML+XSL containing a Linux/FreeBSD virus event",
                                       {path != nullptr ? path : ""});
            break;
        }
        case EMEVENT_STATUS: {
            // Each argument is read in its own statement because the order in which a call
            // evaluates its arguments is unspecified; the two are then attached in reverse,
            // stylesheet first.
            const char *xml = va_arg(args, const char *);
            const char *xsl = va_arg(args, const char *);
            rc = sender.SendFilesEvent(std::wstring(), EVENT_PRODUCT_STATUS, 0, 0, kFlagsZipReplace, L"Linux/FreeBSD status event",
                                       L"XML+XSL containing a Linux/FreeBSD status event",
                                       {xsl != nullptr ? xsl : "", xml != nullptr ? xml : ""});
            break;
        }
        case EMEVENT_UPDATE_1:
        case EMEVENT_UPDATE_2: {
            int number = va_arg(args, int);
            std::wstring text;
            if (!Widen(va_arg(args, const char *), text, kUpdateTextChars)) {
                rc = VT_EUNKNOWN;
                break;
            }
            CBuffStore data;
            // The text goes in before the number, although the caller passes the number first;
            // this order is the layout of the event's data.
            if (!data.PutString(text.c_str()) || !data.PutInt(number)) {
                rc = VT_ENOMEM;
                break;
            }
            rc = sender.SendFilesEvent(sender.Product(), EVENT_UPDATE_RESULT, type == EMEVENT_UPDATE_1 ? 1 : 2, 0,
                                       EVENT_FLAG_REPLACE, L"Linux/FreeBSD/OpenSolaris update event",
                                       L"buffstore containing a Linux/FreeBSD/OpenSolaris update event", {},
                                       std::vector<unsigned char>(data.Data(), data.Data() + data.Length()));
            break;
        }
        case EMEVENT_DASH_UPDATE:
        case EMEVENT_DASH_ANTISPAM:
        case EMEVENT_DASH_CONTENTFILTER:
        case EMEVENT_DASH_VFS: {
            int raised = va_arg(args, int);
            // These defaults serve the antispam and content filter types, which set only the
            // subcode.
            uint32_t code = EVENT_DASHBOARD_MAIL, subcode = 0;
            if (type == EMEVENT_DASH_UPDATE) {
                // Only the update type depends on the handle's kind; the other three have a fixed
                // code whichever sender they go through.
                bool samba = handle->kind == EMEVENT_KIND_SAMBA;
                code = samba ? EVENT_DASHBOARD_SAMBA : EVENT_DASHBOARD_MAIL;
                subcode = samba ? EVENT_DASH_SAMBA_UPDATE : EVENT_DASH_MAIL_UPDATE;
            } else if (type == EMEVENT_DASH_ANTISPAM) {
                subcode = EVENT_DASH_MAIL_ANTISPAM;
            } else if (type == EMEVENT_DASH_CONTENTFILTER) {
                subcode = EVENT_DASH_MAIL_CONTENTFILTER;
            } else {
                code = EVENT_DASHBOARD_SAMBA;
                subcode = EVENT_DASH_SAMBA_VFS;
            }
            // The result is inverted: a nonzero argument is sent as 0, and zero is sent as 1.
            rc = sender.SendFilesEvent(sender.Product(), code, subcode, raised != 0 ? 0 : 1, EVENT_FLAG_REPLACE,
                                       kDashboardTitle, kDashboardText, {});
            break;
        }
        default:
            break;
        }
    } catch (const std::bad_alloc &) {
        rc = VT_ENOMEM;
    }
    va_end(args);
    return rc;
}

// Waits for the worker to end. The handle must not be in use on another thread, nor used again
// afterwards.
extern "C" void emevent_destroy(emevent_t *handle)
{
    if (handle == nullptr)
        return;
    delete handle->sender; // stops the queue: one last attempt, the rest to the spool
    delete handle;
}

// For C++ callers that choose the codes and texts themselves; files are copied before it returns,
// and allocation failure comes back as VT_ENOMEM.
uint32_t emevent_queue(emevent_t *handle, const std::wstring &object, uint32_t code, uint32_t subcode,
                       int32_t result, uint32_t flags, const wchar_t *title, const wchar_t *text,
                       const std::vector<std::string> &files)
{
    if (handle == nullptr || handle->sender == nullptr)
        return 0xFFFFFFFFu;
    try {
        return handle->sender->SendFilesEvent(object, code, subcode, result, flags, title, text, files);
    } catch (const std::bad_alloc &) {
        return VT_ENOMEM;
    }
}
