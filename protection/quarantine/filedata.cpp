// Item metadata: a set of typed parameters kept sorted by id, and its
// byte-order-independent stream form (big-endian words: element size,
// count, then each element as a length and its bytes).
#include <vtux/quarantine.h>

#include "../../core/base/byte_order.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

struct lq_filedata {
    std::vector<lq_param> params; // sorted by id; equal ids in insertion order
};

struct lq_objinfo_list {
    std::vector<lq_objinfo *> entries;
    uint32_t cursor = 0;
};

namespace {

constexpr uint32_t kFiledataElementSize = 8;
constexpr uint32_t kObjinfoElementSize = 16;
// Streams come from item files, which hold what was caught: bound the work.
constexpr uint32_t kMaxStream = 64u << 20;

uint32_t type_of(uint32_t id)
{
    return id & VTQ_PARAMTYPE_MASK;
}

char *copy_text(const char *text)
{
    if (text == nullptr)
        return nullptr;
    size_t n = strlen(text);
    auto *copy = static_cast<char *>(malloc(n + 1));
    if (copy != nullptr)
        memcpy(copy, text, n + 1);
    return copy;
}

void free_objinfo(lq_objinfo *info)
{
    if (info == nullptr)
        return;
    free(info->virus_name);
    free(info->object_name);
    free(info->status);
    free(info->action);
    free(info);
}

void release_param(lq_param &p)
{
    switch (type_of(p.id)) {
    case VTQ_PT_STRING:
        free(p.value.text);
        break;
    case VTQ_PT_LIST:
        if (p.id == QPN_LS_OBJINFO)
            lq_objinfo_list_destroy(p.value.list);
        break;
    case VTQ_PT_STRUCT:
        free(p.value.pointer);
        break;
    default:
        break;
    }
    p.value.pointer = nullptr;
}

// ---- writer ----

struct Writer {
    std::vector<unsigned char> out;
    void word(uint32_t v)
    {
        unsigned char b[4];
        vt::put_be32(b, v);
        out.insert(out.end(), b, b + 4);
    }
    void text(const char *t)
    {
        size_t n = t ? strlen(t) : 0;
        word(static_cast<uint32_t>(n));
        if (n)
            out.insert(out.end(), t, t + n);
    }
};

bool stream_objinfo_list(const lq_objinfo_list *list, Writer &w);

bool stream_param(const lq_param &p, Writer &w)
{
    size_t length_at = w.out.size();
    w.word(0);
    w.word(p.id);
    switch (type_of(p.id)) {
    case VTQ_PT_INT:
        w.word(static_cast<uint32_t>(p.value.integer));
        break;
    case VTQ_PT_STRING:
        w.text(p.value.text);
        break;
    case VTQ_PT_LIST:
        if (p.id != QPN_LS_OBJINFO || p.value.list == nullptr || !stream_objinfo_list(p.value.list, w))
            return false;
        break;
    default:
        return false;
    }
    size_t element = w.out.size() - length_at - 4;
    if (element > kMaxStream)
        return false;
    vt::put_be32(w.out.data() + length_at, static_cast<uint32_t>(element));
    return true;
}

bool stream_objinfo_list(const lq_objinfo_list *list, Writer &w)
{
    w.word(kObjinfoElementSize);
    w.word(static_cast<uint32_t>(list->entries.size()));
    for (const lq_objinfo *e : list->entries) {
        size_t length_at = w.out.size();
        w.word(0);
        w.text(e->virus_name);
        w.text(e->object_name);
        w.text(e->status);
        w.text(e->action);
        vt::put_be32(w.out.data() + length_at, static_cast<uint32_t>(w.out.size() - length_at - 4));
    }
    return true;
}

// ---- reader ----

struct Reader {
    const unsigned char *p;
    size_t left;
    bool word(uint32_t &v)
    {
        if (left < 4)
            return false;
        v = vt::get_be32(p);
        p += 4;
        left -= 4;
        return true;
    }
    char *text(bool &ok)
    {
        uint32_t n = 0;
        if (!word(n) || n > left) {
            ok = false;
            return nullptr;
        }
        auto *t = static_cast<char *>(malloc(size_t(n) + 1));
        if (t == nullptr) {
            ok = false;
            return nullptr;
        }
        memcpy(t, p, n);
        t[n] = 0;
        p += n;
        left -= n;
        return t;
    }
};

// Reads the container frame and hands each element's bytes to `element`.
template <typename F>
bool read_frame(Reader &r, uint32_t element_size, F element)
{
    uint32_t size = 0, count = 0;
    if (!r.word(size) || size != element_size || !r.word(count))
        return false;
    if (count > r.left / 4) // every element needs at least its length word
        return false;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t length = 0;
        if (!r.word(length) || length > r.left)
            return false;
        Reader body{r.p, length};
        if (!element(body))
            return false;
        r.p += length;
        r.left -= length;
    }
    return true;
}

