// Mail client: builds the request tree of one mail, sends it to "vtmaild"
// through the watchdog-aware sender and reads the result word and the
// modifications from the reply. The request record owns the recipients and
// the modifications; a failed analysis keeps no modification.
#include <vtux/libmail.h>
#include <vtux/lipc.h>
#include <vtux/request.h>
#include <vtux/sync.h>

#include "core/ipc/request_owner.h"
#include "protection/clients/mail/mail_protocol.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace mail_protocol;

namespace {

// endpoint is null until open_client has started it and again after close_client; analyse reads
// null as "no client".
struct Client {
    vt_once_guard guard;
    lipc_handle *endpoint;
};
// Each set of calls has its own guard and endpoint, so opening or closing one leaves the other as
// it was.
Client g_client;    // libmail_init / libmail_analyse
Client g_client_st; // the _st calls

// Takes null and partly filled fields, since free accepts null; next must be read before its node
// is freed.
void free_fields(libmail_field *f)
{
    while (f != nullptr) {
        libmail_field *next = f->next;
        free(f->name);
        free(f->value);
        free(f);
        f = next;
    }
}

// An inline text of the record, terminated even when the caller filled it.
std::string inline_text(const char *field, size_t size)
{
    return std::string(field, strnlen(field, size));
}

core_error_code add_number(request_node *n, uint32_t id, uint32_t value)
{
    return requestAddParameter(n, id, &value);
}

// Stops at the first parameter that fails and returns its code. The partly built tree stays with
// the caller, whose request_tree already holds root.
core_error_code build(const libmail_request *r, bool st, request_node *root)
{
    core_error_code rc;
    if ((rc = requestAddParameter(root, kMailPath, r->mail_path)) != VT_OK ||
        (rc = requestAddParameter(root, kSender, r->sender)) != VT_OK ||
        (rc = requestAddParameter(root, kRecipients, r->recipients)) != VT_OK ||
        (rc = add_number(root, kAgentId, r->agent_id)) != VT_OK)
        return rc;
    if (!st && (rc = requestAddParameter(root, kAgentText,
                                         inline_text(r->agent_text, sizeof r->agent_text).c_str())) != VT_OK)
        return rc;
    // The record's timeout is scaled by 1000, so 30 becomes 30000; the product fits the 32-bit
    // parameter up to 4294967. Without a cancel callback no timeout is sent.
    if (!st && r->cancel != nullptr && (rc = add_number(root, kTimeoutMs, r->timeout * 1000u)) != VT_OK)
        return rc;
    std::string remote = inline_text(r->remote_address, sizeof r->remote_address);
    if (!remote.empty() && (rc = requestAddParameter(root, kRemoteAddress, remote.c_str())) != VT_OK)
        return rc;
    return VT_OK;
}

// A copy of a text parameter cut to kFieldTextMax characters.
core_error_code copy_text(request_node *n, uint32_t id, char **out)
{
    // p points to the parameter inside the reply tree, which does not outlive analyse, so the text
    // has to be duplicated. A text of 1500 bytes is kept as its first 1023 plus a terminator.
    void *p = nullptr;
    core_error_code rc = requestGetPointerToParameter(n, id, &p);
    if (rc != VT_OK)
        return rc;
    *out = strndup(static_cast<const char *>(p), kFieldTextMax);
    return *out != nullptr ? VT_OK : VT_ENOMEM;
}

core_error_code read_field(request_node *child, libmail_field **out)
{
    // Zeroed memory leaves name, value and next null, so a field that fails halfway can go to
    // free_fields and a good one already ends the list.
    auto *f = static_cast<libmail_field *>(calloc(1, sizeof(libmail_field)));
    if (f == nullptr)
        return VT_ENOMEM;
    core_error_code rc;
    if ((rc = requestGetParameter(child, kFieldKind, &f->kind, sizeof f->kind)) != VT_OK ||
        (rc = requestGetParameter(child, kFieldNumber, &f->number, sizeof f->number)) != VT_OK ||
        (rc = copy_text(child, kFieldName, &f->name)) != VT_OK ||
        (rc = copy_text(child, kFieldValue, &f->value)) != VT_OK) {
        free_fields(f);
        return rc;
    }
    *out = f;
    return VT_OK;
}

core_error_code read_reply(libmail_request *r, request_node *reply)
{
    if (reply == nullptr)
        return VT_ENOENT; // an empty reply carries no result word
    core_error_code rc = requestGetParameter(reply, kResult, &r->result, sizeof r->result);
    if (rc != VT_OK)
        return rc;
    // tail is the address of the pointer that the next field goes into: first itself, then the
    // next of the last field. This keeps the reply's order, and as read_field stores only on
    // success, the list stays terminated after a failure.
    libmail_field *first = nullptr, **tail = &first;
    if (r->result & kModified) {
        request_node *child = nullptr;
        bool more = requestGetFirstChild(reply, &child) == VT_OK;
        while (more && rc == VT_OK) {
            if ((rc = read_field(child, tail)) == VT_OK)
                tail = &(*tail)->next;
            more = requestGetNextChild(child, &child) == VT_OK;
        }
    }
    // One unreadable child drops the fields read before it too, so the caller never sees part of
    // the modifications.
    if (rc != VT_OK) {
        free_fields(first);
        first = nullptr;
    }
    r->fields = r->cursor = first;
    // Keeps the bit and the list in step: a result of 0x11 without children becomes 0x01. The
    // other bits remain, even when an error is returned.
    if (first == nullptr)
        r->result &= ~kModified;
    return rc;
}

// Earlier results are dropped before any step that can fail, so a failed call cannot show the
// previous mail's modifications. As fields is freed here, the record must be zeroed before its
// first use.
core_error_code analyse(libmail_request *r, bool st)
{
    if (r == nullptr)
        return VT_EINVAL;
    free_fields(r->fields);
    r->fields = r->cursor = nullptr;
    r->result = 0;
    lipc_handle *endpoint = st ? g_client_st.endpoint : g_client.endpoint;
    // A first init that failed leaves no endpoint: nothing can be sent.
    if (endpoint == nullptr)
        return VT_EUNKNOWN;
    request_node *root = nullptr, *answer = nullptr;
    core_error_code rc = requestInitRoot(&root);
    // Takes hold of the tree before rc is looked at, so every return below releases it.
    vt::request_tree tree(root);
    if (rc == VT_OK)
        rc = build(r, st, root);
    if (rc != VT_OK)
        return rc;
    uint32_t zero = 0;
    rc = st ? libmon_send_request_st(endpoint, LIBMAIL_TAG, nullptr, &zero, root, &answer)
            : libmon_send_request(endpoint, LIBMAIL_TAG, reinterpret_cast<void *>(1), &zero, root, &answer,
                                  r->cancel_argument, r->cancel);
    // Wrapped before the check of rc, so an answer that came along with an error is released as
    // well.
    vt::request_tree reply(answer);
    if (rc != VT_OK)
        return rc;
    return read_reply(r, answer);
}

// Only the caller for whom pthread_enter_once returns 0 does the work. The others get VT_OK
// without a look at the endpoint; if that first open failed, they learn it from analyse, as
// VT_EUNKNOWN.
core_error_code open_client(Client &c, core_error_code (*mon_init)())
{
    if (pthread_enter_once(&c.guard) != 0)
        return VT_OK;
    core_error_code rc = mon_init();
    lipc_handle *endpoint = nullptr;
    if (rc == VT_OK && LIPC_client_init(&endpoint, LIBMAIL_SOCKET) != VT_OK)
        rc = VT_EUNKNOWN;
    // A handle that was initialised but not started needs its own uninit here; setting it to null
    // keeps close_client from stopping and releasing it again.
    if (rc == VT_OK && (rc = LIPC_client_start(endpoint)) != VT_OK) {
        LIPC_client_uninit(endpoint);
        endpoint = nullptr;
    }
    c.endpoint = endpoint;
    // Reached after failure as well as success, and only once c.endpoint has its final value.
    pthread_enter_once_done(&c.guard);
    return rc;
}

// A non-zero pthread_leave_once gives -1 with nothing torn down. Otherwise the steps of
// open_client are undone in reverse, the monitor last.
core_error_code close_client(Client &c, core_error_code (*mon_uninit)())
{
    if (pthread_leave_once(&c.guard) != 0)
        return static_cast<core_error_code>(-1);
    if (c.endpoint != nullptr) {
        lipc_client_stop(c.endpoint);
        LIPC_client_uninit(c.endpoint);
        c.endpoint = nullptr;
    }
    return mon_uninit();
}

// The cast is needed because isspace is undefined for negative values, which bytes from 0x80 up
// are where char is signed.
bool is_blank(char c)
{
    return isspace(static_cast<unsigned char>(c)) != 0;
}

// The part of text that holds the address: [begin, end). False for "<"
// without a following ">", or ">" without "<".
bool address_span(const char *text, const char **begin, const char **end)
{
    const char *open = strchr(text, '<');
    if (open == nullptr) {
        if (strchr(text, '>') != nullptr)
            return false;
        *begin = text;
        *end = text + strlen(text);
        return true;
    }
    const char *close = strchr(open + 1, '>');
    if (close == nullptr)
        return false;
    *begin = open + 1;
    *end = close;
    return true;
}

} // namespace

