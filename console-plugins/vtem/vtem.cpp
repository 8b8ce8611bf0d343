// The vtem console plug-in: shows and sets the management server that the
// management agent connects to, writes the list of installed products that
// the agent reports, and switches the management integration on or off.
//
// Both agent files ("etc/vtemagentd.xml", "etc/products.xml") are read and
// written only through the agent's own document classes and their one
// writer, under the folder lock for the whole read-change-write, so that
// every value the agent keeps there (its identity, timers, language and
// debug sections) survives a change of the server. A file that does not
// parse is never written over.
#include "agent-framework/config/agent_config.h"
#include "agent-framework/config/product_list.h"
#include "console-plugins/common/console_print.h"
#include "core/product/editions.h"
#include "core/text/install_path.h"
#include "core/text/parse_number.h"

#include <agentfw/portability.h>

#include <vtux/errors.h>
#include <vtux/gettext.h>
#include <vtux/install.h>
#include <vtux/util.h>
#include <vtux/version.h>
#include <vtux/vtsafe_plugin.h>
#include <vtux/xreg.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>

namespace {

const char kEnabledKey[] = "/VTUX/Agents/Enterprise/EnterpriseAgentEnabled";

struct Edition {
    const char *program; // below the installation's "bin"
    const wchar_t *name;
    const wchar_t *guid;
    const char *product; // "%s Mailvane" with the company name
};
const Edition kEditions[] = {
    {"vtmaild", L"VTMVN", vt::kMailEditionGuid, "Mailvane"},
    {"vtfiled", L"VTSAMBA", vt::kSambaEditionGuid, "Filevane"},
};

std::wstring wide(const std::string &text)
{
    std::wstring out;
    Utf8ToWide(out, text.data(), text.size());
    return out;
}

std::string narrow(const std::wstring &text)
{
    std::string out;
    WideToUtf8(out, text.data(), text.size());
    return out;
}

enum class Read { ok, missing, failed };

// Parses one of the agent's files into its document. A missing file leaves
// the document's defaults; a file that cannot be read or does not parse is
// reported ("can not read '%s' (%s)", "parse error at line %d").
Read read_document(const std::string &path, CXMLData &document)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT)
            return Read::missing;
        console_error(VT_("can not read '%s' (%s)"), path.c_str(), strerror(errno));
        return Read::failed;
    }
    std::string text;
    char block[65536];
    ssize_t n;
    while ((n = read(fd, block, sizeof block)) != 0) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 || text.size() + size_t(n) > CXMLParser::kMaxDocumentSize) {
            int err = n < 0 ? errno : EFBIG;
            close(fd);
            console_error(VT_("can not read '%s' (%s)"), path.c_str(), strerror(err));
            return Read::failed;
        }
        text.append(block, size_t(n));
    }
    close(fd);
    document.ClearPath();
    if (!document.ParseText(text.data(), text.size(), true)) {
        console_error(VT_("parse error at line %d"), int(document.ErrorLine()));
        return Read::failed;
    }
    return Read::ok;
}

// Reports a failed write of one of the agent's files; returns `chown_result`
// when the owner could not be set, else VT_EUNKNOWN.
int write_failed(ConfigWriteStatus status, const std::string &path, int err, int chown_result)
{
    if (status == ConfigWriteStatus::kCannotChown) {
        console_error(VT_("failed to change the ownership of '%s' (%s)"), path.c_str(), strerror(err));
        return chown_result;
    }
    if ((err == EACCES || err == EPERM) && geteuid() != 0)
        console_error(VT_("only root may write '%s' (%s)"), path.c_str(), strerror(err));
    else
        console_error(VT_("failed to open '%s' (%s)"), path.c_str(), strerror(err));
    return static_cast<int>(VT_EUNKNOWN);
}

ConfigSaveOptions product_owner(const CConfigFolderLock &lock)
{
    ConfigSaveOptions options;
    options.held = lock.Locked() ? &lock : nullptr;
    options.owner = vtuid(nullptr, 0);
    options.group = vtgid(nullptr, 0);
    return options;
}

// "host = '%s:%s'" (or the status form) from the configuration as the
// agent reads it; the defaults when there is no file.
bool show_host(const char *format)
{
    CEnterpriseAgentConfiguration config;
    if (read_document(vt::install_path() + "/etc/vtemagentd.xml", config) == Read::failed)
        return false;
    console_print(format, narrow(config.ServerAddress).c_str(), std::to_string(config.ServerPort).c_str());
    return true;
}

