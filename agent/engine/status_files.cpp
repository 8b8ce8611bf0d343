// The agent's status report: "status.xml" (host, time, version, server),
// an empty host-information document "statusex.xml" and the stylesheet
// "status.xsl" with which the server's console shows both, written anew in
// the data folder's "stats" for every report, stored with event 301/1 and
// removed again. Values are escaped and never cut.
#include "agent/engine/agent_engine.h"
#include "agent/engine/host_identity.h"

#include <agentfw/portability.h>
#include <agentfw/xml_data.h>

#include <ctime>

// Turns the agent's settings and host name into a small XML document and passes it, with two fixed
// companion files, to the event store as attachments of one event. SendStatusEvent drives the run:
// it calls the three writers, stores the event and then deletes what they wrote. The writers share
// one contract: the path is filled on success and emptied on failure, which tells the sender what
// to attach and remove. The stylesheet selects values by element name, so fullcompname, timestamp
// and agentsettings/port must be spelled alike here and in WriteStatusFile.
const wchar_t kStatusStyleSheet[] =
    L"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    L"<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">\n"
    L"<xsl:template match=\"agentstatus\">\n"
    L"<table class=\"containerHeader\" dir=\"ltr\" style=\"width: 500px\" cellpadding=\"0\" cellspacing=\"0\">\n"
    L"<tr>\n"
    L"<td style=\"font-weight: bold; font-size: 12px; white-space: nowrap\">Agent status</td>\n"
    L"<td style=\"width: 100%; background-image: url(%/images/bases/grad.gif)\"></td>\n"
    L"</tr>\n"
    L"</table>\n"
    L"<div id=\"divAgStatus\" class=\"sidebarContent\">\n"
    L"<table style=\"width: 100%\" cellpadding=\"0\" cellspacing=\"0\">\n"
    L"<tr>\n"
    L"<td style=\"width: 35%\"><p style=\"font-size: 12px\">Computer Name: </p></td>\n"
    L"<td><p style=\"font-size: 12px\"><xsl:value-of select=\"fullcompname\"/></p></td>\n"
    L"</tr>\n"
    L"<tr>\n"
    L"<td style=\"width: 35%\"><p style=\"font-size: 12px\">Timestamp: </p></td>\n"
    L"<td><p style=\"font-size: 12px\"><xsl:value-of select=\"timestamp\"/></p></td>\n"
    L"</tr>\n"
    L"<tr>\n"
    L"<td style=\"width: 35%\"><p style=\"font-size: 12px\">Agent port: </p></td>\n"
    L"<td><p style=\"font-size: 12px\"><xsl:value-of select=\"agentsettings/port\"/></p></td>\n"
    L"</tr>\n"
    L"</table>\n"
    L"</div>\n"
    L"<br/>\n"
    L"</xsl:template>\n"
    L"<xsl:template match=\"wmistatus\">\n"
    L"<table class=\"containerHeader\" dir=\"ltr\" style=\"width: 100%\" cellpadding=\"0\" cellspacing=\"0\">\n"
    L"<tr>\n"
    L"<td style=\"font-weight: bold; font-size: 12px; white-space: nowrap\">WMI status</td>\n"
    L"<td style=\"width: 100%; background-image: url(../../images/base/grad.gif)\"></td>\n"
    L"</tr>\n"
    L"</table>\n"
    L"<div id=\"divWMIStatus\">\n"
    L"<table style=\"width: 100%\" cellpadding=\"0\" cellspacing=\"0\">\n"
    L"<tr>\n"
    L"<td style=\"width: 35%\"><p style=\"font-size: 12px\"><xsl:value-of select=\"cpuinfodescr\"/></p></td>\n"
    L"<td><p style=\"font-size: 12px\"><xsl:value-of select=\"cpuinfo\"/></p></td>\n"
    L"</tr>\n"
    L"<tr>\n"
    L"<td style=\"width: 35%\"><p style=\"font-size: 12px\"><xsl:value-of select=\"meminfodescr\"/></p></td>\n"
    L"<td><p style=\"font-size: 12px\"><xsl:value-of select=\"memory\"/></p></td>\n"
    L"</tr>\n"
    L"<tr>\n"
    L"<td style=\"width: 35%\"><p style=\"font-size: 12px\"><xsl:value-of select=\"osinfodescr\"/></p></td>\n"
    L"<td><p style=\"font-size: 12px\"><xsl:value-of select=\"osinfo\"/></p></td>\n"
    L"</tr>\n"
    L"</table>\n"
    L"</div>\n"
    L"</xsl:template>\n"
    L"<xsl:output method=\"html\"/>\n"
    L"</xsl:stylesheet>\n";

