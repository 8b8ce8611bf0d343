// The configure group of the registry plug-in: who may use the registry
// service. The local users are read by the registry daemon when it starts
// (it admits them besides root, its own user and the product user and
// group); the TCP listener, its interfaces and the remote users are stored
// for components outside this system: the registry daemon never listens on
// TCP. Each command loads a small model of "/VTUX/Registry" and writes at
// most one key.
#include "console-plugins/common/console_words.h"
#include "core/base/ownership.h"
#include "core/registry/xreg_owners.h"
#include "core/registry/regfmt.h"
#include "console-plugins/registry/registry.h"
#include "core/text/parse_number.h"

#include <vtux/errors.h>
#include <vtux/gettext.h>
#include <vtux/xreg.h>

#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

struct registry_access_config {
    int32_t tcp_listen = 0;
    std::vector<std::string> interfaces;
    std::vector<std::string> local_users;
    std::vector<std::string> remote_users;
};
using Model = std::unique_ptr<registry_access_config>;

constexpr int kTcpListen = 0x01, kInterfaces = 0x02, kLocalUsers = 0x04, kRemoteUsers = 0x08;

// The names of the direct sub-keys of `key` (none when it is absent).
// Returns 0 or the registry failure.
int read_names(const char *key, std::vector<std::string> &names)
{
    vt::xreg_enum_ptr handle;
    int rc = XRegEnumOpen2(LOCAL_MACHINE, key, vt::out(handle));
    if (rc == XREG_ENOKEY)
        return 0;
    if (rc != 0)
        return rc;
    char name[256];
    while ((rc = XRegEnumRead2(LOCAL_MACHINE, handle.get(), name, sizeof name)) == 0)
        names.emplace_back(name);
    return rc == XREG_ENOMORE ? 0 : rc;
}

// The model, or null after "Error: " and the registry's text.
Model config_load()
{
    Model model(new (std::nothrow) registry_access_config);
    if (!model)
        return nullptr;
    char key[512], value[256];
    regfmt_get_or(key, sizeof key, "n", value, sizeof value, "%s", "/VTUX/Registry/TCPListen");
    if (parse_bool(value, &model->tcp_listen) != VT_OK)
        model->tcp_listen = 0;
    int rc = read_names("/VTUX/Registry/Interfaces", model->interfaces);
    if (rc == 0)
        rc = read_names("/VTUX/Registry/LocalUsers", model->local_users);
    if (rc == 0)
        rc = read_names("/VTUX/Registry/RemoteUsers", model->remote_users);
    if (rc != 0) {
        console_error("%s", XRegErrString(rc));
        return nullptr;
    }
    return model;
}

void print_list(const std::vector<std::string> &names, const char *heading, const char *none)
{
    if (names.empty()) {
        console_print("%s", none);
        return;
    }
    console_print("%s", heading);
    for (const std::string &n : names)
        console_print("   %s", n.c_str());
}

// Prints the selected blocks, each followed by a separator line.
void config_dump(const registry_access_config &m, int flags)
{
    console_print(" ");
    if (flags & kTcpListen) {
        console_print(VT_("Allow remote connections : %s"), m.tcp_listen ? VT_("yes") : VT_("no"));
        console_print(" ");
    }
    if (flags & kInterfaces) {
        print_list(m.interfaces, VT_("Bind interfaces:"), VT_("No bind interfaces defined"));
        console_print(" ");
    }
    if (flags & kLocalUsers) {
        print_list(m.local_users, VT_("Local users:"), VT_("No local users defined"));
        console_print(" ");
    }
    if (flags & kRemoteUsers) {
        print_list(m.remote_users, VT_("Remote users:"), VT_("No remote users defined"));
        console_print(" ");
    }
}

