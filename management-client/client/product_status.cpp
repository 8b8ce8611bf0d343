// The product status report: which daemons of the edition run and how much
// memory they use, and the edition's version, signatures and filters, as an
// XML document with its stylesheet sent as a status event.
#include "management-client/client/policy_data.h"
#include "management-client/client/vtem_client.h"
#include "management-client/events/event_queue.h"
#include "management-client/events/event_sender.h"
#include "core/daemon/pid_file.h"
#include "core/text/install_path.h"
#include "core/text/split.h"

#include <agentfw/portability.h>
#include <vtux/daemon.h>
#include <vtux/fileutil.h>
#include <vtux/util.h>
#include <vtux/version.h>
#include <vtux/xreg.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// The daemons in report order; "F" marks the Samba edition's, "M" the mail
// edition's.
const char kDaemonList[] =
    "vtregd;vtscand;vtlogd;vtmond;vtuprad;vtsnmpd;vtemagentd;vtemclientd;Fvtfiled;Mvtmaild;Mvtsmtpd;Mvtcourierd;"
    "Mvtmilterd";

// The format holds one "%s", which StatusDocument fills with the company name.
struct DisplayName {
    const char *daemon;
    const char *format;
};

// Keyed by the name without its edition letter. A daemon in the list above that has no row here
// would be reported with an empty name.
const DisplayName kDisplayNames[] = {
    {"vtregd", "%s Registry Daemon"},      {"vtscand", "%s Scan Daemon"},
    {"vtlogd", "%s Logger Daemon"},        {"vtmond", "%s Monitor Daemon"},
    {"vtuprad", "%s Upra! Daemon"},        {"vtsnmpd", "%s SNMP Daemon"},
    {"vtemagentd", "%s Management Agent"}, {"vtemclientd", "%s Management Client"},
    {"vtfiled", "%s File Daemon"},         {"vtmaild", "%s Mail Daemon"},
    {"vtsmtpd", "%s SMTP Agent"},          {"vtcourierd", "%s Courier Agent"},
    {"vtmilterd", "%s Milter Agent"},
};

std::string Escaped(const std::string &text)
{
    // The buffer is one byte longer than the size passed on and filled with zeros, so the text is
    // terminated even when the escaped form fills it.
    std::vector<char> out(4097, '\0');
    vtescape_xml(text.c_str(), out.data(), 4096);
    return out.data();
}

std::string Registry(const char *key)
{
    char value[255] = {};
    // A key that cannot be read gives an empty element in the report, not a failed one.
    if (XRegGetValue(LOCAL_MACHINE, key, value, sizeof value) != 0)
        value[0] = '\0';
    return value;
}

// The value goes in as it is, so a caller must escape what does not come from a constant.
std::string Child(const char *name, const std::string &value)
{
    return std::string("\t\t<") + name + ">" + value + "</" + name + ">\n";
}

} // namespace

std::string CVTEMClient::GetPidFileName(const char *daemon)
{
    char name[256];
    snprintf(name, sizeof name, "%s.pid", daemon);
    return daemon_sockpath2(name);
}

// Each edition has a base name of its own, so reports of both can lie in the same directory.
std::string CVTEMClient::StatusBase() const
{
    return vt::install_path() + (mail_ ? "/var/tmp/vtem-product-status-vtmvn" : "/var/tmp/vtem-product-status-vtsamba");
}