namespace {

// Writes `text` whole to the file (made or replaced); true when written.
bool WriteFile(const std::wstring &path, const std::wstring &text)
{
    CAtomicFile file;
    FILE *out = file.Open(path.c_str());
    // The chain stops at the first failure, so Commit is reached only after the file was opened
    // and the whole text was written.
    return out != nullptr && PutWideToFile(out, text.c_str()) == 0 && file.Commit();
}

// The path of a status file in the data folder's "stats", made first.
std::wstring StatusPath(const wchar_t *name)
{
    std::wstring dir;
    CFileUt::DataDirPath(dir, L"stats");
    CFileUt::MakeDirectory(dir.c_str());
    // The name is appended with no separator, so this relies on DataDirPath leaving a slash at the
    // end of the folder.
    return dir + name;
}

// Needed for text that may hold markup characters, such as the host name or server address; a bare
// & or < there would make the document malformed.
std::wstring Esc(const std::wstring &text)
{
    return XmlEscapedW(text.c_str(), false);
}

} // namespace

// Builds the document in memory first and writes it in one go, so a failure leaves one thing to
// report: false, with the path emptied.
bool CEnterpriseManagerAgent::WriteStatusFile(std::wstring &path)
{
    // Address, port and version all come from this one call, so the report describes a single
    // state of the settings.
    AgentSettings s = Settings();
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    char stamp[64] = {};
    asctime_r(&local, stamp);
    std::wstring timestamp;
    // asctime_r ends its text with a newline, which must stay out of the element: "Thu Jan  1
    // 00:00:00 1970\n" gives 24 characters. They are plain letters, digits, spaces and colons, so
    // the timestamp needs no escaping.
    for (const char *p = stamp; *p != '\0' && *p != '\n'; ++p)
        timestamp += static_cast<wchar_t>(static_cast<unsigned char>(*p));
    const std::wstring host = CEnterpriseManagerAgentApp::GetHostName();
    std::wstring text = L"<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<agentstatus version=\"1.0\">\n";
    text += L"\t<compname>" + Esc(host) + L"</compname>\n";
    text += L"\t<fullcompname>" + Esc(host) + L"</fullcompname>\n";
    text += L"\t<timestamp>" + timestamp + L"</timestamp>\n";
    text += L"\t<version>" + Esc(s.version) + L"</version>\n";
    text += L"\t<filesversion>1</filesversion>\n";
    text += L"\t<agentsettings>\n";
    text += L"\t\t<address>" + Esc(s.server_address) + L"</address>\n";
    text += L"\t\t<port>" + std::to_wstring(s.server_port) + L"</port>\n";
    text += L"\t\t<connectioninterval>0</connectioninterval>\n";
    text += L"\t</agentsettings>\n";
    text += L"\t<IPAddresses>xxx</IPAddresses>\n";
    text += L"</agentstatus>";
    path = StatusPath(L"status.xml");
    if (!WriteFile(path, text)) {
        // SendStatusEvent removes every path that is not empty, so a failed write must not leave a
        // name behind.
        path.clear();
        return false;
    }
    return true;
}

// The root element has no children, so the stylesheet's wmistatus template matches it and shows
// its heading above rows without values.
bool CEnterpriseManagerAgent::WriteStatusExFile(std::wstring &path)
{
    path = StatusPath(L"statusex.xml");
    if (!WriteFile(path, L"<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<wmistatus version=\"1.0\">\n</wmistatus>\n")) {
        path.clear();
        return false;
    }
    return true;
}

bool CEnterpriseManagerAgent::WriteStatusStyleFile(std::wstring &path)
{
    path = StatusPath(L"status.xsl");
    if (!WriteFile(path, kStatusStyleSheet)) {
        path.clear();
        return false;
    }
    return true;
}

// Only status.xml is essential: without it no event is stored, while a failure of either companion
// file just leaves that attachment out.
void CEnterpriseManagerAgent::SendStatusEvent()
{
    std::wstring status, extra, style;
    if (!WriteStatusFile(status))
        return;
    CFileEvent event(true);
    event.m_szSourceId = CEnterpriseManagerAgentApp::GetID();
    event.m_szTitle = L"Agent Status";
    event.m_uCode = EVENT_AGENT;
    event.m_uSubcode = EVENT_AGENT_STATUS;
    event.m_uFlags = EVENT_FLAG_REPLACE;
    event.m_Attachments.push_back(status);
    if (WriteStatusExFile(extra))
        event.m_Attachments.push_back(extra);
    if (WriteStatusStyleFile(style))
        event.m_Attachments.push_back(style);
    // The event carries paths, not contents, so the files must still exist during this call and
    // may be removed only after it returns.
    StoreEvent(&event, EventOrigin::kAgent);
    // An empty path marks a file that was not written; skipping it keeps RemovePath from being
    // called with an empty name.
    for (const std::wstring *path : {&status, &extra, &style})
        if (!path->empty())
            RemovePath(path->c_str());
}
