// A scan daemon that leaks a mebibyte a minute from its first scan on, a
// quarter every fifteen seconds: memory it writes and never gives back. It
// stays reachable, so that no sanitizer's leak report at the daemon's end
// tells of it: the soak's memory row must.
#include "core/base/test_hooks.h"

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace vt::hook {
inline namespace hooked {

bool scan_answered_clean(bool, bool)
{
    static std::once_flag started;
    std::call_once(started, [] {
        std::thread([] {
            constexpr size_t kQuarter = 256 << 10;
            static auto *kept = new std::vector<char *>;
            for (;;) {
                std::this_thread::sleep_for(std::chrono::seconds(15));
                char *block = new char[kQuarter];
                memset(block, 0x5a, kQuarter);
                kept->push_back(block);
            }
        }).detach();
    });
    return false;
}

} // namespace hooked
} // namespace vt::hook
