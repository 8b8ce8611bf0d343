// The file daemon's protocol (see filed_protocol.h). Every length a peer
// announces is checked against FILED_MAX_MESSAGE and against the bytes left
// before anything is allocated; an element count must fit the bytes left at
// four bytes an element. Lists are decoded into a vector and sorted once,
// so a hostile count cannot make decoding quadratic.
#include "daemons/vtconsole/filed_protocol.h"

#include "core/base/byte_order.h"
#include "core/base/byte_reader.h"
#include "core/base/full_io.h"
#include "core/text/split.h"

#include <vtux/lipc.h>

#include <strings.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace {

// These sizes are fixed words at the head of a list that the decoder compares for equality. They
// do not give the encoded length of an element, which is written in front of each one.
constexpr uint32_t kParamElementSize = 8;
constexpr uint32_t kObjinfoElementSize = 16;
// Limits of the short form in bytes, without the terminator; a text of exactly this length still
// passes fits().
constexpr size_t kShortRequesterMax = 200;
constexpr size_t kShortTextMax = 4096;

// The request-id counter shared by every thread of the process.
std::mutex __libfile_lock;
// Read and advanced only under the lock above. It is unsigned, so after 4294967295 it starts again
// at 0.
uint32_t __libfile_lastrid = 0;

// The row order carries the escalation, not the codes: move-to-quarantine (0x40) stands before
// delete (0x4). pn_actions_parse compares row positions, so moving a row changes which action
// texts are kept.
const std::vector<filed_action> kActions = {
    {"none", 0},   {"disinfect", 0x1}, {"copy-to-quarantine", 0x20}, {"move-to-quarantine", 0x40}, {"delete", 0x4},
    {"deny", 0x8}, {"ignore", 0x10},
};

uint32_t type_of(uint32_t id)
{
    return id & PN_TYPE_MASK;
}

// Relies on the four action ids being consecutive, from 0x400002 to 0x400005.
bool is_actions_id(uint32_t id)
{
    return id >= PN_ST_ACTIONS && id <= PN_ST_RISKWARE_ACTIONS;
}

// The variant index an id's type holds, or -1 when it holds nothing.
int value_index_of(uint32_t id)
{
    // The numbers are the positions of the alternatives in pn_value, so the two must change
    // together. For example 0x100006 masks to 0x100000 and gives 1. Integers and strings are
    // accepted under any id of their type, structs and lists only under the known ids, so 0x400006
    // gives -1.
    switch (type_of(id)) {
    case PN_INT:
        return 1;
    case PN_STRING:
        return 2;
    case PN_STRUCT:
        return id == PN_ST_OBJINFO ? 3 : is_actions_id(id) ? 4 : -1;
    case PN_LIST:
        return id == PN_LS_OBJINFO ? 5 : -1;
    default:
        return -1;
    }
}

void put_u32(std::string &out, uint32_t v)
{
    unsigned char b[4];
    vt::put_be32(b, v);
    out.append(reinterpret_cast<const char *>(b), 4);
}

// The length is written in bytes and no terminator follows, so a text may be empty or contain a
// zero byte.
void put_text(std::string &out, const std::string &text)
{
    put_u32(out, static_cast<uint32_t>(text.size()));
    out += text;
}

// A text: its 4-byte length, then its bytes.
bool read_text(vt::byte_reader &c, std::string &out)
{
    uint32_t n = 0;
    const unsigned char *at = nullptr;
    if (!c.be32(n) || !c.bytes(n, at))
        return false;
    // The bytes are copied, so the text does not depend on the message buffer afterwards.
    out.assign(reinterpret_cast<const char *>(at), n);
    return true;
}

// The 16 is four length words of 4 bytes: the texts "a", "bc", "" and "" give 16 + 3 = 19. It must
// equal what encode_objinfo_texts writes, because it goes out as the element's length before the
// texts do.
size_t objinfo_size(const pn_objinfo &o)
{
    return 16 + o.text[0].size() + o.text[1].size() + o.text[2].size() + o.text[3].size();
}

void encode_objinfo_texts(const pn_objinfo &o, std::string &out)
{
    for (const std::string &t : o.text)
        put_text(out, t);
}

void encode_objinfo_list(const pn_objinfo_list &list, std::string &out)
{
    put_u32(out, kObjinfoElementSize);
    put_u32(out, static_cast<uint32_t>(list.records.size()));
    for (const pn_objinfo &o : list.records) {
        put_u32(out, static_cast<uint32_t>(objinfo_size(o)));
        encode_objinfo_texts(o, out);
    }
}

