// Custom value handlers of the settings API: text <-> slot conversions of
// the protocol-proxy settings, and the process-wide export table.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "core/text/split.h"
#include "core/text/parse_number.h"

#include <vtux/app_protocols.h>
#include <vtux/containers.h>
#include <vtux/proxy_settings.h>
#include <vtux/setts_handlers.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <pcre2.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

namespace {

struct ActionName {
    const char *name;
    uint32_t code;
};

// Used in both directions, for parsing names and for writing codes. If two rows shared a code, the
// first one's name would be written.
const ActionName kActions[] = {
    {"none", SETTS_ACTION_NONE},
    {"disinfect", SETTS_ACTION_DISINFECT},
    {"copy-to-quarantine", SETTS_ACTION_COPY_TO_QUARANTINE},
    {"move-to-quarantine", SETTS_ACTION_MOVE_TO_QUARANTINE},
    {"delete", SETTS_ACTION_DELETE},
    {"deny-alert", SETTS_ACTION_DENY_ALERT},
    {"deny", SETTS_ACTION_DENY},
    {"ignore", SETTS_ACTION_IGNORE},
};

const char kSeparators[] = "\t\n\r ,";

// The handlers that need their element's other fields find the record from
// the slot's place in it.
template <typename Record>
Record *record_of(void *slot, std::size_t field_offset)
{
    // The slot must really be the named field inside such a record, because its offset is simply
    // subtracted. A handler built on this cannot be used for a free-standing value.
    return reinterpret_cast<Record *>(static_cast<char *>(slot) - field_offset);
}
#define RECORD_OF(slot, type, field) record_of<type>((slot), offsetof(type, field))

// The length decides where the text ends, so no terminator is needed. Null text or a length of
// zero or less gives an empty string.
std::string as_string(const char *text, int length)
{
    if (text == nullptr || length <= 0)
        return std::string();
    return std::string(text, static_cast<size_t>(length));
}

// Gives the caller a malloc'ed copy to free, with a length that leaves out the terminator. When
// the copy fails, the length is not set.
int hand_over(const std::string &out, char **text, int *length)
{
    *text = strdup(out.c_str());
    if (*text == nullptr)
        return -ENOMEM;
    *length = static_cast<int>(out.size());
    return 0;
}

const ActionName *action_by_name(const std::string &word)
{
    for (const ActionName &a : kActions)
        if (word == a.name)
            return &a;
    return nullptr;
}

const char *action_name(uint32_t code)
{
    for (const ActionName &a : kActions)
        if (a.code == code)
            return a.name;
    return nullptr;
}

// Takes the address in network byte order, as in_addr stores it.
std::string dotted(uint32_t network_order)
{
    char buf[INET_ADDRSTRLEN] = "";
    in_addr a{};
    a.s_addr = network_order;
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

// ---- regular-expression lists

void *compile(const std::string &pattern)
{
    int error = 0;
    PCRE2_SIZE offset = 0;
    // Matching ignores case, and plain parentheses group without capturing. A pattern that does
    // not compile gives null; the error details are dropped.
    return pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                         PCRE2_CASELESS | PCRE2_NO_AUTO_CAPTURE, &error, &offset, nullptr);
}

// Frees every element of a first/last/count list with `free_one` and
// leaves the list empty.
template <class List, class FreeOne>
void free_linked(List *list, FreeOne free_one)
{
    for (auto *r = list->first; r != nullptr;) {
        // Read before the node is freed, since the link lives inside it.
        auto *next = r->next;
        free_one(r);
        r = next;
    }
    list->first = list->last = nullptr;
    list->count = 0;
}

// Copes with half-built rules: both free and pcre2_code_free accept null.
void free_rule(setts_regexp_rule *rule)
{
    free(rule->first);
    free(rule->second);
    pcre2_code_free(static_cast<pcre2_code *>(rule->first_compiled));
    pcre2_code_free(static_cast<pcre2_code *>(rule->second_compiled));
    free(rule);
}

// ---- IP lists

bool parse_block(const std::string &text, uint32_t *first, uint32_t *last)
{
    uint32_t network = 0, mask = 0;
    if (setts_parse_network(text.c_str(), &network, &mask) != 0)
        return false;
    *first = network;
    *last = network | ~mask;
    return true;
}

// Keeps the order of the text. The range's next pointer must already be null, which calloc in
// sa_load_ip_list provides.
void append_range(setts_ip_list *list, setts_ip_range *range)
{
    if (list->last != nullptr)
        list->last->next = range;
    else
        list->first = range;
    list->last = range;
}

int prefix_of_block(uint32_t first_host, uint32_t last_host)
{
    for (int prefix = 0; prefix <= 32; ++prefix) {
        // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined.
        uint32_t host_mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
        if ((first_host & ~host_mask) == 0 && last_host == (first_host | ~host_mask))
            return prefix;
    }
    return -1;
}

// ---- export table

struct ExportEntry {
    void *object;
    unsigned int key;
    int id;
};
// Holds plain pointers: removing an entry does not free its object, which must stay alive as long
// as it is registered.
std::vector<ExportEntry> g_exports;

} // namespace

