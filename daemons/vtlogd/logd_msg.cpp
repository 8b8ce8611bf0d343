// Log requests turned into message records, and the variables a message
// gives to the plug-ins' templates. One table per message type drives the
// conversion, the copy, the release and the template variables alike.
// Fields are kept as their sender sent them, control bytes and all: only the
// writer of an output knows what that output cannot carry (a line break in a
// text log, a forbidden character in XML), so each plug-in guards its own.
#include "daemons/vtlogd/logd.h"
#include "core/log/log_request_owner.h"
#include "daemons/vtlogd/logd_region.h"

#include <vtux/gettext.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstddef>
#include <cstring>
#include <string>

namespace {

struct field {
    int word;
    uint32_t id;
    bool optional;                  // the request may leave it out
    const char *variable;           // template variable, or null
    bool variable_optional = false; // the variable is skipped when the field is absent
};

using fields = std::vector<field>;

const fields kText = {{LOGGER_MSG_TEXT, LOG_P_MESSAGE, false, "Message"}};
const fields kMalwareCommon = {
    {LOGGER_MSG_MAL_TRIED_ACTION, LOG_P_TRIED_ACTION, false, "TriedAction"},
    {LOGGER_MSG_MAL_TAKEN_ACTION, LOG_P_TAKEN_ACTION, false, "TakenAction"},
    {LOGGER_MSG_MAL_STATUS, LOG_P_STATUS, false, "Status"},
    {LOGGER_MSG_MAL_MALWARE, LOG_P_MALWARE, false, "Malware"},
    {LOGGER_MSG_MAL_OBJECT, LOG_P_OBJECT, false, "Object"},
    {LOGGER_MSG_MAL_AGENT, LOG_P_AGENT, false, "Agent"},
};
// A report from a file server must name the file; its template variable is
// still left out for a message without one (a plug-in may make its own).
const fields kMalwareFile = {{LOGGER_MSG_MAL_FILENAME, LOG_P_FILENAME, false, "File.Filename", true}};
const fields kMalwareMail = {
    {LOGGER_MSG_MAL_REAL_SENDER, LOG_P_REAL_SENDER, false, "Mail.RealSender"},
    {LOGGER_MSG_MAL_REAL_RECIPIENTS, LOG_P_REAL_RECIPIENTS, false, "Mail.RealRecipients"},
    {LOGGER_MSG_MAL_HEADER_SENDER, LOG_P_HEADER_SENDER, true, "Mail.HeaderSender"},
    {LOGGER_MSG_MAL_SENDER_IP, LOG_P_SENDER_IP, true, "Mail.SenderIP"},
    {LOGGER_MSG_MAL_SUBJECT, LOG_P_SUBJECT, true, "Mail.Subject"},
    {LOGGER_MSG_MAL_HEADER_RECIPIENTS, LOG_P_HEADER_RECIPIENTS, true, "Mail.HeaderRecipients"},
    {LOGGER_MSG_MAL_HEADERS, LOG_P_HEADERS, true, "Mail.Headers"},
};
const fields kMalwareProxy = {
    {LOGGER_MSG_MAL_URL, LOG_P_URL, false, "Http.URL"},
    {LOGGER_MSG_MAL_IP, LOG_P_SENDER_IP, false, "Http.IP"},
    {LOGGER_MSG_MAL_USER_AGENT, LOG_P_HTTP_USER_AGENT, true, "Http.UserAgent"},
    {LOGGER_MSG_MAL_GROUP, LOG_P_HTTP_GROUP, true, "Http.Group"},
};
const fields kSpam = {
    {LOGGER_MSG_SPAM_TRIED_ACTION, LOG_P_TRIED_ACTION, false, "TriedAction"},
    {LOGGER_MSG_SPAM_TAKEN_ACTION, LOG_P_TAKEN_ACTION, false, "TakenAction"},
    {LOGGER_MSG_SPAM_REAL_SENDER, LOG_P_REAL_SENDER, false, "RealSender"},
    {LOGGER_MSG_SPAM_REAL_RECIPIENTS, LOG_P_REAL_RECIPIENTS, false, "RealRecipients"},
    {LOGGER_MSG_SPAM_HEADER_SENDER, LOG_P_HEADER_SENDER, true, "HeaderSender"},
    {LOGGER_MSG_SPAM_SENDER_IP, LOG_P_SENDER_IP, true, "SenderIP"},
    {LOGGER_MSG_SPAM_SUBJECT, LOG_P_SUBJECT, true, "Subject"},
    {LOGGER_MSG_SPAM_SCORE, LOG_P_SPAM_SCORE, false, "SpamScore"},
    {LOGGER_MSG_SPAM_AGENT, LOG_P_AGENT, false, "Agent"},
    {LOGGER_MSG_SPAM_HEADER_RECIPIENTS, LOG_P_HEADER_RECIPIENTS, true, "HeaderRecipients"},
    {LOGGER_MSG_SPAM_HEADERS, LOG_P_HEADERS, true, "Headers"},
};
const fields kContentFilter = {
    {LOGGER_MSG_CF_REAL_SENDER, LOG_P_REAL_SENDER, false, "RealSender"},
    {LOGGER_MSG_CF_REAL_RECIPIENTS, LOG_P_REAL_RECIPIENTS, false, "RealRecipients"},
    {LOGGER_MSG_CF_HEADER_SENDER, LOG_P_HEADER_SENDER, false, "HeaderSender"},
    {LOGGER_MSG_CF_SUBJECT, LOG_P_SUBJECT, false, "Subject"},
    {LOGGER_MSG_CF_RULE_TYPE, LOG_P_CF_RULE_TYPE, false, "CFRuleType"},
    {LOGGER_MSG_CF_RULE_NAME, LOG_P_CF_RULE_NAME, false, "CFRuleName"},
    {LOGGER_MSG_CF_RULE_ID, LOG_P_CF_RULE_ID, false, "CFRuleID"},
    {LOGGER_MSG_CF_RULE_ACTION, LOG_P_CF_RULE_ACTION, false, "CFRuleAction"},
    {LOGGER_MSG_CF_RULE_VALUE, LOG_P_CF_RULE_VALUE, false, "CFRuleValue"},
    {LOGGER_MSG_CF_RULE_NOTIFY, LOG_P_CF_RULE_NOTIFY, false, "CFRuleNotify"},
    {LOGGER_MSG_CF_HEADER_RECIPIENTS, LOG_P_HEADER_RECIPIENTS, false, "HeaderRecipients"},
};
const fields kNewVersion = {
    {LOGGER_MSG_NEWVER_VERSION, LOG_P_NEW_VERSION, false, "Newver.Version"},
    {LOGGER_MSG_NEWVER_URL, LOG_P_URL, false, "Newver.URL"},
    {LOGGER_MSG_NEWVER_PRODUCT, LOG_P_PRODUCT, false, "Newver.Product"},
};
const fields kNewPatch = {
    {LOGGER_MSG_PATCH_ID, LOG_P_PATCH_ID, false, "Newpatch.ID"},
    {LOGGER_MSG_PATCH_PRIORITY, LOG_P_PATCH_PRIORITY, false, "Newpatch.Priority"},
    {LOGGER_MSG_PATCH_SUMMARY, LOG_P_PATCH_SUMMARY, false, "Newpatch.Summary"},
    {LOGGER_MSG_PATCH_DESCRIPTION, LOG_P_PATCH_DESCRIPTION, false, "Newpatch.Description"},
};
// The unnamed kinds keep their text and number for the plug-ins that read
// them; the text is also their "Message", so that a template written for
// every kind ("${Message}") shows the update daemon's summaries too.
const fields kUpdate = {
    {LOGGER_MSG_UPDATE_TEXT, LOG_P_MESSAGE, false, "Message"},
    {LOGGER_MSG_UPDATE_NUMBER, LOG_P_NUMBER, true, nullptr},
};

// The field tables of one message, at most two.
struct table_set {
    const fields *tables[2] = {};
    int count = 0;
    void push_back(const fields *t) { tables[count++] = t; }
    const fields *const *begin() const { return tables; }
    const fields *const *end() const { return tables + count; }
};

// The field tables of a message; false for a type (or source class) that
// the daemon does not accept.
bool tables_of(uint32_t type, uint32_t source, table_set *out)
{
    *out = {};
    switch (type) {
    case LOG_MSG_INFO:
    case LOG_MSG_ERROR:
    case LOG_MSG_DEBUG:
    case LOG_MSG_SCANNING:
        out->push_back(&kText);
        return true;
    case LOG_MSG_MALWARE:
        out->push_back(&kMalwareCommon);
        switch (LOG_SRC_CLASS(source)) {
        case LOG_SRC_CLASS_FILE:
            out->push_back(&kMalwareFile);
            return true;
        case LOG_SRC_CLASS_MAIL:
            out->push_back(&kMalwareMail);
            return true;
        case LOG_SRC_CLASS_PROXY:
            out->push_back(&kMalwareProxy);
            return true;
        default:
            return false;
        }
    case LOG_MSG_SPAM:
        out->push_back(&kSpam);
        return true;
    case LOG_MSG_CONTENTFILTER:
        out->push_back(&kContentFilter);
        return true;
    case LOG_MSG_NEWVERSION:
        out->push_back(&kNewVersion);
        return true;
    case LOG_MSG_NEWPATCH:
        out->push_back(&kNewPatch);
        return true;
    case LOG_MSG_UPDATE_1:
    case LOG_MSG_UPDATE_2:
        out->push_back(&kUpdate);
        return true;
    default:
        return false;
    }
}

bool is_string_list(uint32_t id)
{
    return LIBLOG_KIND(id) == LIBLOG_KIND_LIST && LIBLOG_LIST_TYPE(id) == 1;
}

bool is_header_list(uint32_t id)
{
    return LIBLOG_KIND(id) == LIBLOG_KIND_LIST && LIBLOG_LIST_TYPE(id) == 2;
}

void free_field(uint32_t id, void *value)
{
    if (is_string_list(id))
        liblog_string_list_destroy(static_cast<liblog_string_list *>(value));
    else if (is_header_list(id))
        liblog_header_list_destroy(static_cast<liblog_header_list *>(value));
    else
        free(value);
}

void *copy_field(uint32_t id, const void *value)
{
    if (is_string_list(id))
        return liblog_string_list_dup(static_cast<const liblog_string_list *>(value));
    if (is_header_list(id))
        return liblog_header_list_dup(static_cast<const liblog_header_list *>(value));
    return strdup(static_cast<const char *>(value));
}

// True when the message names its source with a text of its own (a
// source id spoken by a peer that is not entitled to it).
bool owns_source_name(const logger_msg_t *m)
{
    return m->source_name != nullptr && m->source_name != logd_source_name(m->source_id);
}

// The translated name of a message kind.
const char *translate_type_name(uint32_t type)
{
    switch (type) {
    case LOG_MSG_INFO:
        return VT_("INFO");
    case LOG_MSG_ERROR:
        return VT_("ERROR");
    case LOG_MSG_DEBUG:
        return VT_("DEBUG");
    case LOG_MSG_MALWARE:
        return VT_("MALWARE");
    case LOG_MSG_SPAM:
        return VT_("SPAM");
    case LOG_MSG_CONTENTFILTER:
        return VT_("CONTENTFILTER");
    case LOG_MSG_SCANNING:
        return VT_("SCANNING");
    case LOG_MSG_NEWVERSION:
        return VT_("NEWVERSION");
    case LOG_MSG_NEWPATCH:
        return VT_("NEWPATCH");
    default:
        return VT_("UNKNOWN");
    }
}

// translate_type_name, looked up once per thread and translation hook: a
// catalogue look-up costs more than the rest of a message's conversion.
const char *type_name(uint32_t type)
{
    static constexpr uint32_t kNamed[] = {LOG_MSG_INFO,     LOG_MSG_ERROR,      LOG_MSG_DEBUG,
                                          LOG_MSG_MALWARE,  LOG_MSG_SPAM,       LOG_MSG_CONTENTFILTER,
                                          LOG_MSG_SCANNING, LOG_MSG_NEWVERSION, LOG_MSG_NEWPATCH};
    constexpr size_t kCount = sizeof kNamed / sizeof kNamed[0];
    thread_local vt_gettext_func hook = nullptr;
    thread_local const char *names[kCount + 1]; // the last for any other kind
    if (hook != __vt_gettext_func_ptr) {
        hook = __vt_gettext_func_ptr;
        for (size_t i = 0; i < kCount; i++)
            names[i] = translate_type_name(kNamed[i]);
        names[kCount] = translate_type_name(0);
    }
    return names[std::find(kNamed, kNamed + kCount, type) - kNamed];
}

int set_list_vars(pctx *context, const char *base, uint32_t id, void *value)
{
    char name[100];
    int position = 0;
    if (is_string_list(id)) {
        auto *list = static_cast<liblog_string_list *>(value);
        const char *item = nullptr;
        for (int rc = liblog_string_list_rewind(list, &item); rc == 0; rc = liblog_string_list_next(list, &item)) {
            snprintf(name, sizeof name, "%s.%d.Recipient", base, ++position);
            if (item == nullptr || pctx_set_var(context, name, item) != 0)
                return -1;
        }
        return 0;
    }
    auto *list = static_cast<liblog_header_list *>(value);
    const liblog_header *h = nullptr;
    for (int rc = liblog_header_list_rewind(list, &h); rc == 0; rc = liblog_header_list_next(list, &h)) {
        ++position;
        if (h == nullptr || h->name == nullptr || h->value == nullptr)
            return -1;
        snprintf(name, sizeof name, "%s.%d.Name", base, position);
        if (pctx_set_var(context, name, h->name) != 0)
            return -1;
        snprintf(name, sizeof name, "%s.%d.Value", base, position);
        if (pctx_set_var(context, name, h->value) != 0)
            return -1;
    }
    return 0;
}

// What precedes every message record: the region that holds the message
// whole, or null for a message whose record and texts each come from the
// allocator.
struct alignas(std::max_align_t) record_header {
    logd_region *region;
};
constexpr size_t kHeaderSize = sizeof(record_header);

record_header *header_of(const logger_msg_t *m)
{
    return reinterpret_cast<record_header *>(reinterpret_cast<char *>(const_cast<logger_msg_t *>(m)) - kHeaderSize);
}

// A zeroed record whose parts each come from the allocator; null when memory
// runs out.
logger_msg_t *new_record()
{
    void *memory = calloc(1, kHeaderSize + sizeof(logger_msg_t));
    if (memory == nullptr)
        return nullptr;
    return reinterpret_cast<logger_msg_t *>(static_cast<char *>(memory) + kHeaderSize);
}

// Sets the message's source and kind, by number and by name.
void name_kind(logger_msg_t *m, uint32_t source, uint32_t type)
{
    m->source_id = source;
    m->type = type;
    m->source_name = logd_source_name(source);
    m->type_name = type_name(type);
}

// One field's value as the request gives it; a number is kept as its text.
struct field_value {
    const field *f;
    void *value;
    size_t size; // of a text, with its end; 0 for a list
    char number[16];
};

// A message from a decoded request, with a copy of the request's `length`
// bytes when `bytes` is not null; made in the calling thread's region when
// `in_region` and the message fits one (its lists still come from the
// allocator), else from the allocator. VT_OK or the error.
core_error_code make_message(logger_msg_t **out, liblog_request *request, const void *bytes, uint32_t length,
                             bool in_region)
{
    uint32_t type = 0, source = 0;
    core_error_code rc = liblog_request_get_param(request, LOG_P_TYPE, &type);
    if (rc == VT_OK)
        rc = liblog_request_get_param(request, LOG_P_SOURCE, &source);
    if (rc != VT_OK)
        return rc;
    table_set tables;
    if (!tables_of(type, source, &tables))
        return VT_EINVAL;
    field_value values[sizeof(logger_msg_t::fields) / sizeof(void *)];
    size_t count = 0;
    size_t texts = 0;
    for (const fields *table : tables)
        for (const field &f : *table) {
            field_value &v = values[count];
            v.f = &f;
            v.value = nullptr;
            if (LIBLOG_KIND(f.id) == LIBLOG_KIND_INT) {
                uint32_t n = 0;
                rc = liblog_request_get_param(request, f.id, &n);
                snprintf(v.number, sizeof v.number, "%u", n);
                v.value = v.number;
            } else {
                rc = liblog_request_get_param(request, f.id, &v.value);
            }
            if (rc == VT_ENOENT && f.optional)
                continue;
            if (rc == VT_OK && v.value == nullptr)
                rc = VT_ENOENT;
            if (rc != VT_OK)
                return rc;
            v.size = LIBLOG_KIND(f.id) == LIBLOG_KIND_LIST ? 0 : strlen(static_cast<const char *>(v.value)) + 1;
            texts += v.size;
            count++;
        }
    logd_region *region = nullptr;
    char *block = nullptr;
    if (in_region)
        block = static_cast<char *>(
            logd_region_alloc(kHeaderSize + sizeof(logger_msg_t) + texts + (bytes != nullptr ? length : 0), &region));
    logger_msg_t *m = nullptr;
    if (block != nullptr) {
        memset(block, 0, kHeaderSize + sizeof(logger_msg_t));
        reinterpret_cast<record_header *>(block)->region = region;
        m = reinterpret_cast<logger_msg_t *>(block + kHeaderSize);
    } else {
        m = new_record();
        if (m == nullptr)
            return VT_ENOMEM;
    }
    name_kind(m, source, type);
    // The request's bytes first, where the record's alignment holds for them.
    char *next = reinterpret_cast<char *>(m + 1);
    if (bytes != nullptr) {
        m->request = block != nullptr ? next : malloc(length > 0 ? length : 1);
        if (m->request == nullptr) {
            logd_msg_free(m);
            return VT_ENOMEM;
        }
        memcpy(m->request, bytes, length);
        m->request_length = length;
        if (block != nullptr)
            next += length;
    }
    for (size_t i = 0; i < count; i++) {
        const field_value &v = values[i];
        void *copy = nullptr;
        if (block != nullptr && v.size > 0) {
            copy = memcpy(next, v.value, v.size);
            next += v.size;
        } else {
            copy = copy_field(v.f->id, v.value);
        }
        LOGGER_MSG_FIELD(m, v.f->word) = copy;
        if (copy == nullptr) {
            logd_msg_free(m);
            return VT_ENOMEM;
        }
    }
    *out = m;
    return VT_OK;
}

} // namespace