// ser_param: the id and the value by type; false for what cannot be encoded.
bool ser_param(const pn_param &p, std::string &out)
{
    // A value that does not match its id is refused before a byte is written. A parameter kept
    // without a value has index 0, which value_index_of never returns, so a decoded list holding
    // an unknown type cannot be encoded again.
    if (value_index_of(p.id) != static_cast<int>(p.value.index()))
        return false;
    put_u32(out, p.id);
    switch (p.value.index()) {
    case 1:
        put_u32(out, std::get<1>(p.value));
        return true;
    case 2:
        put_text(out, std::get<2>(p.value));
        return true;
    case 3:
        encode_objinfo_texts(*std::get<3>(p.value), out);
        return true;
    case 4: {
        const pn_actions &a = std::get<4>(p.value);
        // The count is followed by all seven code slots, used or not, so the record always takes 4
        // + 28 = 32 bytes. decode_param reads the same fixed shape.
        put_u32(out, a.count);
        for (uint32_t code : a.codes)
            put_u32(out, code);
        return true;
    }
    case 5:
        encode_objinfo_list(*std::get<5>(p.value), out);
        return true;
    default:
        return false;
    }
}

bool read_objinfo(vt::byte_reader &c, pn_objinfo &o)
{
    for (std::string &t : o.text)
        if (!read_text(c, t))
            return false;
    return true;
}

// The element size and count of a stream; the count must fit the bytes
// left (each element carries at least its 4-byte length).
bool stream_head(vt::byte_reader &c, uint32_t element_size, uint32_t &count)
{
    uint32_t size = 0;
    // Dividing the bytes left avoids multiplying a count from the peer, which could overflow. With
    // 11 bytes left at most 2 elements are accepted. The test comes before the callers reserve
    // space for `count` elements.
    return c.be32(size) && size == element_size && c.be32(count) && count <= c.left() / 4;
}

bool decode_objinfo_list(vt::byte_reader &c, pn_objinfo_list &list)
{
    uint32_t count = 0;
    if (!stream_head(c, kObjinfoElementSize, count))
        return false;
    list.records.reserve(count);
    for (uint32_t i = 0; i < count; i++) {
        uint32_t length = 0;
        // Each record gets a reader over its own bytes only, so a wrong text length inside one
        // record cannot run into the next. Bytes left over after the four texts are skipped.
        vt::byte_reader element(nullptr, 0);
        pn_objinfo o;
        if (!c.be32(length) || !c.sub(length, element) || !read_objinfo(element, o))
            return false;
        list.records.push_back(std::move(o));
    }
    return true;
}

// Decodes one parameter from its own bytes; unknown types keep no value.
bool decode_param(vt::byte_reader &c, pn_param &p)
{
    // The id decides how the rest is read. For an unknown id the function succeeds without
    // touching the remaining bytes, and the caller's own reader has already moved past them.
    if (!c.be32(p.id))
        return false;
    switch (value_index_of(p.id)) {
    case 1: {
        uint32_t v = 0;
        if (!c.be32(v))
            return false;
        p.value = v;
        return true;
    }
    case 2: {
        std::string text;
        if (!read_text(c, text))
            return false;
        p.value = std::move(text);
        return true;
    }
    case 3: {
        auto o = std::make_unique<pn_objinfo>();
        if (!read_objinfo(c, *o))
            return false;
        p.value = std::move(o);
        return true;
    }
    case 4: {
        pn_actions a;
        if (!c.be32(a.count))
            return false;
        for (uint32_t &code : a.codes)
            if (!c.be32(code))
                return false;
        // The count is stored as it was sent, not compared with PN_MAX_ACTIONS, so code that walks
        // the record has to bound its loop by the array size too.
        p.value = a;
        return true;
    }
    case 5: {
        auto list = std::make_unique<pn_objinfo_list>();
        if (!decode_objinfo_list(c, *list))
            return false;
        p.value = std::move(list);
        return true;
    }
    default:
        return true;
    }
}

// Compares ids only, so parameters with equal ids count as equivalent and their relative order
// rests on the sort or insertion used.
bool id_less(const pn_param &a, const pn_param &b)
{
    return a.id < b.id;
}

