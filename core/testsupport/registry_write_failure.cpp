// Preloaded into a program under test (LD_PRELOAD), makes the registry
// client fail every write or delete of one key, so that a test can reach
// the paths where a command's later write fails after an earlier one
// succeeded. The key is named by VT_TEST_FAIL_KEY; the failure is the
// registry's internal error (-11). Other keys go to the real client.
// With VT_TEST_FAIL_WHILE naming a file, the key's reads fail too, as if
// the registry daemon did not answer (-20), and only while that file
// exists: a daemon under test meets a registry outage at the moment the
// test chooses.
#include <vtux/xreg.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

bool fails(const char *path)
{
    const char *key = getenv("VT_TEST_FAIL_KEY");
    const char *flag = getenv("VT_TEST_FAIL_WHILE");
    return key != nullptr && path != nullptr && strcmp(key, path) == 0 && (flag == nullptr || access(flag, F_OK) == 0);
}

// Reads fail only while a flag file says so.
bool read_fails(const char *path)
{
    return getenv("VT_TEST_FAIL_WHILE") != nullptr && fails(path);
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

__attribute__((visibility("default"))) int xreg_get_string(const char *path, char *buffer, uint32_t size)
{
    static auto real = next<int (*)(const char *, char *, uint32_t)>("xreg_get_string");
    return read_fails(path) ? XREG_ETIMEOUT : real(path, buffer, size);
}

__attribute__((visibility("default"))) int XRegGetValue(xreg_machine machine, const char *path, char *buffer,
                                                        uint32_t size)
{
    static auto real = next<int (*)(xreg_machine, const char *, char *, uint32_t)>("XRegGetValue");
    return read_fails(path) ? XREG_ETIMEOUT : real(machine, path, buffer, size);
}

} // extern "C"
