// The xreg_request record and its big-endian serialised form.
#include <vtux/gettext.h>
#include <vtux/xreg.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/base/byte_order.h"
#include "core/base/byte_reader.h"
#include "core/registry/xreg_reply.h"

namespace {

// Creates, fills, serialises, parses and frees registry request records. The body fields mean
// different things for each type, so `type`, including its reply bit, decides what the record owns
// and how it is laid out in bytes. A sender creates a record, fills it and serialises it; a
// receiver keeps the raw bytes with libxreg_req_from_buff and parses them with
// libxreg_req_unserialize. The switches in free_body, serialized_size, write_record and read_body
// describe the same layouts and have to change together.
constexpr uint32_t kReply = XREG_REPLY_BIT;

// Adds a zero byte after the copy so that values can also be read as C strings. With n == 0 it
// still returns a one-byte allocation, so null means only that memory ran out.
char *dup_bytes_z(const void *bytes, size_t n)
{
    auto *p = static_cast<char *>(malloc(n + 1));
    if (p == nullptr)
        return nullptr;
    if (n != 0)
        memcpy(p, bytes, n);
    p[n] = '\0';
    return p;
}

// Accepts a partly filled array: entries that were never read have null names from calloc, and
// free ignores null.
void free_entries(xreg_enum_entry *entries, uint32_t count)
{
    if (entries == nullptr)
        return;
    for (uint32_t i = 0; i < count; ++i)
        free(entries[i].name);
    free(entries);
}

// Frees what the record's current type owns and clears every body word.
void free_body(xreg_request *r)
{
    // The type must still be the one the body was filled under. Changing it first would select
    // another case and leak the old pointers, or free the wrong field.
    switch (r->type) {
    case XRRT_SETKEY:
    case kReply | XRRT_GETKEY:
        free(r->body3.value);
        break;
    case XRRT_SETLINK:
    case kReply | XRRT_READLINK:
        free(r->body1.link_target);
        break;
    case kReply | XRRT_ENUMKEY:
        free_entries(r->body1.entries, r->body2.entry_count);
        break;
    case kReply | XRRT_NOTIFY:
        free(r->body2.changed_path);
        free(r->body4.value);
        break;
    case kReply | XRRT_STAT:
        free(r->body1.key_name);
        break;
    default:
        break;
    }
    // Clearing the fields lets free_body run again on the same record, as when a failed parse is
    // followed by libxreg_req_free.
    memset(&r->body1, 0, sizeof r->body1);
    memset(&r->body2, 0, sizeof r->body2);
    memset(&r->body3, 0, sizeof r->body3);
    memset(&r->body4, 0, sizeof r->body4);
    memset(&r->body5, 0, sizeof r->body5);
}

// Size of a text field: a four-byte length, then the text with its zero byte. Null takes 4 bytes
// and "" takes 5, so absent and empty text stay distinct.
uint64_t text_size(const char *t)
{
    return 4 + (t ? strlen(t) + 1 : 0);
}

// `size` is the value's length plus 1, and the stored form ends in two zero bytes. The value "abc"
// has size 4 and takes 4 + 5 = 9 bytes. Widening before the addition keeps the largest size from
// wrapping.
uint64_t value_size_field(const char *value, uint32_t size)
{
    return 4 + ((value && size) ? static_cast<uint64_t>(size) + 1 : 0);
}

// Has to match write_record field by field, since the buffer is allocated from this sum. A GETKEY
// request for "/a" takes 4 + 4 + 7 + 4 = 19 bytes. The 64-bit total lets callers detect a record
// too large for a 32-bit length.
uint64_t serialized_size(const xreg_request *r)
{
    uint64_t n = 4 + 4 + text_size(r->key_path) + 4;
    switch (r->type) {
    case XRRT_SETKEY:
    case kReply | XRRT_GETKEY:
        n += 4 + value_size_field(r->body3.value, r->body2.value_size);
        break;
    case XRRT_PLACENOTIFY:
        n += 4;
        break;
    case XRRT_SETLINK:
    case kReply | XRRT_READLINK:
        n += text_size(r->body1.link_target);
        break;
    case kReply | XRRT_ENUMKEY:
        n += 4;
        // A null array counts as no entries whatever entry_count says, as in write_record. The 12
        // covers the three words after each name.
        for (uint32_t i = 0; r->body1.entries && i < r->body2.entry_count; ++i)
            n += text_size(r->body1.entries[i].name) + 12;
        break;
    case kReply | XRRT_NOTIFY:
        n += 4 + text_size(r->body2.changed_path) + 4;
        if (r->body1.notify_type & XRNT_WITHVALUE)
            n += value_size_field(r->body4.value, r->body5.value_size);
        break;
    case kReply | XRRT_STAT:
        n += text_size(r->body1.key_name) + 12;
        break;
    default:
        break;
    }
    return n;
}

// Writes into a fixed buffer and checks the space left before each piece, so a size computed too
// small makes a call return false instead of running past the end.
class Writer {
public:
    Writer(unsigned char *buf, uint64_t size) : p_(buf), left_(size) {}
    bool word(uint32_t v)
    {
        if (left_ < 4)
            return false;
        vt::put_be32(p_, v);
        p_ += 4;
        left_ -= 4;
        return true;
    }
    bool bytes(const void *b, size_t n)
    {
        if (left_ < n)
            return false;
        if (n)
            memcpy(p_, b, n);
        p_ += n;
        left_ -= n;
        return true;
    }
    // The length counts the zero byte: "ab" is written as the word 3 followed by 'a', 'b', 0. Null
    // is the word 0 with nothing after it.
    bool text(const char *t)
    {
        if (t == nullptr)
            return word(0);
        size_t l = strlen(t) + 1;
        return l <= UINT32_MAX && word(static_cast<uint32_t>(l)) && bytes(t, l);
    }
    // An empty value has size 1 and is written as the word 2 and two zero bytes; the word 0 stands
    // for no value. The limit on `size` keeps size + 1 from wrapping to 0.
    bool value(const char *v, uint32_t size)
    {
        if (v == nullptr || size == 0)
            return word(0);
        static const unsigned char zeros[2] = {0, 0};
        return size < UINT32_MAX && word(size + 1) && bytes(v, size - 1) && bytes(zeros, 2);
    }

