// The update settings model of the upra plug-in: what it reads from the
// registry and how it prints it. The keys belong to the update daemon, which
// has its own defaults for them; the console shows an absent log level as
// "error" and an absent check interval as 0.
#include "console-plugins/upra/upra.h"

#include "console-plugins/common/console_words.h"
#include "core/base/ownership.h"
#include "core/registry/xreg_owners.h"
#include "core/registry/regfmt.h"
#include "core/registry/settings_file.h"

#include <vtux/errors.h>
#include <vtux/gettext.h>
#include <vtux/xreg.h>

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <climits>

namespace {

constexpr size_t kKeySize = 512;
// The formats in config_load() spell out these two paths again; a change here must be made there
// as well.
constexpr const char *kLocationsKey = "/VTUX/UpraDaemon/UpdateLocations";
constexpr const char *kServersKey = "/VTUX/UpraDaemon/UpdateServers";

// The whole value, or the fallback.
std::string read_text(const char *fallback, const char *format, const char *a = "", const char *b = "")
{
    char key[kKeySize];
    char *value = nullptr;
    int32_t length = 0;
    regfmt_dup_or(key, sizeof key, fallback, &value, &length, format, a, b);
    // The text is built from the returned length and not up to the first zero byte. The buffer
    // belongs to this function and is freed once copied; a null value gives empty text.
    std::string out = value != nullptr ? std::string(value, static_cast<size_t>(length)) : std::string();
    free(value);
    return out;
}

// The boolean word of the key (a word parse_bool rejects counts as false).
int32_t read_flag(const char *fallback, const char *format, const char *a = "", const char *b = "")
{
    char key[kKeySize], value[200];
    regfmt_get_or(key, sizeof key, fallback, value, sizeof value, format, a, b);
    int32_t flag = 0;
    // The flag is set to 0 again on failure so that the result does not depend on what parse_bool
    // left in it.
    if (parse_bool(value, &flag) != VT_OK)
        flag = 0;
    return flag;
}

// The leading decimal number of the key's value (0 without one).
long long read_number(const char *fallback, const char *format)
{
    char key[kKeySize], value[200];
    regfmt_get_or(key, sizeof key, fallback, value, sizeof value, format, "", "");
    // Text without a leading number gives 0, which for the two time stamps means unknown.
    return strtoll(value, nullptr, 10);
}

// Enumerates the sub-keys of the open list, calling each(name). Returns 0,
// or the registry code that ended the walk.
template <class Each>
int walk(const vt::xreg_enum_ptr &handle, Each each)
{
    int rc;
    char name[100];
    // The comma expression clears the buffer before each read, so no rest of a longer earlier name
    // can remain. With two entries the reads give 0, 0 and XREG_ENOMORE: each runs twice and the
    // walk returns 0.
    while (memset(name, 0, sizeof name), (rc = XRegEnumRead2(LOCAL_MACHINE, handle.get(), name, sizeof name)) == 0)
        each(name);
    return rc == XREG_ENOMORE ? 0 : rc;
}

const char *yes_no(int32_t flag)
{
    return flag ? VT_("yes") : VT_("no");
}

const char *or_not_set(const std::string &text)
{
    // The pointer may lead into the argument, so it is good only while that string lives;
    // config_dump() uses it within one print call.
    return text.empty() ? VT_("not set") : text.c_str();
}

const char *set_or_not(const std::string &secret)
{
    return secret.empty() ? VT_("not set") : VT_("set");
}

std::string when(uint32_t seconds)
{
    // Without this test an absent time stamp, read as 0, would be shown as a date in 1970.
    if (seconds == 0)
        return VT_("unknown");
    char text[100];
    return console_local_time(static_cast<time_t>(seconds), text, sizeof text);
}

} // namespace