bool listed(const std::vector<std::string> &names, const char *name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Listed ignoring letter case, as the registry compares key names: adding
// such a name would overwrite the entry found.
bool listed_any_case(const std::vector<std::string> &names, const char *name)
{
    return std::any_of(names.begin(), names.end(),
                       [&](const std::string &n) { return strcasecmp(n.c_str(), name) == 0; });
}

// The model for a handler, after making sure the client is set up.
Model prepare()
{
    if (registry_init() != 0)
        return nullptr;
    return config_load();
}

int refuse(const char *message)
{
    console_error("%s", message);
    return static_cast<int>(VT_EFAULT);
}

int write_result(int rc)
{
    if (rc == 0)
        return 0;
    console_error("%s", XRegErrString(rc));
    return static_cast<int>(VT_EFAULT);
}

// True for a name the system resolves to a user, as the registry daemon
// reads it: all digits a user id, anything else a login name.
bool is_local_user(const char *name)
{
    if (name[strspn(name, "0123456789")] == '\0') {
        uint32_t id = 0; // (uid_t)-1 names nobody
        return vt::parse_number(name, 0u, 0xFFFFFFFEu, &id) && getpwuid(static_cast<uid_t>(id)) != nullptr;
    }
    return getpwnam(name) != nullptr;
}

int dump_only(int flags)
{
    Model m = prepare();
    if (!m)
        return static_cast<int>(VT_EFAULT);
    config_dump(*m, flags);
    return 0;
}

int registry_interfaces(vtsafe_param_t *, uint32_t)
{
    return dump_only(kInterfaces);
}
int registry_localusers(vtsafe_param_t *, uint32_t)
{
    return dump_only(kLocalUsers);
}
int registry_remoteusers(vtsafe_param_t *, uint32_t)
{
    return dump_only(kRemoteUsers);
}

// Adds `name` below `base` with the empty value, or removes it.
int add_name(vtsafe_param_t *params, uint32_t count, std::vector<std::string> registry_access_config::*list,
             const char *base, const char *present_message, bool users)
{
    Model m = prepare();
    if (!m)
        return static_cast<int>(VT_EFAULT);
    const char *name = console_param_text(params, count, 0);
    if (!console_check_component(name))
        return static_cast<int>(VT_EFAULT);
    if (listed_any_case((*m).*list, name))
        return refuse(present_message);
    if (users && !is_local_user(name)) {
        console_error(VT_("'%s' is not a user of this system"), name);
        return static_cast<int>(VT_EFAULT);
    }
    char key[512];
    return write_result(regfmt_set(key, sizeof key, "", "%s/%s", base, name));
}

int delete_name(vtsafe_param_t *params, uint32_t count, std::vector<std::string> registry_access_config::*list,
                const char *base, const char *absent_message)
{
    Model m = prepare();
    if (!m)
        return static_cast<int>(VT_EFAULT);
    const char *name = console_param_text(params, count, 0);
    if (!console_check_component(name))
        return static_cast<int>(VT_EFAULT);
    if (!listed((*m).*list, name))
        return refuse(absent_message);
    char key[512];
    return write_result(regfmt_delete(key, sizeof key, "%s/%s", base, name));
}

int registry_interfaces_add(vtsafe_param_t *p, uint32_t n)
{
    return add_name(p, n, &registry_access_config::interfaces, "/VTUX/Registry/Interfaces",
                    VT_("That interface has already been added"), false);
}

int registry_interfaces_delete(vtsafe_param_t *p, uint32_t n)
{
    return delete_name(p, n, &registry_access_config::interfaces, "/VTUX/Registry/Interfaces",
                       VT_("No such interface has been defined"));
}

int registry_localusers_add(vtsafe_param_t *p, uint32_t n)
{
    return add_name(p, n, &registry_access_config::local_users, "/VTUX/Registry/LocalUsers",
                    VT_("That user already exists"), true);
}

int registry_localusers_delete(vtsafe_param_t *p, uint32_t n)
{
    return delete_name(p, n, &registry_access_config::local_users, "/VTUX/Registry/LocalUsers",
                       VT_("No such user exists"));
}

int registry_remoteusers_delete(vtsafe_param_t *p, uint32_t n)
{
    return delete_name(p, n, &registry_access_config::remote_users, "/VTUX/Registry/RemoteUsers",
                       VT_("No such user exists"));
}

// Stores a remote user's password ("-": one line of standard input) in its
// encoded form; `adding` decides whether the user must be new or known.
int store_remote_user(vtsafe_param_t *params, uint32_t count, bool adding)
{
    Model m = prepare();
    if (!m)
        return static_cast<int>(VT_EFAULT);
    const char *name = console_param_text(params, count, 0);
    if (!console_check_component(name))
        return static_cast<int>(VT_EFAULT);
    if (adding && listed_any_case(m->remote_users, name))
        return refuse(VT_("That user already exists"));
    if (!adding && !listed(m->remote_users, name))
        return refuse(VT_("No such user exists"));
    std::string secret, encoded;
    if (!console_secret_word(console_param_text(params, count, 1), secret))
        return static_cast<int>(VT_EFAULT);
    if (secret.empty())
        return refuse(VT_("Cannot set empty passwords"));
    bool ok = console_encode_secret(secret, encoded);
    console_wipe(secret);
    if (!ok)
        return static_cast<int>(VT_EFAULT);
    char key[512];
    int rc = regfmt_set(key, sizeof key, encoded.c_str(), "/VTUX/Registry/RemoteUsers/%s", name);
    return write_result(rc);
}

int registry_remoteusers_add(vtsafe_param_t *p, uint32_t n)
{
    return store_remote_user(p, n, true);
}
int registry_remoteusers_password(vtsafe_param_t *p, uint32_t n)
{
    return store_remote_user(p, n, false);
}

// Shows or sets whether remote connections are allowed; switching it on
// needs a bind interface and a remote user first.
int registry_tcplisten(vtsafe_param_t *params, uint32_t count)
{
    Model m = prepare();
    if (!m)
        return static_cast<int>(VT_EFAULT);
    const char *word = console_param_text(params, count, 0);
    if (word == nullptr) {
        console_print("%s", m->tcp_listen ? VT_("yes") : VT_("no"));
        return 0;
    }
    int32_t on = 0;
    if (parse_bool(word, &on) != VT_OK)
        return refuse("Invalid value");
    if (on && m->interfaces.empty())
        return refuse(VT_("You must specify at least one bind interface before enabling TCP listen"));
    if (on && m->remote_users.empty())
        return refuse(VT_("You must add at least one remote user before enabling TCP listen"));
    char key[512];
    return write_result(regfmt_set(key, sizeof key, on ? "Y" : "N", "%s", "/VTUX/Registry/TCPListen"));
}

#define STR_PARAM(name)                                                                                                \
    {                                                                                                                  \
        VTSAFE_PARAM_STRING, nullptr, 1, nullptr, name, nullptr, nullptr, nullptr                                      \
    }
vtsafe_param_t name_param[] = {STR_PARAM("name")};
vtsafe_param_t name_pass_params[] = {STR_PARAM("name"), STR_PARAM("pass")};
vtsafe_param_t intf_param[] = {STR_PARAM("intf")};
#undef STR_PARAM
vtsafe_param_t tcplisten_param[] = {
    {VTSAFE_PARAM_STRING, "yes|no|y|n|true|false|0|1", 0, nullptr, "value", nullptr, nullptr, nullptr}};

vtsafe_command_t localusers_commands[] = {
    {"add", "add", nullptr, 0, name_param, 1, 0, registry_localusers_add, nullptr, nullptr, nullptr},
    {"delete", "delete", nullptr, 0, name_param, 1, 0, registry_localusers_delete, nullptr, nullptr, nullptr},
};
vtsafe_command_t remoteusers_commands[] = {
    {"add", "add", nullptr, 0, name_pass_params, 2, 0, registry_remoteusers_add, nullptr, nullptr, nullptr},
    {"delete", "delete", nullptr, 0, name_param, 1, 0, registry_remoteusers_delete, nullptr, nullptr, nullptr},
    {"password", "password", nullptr, 0, name_pass_params, 2, 0, registry_remoteusers_password, nullptr, nullptr,
     nullptr},
};
vtsafe_command_t interfaces_commands[] = {
    {"add", "add", nullptr, 0, intf_param, 1, 0, registry_interfaces_add, nullptr, nullptr, nullptr},
    {"delete", "delete", nullptr, 0, intf_param, 1, 0, registry_interfaces_delete, nullptr, nullptr, nullptr},
};

} // namespace

vtsafe_command_t registry_configure_commands[4] = {
    {"localusers", "localusers", localusers_commands, 2, nullptr, 0, 0, registry_localusers, nullptr, nullptr, nullptr},
    {"remoteusers", "remoteusers", remoteusers_commands, 3, nullptr, 0, 0, registry_remoteusers, nullptr, nullptr,
     nullptr},
    {"interfaces", "interfaces", interfaces_commands, 2, nullptr, 0, 0, registry_interfaces, nullptr, nullptr, nullptr},
    {"tcplisten", "tcplisten", nullptr, 0, tcplisten_param, 1, 0, registry_tcplisten, nullptr, nullptr, nullptr},
};

int registry_configure(vtsafe_param_t *, uint32_t)
{
    return dump_only(-1);
}
