// Writer of rule files. The file is written whole to a temporary file in
// the same folder, given the product owner, synced and renamed over the old
// one, so that a crash or a refused rule never leaves a half-written file.
// Every value is escaped so that the reader gets it back unchanged; the
// action text is escaped like a value, so that messages with blanks, ";" or
// quotes survive (a "," inside a message's parentheses does not split the
// action list when it is read back).
#include "protection/contentfilter/cf_internal.h"
#include "webservices/util/atomic_file.h"

#include <vtux/install.h>

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace {

bool needs_escape(char c)
{
    return c == ' ' || c == '\t' || c == '\\' || c == ';' || c == '"' || c == '\r' || c == '\n';
}

// A text as the reader gets it back (blanks, ";", quotes and line breaks
// escaped); an escape the text already holds ("\n", "\r", "\t") is kept.
std::string escaped(const char *text)
{
    if (text == nullptr)
        return std::string();
    std::string out;
    bool any = false;
    for (const char *p = text; *p != '\0'; p++)
        any = any || needs_escape(*p);
    if (!any)
        out = text;
    for (const char *p = text; any && *p != '\0'; p++) {
        if (!needs_escape(*p)) {
            out += *p;
        } else if (*p == '\\' && (p[1] == 'n' || p[1] == 'r' || p[1] == 't')) {
            out += *p;
        } else {
            out += '\\';
            out += *p == '\t' ? 't' : *p == '\n' ? 'n' : *p == '\r' ? 'r' : *p;
        }
    }
    if (out.size() > cf::kEscapedMax)
        out.resize(cf::kEscapedMax);
    return out;
}

std::string lower(const char *text)
{
    std::string out(text);
    for (char &c : out)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return out;
}

// The name as the comment line shows it: as typed, but a line break would
// end the comment and turn the rest of the name into a rule line.
std::string comment_text(const char *text)
{
    std::string out;
    for (const char *p = text; *p != '\0'; p++) {
        if (*p == '\n' || *p == '\r') {
            out += '\\';
            out += *p == '\n' ? 'n' : 'r';
        } else {
            out += *p;
        }
    }
    return out;
}

std::string rule_text(const libcf_rule *r, int index)
{
    char head[256];
    snprintf(head, sizeof head, "# cf rule: '%s' (CF_RULE_%04d)\n", comment_text(r->name).c_str(), index);
    std::string out = head;
    out += "name: " + escaped(r->name) + "; ";
    out += std::string("enabled: ") + (r->enabled ? "true" : "false") + "; ";
    if (cf::valid_type(r->type))
        out += std::string("type: ") + libcf_rule_type_str(r->type) + "; ";
    if (r->type == CF_RULE_TYPE_HEADER)
        out += "header-name: " + escaped(r->header_name) + "; ";
    out += "value: " + escaped(r->value != nullptr ? r->value : "") + "; ";
    out += "condition: " + lower(libcf_rule_condition_str(r->condition)) + "; ";
    out += "action: " + escaped(cf::action_text(r, true).c_str()) + "; ";
    std::string notify = cf::notify_list(r->notify);
    if (!notify.empty())
        out += "notify: " + notify;
    if (r->group[0] != '\0')
        out += "; group: " + escaped(r->group);
    out += "\n";
    return out;
}

} // namespace

extern "C" {

core_error_code libcf_save(const char *path, const char *, libcf_rule *list)
{
    if (path == nullptr)
        return VT_EINVAL;
    // A rule whose action the reader would refuse is never written: the
    // file would lose it at the next load.
    for (const libcf_rule *r = list; r != nullptr; r = r->next)
        if (!cf::consistent(r) || !cf::action_reads_back(r))
            return VT_EINVAL;
    time_t now = time(nullptr);
    char when[64] = "";
    ctime_r(&now, when);
    std::string text = "# Content-Filter rules\n# Automatically generated. Do not edit!\n";
    text += std::string("# ") + when + "\n\n";
    int index = 0;
    for (const libcf_rule *r = list; r != nullptr; r = r->next, index++) {
        if (index > 0)
            text += "\n";
        text += rule_text(r, index);
    }

    AtomicFile out(path);
    if (out.stream() == nullptr)
        return VT_EUNKNOWN;
    uid_t owner = vtuid(nullptr, 0);
    gid_t group = vtgid(nullptr, 0);
    // An unprivileged writer cannot give the file away and keeps it as its own.
    if (owner != static_cast<uid_t>(-1) || group != static_cast<gid_t>(-1))
        (void)!fchown(fileno(out.stream()), owner, group);
    bool ok = fwrite(text.data(), 1, text.size(), out.stream()) == text.size();
    return ok && out.Commit(0640) ? VT_OK : VT_EUNKNOWN;
}

} // extern "C"