// Reads an announced body of `length` bytes through `read(buffer, n)`
// (exactly n bytes or false) a step at a time: the buffer grows with what
// arrives, so a peer that announces 16 MiB and sends a few bytes costs a
// step, not the announced size.
template <typename Read>
bool read_body(Read &read, uint32_t length, std::vector<unsigned char> &body)
{
    // A body of 150000 bytes arrives in steps of 65536, 65536 and 18928. A length of 0 skips the
    // loop and succeeds with an empty body.
    constexpr size_t kStep = 64 * 1024;
    body.clear();
    while (body.size() < length) {
        size_t at = body.size();
        body.resize(at + std::min<size_t>(kStep, length - at));
        if (!read(body.data() + at, body.size() - at))
            return false;
    }
    return true;
}

// Reads one reply through `read(buffer, n)` (exactly n bytes or false).
template <typename Read>
int read_reply(Read read, std::unique_ptr<filed_reply> &reply)
{
    // Holds either one word or the two words of the short reply, which are read in one go.
    unsigned char word[8];
    if (!read(word, 4))
        return -1;
    uint32_t first = vt::get_be32(word);
    // All marker bits must be set; other bits are left open here, and one of them,
    // FILED_HAS_PARAMS, then chooses the form of the reply.
    if ((first & FILED_MARKER) != FILED_MARKER)
        return -1;
    auto r = std::make_unique<filed_reply>();
    if ((first & FILED_HAS_PARAMS) != 0) {
        if (!read(word, 4))
            return -1;
        uint32_t length = vt::get_be32(word);
        // Checked before the body is read, so an oversized announcement ends here without any
        // buffer growing.
        if (length > FILED_MAX_MESSAGE)
            return -1;
        std::vector<unsigned char> body;
        if (!read_body(read, length, body))
            return -1;
        r->params = pn_list_decode(body.data(), length);
        if (!r->params)
            return -1;
        r->has_params = true;
    } else {
        if (!read(word, 8))
            return -1;
        r->words[0] = vt::get_be32(word);
        r->words[1] = vt::get_be32(word + 4);
        // The two-word form gets an empty list instead of a null one, so callers can dereference
        // `params` after any successful read.
        r->params = pn_list_new();
    }
    // The caller's pointer is set only at the end; on every failure above it keeps what it held.
    reply = std::move(r);
    return 0;
}

// Null is refused as well, so the short forms can pass the pointer on to put_text, which builds a
// std::string from it.
bool fits(const char *text, size_t max)
{
    return text != nullptr && strlen(text) <= max;
}

std::string text_of(const char *text)
{
    return text != nullptr ? text : "";
}

} // namespace

// ---- parameter lists ----

pn_list_ptr pn_list_new()
{
    return std::make_unique<pn_param_list>();
}

int pn_list_add(pn_param_list &list, uint32_t id, pn_value value)
{
    // The value must be exactly the alternative that the id calls for. An id without a known type
    // gives -1 and is refused before the comparison.
    int index = value_index_of(id);
    if (index < 0 || index != static_cast<int>(value.index()))
        return -1;
    // The encoder dereferences both kinds of pointer without a test, so an empty one is turned
    // away when it is added.
    if ((index == 3 && !std::get<3>(value)) || (index == 5 && !std::get<5>(value)))
        return -1;
    pn_param p{id, std::move(value)};
    // upper_bound places the new parameter behind those with the same id. This keeps the list
    // sorted, which the binary search in pn_list_get needs, and keeps equal ids in the order they
    // were added.
    auto at = std::upper_bound(list.params.begin(), list.params.end(), p, id_less);
    list.params.insert(at, std::move(p));
    return 0;
}

const pn_param *pn_list_get(const pn_param_list &list, uint32_t id)
{
    pn_param probe{id, {}};
    // lower_bound finds the first of several equal ids, so the earliest one added is returned. The
    // pointer leads into the vector and may dangle after the next pn_list_add.
    auto at = std::lower_bound(list.params.begin(), list.params.end(), probe, id_less);
    return at != list.params.end() && at->id == id ? &*at : nullptr;
}

const uint32_t *pn_list_get_int(const pn_param_list &list, uint32_t id)
{
    const pn_param *p = pn_list_get(list, id);
    // Null therefore means either that the id is absent or that its value is not an integer.
    return p != nullptr ? std::get_if<uint32_t>(&p->value) : nullptr;
}

