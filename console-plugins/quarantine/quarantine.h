// The quarantine console plug-in: items of the suite's quarantines (listed,
// searched, deleted, restored, resent, exported), and each quarantine's
// status and rotation limits. All quarantine work is the quarantine
// library's; the plug-in selects, calls and prints.
#pragma once

#include <vtux/vtsafe_plugin.h>

#include <cstddef>
#include <cstdint>

// Time texts: groups of at most 4 digits and a unit (w, d 0-6, h 0-23,
// m 0-59, s 0-59, any letter case), at least one unit, a total that fits
// 32 bits. Returns 0 and the seconds, or VT_EINVAL.
uint32_t quar_parse_time(const char *text, uint32_t *seconds);
// Size texts: groups of at most 14 digits (a number of 32 bits) and a unit
// (b 0-1023, k 0-1023, m 0-1048575, g), at least one unit, a total that
// fits 64 bits. Returns 0 and the bytes, or VT_EINVAL.
uint32_t quar_parse_size(const char *text, uint64_t *bytes);
// "1d1h1m1s" ("0 seconds" for 0); returns the buffer.
const char *quar_format_time(uint32_t seconds, char *buffer, size_t size);
// "%llu bytes", or "%3.2fKB", "%3.2fMB", "%3.2fGB"; returns the buffer.
const char *quar_format_size(uint64_t bytes, char *buffer, size_t size);

// The quarantine's index and items are root's alone: anybody else cannot
// open a quarantine. True (after saying so, for the quarantine named) when
// the caller is not root and the library has `name` configured; an open that
// failed for root, or for a name nobody configured, has no such cause.
bool quar_refused_to_others(const char *name);

// The two commands on configured quarantines (quarantine_limits.cpp).
int quarantine_status(vtsafe_param_t *params, uint32_t count);
int quarantine_configure(vtsafe_param_t *params, uint32_t count);
