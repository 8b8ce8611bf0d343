// The points where a build made only for tests changes a program: the
// soak's mutants, which lose what the soak must catch, and the fault builds
// of the unit and end-to-end tests, which fail a call, shorten a wait or
// hold a thread where a test asks. Each hook is named for the point it sits
// at and says what the shipped program does there; the shipped build gets
// the inline no-ops below, which the compiler removes, and holds no test
// logic of its own.
//
// A test build compiles the program's sources with VT_TEST_HOOKS defined
// (vt_test_hooks in cmake/vt.cmake): the hooks are then only declared, and
// the build links core/testsupport/shipped_hooks.cpp (every hook as the
// shipped no-op, weak) and the files that replace the hooks it changes (a
// mutant of bench/soak/mutants/, a test's own). The two sets live in
// different inline namespaces, so that a library built the shipped way
// keeps its no-ops inside a test build.
//
// This header is the only place a test build may change a source with the
// preprocessor (scripts/check-conventions refuses any other).
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

struct xs_store;

namespace vt::hook {

// The fixed waits of vtmond (watchdog_wait).
enum class watchdog_waits {
    heartbeat_timeout_ms, // a watched daemon silent this long hangs
    stats_interval_ms,    // between two samples of the statistics
    idle_wait_turns,      // seconds an update's "Idle" is waited for
    forward_timeout_ms,   // a forwarded report's answer is waited for
};

#if defined(VT_TEST_HOOKS)
inline namespace hooked {

bool registry_write_lost(const char *path);
int registry_save(xs_store *tree, const std::function<int()> &save);
uint64_t lost_lines_reported(uint64_t lost);
bool scan_answered_clean(bool infected, bool stopping);
const char *threat_answered(const char *name);
bool management_text_dropped();
bool event_taken_for_sent();
bool stored_event_discarded();
bool alert_line_dropped();
void alert_recipients(uint32_t kind, std::vector<std::string> &recipients);
void alert_text(uint32_t kind, std::string &body);
time_t line_stamped(const char *source, time_t now);
void quarantined_content(unsigned char *bytes, size_t length, uint64_t offset);
bool install_skipped();
const char *row_text(uint32_t kind, const char *column, const char *text);
int backend_start_refused();
bool backend_statement_failed();
bool backend_commit_failed();
int watchdog_wait(watchdog_waits which, int product);
void logger_queue_paused(int site);
bool policy_start_failed(const char *edition);
bool install_step_failed();

} // namespace hooked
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

// vtscand, for each object it answers infected with the threat `name`:
// the threat name it answers.
inline const char *threat_answered(const char *name)
{
    return name;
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

// The alert mail plug-in, for each alert of a line of kind `kind` whose
// text it made from its template: the text it mails.
inline void alert_text(uint32_t, std::string &)
{}

// The text log plug-in, as it stamps a line of `source` ("VTMAILD", ...)
// written at `now`: the time the stamp shows.
inline time_t line_stamped(const char *, time_t now)
{
    return now;
}

// The quarantine, for each piece of an item's content as it stores it
// (`length` bytes, `offset` bytes into the content; the first piece of
// every item at offset 0): the bytes it stores.
inline void quarantined_content(unsigned char *, size_t, uint64_t)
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

// The SQLite back end of the database log plug-in, at its start: a code
// other than 0 makes the start fail with it.
inline int backend_start_refused()
{
    return 0;
}

// The SQLite back end, before each statement it runs or row it inserts for
// a message: true makes that call fail.
inline bool backend_statement_failed()
{
    return false;
}

// The SQLite back end, before each commit: true makes the commit fail (the
// transaction is rolled back).
inline bool backend_commit_failed()
{
    return false;
}

// vtmond, for each of its fixed waits, `product` long in the shipped
// program: how long it waits.
inline int watchdog_wait(watchdog_waits, int product)
{
    return product;
}

// vtlogd's queue, at each pause point between the two steps of its wake-up
// rule (`site`: a logd_pause_site, daemons/vtlogd/logd_queue_internal.h):
// the thread that reaches it goes on at once.
inline void logger_queue_paused(int)
{}

// vtemclientd, before it starts the policy runs of `edition` ("mail",
// "Samba"): true makes that start fail.
inline bool policy_start_failed(const char *)
{
    return false;
}

// An installation of an update, before each of its file operations
// (remove, rename, link, copy, sync): true makes the operation fail with
// EIO. (A test's hook may also end the process there, as a crash would.)
inline bool install_step_failed()
{
    return false;
}

} // namespace shipped
#endif

} // namespace vt::hook
