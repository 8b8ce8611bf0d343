// The quarantine console plug-in: its descriptor and the item commands.
// Each item command opens the named quarantine, makes one library call and
// closes it; it fails when the call failed. What it prints comes from
// quarantined items, which are what was caught: every field is printed with
// its control characters written "\xNN", so that no subject or name forges
// a line of the listing or reaches the terminal as an escape sequence.
#include "console-plugins/quarantine/quarantine.h"

#include "console-plugins/common/console_words.h"

#include <vtux/errors.h>
#include <vtux/gettext.h>
#include <vtux/quarantine.h>
#include <vtux/xreg.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

namespace {

// Binds the console words of the quarantine plug-in to handlers and prints what the library
// reports back. The command table pairs each word with a parameter array and a handler; a handler
// reads its words by index, turns them into a Selection or a siduuid array, and hands a lambda to
// with_quarantine. The library then calls the printers back item by item. Those return nothing, so
// the restore and resend printers report a failed item through g_item_failed, which
// with_quarantine clears before the call and reads after it. g_resend_server likewise carries the
// server word to before_resend and must be set before the call.
constexpr int kEFault = static_cast<int>(VT_EFAULT);

// Set by the restore printer when an item failed.
bool g_item_failed = false;

// Null stands both for missing metadata and for a missing field; the printers use that to tell a
// mail from a file. The text still belongs to the metadata.
const char *text_param(lq_filedata *md, uint32_t id)
{
    lq_param *p = md != nullptr ? lq_filedata_get_param(md, id) : nullptr;
    return p != nullptr ? p->value.text : nullptr;
}

std::string field(lq_filedata *md, uint32_t id)
{
    return console_escaped(text_param(md, id));
}

std::string date_line(lq_filedata *md)
{
    lq_param *p = md != nullptr ? lq_filedata_get_param(md, QPN_I_TIMESTAMP) : nullptr;
    // Without a timestamp the line is still printed, empty, so that a record keeps its number of
    // lines.
    if (p == nullptr)
        return "Date: \n";
    char text[100];
    return std::string("Date: ") + console_local_time(static_cast<time_t>(p->value.integer), text, sizeof text) + "\n";
}

// Takes finished text and writes it under the stdout lock, so that another thread's output cannot
// land inside a record. The text goes to fputs and not in as a format, so a '%' in a subject
// prints as itself.
void print_locked(const std::string &text)
{
    flockfile(stdout);
    fputs(text.c_str(), stdout);
    funlockfile(stdout);
}

// list and search: a mail (sender, recipients and subject) by those three,
// anything else by the place it was caught.
void print_item(lq_item_info *info)
{
    lq_filedata *md = info->metadata;
    std::string out = info->uuid != 0 ? "UUID: " + std::to_string(info->uuid) + "\n" : "UUID: \n";
    // All three fields must be present here: an item with sender and recipient but no subject is
    // shown by its location.
    if (text_param(md, QPN_SZ_MAILFROM) != nullptr && text_param(md, QPN_SZ_RCPTTO) != nullptr &&
        text_param(md, QPN_SZ_SUBJECT) != nullptr)
        out += "From: " + field(md, QPN_SZ_MAILFROM) + "\nTo: " + field(md, QPN_SZ_RCPTTO) +
               "\nSubject: " + field(md, QPN_SZ_SUBJECT) + "\n";
    else
        out += "Location: " + field(md, QPN_SZ_OFNAME) + "\n";
    print_locked(out + date_line(md) + " \n");
}

// RAOsuinfo: every field, each line present. An address that names no item
// comes back with unique id 0 (no item has it) and prints nothing.
void print_item_detailed(lq_item_info *info)
{
    if (info->uuid == 0)
        return;
    lq_filedata *md = info->metadata;
    // Slot before unique id, as in "3:42": the form the RAOsu commands take as an address.
    std::string out = "UUID: " + std::to_string(info->sid) + ":" + std::to_string(info->uuid) + "\n";
    // Either address is enough to count as a mail here, unlike in print_item. A mail keeps its
    // "Location: " line but leaves it empty.
    bool mail = text_param(md, QPN_SZ_MAILFROM) != nullptr || text_param(md, QPN_SZ_RCPTTO) != nullptr;
    out += "From: " + field(md, QPN_SZ_MAILFROM) + "\nTo: " + field(md, QPN_SZ_RCPTTO) + "\nSubject: " +
           field(md, QPN_SZ_SUBJECT) + "\nLocation: " + (mail ? std::string() : field(md, QPN_SZ_OFNAME)) + "\n";
    print_locked(out + date_line(md) + " \n");
}

// Search printer for RAOsufind: bare addresses, one a line, which can be given as words to
// RAOsuinfo, RAOsucopy and RAOsumbex.
void print_address(lq_item_info *info)
{
    print_locked(std::to_string(info->sid) + ":" + std::to_string(info->uuid) + "\n");
}

void print_deleted(const char *path)
{
    print_locked("Deleting file '" + console_escaped(path) + "'\n");
}

void before_restore(lq_restore_status *s)
{
    flockfile(stdout);
    printf(VT_("Restore: '%s' => '%s' ... "), console_escaped(s->path).c_str(), console_escaped(s->destination).c_str());
    // The line has no newline yet, as after_restore completes it with the outcome. Without the
    // flush it could stay in the buffer while the item is being restored.
    fflush(stdout);
    funlockfile(stdout);
}

void after_restore(lq_restore_status *s)
{
    if (!s->failed) {
        console_print("%s", VT_("OK"));
        return;
    }
    // The callback has no return value; this flag makes with_quarantine fail the command even when
    // the library call itself returns VT_OK.
    g_item_failed = true;
    flockfile(stdout);
    printf("%s\n  %s\n", VT_("failed"), console_escaped(s->message).c_str());
    funlockfile(stdout);
}

// The server word of the resend in progress.
const char *g_resend_server = "";

// Same unfinished line as before_restore, but the server is read from g_resend_server, the word
// that quarantine_resend stored.
void before_resend(lq_restore_status *s)
{
    flockfile(stdout);
    printf(VT_("Resend: '%s' via '%s' ... "), console_escaped(s->path).c_str(), console_escaped(g_resend_server).c_str());
    fflush(stdout);
    funlockfile(stdout);
}

// Prints the outcome without the item's message; when the whole call fails, quarantine_resend
// prints the quarantine's message instead.
void after_resend(lq_restore_status *s)
{
    if (s->failed)
        g_item_failed = true;
    console_print("%s", s->failed ? VT_("failed") : VT_("OK"));
}

// The selector and pattern of a pname and glob.
struct Selection {
    uint32_t selector = 0;
    uint64_t uuid = 0;
    const char *glob = nullptr;
    // For a unique id this points into the Selection itself, so the object must outlive the
    // library call. The handlers keep it in a local variable and ask for the pattern only inside
    // the lambda.
    const void *pattern() const { return selector == VTQ_SELECT_UNIQUE_ID ? static_cast<const void *>(&uuid) : glob; }
};

// Neither the glob nor its text is copied: the Selection borrows the parameter's string. A pname
// other than the first three words is taken as a unique id.
Selection selection_of(const char *pname, const char *glob)
{
    Selection s;
    s.glob = glob != nullptr ? glob : "";
    if (strcmp(pname, "subject") == 0)
        s.selector = QPN_SZ_SUBJECT;
    else if (strcmp(pname, "sender") == 0)
        s.selector = QPN_SZ_MAILFROM;
    else if (strcmp(pname, "recipient") == 0)
        s.selector = QPN_SZ_RCPTTO;
    else {
        s.selector = VTQ_SELECT_UNIQUE_ID;
        // strtoull alone would accept a sign and turn "-1" into 18446744073709551615. Requiring a
        // leading digit makes "-1", "abc" and an empty glob 0, the id that no item has.
        s.uuid = strtoull(s.glob[0] >= '0' && s.glob[0] <= '9' ? s.glob : "0", nullptr, 10);
    }
    return s;
}

// Opens the named quarantine around one library call. Fails when the
// quarantine cannot be opened, the call failed or an item failed.
template <class Call>
int with_quarantine(const char *name, Call call)
{
    libquar2_qdir *q = nullptr;
    if (libquar2_open_quarantine(name, 0, &q) != VT_OK) {
        // quar_refused_to_others prints its own message when it returns true, so the general one
        // is left for the other causes.
        if (!quar_refused_to_others(name))
            console_error("Failed to open quarantine '%s'", console_escaped(name).c_str());
        return kEFault;
    }
    // Cleared on every run, or a failed item of an earlier command in the same process would fail
    // this one too.
    g_item_failed = false;
    // q is valid only until the close below, so whatever a lambda needs from it must be read
    // before it returns.
    core_error_code rc = call(q);
    libquar2_close_quarantine(q);
    return rc != VT_OK || g_item_failed ? kEFault : 0;
}

// A missing word becomes an empty string, so callers can pass the result to strcmp or strtoull
// unchecked. Where absent and empty must differ, console_param_text is called directly, as for
// crlfmagic.
const char *arg(vtsafe_param_t *params, uint32_t count, uint32_t i)
{
    const char *text = console_param_text(params, count, i);
    return text != nullptr ? text : "";
}

vtsafe_param_list_t *list_arg(vtsafe_param_t *params, uint32_t count, uint32_t i)
{
    // Static, so that the pointer stays valid after the return. It is shared by all callers, which
    // only read it.
    static vtsafe_param_list_t none{nullptr, 0};
    auto *list = i < count ? static_cast<vtsafe_param_list_t *>(params[i].value) : nullptr;
    return list != nullptr ? list : &none;
}

// The siduuid array of a list of "<slot>:<unique id>" words, freed with
// free(); calls `use` with it.
template <class Use>
core_error_code with_addresses(vtsafe_param_list_t *words, Use use)
{
    siduuid *list = nullptr;
    int count = static_cast<int>(words->count);
    core_error_code rc = libquar2_parse_siduuid_list(words->items, count, &list);
    // On a failed parse `use` is not called, and the parser's code becomes the command's failure.
    if (rc != VT_OK)
        return rc;
    // The array lives only for this call; `use` must not keep the pointer.
    rc = use(list, count);
    free(list);
    return rc;
}

int quarantine_init()
{
    // The registry comes first because the library reads its stored limits from there while it
    // initialises.
    XRegRealInit(LOCAL_MACHINE);
    if (libquar2_init() != VT_OK) {
        console_error("%s", "Failed to initialize the quarantine library. Please make sure the Vantrel Registry is "
                            "running and try again");
        return kEFault;
    }
    return 0;
}

void quarantine_uninit() {}

int quarantine_list(vtsafe_param_t *p, uint32_t n)
{
    return with_quarantine(arg(p, n, 0), [](libquar2_qdir *q) { return libquar2_list(q, print_item); });
}

int quarantine_search(vtsafe_param_t *p, uint32_t n)
{
    Selection s = selection_of(arg(p, n, 1), arg(p, n, 2));
    // Capturing by reference is sound because with_quarantine runs the lambda before it returns.
    return with_quarantine(arg(p, n, 0),
                           [&](libquar2_qdir *q) { return libquar2_search(q, s.selector, s.pattern(), print_item); });
}

int quarantine_delete(vtsafe_param_t *p, uint32_t n)
{
    Selection s = selection_of(arg(p, n, 1), arg(p, n, 2));
    return with_quarantine(arg(p, n, 0),
                           [&](libquar2_qdir *q) { return libquar2_delete(q, s.selector, s.pattern(), print_deleted); });
}

// Shared by copy and move, which differ only in VTQ_JUST_COPY.
int restore_files(vtsafe_param_t *p, uint32_t n, uint32_t flags)
{
    Selection s = selection_of(arg(p, n, 1), arg(p, n, 2));
    const char *target = arg(p, n, 3);
    return with_quarantine(arg(p, n, 0), [&](libquar2_qdir *q) {
        return libquar2_restore(q, target, s.selector, s.pattern(), flags, before_restore, after_restore);
    });
}

int quarantine_copy(vtsafe_param_t *p, uint32_t n)
{
    return restore_files(p, n, VTQ_JUST_COPY | VTQ_FILE);
}

int quarantine_move(vtsafe_param_t *p, uint32_t n)
{
    return restore_files(p, n, VTQ_FILE);
}

int quarantine_resend(vtsafe_param_t *p, uint32_t n)
{
    Selection s = selection_of(arg(p, n, 1), arg(p, n, 2));
    g_resend_server = arg(p, n, 3);
    // Only the presence of the fifth word counts; its content is not looked at.
    uint32_t flags = VTQ_SMTP | (console_param_text(p, n, 4) != nullptr ? VTQ_CRLFMAGIC : 0);
    return with_quarantine(arg(p, n, 0), [&](libquar2_qdir *q) {
        core_error_code rc =
            libquar2_restore(q, g_resend_server, s.selector, s.pattern(), flags, before_resend, after_resend);
        // The message belongs to the open quarantine, so it is read here, before with_quarantine
        // closes it.
        if (rc != VT_OK)
            console_error("%s", console_escaped(q->quarantine->message).c_str());
        return rc;
    });
}

int quarantine_purge(vtsafe_param_t *p, uint32_t n)
{
    return with_quarantine(arg(p, n, 0), [](libquar2_qdir *q) { return libquar2_purge_quarantine(q); });
}

int quarantine_mboxexport(vtsafe_param_t *p, uint32_t n)
{
    const char *mbox = arg(p, n, 1);
    // These are plain unique ids, passed on as words; RAOsumbex takes "slot:id" pairs and has them
    // parsed first.
    vtsafe_param_list_t *ids = list_arg(p, n, 2);
    return with_quarantine(arg(p, n, 0), [&](libquar2_qdir *q) {
        return libquar2_export_mbox(q, mbox, ids->items, static_cast<int>(ids->count));
    });
}

int quarantine_RAOsulist(vtsafe_param_t *p, uint32_t n)
{
    return with_quarantine(arg(p, n, 0), [](libquar2_qdir *q) {
        siduuid *list = nullptr;
        int count = 0;
        core_error_code rc = libquar2_build_siduuid_list(q, &list, &count);
        std::string out;
        // After a failure the loop does not run and nothing is listed; free() then accepts a list
        // that is still null.
        for (int i = 0; rc == VT_OK && i < count; ++i)
            out += std::to_string(list[i].sid) + ":" + std::to_string(list[i].uuid) + "\n";
        print_locked(out);
        free(list);
        return rc;
    });
}

int quarantine_RAOsuinfo(vtsafe_param_t *p, uint32_t n)
{
    vtsafe_param_list_t *words = list_arg(p, n, 1);
    return with_quarantine(arg(p, n, 0), [&](libquar2_qdir *q) {
        // The words are parsed with the quarantine already open, so a malformed address also
        // returns through with_quarantine and its close.
        return with_addresses(words, [&](siduuid *list, int count) {
            return libquar2_list_su(q, list, count, print_item_detailed);
        });
    });
}

int quarantine_RAOsucopy(vtsafe_param_t *p, uint32_t n)
{
    const char *target = arg(p, n, 1);
    vtsafe_param_list_t *words = list_arg(p, n, 2);
    return with_quarantine(arg(p, n, 0), [&](libquar2_qdir *q) {
        return with_addresses(words, [&](siduuid *list, int count) {
            return libquar2_restore_su(q, target, list, count, before_restore, after_restore);
        });
    });
}

int quarantine_RAOsumbex(vtsafe_param_t *p, uint32_t n)
{
    const char *mbox = arg(p, n, 1);
    vtsafe_param_list_t *words = list_arg(p, n, 2);
    return with_quarantine(arg(p, n, 0), [&](libquar2_qdir *q) {
        return with_addresses(words,
                              [&](siduuid *list, int count) { return libquar2_export_mbox_su(q, mbox, list, count); });
    });
}

int quarantine_RAOsufind(vtsafe_param_t *p, uint32_t n)
{
    Selection s = selection_of(arg(p, n, 1), arg(p, n, 2));
    return with_quarantine(arg(p, n, 0),
                           [&](libquar2_qdir *q) { return libquar2_search(q, s.selector, s.pattern(), print_address); });
}

// These words must match selection_of: one added here without a branch there would be treated as a
// unique id.
#define PNAME "subject|sender|recipient|uuid"
// Neither number may start with 0: "3:42" matches, "0:42" and "3:042" do not.
#define SIDUUID "([1-9][0-9]*:[1-9][0-9]*)"
#define REQ(name, regex) {VTSAFE_PARAM_STRING, regex, 1, nullptr, name, nullptr, nullptr, nullptr}
#define LIST(name, regex, required) {VTSAFE_PARAM_LIST, regex, required, nullptr, name, nullptr, nullptr, nullptr}

vtsafe_param_t status_params[] = {{VTSAFE_PARAM_STRING, nullptr, 0, "", "qname", nullptr, nullptr, nullptr},
                                  {VTSAFE_PARAM_STRING, nullptr, 0, "", "brief", nullptr, nullptr, nullptr}};
// The order of the entries is the index the handlers pass to arg: qname 0, pname 1, glob 2. Moving
// one means changing each handler that shares the array.
vtsafe_param_t select_params[] = {REQ("qname", nullptr), REQ("pname", PNAME), REQ("glob", nullptr)};
vtsafe_param_t restore_params[] = {REQ("qname", nullptr), REQ("pname", PNAME), REQ("glob", nullptr),
                                   REQ("path", nullptr)};
vtsafe_param_t resend_params[] = {REQ("qname", nullptr), REQ("pname", PNAME), REQ("glob", nullptr),
                                  REQ("srv[:port]", "[^:]+(:[1-9][0-9]{1,4})?"),
                                  {VTSAFE_PARAM_STRING, nullptr, 0, nullptr, "crlfmagic", nullptr, nullptr, nullptr}};
vtsafe_param_t qname_params[] = {REQ("qname", nullptr)};
vtsafe_param_t configure_params[] = {LIST("", nullptr, 0)};
vtsafe_param_t mbox_params[] = {REQ("qname", nullptr), REQ("mbname", nullptr), LIST("idlist", "([1-9][0-9]*)", 1)};
vtsafe_param_t suinfo_params[] = {REQ("qname", nullptr), LIST("siduuidlsit", SIDUUID, 1)};
// Word 1 is the restore target for RAOsucopy and the mailbox for RAOsumbex.
vtsafe_param_t supath_params[] = {REQ("qname", nullptr), REQ("path", nullptr), LIST("siduuidlsit", SIDUUID, 1)};

#undef REQ
#undef LIST
#undef PNAME
#undef SIDUUID

// The count comes from sizeof, so `params` must be the array itself and not a pointer to it.
#define CMD(word, params, handler) \
    {word, word, nullptr, 0, params, sizeof params / sizeof params[0], 0, handler, nullptr, nullptr, nullptr}

vtsafe_command_t commands[] = {
    CMD("status", status_params, quarantine_status),
    CMD("search", select_params, quarantine_search),
    CMD("delete", select_params, quarantine_delete),
    CMD("copy", restore_params, quarantine_copy),
    CMD("move", restore_params, quarantine_move),
    CMD("resend", resend_params, quarantine_resend),
    CMD("list", qname_params, quarantine_list),
    CMD("purge", qname_params, quarantine_purge),
    CMD("configure", configure_params, quarantine_configure),
    CMD("mboxexport", mbox_params, quarantine_mboxexport),
    CMD("RAOsulist", qname_params, quarantine_RAOsulist),
    CMD("RAOsuinfo", suinfo_params, quarantine_RAOsuinfo),
    CMD("RAOsucopy", supath_params, quarantine_RAOsucopy),
    CMD("RAOsumbex", supath_params, quarantine_RAOsumbex),
    CMD("RAOsufind", select_params, quarantine_RAOsufind),
};

#undef CMD

} // namespace

// The handlers have internal linkage; the host reaches them only through this descriptor and its
// table.
VTSAFE_PLUGIN_INTERFACE = {"quarantine", "re:(quarantine|quar)", "Vantrel console team",
                           "Provides Vantrel quarantine maintenance functionality", {2, 2, 0, 0},
                           VTSAFE_PLUGIN_INTERFACE_VERSION, quarantine_init, quarantine_uninit, commands,
                           sizeof commands / sizeof commands[0], nullptr, nullptr, nullptr};
