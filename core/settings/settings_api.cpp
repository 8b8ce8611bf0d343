// Table-driven settings: conversion between a key's text and a typed slot,
// the compressed text form, and the walks that read, write, delete and free
// a settings record.
#include "core/settings/settings_internal.h"
#include "core/encoding/base64.h"
#include "core/base/ownership.h"
#include "core/registry/xreg_owners.h"

#include <vtux/gettext.h>
#include <vtux/util.h>
#include <vtux/xreg.h>

#include <arpa/inet.h>
#include <zlib.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

using vt_settings::CText;
using vt_settings::slot_at;

// Moves settings between registry keys and the fields of a C record, driven by a table whose
// entries give a key, kinds, slot offsets and a default. Reading joins base path and key, fetches
// the text or falls back to the default, and converts it with setts_text_to_slot; writing goes the
// other way through setts_slot_to_text. Lists recurse into a nested table, with one heap record
// per sub-key. Text slots and list elements belong to the record, so it must be zeroed or validly
// filled before a read, and free_setts_data releases them afterwards.
void (*vt_settings::g_between_enumerations)(const char *list_path) = nullptr;

namespace {

// A compressed value claims its uncompressed length; nothing larger than
// this is ever allocated for one.
constexpr unsigned long kMaxUncompressed = 16ul << 20;
constexpr uint32_t kNameBuffer = 1024;

// These flags are masked out when a name slot is converted, because a name is a plain path
// component; only the value of the same entry may be compressed.
constexpr unsigned kCompressedForm = SETTS_FLAG_COMPRESSED | SETTS_FLAG_BASE64;

// The copy is malloc'ed and terminated, so it can sit in a slot that is later released with free.
// A zero length gives an empty string, not null, and skips memcpy so that a null source is
// allowed.
char *copy_text(const char *text, size_t length)
{
    auto *out = static_cast<char *>(malloc(length + 1));
    if (out != nullptr) {
        if (length > 0)
            memcpy(out, text, length);
        out[length] = '\0';
    }
    return out;
}

// Parses one unsigned decimal field ending at '-'; advances the cursor.
bool parse_field(const char *&p, const char *end, unsigned long *value)
{
    unsigned long v = 0;
    const char *start = p;
    while (p < end && *p >= '0' && *p <= '9') {
        // Stopping above (ULONG_MAX - 9) / 10 guarantees that v * 10 + 9 still fits, whatever
        // digit comes next. It also turns away the few values right next to ULONG_MAX.
        if (v > (ULONG_MAX - 9) / 10)
            return false;
        v = v * 10 + static_cast<unsigned long>(*p - '0');
        ++p;
    }
    // At least one digit and the closing dash are required, so "-12-" and "12" both fail. The
    // value is stored only on success, while the cursor may already have moved over the digits.
    if (p == start || p >= end || *p != '-')
        return false;
    ++p;
    *value = v;
    return true;
}

// Compressed text form -> the original text. 0 or SETTS_EDECOMPRESS.
int decompress_text(const char *text, size_t length, std::string *out)
{
    const char *p = text;
    const char *end = text + length;
    unsigned long plain = 0, packed = 0, encoded = 0;
    // All three numbers must be present, but only the first is used, to size the output. The
    // packed and encoded lengths are parsed just to step over them; the real input length comes
    // from the base64 decoder.
    if (!parse_field(p, end, &plain) || !parse_field(p, end, &packed) || !parse_field(p, end, &encoded))
        return SETTS_EDECOMPRESS;
    // One character and a dash follow the numbers. compress_text writes '1' there, and the
    // character itself is not compared. In "5-13-21-1-" the base64 data starts after the fourth
    // dash.
    if (end - p < 2 || p[1] != '-')
        return SETTS_EDECOMPRESS;
    p += 2;
    // The claimed length comes from the stored text, so it is checked before the buffer is
    // allocated: 16777216 passes and 16777217 fails.
    if (plain > kMaxUncompressed)
        return SETTS_EDECOMPRESS;
    std::string data(p, static_cast<size_t>(end - p));
    unsigned char *bytes = nullptr;
    size_t count = 0;
    if (setts_base64_decode(data.c_str(), &bytes, &count) != 0)
        return SETTS_EDECOMPRESS;
    vt::malloc_ptr<unsigned char> owned(bytes);
    out->assign(plain, '\0');
    // zlib takes the buffer size in this variable and returns the number of bytes written. Data
    // longer than claimed does not end in Z_OK; shorter data does, and the resize below trims the
    // zero filling.
    uLongf produced = plain;
    int zrc = uncompress(reinterpret_cast<Bytef *>(out->data()), &produced, bytes, static_cast<uLong>(count));
    if (zrc != Z_OK)
        return SETTS_EDECOMPRESS;
    out->resize(produced);
    return 0;
}

// text -> compressed text form. 0, SETTS_ECOMPRESS or SETTS_ENOMEM.
int compress_text(const char *text, size_t length, char **out, int *out_length)
{
    // compressBound gives the worst-case size, so compress cannot run out of room; it then
    // replaces packed with the size really used.
    uLongf packed = compressBound(static_cast<uLong>(length));
    std::vector<unsigned char> buffer(packed);
    if (compress(buffer.data(), &packed, reinterpret_cast<const Bytef *>(text), static_cast<uLong>(length)) != Z_OK)
        return SETTS_ECOMPRESS;
    std::string b64 = vt::base64_encode(buffer.data(), packed);
    char head[80];
    // The header holds the plain length, the packed length, the base64 length plus one, and '1'.
    // Five plain bytes that pack to 13 and encode to 20 characters give "5-13-21-1-". Three
    // numbers of 20 digits need 66 bytes with the terminator, which fits head.
    snprintf(head, sizeof head, "%lu-%lu-%lu-%c-", static_cast<unsigned long>(length),
             static_cast<unsigned long>(packed), static_cast<unsigned long>(b64.size() + 1), '1');
    std::string form = head + b64;
    *out = copy_text(form.data(), form.size());
    if (*out == nullptr)
        return SETTS_ENOMEM;
    *out_length = static_cast<int>(form.size());
    return 0;
}

bool equals_nocase(const std::string &text, const char *word)
{
    return strcasecmp(text.c_str(), word) == 0;
}

// Handles the kinds that need no callback; any other kind leaves the slot alone and returns 0.
// Only a failed allocation and a malformed network are reported as errors.
int text_to_basic_slot(void *slot, const std::string &text, int kind)
{
    switch (kind) {
    case SETTS_KIND_TEXT: {
        char *copy = copy_text(text.data(), text.size());
        if (copy == nullptr)
            return SETTS_ENOMEM;
        char **p = static_cast<char **>(slot);
        // The old text is released only after the copy succeeded, so a failed allocation leaves
        // the slot as it was. The slot must already hold null or a malloc'ed pointer.
        free(*p);
        *p = copy;
        return 0;
    }
    case SETTS_KIND_INT:
        *static_cast<int32_t *>(slot) = static_cast<int32_t>(strtol(text.c_str(), nullptr, 10));
        return 0;
    case SETTS_KIND_UINT: {
        uint32_t v = 0;
        // The slot is written only when a2ui returns 0; otherwise the earlier number stays. The
        // signed case differs: there, text without digits becomes 0.
        if (a2ui(text.data(), text.size(), &v) == 0)
            *static_cast<uint32_t *>(slot) = v;
        return 0;
    }
    // "TRUE", "Y" and "1" give 1; other texts, such as "on", "2" or an empty one, give 0.
    case SETTS_KIND_BOOL:
        *static_cast<int32_t *>(slot) = equals_nocase(text, "yes") || equals_nocase(text, "y") ||
                                        equals_nocase(text, "true") || text == "1";
        return 0;
    // Any word other than these two becomes 0, which setts_slot_to_text writes back as "scan".
    case SETTS_KIND_VERDICT:
        *static_cast<int32_t *>(slot) = equals_nocase(text, "allow") ? 1 : equals_nocase(text, "block") ? 2 : 0;
        return 0;
    case SETTS_KIND_NETWORK: {
        auto *net = static_cast<setts_network *>(slot);
        uint32_t n = 0, m = 0;
        // Parsing into locals keeps the slot unchanged on failure, and the parser's SETTS_EINVAL
        // is reported as the network error instead.
        if (setts_parse_network(text.c_str(), &n, &m) != 0)
            return SETTS_ENETWORK;
        net->network = n;
        net->mask = m;
        return 0;
    }
    default:
        return 0;
    }
}

// Trailing slashes are skipped first, so "/a/b/" gives "b". The returned pointer belongs to out
// and is valid only until that string changes.
const char *last_component(const std::string &path, std::string *out)
{
    size_t end = path.size();
    while (end > 1 && path[end - 1] == '/')
        --end;
    size_t slash = path.rfind('/', end - 1);
    *out = path.substr(slash == std::string::npos ? 0 : slash + 1, end - (slash == std::string::npos ? 0 : slash + 1));
    return out->c_str();
}

// Elements go in two steps: the nested table frees what the record's slots own, then the record
// block itself is freed. The slot ends as null and 0, so a second call finds nothing to release.
void free_list(setts_list *list, const setts_structure *nested)
{
    if (list->elements != nullptr) {
        for (int i = 0; i < list->count; ++i) {
            void *element = list->elements[i];
            if (element == nullptr)
                continue;
            if (nested != nullptr)
                free_setts_data(element, nested->entries, nested->entry_count);
            free(element);
        }
        free(static_cast<void *>(list->elements));
    }
    list->elements = nullptr;
    list->count = 0;
}

// Numbers, verdicts and networks own no heap memory and need no work. A custom slot without a free
// callback is left untouched.
void free_slot(void *slot, int kind, setts_free_fn free_fn, const setts_structure *nested)
{
    switch (kind) {
    case SETTS_KIND_TEXT: {
        char **p = static_cast<char **>(slot);
        free(*p);
        *p = nullptr;
        break;
    }
    case SETTS_KIND_CUSTOM:
        if (free_fn != nullptr)
            free_fn(slot);
        break;
    case SETTS_KIND_LIST:
        free_list(static_cast<setts_list *>(slot), nested);
        break;
    default:
        break;
    }
}

bool starts_with_def(const char *name)
{
    return name[0] == 'd' && name[1] == 'e' && name[2] == 'f';
}

// Reads a list entry's sub-keys into its slot. The registry may change
// between the counting pass and the reading pass; the array is never
// written past the count of the first pass, and elements the second pass
// does not meet are dropped.
int read_list(void *record, const setts_entry &e, const char *base)
{
    const setts_structure *nested = e.nested;
    if (nested == nullptr || nested->entries == nullptr || nested->entry_count <= 0)
        return SETTS_EINVAL;
    CText list_path(setts_join_path(base, nullptr, e.key));
    if (!list_path)
        return SETTS_EPATH;

    std::vector<std::string> names;
    std::string remembered;
    bool have_remembered = false;
    {
        // The first pass collects the names to size the array and, with SETTS_FLAG_DEFAULT_LAST,
        // picks the last name starting with "def". A list key that cannot be opened counts as
        // success and leaves the slot as it is. The scope closes this enumeration before the
        // second one opens.
        vt::xreg_enum_ptr en(XRegEnumOpen(LOCAL_MACHINE, list_path.get()));
        if (!en)
            return 0;
        char name[kNameBuffer];
        while (XRegEnumRead(LOCAL_MACHINE, en.get(), name, sizeof name) == 0) {
            names.emplace_back(name);
            if ((e.flags & SETTS_FLAG_DEFAULT_LAST) != 0 && starts_with_def(name)) {
                remembered = name;
                have_remembered = true;
            }
        }
    }
    size_t n = names.size();
    void **elements = nullptr;
    if (n > 0) {
        elements = static_cast<void **>(calloc(n, sizeof(void *)));
        if (elements == nullptr)
            return SETTS_ENOMEM;
        for (size_t i = 0; i < n; ++i) {
            // Records start zeroed because loading a text frees the pointer already in the slot,
            // and because free_setts_data may run on an element that was never filled.
            elements[i] = calloc(1, static_cast<size_t>(nested->record_size));
            if (elements[i] == nullptr) {
                for (size_t k = 0; k < i; ++k)
                    free(elements[k]);
                free(static_cast<void *>(elements));
                return SETTS_ENOMEM;
            }
        }
    }
    // Plain free is enough here: no element has been filled yet, so the records own nothing.
    auto drop = [&](void **array, size_t count) {
        for (size_t i = 0; i < count; ++i)
            free(array[i]);
        free(static_cast<void *>(array));
    };
    if (vt_settings::g_between_enumerations != nullptr)
        vt_settings::g_between_enumerations(list_path.get());
    vt::xreg_enum_ptr en(XRegEnumOpen(LOCAL_MACHINE, list_path.get()));
    if (!en) {
        drop(elements, n);
        return 0;
    }
    auto *slot = static_cast<setts_list *>(slot_at(record, e.value_offset));
    // The old list is released only once the second enumeration is open, so the returns above keep
    // it. From here the slot owns the new array, and an error below leaves its elements for
    // free_setts_data.
    free_list(slot, nested);
    slot->elements = elements;
    slot->count = static_cast<int>(n);

    // The last place is kept for the remembered name. With sub-keys a, default, b there are 2
    // ordinary places: a goes to 0, default to 2 and b to 1.
    size_t ordinary = have_remembered ? n - 1 : n;
    size_t next = 0;
    bool placed_remembered = false;
    char name[kNameBuffer];
    while (XRegEnumRead(LOCAL_MACHINE, en.get(), name, sizeof name) == 0) {
        size_t target;
        if (have_remembered && !placed_remembered && remembered == name) {
            target = n - 1;
            placed_remembered = true;
        } else if (next < ordinary) {
            // Places are given in order of arrival, not by name, so a sub-key added between the
            // passes can take one. Once they are used up, further names are skipped, which keeps
            // target below n.
            target = next++;
        } else {
            continue;
        }
        std::string element_base = std::string(list_path.get()) + "/" + name;
        // Only a negative result ends the list. After a positive code the element keeps what was
        // read so far and the next sub-key is taken.
        int rc = read_setts_values(elements[target], nested->entries, nested->entry_count, element_base.c_str());
        if (rc < 0)
            return rc;
    }
    // Keep the elements that were read, in order, when fewer sub-keys came
    // back than were counted.
    size_t filled = next + (placed_remembered ? 1 : 0);
    // Suppose a, b and default were counted and b has vanished: next is 1 and filled is 2. The
    // swap moves default from index 2 to 1, the unused record now at index 2 is freed, and the
    // count becomes 2, so the remembered element is still last.
    if (filled < n) {
        size_t w = next;
        if (placed_remembered) {
            std::swap(elements[w], elements[n - 1]);
            ++w;
        }
        for (size_t i = w; i < n; ++i) {
            free_setts_data(elements[i], nested->entries, nested->entry_count);
            free(elements[i]);
            elements[i] = nullptr;
        }
        slot->count = static_cast<int>(filled);
        if (filled == 0) {
            free(static_cast<void *>(elements));
            slot->elements = nullptr;
        }
    }
    return 0;
}

// Converts the name slot of an entry for writing; a text becomes the
// record's name prefix.
int name_prefix(const void *record, const setts_entry &e, std::string *prefix)
{
    // An entry without a name leaves the prefix of an earlier entry in force; this is how one name
    // entry supplies the path component for the entries after it.
    if (e.name_kind == SETTS_KIND_NONE)
        return 0;
    char *text = nullptr;
    int length = 0;
    int rc = setts_slot_to_text(slot_at(record, e.name_offset), e.name_kind, e.flags & ~kCompressedForm, &text,
                                &length, e.name_store);
    if (rc != 0)
        return rc;
    if (text != nullptr) {
        prefix->assign(text, static_cast<size_t>(length));
        free(text);
    }
    return 0;
}

const char *opt(const std::string &s)
{
    return s.empty() ? nullptr : s.c_str();
}

} // namespace