    // True once the buffer is filled to its end.
    bool full() const { return left_ == 0; }

private:
    unsigned char *p_;
    uint64_t left_;
};

// The body is written even when the result is an error, though libxreg_req_unserialize stops after
// a nonzero result and ignores it.
bool write_record(const xreg_request *r, Writer &w)
{
    if (!w.word(r->header) || !w.word(r->type) || !w.text(r->key_path) ||
        !w.word(static_cast<uint32_t>(r->result)))
        return false;
    switch (r->type) {
    case XRRT_SETKEY:
    case kReply | XRRT_GETKEY:
        return w.word(r->body1.value_type) && w.value(r->body3.value, r->body2.value_size);
    case XRRT_PLACENOTIFY:
        return w.word(r->body1.notify_type);
    case XRRT_SETLINK:
    case kReply | XRRT_READLINK:
        return w.text(r->body1.link_target);
    case kReply | XRRT_ENUMKEY: {
        uint32_t count = r->body1.entries ? r->body2.entry_count : 0;
        if (!w.word(count))
            return false;
        for (uint32_t i = 0; i < count; ++i) {
            const xreg_enum_entry &e = r->body1.entries[i];
            if (!w.text(e.name) || !w.word(e.value_type) || !w.word(e.value_size) || !w.word(e.link_flag))
                return false;
        }
        return true;
    }
    case kReply | XRRT_NOTIFY:
        if (!w.word(r->body1.notify_type) || !w.text(r->body2.changed_path) || !w.word(r->body3.value_type))
            return false;
        if (r->body1.notify_type & XRNT_WITHVALUE)
            return w.value(r->body4.value, r->body5.value_size);
        return true;
    case kReply | XRRT_STAT:
        return w.text(r->body1.key_name) && w.word(r->body2.value_type) && w.word(r->body3.value_size) &&
               w.word(r->body4.link_flag);
    // The remaining types consist of the common fields alone.
    default:
        return true;
    }
}

// 0 ok, -15 malformed, -6 no memory. Absent text: *out stays null.
int read_text(vt::byte_reader &in, char **out)
{
    uint32_t l;
    const unsigned char *at = nullptr;
    if (!in.be32(l) || !in.bytes(l, at))
        return XREG_EBADREQ;
    // Length 0 is absent text; an empty string has length 1 for its zero byte.
    if (l == 0)
        return 0;
    // The first zero byte must be the last byte. Length 4 holding 'a', 0, 'b', 0 is refused
    // because its first zero is at index 1, not 3. Accepted text therefore has the same length
    // when it is serialised again.
    if (memchr(at, '\0', l) != at + l - 1)
        return XREG_EBADREQ;
    *out = dup_bytes_z(at, l - 1);
    return *out == nullptr ? XREG_ENOMEM : 0;
}

// A value with its size field (its length plus 1); 0, -15 or -6 as read_text.
int read_value(vt::byte_reader &in, char **out, uint32_t *size)
{
    uint32_t n;
    const unsigned char *at = nullptr;
    // A length of 1 cannot occur, as a value that is present ends in two zero bytes.
    if (!in.be32(n) || n == 1 || !in.bytes(n, at))
        return XREG_EBADREQ;
    // Takes off the two end bytes: n = 5 gives 3 data bytes and a size of 4. Both 0 and 2 give an
    // empty, non-null value of size 1.
    size_t count = n == 0 ? 0 : n - 2;
    *out = dup_bytes_z(at, count);
    if (*out == nullptr)
        return XREG_ENOMEM;
    *size = static_cast<uint32_t>(count) + 1;
    return 0;
}

bool value_type_ok(uint32_t t)
{
    return t >= XRKT_STRING && t <= XRKT_LINK;
}

// Stores each piece in the record as soon as it is read, so on failure the body may be half
// filled. The caller then releases it with free_body, which works because the type is already set.
int read_body(xreg_request *r, vt::byte_reader &in)
{
    int rc = 0;
    uint32_t w;
    switch (r->type) {
    case XRRT_SETKEY:
    case kReply | XRRT_GETKEY:
        if (!in.be32(w) || !value_type_ok(w))
            return XREG_EBADREQ;
        r->body1.value_type = w;
        return read_value(in, &r->body3.value, &r->body2.value_size);
    case XRRT_PLACENOTIFY:
        // Only the bits under the mask are range-checked; the others are kept in notify_type as
        // they came.
        if (!in.be32(w) || (w & XRNT_TYPE_MASK) > XRNT_SUBKEYS)
            return XREG_EBADREQ;
        r->body1.notify_type = w;
        return 0;
    case XRRT_SETLINK:
    case kReply | XRRT_READLINK:
        return read_text(in, &r->body1.link_target);
    case kReply | XRRT_ENUMKEY: {
        if (!in.be32(w) || static_cast<int32_t>(w) < 0)
            return XREG_EBADREQ;
        // Each entry takes at least 16 bytes: refuse a count the bytes cannot hold.
        if (w > in.left() / 16)
            return XREG_EBADREQ;
        // The array stays null for an empty enumeration, which write_record turns back into a
        // count of 0.
        if (w == 0)
            return 0;
        auto *entries = static_cast<xreg_enum_entry *>(calloc(w, sizeof(xreg_enum_entry)));
        if (entries == nullptr)
            return XREG_ENOMEM;
        // The record takes the array before the names are read, so an error in a later entry still
        // lets free_body release the earlier names.
        r->body1.entries = entries;
        r->body2.entry_count = w;
        for (uint32_t i = 0; i < w; ++i) {
            xreg_enum_entry &e = entries[i];
            rc = read_text(in, &e.name);
            if (rc != 0)
                return rc;
            if (!in.be32(e.value_type) || !value_type_ok(e.value_type) || !in.be32(e.value_size) ||
                static_cast<int32_t>(e.value_size) < 0 || !in.be32(e.link_flag))
                return XREG_EBADREQ;
        }
        return 0;
    }
    case kReply | XRRT_NOTIFY:
        if (!in.be32(r->body1.notify_type))
            return XREG_EBADREQ;
        rc = read_text(in, &r->body2.changed_path);
        if (rc != 0)
            return rc;
        if (!in.be32(r->body3.value_type))
            return XREG_EBADREQ;
        // The value is present only when this flag is set, the same test that write_record and
        // serialized_size make.
        if (r->body1.notify_type & XRNT_WITHVALUE)
            return read_value(in, &r->body4.value, &r->body5.value_size);
        return 0;
    case kReply | XRRT_STAT:
        rc = read_text(in, &r->body1.key_name);
        if (rc != 0)
            return rc;
        if (!in.be32(r->body2.value_type) || !value_type_ok(r->body2.value_type) ||
            !in.be32(r->body3.value_size) || static_cast<int32_t>(r->body3.value_size) < 0 ||
            !in.be32(r->body4.link_flag))
            return XREG_EBADREQ;
        return 0;
    // Nothing is read for types without a body; bytes that follow are caught by the caller's check
    // of what is left.
    default:
        return 0;
    }
}

// Replaces the record's value with a copy. The copy is made before the old body is freed, so
// running out of memory leaves the record unchanged, and `bytes` may point into the old value.
// Null bytes give an empty value whatever the length.
int set_value(xreg_request *r, uint32_t type, const void *bytes, size_t length)
{
    // Leaves room for the stored size, length + 1, and the serialised length, length + 2, to fit
    // in 32 bits.
    if (length >= UINT32_MAX - 1)
        return XREG_ENOMEM;
    char *copy = dup_bytes_z(bytes, bytes ? length : 0);
    if (copy == nullptr)
        return XREG_ENOMEM;
    free_body(r);
    r->body1.value_type = type;
    r->body2.value_size = static_cast<uint32_t>(bytes ? length : 0) + 1;
    r->body3.value = copy;
    return 0;
}

} // namespace