bool logd_msg_mark_peer(logger_msg_t *m, uint32_t uid, uint32_t pid)
{
    char text[128];
    snprintf(text, sizeof text, "%s (uid %u, pid %u)", logd_source_name(m->source_id), uid, pid);
    char *name = strdup(text);
    if (name == nullptr)
        return false;
    if (owns_source_name(m))
        free(const_cast<char *>(m->source_name));
    m->source_name = name;
    return true;
}

const char *logd_source_name(uint32_t source)
{
    switch (source) {
    case LOG_SRC_VTLOGD:
        return "VTLOGD";
    case LOG_SRC_VTSCAND:
        return "VTSCAND";
    case LOG_SRC_VTMOND:
        return "VTMOND";
    case LOG_SRC_VTUPRAD:
        return "VTUPRAD";
    case LOG_SRC_VTSMTPD:
        return "VTSMTPD";
    case LOG_SRC_VTMILTERD:
        return "VTMILTERD";
    case LOG_SRC_VTSNMPD:
        return "VTSNMPD";
    case LOG_SRC_VTEMAGENT:
        return "VTEMAGENT";
    case LOG_SRC_VTEMCLIENT:
        return "VTEMCLIENT";
    case LOG_SRC_VTRADMIND:
        return "VTRADMIND";
    case LOG_SRC_VTREGD:
        return "VTREGD";
    case LOG_SRC_VTTESTD:
        return "VTTESTD";
    case LOG_SRC_VTFILED:
        return "VTFILED";
    case LOG_SRC_VTMAILD:
        return "VTMAILD";
    case LOG_SRC_VTAP:
        return "VTAP";
    default:
        return "UNKNOWN";
    }
}