std::string CVTEMClient::StatusDocument() const
{
    std::string base = StatusBase();
    // The link to the stylesheet is the bare file name, for example
    // "vtem-product-status-vtmvn.xsl", so it works wherever the two files lie side by side.
    std::string stylesheet = base.substr(base.rfind('/') + 1) + ".xsl";
    std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<?xml-stylesheet type=\"text/xsl\" href=\"" +
                      stylesheet +
                      "\"?>\n"
                      "<ProductStatus app=\"Kestrion Unices Generic Client\">\n";
    char company[128];
    libversion_sprintf(company, sizeof company, "%c", &VTUX_VERSION.info);
    for (std::string name : vt::split_nonempty(kDaemonList, ';')) {
        name.resize(std::min<size_t>(name.size(), 31));
        // No daemon's own name starts with a capital, so the first letter tells the edition. The
        // mail edition skips "Fvtfiled" and keeps "Mvtmaild", giving 8 common and 4 own daemons;
        // the Samba edition reports 8 and 1.
        if ((name[0] == 'M' && !mail_) || (name[0] == 'F' && mail_))
            continue;
        // The letter must go before the name is used, since the pid file and the display name are
        // looked up by the plain name.
        if (name[0] == 'M' || name[0] == 'F')
            name.erase(0, 1);
        // The client answers for itself with its own process id and needs no pid file for that;
        // the others are found through theirs.
        pid_t pid = name == "vtemclientd" ? getpid()
                                          : vt::read_pid_file(GetPidFileName(name.c_str()).c_str(), vt::kCNumberStart);
        long kb = 0;
        char status[64] = "not running";
        // The text stays "not running" unless there is a process id and its memory use can be
        // read, so a pid file left behind by an ended process does not count as running.
        if (pid > 0 && vtget_rss(pid, &kb) == VT_OK)
            snprintf(status, sizeof status, "%d KB", static_cast<int>(kb));
        char display[256] = {};
        for (const DisplayName &d : kDisplayNames)
            if (name == d.daemon)
                snprintf(display, sizeof display, d.format, company);
        doc += "\t<daemon>\n\t\t<name>" + Escaped(display) + "</name>\n\t\t<status>" + Escaped(status) +
               "</status>\n\t</daemon>\n";
    }
    char version[8];
    libversion_sprintf(version, sizeof version, "%V.%v", &VTUX_VERSION.info);
    std::string guid;
    // The return value is not needed: a GUID that cannot be converted comes back empty and gives
    // an empty element.
    NarrowText(ProductGuid(), guid);
    doc += "\t<Enterprise>\n";
    doc += Child("ApplicationName", mail_ ? "Vantrel Mailvane" : "Vantrel Filevane");
    doc += Child("ApplicationVersion", Escaped(version));
    doc += Child("ApplicationGUID", Escaped(guid));
    doc += Child("LastUpdate", Escaped(Registry("/VTUX/UpraDaemon/LastUpdate")));
    // This status, "Shield" and the mail filters below are constants; nothing is measured for
    // them.
    doc += Child("LastUpdateStatus", "1");
    doc += Child("Shield", "1");
    if (mail_) {
        for (const char *filter : {"Antispam", "ContentFilteringStatus", "ContentFilteringConfig",
                                   "AttachmentFilteringStatus", "AttachmentFilteringConfig"})
            doc += Child(filter, "1");
    }
    doc += Child("SignaturesVersion", Escaped(Registry("/VTUX/ScanDaemon/SigVersion")));
    doc += Child("SignaturesNr", Escaped(Registry("/VTUX/ScanDaemon/SigCount")));
    doc += "\t</Enterprise>\n</ProductStatus>\n";
    return doc;
}

// One stylesheet serves both editions. It selects "daemon", "name" and "status" below
// ProductStatus, so these element names must change together with StatusDocument; the Enterprise
// block is not shown in its table.
std::string CVTEMClient::StatusStylesheet()
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">\n"
           "<xsl:template match=\"/ProductStatus\">\n"
           "<html>\n"
           "\t<body style=\"font-family: segoe ui, verdana, tahoma;\">\n"
           "\t\t<center>\n"
           "\t\t\t<table border=\"0\" cellspacing=\"0\">\n"
           "\t\t\t<tr align=\"left\" style=\"font-size: 12px;\"><td width=\"200px\"><b>Daemon</b></td>"
           "<td><b>Status</b></td></tr>\n"
           "\t\t\t<xsl:for-each select=\"daemon\">\n"
           "\t\t\t<tr align=\"left\" style=\"font-size: 12px;\"><td><xsl:value-of select=\"name\"/></td>"
           "<td><xsl:value-of select=\"status\"/></td></tr>\n"
           "\t\t\t</xsl:for-each>\n"
           "\t\t\t</table>\n"
           "\t\t</center>\n"
           "\t</body>\n"
           "</html>\n"
           "</xsl:template>\n"
           "</xsl:stylesheet>\n";
}

bool CVTEMClient::WriteProductStatus()
{
    // Without a sender nothing is written either, so no report is left lying about that was never
    // sent.
    if (sender_ == nullptr)
        return false;
    std::string base = StatusBase();
    std::string xml = base + ".xml", xsl = base + ".xsl";
    // Both files must be complete before the event is sent, because the sender is given their
    // paths and not their contents.
    if (!ReplaceFile(xml, StatusDocument()) || !ReplaceFile(xsl, StatusStylesheet()))
        return false;
    return emevent_send(sender_, EMEVENT_STATUS, xml.c_str(), xsl.c_str()) == 0;
}