extern "C" {

// Copies the key path, which may be null, and does not check the type. The record starts zeroed,
// so it can be freed before any body is set. The caller releases it with libxreg_req_free.
int libxreg_request_create(const char *key_path, uint32_t type, xreg_request **out)
{
    *out = nullptr;
    auto *r = static_cast<xreg_request *>(calloc(1, sizeof(xreg_request)));
    if (r == nullptr)
        return XREG_ENOMEM;
    if (key_path != nullptr) {
        r->key_path = strdup(key_path);
        if (r->key_path == nullptr) {
            free(r);
            return XREG_ENOMEM;
        }
    }
    r->header = XREG_HEADER;
    r->type = type;
    *out = r;
    return 0;
}

int libxreg_request_spec_setkey_string(xreg_request *req, const char *text)
{
    // Setting a value is limited to this type because free_body releases body3.value only for
    // types that hold one.
    if (req->type != XRRT_SETKEY)
        return XREG_EBADREQ;
    return set_value(req, XRKT_STRING, text ? text : "", text ? strlen(text) : 0);
}

// The length is passed on as given, so zero bytes inside the blob are kept.
int libxreg_request_spec_setkey_blob(xreg_request *req, const void *bytes, uint32_t length)
{
    if (req->type != XRRT_SETKEY)
        return XREG_EBADREQ;
    return set_value(req, XRKT_BLOB, bytes, length);
}

// Works once per record: a second call finds the reply bit set and returns XREG_EBADREQ. The key
// path stays in the reply.
int libxreg_request_to_reply(xreg_request *req, int result)
{
    if (req->type & kReply)
        return XREG_EBADREQ;
    // These two request types own memory in their body. It has to go before the reply bit is set,
    // since free_body has no case for their reply forms.
    if (req->type == XRRT_SETKEY || req->type == XRRT_SETLINK)
        free_body(req);
    req->result = result;
    req->type |= kReply;
    return 0;
}

int libxreg_reply_spec_getkey_string(xreg_request *req, const char *text)
{
    // Only the reply form of GETKEY holds a value, so libxreg_request_to_reply has to be called
    // first.
    if (req->type != (kReply | XRRT_GETKEY))
        return XREG_EBADREQ;
    return set_value(req, XRKT_STRING, text ? text : "", text ? strlen(text) : 0);
}

int libxreg_reply_spec_getkey_blob(xreg_request *req, const void *bytes, uint32_t length)
{
    if (req->type != (kReply | XRRT_GETKEY))
        return XREG_EBADREQ;
    return set_value(req, XRKT_BLOB, bytes, length);
}

// A size beyond 32 bits is returned as UINT32_MAX; libxreg_req_serialize refuses such a record
// with XREG_ESERIAL.
uint32_t libxreg_req_get_serialized_size(const xreg_request *req)
{
    uint64_t n = serialized_size(req);
    return n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n);
}