int pn_list_set(pn_param_list &list, uint32_t id, pn_value value)
{
    // Dropping const is allowed because the list was passed in as changeable. Only the value is
    // replaced and the id stays, so the order holds; among equal ids the first one is changed.
    auto *p = const_cast<pn_param *>(pn_list_get(list, id));
    if (p == nullptr || value_index_of(id) != static_cast<int>(value.index()))
        return -1;
    p->value = std::move(value);
    return 0;
}

int pn_list_encode(const pn_param_list &list, std::string &out)
{
    // The bytes are collected apart from `out`, so a parameter that cannot be encoded leaves `out`
    // as it was. A list with one integer takes 20 bytes: element size, count, length, id and
    // value.
    std::string bytes;
    put_u32(bytes, kParamElementSize);
    put_u32(bytes, static_cast<uint32_t>(list.params.size()));
    // Each parameter is encoded on its own first, because its length has to be written in front of
    // it.
    std::string element;
    for (const pn_param &p : list.params) {
        element.clear();
        if (!ser_param(p, element))
            return -1;
        put_u32(bytes, static_cast<uint32_t>(element.size()));
        bytes += element;
    }
    out += bytes;
    return 0;
}

pn_list_ptr pn_list_decode(const unsigned char *data, size_t length)
{
    if (length > FILED_MAX_MESSAGE)
        return nullptr;
    vt::byte_reader c(data, length);
    uint32_t count = 0;
    // Also rejects an empty input, which lacks the element size and the count; a list without
    // parameters still needs those 8 bytes.
    if (!stream_head(c, kParamElementSize, count))
        return nullptr;
    auto list = pn_list_new();
    list->params.reserve(count);
    for (uint32_t i = 0; i < count; i++) {
        uint32_t size = 0;
        vt::byte_reader element(nullptr, 0);
        pn_param p;
        // The reader moves on by the stated length, whatever the element used.
        if (!c.be32(size) || !c.sub(size, element) || !decode_param(element, p))
            return nullptr;
        list->params.push_back(std::move(p));
    }
    // The peer's order is not relied on. The sort must be stable, so that parameters with equal
    // ids stay in the order they arrived and pn_list_get returns the first of them.
    std::stable_sort(list->params.begin(), list->params.end(), id_less);
    return list;
}

void pn_list_dump(const pn_param_list &list, int indent, FILE *out)
{
    auto tabs = [&](int n) {
        for (int i = 0; i < n; i++)
            fputc('\t', out);
    };
    for (const pn_param &p : list.params) {
        tabs(indent);
        uint32_t type = type_of(p.id);
        if (const uint32_t *v = std::get_if<uint32_t>(&p.value)) {
            // The number is printed as signed, so 0xFFFFFFFF appears as -1.
            fprintf(out, "[ %15s ][ 0x%08x ] %d\n", "PN_INT", p.id, static_cast<int>(*v));
        } else if (const std::string *s = std::get_if<std::string>(&p.value)) {
            fprintf(out, "[ %15s ][ 0x%08x ] %s\n", "PN_STRING", p.id, s->c_str());
        } else {
            // Exact ids are tested before the general types, since PN_STRUCT and PN_LIST would
            // match them as well. "?" is left for types this protocol does not know.
            const char *name = p.id == PN_ST_OBJINFO             ? "PN_ST_OBJINFO"
                               : p.id == PN_ST_ACTIONS           ? "PN_ST_ACTIONS"
                               : p.id == PN_ST_INFECTED_ACTIONS  ? "PN_ST_INFECTED_ACTIONS"
                               : p.id == PN_ST_SUSPECTED_ACTIONS ? "PN_ST_SUSPECTED_ACTIONS"
                               : p.id == PN_ST_RISKWARE_ACTIONS  ? "PN_ST_RISKWARE_ACTIONS"
                               : p.id == PN_LS_OBJINFO           ? "PN_LS_OBJINFO"
                               : type == PN_STRUCT               ? "PN_STRUCT"
                               : type == PN_LIST                 ? "PN_LIST"
                                                                 : "?";
            // Stays null for a parameter that was kept without a value.
            const void *address = nullptr;
            if (const auto *o = std::get_if<std::unique_ptr<pn_objinfo>>(&p.value))
                address = o->get();
            else if (const auto *a = std::get_if<pn_actions>(&p.value))
                address = a;
            else if (const auto *l = std::get_if<std::unique_ptr<pn_objinfo_list>>(&p.value))
                address = l->get();
            fprintf(out, "[ %15s ][ 0x%08x ] %p\n", name, p.id, address);
            if (const auto *l = std::get_if<std::unique_ptr<pn_objinfo_list>>(&p.value))
                for (const pn_objinfo &o : (*l)->records) {
                    tabs(indent + 1);
                    fprintf(out, "'%s', '%s', '%s', '%s'\n", o.text[0].c_str(), o.text[1].c_str(), o.text[2].c_str(),
                            o.text[3].c_str());
                }
        }
    }
}

