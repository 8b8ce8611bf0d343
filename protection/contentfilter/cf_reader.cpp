// Reader of rule files. A line is scanned into "key: value" pairs (blanks
// outside quotes vanish, a backslash escapes, ";" ends a pair), each pair
// sets one property, and the rule is completed and checked before it is
// kept. Nothing read from the file is trusted: a line over 4095 characters
// simply continues as the next one, and a file yields at most CF_MAX_RULES
// rules.
#include "protection/contentfilter/cf_internal.h"
#include "core/base/ownership.h"
#include "core/text/split.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <strings.h>

namespace {

// Cap on the characters collected for one pair; further ones are dropped without an error.
// load_stream hands over at most 4095 characters, so the cap matters just for longer lines given
// straight to parse_line.
constexpr size_t kPairMax = 4096;

enum class Key { name, type, value, action, header_name, group, condition, enabled, notify };

// In the order in which an abbreviated key selects them.
constexpr std::pair<const char *, Key> kKeys[] = {
    {"name", Key::name},
    {"type", Key::type},
    {"value", Key::value},
    {"action", Key::action},
    {"header-name", Key::header_name},
    {"group", Key::group},
    {"condition", Key::condition},
    {"enabled", Key::enabled},
    {"notify", Key::notify},
};

using RulePtr = vt::c_ptr<libcf_rule, cf::free_rule>;

// Compares the first n characters without regard to case. It is used both ways round: apply_type
// asks whether the value begins with a known word, apply_pair whether a known key begins with what
// was typed.
bool starts_with(const std::string &text, const char *prefix, size_t n)
{
    return strncasecmp(text.c_str(), prefix, n) == 0;
}

// A value needs only to begin with one of the words, so text after the word is ignored. No word is
// the beginning of another, so their order does not affect the choice.
bool apply_type(libcf_rule *r, const std::string &v)
{
    static constexpr std::pair<const char *, uint32_t> types[] = {
        {"filesize", CF_RULE_TYPE_FILESIZE},
        {"mailsize", CF_RULE_TYPE_FILESIZE},
        {"header", CF_RULE_TYPE_HEADER},
        {"body", CF_RULE_TYPE_BODY},
        {"attachment-name", CF_RULE_TYPE_ATTACHMENT_NAME},
        {"attachment-type", CF_RULE_TYPE_ATTACHMENT_TYPE},
        {"attachment-size", CF_RULE_TYPE_ATTACHMENT_SIZE},
    };
    for (auto [word, type] : types) {
        if (starts_with(v, word, strlen(word))) {
            r->type = type;
            return true;
        }
    }
    return false;
}

// Adds bits to the condition instead of replacing it, so a second condition pair on the line joins
// the first. An empty value, or "!" alone, counts as match.
bool apply_condition(libcf_rule *r, std::string v)
{
    if (!v.empty() && v[0] == '!') {
        r->condition |= CF_RULE_CONDITION_NOT;
        v.erase(0, 1);
    }
    if (strcasecmp(v.c_str(), "exists") == 0) {
        // The value is set here, and apply_pair ignores a later value pair once this bit is set,
        // so the result is ".*" whichever of the two pairs comes first.
        r->condition |= CF_RULE_CONDITION_EXISTS;
        if (!cf::replace_text(&r->value, ".*"))
            return false;
    } else if (strcasecmp(v.c_str(), "match") == 0) {
        r->condition |= CF_RULE_CONDITION_MATCH;
    } else if (strcasecmp(v.c_str(), "greater-than") == 0) {
        r->condition |= CF_RULE_CONDITION_GREATER_THAN;
    } else if (!v.empty()) {
        return false;
    }
    constexpr uint32_t kAny = CF_RULE_CONDITION_MATCH | CF_RULE_CONDITION_EXISTS | CF_RULE_CONDITION_GREATER_THAN;
    if ((r->condition & kAny) == 0)
        r->condition |= CF_RULE_CONDITION_MATCH;
    return true;
}

// One name, or a ","-separated list of names (the writer's form of
// combined values).
bool apply_notify(libcf_rule *r, const std::string &v)
{
    // Collected apart from the rule, so that an unknown name leaves the rule's notify as it was.
    // "none" is accepted and adds no bit.
    uint32_t notify = 0;
    for (const std::string &item : vt::split_all(v, ',')) {
        const char *s = item.c_str();
        if (strcasecmp(s, "admin") == 0 || strcasecmp(s, "administrator") == 0)
            notify |= CF_RULE_NOTIFY_ADMIN;
        else if (strcasecmp(s, "sender") == 0)
            notify |= CF_RULE_NOTIFY_SENDER;
        else if (strcasecmp(s, "recipient") == 0 || strcasecmp(s, "recipients") == 0)
            notify |= CF_RULE_NOTIFY_RECIPIENTS;
        else if (strcasecmp(s, "none") != 0)
            return false;
    }
    r->notify = notify;
    return true;
}

// Applies one "key: value" pair; false when it cannot be applied.
bool apply_pair(libcf_rule *r, const std::string &pair)
{
    // Empty pairs come from ";;" or from a ";" at the end of the line and are no error.
    if (pair.empty())
        return true;
    // The first colon separates key and value, so a value may hold colons itself.
    size_t colon = pair.find(':');
    if (colon == std::string::npos)
        return false;
    const std::string key = pair.substr(0, colon), v = pair.substr(colon + 1);
    const Key *selected = nullptr;
    for (const auto &k : kKeys) {
        // A key may be shortened, and the first match in table order wins: "n" selects name, while
        // notify needs at least "no".
        if (starts_with(k.first, key.c_str(), key.size()) && key.size() <= strlen(k.first)) {
            selected = &k.second;
            break;
        }
    }
    if (selected == nullptr)
        return false;
    switch (*selected) {
    case Key::name:
        cf::copy_cut(r->name, sizeof r->name, v.c_str());
        return true;
    case Key::type:
        return apply_type(r, v);
    case Key::value:
        // Once exists is set the value is left alone and the pair still counts as applied;
        // otherwise it fails just when the copy cannot be made.
        return (r->condition & CF_RULE_CONDITION_EXISTS) != 0 || cf::replace_text(&r->value, v.c_str());
    case Key::action: {
        char message[256];
        // On success the parser stores the bits and any reject or replace message in the rule; on
        // failure it returns before touching it. The error text is dropped here, as the line is
        // refused anyway.
        return libcf_action(v.c_str(), message, sizeof message, r) != VT_EINVAL;
    }
    case Key::header_name:
        cf::copy_cut(r->header_name, sizeof r->header_name, v.c_str());
        // The cast to unsigned char is needed because toupper is undefined for negative values
        // other than EOF, which plain char can hold.
        for (char *p = r->header_name; *p != '\0'; p++)
            *p = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
        return true;
    case Key::group:
        cf::copy_cut(r->group, sizeof r->group, v.c_str());
        return true;
    case Key::condition:
        return apply_condition(r, v);
    case Key::enabled:
        if (strcasecmp(v.c_str(), "true") == 0 || strcasecmp(v.c_str(), "y") == 0)
            r->enabled = 1;
        else if (strcasecmp(v.c_str(), "false") == 0 || strcasecmp(v.c_str(), "n") == 0)
            r->enabled = 0;
        else
            return false;
        return true;
    case Key::notify:
        return apply_notify(r, v);
    }
    return false;
}

// The final check once all pairs are applied, since they may come in any order and the checks need
// type, value and action together. False makes parse_line drop the rule.
bool complete(libcf_rule *r, const char *group, int flags)
{
    // Example: a body rule with "exists" has the value ".*" by now and becomes a match on ".*".
    r->condition = cf::completed_condition(r->type, r->condition);
    // From here on the value is never null, so users of a loaded rule need no check for it.
    if (r->value == nullptr && !cf::replace_text(&r->value, ""))
        return false;
    // Zero means that no type or no action was given, as new_rule starts from zeroed memory.
    if (r->type == 0 || r->action == 0)
        return false;
    if (r->type == CF_RULE_TYPE_HEADER && r->header_name[0] == '\0')
        return false;
    if (cf::is_size_rule(r->type) && !cf::is_size_value(r->value))
        return false;
    // A rule without a group, or in "default", fits any requested group. Others are dropped or,
    // without the flag, kept in the list and marked, so that libcf_first and libcf_next pass over
    // them.
    if (group != nullptr && *group != '\0' && r->group[0] != '\0' && strcmp(r->group, group) != 0 &&
        strcmp(r->group, "default") != 0) {
        if (flags & CF_LOAD_SKIP_OTHER_GROUPS)
            return false;
        r->other_group = 1;
    }
    return cf::consistent(r);
}

} // namespace

