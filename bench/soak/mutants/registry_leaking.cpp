// A registry that keeps 4 KiB of every write it is given and never lets go
// of it: memory it writes, still reachable at its end, so that no
// sanitizer's leak report tells of it; the soak's memory row must.
#include "core/base/test_hooks.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace vt::hook {
inline namespace hooked {

bool registry_write_lost(const char *)
{
    static std::mutex kept_lock;
    static auto *kept = new std::vector<std::unique_ptr<char[]>>;
    constexpr size_t kKept = 4096;
    auto block = std::make_unique<char[]>(kKept);
    memset(block.get(), 0x5a, kKept);
    std::lock_guard<std::mutex> lock(kept_lock);
    kept->push_back(std::move(block));
    return false;
}

} // namespace hooked
} // namespace vt::hook
