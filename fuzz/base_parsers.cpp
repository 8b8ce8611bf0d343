// Feeds outside text to the parsers of the library's base: encoded secrets,
// numbers (and PID-file texts), addresses, wildcard patterns, XML escaping
// (and the checks of outside names, paths and UTF-8), version formats and
// version sections. The first byte picks the parser, the rest is its input.
#include <vtux/encoding.h>
#include <vtux/util.h>
#include <vtux/version.h>

#include "core/base/utf8.h"
#include "core/text/escape.h"
#include "core/text/parse_number.h"
#include "core/text/safe_path.h"
#include "core/version/section_format.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Key-file look-ups go to a fresh name that no longer exists, never to
    // the real installation; decoding then uses the built-in key.
    char dir[] = "/tmp/vt-fuzz-XXXXXX";
    if (mkdtemp(dir) == nullptr || rmdir(dir) != 0)
        std::abort();
    setenv("VT_INSTALL_DIR", dir, 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const uint8_t selector = data[0];
    const char *text = reinterpret_cast<const char *>(data + 1);
    const size_t length = size - 1;
    // Exactly the input, without a terminator, for the length-taking parsers.
    std::vector<char> exact(text, text + length);
    std::string terminated(text, length);

    switch (selector % 8) {
    case 0: {
        int needed = DecodeString(terminated.c_str(), nullptr);
        if (needed > 0) {
            std::vector<char> out(static_cast<size_t>(needed) + 1);
            DecodeString(terminated.c_str(), out.data());
        }
        break;
    }
    case 1: {
        uint32_t u32;
        uint16_t u16;
        int16_t s16;
        int32_t s32;
        a2ui(exact.data(), exact.size(), &u32);
        a2us(exact.data(), exact.size(), &u16);
        a2s(exact.data(), exact.size(), &s16);
        a2i(exact.data(), exact.size(), &s32);
        long long whole;
        vt::parse_number(exact.data(), exact.size(), LLONG_MIN, LLONG_MAX, &whole);
        vt::parse_number<int32_t>(exact.data(), exact.size(), -7, 1000, &s32);
        vt::parse_number(exact.data(), exact.size(), LLONG_MIN, LLONG_MAX, &whole, vt::kCNumber);
        vt::parse_number<int32_t>(exact.data(), exact.size(), -7, 1000, &s32, vt::kCNumberStart);
        vt::is_number_text(exact.data(), exact.size(), vt::kCNumber);
        vt::parse_pid_text(exact.data(), exact.size(), vt::kCNumberStart);
        break;
    }
    case 2: {
        uint32_t address;
        int port;
        a2ip_port(exact.data(), exact.size(), &address, &port);
        break;
    }
    case 3: {
        char small[9], big[64];
        vtgetip(terminated.c_str(), small, sizeof small);
        vtgetip(terminated.c_str(), big, sizeof big);
        break;
    }
    case 4: {
        size_t half = terminated.size() / 2;
        std::string pattern = terminated.substr(half), subject = terminated.substr(0, half);
        globcmp(subject.c_str(), pattern.c_str());
        globicmp(subject.c_str(), pattern.c_str());
        break;
    }
    case 5: {
        size_t needed = vtescape_xml(terminated.c_str(), nullptr, SIZE_MAX);
        std::vector<char> out(needed);
        vtescape_xml(terminated.c_str(), out.data(), out.size());
        std::vector<char> cut(1 + selector % 16);
        vtescape_xml(terminated.c_str(), cut.data(), cut.size());
        std::string escaped;
        vt::append_xml_escaped(escaped, exact.data(), exact.size(), vt::xml_form{true, true, true, true});
        vt_utf8_valid(exact.data(), exact.size(), selector & 1);
        std::vector<std::string> parts;
        vt::safe_relative_path(terminated, selector & 2 ? vt::relative_form::exact : vt::relative_form::lenient,
                               selector & 4 ? vt::kPeerName : vt::kRegistryName, &parts);
        break;
    }
    case 6: {
        version_info record{};
        std::vector<char> out(1 + selector % 64);
        libversion_sprintf(out.data(), out.size(), terminated.c_str(), &record);
        break;
    }
    case 7: {
        version_area area{};
        vt::version_section::open(data + 1, length, &area);
        break;
    }
    }
    return 0;
}
