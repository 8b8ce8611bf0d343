// The printf-style registry helpers against a real vtregd: the fallback
// rules of the getters, the allocating reads, writes and deletes through a
// formatted path, paths that do not fit their buffer, and the boolean words.
#include "core/registry/regfmt.h"

#include <vtux/xreg.h>

#include <vt_test/daemon_process.h>
#include <vt_test/settings_file.h>
#include <vt_test/temp_install.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Each test gets its own installation and registry daemon, so keys that one test writes or deletes
// cannot reach another. `install` is declared before `regd` because the daemon is built from it,
// and members are destroyed in reverse order.
class Regfmt : public ::testing::Test {
protected:
    // The order matters: the daemon loads the settings file when it starts, and the client can
    // only be opened once a daemon runs.
    void SetUp() override
    {
        install.write_file("etc/vtsettings.xml", vt_test::settings_text({
                                                     {"/VTUX/T/yes", "yes"},
                                                     {"/VTUX/T/empty", ""},
                                                     {"/VTUX/T/long", "0123456789"},
                                                     {"/VTUX/T/Keep", "kept"},
                                                     {"/VTUX/T/Keep/child", "c"},
                                                 }));
        ASSERT_EQ(regd.start().status, 0);
        ASSERT_EQ(libxreg_init(), 0);
        // A key that exists but cannot be read as text: the getters have to treat it like a
        // missing key and give the fallback.
        const char blob[] = {1, 2, 3};
        ASSERT_EQ(xreg_set_blob("/VTUX/T/blob", blob, sizeof blob), 0);
    }
    void TearDown() override { libxreg_uninit(); }

    // Reads through the registry client and not through the helpers under test, so a fault in a
    // helper cannot hide itself. Any failed read gives "<absent>", not just a missing key.
    std::string get(const char *path)
    {
        char v[64] = {};
        return XRegGetValue(LOCAL_MACHINE, path, v, sizeof v) == 0 ? v : "<absent>";
    }

    vt_test::TempInstall install;
    vt_test::DaemonProcess regd{install, std::string(VT_TEST_BIN_DIR) + "/vtregd", "vtregd", "vtregd.pid"};
};

TEST_F(Regfmt, GetOrTakesTheFallbackOnlyWhenTheKeyCannotBeRead)
{
    // An existing key with empty text counts as read, so "no" is not used for "empty". A value
    // that is too long also counts as read: with a size of 5, "0123456789" comes back as four
    // characters and the terminator, "0123".
    struct Case {
        const char *name;
        const char *fallback;
        size_t value_size;
        bool read;
        const char *value;
    } cases[] = {
        {"yes", "no", 32, true, "yes"},
        {"empty", "no", 32, true, ""},
        {"absent", "no", 32, false, "no"},
        {"absent", nullptr, 32, false, ""},
        {"long", "x", 5, true, "0123"},
        {"blob", "error", 32, false, "error"},
    };
    for (const Case &c : cases) {
        char key[512];
        char value[32];
        // The filler shows which bytes the helper wrote: a zero found below cannot be left over
        // from before the call.
        memset(value, '#', sizeof value);
        int rc = regfmt_get_or(key, sizeof key, c.fallback, value, c.value_size, "/VTUX/%s/%s", "T", c.name);
        EXPECT_EQ(rc == 0, c.read) << c.name << " " << rc;
        EXPECT_STREQ(value, c.value) << c.name;
        EXPECT_EQ(std::string(key), std::string("/VTUX/T/") + c.name);
        // The fallback copy zero-fills the rest of the value buffer.
        if (!c.read) {
            // Starts at the terminator: for the fallback "no" in 32 bytes, bytes 2 to 31 must all
            // be zero.
            for (size_t i = strlen(c.value); i < c.value_size; i++)
                EXPECT_EQ(value[i], '\0') << c.name << " byte " << i;
        }
    }
}

TEST_F(Regfmt, AllocatingReads)
{
    char key[512];
    // A marker that is only compared, never dereferenced or freed. With the length 77 it shows
    // that a failed regfmt_dup() leaves both outputs alone.
    char *value = reinterpret_cast<char *>(0x1);
    int32_t length = 77;
    EXPECT_EQ(regfmt_dup(key, sizeof key, &value, &length, "/VTUX/T/%s", "absent"), XREG_ENOKEY);
    EXPECT_EQ(value, reinterpret_cast<char *>(0x1));
    EXPECT_EQ(length, 77);

    ASSERT_EQ(regfmt_dup(key, sizeof key, &value, &length, "/VTUX/T/%s", "long"), 0);
    EXPECT_STREQ(value, "0123456789");
    EXPECT_EQ(length, 10);
    free(value);

    // An empty fallback is still a real allocation that the caller frees, unlike the null fallback
    // below, which gives a null pointer. Both report length 0, so only the pointer tells them
    // apart.
    EXPECT_NE(regfmt_dup_or(key, sizeof key, "", &value, &length, "/VTUX/T/absent"), 0);
    ASSERT_NE(value, nullptr);
    EXPECT_STREQ(value, "");
    EXPECT_EQ(length, 0);
    free(value);
    EXPECT_NE(regfmt_dup_or(key, sizeof key, nullptr, &value, &length, "/VTUX/T/absent"), 0);
    EXPECT_EQ(value, nullptr);
    EXPECT_EQ(length, 0);
    EXPECT_NE(regfmt_dup_or(key, sizeof key, "dflt", &value, &length, "/VTUX/T/blob"), 0);
    EXPECT_STREQ(value, "dflt");
    EXPECT_EQ(length, 4);
    free(value);
    ASSERT_EQ(regfmt_dup_or(key, sizeof key, "dflt", &value, &length, "/VTUX/T/%s", "yes"), 0);
    EXPECT_STREQ(value, "yes");
    EXPECT_EQ(length, 3);
    free(value);
}

