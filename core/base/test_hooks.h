// The points where a build made only for the soak's own tests changes a
// program, so that the soak can show it catches what that program then
// loses. Each hook is named for the point it sits at and says what the
// shipped program does there; the shipped build gets the inline no-ops
// below, which the compiler removes, and holds no test logic of its own.
//
// A mutant build compiles the program's sources with VT_MUTANT defined: the
// hooks are then only declared, and the build links bench/soak/mutants/
// hooks.cpp (every hook as the shipped no-op, weak) and the one mutant
// file that replaces the hooks it changes. The two sets live in different
// inline namespaces, so that a library built the shipped way keeps its
// no-ops inside a mutant program.
//
// This header is the only place a mutant build may change a source with the
// preprocessor (scripts/check-conventions refuses any other).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct xs_store;

namespace vt::hook {

#if defined(VT_MUTANT)
inline namespace mutant {

bool registry_write_lost(const char *path);
int registry_save(xs_store *tree, const std::function<int()> &save);
uint64_t lost_lines_reported(uint64_t lost);
bool scan_answered_clean(bool infected, bool stopping);
bool management_text_dropped();
bool event_taken_for_sent();
bool stored_event_discarded();
bool alert_line_dropped();
void alert_recipients(uint32_t kind, std::vector<std::string> &recipients);
bool install_skipped();
const char *row_text(uint32_t kind, const char *column, const char *text);

} // namespace mutant
#else
inline namespace shipped {

// vtregd, before it stores the value a client wrote to `path`: true makes
// it acknowledge the write without storing or notifying it.
inline bool registry_write_lost(const char *)
{
    return false;
}

// vtregd saves its tree to its settings file through this: what `save`
// returns, after it ran on `tree` as it is.
inline int registry_save(xs_store *, const std::function<int()> &save)
{
    return save();
}

// vtlogd, as it reports that a plug-in lost `lost` lines: the count the
// report gives.
inline uint64_t lost_lines_reported(uint64_t lost)
{
    return lost;
}

// vtscand, once it scanned an object (`infected` what it found, `stopping`
// while its stop is under way): true makes it answer the object clean.
inline bool scan_answered_clean(bool, bool)
{
    return false;
}

// The management plug-in of the logger, for each information or error
// line: true makes it make no event of the line.
inline bool management_text_dropped()
{
    return false;
}

// The management event sender, for each event it is about to hand to the
// agent: true makes it take the event for sent without handing it over.
inline bool event_taken_for_sent()
{
    return false;
}

// The agent's event store, for each event it is given: true makes it
// discard the event.
inline bool stored_event_discarded()
{
    return false;
}

// The alert mail plug-in, for each line it takes: true makes it send
// nothing for the line and count nothing.
inline bool alert_line_dropped()
{
    return false;
}

// The alert mail plug-in, for each alert of a line of kind `kind` to the
// configured `recipients`: the addresses it mails.
inline void alert_recipients(uint32_t, std::vector<std::string> &)
{}

// vtuprad, before it installs a location: true makes it report the
// location installed without installing it.
inline bool install_skipped()
{
    return false;
}

// The database log plug-in, for each text it puts into the column `column`
// of the row of a line of kind `kind`: the text it stores.
inline const char *row_text(uint32_t, const char *, const char *text)
{
    return text;
}

} // namespace shipped
#endif

} // namespace vt::hook