core_error_code logd_msg_from_request(logger_msg_t **out, liblog_request *request)
{
    return make_message(out, request, nullptr, 0, false);
}

core_error_code logd_msg_queued(logger_msg_t **out, liblog_request *request, const void *bytes, uint32_t length)
{
    return make_message(out, request, bytes, length, true);
}

logger_msg_t *logd_msg_own(uint32_t type, const char *text)
{
    table_set tables;
    if (!tables_of(type, LOG_SRC_VTLOGD, &tables) || tables.count != 1 || tables.tables[0] != &kText)
        return nullptr;
    logger_msg_t *m = new_record();
    if (m == nullptr)
        return nullptr;
    name_kind(m, LOG_SRC_VTLOGD, type);
    LOGGER_MSG_FIELD(m, kText[0].word) = strdup(text);
    if (LOGGER_MSG_FIELD(m, kText[0].word) == nullptr) {
        logd_msg_free(m);
        return nullptr;
    }
    return m;
}

void logd_msg_free(logger_msg_t *m)
{
    if (m == nullptr)
        return;
    logd_region *region = header_of(m)->region;
    table_set tables;
    tables_of(m->type, m->source_id, &tables);
    for (const fields *table : tables)
        for (const field &f : *table)
            if (region == nullptr || LIBLOG_KIND(f.id) == LIBLOG_KIND_LIST)
                free_field(f.id, LOGGER_MSG_FIELD(m, f.word));
    if (owns_source_name(m))
        free(const_cast<char *>(m->source_name));
    if (region != nullptr) {
        logd_region_release(region);
        return;
    }
    free(m->request);
    free(header_of(m));
}

