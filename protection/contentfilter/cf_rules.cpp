// The content-filter rule record: creation, accessors, text forms and the
// editing operations on a rule list (a doubly linked list handled through
// its first rule; every operation that may change the first rule returns
// the new one). Lists have no lock: a list belongs to one thread at a time.
#include "protection/contentfilter/cf_internal.h"

#include <vtux/sync.h>
#include <vtux/util.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace {

vt_once_guard g_guard;

// Null, empty and all-space texts count as blank; a tab does not.
bool blank_text(const char *text)
{
    if (text == nullptr)
        return true;
    for (; *text != '\0'; text++)
        if (*text != ' ')
            return false;
    return true;
}

// Set by the reader for a rule of a group other than the requested one.
bool marked(const libcf_rule *r)
{
    return r->other_group != 0;
}

libcf_rule *last_of(libcf_rule *list)
{
    while (list != nullptr && list->next != nullptr)
        list = list->next;
    return list;
}

// Unlinks a rule; returns the new first rule of the list.
libcf_rule *unlink(libcf_rule *list, libcf_rule *rule)
{
    // The rule must belong to this list or to none. The head changes just when the rule is the
    // head; a rule that was never linked leaves the list as it is.
    if (rule->prev != nullptr)
        rule->prev->next = rule->next;
    else if (list == rule)
        list = rule->next;
    if (rule->next != nullptr)
        rule->next->prev = rule->prev;
    // Cleared so that the rule can be put into a list again, as a change of position does.
    rule->prev = rule->next = nullptr;
    return list;
}

} // namespace