lq_objinfo_list *read_objinfo_list(Reader &r)
{
    lq_objinfo_list *list = lq_objinfo_list_create();
    if (list == nullptr)
        return nullptr;
    bool ok = read_frame(r, kObjinfoElementSize, [&](Reader &body) {
        auto *e = static_cast<lq_objinfo *>(calloc(1, sizeof(lq_objinfo)));
        if (e == nullptr)
            return false;
        bool good = true;
        e->virus_name = body.text(good);
        if (good)
            e->object_name = body.text(good);
        if (good)
            e->status = body.text(good);
        if (good)
            e->action = body.text(good);
        if (!good || lq_objinfo_list_add(list, e) != 0) {
            free_objinfo(e);
            return false;
        }
        return true;
    });
    if (!ok) {
        lq_objinfo_list_destroy(list);
        return nullptr;
    }
    return list;
}

bool insert_sorted(lq_filedata *set, const lq_param &p)
{
    auto at = std::upper_bound(set->params.begin(), set->params.end(), p.id,
                               [](uint32_t id, const lq_param &q) { return id < q.id; });
    try {
        set->params.insert(at, p);
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

} // namespace

extern "C" {

lq_filedata *lq_filedata_create(void)
{
    return new (std::nothrow) lq_filedata;
}

void lq_filedata_destroy(lq_filedata *set)
{
    if (set == nullptr)
        return;
    for (lq_param &p : set->params)
        release_param(p);
    delete set;
}

lq_param *lq_filedata_get_param(lq_filedata *set, uint32_t id)
{
    if (set == nullptr)
        return nullptr;
    auto at = std::lower_bound(set->params.begin(), set->params.end(), id,
                               [](const lq_param &q, uint32_t want) { return q.id < want; });
    if (at == set->params.end() || at->id != id)
        return nullptr;
    return &*at;
}

int lq_filedata_set_param(lq_filedata *set, uint32_t id, const void *value)
{
    lq_param *p = lq_filedata_get_param(set, id);
    if (p == nullptr)
        return -1;
    switch (type_of(id)) {
    case VTQ_PT_INT:
        p->value.integer = static_cast<int32_t>(reinterpret_cast<intptr_t>(value));
        return 0;
    case VTQ_PT_STRING:
        free(p->value.text);
        p->value.text = copy_text(static_cast<const char *>(value));
        return p->value.text != nullptr || value == nullptr ? 0 : -1;
    case VTQ_PT_LIST:
        if (id != QPN_LS_OBJINFO)
            return -1;
        lq_objinfo_list_destroy(p->value.list);
        p->value.list = static_cast<lq_objinfo_list *>(const_cast<void *>(value));
        return 0;
    default:
        return -1;
    }
}

int lq_filedata_add_param(lq_filedata *set, uint32_t id, const void *value)
{
    if (set == nullptr)
        return -1;
    lq_param p{};
    p.id = id;
    switch (type_of(id)) {
    case VTQ_PT_INT:
        p.value.integer = static_cast<int32_t>(reinterpret_cast<intptr_t>(value));
        break;
    case VTQ_PT_STRING:
        p.value.text = copy_text(static_cast<const char *>(value));
        if (p.value.text == nullptr && value != nullptr)
            return -1;
        break;
    case VTQ_PT_LIST:
        if (id != QPN_LS_OBJINFO)
            return -1;
        p.value.list = static_cast<lq_objinfo_list *>(const_cast<void *>(value));
        break;
    default:
        return -1;
    }
    if (!insert_sorted(set, p)) {
        if (type_of(id) == VTQ_PT_STRING)
            free(p.value.text);
        return -1;
    }
    return 0;
}

int lq_filedata_tostream(lq_filedata *set, unsigned char **buffer, int32_t *length)
{
    if (set == nullptr || buffer == nullptr || length == nullptr || *length < 0)
        return -1;
    Writer w;
    try {
        w.word(kFiledataElementSize);
        w.word(static_cast<uint32_t>(set->params.size()));
        for (const lq_param &p : set->params)
            if (!stream_param(p, w))
                return -1;
    } catch (const std::bad_alloc &) {
        return -1;
    }
    if (w.out.size() > kMaxStream || int64_t(*length) + int64_t(w.out.size()) > INT32_MAX)
        return -1;
    auto *out = static_cast<unsigned char *>(realloc(*buffer, w.out.size()));
    if (out == nullptr)
        return -1;
    memcpy(out, w.out.data(), w.out.size());
    *buffer = out;
    *length += static_cast<int32_t>(w.out.size());
    return 0;
}

lq_filedata *lq_filedata_fromstream(const unsigned char *buffer, int32_t length)
{
    if (buffer == nullptr || length < 0 || uint32_t(length) > kMaxStream)
        return nullptr;
    lq_filedata *set = lq_filedata_create();
    if (set == nullptr)
        return nullptr;
    Reader r{buffer, size_t(length)};
    bool ok = read_frame(r, kFiledataElementSize, [&](Reader &body) {
        lq_param p{};
        if (!body.word(p.id))
            return false;
        switch (type_of(p.id)) {
        case VTQ_PT_INT: {
            uint32_t v = 0;
            if (!body.word(v))
                return false;
            p.value.integer = static_cast<int32_t>(v);
            break;
        }
        case VTQ_PT_STRING: {
            bool good = true;
            p.value.text = body.text(good);
            if (!good)
                return false;
            break;
        }
        case VTQ_PT_LIST:
            if (p.id != QPN_LS_OBJINFO)
                return false;
            p.value.list = read_objinfo_list(body);
            if (p.value.list == nullptr)
                return false;
            break;
        default:
            break; // kept with a zero value; the frame skips its bytes
        }
        if (!insert_sorted(set, p)) {
            release_param(p);
            return false;
        }
        return true;
    });
    if (!ok) {
        lq_filedata_destroy(set);
        return nullptr;
    }
    return set;
}

int lq_filedata_display(lq_filedata *set, int)
{
    return set == nullptr ? 0 : static_cast<int>(set->params.size());
}

lq_objinfo *lq_mkobjinfo_4p(const char *virus_name, const char *object_name, const char *status,
                            const char *action)
{
    auto *e = static_cast<lq_objinfo *>(calloc(1, sizeof(lq_objinfo)));
    if (e == nullptr)
        return nullptr;
    e->virus_name = copy_text(virus_name ? virus_name : "");
    e->object_name = copy_text(object_name ? object_name : "");
    e->status = copy_text(status ? status : "");
    e->action = copy_text(action ? action : "");
    if (!e->virus_name || !e->object_name || !e->status || !e->action) {
        free_objinfo(e);
        return nullptr;
    }
    return e;
}

lq_objinfo_list *lq_objinfo_list_create(void)
{
    return new (std::nothrow) lq_objinfo_list;
}

void lq_objinfo_list_destroy(lq_objinfo_list *list)
{
    if (list == nullptr)
        return;
    for (lq_objinfo *e : list->entries)
        free_objinfo(e);
    delete list;
}

int lq_objinfo_list_add(lq_objinfo_list *list, lq_objinfo *entry)
{
    if (list == nullptr || entry == nullptr)
        return -1;
    try {
        list->entries.push_back(entry);
    } catch (const std::bad_alloc &) {
        return -1;
    }
    return 0;
}

lq_objinfo *lq_objinfo_list_rewind(lq_objinfo_list *list)
{
    if (list == nullptr)
        return nullptr;
    list->cursor = 0;
    return list->entries.empty() ? nullptr : list->entries[0];
}

lq_objinfo *lq_objinfo_list_next(lq_objinfo_list *list)
{
    if (list == nullptr || list->cursor >= list->entries.size())
        return nullptr;
    return list->entries[list->cursor++];
}

} // extern "C"