int logd_msg_dup(logger_msg_t **copy, const logger_msg_t *m)
{
    logger_msg_t *c = new_record();
    if (c == nullptr)
        return static_cast<int>(VT_ENOMEM);
    c->source_id = m->source_id;
    c->type = m->type;
    c->source_name = owns_source_name(m) ? strdup(m->source_name) : m->source_name;
    c->type_name = m->type_name;
    if (c->source_name == nullptr) {
        logd_msg_free(c);
        return static_cast<int>(VT_ENOMEM);
    }
    if (m->request != nullptr) {
        c->request = malloc(m->request_length > 0 ? m->request_length : 1);
        if (c->request == nullptr) {
            logd_msg_free(c);
            return static_cast<int>(VT_ENOMEM);
        }
        memcpy(c->request, m->request, m->request_length);
        c->request_length = m->request_length;
    }
    table_set tables;
    tables_of(m->type, m->source_id, &tables);
    for (const fields *table : tables)
        for (const field &f : *table) {
            const void *value = LOGGER_MSG_FIELD(m, f.word);
            if (value == nullptr)
                continue;
            LOGGER_MSG_FIELD(c, f.word) = copy_field(f.id, value);
            if (LOGGER_MSG_FIELD(c, f.word) == nullptr) {
                logd_msg_free(c);
                return static_cast<int>(VT_ENOMEM);
            }
        }
    *copy = c;
    return 0;
}