// With both output pointers the caller receives the malloc'ed buffer and must free it. If either
// is null, the record keeps the buffer until the next such call or until it is freed.
int libxreg_req_serialize(xreg_request *req, unsigned char **out, uint32_t *out_length)
{
    bool to_caller = out != nullptr && out_length != nullptr;
    if (to_caller) {
        *out = nullptr;
        *out_length = 0;
    }
    uint64_t size = serialized_size(req);
    if (size > UINT32_MAX)
        return XREG_ESERIAL;
    // Every byte is written (checked below), so the buffer needs no clearing.
    auto *buf = static_cast<unsigned char *>(malloc(static_cast<size_t>(size)));
    if (buf == nullptr)
        return XREG_ENOMEM;
    Writer w(buf, size);
    // The check for a full buffer catches a disagreement between serialized_size and write_record,
    // which would otherwise leave uninitialised bytes at the end.
    if (!write_record(req, w) || !w.full()) {
        free(buf);
        return XREG_ESERIAL;
    }
    if (to_caller) {
        *out = buf;
        *out_length = static_cast<uint32_t>(size);
    } else {
        // The previous buffer is released only now, so a failed call leaves the earlier serialised
        // form in place.
        free(req->serialized);
        req->serialized = buf;
        req->serialized_length = static_cast<uint32_t>(size);
    }
    return 0;
}