extern "C" {

core_error_code libmail_init(void)
{
    return open_client(g_client, libmon_init);
}

core_error_code libmail_uninit(void)
{
    return close_client(g_client, libmon_uninit);
}

core_error_code libmail_analyse(libmail_request *request)
{
    return analyse(request, false);
}

core_error_code libmail_init_st(void)
{
    return open_client(g_client_st, libmon_init_st);
}

core_error_code libmail_analyse_st(libmail_request *request)
{
    return analyse(request, true);
}

core_error_code libmail_uninit_st(void)
{
    return close_client(g_client_st, libmon_uninit_st);
}

// Releases what the record owns but not the record itself, nor mail_path and sender, which stay
// the caller's. Zeroing makes a second call harmless and the record ready for reuse.
void libmail_destroy_request(libmail_request *request)
{
    if (request == nullptr)
        return;
    free(request->recipients);
    free_fields(request->fields);
    memset(request, 0, sizeof *request);
}

core_error_code libmail_set_recipients(libmail_request *request, const char *text)
{
    if (request == nullptr)
        return VT_EINVAL;
    // The copy is made before the old list is freed, so running out of memory leaves the
    // recipients as they were, and text may even point into the old list. A null text clears it.
    char *copy = nullptr;
    if (text != nullptr && (copy = strdup(text)) == nullptr)
        return VT_ENOMEM;
    free(request->recipients);
    request->recipients = copy;
    return VT_OK;
}

core_error_code libmail_add_recipient(libmail_request *request, const char *address)
{
    if (request == nullptr || address == nullptr)
        return VT_EINVAL;
    if (request->recipients == nullptr)
        return libmail_set_recipients(request, address);
    size_t have = strlen(request->recipients), add = strlen(address);
    // Room for the old text, ";", the address and the terminator: "a@x" and "b@y" need 3 + 1 + 3 +
    // 1 = 8 bytes. If realloc fails, the old block is still valid and still the record's.
    auto *joined = static_cast<char *>(realloc(request->recipients, have + 1 + add + 1));
    if (joined == nullptr)
        return VT_ENOMEM;
    joined[have] = ';';
    memcpy(joined + have + 1, address, add + 1);
    request->recipients = joined;
    return VT_OK;
}

core_error_code libmail_first_field(libmail_request *request, uint32_t *kind, const char **name,
                                    const char **value)
{
    if (request == nullptr)
        return VT_EINVAL;
    request->cursor = request->fields;
    return libmail_next_field(request, kind, name, value);
}

// Past the last field, or without modifications, it returns VT_ENOENT and leaves the outputs
// alone, however often it is called. Each output may be null. The texts are lent by the record and
// last until the next analysis or libmail_destroy_request.
core_error_code libmail_next_field(libmail_request *request, uint32_t *kind, const char **name,
                                   const char **value)
{
    if (request == nullptr)
        return VT_EINVAL;
    libmail_field *f = request->cursor;
    if ((request->result & kModified) == 0 || f == nullptr)
        return VT_ENOENT;
    if (kind != nullptr)
        *kind = f->kind;
    if (name != nullptr)
        *name = f->name;
    if (value != nullptr)
        *value = f->value;
    request->cursor = f->next;
    return VT_OK;
}

core_error_code libmail_extract_addr(const char *text, char **address)
{
    if (address == nullptr)
        return VT_EINVAL;
    *address = nullptr;
    if (text == nullptr)
        return VT_EINVAL;
    const char *begin = nullptr, *end = nullptr;
    if (!address_span(text, &begin, &end))
        return VT_EFAULT;
    while (begin < end && is_blank(*begin))
        begin++;
    while (end > begin && is_blank(end[-1]))
        end--;
    *address = strndup(begin, static_cast<size_t>(end - begin));
    return *address != nullptr ? VT_OK : VT_ENOMEM;
}

core_error_code libmail_extract_addr2(const char *text, char *buffer, uint32_t size)
{
    if (text == nullptr || buffer == nullptr || size == 0)
        return VT_EINVAL;
    // Clearing the whole buffer supplies the terminator, since at most size - 1 bytes are copied
    // later, and leaves an empty string when the brackets do not match.
    memset(buffer, 0, size);
    const char *begin = nullptr, *end = nullptr;
    if (!address_span(text, &begin, &end))
        return VT_EFAULT;
    size_t n = static_cast<size_t>(end - begin);
    memcpy(buffer, begin, n < size - 1 ? n : size - 1);
    return VT_OK;
}

} // extern "C"
