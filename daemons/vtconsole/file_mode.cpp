// File mode: each file goes to the file daemon over its own socket, one
// connection per file, and its verdict is printed.
#include "daemons/vtconsole/filed_protocol.h"
#include "daemons/vtconsole/vtconsole.h"

#include "core/base/ownership.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <variant>

namespace {

// The connection to the file daemon, shut down in both directions before
// it is closed.
struct Connection {
    // Members are destroyed after the destructor's body, so the descriptor is still open when
    // shutdown runs, and unique_fd closes it afterwards.
    vt::unique_fd fd;
    ~Connection()
    {
        if (fd)
            shutdown(fd.get(), SHUT_RDWR);
    }
};

// "error ( <text> )" on standard output; the file's result is 1.
__attribute__((format(printf, 1, 2))) core_error_code error_form(const char *format, ...)
{
    // A longer text is cut to 255 characters by vsnprintf, which still terminates it.
    char text[256];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    vtconsole_colour(1, "error");
    vtconsole_print(" ( %s )\n", text);
    return 1;
}

// The action text: --filedactions, else the single options as a list of
// known names in the table's escalation order.
std::string action_text()
{
    // The explicit text replaces the single options completely; they are not merged with it.
    if (g_settings.filed_actstr_set)
        return g_settings.filed_actstr;
    std::string text;
    // Appends a name when its flag is set, with a comma only between names: disinfect and delete
    // together give "disinfect,delete", and no flag at all gives an empty text.
    auto add = [&](int flag, const char *name) {
        if (!flag)
            return;
        if (!text.empty())
            text += ',';
        text += name;
    };
    // This order must follow the action table, because pn_actions_parse drops a name that steps
    // back: "delete,disinfect" would keep only delete.
    add(g_settings.disinfect, "disinfect");
    add(g_settings.quarantine, "move-to-quarantine");
    add(g_settings.delete_, "delete");
    return text;
}

// An absent parameter, a null list and an empty list are told apart, each with its own message,
// before the records are walked.
void print_virus_list(const pn_param_list &params)
{
    vtconsole_colour(2, "  -> Virus list: ");
    const pn_param *p = pn_list_get(params, PN_LS_OBJINFO);
    const auto *list = p != nullptr ? std::get_if<std::unique_ptr<pn_objinfo_list>>(&p->value) : nullptr;
    if (p == nullptr) {
        vtconsole_colour(4, "none present\n");
    } else if (list == nullptr || !*list) {
        vtconsole_colour(1, "present but NULL\n");
    } else if ((*list)->records.empty()) {
        vtconsole_colour(3, "present but empty\n");
    } else {
        vtconsole_print("\n");
        // The walk moves the cursor stored in the list. That works through const parameters
        // because a const unique_ptr still points to a list that can be changed.
        for (const pn_objinfo *o = pn_objinfo_list_first(**list); o != nullptr; o = pn_objinfo_list_next(**list)) {
            vtconsole_print("    -> ");
            // The object name (text 2) is printed before the malware name (text 1), the reverse of
            // their order in the record.
            vtconsole_colour(3, o->text[1].c_str());
            vtconsole_print(" -> ");
            vtconsole_colour(1, (o->text[0] + "\n").c_str());
            if (g_settings.verbose_level >= 2) {
                std::string line = "      -> Status: " + o->text[2] + ", Action: " + o->text[3] + "\n";
                vtconsole_colour(2, line.c_str());
            }
        }
    }
}

// Gives vtconsole_walk a callback that takes only a path, with the mode and the submit function
// already bound.
core_error_code process(const char *path)
{
    return vtconsole_process_file(path, MODE_FILE, vtconsole_filed_submit);
}

} // namespace

// Handles one file from connect to verdict. Each early return goes through error_form, which
// yields 1, while the Connection's destructor ends the socket on every path once it is open.
core_error_code vtconsole_filed_submit(const char *path)
{
    std::string actions = action_text();
    Connection c{vt::unique_fd(vtconsole_filed_connect())};
    if (!c.fd)
        return error_form("could not connect to vtfiled socket ( %d )", -1);
    // One parsed record serves for infected, suspected and riskware objects alike, so the same
    // actions are asked for in all three cases.
    pn_actions record;
    pn_actions_parse(actions.c_str(), record);
    if (filed_send_request(c.fd.get(), path, "vtconsole", record, record, record, 2, 0) != 0)
        return error_form("failed to send vtfiled request ( %d )", -1);
    std::unique_ptr<filed_reply> reply;
    if (vtconsole_filed_recv(c.fd.get(), reply) != 0)
        return error_form("failed to read vtfiled response ( %d )", -1);
    // A reply in the two-word form carries an empty list, so both lookups return null and it ends
    // in the error below.
    const uint32_t *status = pn_list_get_int(*reply->params, FILED_P_STATUS);
    const uint32_t *answer = pn_list_get_int(*reply->params, FILED_P_ANSWER);
    if (status == nullptr || answer == nullptr)
        return error_form("failed to get parameters ( %p, %p )", static_cast<const void *>(status),
                          static_cast<const void *>(answer));
    // The status is a number but the answer is a character code, so '1' arrives as 49. Both must
    // agree: status 0 with '0', or status 1 with '1', counts as failed.
    if (*status == 0 && (*answer == '1' || *answer == '2')) {
        vtconsole_colour(2, "allow\n");
    } else if (*status == 1 && *answer == '0') {
        vtconsole_colour(1, "deny\n");
    } else {
        vtconsole_colour(5, "failed\n");
        // A failed verdict is recorded here and not in the return value, which stays VT_OK because
        // the exchange itself worked.
        g_settings.any_failed = true;
    }
    if (g_settings.verbose_level >= 1)
        print_virus_list(*reply->params);
    return VT_OK;
}

core_error_code vtconsole_file_mode()
{
    return vtconsole_walk(MODE_FILE, process);
}
