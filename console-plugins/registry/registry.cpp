// The registry console plug-in: its descriptor, the single-key commands and
// the helpers its command groups share.
#include "console-plugins/registry/registry.h"

#include "console-plugins/common/console_words.h"
#include "core/base/ownership.h"
#include "core/registry/xreg_owners.h"

#include <vtux/encoding.h>
#include <vtux/errors.h>
#include <vtux/gettext.h>
#include <vtux/sync.h>
#include <vtux/xreg.h>

#include <stdlib.h>
#include <strings.h>

#include <memory>
#include <string>

// Shared with other source files, hence outside the unnamed namespace. The next use overwrites it,
// so its text must be printed or copied before another helper that fills it runs.
char buff[kRegistryBufferSize];

namespace {

// Set once the registry library has been opened, so that a repeated init does not open it again.
bool g_initialised = false;

// A path with "/" put in front when it lacks one, cut to the buffer.
std::string normalised(const char *key)
{
    // "VTUX/x" becomes "/VTUX/x" and an empty key becomes "/", so the result has at least one
    // character. The key must not be null, as its first character is read at once.
    std::string path = key[0] == '/' ? key : std::string("/") + key;
    // One byte is left for the end mark, so the path fits a buffer of kRegistryBufferSize.
    if (path.size() > kRegistryBufferSize - 1)
        path.resize(kRegistryBufferSize - 1);
    return path;
}

// Prints the registry's own error text, but returns the same VT_EFAULT for any registry code.
int fail(int code)
{
    registry_error(code);
    return static_cast<int>(VT_EFAULT);
}

// Leaves the library open and g_initialised set, so a later init returns at once.
void registry_uninit() {}

// A path ending in "/" lists the names of the direct sub-keys; any other
// prints the key's value.
int registry_getkey(vtsafe_param_t *params, uint32_t count)
{
    std::string path = normalised(console_param_text(params, count, 0));
    // back() needs a path that is not empty, which normalised() ensures. An empty key therefore
    // lists the names below the root.
    if (path.back() == '/') {
        vt::xreg_enum_ptr handle;
        int rc = XRegEnumOpen2(LOCAL_MACHINE, path.c_str(), vt::out(handle));
        if (rc != 0)
            return fail(rc);
        // Each name is printed before the next read overwrites buff. The loop keeps the code that
        // ended it for the check below.
        while ((rc = XRegEnumRead2(LOCAL_MACHINE, handle.get(), buff, sizeof buff)) == 0)
            console_print("%s", buff);
        // Running out of names is the normal end. Any other code is a failure, even when some
        // names were printed already.
        return rc == XREG_ENOMORE ? 0 : fail(rc);
    }
    // Zeroed memory, freed by its owner on each return below.
    vt::malloc_ptr<char> value(static_cast<char *>(calloc(kRegistryBufferSize, 1)));
    if (!value) {
        console_error("%s", "Out of memory");
        return static_cast<int>(VT_ENOMEM);
    }
    int rc = XRegGetValue(LOCAL_MACHINE, path.c_str(), value.get(), kRegistryBufferSize);
    if (rc != 0)
        return fail(rc);
    console_print("%s", value.get());
    return 0;
}

int registry_setkey(vtsafe_param_t *params, uint32_t count)
{
    std::string path = normalised(console_param_text(params, count, 0));
    const char *value = console_param_text(params, count, 1);
    // A missing value is stored as the empty text, since the registry call gets a string in any
    // case.
    int rc = XRegSetValue(LOCAL_MACHINE, path.c_str(), value != nullptr ? value : "");
    return rc != 0 ? fail(rc) : 0;
}

// Deletes the key with everything below it; an absent key fails, quietly
// with any verbosity but "verbose". The root is never deleted.
int registry_delkey(vtsafe_param_t *params, uint32_t count)
{
    std::string path = normalised(console_param_text(params, count, 0));
    // Tested on the normalised path, so an empty key and "//" are caught as the root too, before
    // anything is deleted.
    if (registry_is_root(path.c_str())) {
        console_error("%s", VT_("The root key cannot be deleted"));
        return static_cast<int>(VT_EFAULT);
    }
    const char *verbosity = console_param_text(params, count, 1);
    int rc = XRegDelKey(LOCAL_MACHINE, path.c_str());
    if (rc == 0)
        return 0;
    // Only a missing key can be passed over in silence; other errors are printed whatever the
    // verbosity. The command fails in both cases, so a script can still tell from the status that
    // nothing was deleted.
    if (rc != XREG_ENOKEY || (verbosity != nullptr && strcasecmp(verbosity, "verbose") == 0))
        registry_error(rc);
    return static_cast<int>(VT_EFAULT);
}

// The registry daemon keeps a link's target inside its settings folder and
// refuses any other.
int registry_setlink(vtsafe_param_t *params, uint32_t count)
{
    std::string path = normalised(console_param_text(params, count, 0));
    const char *file = console_param_text(params, count, 1);
    int rc = XRegSetLink(LOCAL_MACHINE, path.c_str(), file != nullptr ? file : "");
    return rc != 0 ? fail(rc) : 0;
}

int registry_genuuid(vtsafe_param_t *, uint32_t)
{
    char text[256] = {};
    // The size given is one less than the buffer, so the last zero byte stays as the end mark.
    vtuuid(text, sizeof text - 1);
    console_print("%s", text);
    return 0;
}

// Prints the stored form of a password ("-": one line of standard input).
int registry_encode(vtsafe_param_t *params, uint32_t count)
{
    std::string secret;
    if (!console_secret_word(console_param_text(params, count, 0), secret))
        return static_cast<int>(VT_EFAULT);
    // The first call has no output buffer and just gives the size needed. Zero or less means that
    // the text can't be encoded.
    int size = EncodeString(secret.c_str(), nullptr);
    if (size <= 0) {
        // From here on each way out wipes the plain password first, the error paths included.
        console_wipe(secret);
        console_error("%s", "Failed to encode password");
        return static_cast<int>(VT_EFAULT);
    }
    // One byte more than the reported size, zeroed, so that the text is ended even if the encoder
    // fills all of it.
    vt::malloc_ptr<char> encoded(static_cast<char *>(calloc(static_cast<size_t>(size) + 1, 1)));
    if (!encoded) {
        console_wipe(secret);
        console_error("%s", "Insufficient system resources to complete the requested operation");
        return static_cast<int>(VT_EFAULT);
    }
    int written = EncodeString(secret.c_str(), encoded.get());
    // The plain text is not needed after the second call, so it is wiped before the result is
    // looked at.
    console_wipe(secret);
    // Both calls must agree on the size; a different number means that the buffer does not hold
    // the whole encoded text.
    if (written != size) {
        console_error("%s", "Failed to encode password");
        return static_cast<int>(VT_EFAULT);
    }
    console_print("%s", encoded.get());
    return 0;
}

vtsafe_param_t getkey_params[] = {{VTSAFE_PARAM_STRING, nullptr, 1, nullptr, "key", nullptr, nullptr, nullptr}};
// The number of entries in each of these tables is written by hand in the command table below, so
// a parameter added here needs its count changed there.
vtsafe_param_t setkey_params[] = {{VTSAFE_PARAM_STRING, nullptr, 1, nullptr, "key", nullptr, nullptr, nullptr},
                                  {VTSAFE_PARAM_STRING, nullptr, 1, "", "val", nullptr, nullptr, nullptr}};
vtsafe_param_t delkey_params[] = {
    {VTSAFE_PARAM_STRING, nullptr, 1, nullptr, "key", nullptr, nullptr, nullptr},
    {VTSAFE_PARAM_STRING, "silent|verbose", 0, "verbose", "verbosity", nullptr, nullptr, nullptr}};
vtsafe_param_t setlink_params[] = {{VTSAFE_PARAM_STRING, nullptr, 1, nullptr, "key", nullptr, nullptr, nullptr},
                                   {VTSAFE_PARAM_STRING, nullptr, 1, nullptr, "file", nullptr, nullptr, nullptr}};
vtsafe_param_t encode_params[] = {{VTSAFE_PARAM_STRING, nullptr, 1, nullptr, "string", nullptr, nullptr, nullptr}};

// Each command but "configure" has a long name and a one-letter form. "g" and "G" are different
// commands, as are s/S and d/D, so letter case matters in these patterns. The 4 beside
// registry_configure_commands is also written by hand and must follow that table.
vtsafe_command_t commands[] = {
    {"re:(getkey|g)", "getkey", nullptr, 0, getkey_params, 1, 0, registry_getkey, nullptr, nullptr, nullptr},
    {"re:(setkey|s)", "setkey", nullptr, 0, setkey_params, 2, 0, registry_setkey, nullptr, nullptr, nullptr},
    {"re:(delkey|d)", "delkey", nullptr, 0, delkey_params, 2, 0, registry_delkey, nullptr, nullptr, nullptr},
    {"re:(getkeys|G)", "getkeys", nullptr, 0, nullptr, 0, 1, registry_getkeys, nullptr, nullptr, nullptr},
    {"re:(setkeys|S)", "setkeys", nullptr, 0, nullptr, 0, 1, registry_setkeys, nullptr, nullptr, nullptr},
    {"re:(delkeys|D)", "delkeys", nullptr, 0, nullptr, 0, 1, registry_delkeys, nullptr, nullptr, nullptr},
    {"re:(setlink|l)", "setlink", nullptr, 0, setlink_params, 2, 0, registry_setlink, nullptr, nullptr, nullptr},
    {"re:(genuuid|u)", "genuuid", nullptr, 0, nullptr, 0, 0, registry_genuuid, nullptr, nullptr, nullptr},
    {"re:(encode|e)", "encode", nullptr, 0, encode_params, 1, 0, registry_encode, nullptr, nullptr, nullptr},
    {"configure", "configure", registry_configure_commands, 4, nullptr, 0, 0, registry_configure, nullptr, nullptr,
     nullptr},
};

} // namespace