// A port text: decimal digits only (at most 15), 1 to 65535.
bool port_ok(const std::string &text, int32_t *port)
{
    static constexpr vt::number_form kPortText{.max_digits = 15};
    return vt::parse_number(text, 1, 65535, port, kPortText);
}

// Shows the server, or sets it silently: the agent takes it at its next
// start, which `vtem enable` asks for.
int vtem_host(vtsafe_param_t *params, uint32_t count)
{
    const char *value = count > 0 ? static_cast<const char *>(params[0].value) : nullptr;
    if (value == nullptr)
        return show_host("host = '%s:%s'") ? 0 : static_cast<int>(VT_EUNKNOWN);

    std::string host = value, port_text;
    size_t colon = host.find(':');
    int32_t port = 7072;
    if (colon != std::string::npos) {
        port_text = host.substr(colon + 1);
        host.erase(colon);
        if (!port_text.empty() && !port_ok(port_text, &port)) {
            console_error("%s", VT_("invalid port number"));
            return static_cast<int>(VT_EINVAL);
        }
    }
    std::wstring whost = wide(host);
    if (host.size() > 511 || whost.empty() || !IsValidServerAddress(whost.c_str())) {
        console_error(VT_("invalid host name '%s'"), host.c_str());
        return static_cast<int>(VT_EINVAL);
    }

    std::string path = vt::install_path() + "/etc/vtemagentd.xml";
    std::wstring wpath = wide(path);
    CConfigFolderLock lock(wpath.c_str());
    CEnterpriseAgentConfiguration config;
    if (read_document(path, config) == Read::failed)
        return static_cast<int>(VT_EUNKNOWN);
    config.ServerAddress = whost;
    config.ServerPort = port;
    int err = 0;
    ConfigWriteStatus status = config.SaveTo(wpath.c_str(), product_owner(lock), true, &err);
    if (status != ConfigWriteStatus::kOk)
        return write_failed(status, path, err, static_cast<int>(VT_EINVAL));
    return 0;
}

int vtem_update(vtsafe_param_t *, uint32_t)
{
    std::string dir = vt::install_path();
    std::string path = dir + "/etc/products.xml";
    std::wstring wpath = wide(path);
    CConfigFolderLock lock(wpath.c_str());
    CProdInstConf products;
    if (read_document(path, products) == Read::failed)
        return static_cast<int>(VT_EUNKNOWN);

    const version_info &v = VTUX_VERSION.info;
    std::wstring version = std::to_wstring(v.major) + L"." + std::to_wstring(v.minor);
    bool present[2] = {};
    for (size_t i = 0; i < 2; ++i) {
        const Edition &e = kEditions[i];
        present[i] = access((dir + "/bin/" + e.program).c_str(), R_OK | X_OK) == 0;
        if (!present[i]) {
            products.Remove(e.guid);
            continue;
        }
        CProductEntry entry;
        entry.Name = e.name;
        entry.Guid = e.guid;
        entry.Version = version;
        entry.Description = wide(std::string(v.company) + " " + e.product);
        products.Add(entry);
    }
    int err = 0;
    ConfigWriteStatus status = products.SaveTo(wpath.c_str(), product_owner(lock), &err);
    if (status != ConfigWriteStatus::kOk)
        return write_failed(status, path, err, static_cast<int>(VT_EUNKNOWN));
    bool any = false;
    for (size_t i = 0; i < 2; ++i)
        if (present[i]) {
            console_print(VT_("Added product '%s %s'"), v.company, kEditions[i].product);
            any = true;
        }
    if (!any)
        console_print("%s", VT_("No installed product detected"));
    return 0;
}

// Reads the switch: 1 on, 0 off (also for a missing key, which `create`
// writes as "N" first), -1 after a reported registry failure.
int read_switch(bool create)
{
    char value[32] = {};
    int rc = XRegGetValue(LOCAL_MACHINE, kEnabledKey, value, sizeof value);
    if (rc == XREG_ENOKEY) {
        if (!create)
            return 0;
        rc = XRegSetValue(LOCAL_MACHINE, kEnabledKey, "N");
        if (rc == 0)
            return 0;
    }
    if (rc != 0) {
        console_error(VT_("Registry error: %s"), xreg_err_str(rc));
        return -1;
    }
    return strcasecmp(value, "y") == 0 ? 1 : 0;
}