extern "C" {

// Rules are separated by byte 0x07, and the first 0x08 in a rule divides its two patterns. Rules
// without that byte or with an empty first pattern are skipped, while a pattern that does not
// compile empties the list and fails the load.
int load_regexp_list(const char *text, int length, void *slot)
{
    auto *list = static_cast<setts_regexp_list *>(slot);
    // Walks the old list, so the slot must hold a valid or zeroed list before the first load.
    free_regexp_list(slot);
    for (const std::string &rule : vt::split_nonempty(as_string(text, length), '\x07')) {
        size_t mark = rule.find('\x08');
        if (mark == std::string::npos || mark == 0)
            continue;
        std::string first = rule.substr(0, mark);
        std::string second = rule.substr(mark + 1);
        // Zeroed memory lets free_rule run at any stage and ends the list at this rule until
        // another is linked.
        auto *r = static_cast<setts_regexp_rule *>(calloc(1, sizeof(setts_regexp_rule)));
        if (r == nullptr) {
            free_regexp_list(slot);
            return -1;
        }
        r->first = strdup(first.c_str());
        r->first_compiled = compile(first);
        bool ok = r->first != nullptr && r->first_compiled != nullptr;
        // An empty second pattern is allowed and leaves both of its fields null.
        if (ok && !second.empty()) {
            r->second = strdup(second.c_str());
            r->second_compiled = compile(second);
            ok = r->second != nullptr && r->second_compiled != nullptr;
        }
        if (!ok) {
            free_rule(r);
            free_regexp_list(slot);
            return -1;
        }
        if (list->last != nullptr)
            list->last->next = r;
        else
            list->first = r;
        list->last = r;
    }
    return 0;
}

int store_regexp_list(char **text, int *length, void *slot)
{
    const auto *list = static_cast<const setts_regexp_list *>(slot);
    std::string out;
    bool any = false;
    for (const setts_regexp_rule *r = list->first; r != nullptr; r = r->next) {
        if (r->first == nullptr && r->second == nullptr)
            continue;
        if (any)
            out += '\x07';
        out += r->first != nullptr ? r->first : "";
        out += '\x08';
        out += r->second != nullptr ? r->second : "";
        any = true;
    }
    // A list without rules is reported as null text, not as an empty string.
    if (!any) {
        *text = nullptr;
        *length = 0;
        return 0;
    }
    return hand_over(out, text, length);
}

void free_regexp_list(void *slot)
{
    free_linked(static_cast<setts_regexp_list *>(slot), free_rule);
}

int load_actions(const char *text, int length, void *slot)
{
    auto *actions = static_cast<setts_actions *>(slot);
    memset(actions, 0, sizeof *actions);
    for (const std::string &word : vt::split_nonempty(as_string(text, length), kSeparators)) {
        const ActionName *a = action_by_name(word);
        if (a == nullptr)
            return -1;
        // Codes are kept in rising order by dropping any word whose code is not above the last
        // one: codes 3, 1, 5 leave 3 and 5. This also removes repeats, and words beyond the
        // array's capacity are ignored.
        bool greater = actions->count == 0 || a->code > actions->codes[actions->count - 1];
        if (greater && actions->count < SETTS_MAX_ACTIONS)
            actions->codes[actions->count++] = a->code;
    }
    return 0;
}

int store_actions(char **text, int *length, void *slot)
{
    const auto *actions = static_cast<const setts_actions *>(slot);
    std::string out;
    // Limits the loop to the array even if the record's count is larger. Codes without a name are
    // left out of the text.
    uint32_t n = actions->count < SETTS_MAX_ACTIONS ? actions->count : SETTS_MAX_ACTIONS;
    for (uint32_t i = 0; i < n; ++i) {
        const char *name = action_name(actions->codes[i]);
        if (name == nullptr)
            continue;
        if (!out.empty())
            out += ',';
        out += name;
    }
    return hand_over(out, text, length) == 0 ? 0 : -1;
}

// The codes lie in the slot itself, so there is nothing to free. The handler exists because
// setts_validate demands all three for custom values.
void free_actions(void *)
{}

// Empty text is accepted as code 0, while an unknown word fails and leaves the slot as it was.
int load_failure_action(const char *text, int length, void *slot)
{
    auto *code = static_cast<uint32_t *>(slot);
    std::string word = as_string(text, length);
    if (word.empty()) {
        *code = 0;
        return 0;
    }
    const ActionName *a = action_by_name(word);
    if (a == nullptr)
        return -1;
    *code = a->code;
    return 0;
}

int store_failure_action(char **text, int *length, void *slot)
{
    const char *name = action_name(*static_cast<const uint32_t *>(slot));
    if (name == nullptr)
        return -1;
    return hand_over(name, text, length) == 0 ? 0 : -1;
}

void free_failure_action(void *)
{}

int load_x_fwd_for(const char *text, int length, void *slot)
{
    std::string word = as_string(text, length);
    static const char *const kModes[] = {"off", "on", "auto"};
    // The order matters, since the first mode that starts with the given text wins. "on" differs
    // from "off" at its second letter and gives 1, "A" gives 2, empty text matches "off", and
    // "only" matches none.
    for (int mode = 0; mode < 3; ++mode) {
        // Over the text's own length: "o" is "off".
        if (strncasecmp(word.c_str(), kModes[mode], word.size()) == 0) {
            *static_cast<uint32_t *>(slot) = static_cast<uint32_t>(mode);
            return 0;
        }
    }
    return -EINVAL;
}

int store_x_fwd_for(char **text, int *length, void *slot)
{
    uint32_t mode = *static_cast<const uint32_t *>(slot);
    // Must keep the same order as the list in load_x_fwd_for, because the stored number is the
    // position in it.
    static const char *const kModes[] = {"off", "on", "auto"};
    if (mode > 2)
        return -EINVAL;
    return hand_over(kModes[mode], text, length);
}

void free_x_fwd_for(void *)
{}

// Accepts "x", "*:port" or "host:service". The slot changes only after everything has succeeded,
// so a failed load keeps the old address.
int load_address(const char *text, int length, void *slot)
{
    auto *a = static_cast<setts_address *>(slot);
    std::string all = as_string(text, length);
    if (all.empty())
        return -EINVAL;
    uint32_t address = 0, port = 0;
    if (all[0] == 'x') {
        address = port = 0xFFFFFFFFu;
    } else {
        // Splits at the last colon and requires text on both sides of it.
        size_t colon = all.rfind(':');
        if (colon == std::string::npos || colon == 0 || colon + 1 == all.size())
            return -EINVAL;
        std::string host = all.substr(0, colon);
        std::string service = all.substr(colon + 1);
        // "*:3128" gives address 0 and port 3128 without any lookup.
        if (host == "*") {
            if (!vt::parse_number(service, 1u, 65535u, &port, vt::kCNumber))
                return -1;
            address = 0;
        } else {
            addrinfo hints{};
            hints.ai_family = AF_INET;
            hints.ai_socktype = SOCK_STREAM;
            addrinfo *res = nullptr;
            // May query DNS and block. Just the first IPv4 result is used; the address stays in
            // network byte order while the port is turned into host order.
            if (getaddrinfo(host.c_str(), service.c_str(), &hints, &res) != 0 || res == nullptr)
                return -EINVAL;
            const auto *sin = reinterpret_cast<const sockaddr_in *>(res->ai_addr);
            address = sin->sin_addr.s_addr;
            port = ntohs(sin->sin_port);
            freeaddrinfo(res);
        }
    }
    char *copy = strdup(all.c_str());
    if (copy == nullptr)
        return -ENOMEM;
    free(a->text);
    // The original text is kept so that store_address can write a host name back as given, not the
    // address it resolved to.
    a->text = copy;
    a->address = address;
    a->port = port;
    return 0;
}

int store_address(char **text, int *length, void *slot)
{
    const auto *a = static_cast<const setts_address *>(slot);
    // Tested before the port range, which this marker value would fail.
    if (a->address == 0xFFFFFFFFu && a->port == 0xFFFFFFFFu)
        return hand_over("x", text, length);
    if (a->port < 1 || a->port > 65535)
        return -1;
    if (a->text != nullptr)
        return hand_over(a->text, text, length);
    return hand_over(dotted(a->address) + ":" + std::to_string(a->port), text, length);
}

void free_address(void *slot)
{
    auto *a = static_cast<setts_address *>(slot);
    free(a->text);
    a->text = nullptr;
}

// Replaces the list with the ranges in the text. An item is one block or two joined by a colon,
// and a single bad item empties the list and fails the load.
int sa_load_ip_list(const char *text, int length, void *slot)
{
    auto *list = static_cast<setts_ip_list *>(slot);
    sa_free_ip_list(slot);
    for (const std::string &item : vt::split_nonempty(as_string(text, length), kSeparators)) {
        // Two 15-character addresses and a colon make 31 characters, which still fits.
        if (item[0] == ':' || item.size() > 31) {
            sa_free_ip_list(slot);
            return -1;
        }
        uint32_t first = 0, last = 0;
        size_t colon = item.find(':');
        bool ok;
        if (colon != std::string::npos) {
            uint32_t first_end = 0, second_start = 0;
            ok = parse_block(item.substr(0, colon), &first, &first_end) &&
                 parse_block(item.substr(colon + 1), &second_start, &last) && ntohl(last) >= ntohl(first);
        } else {
            ok = parse_block(item, &first, &last);
        }
        if (!ok) {
            sa_free_ip_list(slot);
            return -1;
        }
        auto *range = static_cast<setts_ip_range *>(calloc(1, sizeof(setts_ip_range)));
        if (range == nullptr) {
            sa_free_ip_list(slot);
            return -ENOMEM;
        }
        range->first = first;
        range->last = last;
        append_range(list, range);
    }
    return 0;
}

int sa_store_ip_list(char **text, int *length, void *slot)
{
    const auto *list = static_cast<const setts_ip_list *>(slot);
    std::string out;
    for (const setts_ip_range *r = list->first; r != nullptr; r = r->next) {
        // Picks the shortest form: a lone address, address/prefix for an aligned block, or
        // first:last for the rest.
        int prefix = prefix_of_block(ntohl(r->first), ntohl(r->last));
        if (prefix == 32)
            out += dotted(r->first);
        else if (prefix >= 0)
            out += dotted(r->first) + "/" + std::to_string(prefix);
        else
            out += dotted(r->first) + ":" + dotted(r->last);
        // Also follows the last range. Comma and space are both separators for sa_load_ip_list, so
        // the text can be read back.
        out += ", ";
    }
    return hand_over(out, text, length);
}

void sa_free_ip_list(void *slot)
{
    free_linked(static_cast<setts_ip_list *>(slot), [](setts_ip_range *r) { free(r); });
}

// Builds the list of group indexes in the order named by the text. It reads the groups of the same
// record, so they have to be loaded before this slot. For groups A, B, C and the text "C,A", the
// positions are 1, 2, 0 and the order is 2, 0, 1.
int load_group_order(const char *text, int length, void *slot)
{
    sa_settings *s = RECORD_OF(slot, sa_settings, group_order);
    free_group_order(slot);
    int count = s->groups.count;
    auto **groups = reinterpret_cast<sa_group_settings **>(s->groups.elements);
    if (count <= 0 || groups == nullptr)
        return 0;
    for (int i = 0; i < count; ++i)
        groups[i]->position = -1;
    int next = 0;
    std::string all = as_string(text, length);
    for (std::string name : all.empty() ? std::vector<std::string>() : vt::split_all(all, ',')) {
        size_t b = name.find_first_not_of(" \t\r\n");
        size_t e = name.find_last_not_of(" \t\r\n");
        name = b == std::string::npos ? std::string() : name.substr(b, e - b + 1);
        for (int i = 0; i < count; ++i) {
            // A group that already has a position is passed over, so a repeated name goes to the
            // next group of that name or has no effect.
            if (groups[i]->position < 0 && groups[i]->name != nullptr && name == groups[i]->name) {
                groups[i]->position = next++;
                break;
            }
        }
    }
    // Groups the text leaves out follow in list order.
    for (int i = 0; i < count; ++i)
        if (groups[i]->position < 0)
            groups[i]->position = next++;
    auto *order = static_cast<int32_t *>(calloc(static_cast<size_t>(count), sizeof(int32_t)));
    if (order == nullptr)
        return -ENOMEM;
    // Positions run from 0 to count - 1 without repeats, so this fills each place of the array
    // once.
    for (int i = 0; i < count; ++i)
        order[groups[i]->position] = i;
    *static_cast<int32_t **>(slot) = order;
    return 0;
}

int store_group_order(char **text, int *length, void *slot)
{
    sa_settings *s = RECORD_OF(slot, sa_settings, group_order);
    int count = s->groups.count;
    const int32_t *order = *static_cast<int32_t *const *>(slot);
    if (count <= 0)
        return hand_over("", text, length);
    if (order == nullptr)
        return -EINVAL;
    long long sum = 0;
    for (int i = 0; i < count; ++i) {
        // Rejects indexes outside the groups array before they are used below to fetch names.
        if (order[i] < 0 || order[i] >= count)
            return -EINVAL;
        sum += order[i];
    }
    if (sum != static_cast<long long>(count) * (count - 1) / 2)
        return -EINVAL;
    auto **groups = reinterpret_cast<sa_group_settings **>(s->groups.elements);
    std::string out;
    for (int i = 0; i < count; ++i) {
        if (i > 0)
            out += ',';
        const char *name = groups[order[i]]->name;
        out += name != nullptr ? name : "";
    }
    return hand_over(out, text, length);
}

void free_group_order(void *slot)
{
    auto **order = static_cast<int32_t **>(slot);
    free(*order);
    *order = nullptr;
}

// Ignores the text and derives the hash from the header name, which must be loaded already. It
// also resets the three lists without freeing them, so it has to run before they are loaded.
int load_header_name(const char *, int, void *slot)
{
    http_header_settings *h = RECORD_OF(slot, http_header_settings, hash);
    h->hash = static_cast<uint32_t>(lh_default_string_hash(h->name != nullptr ? h->name : ""));
    h->block = setts_regexp_list{};
    h->allow = setts_regexp_list{};
    h->other = setts_regexp_list{};
    return 0;
}

// Nothing is written, since the hash is worked out from the name at the next load.
int store_header_name(char **text, int *length, void *)
{
    *text = nullptr;
    *length = 0;
    return 0;
}

void free_header_name(void *)
{}

// Derived from the protocol's name rather than the text, so the name has to be in the record
// first.
int load_proto_id(const char *, int, void *slot)
{
    sa_protocol_settings *p = RECORD_OF(slot, sa_protocol_settings, proto_id);
    p->proto_id = static_cast<uint32_t>(get_proto_id(p->name));
    return 0;
}

int store_proto_id(char **text, int *length, void *)
{
    *text = nullptr;
    *length = 0;
    return 0;
}

void free_proto_id(void *)
{}

namespace {
// The counters in the order of their text form; words 12 and 13 are not
// part of it.
const int kStatsOrder[16] = {0, 1, 2, 4, 5, 3, 6, 7, 8, 9, 11, 10, 14, 17, 16, 15};
} // namespace

int load_group_stats(const char *text, int length, void *slot)
{
    http_group_stats_settings *g = RECORD_OF(slot, http_group_stats_settings, stats);
    uint32_t *c = g->stats.counters;
    // sscanf stops where the text ends, so counters it does not reach must already be 0: "5,7"
    // sets the first two and leaves the rest at zero.
    for (int index : kStatsOrder)
        c[index] = 0;
    std::string all = as_string(text, length);
    // The arguments must follow kStatsOrder, which store_group_stats uses for writing. The fourth
    // number, for instance, goes to counter 4 and the sixth to counter 3.
    sscanf(all.c_str(), "%u,%u,%u,%u,%u,%u,%u,%u,%u,%u,%u,%u,%u,%u,%u,%u", &c[0], &c[1], &c[2], &c[4], &c[5], &c[3],
           &c[6], &c[7], &c[8], &c[9], &c[11], &c[10], &c[14], &c[17], &c[16], &c[15]);
    // The mutex sits beside the counters in the same record. free_group_stats destroys it, so it
    // has to run before the slot is loaded again.
    pthread_mutex_init(&g->mutex, nullptr);
    return 0;
}

int store_group_stats(char **text, int *length, void *slot)
{
    const uint32_t *c = static_cast<const setts_stats *>(slot)->counters;
    std::string out;
    for (int index : kStatsOrder) {
        if (!out.empty())
            out += ',';
        out += std::to_string(c[index]);
    }
    return hand_over(out, text, length);
}

void free_group_stats(void *slot)
{
    http_group_stats_settings *g = RECORD_OF(slot, http_group_stats_settings, stats);
    pthread_mutex_destroy(&g->mutex);
}

// Registers an object under a nonzero key that is not yet in use. The returned id is needed,
// together with the object, to remove it again.
int export_add(void *object, unsigned int key)
{
    if (object == nullptr || key == 0)
        return -EINVAL;
    for (const ExportEntry &e : g_exports)
        if (e.key == key)
            return -EEXIST;
    // rand does not return negative numbers, so the id cannot be mistaken for one of the negative
    // error codes.
    int id = static_cast<int>(static_cast<unsigned int>(rand()) & 0x8FFFFFFFu);
    // The function has C linkage, so a failed allocation is turned into an error code instead of
    // an exception reaching its callers.
    try {
        g_exports.push_back({object, key, id});
    } catch (const std::bad_alloc &) {
        return -ENOMEM;
    }
    return id;
}

// Object and id must both match, so knowing the pointer alone is not enough to remove an entry.
int export_remove(void *object, int id)
{
    for (auto it = g_exports.begin(); it != g_exports.end(); ++it) {
        if (it->object == object && it->id == id) {
            g_exports.erase(it);
            return 0;
        }
    }
    return -ENOENT;
}

// Returns null for a key that is not registered, which includes 0 because export_add refuses it.
void *export_get(unsigned int key)
{
    for (const ExportEntry &e : g_exports)
        if (e.key == key)
            return e.object;
    return nullptr;
}

} // extern "C"