namespace cf {

// Takes the full width of libcf_rule_modify's argument, so that a value with high bits set is
// refused instead of being cut down to a valid type.
bool valid_type(uintptr_t type)
{
    switch (type) {
    case CF_RULE_TYPE_FILESIZE:
    case CF_RULE_TYPE_HEADER:
    case CF_RULE_TYPE_BODY:
    case CF_RULE_TYPE_ATTACHMENT_NAME:
    case CF_RULE_TYPE_ATTACHMENT_TYPE:
    case CF_RULE_TYPE_ATTACHMENT_SIZE:
        return true;
    default:
        return false;
    }
}

bool is_size_rule(uint32_t type)
{
    return type == CF_RULE_TYPE_FILESIZE || type == CF_RULE_TYPE_ATTACHMENT_SIZE;
}

// Checks characters without converting them, so a number of any length passes without overflow.
// "010" is accepted; "", "0", "000" and "-5" are not.
bool is_size_value(const char *value)
{
    if (value == nullptr || *value == '\0')
        return false;
    bool nonzero = false;
    for (const char *p = value; *p != '\0'; p++) {
        if (*p < '0' || *p > '9')
            return false;
        nonzero = nonzero || *p != '0';
    }
    return nonzero;
}

uint32_t completed_condition(uint32_t type, uint32_t condition)
{
    const uint32_t base = is_size_rule(type) ? CF_RULE_CONDITION_GREATER_THAN : CF_RULE_CONDITION_MATCH;
    if (condition == 0 || ((condition & CF_RULE_CONDITION_EXISTS) && type != CF_RULE_TYPE_HEADER))
        condition = base;
    // Also corrects a size rule that came with match: a negated match becomes a negated
    // greater-than. A header rule with exists passes through both steps unchanged.
    if (is_size_rule(type))
        condition = CF_RULE_CONDITION_GREATER_THAN | (condition & CF_RULE_CONDITION_NOT);
    return condition;
}

// Joins the names without blanks, in the form apply_notify takes apart again: administrator and
// recipients give "administrator,recipients".
std::string notify_list(uint32_t notify)
{
    if (notify == CF_RULE_NOTIFY_NONE)
        return "none";
    if ((notify & ~7u) != 0)
        return "";
    std::string out;
    for (auto [bit, name] : {std::pair{CF_RULE_NOTIFY_ADMIN, "administrator"}, std::pair{CF_RULE_NOTIFY_SENDER, "sender"},
                             std::pair{CF_RULE_NOTIFY_RECIPIENTS, "recipients"}})
        if (notify & bit) {
            if (!out.empty())
                out += ',';
            out += name;
        }
    return out;
}

// The zeroed memory matters: free_rule and replace_text free the text pointers, which must be null
// until they are set.
libcf_rule *new_rule()
{
    auto *r = static_cast<libcf_rule *>(calloc(1, sizeof(libcf_rule)));
    if (r != nullptr)
        r->enabled = 1;
    return r;
}

// Frees the record and its three owned texts but does not unlink it, so a rule still in a list has
// to be taken out first.
void free_rule(libcf_rule *rule)
{
    if (rule == nullptr)
        return;
    free(rule->value);
    free(rule->replace_message);
    free(rule->reject_message);
    free(rule);
}

// size must be at least 1, since size - 1 would wrap at 0, and src must not be null. With size 4,
// "hello" becomes "hel".
void copy_cut(char *dst, size_t size, const char *src)
{
    size_t n = strnlen(src, size - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

bool replace_text(char **field, const char *src)
{
    char *copy = nullptr;
    // The copy is made before the old text is freed, so a failure loses nothing and src may even
    // point into the old text.
    if (src != nullptr && (copy = strdup(src)) == nullptr)
        return false;
    free(*field);
    *field = copy;
    return true;
}

} // namespace cf

extern "C" {

core_error_code libcf_init(void)
{
    // The guard is marked done at once, as there is nothing to set up in between.
    if (pthread_enter_once(&g_guard) == 0)
        pthread_enter_once_done(&g_guard);
    return VT_OK;
}

core_error_code libcf_uninit(void)
{
    return static_cast<core_error_code>(pthread_leave_once(&g_guard));
}

char *libcf_default_config(char *buffer, size_t size)
{
    if (buffer == nullptr || size == 0)
        return buffer;
    // Cleared first, so that strlen below finds an end even if no install path is written.
    memset(buffer, 0, size);
    vtget_install_path(buffer, size);
    size_t have = strlen(buffer);
    // The suffix gets the room left after the install path and is cut if it does not fit.
    cf::copy_cut(buffer + have, size - have, "/etc/cf/Default-cf.conf");
    return buffer;
}

// Expects the first rule, as rules before the one given are not freed. It follows the links
// directly, so marked rules are freed too.
void libcf_unload(libcf_rule *list)
{
    while (list != nullptr) {
        libcf_rule *next = list->next;
        cf::free_rule(list);
        list = next;
    }
}

// Returns the first unmarked rule from the given one on, possibly that rule itself, or null.
// Together with libcf_next it gives the view in which other groups' rules do not appear.
libcf_rule *libcf_first(libcf_rule *list)
{
    while (list != nullptr && marked(list))
        list = list->next;
    return list;
}

libcf_rule *libcf_next(libcf_rule *rule)
{
    return rule != nullptr ? libcf_first(rule->next) : nullptr;
}

// Builds an unlinked rule that the caller owns until it is added to a list. Null means a blank
// name, an unfit value or no memory; type and action are stored as given.
libcf_rule *libcf_rule_new(const char *name, uint32_t type, const char *header_name, const char *value,
                           uint32_t condition, uint32_t action, uint32_t notify, const char *group)
{
    // Taken from the condition as passed, before completion: a null value is allowed just when
    // exists was asked for.
    const bool exists = (condition & CF_RULE_CONDITION_EXISTS) != 0;
    if ((value == nullptr && !exists) || name == nullptr || blank_text(name))
        return nullptr;
    // Completed as the reader completes a rule, so that it reads back the same.
    condition = cf::completed_condition(type, condition);
    // After completion exists is left on header rules alone, and ".*" then replaces any value
    // passed.
    if (condition & CF_RULE_CONDITION_EXISTS)
        value = ".*";
    else if (cf::is_size_rule(type) && !cf::is_size_value(value))
        return nullptr;
    // Reached with null when exists was asked for on a rule that is neither a header nor a size
    // rule; its condition has become match by now.
    if (value == nullptr)
        value = "";
    libcf_rule *r = cf::new_rule();
    if (r == nullptr || (r->value = strdup(value)) == nullptr) {
        // Handles both failures, as free_rule accepts null and a rule whose texts are still null.
        cf::free_rule(r);
        return nullptr;
    }
    cf::copy_cut(r->name, sizeof r->name, name);
    r->type = type;
    if (header_name != nullptr)
        cf::copy_cut(r->header_name, sizeof r->header_name, header_name);
    r->condition = condition;
    r->action = action;
    r->notify = notify;
    if (group != nullptr && *group != '\0')
        cf::copy_cut(r->group, sizeof r->group, group);
    return r;
}

// Inserts an unlinked rule before the unmarked rule at the given position and returns the first
// rule of the list. Marked rules are not counted: in M A B with M marked, position 1 is before B.
// Zero and negative positions mean before the first unmarked rule.
libcf_rule *libcf_rule_add(libcf_rule *list, libcf_rule *rule, int position)
{
    if (rule == nullptr)
        return list;
    if (list == nullptr) {
        rule->prev = rule->next = nullptr;
        return rule;
    }
    libcf_rule *at = libcf_first(list);
    for (int i = 0; i < position && at != nullptr; i++)
        at = libcf_next(at);
    // Past the last unmarked rule the new one goes to the very end, behind any marked rules there.
    if (at == nullptr) {
        libcf_rule *last = last_of(list);
        last->next = rule;
        rule->prev = last;
        rule->next = nullptr;
        return list;
    }
    rule->next = at;
    rule->prev = at->prev;
    if (at->prev != nullptr)
        at->prev->next = rule;
    at->prev = rule;
    // The head changes just when the insertion was before it; with a marked rule in front it
    // stays.
    return at == list ? rule : list;
}

libcf_rule *libcf_rule_remove(libcf_rule *list, libcf_rule *rule)
{
    return rule != nullptr ? unlink(list, rule) : list;
}

// The rule pointer is invalid afterwards; a null rule leaves the list unchanged.
libcf_rule *libcf_rule_delete(libcf_rule *list, libcf_rule *rule)
{
    list = libcf_rule_remove(list, rule);
    cf::free_rule(rule);
    return list;
}

// Sets one property, with value read as a number or as a text pointer depending on kind. It
// returns the list's first rule, which a move can change, or null when refused. A refusal changes
// nothing, so the caller must keep its old pointer and not overwrite it with the null.
libcf_rule *libcf_rule_modify(libcf_rule *list, libcf_rule *rule, int kind, uintptr_t value)
{
    if (list == nullptr || rule == nullptr)
        return nullptr;
    const char *text = reinterpret_cast<const char *>(value);
    // Widened through the signed type, so that a negative position is seen as negative and not as
    // a huge number.
    const auto number = static_cast<int64_t>(static_cast<intptr_t>(value));
    const uint32_t negation = rule->condition & CF_RULE_CONDITION_NOT;
    switch (kind) {
    case CF_MODIFY_POSITION:
        if (number < 0 || number > INT32_MAX)
            return nullptr;
        // Removed first, so the position counts in the list without the rule: moving A to 1 in A B
        // C gives B A C. For a sole rule the list is empty in between, and the add returns the
        // rule itself.
        return libcf_rule_add(libcf_rule_remove(list, rule), rule, static_cast<int>(number));
    case CF_MODIFY_ENABLED:
        rule->enabled = value != 0;
        return list;
    case CF_MODIFY_NAME:
        if (blank_text(text))
            return nullptr;
        cf::copy_cut(rule->name, sizeof rule->name, text);
        return list;
    case CF_MODIFY_TYPE:
        if (!cf::valid_type(value))
            return nullptr;
        rule->type = static_cast<uint32_t>(value);
        // Fits the condition to the new type and keeps the negation. A header rule loses just
        // greater-than; match or exists may stay.
        if (cf::is_size_rule(rule->type))
            rule->condition = CF_RULE_CONDITION_GREATER_THAN | negation;
        else if (rule->type != CF_RULE_TYPE_HEADER)
            rule->condition = CF_RULE_CONDITION_MATCH | negation;
        else if (rule->condition & CF_RULE_CONDITION_GREATER_THAN)
            rule->condition = CF_RULE_CONDITION_MATCH | negation;
        return list;
    case CF_MODIFY_HEADER_NAME:
        if (text == nullptr || rule->type != CF_RULE_TYPE_HEADER)
            return nullptr;
        cf::copy_cut(rule->header_name, sizeof rule->header_name, text);
        return list;
    case CF_MODIFY_CONDITION: {
        const uint32_t base = static_cast<uint32_t>(value) & ~CF_RULE_CONDITION_NOT;
        // Tested at full width before the cast can drop high bits. Apart from the negation the
        // value must be exactly one condition, so match combined with exists is refused.
        if ((value & ~uintptr_t{0x87}) != 0 ||
            (base != CF_RULE_CONDITION_MATCH && base != CF_RULE_CONDITION_EXISTS &&
             base != CF_RULE_CONDITION_GREATER_THAN) ||
            (base == CF_RULE_CONDITION_EXISTS && rule->type != CF_RULE_TYPE_HEADER) ||
            (base == CF_RULE_CONDITION_GREATER_THAN && !cf::is_size_rule(rule->type)))
            return nullptr;
        rule->condition = static_cast<uint32_t>(value);
        return list;
    }
    case CF_MODIFY_VALUE:
        // A null text stands for ".*", the value that goes with exists.
        return cf::replace_text(&rule->value, text != nullptr ? text : ".*") ? list : nullptr;
    case CF_MODIFY_ACTION:
        rule->action = static_cast<uint32_t>(value);
        return list;
    case CF_MODIFY_NOTIFY:
        // Accepts none or a single recipient kind; a combination such as 3 is refused here,
        // although the reader can produce it from a list.
        if (value != 0 && value != 1 && value != 2 && value != 4)
            return nullptr;
        rule->notify = static_cast<uint32_t>(value);
        return list;
    case CF_MODIFY_GROUP:
        if (text == nullptr)
            return nullptr;
        cf::copy_cut(rule->group, sizeof rule->group, text);
        return list;
    default:
        return nullptr;
    }
}

// The number given by load_stream. Adding or moving rules does not renumber them, and a rule from
// libcf_rule_new has 0, so this is not the current place in the list.
int32_t libcf_rule_priority(const libcf_rule *rule)
{
    return rule != nullptr ? rule->number : 0;
}

int32_t libcf_rule_id(const libcf_rule *rule)
{
    return libcf_rule_priority(rule);
}

uint32_t libcf_rule_type(const libcf_rule *rule)
{
    return rule != nullptr ? rule->type : 0;
}

const char *libcf_rule_header_name(const libcf_rule *rule)
{
    return rule != nullptr ? rule->header_name : nullptr;
}

const char *libcf_rule_name(const libcf_rule *rule)
{
    return rule != nullptr ? rule->name : nullptr;
}

uint32_t libcf_rule_action(const libcf_rule *rule)
{
    return rule != nullptr ? rule->action : 0;
}

// The text belongs to the rule: changing the value or freeing the rule makes the pointer invalid.
const char *libcf_rule_value(const libcf_rule *rule)
{
    return rule != nullptr ? rule->value : nullptr;
}

uint32_t libcf_rule_condition(const libcf_rule *rule)
{
    return rule != nullptr ? rule->condition : 0;
}

uint32_t libcf_rule_enabled(const libcf_rule *rule)
{
    return rule != nullptr ? rule->enabled : 0;
}

uint32_t libcf_rule_notify(const libcf_rule *rule)
{
    return rule != nullptr ? rule->notify : 0;
}

const char *libcf_rule_reject_message(const libcf_rule *rule)
{
    return rule != nullptr ? rule->reject_message : nullptr;
}

const char *libcf_rule_replace_message(const libcf_rule *rule)
{
    return rule != nullptr ? rule->replace_message : nullptr;
}

const char *libcf_rule_group(const libcf_rule *rule)
{
    if (rule == nullptr)
        return nullptr;
    // An empty group is reported as "default", the name the reader also lets through for any
    // requested group.
    return rule->group[0] != '\0' ? rule->group : "default";
}

// Returns the former setting and stores the new one unchanged, whereas CF_MODIFY_ENABLED turns it
// into 0 or 1. The 0 for a null rule looks like a disabled one.
uint32_t libcf_rule_enable(libcf_rule *rule, uint32_t value)
{
    if (rule == nullptr)
        return 0;
    uint32_t old = rule->enabled;
    rule->enabled = value;
    return old;
}

// Stores a copy, so the caller keeps its text; null removes the message. On VT_ENOMEM the old
// message stays.
core_error_code libcf_rule_set_replace_message(libcf_rule *rule, const char *text)
{
    if (rule == nullptr)
        return VT_EINVAL;
    return cf::replace_text(&rule->replace_message, text) ? VT_OK : VT_ENOMEM;
}

// Apart from "unknown" these are words that apply_type accepts. The size of the whole mail is
// written as "mailsize", though "filesize" is read as well.
const char *libcf_rule_type_str(uint32_t type)
{
    switch (type) {
    case CF_RULE_TYPE_FILESIZE:
        return "mailsize";
    case CF_RULE_TYPE_HEADER:
        return "header";
    case CF_RULE_TYPE_BODY:
        return "body";
    case CF_RULE_TYPE_ATTACHMENT_NAME:
        return "attachment-name";
    case CF_RULE_TYPE_ATTACHMENT_TYPE:
        return "attachment-type";
    case CF_RULE_TYPE_ATTACHMENT_SIZE:
        return "attachment-size";
    default:
        return "unknown";
    }
}

// With several conditions set, exists goes before match and match before greater-than. A negation
// without a condition gives "NONE".
const char *libcf_rule_condition_str(uint32_t c)
{
    const bool negated = (c & CF_RULE_CONDITION_NOT) != 0;
    if (negated && (c & CF_RULE_CONDITION_EXISTS))
        return "!EXISTS";
    if (negated && (c & CF_RULE_CONDITION_MATCH))
        return "!MATCH";
    if (negated && (c & CF_RULE_CONDITION_GREATER_THAN))
        return "!GREATER-THAN";
    if (c & CF_RULE_CONDITION_EXISTS)
        return "EXISTS";
    if (c & CF_RULE_CONDITION_MATCH)
        return "MATCH";
    if (c & CF_RULE_CONDITION_GREATER_THAN)
        return "GREATER-THAN";
    return "NONE";
}

const char *libcf_rule_notify_str(uint32_t notify)
{
    // Indexed by the notify bits themselves, 1 for administrator, 2 for sender and 4 for
    // recipients, so 5 is "administrator, recipients". The order must follow the bits; values from
    // 8 on yield "none".
    static const char *const names[] = {"none",
                                        "administrator",
                                        "sender",
                                        "administrator, sender",
                                        "recipients",
                                        "administrator, recipients",
                                        "sender, recipients",
                                        "administrator, sender, recipients"};
    return notify < 8 ? names[notify] : "none";
}

// Copies the replace message into the caller's buffer with each line break replaced by linebreak.
// A rule without a message gives an empty text; null is returned just for unusable arguments.
char *libcf_rule_replace_message2(const libcf_rule *rule, const char *linebreak, char *buffer, size_t size)
{
    if (rule == nullptr || linebreak == nullptr || buffer == nullptr || size == 0)
        return nullptr;
    size_t n = 0;
    auto put = [&](char c) {
        // Keeps one place for the terminator and silently drops what does not fit: a size of 4
        // holds three characters. The cut can fall inside a replaced line break.
        if (n + 1 < size)
            buffer[n++] = c;
    };
    for (const char *p = rule->replace_message; p != nullptr && *p != '\0'; p++) {
        if (*p == '\r' || *p == '\n') {
            // CR LF counts as one break, while a lone CR or LF is a break of its own.
            if (*p == '\r' && p[1] == '\n')
                p++;
            for (const char *b = linebreak; *b != '\0'; b++)
                put(*b);
        } else {
            put(*p);
        }
    }
    buffer[n] = '\0';
    return buffer;
}

} // extern "C"
