#include "core/base/error_table.h"

#include <vtux/errors.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

namespace {

// Each test runs on a fresh thread so that no message published by an
// earlier test is visible.
template <typename F> void on_fresh_thread(F body)
{
    std::thread(body).join();
}

struct TextCase {
    core_error_code code;
    const char *text;
};

TEST(Errors, TextsOfCodesWithoutMessage)
{
    const TextCase cases[] = {
        {VT_EUNKNOWN, "Unknown error"},
        {VT_ETIMEOUT, "Operation timed out"},
        {VT_ENOMEM, "Insufficient system resources to complete the requested operation"},
        {VT_EINVAL, "Invalid parameter"},
        {VT_EAGAIN, "Try again later"},
        {0x80000007u, "Unknown error 80000007"},
        {VT_ECONNREFUSED, "Connection refused"},
        {VT_EEXIST, "The specified entity already exists"},
        {VT_ENOENT, "The specified entity does not exist"},
        {VT_ENODATA, "No data available"},
        {0x80000016u, "Unknown error 80000016"},
        {0x1234u, "(DEPRECATED) Error code 00001234"},
        {VT_EXARDIRLINK, "Unknown error 80010001"},
        {VT_EWSLIB, "Unknown error 80050001"},
    };
    on_fresh_thread([&] {
        for (const TextCase &c : cases)
            EXPECT_STREQ(__debug_get_errstr(c.code), c.text) << std::hex << c.code;
    });
}

// Every code the public header defines has its own name in the one table,
// read from the header itself so that a code added there without a name
// fails here; a code without one is still told apart by its number.
TEST(Errors, EveryDefinedCodeHasItsName)
{
    std::ifstream header(VT_TEST_ERRORS_HEADER);
    ASSERT_TRUE(header) << VT_TEST_ERRORS_HEADER;
    static const std::regex define(R"(^#define (VT_(OK|E[A-Z_]+)) +(0x[0-9A-Fa-f]+)u$)");
    int defined = 0;
    for (std::string line; std::getline(header, line);) {
        std::smatch m;
        if (!std::regex_match(line, m, define))
            continue;
        defined++;
        auto code = static_cast<core_error_code>(std::stoul(m[3].str(), nullptr, 16));
        EXPECT_EQ(vt::error_name(code), m[1].str());
    }
    EXPECT_GT(defined, 25);
    EXPECT_EQ(vt::error_name(0x80000007u), "code 0x80000007");
    EXPECT_EQ(vt::error_name(static_cast<core_error_code>(-2147483637)), "VT_ENOENT");
}

TEST(Errors, SystemErrorCarriesErrnoText)
{
    on_fresh_thread([] {
        errno = ENOENT;
        std::string expected = std::string("System error: ") + strerror(ENOENT);
        EXPECT_EQ(__debug_get_errstr(VT_ESYSTEM), expected);
    });
}

TEST(Errors, MessageIsPublishedByGetError)
{
    on_fresh_thread([] {
        vt_set_last_error(VT_EINVAL, "bad value %d", 42);
        EXPECT_EQ(*__debug_get_error(), VT_EINVAL);
        // __debug_get_error above published the message.
        EXPECT_STREQ(__debug_get_errstr(VT_EINVAL), "bad value 42");
        EXPECT_STREQ(__debug_get_errstr(VT_ENOMEM), "bad value 42");
        // Zero always gives the C library's text.
        EXPECT_STREQ(__debug_get_errstr(VT_OK), strerror(0));
        // Storing a code through the address does not clear the message.
        *__debug_get_error() = VT_ETIMEOUT;
        EXPECT_STREQ(__debug_get_errstr(VT_ETIMEOUT), "bad value 42");
        // A later message replaces it once published.
        vt_set_last_error(VT_ENOENT, "second");
        EXPECT_STREQ(__debug_get_errstr(VT_ENOENT), "bad value 42");
        __debug_get_error();
        EXPECT_STREQ(__debug_get_errstr(VT_ENOENT), "second");
    });
}

TEST(Errors, PendingMessageIsNotShownBeforeFetch)
{
    on_fresh_thread([] {
        vt_set_last_error(VT_EINVAL, "detail");
        EXPECT_STREQ(__debug_get_errstr(VT_EINVAL), "Invalid parameter");
    });
}

TEST(Errors, LongMessageIsCut)
{
    on_fresh_thread([] {
        std::string text(5000, 'x');
        EXPECT_EQ(vt_set_last_error(VT_EINVAL, "%s", text.c_str()), 5000);
        __debug_get_error();
        EXPECT_EQ(strlen(__debug_get_errstr(VT_EINVAL)), 4195u);
    });
}

TEST(Errors, ThreadsDoNotShareState)
{
    on_fresh_thread([] {
        vt_set_last_error(VT_EBUSY, "first thread");
        __debug_get_error();
        std::thread([] {
            EXPECT_EQ(*__debug_get_error(), VT_OK);
            EXPECT_STREQ(__debug_get_errstr(VT_EBUSY), "The specified entity is busy");
        }).join();
        EXPECT_EQ(*__debug_get_error(), VT_EBUSY);
        EXPECT_STREQ(__debug_get_errstr(VT_EBUSY), "first thread");
    });
}

} // namespace
