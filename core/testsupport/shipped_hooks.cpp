// Every hook of core/base/test_hooks.h as the shipped program has it,
// weak: a test build (vt_test_hooks in cmake/vt.cmake) links this beside
// the files that replace the hooks it changes, and every other hook its
// program calls stays a no-op. Linked into the test build's own target,
// never through a static library, where the linker could take the no-op
// alone.
#include "core/base/test_hooks.h"

namespace vt::hook {
inline namespace hooked {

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

[[gnu::weak]] const char *threat_answered(const char *name)
{
    return name;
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

[[gnu::weak]] void alert_text(uint32_t, std::string &)
{}

[[gnu::weak]] time_t line_stamped(const char *, time_t now)
{
    return now;
}

[[gnu::weak]] void quarantined_content(unsigned char *, size_t, uint64_t)
{}

[[gnu::weak]] bool install_skipped()
{
    return false;
}

[[gnu::weak]] const char *row_text(uint32_t, const char *, const char *text)
{
    return text;
}

[[gnu::weak]] int backend_start_refused()
{
    return 0;
}

[[gnu::weak]] bool backend_statement_failed()
{
    return false;
}

[[gnu::weak]] bool backend_commit_failed()
{
    return false;
}

[[gnu::weak]] int watchdog_wait(watchdog_waits, int product)
{
    return product;
}

[[gnu::weak]] void logger_queue_paused(int)
{}

[[gnu::weak]] bool policy_start_failed(const char *)
{
    return false;
}

[[gnu::weak]] bool install_step_failed()
{
    return false;
}

} // namespace hooked
} // namespace vt::hook
