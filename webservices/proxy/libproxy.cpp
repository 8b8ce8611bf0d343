// The process-wide view of the proxy settings in the registry.
#include <vtux/encoding.h>
#include <vtux/libproxy.h>
#include <vtux/xreg.h>

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

const char kEnabledKey[] = "/VTUX/Proxy/Enabled";
const char kHostKey[] = "/VTUX/Proxy/Host";
const char kUserKey[] = "/VTUX/Proxy/User";
const char kPasswordKey[] = "/VTUX/Proxy/Password";
const char kDomainKey[] = "/VTUX/Proxy/Userdomain";
const char kUserAgentKey[] = "/VTUX/UserAgent";

// Held while the record is replaced or the reference count changes. It is not recursive, so reload
// must not be called with it held.
std::mutex g_mutex;
libproxy_settings g_settings{};
// Counts the inits that uninit has to balance; the record is freed when it returns to zero.
int g_references = 0;

// Wipes the text before freeing it, with explicit_bzero because a plain memset just before free
// may be optimized away. Null is accepted.
void free_secret(char *text)
{
    if (text)
        explicit_bzero(text, strlen(text));
    free(text);
}

// Works on a half-filled record too, since fields not yet set are null. fmtuser is wiped like the
// password because it contains it. Clearing the record at the end prevents a second free of the
// same pointers.
void free_record(libproxy_settings &s)
{
    free(s.fmthost);
    free_secret(s.fmtuser);
    free(s.host);
    free(s.user);
    free_secret(s.password);
    free(s.userdomain);
    free(s.useragent);
    s = libproxy_settings{};
}

// A registry text, or null when the key cannot be read.
char *read_value(const char *path)
{
    char *text = nullptr;
    uint32_t size = 0;
    if (XRegGetValue2(LOCAL_MACHINE, path, &text, &size) != 0)
        return nullptr;
    return text;
}

// A registry text, or an empty text when the key cannot be read.
char *read_or_empty(const char *path)
{
    // Null from here therefore means that strdup ran out of memory, not that the key is missing.
    char *text = read_value(path);
    return text ? text : strdup("");
}

// 1 enabled, 0 disabled, -1 not a boolean.
int parse_enabled(const char *text)
{
    for (const char *yes : {"true", "yes", "y", "1"})
        if (strcasecmp(text, yes) == 0)
            return 1;
    for (const char *no : {"false", "no", "n", "0"})
        if (strcasecmp(text, no) == 0)
            return 0;
    return -1;
}

// Loads the settings into a fresh record. *loaded tells whether the record
// counts as loaded (an enabled proxy without a host does not).
core_error_code load(libproxy_settings &out, bool *loaded)
{
    // Starts with null pointers, so each error exit below can hand it to free_record however far
    // loading got.
    libproxy_settings s{};
    *loaded = false;
    char enabled[512];
    // A missing switch means a disabled proxy, while a switch with an unknown word is an error.
    if (XRegGetValue(LOCAL_MACHINE, kEnabledKey, enabled, sizeof enabled) != 0)
        strcpy(enabled, "false");
    int on = parse_enabled(enabled);
    if (on < 0)
        return VT_EFAULT;
    if (on) {
        s.host = read_value(kHostKey);
        // The empty record is handed out with VT_OK but *loaded stays false, so the proxy reads as
        // off and not even the user agent is set.
        if (s.host == nullptr) {
            out = s;
            return VT_OK;
        }
        s.proxy_on = 1;
        s.fmthost = strdup(s.host);
        if (s.fmthost == nullptr) {
            free_record(s);
            return VT_ENOMEM;
        }
        s.user = read_or_empty(kUserKey);
        char *stored = read_or_empty(kPasswordKey);
        s.userdomain = read_or_empty(kDomainKey);
        // All three are checked together; stored is still a separate text here, so free_record
        // would not release it.
        if (s.user == nullptr || stored == nullptr || s.userdomain == nullptr) {
            free_secret(stored);
            free_record(s);
            return VT_ENOMEM;
        }
        if (*stored != '\0') {
            int decoded = 0;
            // The encoding of a one-character password is the shortest accepted. Anything shorter
            // leaves decoded at 0 and is refused below without calling DecodeString.
            if (strlen(stored) >= static_cast<size_t>(EncodeString("a", nullptr)))
                decoded = DecodeString(stored, nullptr);
            // A stored password that does not decode (too short, or its
            // check sum does not match) is as bad as a short one.
            if (decoded <= 0 || (s.password = static_cast<char *>(calloc(decoded + 1, 1))) == nullptr ||
                DecodeString(stored, s.password) != decoded) {
                free_secret(stored);
                free_record(s);
                return VT_EFAULT;
            }
        } else {
            s.password = strdup("");
        }
        free_secret(stored);
        if (s.password == nullptr) {
            free_record(s);
            return VT_ENOMEM;
        }
        // A domain only makes sense in front of a user name.
        if (*s.userdomain != '\0' && *s.user == '\0') {
            free_record(s);
            return VT_EFAULT;
        }
        bool domain = *s.userdomain != '\0', password = *s.password != '\0';
        // The flags add one byte for each separator written. DOM, bob and s3cret need 3 + 1 + 3 +
        // 1 + 6 + 1 = 15 bytes, for DOM\bob:s3cret and its zero.
        size_t need = strlen(s.userdomain) + domain + strlen(s.user) + password + strlen(s.password) + 1;
        s.fmtuser = static_cast<char *>(malloc(need));
        if (s.fmtuser == nullptr) {
            free_record(s);
            return VT_EFAULT;
        }
        snprintf(s.fmtuser, need, "%s%s%s%s%s", s.userdomain, domain ? "\\" : "", s.user, password ? ":" : "",
                 s.password);
    }
    // Read for a disabled proxy as well, as the user agent does not depend on it.
    s.useragent = read_or_empty(kUserAgentKey);
    if (s.useragent == nullptr) {
        free_record(s);
        return VT_ENOMEM;
    }
    // Hands the texts over to out, so s must not be freed after this.
    out = s;
    *loaded = true;
    return VT_OK;
}