int logd_msg_from_stream(logger_msg_t **message, const void *bytes, uint32_t length)
{
    if (length > INT32_MAX)
        return static_cast<int>(VT_ENOMEM);
    vt::log_request_ptr request;
    core_error_code rc = liblog_request_from_stream(vt::out(request), bytes, static_cast<int>(length));
    if (rc != VT_OK)
        return static_cast<int>(rc);
    return static_cast<int>(make_message(message, request.get(), bytes, length, false));
}

extern "C" {

const logger_msgmgr_t __msgmgr = {logd_msg_dup, logd_msg_free, logd_msg_from_stream};

int plugin_populate_vars(logger_msg_t *m, pctx *context)
{
    pctx_clear_var_tree(context);
    auto fail = [&]() {
        pctx_clear_var_tree(context);
        return static_cast<int>(VT_EFAULT);
    };
    if (pctx_set_var(context, "Daemon", m->source_name) != 0 || pctx_set_var(context, "MessageType", m->type_name) != 0)
        return fail();
    table_set tables;
    tables_of(m->type, m->source_id, &tables);
    for (const fields *table : tables)
        for (const field &f : *table) {
            if (f.variable == nullptr)
                continue;
            void *value = LOGGER_MSG_FIELD(m, f.word);
            if (value == nullptr) {
                if (f.optional || f.variable_optional)
                    continue;
                return fail();
            }
            int rc = LIBLOG_KIND(f.id) == LIBLOG_KIND_LIST
                         ? set_list_vars(context, f.variable, f.id, value)
                         : pctx_set_var(context, f.variable, static_cast<const char *>(value));
            if (rc != 0)
                return fail();
        }
    return 0;
}

} // extern "C"
