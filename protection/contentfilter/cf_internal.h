// Pieces shared by the rule operations, the action parser, the reader and
// the writer of content-filter rules.
#pragma once

#include "protection/contentfilter/cf_stream.h"

#include <vtux/libcf.h>

#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <string>

namespace cf {

// One row of the action table.
struct Action {
    const char *name;
    int order_class;
    uint32_t set;
    uint32_t kept;
    uint32_t types; // allowed rule types
};
constexpr Action kActions[] = {
    {"ignore", 1, 0x81, 0x400, 0x3F},
    {"drop", 2, 0x02, 0x1040, 0x3F},
    {"reject", 2, 0x04, 0x1040, 0x3F},
    {"replace", 0, 0x481, 0, 0x38},
    {"copy-to-quarantine", 0, 0x41, 0x400, 0x3F},
    {"move-to-quarantine", 2, 0x1042, 0, 0x3F},
    {"quarantine", 2, 0x1042, 0, 0x3F},
};

constexpr size_t kActionTextSize = 1024; // the action text, terminator included
constexpr size_t kActionItemMax = 1023;
constexpr size_t kLineMax = 4095; // characters of one line; longer ones continue
constexpr size_t kEscapedMax = 4095;

// True when, for every row whose set bits the rule holds, its type is allowed.
bool consistent(const libcf_rule *rule);
bool consistent(uint32_t type, uint32_t action);
// One of the six rule types.
bool valid_type(uintptr_t type);
bool is_size_rule(uint32_t type);
// A decimal number of at least 1 with nothing after it.
bool is_size_value(const char *value);
// The condition as the reader completes it: 0, or exists on a rule that is
// not a header rule, becomes greater-than for size rules and match for the
// others (the negation dropped); a size rule keeps only greater-than and
// the negation.
uint32_t completed_condition(uint32_t type, uint32_t condition);
// The action text of a rule, an action list that reads back as its bits;
// with `escape_breaks` CR and LF in the message are written as "\r" and
// "\n". At most kActionTextSize - 1 characters.
std::string action_text(const libcf_rule *rule, bool escape_breaks);
// True when the rule's action text is an action list that the reader takes
// for a rule of its type (false: a rule file holding it would lose the rule).
bool action_reads_back(const libcf_rule *rule);
// Notify values as a ","-separated list of names ("none" for 0); empty for
// values with other bits.
std::string notify_list(uint32_t notify);

// A zeroed rule, enabled; null when memory runs out.
libcf_rule *new_rule();
void free_rule(libcf_rule *rule);
// Copies src cut to size - 1 characters, terminated.
void copy_cut(char *dst, size_t size, const char *src);
// Replaces an owned text with a copy of src (null clears it); false when
// the copy cannot be made (the old text stays).
bool replace_text(char **field, const char *src);

// One line of a rule file into a rule (unlinked, number 0), or null when the
// line yields none. `group`: the requested group (null or empty: none).
libcf_rule *parse_line(const char *line, size_t length, const char *group, int flags);

} // namespace cf