// Only copies the bytes. The other fields stay zero until libxreg_req_unserialize is called with
// null and 0, which selects this copy.
int libxreg_req_from_buff(xreg_request **out, const void *bytes, uint32_t length)
{
    *out = nullptr;
    auto *r = static_cast<xreg_request *>(calloc(1, sizeof(xreg_request)));
    if (r == nullptr)
        return XREG_ENOMEM;
    // malloc(0) may return null, which would look like a lack of memory, so an empty input still
    // asks for one byte.
    r->received = static_cast<unsigned char *>(malloc(length ? length : 1));
    if (r->received == nullptr) {
        free(r);
        return XREG_ENOMEM;
    }
    if (length)
        memcpy(r->received, bytes, length);
    r->received_length = length;
    *out = r;
    return 0;
}

// Parses into an existing record and replaces its contents. A return of 0 means the bytes were
// well formed; whether the operation itself succeeded is in req->result.
int libxreg_req_unserialize(xreg_request *req, const void *bytes, uint32_t length)
{
    if (req == nullptr)
        return XREG_EBADREQ;
    if (bytes == nullptr && length == 0) {
        bytes = req->received;
        length = req->received_length;
    }
    if (bytes == nullptr || length == 0)
        return XREG_EBADREQ;
    // Must run before the type is read below, because free_body relies on the old type to find
    // what the body owns.
    free_body(req);
    vt::byte_reader in(static_cast<const unsigned char *>(bytes), length);
    if (!in.be32(req->header))
        return XREG_EBADREQ;
    // Header values up to XREG_HEADER are accepted; a greater one is reported as a protocol error,
    // apart from malformed input.
    if (req->header > XREG_HEADER)
        return XREG_EPROTO;
    if (!in.be32(req->type))
        return XREG_EBADREQ;
    // With the reply bit removed, one range check covers both requests and replies.
    uint32_t base = req->type & ~kReply;
    if (base < XRRT_GETKEY || base > XRRT_ADDKEY)
        return XREG_EBADREQ;
    free(req->key_path);
    // read_text leaves its output untouched for absent or malformed text, so without this the
    // record would keep a pointer to freed memory.
    req->key_path = nullptr;
    int rc = read_text(in, &req->key_path);
    if (rc != 0)
        return rc;
    uint32_t result;
    if (!in.be32(result))
        return XREG_EBADREQ;
    req->result = static_cast<int32_t>(result);
    // An error reply ends here with its body left cleared, and bytes after the result are not
    // examined.
    if (req->result != 0)
        return 0;
    rc = read_body(req, in);
    // With a zero result the record must use up the whole input, so trailing bytes make it
    // malformed.
    if (rc == 0 && in.left() != 0)
        rc = XREG_EBADREQ;
    // Releases a partly read body. The header, type and key path stay set, and the record still
    // belongs to the caller.
    if (rc != 0)
        free_body(req);
    return rc;
}