std::unique_ptr<pn_objinfo> pn_objinfo_new(const char *t1, const char *t2, const char *t3, const char *t4)
{
    // Null texts become empty strings through text_of, so a record always has four usable texts.
    auto o = std::make_unique<pn_objinfo>();
    o->text[0] = text_of(t1);
    o->text[1] = text_of(t2);
    o->text[2] = text_of(t3);
    o->text[3] = text_of(t4);
    return o;
}

void pn_objinfo_list_add(pn_objinfo_list &list, std::unique_ptr<pn_objinfo> record)
{
    // A null record is ignored. Otherwise its texts are moved into the list and the emptied record
    // is freed on return.
    if (record)
        list.records.push_back(std::move(*record));
}

const pn_objinfo *pn_objinfo_list_first(pn_objinfo_list &list)
{
    // The cursor belongs to the list, so two walks over the same list cannot be interleaved.
    list.cursor = 0;
    return pn_objinfo_list_next(list);
}

const pn_objinfo *pn_objinfo_list_next(pn_objinfo_list &list)
{
    // At the end the cursor stays put and further calls keep returning null. The pointer leads
    // into the vector, so adding a record during a walk may invalidate it.
    return list.cursor < list.records.size() ? &list.records[list.cursor++] : nullptr;
}

// ---- action lists ----

const std::vector<filed_action> &filed_action_table()
{
    return kActions;
}

int pn_actions_append(pn_actions &actions, uint32_t code)
{
    if (actions.count >= PN_MAX_ACTIONS)
        return -1;
    actions.codes[actions.count++] = code;
    return 0;
}

const filed_action *pn_action_by_name(const char *text, int *position)
{
    // Only the length of the table's name is compared: "DELETE-now" finds delete, while "del"
    // finds nothing because it ends too early. `text` must not be null. The first matching row
    // wins, so a new name that begins with another one has to stand before it.
    for (size_t i = 0; i < kActions.size(); i++)
        if (strncasecmp(text, kActions[i].name, strlen(kActions[i].name)) == 0) {
            if (position != nullptr)
                *position = static_cast<int>(i);
            return &kActions[i];
        }
    if (position != nullptr)
        *position = -1;
    return nullptr;
}

const filed_action *pn_action_by_code(uint32_t code, int *position)
{
    // The whole code must match, so a combination such as 0x5 finds no row.
    for (size_t i = 0; i < kActions.size(); i++)
        if (kActions[i].code == code) {
            if (position != nullptr)
                *position = static_cast<int>(i);
            return &kActions[i];
        }
    if (position != nullptr)
        *position = -1;
    return nullptr;
}

void pn_actions_parse(const char *text, pn_actions &actions)
{
    // The record is cleared first, so a null or unusable text leaves an empty record and not the
    // old one.
    actions = pn_actions{};
    if (text == nullptr)
        return;
    int last_row = 0;
    for (const std::string &piece : vt::split_all(text, ',')) {
        int row = -1;
        // Unknown names are skipped without an error. "disinfect,delete,move-to-quarantine" gives
        // rows 1, 4 and 3, so 0x1 and 0x4 are kept and the last piece is dropped. A repeated name
        // passes, since an equal row is allowed. "none" has code 0 and is never stored.
        const filed_action *action = pn_action_by_name(piece.c_str(), &row);
        // Kept in escalation order only: a later piece never steps back.
        if (action != nullptr && action->code != 0 && actions.count < PN_MAX_ACTIONS && row >= last_row) {
            pn_actions_append(actions, action->code);
            last_row = row;
        }
    }
}

std::string pn_actions_format(const pn_actions &actions)
{
    std::string text;
    // The count may come from a decoded message, so the loop also stops at the size of the array.
    // Codes without a table row are left out of the text.
    for (uint32_t i = 0; i < actions.count && i < PN_MAX_ACTIONS; i++) {
        const filed_action *a = pn_action_by_code(actions.codes[i], nullptr);
        if (a == nullptr)
            continue;
        if (!text.empty())
            text += ',';
        text += a->name;
    }
    return text;
}

