// The size and time texts of the quarantine plug-in: what it accepts and
// how it shows limits.
#include "console-plugins/quarantine/quarantine.h"

#include <vtux/errors.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// Checks the limit texts in both directions: parsing times and sizes into numbers, and formatting
// numbers for display. The parsing tests walk tables of accepted and refused texts, with values on
// both sides of a bound, and also check that a refused text leaves the output variable alone. No
// quarantine or registry is needed, as the four functions work on their arguments alone.
TEST(QuarantineLimits, TimeTexts)
{
    struct {
        const char *text;
        bool ok;
        uint32_t seconds;
    } cases[] = {
        {"1w2d3h", true, 788400},     {"1D1h1M1s", true, 90061},  {"59s", true, 59},   {"6d23h59m59s", true, 604799},
        {"1h1h", true, 7200},         {"2m30", true, 120},        {"0s", true, 0},     {"7101w3d6h28m15s", true, 4294967295u},
        {"7101w3d6h28m16s", false, 0}, {"9999w", false, 0},       {"10000w", false, 0}, {"60s", false, 0},
        {"24h", false, 0},            {"7d", false, 0},           {"1y", false, 0},    {"30", false, 0},
        {"", false, 0},               {"w", false, 0},            {"1w d", false, 0},  {"-1s", false, 0},
    };
    for (const auto &c : cases) {
        uint32_t seconds = 77;
        EXPECT_EQ(quar_parse_time(c.text, &seconds), c.ok ? VT_OK : VT_EINVAL) << c.text;
        EXPECT_EQ(seconds, c.ok ? c.seconds : 77u) << c.text;
    }
}

TEST(QuarantineLimits, SizeTexts)
{
    // Five groups reach the 64-bit edge: 4294967295g is 2^62 - 2^30, four of them make 2^64 -
    // 2^32, and the final 4g adds 2^32, one more than fits. "4294967296g" fails earlier, as its
    // number exceeds 32 bits.
    struct {
        const char *text;
        bool ok;
        uint64_t bytes;
    } cases[] = {
        {"1023b", true, 1023},
        {"2g", true, 2147483648ull},
        {"10m512k", true, 11010048},
        {"1K1k", true, 2048},
        {"4294967295g", true, 4294967295ull << 30},
        {"000000000000001b", false, 0}, // 15 digits
        {"00000000000001b", true, 1},   // 14
        {"4294967296g", false, 0},
        {"4294967295g4294967295g4294967295g4294967295g4g", false, 0},
        {"1024b", false, 0},
        {"1024k", false, 0},
        {"1048576m", false, 0},
        {"10", false, 0},
        {"m", false, 0},
        {"1t", false, 0},
    };
    for (const auto &c : cases) {
        // 77 is a marker: it must survive a refused text.
        uint64_t bytes = 77;
        EXPECT_EQ(quar_parse_size(c.text, &bytes), c.ok ? VT_OK : VT_EINVAL) << c.text;
        EXPECT_EQ(bytes, c.ok ? c.bytes : 77u) << c.text;
    }
}

TEST(QuarantineLimits, Display)
{
    char text[32];
    const std::pair<uint32_t, const char *> times[] = {
        {0, "0 seconds"}, {604800, "1w"}, {90061, "1d1h1m1s"}, {4294967295u, "7101w3d6h28m15s"}, {60, "1m"}};
    for (const auto &t : times)
        EXPECT_STREQ(quar_format_time(t.first, text, sizeof text), t.second) << t.first;
    // The unit is chosen before rounding, so 1048575 stays in KB and 1023.999 shows as
    // "1024.00KB". GB is the largest unit, hence 2^64 / 2^30 = 17179869184 for the last entry.
    const std::pair<uint64_t, const char *> sizes[] = {{0, "0 bytes"},
                                                       {1023, "1023 bytes"},
                                                       {1024, "1.00KB"},
                                                       {1048575, "1024.00KB"},
                                                       {1048576, "1.00MB"},
                                                       {1073741824, "1.00GB"},
                                                       {1ull << 40, "1024.00GB"},
                                                       {UINT64_MAX, "17179869184.00GB"}};
    for (const auto &s : sizes)
        EXPECT_STREQ(quar_format_size(s.first, text, sizeof text), s.second) << s.first;
}

} // namespace