// Loads afresh and, on success, replaces the record; g_mutex is held.
core_error_code replace_record(bool *loaded)
{
    // Loading goes into a separate record, so a failure leaves the current settings untouched.
    libproxy_settings fresh{};
    core_error_code rc = load(fresh, loaded);
    if (rc != VT_OK)
        return rc;
    free_record(g_settings);
    g_settings = fresh;
    return VT_OK;
}

core_error_code reload()
{
    std::lock_guard lock(g_mutex);
    bool loaded;
    return replace_record(&loaded);
}

// The registry is written first. If the reload then fails, the new value stays in the registry
// while the old settings stay in memory: a domain set without a user, with the proxy on and a host
// given, returns VT_EFAULT this way.
core_error_code write_then_reload(const char *path, const char *text)
{
    if (text == nullptr || XRegSetValue(LOCAL_MACHINE, path, text) != 0)
        return VT_EFAULT;
    return reload();
}

} // namespace

extern "C" {

core_error_code libproxy_init(void)
{
    std::lock_guard lock(g_mutex);
    // Further inits only count; they do not read the registry again.
    if (g_references != 0) {
        ++g_references;
        return VT_OK;
    }
    bool loaded;
    core_error_code rc = replace_record(&loaded);
    if (rc != VT_OK)
        return rc;
    // An enabled proxy without a host is not counted, so the next init loads again and an uninit
    // in between has nothing to release.
    if (loaded)
        g_references = 1;
    return VT_OK;
}

core_error_code libproxy_uninit(void)
{
    std::lock_guard lock(g_mutex);
    // The first test keeps a surplus uninit from taking the count below zero.
    if (g_references != 0 && --g_references == 0)
        free_record(g_settings);
    return VT_OK;
}

core_error_code libproxy_set_proxy_on(int on)
{
    return write_then_reload(kEnabledKey, on ? "yes" : "no");
}

core_error_code libproxy_set_host(const char *host)
{
    return write_then_reload(kHostKey, host);
}

core_error_code libproxy_set_user(const char *user)
{
    return write_then_reload(kUserKey, user);
}

core_error_code libproxy_set_userdomain(const char *domain)
{
    return write_then_reload(kDomainKey, domain);
}

core_error_code libproxy_set_password(const char *password)
{
    if (password == nullptr)
        return VT_EFAULT;
    char encoded[1024];
    int need = EncodeString(password, nullptr);
    // A length equal to the buffer size is refused too, which leaves room for the terminating
    // zero.
    if (need < 0 || static_cast<size_t>(need) >= sizeof encoded)
        return VT_EFAULT;
    // If the encoded length is 0, this empty text is stored, and load reads it back as an empty
    // password.
    encoded[0] = '\0';
    if (need > 0 && EncodeString(password, encoded) != need)
        return VT_EFAULT;
    core_error_code rc = write_then_reload(kPasswordKey, encoded);
    // The result is kept in rc so that the buffer can be wiped before returning.
    explicit_bzero(encoded, sizeof encoded);
    return rc;
}

// The record keeps ownership of every text. A pointer from these getters is good until the next
// successful setter or the last uninit, and texts that were not loaded are null.
const libproxy_settings *libproxy_get_settings(void) { return &g_settings; }
int libproxy_get_proxy_on(void) { return g_settings.proxy_on; }
const char *libproxy_get_host(void) { return g_settings.host; }
const char *libproxy_get_user(void) { return g_settings.user; }
const char *libproxy_get_password(void) { return g_settings.password; }
const char *libproxy_get_userdomain(void) { return g_settings.userdomain; }
const char *libproxy_get_fmthost(void) { return g_settings.fmthost; }
const char *libproxy_get_fmtuser(void) { return g_settings.fmtuser; }
const char *libproxy_get_useragent(void) { return g_settings.useragent; }

} // extern "C"