// ---- requests ----

int vtconsole_filed_call(uint32_t command, std::string &out, const char *path, const char *requester,
                         const pn_actions *infected, const pn_actions *suspected, const pn_actions *riskware,
                         uint32_t value, uint32_t last_value)
{
    // The checks of each form come before its first write to `out`, so a refused call leaves it
    // empty.
    out.clear();
    if (command == FILED_SCAN) {
        if (path == nullptr || requester == nullptr || infected == nullptr || suspected == nullptr ||
            riskware == nullptr)
            return -1;
        uint32_t id = 0;
        {
            // The lock covers only taking the number, not the encoding. The counter is raised
            // after the read, so the first request has id 0.
            std::lock_guard<std::mutex> hold(__libfile_lock);
            id = __libfile_lastrid++;
        }
        // The results of the adds are not tested because each id here matches the type of its
        // value. The order of the calls does not decide the byte order: the list sorts by id, so
        // FILED_P_LAST is sent before the path.
        pn_param_list list;
        pn_list_add(list, FILED_P_ONE, 1u);
        pn_list_add(list, FILED_P_REQUEST_ID, id);
        pn_list_add(list, FILED_P_VALUE, value);
        pn_list_add(list, FILED_P_PATH, std::string(path));
        pn_list_add(list, FILED_P_REQUESTER, std::string(requester));
        pn_list_add(list, PN_ST_INFECTED_ACTIONS, *infected);
        pn_list_add(list, PN_ST_SUSPECTED_ACTIONS, *suspected);
        pn_list_add(list, PN_ST_RISKWARE_ACTIONS, *riskware);
        pn_list_add(list, FILED_P_LAST, last_value);
        std::string body;
        if (pn_list_encode(list, body) != 0 || body.size() > FILED_MAX_MESSAGE)
            return -1;
        put_u32(out, FILED_LONG_FORM);
        // The parameter bit is removed from the command word: FILED_SCAN (0x1001) goes out as
        // 0x46750001, which filed_recv_request reads as command 1.
        put_u32(out, FILED_MARKER + (command & ~FILED_HAS_PARAMS));
        put_u32(out, static_cast<uint32_t>(body.size()));
        out += body;
        return 0;
    }
    // Uses the infected record only; the other two may be null. Just the codes in use are written,
    // not all seven slots, so the count must be checked against the array before the loop.
    if (command == 1) {
        if (infected == nullptr || infected->count > PN_MAX_ACTIONS || !fits(requester, kShortRequesterMax) ||
            !fits(path, kShortTextMax))
            return -1;
        put_u32(out, FILED_SHORT_FORM);
        put_u32(out, FILED_MARKER + command);
        put_u32(out, infected->count);
        for (uint32_t i = 0; i < infected->count; i++)
            put_u32(out, infected->codes[i]);
        put_u32(out, value);
        put_text(out, requester);
        put_text(out, path);
        put_u32(out, last_value);
        return 0;
    }
    // Requester, action records and last value play no part in these commands and may be null or
    // 0.
    if (command >= 2 && command <= 5) {
        if (!fits(path, kShortTextMax))
            return -1;
        put_u32(out, FILED_SHORT_FORM);
        put_u32(out, FILED_MARKER + command);
        put_text(out, path);
        put_u32(out, value);
        return 0;
    }
    return -1;
}

// The file daemon is an outside daemon that runs as a member of the product
// group: its socket is taken as found, as the suite's clients take the
// outside daemons' (core/ipc/lipc_server_user.h).
int vtconsole_filed_connect()
{
    char path[sizeof(sockaddr_un::sun_path)];
    if (lipc_sockpath("vtfiled", path, sizeof path) != 0)
        return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // strcpy also writes the terminator, so a path as long as sun_path itself would not fit.
    if (strlen(path) >= sizeof addr.sun_path)
        return -1;
    strcpy(addr.sun_path, path);
    // Close-on-exec keeps the connection from being inherited by programs this process starts.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        // The raw descriptor has no owner yet, so a failed connect has to close it here. On
        // success the caller takes it over.
        close(fd);
        return -1;
    }
    return fd;
}

