// A scan daemon that leaks two mebibytes a minute from its first scan on,
// half a mebibyte every fifteen seconds (faster than the address
// sanitizer's own bookkeeping grows, which the memory row allows for): memory it writes and never gives back. It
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
            constexpr size_t kPiece = 512 << 10;
            static auto *kept = new std::vector<char *>;
            for (;;) {
                std::this_thread::sleep_for(std::chrono::seconds(15));
                char *block = new char[kPiece];
                memset(block, 0x5a, kPiece);
                kept->push_back(block);
            }
        }).detach();
    });
    return false;
}

} // namespace hooked
} // namespace vt::hook