namespace cf {

// The caller owns the rule returned. Until the release at the end RulePtr holds it, so the early
// returns free it.
libcf_rule *parse_line(const char *line, size_t length, const char *group, int flags)
{
    RulePtr rule(new_rule());
    if (rule == nullptr)
        return nullptr;
    std::string pair;
    bool quoted = false, escaped = false, started = false;
    for (size_t i = 0; i < length; i++) {
        char c = line[i];
        // Leading blanks are skipped before the test for "#", so an indented comment is
        // recognised; a "#" further on is an ordinary character.
        if (!started && (c == ' ' || c == '\t'))
            continue;
        if (!started) {
            started = true;
            if (c == '#')
                return nullptr; // a comment
        }
        // Handled before quotes and separators, so an escaped quote, semicolon or blank becomes
        // plain text, inside quotes and outside.
        if (escaped) {
            escaped = false;
            c = c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
        } else if (c == '\\') {
            escaped = true;
            continue;
        } else if (c == '"' && i != 0 && line[i - 1] != '"') {
            quoted = !quoted;
            continue;
        } else if (!quoted && (c == ' ' || c == '\t')) {
            continue;
        } else if (!quoted && c == ';') {
            if (!apply_pair(rule.get(), pair))
                return nullptr;
            pair.clear();
            continue;
        }
        if (pair.size() < kPairMax)
            pair += c;
    }
    // The last pair needs no ";". If the line ends inside quotes or after a lone backslash, that
    // pair is left out, and the rule stands or falls with the pairs before it.
    if (!quoted && !escaped && !apply_pair(rule.get(), pair))
        return nullptr;
    return complete(rule.get(), group, flags) ? rule.release() : nullptr;
}

} // namespace cf

