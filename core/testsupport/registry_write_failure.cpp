// Preloaded into a program under test (LD_PRELOAD), makes the registry
// client fail every write or delete of one key, so that a test can reach
// the paths where a command's later write fails after an earlier one
// succeeded. The key is named by VT_TEST_FAIL_KEY; the failure is the
// registry's internal error (-11). Other keys go to the real client.
#include <vtux/xreg.h>

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>

namespace {

bool fails(const char *path)
{
    const char *key = getenv("VT_TEST_FAIL_KEY");
    return key != nullptr && path != nullptr && strcmp(key, path) == 0;
}

template <class Fn>
Fn next(const char *name)
{
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) int xreg_set_string(const char *path, const char *text)
{
    static auto real = next<int (*)(const char *, const char *)>("xreg_set_string");
    return fails(path) ? XREG_EINTERNAL : real(path, text);
}

__attribute__((visibility("default"))) int xreg_set_blob(const char *path, const void *bytes, uint32_t length)
{
    static auto real = next<int (*)(const char *, const void *, uint32_t)>("xreg_set_blob");
    return fails(path) ? XREG_EINTERNAL : real(path, bytes, length);
}

__attribute__((visibility("default"))) int xreg_del_key(const char *path)
{
    static auto real = next<int (*)(const char *)>("xreg_del_key");
    return fails(path) ? XREG_EINTERNAL : real(path);
}

__attribute__((visibility("default"))) int XRegSetValue(xreg_machine machine, const char *path, const char *text)
{
    static auto real = next<int (*)(xreg_machine, const char *, const char *)>("XRegSetValue");
    return fails(path) ? XREG_EINTERNAL : real(machine, path, text);
}

__attribute__((visibility("default"))) int XRegDelKey(xreg_machine machine, const char *path)
{
    static auto real = next<int (*)(xreg_machine, const char *)>("XRegDelKey");
    return fails(path) ? XREG_EINTERNAL : real(machine, path);
}

} // extern "C"