std::unique_ptr<upra_config> config_load()
{
    // The nothrow form turns a failed allocation into null, the result callers already test for.
    std::unique_ptr<upra_config> m(new (std::nothrow) upra_config);
    if (!m)
        return nullptr;
    m->proxy_enabled = read_flag("no", "/VTUX/Proxy/Enabled%s%s");
    m->proxy_host = read_text("", "/VTUX/Proxy/Host%s%s");
    m->proxy_user = read_text("", "/VTUX/Proxy/User%s%s");
    m->proxy_password = read_text("", "/VTUX/Proxy/Password%s%s");
    m->proxy_domain = read_text("", "/VTUX/Proxy/Userdomain%s%s");
    m->user_agent = read_text("", "/VTUX/UserAgent%s%s");
    vt::xreg_enum_ptr locations, servers;
    // Remembers which list was being opened, so the message below names the right key: it moves on
    // to the servers only after the locations have opened.
    const char *list = kLocationsKey;
    int rc = XRegEnumOpen2(LOCAL_MACHINE, list, vt::out(locations));
    if (rc == 0) {
        list = kServersKey;
        rc = XRegEnumOpen2(LOCAL_MACHINE, list, vt::out(servers));
    }
    if (rc != 0) {
        console_error("%s", XRegErrString(rc));
        // Every command needs both lists: name the one that is missing.
        if (rc == XREG_ENOKEY)
            console_error("%s", vt::missing_key_text("vtsafe upra", list).c_str());
        return nullptr;
    }
    m->log_level = read_text("error", "/VTUX/UpraDaemon/LogLevel%s%s");
    long long interval = read_number("0", "/VTUX/UpraDaemon/CheckSecs%s%s");
    // Clamped before the cast, which would otherwise wrap: 5000000000 becomes 2147483647 and not
    // 705032704.
    m->check_interval = static_cast<int32_t>(interval < INT_MIN ? INT_MIN : interval > INT_MAX ? INT_MAX : interval);
    m->last_check = static_cast<uint32_t>(read_number("0", "/VTUX/UpraDaemon/LastCheck%s%s"));
    m->last_update = static_cast<uint32_t>(read_number("0", "/VTUX/UpraDaemon/LastUpdate%s%s"));
    // The name lives in the buffer of walk() and is overwritten by the next read, so the entry
    // takes its own copy.
    rc = walk(locations, [&](const char *name) {
        upra_location loc;
        loc.name = name;
        loc.path = read_text("", "/VTUX/UpraDaemon/UpdateLocations/%s%s", name);
        // The second slot brings its own slash. For an entry "main" the path is read from
        // ".../UpdateLocations/main" and the flag from
        // ".../UpdateLocations/main/AllowInsecureUpdate".
        loc.allow_insecure = read_flag("0", "/VTUX/UpraDaemon/UpdateLocations/%s%s", name, "/AllowInsecureUpdate");
        m->locations.push_back(std::move(loc));
    });
    // Runs even if the first walk failed; its code is kept apart so that the first error is the
    // one reported.
    int rc_servers = walk(servers, [&](const char *name) {
        const char *base = "/VTUX/UpraDaemon/UpdateServers/%s%s";
        upra_server srv;
        srv.name = name;
        srv.host = read_text("", base, name, "/Host");
        srv.override_enabled = read_flag("0", base, name, "/ProxyOverride/Enabled");
        srv.override_host = read_text("", base, name, "/ProxyOverride/Host");
        srv.override_user = read_text("", base, name, "/ProxyOverride/User");
        srv.override_password = read_text("", base, name, "/ProxyOverride/Password");
        srv.override_domain = read_text("", base, name, "/ProxyOverride/UserDomain");
        m->servers.push_back(std::move(srv));
    });
    if (rc == 0)
        rc = rc_servers;
    // A walk that broke off has left a partial list. Returning null drops it, so no command takes
    // a shortened list for the whole, for instance when counting entries before a delete.
    if (rc != 0) {
        console_error("%s", XRegErrString(rc));
        return nullptr;
    }
    return m;
}

