// The snmp console plug-in: twelve settings of the SNMP daemon, which runs
// outside this system and reads them from the registry. Each command word
// alone shows its setting; followed by a value it checks and stores it. The
// two passwords are stored as plain text (that daemon reads them so) but
// only shown as set or not set; the word "-" stands for one line of
// standard input, so that a password need not show in the process list.
// Nothing tells the SNMP daemon to reload.
#include "console-plugins/common/console_words.h"
#include "core/text/parse_number.h"

#include <vtux/errors.h>
#include <vtux/gettext.h>
#include <vtux/vtsafe_plugin.h>
#include <vtux/xreg.h>

#include <stdlib.h>
#include <string.h>

#include <initializer_list>
#include <string>

namespace {

// One setting: its key, the format that shows it, the words it accepts
// (none: any value) with the text naming them, and whether it is a secret.
struct Setting {
    const char *key;
    const char *shown_as;
    std::initializer_list<const char *> accepted;
    const char *accepted_text;
    bool secret;
};

const Setting kCommunity{"/VTUX/SNMP/Community", "Community: '%s'", {}, nullptr, false};
const Setting kSecName{"/VTUX/SNMP/SecurityName", "Security name: '%s'", {}, nullptr, false};
const Setting kSecLevel{"/VTUX/SNMP/SecurityLevel",
                        "Security level: '%s'",
                        {"noAuthNoPriv", "authNoPriv", "authPriv"},
                        "`noAuthNoPriv', `authNoPriv' or `authPriv'",
                        false};
const Setting kAuth{"/VTUX/SNMP/AuthProto", "Authentication protocol: '%s'", {"MD5", "SHA1"}, "`MD5' or `SHA1'", false};
const Setting kAuthPass{"/VTUX/SNMP/AuthProtoPass", "Authentication password: '%s'", {}, nullptr, true};
const Setting kPriv{"/VTUX/SNMP/SecurityPrivProto", "Privacy protocol: '%s'", {"DES", "AES"}, "`DES' or `AES'", false};
const Setting kPrivPass{"/VTUX/SNMP/SecurityPrivProtoPass", "Privacy password: '%s'", {}, nullptr, true};
const Setting kEngId{"/VTUX/SNMP/SecurityEngineID", "Engine ID: '%s'", {}, nullptr, false};
const Setting kCtxEngId{"/VTUX/SNMP/ContextEngineID", "Context Engine ID: '%s'", {}, nullptr, false};
const Setting kCtxName{"/VTUX/SNMP/ContextName", "Context name: '%s'", {}, nullptr, false};
const Setting kPort{"/VTUX/SnmpDaemon/Port", "Daemon port: '%s'", {}, "0 ... 65535", false};
const Setting kHost{"/VTUX/SnmpDaemon/Host", "Daemon host: '%s'", {}, nullptr, false};

char value_buffer[1024];

int registry_failure(int rc)
{
    console_error(VT_("Registry error: %s"), XRegErrString(rc));
    return static_cast<int>(VT_EFAULT);
}

// Prints the setting; a secret only as set or not set (an absent key is
// not set, not a failure).
int show(const Setting &s)
{
    memset(value_buffer, 0, sizeof value_buffer);
    int rc = XRegGetValue(LOCAL_MACHINE, s.key, value_buffer, sizeof value_buffer);
    if (s.secret && (rc == 0 || rc == XREG_ENOKEY)) {
        console_print(VT_(s.shown_as), rc == 0 && value_buffer[0] != '\0' ? VT_("set") : VT_("not set"));
        explicit_bzero(value_buffer, sizeof value_buffer);
        return 0;
    }
    if (rc != 0)
        return registry_failure(rc);
    console_print(VT_(s.shown_as), value_buffer);
    return 0;
}

// The port: a decimal number from 0 to 65535 as strtol reads it (blanks
// and one sign before it), stored as it is typed.
bool port_ok(const Setting &s, const char *value)
{
    long port = 0;
    if (vt::parse_number(value, 0L, 65535L, &port, vt::kCNumber))
        return true;
    // A number of any size is only out of range; anything else is no number.
    if (vt::is_number_text(value, strlen(value), vt::kCNumber))
        console_error(VT_("accepted values are: %s"), s.accepted_text);
    else
        console_error("%s", VT_("bad or no arguments"));
    return false;
}

int set(const Setting &s, const char *value)
{
    if (&s == &kPort) {
        if (!port_ok(s, value))
            return static_cast<int>(VT_EFAULT);
    } else if (s.accepted.size() > 0) {
        bool known = false;
        for (const char *word : s.accepted)
            known = known || strcmp(word, value) == 0;
        if (!known) {
            console_error(VT_("accepted values are: %s"), s.accepted_text);
            return static_cast<int>(VT_EFAULT);
        }
    }
    int rc = XRegSetValue(LOCAL_MACHINE, s.key, value);
    return rc != 0 ? registry_failure(rc) : 0;
}

int run(const Setting &s, vtsafe_param_t *params, uint32_t count)
{
    if (params == nullptr || count == 0)
        return static_cast<int>(VT_EFAULT);
    const char *value = console_param_text(params, count, 0);
    if (value == nullptr)
        return show(s);
    if (!s.secret)
        return set(s, value);
    std::string secret;
    if (!console_secret_word(value, secret))
        return static_cast<int>(VT_EFAULT);
    int rc = set(s, secret.c_str());
    console_wipe(secret);
    return rc;
}

int snmpcfg_init()
{
    int rc = XRegRealInit(LOCAL_MACHINE);
    return rc != 0 ? registry_failure(rc) : 0;
}

void snmpcfg_uninit()
{}

int snmpcfg_community(vtsafe_param_t *p, uint32_t n)
{
    return run(kCommunity, p, n);
}
int snmpcfg_secname(vtsafe_param_t *p, uint32_t n)
{
    return run(kSecName, p, n);
}
int snmpcfg_seclevel(vtsafe_param_t *p, uint32_t n)
{
    return run(kSecLevel, p, n);
}
int snmpcfg_auth(vtsafe_param_t *p, uint32_t n)
{
    return run(kAuth, p, n);
}
int snmpcfg_authpass(vtsafe_param_t *p, uint32_t n)
{
    return run(kAuthPass, p, n);
}
int snmpcfg_priv(vtsafe_param_t *p, uint32_t n)
{
    return run(kPriv, p, n);
}
int snmpcfg_privpass(vtsafe_param_t *p, uint32_t n)
{
    return run(kPrivPass, p, n);
}
int snmpcfg_engid(vtsafe_param_t *p, uint32_t n)
{
    return run(kEngId, p, n);
}
int snmpcfg_ctxengid(vtsafe_param_t *p, uint32_t n)
{
    return run(kCtxEngId, p, n);
}
int snmpcfg_ctxname(vtsafe_param_t *p, uint32_t n)
{
    return run(kCtxName, p, n);
}
int snmpcfg_port(vtsafe_param_t *p, uint32_t n)
{
    return run(kPort, p, n);
}
int snmpcfg_host(vtsafe_param_t *p, uint32_t n)
{
    return run(kHost, p, n);
}

#define SNMP_VALUE_PARAM                                                                                               \
    {                                                                                                                  \
        {                                                                                                              \
            VTSAFE_PARAM_STRING, nullptr, 0, nullptr, "value", nullptr, nullptr, nullptr                               \
        }                                                                                                              \
    }
vtsafe_param_t snmp_community_params[] = SNMP_VALUE_PARAM;
vtsafe_param_t snmp_secname_params[] = SNMP_VALUE_PARAM;
vtsafe_param_t snmp_seclevel_params[] = SNMP_VALUE_PARAM;
vtsafe_param_t snmp_auth_params[] = SNMP_VALUE_PARAM;
vtsafe_param_t snmp_authpass_params[] = SNMP_VALUE_PARAM;
vtsafe_param_t snmp_priv_params[] = SNMP_VALUE_PARAM;
vtsafe_param_t snmp_privpass_params[] = SNMP_VALUE_PARAM;
vtsafe_param_t snmp_engid_params[] = SNMP_VALUE_PARAM;
vtsafe_param_t snmp_ctxengid_params[] = SNMP_VALUE_PARAM;
vtsafe_param_t snmp_ctxname_params[] = SNMP_VALUE_PARAM;
vtsafe_param_t snmp_port_params[] = SNMP_VALUE_PARAM;
vtsafe_param_t snmp_host_params[] = SNMP_VALUE_PARAM;
#undef SNMP_VALUE_PARAM

#define SNMP_COMMAND(word)                                                                                             \
    {                                                                                                                  \
#word, #word, nullptr, 0, snmp_##word##_params, 1, 0, snmpcfg_##word, nullptr, nullptr, nullptr                \
    }
vtsafe_command_t commands[] = {
    SNMP_COMMAND(community), SNMP_COMMAND(secname), SNMP_COMMAND(seclevel), SNMP_COMMAND(auth),
    SNMP_COMMAND(authpass),  SNMP_COMMAND(priv),    SNMP_COMMAND(privpass), SNMP_COMMAND(engid),
    SNMP_COMMAND(ctxengid),  SNMP_COMMAND(ctxname), SNMP_COMMAND(port),     SNMP_COMMAND(host),
};
#undef SNMP_COMMAND

} // namespace

VTSAFE_PLUGIN_INTERFACE = {"snmp",
                           nullptr,
                           "Vantrel console team",
                           "Provides SNMP maintenance functionality",
                           {2, 2, 0, 0},
                           VTSAFE_PLUGIN_INTERFACE_VERSION,
                           snmpcfg_init,
                           snmpcfg_uninit,
                           commands,
                           sizeof commands / sizeof commands[0],
                           nullptr,
                           nullptr,
                           nullptr};