// The flag is set after success only, so a failed start can be tried again. The error text comes
// from the registry's code, while the caller gets VT_EFAULT.
int registry_init()
{
    if (g_initialised)
        return 0;
    int rc = XRegRealInit(LOCAL_MACHINE);
    if (rc != 0) {
        console_error("failed to initialize the registry library: %s", XRegErrString(rc));
        return static_cast<int>(VT_EFAULT);
    }
    g_initialised = true;
    return 0;
}

bool registry_is_root(const char *path)
{
    // Skips the leading slashes and looks at what follows: for "///" that is the end of the text,
    // so it is the root; for "/a" it is "a", so it is not. An empty path counts as the root as
    // well.
    return path[strspn(path, "/")] == '\0';
}

void registry_error(int code)
{
    console_error("Registry error: %s", XRegErrString(code));
}

// The command count is computed from the table, so a new entry there is picked up without a change
// here. No default command is given.
VTSAFE_PLUGIN_INTERFACE = {"registry", "re:(registry|reg)", "Vantrel console team",
                           "Provides Vantrel registry maintenance functionality", {2, 2, 0, 0},
                           VTSAFE_PLUGIN_INTERFACE_VERSION, registry_init, registry_uninit, commands,
                           sizeof commands / sizeof commands[0], nullptr, nullptr, nullptr};