TEST_F(Regfmt, SetAndDeleteThroughAFormattedPath)
{
    char key[512];
    ASSERT_EQ(regfmt_set(key, sizeof key, "v1", "/VTUX/T/Servers/%s/%s", "Default", "Host"), 0);
    EXPECT_STREQ(key, "/VTUX/T/Servers/Default/Host");
    EXPECT_EQ(get("/VTUX/T/Servers/Default/Host"), "v1");
    // Deletes the parent of the key just written: Host must go with it, and the second delete
    // finds no Default either.
    EXPECT_EQ(regfmt_delete(key, sizeof key, "/VTUX/T/Servers/%s", "Default"), 0);
    EXPECT_EQ(get("/VTUX/T/Servers/Default/Host"), "<absent>");
    EXPECT_EQ(regfmt_delete(key, sizeof key, "/VTUX/T/Servers/%s", "Default"), XREG_ENOKEY);
}

TEST_F(Regfmt, APathLongerThanItsBufferIsRefusedWithoutARegistryCall)
{
    // "/VTUX/T/Keep/child" cut to 12 characters is the parent "/VTUX/T/Keep".
    char key[13];
    // The full path has 18 characters and the buffer takes 12 and a terminator, so format_key()
    // reports that it does not fit and no delete is sent.
    EXPECT_EQ(regfmt_delete(key, sizeof key, "/VTUX/T/Keep/%s", "child"), XREG_EINVAL);
    EXPECT_STREQ(key, "/VTUX/T/Keep");
    // Had the cut path been used, the parent would be gone, and the child with it.
    EXPECT_EQ(get("/VTUX/T/Keep"), "kept");
    EXPECT_EQ(get("/VTUX/T/Keep/child"), "c");

    // Here the cut path would have replaced the parent's "kept".
    EXPECT_EQ(regfmt_set(key, sizeof key, "overwritten", "/VTUX/T/Keep/%s", "child"), XREG_EINVAL);
    EXPECT_EQ(get("/VTUX/T/Keep"), "kept");

    char value[16];
    EXPECT_NE(regfmt_get_or(key, sizeof key, "fallback", value, sizeof value, "/VTUX/T/Keep/%s", "child"), 0);
    EXPECT_STREQ(value, "fallback");
    char *copy = nullptr;
    int32_t length = -1;
    EXPECT_EQ(regfmt_dup(key, sizeof key, &copy, &length, "/VTUX/T/Keep/%s", "child"), XREG_EINVAL);
    EXPECT_EQ(copy, nullptr);
    // A refused path is handled like a failed read: the fallback is still copied, and the caller
    // still owns the copy.
    EXPECT_NE(regfmt_dup_or(key, sizeof key, "f", &copy, &length, "/VTUX/T/Keep/%s", "child"), 0);
    EXPECT_STREQ(copy, "f");
    free(copy);

    // Exactly key size - 1 characters still fit.
    EXPECT_EQ(regfmt_get_or(key, sizeof key, "fallback", value, sizeof value, "/VTUX/T/%s", "Keep"), 0);
    // "/VTUX/T/Keep" is 12 characters, which with the terminator fills the 13 bytes of `key`
    // exactly.
    EXPECT_STREQ(value, "kept");
}

TEST(ParseBool, WordsAndTheFlagTheyLeave)
{
    // The refused texts cover near misses: a space before or after a word, a longer word that
    // begins with an accepted one, and "on" and "off", which are not among the words.
    struct Case {
        const char *text;
        int32_t expected; // -1: refused
    } cases[] = {
        {"true", 1}, {"YES", 1}, {"y", 1},  {"1", 1},   {"TrUe", 1}, {"False", 0}, {"no", 0},  {"N", 0},
        {"0", 0},    {"", -1},   {"2", -1}, {"on", -1}, {"off", -1}, {" yes", -1}, {"yes ", -1}, {"yess", -1},
    };
    for (const Case &c : cases) {
        // Neither 0 nor 1, so a flag written despite a refusal would show.
        int32_t flag = 42;
        core_error_code rc = parse_bool(c.text, &flag);
        if (c.expected < 0) {
            EXPECT_EQ(rc, VT_EINVAL) << '"' << c.text << '"';
            EXPECT_EQ(flag, 42) << '"' << c.text << '"';
        } else {
            EXPECT_EQ(rc, VT_OK) << c.text;
            EXPECT_EQ(flag, c.expected) << c.text;
        }
    }
}

} // namespace