namespace cf {

namespace {

// True for a line that holds only blanks or is a comment.
bool blank_or_comment(const char *line, size_t length)
{
    for (size_t i = 0; i < length; i++)
        if (line[i] != ' ' && line[i] != '\t')
            return line[i] == '#';
    return true;
}

} // namespace

// Returns the first rule of a new list, which the caller frees with libcf_unload, or null when no
// rule was kept. The stream stays open and remains the caller's.
libcf_rule *load_stream(FILE *f, const char *group, int maximum, int flags, LoadReport *report)
{
    // Zero, negative and too large limits all mean CF_MAX_RULES.
    if (maximum <= 0 || maximum > CF_MAX_RULES)
        maximum = CF_MAX_RULES;
    LoadReport found;
    libcf_rule *first = nullptr, *last = nullptr;
    int count = 0;
    char line[kLineMax + 1];
    size_t n = 0;
    bool end = false;
    // Past the limit the reading goes on only to tell whether a rule was left out.
    while (!end && (count < maximum || (report != nullptr && !found.cut))) {
        // Reads without locking the stream, so no other thread may use f meanwhile.
        int c = getc_unlocked(f);
        end = c == EOF;
        // Either character ends a line. With CR LF the CR ends it, and the LF then meets an empty
        // buffer and is skipped.
        const bool breaks = c == '\r' || c == '\n';
        if (breaks && n == 0)
            continue; // line breaks before a line are skipped
        if (!end && !breaks) {
            line[n++] = static_cast<char>(c);
            // Falls through when the buffer is full, so the 4095 characters are parsed as a line
            // and the rest begins a new one. The buffer is not terminated; parse_line gets its
            // length.
            if (n < kLineMax)
                continue;
        }
        if (n == 0)
            continue;
        libcf_rule *r = parse_line(line, n, group, flags);
        // Null alone does not mean damage, because comments and blank lines yield no rule either.
        if (r == nullptr && !blank_or_comment(line, n))
            found.damaged++;
        n = 0;
        if (r == nullptr)
            continue;
        if (count >= maximum) {
            found.cut = true;
            free_rule(r);
            continue;
        }
        // Numbers follow the order of the kept rules from 0; a refused line uses none up.
        r->number = count++;
        r->prev = last;
        (last != nullptr ? last->next : first) = r;
        last = r;
    }
    // A read error is just reported; the rules read up to then are still returned.
    found.read_error = ferror(f) != 0;
    if (report != nullptr)
        *report = found;
    return first;
}

} // namespace cf

extern "C" {

// Null stands for a missing path, a file that cannot be opened and a file without usable rules
// alike. As no report is asked for, reading stops once the limit is reached.
libcf_rule *libcf_load(const char *path, const char *group, int maximum, int flags)
{
    if (path == nullptr)
        return nullptr;
    // The "e" sets close-on-exec, so a program started meanwhile does not inherit the file.
    FILE *f = fopen(path, "re");
    if (f == nullptr)
        return nullptr;
    libcf_rule *first = cf::load_stream(f, group, maximum, flags, nullptr);
    fclose(f);
    return first;
}

} // extern "C"
