// Every hook of core/base/test_hooks.h as the shipped program has it,
// weak: the one mutant file a mutant build links beside this replaces the
// hooks it changes, and every other hook its program calls stays a no-op.
#include "core/base/test_hooks.h"

namespace vt::hook {
inline namespace mutant {

[[gnu::weak]] bool registry_write_lost(const char *)
{
    return false;
}

[[gnu::weak]] int registry_save(xs_store *, const std::function<int()> &save)
{
    return save();
}

[[gnu::weak]] uint64_t lost_lines_reported(uint64_t lost)
{
    return lost;
}

[[gnu::weak]] bool scan_answered_clean(bool, bool)
{
    return false;
}

[[gnu::weak]] bool management_text_dropped()
{
    return false;
}

[[gnu::weak]] bool event_taken_for_sent()
{
    return false;
}

[[gnu::weak]] bool stored_event_discarded()
{
    return false;
}

[[gnu::weak]] bool alert_line_dropped()
{
    return false;
}

[[gnu::weak]] void alert_recipients(uint32_t, std::vector<std::string> &)
{}

[[gnu::weak]] bool install_skipped()
{
    return false;
}

[[gnu::weak]] const char *row_text(uint32_t, const char *, const char *text)
{
    return text;
}

} // namespace mutant
} // namespace vt::hook
