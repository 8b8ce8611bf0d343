// UTF-8 helpers of the settings store, independent of the process locale.
#pragma once

#include "core/base/utf8.h"

#include <cstddef>
#include <cstdint>

// The registry's check of key paths and string values: 0, or -1 with the
// reason written into msg.
int vt_utf8_check_msg(const char *text, char *msg, size_t size);

// True when the bytes are well-formed UTF-8 made only of characters that an
// XML 1.0 document can carry literally; tab, line feed and carriage return
// count as allowed only when allow_space is set.
bool vt_xml_text_ok(const char *text, size_t len, bool allow_space);
