// Pieces of the settings API shared by the table walks and the handle.
#pragma once

#include "core/base/ownership.h"

#include <vtux/settings.h>

namespace vt_settings {

// A malloc'ed text the walks own.
using CText = vt::malloc_ptr<char>;

// The slot at byte `offset` of a record.
inline void *slot_at(void *record, int offset)
{
    return static_cast<char *>(record) + offset;
}
inline const void *slot_at(const void *record, int offset)
{
    return static_cast<const char *>(record) + offset;
}

// Called between the counting and the reading enumeration of a list, so
// that tests can change the registry exactly there; null otherwise.
extern void (*g_between_enumerations)(const char *list_path);

// Fills the structure's slot-size table (recursively for nested tables).
int setts_compute_slot_sizes(const setts_structure *s);
// 0 when the table (and every nested one) is sound, else SETTS_EINVAL.
int setts_validate(const setts_structure *s, bool top_level);

} // namespace vt_settings