void libxreg_req_free(xreg_request *req)
{
    if (req == nullptr)
        return;
    // Comes first because it reads the type and body from the record. Buffers handed out by
    // libxreg_req_serialize are not among those freed here.
    free_body(req);
    free(req->key_path);
    free(req->serialized);
    free(req->received);
    free(req);
}

void libxreg_req_dump(const xreg_request *req)
{
    // Renders the record for a debug trace; no trace sink is attached.
    static const char *const type_names[] = {nullptr, nullptr, "XRRT_GETKEY", "XRRT_SETKEY", "XRRT_DELKEY",
                                             "XRRT_ENUMKEY", "XRRT_PLACENOTIFY", "XRRT_NOTIFY",
                                             "XRRT_CANCELNOTIFY", "XRRT_STAT", "XRRT_SETLINK",
                                             "XRRT_UNSETLINK", "XRRT_READLINK", "XRRT_ADDKEY"};
    if (req == nullptr)
        return;
    char line[128];
    uint32_t base = req->type & ~kReply;
    // The table has 14 slots and the first two are null, so 0, 1 and anything from 14 up take the
    // unknown form. The number printed is the full type, with the reply bit if set.
    if (base < 14 && type_names[base])
        snprintf(line, sizeof line, "%s ( %u )", type_names[base], req->type);
    else
        snprintf(line, sizeof line, "UNKNOWN ( %u )", req->type);
    (void)line;
}

// The caller frees the result. Null comes back both for a null path and when memory runs out. The
// input length plus one byte is enough, since normalising never lengthens a path.
char *xreg_normalize_key_path(const char *path)
{
    if (path == nullptr)
        return nullptr;
    size_t n = strlen(path);
    auto *out = static_cast<char *>(malloc(n + 1));
    if (out == nullptr)
        return nullptr;
    xreg_normalize_key_path_to(path, n, out);
    return out;
}

// Maps a result code to its message. Codes -11 and -17 share one text, and a code not listed gets
// the default message, so the switch does not return null itself.
const char *xreg_err_str(int code)
{
    switch (code) {
    case 0: return VT_("The operation was completed successfully");
    case -1: return VT_("Initialization error");
    case -2: return VT_("Protocol error detected");
    case -3: return VT_("The specified key does not exist");
    case -4: return VT_("The specified action cannot be performed on an existing key");
    case -5: return VT_("The connection to the registry service was lost");
    case -6: return VT_("The system was unable to allocate the neccesary resources to complete the requested operation");
    case -7: return VT_("Could not connect to the registry service");
    case -8: return VT_("There was an error sending the request to the registry service");
    case -9: return VT_("Could not receive the registry's response");
    case -10: return VT_("The registry service could not verify the specified user credentials");
    case -11: return VT_("Internal error in registry service");
    case -12: return VT_("An invalid parameter was specified");
    case -13: return VT_("The are no more items in the specified enum");
    case -14: return VT_("An invalid request was sent to the server (method not implemented)");
    case -15: return VT_("An invalid request was sent to the server (bad headers)");
    case -16: return VT_("An invalid request was sent to the server (bad XML)");
    case -17: return VT_("Internal error in registry service");
    case -18: return VT_("Key type mismatch detected");
    case -19: return VT_("The specified key is not linked to an external file");
    case -20: return VT_("The operation has timed out");
    case -21: return VT_("Invalid UTF-8 sequence detected in input data");
    case -22: return VT_("This request cannot be handled whithout the Registry Daemon running");
    case -100: return VT_("An unknown error occured");
    default: return VT_("Unknown error code");
    }
}

} // extern "C"