int filed_send_request(int fd, const char *path, const char *requester, const pn_actions &infected,
                       const pn_actions &suspected, const pn_actions &riskware, uint32_t value, uint32_t last_value)
{
    std::string message;
    if (vtconsole_filed_call(FILED_SCAN, message, path, requester, &infected, &suspected, &riskware, value,
                             last_value) != 0)
        return -1;
    // A failure may leave part of the message on the socket, so the connection should not be used
    // for another request.
    return vt::send_full(fd, message.data(), message.size()) ? 0 : -1;
}

int filed_send_request_once(int fd, const char *path, const char *requester, const pn_actions &infected,
                            const pn_actions &suspected, const pn_actions &riskware, uint32_t value,
                            uint32_t last_value)
{
    std::string message;
    if (vtconsole_filed_call(FILED_SCAN, message, path, requester, &infected, &suspected, &riskware, value,
                             last_value) != 0)
        return -1;
    // MSG_NOSIGNAL turns a connection closed by the peer into an error return instead of a
    // SIGPIPE, which would end the process by default.
    ssize_t n = send(fd, message.data(), message.size(), MSG_NOSIGNAL);
    // A short count is a failure even though some bytes have gone out; the rest is not sent later.
    return n == static_cast<ssize_t>(message.size()) ? 0 : -1;
}

int filed_send_command(int fd, uint32_t command, const char *text, uint32_t value)
{
    std::string message;
    // The range is tested first, so command 1 and FILED_SCAN, which need the arguments passed as
    // null here, are refused at once.
    if (command < 2 || command > 5 ||
        vtconsole_filed_call(command, message, text, nullptr, nullptr, nullptr, nullptr, value, 0) != 0)
        return -1;
    ssize_t n = send(fd, message.data(), message.size(), MSG_NOSIGNAL);
    return n == static_cast<ssize_t>(message.size()) ? 0 : -1;
}

int vtconsole_filed_recv(int fd, std::unique_ptr<filed_reply> &reply)
{
    // Only the source of the bytes differs from filed_decode_reply; the checks are those of
    // read_reply.
    return read_reply([fd](void *buffer, size_t n) { return vt::read_full(fd, buffer, n); }, reply);
}

long filed_decode_reply(const unsigned char *data, size_t length, std::unique_ptr<filed_reply> &reply)
{
    size_t used = 0;
    auto read = [&](void *buffer, size_t n) {
        // `used` never exceeds `length`, so the subtraction cannot wrap, whereas used + n might.
        if (n > length - used)
            return false;
        // memcpy must not be given null pointers even for zero bytes, so an empty read skips it.
        if (n > 0)
            memcpy(buffer, data + used, n);
        used += n;
        return true;
    };
    // Bytes after the reply are left alone, so the caller can go on from the returned position. A
    // two-word reply uses 4 + 8 = 12 bytes.
    return read_reply(read, reply) == 0 ? static_cast<long>(used) : -1;
}

// ---- daemon side ----

int filed_recv_request(int fd, filed_request &request)
{
    // The form, command and body length words that vtconsole_filed_call writes before the list.
    unsigned char head[12];
    if (!vt::read_full(fd, head, sizeof head))
        return -1;
    uint32_t form = vt::get_be32(head);
    uint32_t command = vt::get_be32(head + 4);
    uint32_t length = vt::get_be32(head + 8);
    // The first word must be the long form exactly, so the short-form commands are refused here.
    // In the command word only the marker bits are required.
    if (form != FILED_LONG_FORM || (command & FILED_MARKER) != FILED_MARKER || length > FILED_MAX_MESSAGE)
        return -1;
    std::vector<unsigned char> body;
    auto read = [fd](void *buffer, size_t n) { return vt::read_full(fd, buffer, n); };
    if (!read_body(read, length, body))
        return -1;
    request.command = command & ~FILED_MARKER;
    request.params = pn_list_decode(body.data(), length);
    // A list that does not decode leaves `params` null and gives -1, although `command` has
    // already been set.
    return request.params ? 0 : -1;
}

int filed_send_reply(int fd, const pn_param_list &params)
{
    std::string body;
    if (pn_list_encode(params, body) != 0 || body.size() > FILED_MAX_MESSAGE)
        return -1;
    std::string message;
    // A reply has no command word: the length follows the first word directly. FILED_LONG_FORM
    // contains both the marker and FILED_HAS_PARAMS, which is what makes read_reply expect a list.
    put_u32(message, FILED_LONG_FORM);
    put_u32(message, static_cast<uint32_t>(body.size()));
    message += body;
    return vt::send_full(fd, message.data(), message.size()) ? 0 : -1;
}