extern "C" {

const char *settings_strerror(int code)
{
    // Codes outside the table, including 0 and negative ones, give an empty string rather than
    // null.
    switch (code) {
    case 1: return VT_("Failed to init libxreg");
    case 2: return VT_("Failed to connect to vtregd (or /VTUX/ key is missing)");
    case 3: return VT_("Failed to enumerate key from vtregd");
    case 4: return VT_("Failed to write key to vtregd");
    case 5: return VT_("Failed to delete key from vtreg");
    case 6: return VT_("Custom load function failed");
    case 7: return VT_("Custom store function failed");
    case 8: return VT_("Failed to decompress");
    case 9: return VT_("Failed to compress");
    case 10: return VT_("IP conversion faild, wrong CIDR format");
    case 11: return VT_("No hash initialized for this enumeration");
    case 12: return VT_("Hash add function failed");
    case 13: return VT_("Hash can only work with string type");
    case 14: return VT_("No such group in hash");
    case 15: return VT_("Invalid path");
    case 16: return VT_("Invalid value");
    case 17: return VT_("Not enough memory");
    default: return "";
    }
}

// Null and empty parts are skipped without leaving a slash, so "/VTUX", null and "ScanDaemon" give
// "/VTUX/ScanDaemon". Slashes inside the parts are not trimmed. The caller frees the result; null
// means that no part had text or that memory ran out.
char *setts_join_path(const char *base, const char *middle, const char *key)
{
    std::string out;
    for (const char *part : {base, middle, key}) {
        if (part == nullptr || *part == '\0')
            continue;
        if (!out.empty())
            out += '/';
        out += part;
    }
    if (out.empty())
        return nullptr;
    return copy_text(out.data(), out.size());
}

// Decodes up to the first carriage return or the terminator, after an optional leading "+ ". On
// success the caller owns the malloc'ed bytes; on failure, -1 or -12, neither output is touched.
int setts_base64_decode(const char *text, unsigned char **bytes, size_t *length)
{
    if (text == nullptr || bytes == nullptr || length == nullptr)
        return -1;
    if (text[0] == '+' && text[1] == ' ')
        text += 2;
    size_t n = 0;
    while (text[n] != '\0' && text[n] != '\r')
        ++n;
    // Four characters carry three bytes; the extra 3 covers an incomplete last group and keeps the
    // size above zero for an empty text. With n = 10 this gives 9 bytes, enough for the 7 that ten
    // characters can hold.
    auto *out = static_cast<unsigned char *>(malloc(n / 4 * 3 + 3));
    if (out == nullptr)
        return -12;
    long w = vt::base64_decode(text, n, out);
    if (w < 0) {
        free(out);
        return -1;
    }
    *bytes = out;
    *length = static_cast<size_t>(w);
    return 0;
}

int setts_parse_network(const char *text, uint32_t *network, uint32_t *mask)
{
    if (text == nullptr || network == nullptr || mask == nullptr)
        return SETTS_EINVAL;
    // At most 30 characters are examined, and rejecting a length of 30 leaves room in address for
    // the terminator that memcpy copies as byte n.
    size_t n = strnlen(text, 30);
    if (n > 29)
        return SETTS_EINVAL;
    char address[30];
    memcpy(address, text, n + 1);
    int prefix = 32;
    char *slash = strchr(address, '/');
    if (slash != nullptr) {
        *slash = '\0';
        const char *p = slash + 1;
        // One or two digits are required, so "/" and "/032" fail while "/08" means 8. The short
        // length also keeps the sum below from overflowing.
        if (*p == '\0' || strlen(p) > 2)
            return SETTS_EINVAL;
        prefix = 0;
        for (; *p != '\0'; ++p) {
            if (*p < '0' || *p > '9')
                return SETTS_EINVAL;
            prefix = prefix * 10 + (*p - '0');
        }
        if (prefix > 32)
            return SETTS_EINVAL;
    }
    in_addr addr{};
    if (inet_pton(AF_INET, address, &addr) != 1)
        return SETTS_EINVAL;
    // Shifting a 32-bit value by 32 is undefined, so prefix 0 has its own case. Prefix 24 shifts
    // by 8 and gives 0xFFFFFF00 before htonl.
    uint32_t host_mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
    *mask = htonl(host_mask);
    *network = addr.s_addr & *mask;
    return 0;
}

int setts_format_network(uint32_t network, uint32_t mask, char **text, int *length)
{
    if (text == nullptr || length == nullptr)
        return SETTS_EINVAL;
    char dotted[INET_ADDRSTRLEN];
    in_addr addr{};
    addr.s_addr = network;
    if (inet_ntop(AF_INET, &addr, dotted, sizeof dotted) == nullptr)
        return SETTS_ENETWORK;
    char out[INET_ADDRSTRLEN + 4];
    if (mask == 0xFFFFFFFFu)
        snprintf(out, sizeof out, "%s", dotted);
    else
        snprintf(out, sizeof out, "%s/%d", dotted, __builtin_popcount(mask));
    *text = copy_text(out, strlen(out));
    if (*text == nullptr)
        return SETTS_ENOMEM;
    *length = static_cast<int>(strlen(out));
    return 0;
}

// Decompression applies only to text slots and to custom slots with a loader; other kinds take the
// text as stored. A null text leaves the basic kinds unchanged, while a loader is still called,
// with null and 0.
int setts_text_to_slot(void *slot, const char *text, int length, int kind, unsigned int flags, setts_load_fn load)
{
    if (length < 0)
        return -EINVAL;
    std::string plain;
    const char *value = text;
    size_t size = text != nullptr ? static_cast<size_t>(length) : 0;
    bool compressed = (flags & SETTS_FLAG_COMPRESSED) != 0 &&
                      (kind == SETTS_KIND_TEXT || (kind == SETTS_KIND_CUSTOM && load != nullptr));
    // An empty text stands for an empty value: the tables give "" as the
    // default of compressed keys.
    if (compressed && text != nullptr && size > 0) {
        int rc = decompress_text(text, size, &plain);
        if (rc != 0)
            return rc;
        value = plain.c_str();
        size = plain.size();
    }
    if (kind == SETTS_KIND_CUSTOM) {
        if (load == nullptr) {
            // Without a loader the first four bytes of the slot are cleared, so a custom slot must
            // be at least that large.
            memset(slot, 0, sizeof(uint32_t));
            return 0;
        }
        // Zero and positive loader results both count as success. The text may point into plain,
        // which is gone on return, so a loader must copy what it keeps.
        return load(value, static_cast<int>(size), slot) < 0 ? SETTS_ELOAD : 0;
    }
    if (kind == SETTS_KIND_NONE || kind == SETTS_KIND_LIST || value == nullptr)
        return 0;
    return text_to_basic_slot(slot, std::string(value, size), kind);
}

// Null text with result 0 means there is nothing to write, as for a null text slot or a custom
// kind without a store callback. Otherwise the caller owns the malloc'ed text.
int setts_slot_to_text(const void *slot, int kind, unsigned int flags, char **text, int *length,
                       setts_store_fn store)
{
    if (text == nullptr || length == nullptr)
        return SETTS_EINVAL;
    *text = nullptr;
    *length = 0;
    char *out = nullptr;
    int out_length = 0;
    // The longest number, "-2147483648", takes 12 bytes with its terminator.
    char number[16];
    const char *fixed = nullptr;
    switch (kind) {
    case SETTS_KIND_TEXT:
        fixed = *static_cast<char *const *>(slot);
        if (fixed == nullptr)
            return 0;
        break;
    case SETTS_KIND_INT:
        snprintf(number, sizeof number, "%d", *static_cast<const int32_t *>(slot));
        fixed = number;
        break;
    case SETTS_KIND_UINT:
        snprintf(number, sizeof number, "%u", *static_cast<const uint32_t *>(slot));
        fixed = number;
        break;
    case SETTS_KIND_BOOL:
        fixed = *static_cast<const int32_t *>(slot) != 0 ? "Y" : "N";
        break;
    case SETTS_KIND_VERDICT: {
        int32_t v = *static_cast<const int32_t *>(slot);
        fixed = v == 1 ? "allow" : v == 2 ? "block" : "scan";
        break;
    }
    case SETTS_KIND_CUSTOM:
        if (store == nullptr)
            return 0;
        if (store(&out, &out_length, const_cast<void *>(slot)) < 0) {
            free(out);
            return SETTS_ESTORE;
        }
        // A store callback may leave a negative length for a terminated text. It is measured here,
        // before the compressor takes the length as a size_t.
        if (out != nullptr && out_length < 0)
            out_length = static_cast<int>(strlen(out));
        break;
    case SETTS_KIND_NETWORK: {
        const auto *net = static_cast<const setts_network *>(slot);
        int rc = setts_format_network(net->network, net->mask, &out, &out_length);
        if (rc != 0)
            return rc == SETTS_ENOMEM ? rc : SETTS_ENETWORK;
        break;
    }
    default:
        return 0;
    }
    if (fixed != nullptr) {
        out_length = static_cast<int>(strlen(fixed));
        out = copy_text(fixed, static_cast<size_t>(out_length));
        if (out == nullptr)
            return SETTS_ENOMEM;
    }
    if (out != nullptr && (flags & SETTS_FLAG_COMPRESSED) != 0 &&
        (kind == SETTS_KIND_TEXT || kind == SETTS_KIND_CUSTOM)) {
        char *packed = nullptr;
        int packed_length = 0;
        int rc = compress_text(out, static_cast<size_t>(out_length), &packed, &packed_length);
        // The plain text is not needed again whether or not packing worked, so it is freed before
        // the result is checked.
        free(out);
        if (rc != 0)
            return rc;
        out = packed;
        out_length = packed_length;
    }
    *text = out;
    *length = out_length;
    return 0;
}

int read_default_values(void *record, const setts_entry *entries, int count)
{
    for (int i = 0; i < count; ++i) {
        const setts_entry &e = entries[i];
        if (e.value_kind == SETTS_KIND_LIST) {
            auto *list = static_cast<setts_list *>(slot_at(record, e.value_offset));
            // List slots are reset without freeing, so a record that already holds elements must
            // go through free_setts_data first.
            list->elements = nullptr;
            list->count = 0;
        }
        if (e.name_kind != SETTS_KIND_NONE) {
            // No key is read here that could supply a name, so the name slot is loaded from an
            // empty text.
            int rc = setts_text_to_slot(slot_at(record, e.name_offset), "", 0, e.name_kind,
                                        e.flags & ~kCompressedForm, e.name_load);
            if (rc != 0)
                return rc;
        }
        if (e.value_kind != SETTS_KIND_NONE && e.value_kind != SETTS_KIND_LIST) {
            const char *text = e.default_text != nullptr ? e.default_text : "";
            int rc = setts_text_to_slot(slot_at(record, e.value_offset), text, static_cast<int>(strlen(text)),
                                        e.value_kind, e.flags, e.value_load);
            if (rc != 0)
                return rc;
        }
    }
    return 0;
}

// The first nonzero result ends the walk with the earlier slots already filled, so the record
// still has to be freed after a failure. A path that cannot be built gives a negative code, which
// read_list passes up instead of moving on to the next element.
int read_setts_values(void *record, const setts_entry *entries, int count, const char *base_path)
{
    for (int i = 0; i < count; ++i) {
        const setts_entry &e = entries[i];
        if (e.value_kind == SETTS_KIND_LIST) {
            int rc = read_list(record, e, base_path);
            if (rc != 0)
                return rc;
            continue;
        }
        CText path(setts_join_path(base_path, nullptr, e.key));
        if (!path)
            return -SETTS_EPATH;
        std::string name;
        // The name slot receives the last path component. For an entry without a key the path is
        // the base itself, so a list element whose base ends in "/web" gets the name "web".
        last_component(path.get(), &name);
        CText text;
        uint32_t size = 0;
        if (e.value_kind != SETTS_KIND_NONE) {
            char *raw = nullptr;
            if (XRegGetValue2(LOCAL_MACHINE, path.get(), &raw, &size) == 0 && raw != nullptr) {
                text.reset(raw);
            } else {
                free(raw);
                size = 0;
                // The default passes through the same conversion as a stored value, so for a
                // compressed key it must be empty or in compressed form. With no default the text
                // stays null.
                if (e.default_text != nullptr) {
                    size = static_cast<uint32_t>(strlen(e.default_text));
                    text.reset(copy_text(e.default_text, size));
                    if (!text)
                        return SETTS_ENOMEM;
                }
            }
            // One terminator counted in the size is dropped: "yes" with size 4 becomes 3, and no
            // zero byte enters the conversion.
            if (text && size > 0 && text.get()[size - 1] == '\0')
                --size;
        }
        if (e.name_kind != SETTS_KIND_NONE) {
            int rc = setts_text_to_slot(slot_at(record, e.name_offset), name.c_str(), static_cast<int>(name.size()),
                                        e.name_kind, e.flags & ~kCompressedForm, e.name_load);
            if (rc != 0)
                return rc;
        }
        if (e.value_kind != SETTS_KIND_NONE) {
            int rc = setts_text_to_slot(slot_at(record, e.value_offset), text.get(), static_cast<int>(size),
                                        e.value_kind, e.flags, e.value_load);
            if (rc != 0)
                return rc;
        }
    }
    return 0;
}

// Each name found becomes the prefix for its own entry and the following ones: base B, name "web"
// and key "Port" give B/web/Port. A name entry must therefore come before the entries that depend
// on it. Keys written before a failure stay written.
int write_setts_values(const void *record, const setts_entry *entries, int count, const char *base_path)
{
    std::string prefix;
    for (int i = 0; i < count; ++i) {
        const setts_entry &e = entries[i];
        if (e.value_kind == SETTS_KIND_LIST) {
            if (e.nested == nullptr || e.nested->record_size == 0)
                return SETTS_EINVAL;
            const auto *list = static_cast<const setts_list *>(slot_at(record, e.value_offset));
            // An empty list writes nothing, and sub-keys that are already in the registry are not
            // removed here.
            if (list->count <= 0 || list->elements == nullptr)
                continue;
            CText list_path(setts_join_path(base_path, opt(prefix), e.key));
            if (!list_path)
                return SETTS_EPATH;
            // Every element is written even when one fails; the first
            // failure is the result.
            int first_error = 0;
            for (int k = 0; k < list->count; ++k) {
                int rc = write_setts_values(list->elements[k], e.nested->entries, e.nested->entry_count,
                                            list_path.get());
                if (rc < 0)
                    return rc;
                if (rc != 0 && first_error == 0)
                    first_error = rc;
            }
            if (first_error != 0)
                return first_error;
            continue;
        }
        int rc = name_prefix(record, e, &prefix);
        if (rc != 0)
            return rc;
        char *text = nullptr;
        int length = 0;
        if (e.value_kind != SETTS_KIND_NONE) {
            rc = setts_slot_to_text(slot_at(record, e.value_offset), e.value_kind, e.flags, &text, &length,
                                    e.value_store);
            if (rc != 0)
                return rc;
        }
        CText value(text);
        CText path(setts_join_path(base_path, opt(prefix), e.key));
        if (!path)
            return SETTS_EPATH;
        // An entry without text, including one that has only a name, is still written, with an
        // empty value.
        if (XRegSetValue(LOCAL_MACHINE, path.get(), value ? value.get() : "") != 0)
            return SETTS_EWRITE;
    }
    return 0;
}

// Paths are built as in write_setts_values, so the record must still hold the names it was written
// with. Failed deletes inside lists are remembered while the walk goes on; a failed delete of an
// ordinary entry ends it at once.
int setts_remove_values(const void *record, const setts_entry *entries, int count, const char *base_path)
{
    std::string prefix;
    int first_error = 0;
    for (int i = 0; i < count; ++i) {
        const setts_entry &e = entries[i];
        if (e.value_kind == SETTS_KIND_LIST) {
            CText list_path(setts_join_path(base_path, opt(prefix), e.key));
            if (!list_path)
                return SETTS_EPATH;
            const auto *list = static_cast<const setts_list *>(slot_at(record, e.value_offset));
            if (list->count <= 0 || list->elements == nullptr) {
                // With no elements there are no names to walk, so the list key itself is deleted.
                // For a filled list only the keys of its elements are.
                if (XRegDelKey(LOCAL_MACHINE, list_path.get()) != 0 && first_error == 0)
                    first_error = SETTS_EDELETE;
                continue;
            }
            if (e.nested == nullptr)
                return SETTS_EINVAL;
            for (int k = 0; k < list->count; ++k) {
                int rc = setts_remove_values(list->elements[k], e.nested->entries, e.nested->entry_count,
                                             list_path.get());
                if (rc < 0)
                    return SETTS_EPATH;
                if (rc != 0 && first_error == 0)
                    first_error = rc;
            }
            continue;
        }
        int rc = name_prefix(record, e, &prefix);
        if (rc != 0)
            return rc;
        // The prefix is already updated, so later entries still use it. Without a key the path
        // would be that of the base or of the named record itself.
        if (e.key == nullptr)
            continue;
        CText path(setts_join_path(base_path, opt(prefix), e.key));
        if (!path)
            return SETTS_EPATH;
        if (XRegDelKey(LOCAL_MACHINE, path.get()) != 0)
            return SETTS_EDELETE;
    }
    return first_error;
}

// Releases what the slots own but not the record block, which stays with the caller. Custom slots
// depend on their own callback for being reset.
void free_setts_data(void *record, const setts_entry *entries, int count)
{
    if (record == nullptr || entries == nullptr)
        return;
    for (int i = 0; i < count; ++i) {
        const setts_entry &e = entries[i];
        free_slot(slot_at(record, e.name_offset), e.name_kind, e.name_free, nullptr);
        free_slot(slot_at(record, e.value_offset), e.value_kind, e.value_free, e.nested);
    }
}

} // extern "C"
