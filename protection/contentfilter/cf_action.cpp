// Action lists ("copy-to-quarantine,reject(Too big)") and the action text
// written back for a rule. An item's message lies between its first "(" and
// its last ")"; a "," inside parentheses belongs to the message, so that a
// message read back from a file stays whole.
#include "protection/contentfilter/cf_internal.h"

#include <vtux/gettext.h>

#include <cstdio>
#include <cstring>
#include <strings.h>
#include <vector>

namespace {

// Splits at "," outside parentheses.
std::vector<std::string> split_items(const char *text)
{
    std::vector<std::string> items(1);
    int depth = 0;
    for (const char *p = text; *p != '\0'; p++) {
        if (*p == '(')
            depth++;
        else if (*p == ')' && depth > 0)
            depth--;
        if (*p == ',' && depth == 0)
            items.emplace_back();
        else
            items.back() += *p;
    }
    return items;
}

const cf::Action *find_action(const std::string &name)
{
    for (const cf::Action &a : cf::kActions)
        if (strcasecmp(a.name, name.c_str()) == 0)
            return &a;
    return nullptr;
}

void put_message(char *buffer, size_t size, const char *format, const std::string &item)
{
    if (buffer != nullptr && size > 0)
        snprintf(buffer, size, format, item.c_str());
}

void append_message(std::string &out, const char *message, bool escape_breaks)
{
    if (message == nullptr)
        return;
    out += '(';
    for (const char *p = message; *p != '\0'; p++) {
        if (escape_breaks && *p == '\r')
            out += "\\r";
        else if (escape_breaks && *p == '\n')
            out += "\\n";
        else
            out += *p;
    }
    out += ')';
}

bool has_all(uint32_t bits, uint32_t mask)
{
    return (bits & mask) == mask;
}

} // namespace

namespace cf {

bool consistent(uint32_t type, uint32_t action)
{
    for (const Action &a : kActions)
        if (has_all(action, a.set) && (type & a.types) != type)
            return false;
    return true;
}

bool consistent(const libcf_rule *rule)
{
    return consistent(rule->type, rule->action);
}

// Every text is an action list that the parser turns back into the same
// bits for each combination an action list can give: "replace" clears what
// came before it, so a copy to quarantine is named after it; a quarantine
// copy followed by drop or reject lacks the moving bit 0x1000 and is named
// so, not as a move. The message goes on the last item, where an unbalanced
// parenthesis in it cannot swallow a following item.
std::string action_text(const libcf_rule *r, bool escape_breaks)
{
    const uint32_t bits = r->action;
    const bool moving = (bits & 0x1000) != 0;
    std::string out;
    if (has_all(bits, 0x440)) {
        out = "replace,copy-to-quarantine";
        append_message(out, r->replace_message, escape_breaks);
    } else if (bits & 0x400) {
        out = "replace";
        append_message(out, r->replace_message, escape_breaks);
    } else if (bits & 0x80) {
        out = "ignore";
    } else if (has_all(bits, 0x41)) {
        out = "copy-to-quarantine";
    } else if (has_all(bits, 0x42)) {
        out = moving ? "move-to-quarantine" : "copy-to-quarantine,drop";
    } else if (has_all(bits, 0x44)) {
        out = moving ? "move-to-quarantine,reject" : "copy-to-quarantine,reject";
        append_message(out, r->reject_message, escape_breaks);
    } else if (bits & 0x02) {
        out = "drop";
    } else if (bits & 0x04) {
        out = "reject";
        append_message(out, r->reject_message, escape_breaks);
    } else if (bits & 0x40) {
        // Made by a caller with the quarantine bit alone.
        out = moving ? "move-to-quarantine" : "copy-to-quarantine";
    }
    if (out.size() > kActionTextSize - 1)
        out.resize(kActionTextSize - 1);
    return out;
}

bool action_reads_back(const libcf_rule *rule)
{
    uint32_t bits = libcf_action(action_text(rule, false).c_str(), nullptr, 0, nullptr);
    return bits != static_cast<uint32_t>(VT_EINVAL) && consistent(rule->type, bits);
}

} // namespace cf

namespace {

// The library's one action-text buffer, shared by both text calls.
char g_action_text[cf::kActionTextSize];

const char *to_shared(const std::string &text)
{
    memcpy(g_action_text, text.c_str(), text.size() + 1);
    return g_action_text;
}

} // namespace

extern "C" {

uint32_t libcf_action(const char *text, char *message, size_t size, libcf_rule *rule)
{
    if (text == nullptr) {
        put_message(message, size, VT_("invalid action \"%s\""), "");
        return VT_EINVAL;
    }
    uint32_t bits = 0;
    int highest = 0;
    bool ignore_seen = false;
    std::string reject, replace;
    bool has_reject = false, has_replace = false;
    for (std::string item : split_items(text)) {
        if (item.size() > cf::kActionItemMax)
            item.resize(cf::kActionItemMax);
        size_t open = item.find('(');
        size_t close = item.rfind(')');
        std::string name = item.substr(0, open);
        const cf::Action *a = find_action(name);
        if (a == nullptr) {
            put_message(message, size, VT_("invalid action \"%s\""), item);
            return VT_EINVAL;
        }
        if (a->order_class < highest || (a->order_class >= 1 && ignore_seen)) {
            put_message(message, size, VT_("invalid action order (\"%s\")"), item);
            return VT_EINVAL;
        }
        highest = a->order_class;
        ignore_seen = ignore_seen || a->order_class == 1;
        bits = (bits & a->kept) | a->set;
        if (open != std::string::npos && close != std::string::npos && close > open) {
            std::string text_of_item = item.substr(open + 1, close - open - 1);
            if (bits & MAILD_STATUS_REJECT) {
                reject = text_of_item;
                has_reject = true;
            } else if (bits & MAILD_STATUS_DELETE_PART) {
                replace = text_of_item;
                has_replace = true;
            }
        }
    }
    if (rule != nullptr) {
        rule->action = bits;
        if (has_reject)
            cf::replace_text(&rule->reject_message, reject.c_str());
        if (has_replace)
            cf::replace_text(&rule->replace_message, replace.c_str());
    }
    return bits;
}

const char *libcf_rule_action_str(const libcf_rule *rule)
{
    return to_shared(rule != nullptr ? cf::action_text(rule, false) : std::string());
}

const char *libcf_rule_action_str2(const libcf_rule *rule)
{
    return to_shared(rule != nullptr ? cf::action_text(rule, true) : std::string());
}

} // extern "C"