int vtem_enable(vtsafe_param_t *params, uint32_t count)
{
    int on = read_switch(true);
    if (on < 0)
        return static_cast<int>(VT_EUNKNOWN);
    const char *value = count > 0 ? static_cast<const char *>(params[0].value) : nullptr;
    if (value == nullptr) {
        console_print("enable = '%s'", on ? "Y" : "N");
        return 0;
    }
    bool yes = strcmp(value, "y") == 0 || strcmp(value, "Y") == 0;
    bool no = strcmp(value, "n") == 0 || strcmp(value, "N") == 0;
    if (!yes && !no) {
        console_error(VT_("only values %s are allowed"), "`y', `Y', `n' and `N'");
        return static_cast<int>(VT_EINVAL);
    }
    if (yes && on) {
        console_print("%s", VT_("The enterprise management integration is already enabled"));
        return 0;
    }
    if (no && !on) {
        console_print("%s", VT_("The enterprise management integration is already disabled"));
        return 0;
    }
    // The list of products comes first: an integration switched on with a
    // list that could not be written would report nothing, so a list that
    // cannot be written leaves the switch as it was.
    if (yes) {
        int listed = vtem_update(nullptr, 0);
        if (listed != 0)
            return listed;
    }
    int rc = XRegSetValue(LOCAL_MACHINE, kEnabledKey, yes ? "Y" : "N");
    if (rc != 0) {
        console_error(VT_("Registry error: %s"), xreg_err_str(rc));
        console_print("%s", VT_("You must now restart the product"));
        return static_cast<int>(VT_EUNKNOWN);
    }
    console_print("%s", VT_("You must now restart the product"));
    return 0;
}

// Shows the switch and the server; fails when either cannot be read.
int vtem_status(vtsafe_param_t *, uint32_t)
{
    int on = read_switch(false);
    if (on < 0)
        return static_cast<int>(VT_EUNKNOWN);
    console_print("enable = '%s'", on ? "Y" : "N");
    return show_host("host   = '%s:%s'") ? 0 : static_cast<int>(VT_EUNKNOWN);
}

int vtem_init()
{
    return libxreg_init() == 0 ? 0 : static_cast<int>(VT_EUNKNOWN);
}

void vtem_uninit()
{
    libxreg_uninit();
}

const char kHostHelp[] =
    "Display the configured Enterprise Management Server host\n    ./vtsafe vtem ${bold}host${bold}\n\nSet the "
    "Enterprise Management Server host\n    ./vtsafe vtem ${bold}host${bold} <host>[:<port>]\n\nFor more information, "
    "please consult the vtsafe(8) man page\n";

vtsafe_param_t vtem_host_param[] = {
    {VTSAFE_PARAM_STRING, nullptr, 0, nullptr, "host[:<port>]", nullptr, nullptr, nullptr},
};
vtsafe_param_t vtem_enable_param[] = {
    {VTSAFE_PARAM_STRING, nullptr, 0, nullptr, "bool", nullptr, nullptr, nullptr},
};

vtsafe_command_t vtem_commands[] = {
    {"host", "host", nullptr, 0, vtem_host_param, 1, 0, vtem_host, kHostHelp, nullptr, nullptr},
    {"update", "update", nullptr, 0, nullptr, 0, 0, vtem_update,
     "Update the list of products managed via Enterprise Management\n\n    ./vtsafe vtem update\n\nFor more "
     "information, please consult the vtsafe(8) man page\n",
     nullptr, nullptr},
    {"enable", "enable", nullptr, 0, vtem_enable_param, 1, 0, vtem_enable,
     "Display the state of the Enterprise Management integration\n\n    ./vtsafe vtem ${bold}enable${normal}\n\n"
     "Enable/disable the Enterprise Management integration\n\n    ./vtsafe vtem ${bold}enable${normal} <y|n>\n\nFor "
     "more information, please consult the vtsafe(8) man page\n",
     nullptr, nullptr},
};

vtsafe_command_t vtem_default = {"status", "status",    nullptr,   0,       nullptr, 0,
                                 0,        vtem_status, kHostHelp, nullptr, nullptr};

} // namespace

VTSAFE_PLUGIN_INTERFACE = {
    "vtem",
    "re:(vtem|em)",
    "Vantrel",
    "Provides Enterprise Management Agent configuration functionality",
    {2, 2, 0, 0},
    VTSAFE_PLUGIN_INTERFACE_VERSION,
    vtem_init,
    vtem_uninit,
    vtem_commands,
    3,
    &vtem_default,
    "Provides Enterprise Management Agent configuration functionality\n\nUsage:\n${normal}    ./vtsafe vtem "
    "[command]\n\n${normal}    Commands:\n${normal}        1. ${bold}host${normal} [host[:<port>]]\n${normal}        "
    "2. ${bold}update${normal}\n${normal}        3. ${bold}enable${normal} [y|n]\n\nFor more information, please "
    "consult the vtsafe(8) man page\n",
    nullptr,
};
