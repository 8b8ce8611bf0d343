// The upra console plug-in: commands that show and change the update
// daemon's settings and the process-wide proxy, and that ask the update
// daemon to reload or to update at once. Changing a setting does not make
// the daemon reload; "upra refresh" does.
//
// Every setting command reloads the model after a successful write so that
// later commands of the same console run see the change. When such a reload
// fails the model is gone, and every later command of the process fails
// with a message instead of working on settings it no longer knows.
#include "console-plugins/upra/upra.h"

#include "console-plugins/common/console_words.h"
#include "core/registry/regfmt.h"
#include "core/settings/reload_keys.h"

#include <vtux/errors.h>
#include <vtux/gettext.h>
#include <vtux/vtsafe_plugin.h>
#include <vtux/xreg.h>

#include <stdlib.h>
#include <string.h>

#include <string>

namespace {

// Handlers return 0 or this one code, so the reason for a failure reaches the user only through
// the message printed before it.
constexpr int kEFault = static_cast<int>(VT_EFAULT);
constexpr size_t kKeySize = 512;
// Seconds, and both ends are allowed: five minutes up to one day.
constexpr int kMinInterval = 300, kMaxInterval = 86400;

// Sole owner of the settings. The pointers handed out by model(), named_server() and
// named_location() lead into this object, so they die as soon as reload() runs.
std::unique_ptr<upra_config> g_model;

// The model, or null after the message when an earlier reload failed.
upra_config *model()
{
    // Each handler asks here first and stops on null, which is what keeps a failed reload from
    // being followed by more writes.
    if (!g_model)
        console_error("%s", VT_("The update settings could not be loaded; no further command runs"));
    return g_model.get();
}

int reload()
{
    // The old model is given up before the load, so a failed load leaves null and not stale
    // settings. From here on no pointer or reference into the old model may be used.
    g_model.reset();
    g_model = config_load();
    return g_model ? 0 : kEFault;
}

// Prints the text and returns the failure code, so that a caller can leave with one return
// statement. The text goes through "%s" because a registry message could contain a percent sign.
int refuse(const char *message)
{
    console_error("%s", message);
    return kEFault;
}

// Stores the value and reloads the model; a failed write changes nothing.
int write_and_reload(const char *value, const char *format, const char *name = "")
{
    // Formats carry one "%s". For a list entry it takes the name; for a single key such as
    // "/VTUX/Proxy/Host%s" it takes the default empty name and adds nothing.
    char key[kKeySize];
    // The name often points into the model, as with srv->name.c_str(). That works because the key
    // is built and written here, before reload() frees the model; the name must not be read after
    // that.
    int rc = regfmt_set(key, sizeof key, value, format, name);
    if (rc != 0)
        return refuse(XRegErrString(rc));
    return reload();
}

// Unlike the setting commands this leaves the model alone: the key written is a signal to the
// daemon, not a setting shown by the console.
int write_signal(const char *path)
{
    int rc = XRegSetValue(LOCAL_MACHINE, path, "1");
    return rc != 0 ? refuse(XRegErrString(rc)) : 0;
}

// Stores the encoded form of the password word (empty: no password; "-":
// one line of standard input) and reloads.
int write_password(const char *word, const char *format, const char *name = "")
{
    std::string secret, encoded;
    if (!console_secret_word(word, secret))
        return kEFault;
    bool ok = console_encode_secret(secret, encoded);
    // The plain text is wiped before the result is tested, so the failure path does not leave it
    // in this string either.
    console_wipe(secret);
    if (!ok)
        return kEFault;
    // The result is kept in rc so that the encoded form can be wiped whether or not the write went
    // through. The name may already be dangling at that point and is not touched again.
    int rc = write_and_reload(encoded.c_str(), format, name);
    console_wipe(encoded);
    return rc;
}

// The show form of a yes/no setting, or its set form: a true word needs the
// host first; the word itself is stored.
int enabled_setting(const char *word, int32_t current, const std::string &host, const char *no_host,
                    const char *format, const char *name = "")
{
    // A null word means the parameter was left out, which selects the show form. Nothing is
    // written or reloaded then.
    if (word == nullptr) {
        console_print("%s", current ? VT_("yes") : VT_("no"));
        return 0;
    }
    int32_t on = 0;
    if (parse_bool(word, &on) != VT_OK)
        return refuse("Invalid value");
    // Only switching on needs a host. With an empty host "yes" is refused, while "no" passes, so a
    // proxy can be switched off in any state.
    if (on && host.empty())
        return refuse(no_host);
    // The word is not normalised: "y" is stored as "y", and read_flag() puts it through the same
    // parse_bool when the model is reloaded.
    return write_and_reload(word, format, name);
}

// The show form of a text setting, or its set form.
int text_setting(const char *word, const std::string &current, const char *format, const char *name = "")
{
    // Only null shows the value. An empty word is a new value like any other and is stored, which
    // is how a user or domain is cleared.
    if (word == nullptr) {
        console_print("%s", current.c_str());
        return 0;
    }
    // The reference to the current text may lead into the model and is invalid once this call has
    // reloaded it, so it is used only in the show branch above.
    return write_and_reload(word, format, name);
}

const char *param(vtsafe_param_t *params, uint32_t count, uint32_t i)
{
    return console_param_text(params, count, i);
}

// The server or location a command names: null (nothing to do) for one
// that does not exist; `invalid` is set for a name that cannot be a key.
upra_server *named_server(upra_config &m, const char *name, bool &invalid)
{
    // The two null results must stay apart: callers turn a bad name into a failure, but an unknown
    // name into 0 without output. The name is checked before the look-up because it becomes one
    // part of a registry path.
    invalid = !console_check_component(name);
    return invalid ? nullptr : config_srv(m, name);
}

upra_location *named_location(upra_config &m, const char *name, bool &invalid)
{
    invalid = !console_check_component(name);
    return invalid ? nullptr : config_loc(m, name);
}

int upra_init()
{
    // The registry is initialised before config_load(), which reads all its values from there.
    XRegRealInit(LOCAL_MACHINE);
    g_model = config_load();
    return g_model ? 0 : kEFault;
}

// Nothing to release by hand: the model goes with g_model's own destructor.
void upra_uninit() {}

int dump(int flags)
{
    upra_config *m = model();
    if (m == nullptr)
        return kEFault;
    config_dump(*m, flags);
    return 0;
}

// UPRA_DUMP_ALL is -1, so all bits are set, including the one for the update settings. The
// handlers below each pass a single bit without it, and config_dump then prints the location and
// server lists without the extra indent.
int upra_defcmd(vtsafe_param_t *, uint32_t) { return dump(UPRA_DUMP_ALL); }
int upra_locations(vtsafe_param_t *, uint32_t) { return dump(UPRA_DUMP_LOCATIONS); }
int upra_updateservers(vtsafe_param_t *, uint32_t) { return dump(UPRA_DUMP_SERVERS); }
int upra_globalproxy(vtsafe_param_t *, uint32_t) { return dump(UPRA_DUMP_PROXY); }

int upra_useragent(vtsafe_param_t *p, uint32_t n)
{
    upra_config *m = model();
    return m == nullptr ? kEFault : text_setting(param(p, n, 0), m->user_agent, "/VTUX/UserAgent%s");
}

int upra_refresh(vtsafe_param_t *, uint32_t)
{
    // The model's content is not needed here; the call only makes the command fail, like the
    // others, after a lost reload.
    return model() == nullptr ? kEFault : write_signal(vt::kReloadVtuprad);
}

int upra_forceupdate(vtsafe_param_t *, uint32_t)
{
    return model() == nullptr ? kEFault : write_signal("/temp/upra/cupdate");
}

int upra_loglevel(vtsafe_param_t *p, uint32_t n)
{
    upra_config *m = model();
    return m == nullptr ? kEFault : text_setting(param(p, n, 0), m->log_level, "/VTUX/UpraDaemon/LogLevel%s");
}

int upra_checkinterval(vtsafe_param_t *p, uint32_t n)
{
    upra_config *m = model();
    if (m == nullptr)
        return kEFault;
    const char *word = param(p, n, 0);
    if (word == nullptr) {
        console_print("%d", m->check_interval);
        return 0;
    }
    // A word without a leading number gives 0 and one beyond the range of long long saturates, so
    // "abc" and a string of thirty nines both fail the range test below.
    long long seconds = strtoll(word, nullptr, 10);
    if (seconds < kMinInterval || seconds > kMaxInterval) {
        console_error(VT_("Invalid value (must be between %d and %d)"), kMinInterval, kMaxInterval);
        return kEFault;
    }
    // The parsed number is stored, not the word: "0600" becomes "600". The temporary string lives
    // until the call returns, so its c_str() stays valid for the write.
    return write_and_reload(std::to_string(seconds).c_str(), "/VTUX/UpraDaemon/CheckSecs%s");
}

int upra_locations_add(vtsafe_param_t *p, uint32_t n)
{
    upra_config *m = model();
    if (m == nullptr)
        return kEFault;
    const char *name = param(p, n, 0);
    if (!console_check_component(name))
        return kEFault;
    // The look-up ignores letter case although the other location commands compare exactly. With
    // "Main" present, adding "main" is refused, since the registry would take both for one key and
    // replace the path of "Main".
    if (config_loc_any_case(*m, name) != nullptr) {
        console_error(VT_("Location '%s' already exists"), name);
        return kEFault;
    }
    const char *path = param(p, n, 1);
    // The location's own key holds the path. No AllowInsecureUpdate key is written, so read_flag()
    // falls back to "0" and a new location starts with insecure updates off, unless such a key
    // exists already.
    return write_and_reload(path != nullptr ? path : "", "/VTUX/UpraDaemon/UpdateLocations/%s", name);
}

// Deletes a key with everything below it and reloads.
int delete_and_reload(const char *format, const char *name)
{
    char key[kKeySize];
    // A failed delete returns before reload(), so the model in use stays as it was.
    int rc = regfmt_delete(key, sizeof key, format, name);
    if (rc != 0)
        return refuse(XRegErrString(rc));
    return reload();
}

int upra_locations_delete(vtsafe_param_t *p, uint32_t n)
{
    upra_config *m = model();
    if (m == nullptr)
        return kEFault;
    const char *name = param(p, n, 0);
    if (!console_check_component(name))
        return kEFault;
    // The name must match with letter case. This test comes before the count so that a mistyped
    // name gets its own message even when just one location is left.
    if (config_loc(*m, name) == nullptr)
        return refuse(VT_("No such location defined"));
    // The list must keep at least one entry. The count comes from the model, which is current
    // because each successful add or delete has reloaded it.
    if (m->locations.size() == 1)
        return refuse(VT_("You cannot delete all update locations"));
    return delete_and_reload("/VTUX/UpraDaemon/UpdateLocations/%s", name);
}

int upra_locations_allowinsecureupdates(vtsafe_param_t *p, uint32_t n)
{
    upra_config *m = model();
    if (m == nullptr)
        return kEFault;
    bool invalid = false;
    upra_location *loc = named_location(*m, param(p, n, 0), invalid);
    // Null with a valid name means there is no such location: the command ends with 0 and prints
    // nothing.
    if (loc == nullptr)
        return invalid ? kEFault : 0;
    const char *word = param(p, n, 1);
    if (word == nullptr) {
        console_print("%s", loc->allow_insecure ? VT_("yes") : VT_("no"));
        return 0;
    }
    // No parse_bool here, unlike enabled_setting(): the command relies on the pattern of its
    // parameter for the form of the word. There is no host condition either, so the word goes
    // straight to the key.
    return write_and_reload(word, "/VTUX/UpraDaemon/UpdateLocations/%s/AllowInsecureUpdate", loc->name.c_str());
}

int upra_updateservers_add(vtsafe_param_t *p, uint32_t n)
{
    upra_config *m = model();
    if (m == nullptr)
        return kEFault;
    const char *name = param(p, n, 0);
    if (!console_check_component(name))
        return kEFault;
    // As with locations, names that differ only in letter case count as the same server, because
    // writing the second would change the host of the first.
    if (config_srv_any_case(*m, name) != nullptr)
        return refuse(VT_("An update server with the specified name already exists"));
    const char *host = param(p, n, 1);
    // A server's host sits in a sub-key "Host", whereas a location keeps its path in its own key.
    // Override keys are not written; those that are absent read as off or empty.
    return write_and_reload(host != nullptr ? host : "", "/VTUX/UpraDaemon/UpdateServers/%s/Host", name);
}

int upra_updateservers_delete(vtsafe_param_t *p, uint32_t n)
{
    upra_config *m = model();
    if (m == nullptr)
        return kEFault;
    const char *name = param(p, n, 0);
    if (!console_check_component(name))
        return kEFault;
    if (config_srv(*m, name) == nullptr)
        return refuse(VT_("No such update server has been defined"));
    // This entry is kept however many servers there are, so it is tested before the count; with
    // "Default" as the only server the user sees this message and not the one about the last
    // server.
    if (strcmp(name, "Default") == 0) {
        console_error(VT_("You cannot delete update server '%s'"), "Default");
        return kEFault;
    }
    if (m->servers.size() == 1)
        return refuse(VT_("You cannot delete all update servers"));
    return delete_and_reload("/VTUX/UpraDaemon/UpdateServers/%s", name);
}

int upra_updateservers_host(vtsafe_param_t *p, uint32_t n)
{
    upra_config *m = model();
    if (m == nullptr)
        return kEFault;
    bool invalid = false;
    upra_server *srv = named_server(*m, param(p, n, 0), invalid);
    if (srv == nullptr)
        return invalid ? kEFault : 0;
    const char *host = param(p, n, 1);
    // Null must pass, as it asks for the current host. An empty word is stopped here because
    // text_setting() would store it; the proxy host commands have no such test and can be cleared.
    if (host != nullptr && *host == '\0')
        return refuse("Invalid value");
    return text_setting(host, srv->host, "/VTUX/UpraDaemon/UpdateServers/%s/Host", srv->name.c_str());
}

// The five proxy-override commands share their look-up of the server.
template <class Body>
int with_server(vtsafe_param_t *p, uint32_t n, Body body)
{
    upra_config *m = model();
    if (m == nullptr)
        return kEFault;
    bool invalid = false;
    upra_server *srv = named_server(*m, param(p, n, 0), invalid);
    if (srv == nullptr)
        return invalid ? kEFault : 0;
    // The body gets the server and the second word, which is null when left out. Its reference to
    // the server holds only until the body writes, since a successful write reloads the model.
    return body(*srv, param(p, n, 1));
}

int upra_proxyoverride_enabled(vtsafe_param_t *p, uint32_t n)
{
    return with_server(p, n, [](upra_server &s, const char *word) {
        // The condition looks at this server's own override host; a global proxy host does not
        // satisfy it.
        return enabled_setting(word, s.override_enabled, s.override_host,
                               VT_("You must set the proxy host before enabling the proxy override"),
                               "/VTUX/UpraDaemon/UpdateServers/%s/ProxyOverride/Enabled", s.name.c_str());
    });
}

int upra_proxyoverride_host(vtsafe_param_t *p, uint32_t n)
{
    return with_server(p, n, [](upra_server &s, const char *word) {
        return text_setting(word, s.override_host, "/VTUX/UpraDaemon/UpdateServers/%s/ProxyOverride/Host",
                            s.name.c_str());
    });
}

int upra_proxyoverride_user(vtsafe_param_t *p, uint32_t n)
{
    return with_server(p, n, [](upra_server &s, const char *word) {
        return text_setting(word, s.override_user, "/VTUX/UpraDaemon/UpdateServers/%s/ProxyOverride/User",
                            s.name.c_str());
    });
}

int upra_proxyoverride_domain(vtsafe_param_t *p, uint32_t n)
{
    return with_server(p, n, [](upra_server &s, const char *word) {
        return text_setting(word, s.override_domain, "/VTUX/UpraDaemon/UpdateServers/%s/ProxyOverride/UserDomain",
                            s.name.c_str());
    });
}

int upra_proxyoverride_password(vtsafe_param_t *p, uint32_t n)
{
    return with_server(p, n, [](upra_server &s, const char *word) {
        // The show form says only whether a password is stored. Even the encoded form is not
        // printed.
        if (word == nullptr) {
            console_print("%s", s.override_password.empty() ? VT_("not set") : VT_("set"));
            return 0;
        }
        return write_password(word, "/VTUX/UpraDaemon/UpdateServers/%s/ProxyOverride/Password", s.name.c_str());
    });
}

int upra_globalproxy_enabled(vtsafe_param_t *p, uint32_t n)
{
    upra_config *m = model();
    if (m == nullptr)
        return kEFault;
    // Same rule as for the override, but tested against the process-wide host. The key has no
    // entry name, so the format's "%s" stays empty.
    return enabled_setting(param(p, n, 0), m->proxy_enabled, m->proxy_host,
                           VT_("You must set the global proxy host before enabling the global proxy"),
                           "/VTUX/Proxy/Enabled%s");
}

int upra_globalproxy_host(vtsafe_param_t *p, uint32_t n)
{
    upra_config *m = model();
    return m == nullptr ? kEFault : text_setting(param(p, n, 0), m->proxy_host, "/VTUX/Proxy/Host%s");
}

int upra_globalproxy_user(vtsafe_param_t *p, uint32_t n)
{
    upra_config *m = model();
    return m == nullptr ? kEFault : text_setting(param(p, n, 0), m->proxy_user, "/VTUX/Proxy/User%s");
}

int upra_globalproxy_domain(vtsafe_param_t *p, uint32_t n)
{
    upra_config *m = model();
    // This key ends in "Userdomain", the override's in "UserDomain". config_load() uses the same
    // two spellings, so a change must be made in both places.
    return m == nullptr ? kEFault : text_setting(param(p, n, 0), m->proxy_domain, "/VTUX/Proxy/Userdomain%s");
}

int upra_globalproxy_password(vtsafe_param_t *p, uint32_t n)
{
    upra_config *m = model();
    if (m == nullptr)
        return kEFault;
    const char *word = param(p, n, 0);
    if (word == nullptr) {
        console_print("%s", m->proxy_password.empty() ? VT_("not set") : VT_("set"));
        return 0;
    }
    return write_password(word, "/VTUX/Proxy/Password%s");
}

// "[[domain\]user[:password]@]host[:port]": the host follows the last "@";
// before it the first ":" ends the user part, in which the first backslash
// ends the domain. The password is encoded before anything is written; the
// four keys are written in order, the model is not reloaded.
int upra_globalproxy_oldproxy(vtsafe_param_t *p, uint32_t n)
{
    if (model() == nullptr)
        return kEFault;
    // A missing word becomes empty text, which leads to four empty parts: the command then clears
    // the host and the credentials.
    std::string word = param(p, n, 0) != nullptr ? param(p, n, 0) : "";
    std::string host = word, user, password, domain;
    // Searching from the end lets a password contain "@": in "ann:p@ss@proxy:8080" the host is
    // "proxy:8080" and the password "p@ss". Without any "@" the whole word is the host and the
    // other parts stay empty, so old credentials are overwritten.
    size_t at = word.rfind('@');
    if (at != std::string::npos) {
        host = word.substr(at + 1);
        std::string credentials = word.substr(0, at);
        size_t colon = credentials.find(':');
        // For "corp\ann:pw@proxy" the colon is at 8, so user is first "corp\ann" and the password
        // "pw"; the backslash at 4 then splits user into domain "corp" and user "ann". Without a
        // colon, substr(0, npos) takes all the credentials as the user.
        user = credentials.substr(0, colon);
        if (colon != std::string::npos)
            password = credentials.substr(colon + 1);
        size_t slash = user.find('\\');
        if (slash != std::string::npos) {
            domain = user.substr(0, slash);
            user = user.substr(slash + 1);
        }
    }
    std::string encoded;
    // Encoding can fail, so it comes before the first write: a failure here leaves all four keys
    // untouched.
    bool ok = console_encode_secret(password, encoded);
    console_wipe(password);
    console_wipe(word);
    if (!ok)
        return kEFault;
    // The table points at the local strings, so they must stay unchanged until the loop is done.
    // The Enabled key is not in it: the proxy stays on or off as it was.
    const std::pair<const char *, const std::string *> writes[] = {
        {"/VTUX/Proxy/Host", &host},
        {"/VTUX/Proxy/User", &user},
        {"/VTUX/Proxy/Password", &encoded},
        {"/VTUX/Proxy/Userdomain", &domain},
    };
    // The first failing write ends the loop. Keys written before it keep their new values: if User
    // fails, Host has already changed.
    for (const auto &w : writes) {
        int rc = XRegSetValue(LOCAL_MACHINE, w.first, w.second->c_str());
        if (rc != 0) {
            console_wipe(encoded);
            return refuse(XRegErrString(rc));
        }
    }
    console_wipe(encoded);
    return 0;
}

// Host words: a name without ":", optionally a port from 1 to 65535 (the
// console takes the first alternative that matches: longer ones first).
#define UPRA_HOST "[^:]+(:(6553[0-5]|655[0-2][0-9]|65[0-4][0-9]{2}|6[0-4][0-9]{3}|[1-5][0-9]{4}|[1-9][0-9]{0,3}))?"
// "yes" stands before "y" and "no" before "n" for the reason given above: the short form would
// otherwise match first.
#define UPRA_BOOL "yes|no|y|n|true|false|0|1"
// REQ and OPT differ in the third field, 1 or 0, and only OPT takes a pattern. Leaving out an
// optional word gives the handler a null word, which is what selects its show form.
#define REQ(name) {VTSAFE_PARAM_STRING, nullptr, 1, nullptr, name, nullptr, nullptr, nullptr}
#define OPT(name, regex) {VTSAFE_PARAM_STRING, regex, 0, nullptr, name, nullptr, nullptr, nullptr}

vtsafe_param_t useragent_params[] = {OPT("new_value", nullptr)};
// The pattern is what limits the level to these four words; upra_loglevel() stores what it is
// given.
vtsafe_param_t loglevel_params[] = {OPT("level", "(error|info|detailed|debug)")};
vtsafe_param_t checkinterval_params[] = {OPT("interval", nullptr)};
vtsafe_param_t loc_add_params[] = {REQ("loc_name"), REQ("path")};
vtsafe_param_t loc_delete_params[] = {REQ("loc_name")};
vtsafe_param_t loc_insecure_params[] = {REQ("loc_name"), OPT("value", UPRA_BOOL)};
vtsafe_param_t srv_add_params[] = {REQ("srv_name"), REQ("host")};
vtsafe_param_t srv_delete_params[] = {REQ("srv_name")};
vtsafe_param_t srv_host_params[] = {REQ("srv_name"), OPT("host", UPRA_HOST)};
vtsafe_param_t po_enabled_params[] = {REQ("srv_name"), OPT("value", UPRA_BOOL)};
vtsafe_param_t po_host_params[] = {REQ("srv_name"), OPT("host", UPRA_HOST)};
vtsafe_param_t po_user_params[] = {REQ("srv_name"), OPT("username", nullptr)};
vtsafe_param_t po_password_params[] = {REQ("srv_name"), OPT("newpass", nullptr)};
vtsafe_param_t po_domain_params[] = {REQ("srv_name"), OPT("username", nullptr)};
vtsafe_param_t gp_enabled_params[] = {OPT("value", UPRA_BOOL)};
vtsafe_param_t gp_host_params[] = {OPT("host", UPRA_HOST)};
vtsafe_param_t gp_user_params[] = {OPT("username", nullptr)};
vtsafe_param_t gp_password_params[] = {OPT("newpass", nullptr)};
vtsafe_param_t gp_domain_params[] = {OPT("username", nullptr)};
vtsafe_param_t gp_oldproxy_params[] = {REQ("[[domain\\]user[:password]@]host[:port]")};

#undef REQ
#undef OPT
#undef UPRA_BOOL
#undef UPRA_HOST

// The count is written by hand in each use and must equal the length of the parameter array:
// loc_add_params has two entries, so "add" passes 2.
#define CMD(word, params, count, handler) \
    {word, word, nullptr, 0, params, count, 0, handler, nullptr, nullptr, nullptr}
// A group has a table of sub-commands in place of parameters. Its count must follow that table, so
// adding a row there means raising the number here too.
#define GROUP(word, subs, count, handler) \
    {word, word, subs, count, nullptr, 0, 0, handler, nullptr, nullptr, nullptr}

vtsafe_command_t location_commands[] = {
    CMD("add", loc_add_params, 2, upra_locations_add),
    CMD("delete", loc_delete_params, 1, upra_locations_delete),
    CMD("allowinsecureupdates", loc_insecure_params, 2, upra_locations_allowinsecureupdates),
};

vtsafe_command_t override_commands[] = {
    CMD("enabled", po_enabled_params, 2, upra_proxyoverride_enabled),
    CMD("host", po_host_params, 2, upra_proxyoverride_host),
    CMD("user", po_user_params, 2, upra_proxyoverride_user),
    CMD("password", po_password_params, 2, upra_proxyoverride_password),
    CMD("domain", po_domain_params, 2, upra_proxyoverride_domain),
};

// "proxyoverride" is a group inside a group, so override_commands must be defined first. It has a
// null handler, while the three top-level groups each name one that prints their settings.
vtsafe_command_t server_commands[] = {
    CMD("add", srv_add_params, 2, upra_updateservers_add),
    CMD("delete", srv_delete_params, 1, upra_updateservers_delete),
    CMD("host", srv_host_params, 2, upra_updateservers_host),
    GROUP("proxyoverride", override_commands, 5, nullptr),
};

vtsafe_command_t proxy_commands[] = {
    CMD("enabled", gp_enabled_params, 1, upra_globalproxy_enabled),
    CMD("host", gp_host_params, 1, upra_globalproxy_host),
    CMD("user", gp_user_params, 1, upra_globalproxy_user),
    CMD("password", gp_password_params, 1, upra_globalproxy_password),
    CMD("domain", gp_domain_params, 1, upra_globalproxy_domain),
    CMD("oldproxy", gp_oldproxy_params, 1, upra_globalproxy_oldproxy),
};

vtsafe_command_t commands[] = {
    CMD("useragent", useragent_params, 1, upra_useragent),
    CMD("refresh", nullptr, 0, upra_refresh),
    CMD("forceupdate", nullptr, 0, upra_forceupdate),
    CMD("loglevel", loglevel_params, 1, upra_loglevel),
    CMD("checkinterval", checkinterval_params, 1, upra_checkinterval),
    GROUP("locations", location_commands, 3, upra_locations),
    GROUP("updateservers", server_commands, 4, upra_updateservers),
    GROUP("globalproxy", proxy_commands, 6, upra_globalproxy),
};

// This entry is outside the table above and reaches the console through its own pointer in the
// interface.
vtsafe_command_t default_command = CMD("defcmd", nullptr, 0, upra_defcmd);

#undef CMD
#undef GROUP

} // namespace

// The handlers and tables have internal linkage, so this structure is the console's way to them.
// The number of top-level commands is computed from the array and needs no care when a row is
// added, unlike the group counts.
VTSAFE_PLUGIN_INTERFACE = {"upra", "upra", "Vantrel console team", "Vantrel Upra! Update configuration tool",
                           {2, 2, 0, 0}, VTSAFE_PLUGIN_INTERFACE_VERSION, upra_init, upra_uninit, commands,
                           sizeof commands / sizeof commands[0], &default_command, nullptr, nullptr};