void config_dump(const upra_config &m, int flags)
{
    // With the update block printed, the two lists belong under its heading and move in by 3. The
    // full dump puts entry names at column 6 and their details at 9; "upra locations" alone puts
    // them at 3 and 6.
    const int in = (flags & UPRA_DUMP_UPDATE) ? 3 : 0;
    if (flags & UPRA_DUMP_USER_AGENT) {
        console_print(" ");
        console_print("User agent: %s", m.user_agent.empty() ? "(not set)" : m.user_agent.c_str());
    }
    if (flags & UPRA_DUMP_PROXY) {
        console_print(" ");
        console_print("Global proxy settings:");
        console_print(VT_("   Enabled  : %s"), yes_no(m.proxy_enabled));
        console_print(VT_("   Host     : %s"), or_not_set(m.proxy_host));
        console_print(VT_("   User     : %s"), or_not_set(m.proxy_user));
        // Passwords go through set_or_not() and not or_not_set(), which would print the stored
        // form.
        console_print(VT_("   Password : %s"), set_or_not(m.proxy_password));
        console_print(VT_("   Domain   : %s"), or_not_set(m.proxy_domain));
    }
    if (flags & UPRA_DUMP_UPDATE) {
        console_print(" ");
        console_print("Vantrel Upra! Update settings:");
        console_print(VT_("   Last check      : %s"), when(m.last_check).c_str());
        console_print(VT_("   Last update     : %s"), when(m.last_update).c_str());
        console_print(VT_("   Log level       : %s"), m.log_level.c_str());
        console_print(VT_("   Update interval : %d"), m.check_interval);
    }
    if (flags & UPRA_DUMP_LOCATIONS) {
        console_print(" ");
        // "%*s" with an empty string prints as many spaces as the width says, none for 0.
        console_print(VT_("%*sUpdate locations:"), in, "");
        for (const upra_location &l : m.locations) {
            console_print("%*s%s", in + 3, "", l.name.c_str());
            console_print(VT_("%*sPath                    : %s"), in + 6, "", l.path.c_str());
            console_print(VT_("%*sAllows insecure updates : %s"), in + 6, "", yes_no(l.allow_insecure));
        }
    }
    if (flags & UPRA_DUMP_SERVERS) {
        console_print(" ");
        console_print(VT_("%*sUpdate servers:"), in, "");
        for (const upra_server &s : m.servers) {
            console_print("%*s%s", in + 3, "", s.name.c_str());
            console_print(VT_("%*sHost           : %s"), in + 6, "", s.host.c_str());
            console_print(VT_("%*sProxy override : %s"), in + 6, "", yes_no(s.override_enabled));
            // Override details are printed even when the override is off, three columns further in
            // than the server's own lines.
            console_print(VT_("%*sHost        : %s"), in + 9, "", or_not_set(s.override_host));
            console_print(VT_("%*sUser        : %s"), in + 9, "", or_not_set(s.override_user));
            console_print(VT_("%*sPassword    : %s"), in + 9, "", set_or_not(s.override_password));
            console_print(VT_("%*sDomain      : %s"), in + 9, "", or_not_set(s.override_domain));
        }
    }
    // Outside all the conditions, so the closing line comes whatever the flags are.
    console_print(" ");
}

upra_server *config_srv(upra_config &m, const char *name)
{
    // The pointer returned leads into the model's vector, so it is valid only until that vector
    // changes or the model is freed.
    for (upra_server &s : m.servers)
        if (s.name == name)
            return &s;
    return nullptr;
}

upra_location *config_loc(upra_config &m, const char *name)
{
    for (upra_location &l : m.locations)
        if (l.name == name)
            return &l;
    return nullptr;
}

upra_server *config_srv_any_case(upra_config &m, const char *name)
{
    // For the checks before an add: "default" finds "Default" here, while config_srv() would
    // return null.
    for (upra_server &s : m.servers)
        if (strcasecmp(s.name.c_str(), name) == 0)
            return &s;
    return nullptr;
}

upra_location *config_loc_any_case(upra_config &m, const char *name)
{
    for (upra_location &l : m.locations)
        if (strcasecmp(l.name.c_str(), name) == 0)
            return &l;
    return nullptr;
}
