/*
 * Holds one value of a changing type: a type tag says which member of a small union is valid, and
 * strings, dates, binaries and structs live in heap records that the variant owns. Setters build
 * the new value, free the old one, store tag and value, then tell the optional handler; getters
 * tell the handler first, so it may still act before the value is read. A getter asked for another
 * kind of value returns a default instead of converting. FromText and WriteText translate between
 * values and their text form, and Assign makes deep copies, through which structs are copied level
 * by level.
 */
#include <agentfw/portability.h>
#include <agentmsg/variant.h>

#include <cwchar>
#include <cwctype>
#include <limits>
#include <new>
#include <sstream>
#include <type_traits>

namespace {

// The position in this table is the type code: VariantTypeName indexes it and VariantTypeFromName
// returns the index found. The order must therefore match the VARIANT_ constants, so "int32" at
// index 5 needs VARIANT_INT32 to be 5.
const wchar_t *const kTypeNames[] = {L"none",   L"int8",   L"uint8",  L"int16",  L"uint16", L"int32",
                                     L"uint32", L"int64",  L"uint64", L"float",  L"double", L"string",
                                     L"date",   L"time",   L"datetime", L"binary", L"struct"};
constexpr int kTypeCount = static_cast<int>(sizeof kTypeNames / sizeof kTypeNames[0]);

// Defaults handed out by the getters for a value of another type; made on
// first use under the one-time initialisation of local statics.
const VARIANT_DATE &DefaultDate()
{
    static const VARIANT_DATE value;
    return value;
}

const VARIANT_TIME &DefaultTime()
{
    static const VARIANT_TIME value;
    return value;
}

const VARIANT_DATETIME &DefaultDateTime()
{
    static const VARIANT_DATETIME value;
    return value;
}

const VARIANT_BINARY &DefaultBinary()
{
    static const VARIANT_BINARY value;
    return value;
}

const std::list<CVariant> &DefaultStruct()
{
    static const std::list<CVariant> value;
    return value;
}

// Reads a decimal number the way "%d" does: white space, an optional sign,
// at least one digit; the value is held to the 32-bit range.
bool ReadNumber(const wchar_t *&p, const wchar_t *end, int32_t &out)
{
    // Works on a copy of the position, so a failed read leaves both p and out as they were.
    const wchar_t *q = p;
    while (q < end && iswspace(static_cast<wint_t>(*q)))
        ++q;
    bool negative = false;
    if (q < end && (*q == L'+' || *q == L'-'))
        negative = *q++ == L'-';
    if (q >= end || *q < L'0' || *q > L'9')
        return false;
    int64_t value = 0;
    // Digits beyond the 32-bit range are still consumed but no longer added, so the value stops at
    // 21474836479 at most and cannot overflow 64 bits however long the text is.
    for (; q < end && *q >= L'0' && *q <= L'9'; ++q)
        if (value <= std::numeric_limits<int32_t>::max())
            value = value * 10 + (*q - L'0');
    if (negative)
        value = -value;
    // Clamping comes after the sign is applied, so "-2147483648" is kept exactly, while
    // "99999999999" ends as 2147483647.
    if (value > std::numeric_limits<int32_t>::max())
        value = std::numeric_limits<int32_t>::max();
    if (value < std::numeric_limits<int32_t>::min())
        value = std::numeric_limits<int32_t>::min();
    out = static_cast<int32_t>(value);
    p = q;
    return true;
}

// Reads up to `count` numbers with one separator character of any kind
// between each two into `fields`; fields after the first that does not read
// keep their values.
void ReadFields(const wchar_t *text, size_t length, int32_t *const *fields, int count)
{
    const wchar_t *p = text, *end = text + length;
    for (int i = 0; i < count; ++i) {
        if (i > 0) {
            if (p >= end)
                return;
            // Skips the separator without looking at it: "05-03-2024" and "05/03/2024" both read
            // as 5, 3 and 2024.
            ++p;
        }
        if (!ReadNumber(p, end, *fields[i]))
            return;
    }
}

// An integer text of the plain form (an optional sign, a minus only for a
// signed type, then at most 18 decimal digits and nothing else) whose value
// fits T: the value the stream below reads from it in any locale, without
// the cost of a stream. False for every other text.
template <typename T>
bool PlainInteger(const wchar_t *text, T &out)
{
    const wchar_t *p = text;
    bool negative = false;
    if (*p == L'+' || (std::is_signed_v<T> && *p == L'-'))
        negative = *p++ == L'-';
    int64_t value = 0;
    int digits = 0;
    for (; *p >= L'0' && *p <= L'9'; ++p) {
        // The largest 18-digit number is below 2^63, so the sum cannot overflow; longer texts are
        // left to the stream.
        if (++digits > 18)
            return false;
        value = value * 10 + (*p - L'0');
    }
    if (digits == 0 || *p != L'\0')
        return false;
    if (negative)
        value = -value;
    // A negative value is compared as signed and any other as unsigned, because the maximum of
    // uint64_t does not fit an int64_t and would turn negative in a signed comparison.
    bool fits = value < 0 ? value >= static_cast<int64_t>(std::numeric_limits<T>::min())
                          : static_cast<uint64_t>(value) <= static_cast<uint64_t>(std::numeric_limits<T>::max());
    if (!fits)
        return false;
    out = static_cast<T>(value);
    return true;
}

template <typename T>
T Extract(const wchar_t *text)
{
    if constexpr (std::is_integral_v<T>) {
        T value;
        if (PlainInteger(text, value))
            return value;
    }
    // Handles what the fast path refuses, such as leading spaces, trailing characters, fractions
    // and values out of range: "12abc" gives 12, and "40000" read as int16_t gives the limit
    // 32767.
    std::wistringstream in(text);
    // An empty text makes the stream fail before it writes anything, so this zero is then the
    // result.
    T value{};
    in >> value;
    return value;
}

} // namespace

const wchar_t *VariantTypeName(int type)
{
    return type >= 0 && type < kTypeCount ? kTypeNames[type] : nullptr;
}

// The match is exact and case-sensitive; a null or unknown name gives VARIANT_NONE, the same
// answer as the name "none".
int VariantTypeFromName(const wchar_t *name)
{
    if (name != nullptr)
        for (int i = 0; i < kTypeCount; ++i)
            if (wcscmp(name, kTypeNames[i]) == 0)
                return i;
    return VARIANT_NONE;
}

CVariant::CVariant(CVariantHandler *handler) : handler_(handler)
{
    if (handler_ != nullptr)
        Notify(VARIANT_OP_BOUND);
}

// The name is set before the handler hears of the binding, because CXMLMethod looks the parameter
// up by that name. During this call the handler may already assign a value and detach itself from
// the variant.
CVariant::CVariant(const wchar_t *name, CVariantHandler *handler) : name_(name ? name : L""), handler_(handler)
{
    if (handler_ != nullptr)
        Notify(VARIANT_OP_BOUND);
}

CVariant::CVariant(int id, CVariantHandler *handler) : id_(id), handler_(handler)
{
    if (handler_ != nullptr)
        Notify(VARIANT_OP_BOUND);
}

// Assign copies the name and the value but not the handler, so a copy does not report to the
// handler of its source. Assign frees the old value first, so type_ must already hold a valid
// start value here.
CVariant::CVariant(const CVariant &other)
{
    Assign(other);
}

CVariant::~CVariant()
{
    // Sent while name and value are still intact, since CXMLMethod uses the name to remove its
    // pointer to this variant. Clear then sends VARIANT_OP_SET too, so a handler must expect one
    // more call after this one.
    Notify(VARIANT_OP_DESTROYED);
    Clear();
}

void CVariant::Notify(VARIANT_Operation operation)
{
    if (handler_ != nullptr)
        handler_->VariantUserProc(this, operation);
}

// Frees the record with the exact type it was created with, so type_ and value_.p must always
// change together. It sends no notification; that is left to the callers.
void CVariant::FreeValue()
{
    switch (type_) {
    case VARIANT_STRING: delete static_cast<std::wstring *>(value_.p); break;
    case VARIANT_DATE_TYPE: delete static_cast<VARIANT_DATE *>(value_.p); break;
    case VARIANT_TIME_TYPE: delete static_cast<VARIANT_TIME *>(value_.p); break;
    case VARIANT_DATETIME_TYPE: delete static_cast<VARIANT_DATETIME *>(value_.p); break;
    case VARIANT_BINARY_TYPE: {
        auto *binary = static_cast<VARIANT_BINARY *>(value_.p);
        // The bytes are a separate array owned by the record, so they must come from new[] and go
        // before the record does.
        delete[] binary->data;
        delete binary;
        break;
    }
    // Deleting the list runs the destructor of each member, which frees nested structs
    // recursively.
    case VARIANT_STRUCT: delete static_cast<std::list<CVariant> *>(value_.p); break;
    default: break;
    }
    // Back to the empty state, so that a second call finds nothing to delete.
    type_ = VARIANT_NONE;
    value_.u = 0;
}

// Takes ownership of a finished record. Callers build it before this call, so a setter may be
// given a reference into the variant's own old value. A null record, meaning a failed allocation,
// leaves the variant as VARIANT_NONE, and the handler is told all the same.
void CVariant::TakeRecord(int type, void *record)
{
    FreeValue();
    if (record != nullptr) {
        type_ = type;
        value_.p = record;
    }
    Notify(VARIANT_OP_SET);
}

// One 64-bit slot serves all integer widths: an int8_t of -1 is widened to -1 and a uint8_t of 255
// to 255, while the tag remembers the original width.
CVariant &CVariant::SetInteger(int type, int64_t value)
{
    FreeValue();
    type_ = type;
    value_.i = value;
    Notify(VARIANT_OP_SET);
    return *this;
}

CVariant &CVariant::SetInt8(int8_t value) { return SetInteger(VARIANT_INT8, value); }
CVariant &CVariant::SetUInt8(uint8_t value) { return SetInteger(VARIANT_UINT8, value); }
CVariant &CVariant::SetInt16(int16_t value) { return SetInteger(VARIANT_INT16, value); }
CVariant &CVariant::SetUInt16(uint16_t value) { return SetInteger(VARIANT_UINT16, value); }
CVariant &CVariant::SetInt32(int32_t value) { return SetInteger(VARIANT_INT32, value); }
CVariant &CVariant::SetUInt32(uint32_t value) { return SetInteger(VARIANT_UINT32, value); }
CVariant &CVariant::SetInt64(int64_t value) { return SetInteger(VARIANT_INT64, value); }
// The cast keeps the bit pattern: 18446744073709551615 is stored as -1 and becomes the same large
// number again in GetUInt64.
CVariant &CVariant::SetUInt64(uint64_t value) { return SetInteger(VARIANT_UINT64, static_cast<int64_t>(value)); }

CVariant &CVariant::SetFloat(float value)
{
    FreeValue();
    type_ = VARIANT_FLOAT;
    value_.f = value;
    Notify(VARIANT_OP_SET);
    return *this;
}

CVariant &CVariant::SetDouble(double value)
{
    FreeValue();
    type_ = VARIANT_DOUBLE;
    value_.d = value;
    Notify(VARIANT_OP_SET);
    return *this;
}

CVariant &CVariant::SetString(const std::wstring &value)
{
    TakeRecord(VARIANT_STRING, new (std::nothrow) std::wstring(value));
    return *this;
}

CVariant &CVariant::SetString(const wchar_t *value)
{
    return SetString(std::wstring(value ? value : L""));
}

CVariant &CVariant::SetDate(const VARIANT_DATE &value)
{
    TakeRecord(VARIANT_DATE_TYPE, new (std::nothrow) VARIANT_DATE(value));
    return *this;
}

CVariant &CVariant::SetTime(const VARIANT_TIME &value)
{
    TakeRecord(VARIANT_TIME_TYPE, new (std::nothrow) VARIANT_TIME(value));
    return *this;
}

CVariant &CVariant::SetDateTime(const VARIANT_DATETIME &value)
{
    TakeRecord(VARIANT_DATETIME_TYPE, new (std::nothrow) VARIANT_DATETIME(value));
    return *this;
}

CVariant &CVariant::SetBinary(const VARIANT_BINARY &value)
{
    auto *record = new (std::nothrow) VARIANT_BINARY;
    // A zero length still stores a binary value, with data left as a new VARIANT_BINARY has it.
    if (record != nullptr && value.length > 0) {
        record->data = new (std::nothrow) unsigned char[value.length];
        // Without its bytes the record is dropped as well, so the variant ends as VARIANT_NONE and
        // not as a length with no data behind it.
        if (record->data == nullptr) {
            delete record;
            record = nullptr;
        } else {
            record->length = value.length;
            // A length given without data yields that many zero bytes.
            if (value.data != nullptr)
                std::copy(value.data, value.data + value.length, record->data);
            else
                std::fill(record->data, record->data + value.length, 0);
        }
    }
    TakeRecord(VARIANT_BINARY_TYPE, record);
    return *this;
}

CVariant &CVariant::SetStruct(const std::list<CVariant> &members)
{
    // Copying the list copies each member through Assign, so the variant owns its whole tree and
    // the caller's list stays independent.
    TakeRecord(VARIANT_STRUCT, new (std::nothrow) std::list<CVariant>(members));
    return *this;
}

// The narrow getters accept any stored integer type and cut the value by a cast with no range
// check: a stored 300 reads as 44 here through GetUInt8.
int8_t CVariant::GetInt8() { return static_cast<int8_t>(GetInt64()); }
uint8_t CVariant::GetUInt8() { return static_cast<uint8_t>(GetInt64()); }
int16_t CVariant::GetInt16() { return static_cast<int16_t>(GetInt64()); }
uint16_t CVariant::GetUInt16() { return static_cast<uint16_t>(GetInt64()); }
int32_t CVariant::GetInt() { return static_cast<int32_t>(GetInt64()); }
uint32_t CVariant::GetUInt32() { return static_cast<uint32_t>(GetInt64()); }
uint64_t CVariant::GetUInt64() { return static_cast<uint64_t>(GetInt64()); }

int64_t CVariant::GetInt64()
{
    Notify(VARIANT_OP_READ);
    // Values are stored sign- or zero-extended from their own width.
    return type_ >= VARIANT_INT8 && type_ <= VARIANT_UINT64 ? value_.i : 0;
}

float CVariant::GetFloat()
{
    // Going through double loses nothing for a stored float; a stored double is rounded to float
    // precision.
    return static_cast<float>(GetDouble());
}

// Integers are not converted: a stored int32 of 5 gives 0 here, just as a stored double gives 0 in
// GetInt64.
double CVariant::GetDouble()
{
    Notify(VARIANT_OP_READ);
    if (type_ == VARIANT_FLOAT)
        return value_.f;
    if (type_ == VARIANT_DOUBLE)
        return value_.d;
    return 0;
}

// The pointer leads into the stored string, so it lasts only until the value changes or the
// variant goes; GetStringCopy gives a result without that limit.
const wchar_t *CVariant::GetString()
{
    Notify(VARIANT_OP_READ);
    return type_ == VARIANT_STRING ? static_cast<std::wstring *>(value_.p)->c_str() : L"";
}

std::wstring CVariant::GetStringCopy()
{
    return GetString();
}

// Refers to the stored record, or to a shared default when the type differs. The reference to a
// stored record dies with the next change of the value, which holds for the record getters below
// as well.
const VARIANT_DATE &CVariant::GetDate()
{
    Notify(VARIANT_OP_READ);
    return type_ == VARIANT_DATE_TYPE ? *static_cast<VARIANT_DATE *>(value_.p) : DefaultDate();
}

const VARIANT_TIME &CVariant::GetTime()
{
    Notify(VARIANT_OP_READ);
    return type_ == VARIANT_TIME_TYPE ? *static_cast<VARIANT_TIME *>(value_.p) : DefaultTime();
}

const VARIANT_DATETIME &CVariant::GetDateTime()
{
    Notify(VARIANT_OP_READ);
    return type_ == VARIANT_DATETIME_TYPE ? *static_cast<VARIANT_DATETIME *>(value_.p) : DefaultDateTime();
}

const VARIANT_BINARY &CVariant::GetBinary()
{
    Notify(VARIANT_OP_READ);
    return type_ == VARIANT_BINARY_TYPE ? *static_cast<VARIANT_BINARY *>(value_.p) : DefaultBinary();
}

const std::list<CVariant> &CVariant::GetStruct()
{
    Notify(VARIANT_OP_READ);
    return type_ == VARIANT_STRUCT ? *static_cast<std::list<CVariant> *>(value_.p) : DefaultStruct();
}

// Fills six fields and leaves the others, such as tm_wday and tm_isdst, as the caller set them.
// For another type nothing in tm is touched.
void CVariant::GetTm(struct tm *tm)
{
    Notify(VARIANT_OP_READ);
    if (tm == nullptr || type_ != VARIANT_DATETIME_TYPE)
        return;
    const auto &value = *static_cast<VARIANT_DATETIME *>(value_.p);
    tm->tm_sec = value.time.second;
    tm->tm_min = value.time.minute;
    tm->tm_hour = value.time.hour;
    tm->tm_mday = value.date.day;
    // struct tm counts months from 0 and years from 1900, so March 2024 becomes 2 and 124.
    tm->tm_mon = value.date.month - 1;
    tm->tm_year = value.date.year - 1900;
}

void CVariant::Clear(bool keep)
{
    // With keep the record is only forgotten, not freed, so something else must own it by then.
    if (keep) {
        type_ = VARIANT_NONE;
        value_.u = 0;
    } else {
        FreeValue();
    }
    Notify(VARIANT_OP_SET);
}

CVariant &CVariant::Assign(const CVariant &other)
{
    // Self-assignment ends here without a notification.
    if (&other == this)
        return *this;
    // The copy is made before the old value goes, so a variant may take the
    // value of one of its own members.
    Value copy{};
    // Tells a freshly allocated record from a plain number held in the union itself.
    bool made = true;
    switch (other.type_) {
    case VARIANT_STRING: copy.p = new (std::nothrow) std::wstring(*static_cast<std::wstring *>(other.value_.p)); break;
    case VARIANT_DATE_TYPE: copy.p = new (std::nothrow) VARIANT_DATE(*static_cast<VARIANT_DATE *>(other.value_.p)); break;
    case VARIANT_TIME_TYPE: copy.p = new (std::nothrow) VARIANT_TIME(*static_cast<VARIANT_TIME *>(other.value_.p)); break;
    case VARIANT_DATETIME_TYPE:
        copy.p = new (std::nothrow) VARIANT_DATETIME(*static_cast<VARIANT_DATETIME *>(other.value_.p));
        break;
    case VARIANT_BINARY_TYPE: {
        const auto &source = *static_cast<VARIANT_BINARY *>(other.value_.p);
        auto *record = new (std::nothrow) VARIANT_BINARY;
        // The bytes are duplicated so that each variant frees its own array. The source pointer
        // needs no null check because the code here never stores a binary with a length above zero
        // and no data.
        if (record != nullptr && source.length > 0) {
            record->data = new (std::nothrow) unsigned char[source.length];
            if (record->data == nullptr) {
                delete record;
                record = nullptr;
            } else {
                record->length = source.length;
                std::copy(source.data, source.data + source.length, record->data);
            }
        }
        copy.p = record;
        break;
    }
    case VARIANT_STRUCT:
        copy.p = new (std::nothrow) std::list<CVariant>(*static_cast<std::list<CVariant> *>(other.value_.p));
        break;
    default:
        copy = other.value_;
        made = false;
        break;
    }
    // The name is taken over along with the value, while handler_ and parent_ stay as they are.
    std::wstring name = other.name_;
    int type = other.type_;
    FreeValue(); // `other` may be gone from here on
    name_ = std::move(name);
    // The flag is needed because a number of 0 can look like a null pointer in the union. When an
    // allocation has failed, the variant keeps the new name but holds no value.
    if (!made || copy.p != nullptr) {
        type_ = type;
        value_ = copy;
    }
    Notify(VARIANT_OP_SET);
    return *this;
}

void CVariant::ToText(std::wstring &out)
{
    Notify(VARIANT_OP_READ);
    WriteText(out);
}

// A string is returned by reference without a copy and leaves scratch alone; another type is
// written into scratch. The result is thus valid only until the value or scratch changes.
const std::wstring &CVariant::Text(std::wstring &scratch)
{
    Notify(VARIANT_OP_READ);
    if (type_ == VARIANT_STRING)
        return *static_cast<std::wstring *>(value_.p);
    WriteText(scratch);
    return scratch;
}

// Sends no notification, as ToText and Text have already done so. Structs and empty variants give
// an empty text.
void CVariant::WriteText(std::wstring &out)
{
    out.clear();
    wchar_t buffer[128];
    switch (type_) {
    case VARIANT_INT8:
    case VARIANT_INT16:
    case VARIANT_INT32:
    case VARIANT_INT64: out = std::to_wstring(value_.i); break;
    case VARIANT_UINT8:
    case VARIANT_UINT16:
    case VARIANT_UINT32:
    case VARIANT_UINT64: out = std::to_wstring(value_.u); break;
    case VARIANT_FLOAT:
        // "%g" keeps six significant digits, so 1234567 is written as 1.23457e+06 and does not
        // read back exactly.
        swprintf(buffer, 128, L"%g", static_cast<double>(value_.f));
        out = buffer;
        break;
    case VARIANT_DOUBLE:
        swprintf(buffer, 128, L"%g", value_.d);
        out = buffer;
        break;
    case VARIANT_STRING: out = *static_cast<std::wstring *>(value_.p); break;
    case VARIANT_DATE_TYPE: {
        const auto &d = *static_cast<VARIANT_DATE *>(value_.p);
        // Day first with fixed widths: 5 March 2024 gives "05-03-2024", the 10 characters FromText
        // expects. The time form has 8 characters and the combined form 19, for the same reason.
        FormatWideSized(buffer, 128, L"%.2d-%.2d-%.4d", d.day, d.month, d.year);
        out = buffer;
        break;
    }
    case VARIANT_TIME_TYPE: {
        const auto &t = *static_cast<VARIANT_TIME *>(value_.p);
        FormatWideSized(buffer, 128, L"%.2d:%.2d:%.2d", t.hour, t.minute, t.second);
        out = buffer;
        break;
    }
    case VARIANT_DATETIME_TYPE: {
        const auto &v = *static_cast<VARIANT_DATETIME *>(value_.p);
        FormatWideSized(buffer, 128, L"%.2d-%.2d-%.4d %.2d:%.2d:%.2d", v.date.day, v.date.month, v.date.year,
                        v.time.hour, v.time.minute, v.time.second);
        out = buffer;
        break;
    }
    case VARIANT_BINARY_TYPE: {
        const auto &b = *static_cast<VARIANT_BINARY *>(value_.p);
        CMessageBase64 coder;
        coder.Encode(b.data, b.length);
        const char *text = coder.GetEncoded();
        // Base64 text is plain ASCII, so widening it character by character is enough.
        out.assign(text, text + coder.GetEncodedLength());
        break;
    }
    default: break;
    }
}

// Moves the text into the record instead of copying it. The handler gets VARIANT_OP_SET twice,
// once from TakeRecord and once here, just as FromText does for a string.
void CVariant::TakeText(std::wstring &&text)
{
    TakeRecord(VARIANT_STRING, new (std::nothrow) std::wstring(std::move(text)));
    Notify(VARIANT_OP_SET);
}

void CVariant::FromText(const wchar_t *text, int type)
{
    if (text == nullptr)
        text = L"";
    size_t length = wcslen(text);
    switch (type) {
    // The 8-bit types are read as an int and then cut: a result of 300 is stored as 44 for
    // VARIANT_UINT8.
    case VARIANT_INT8: SetInt8(static_cast<int8_t>(TextToIntW(text))); break;
    case VARIANT_UINT8: SetUInt8(static_cast<uint8_t>(TextToIntW(text))); break;
    case VARIANT_INT16: SetInt16(Extract<int16_t>(text)); break;
    case VARIANT_UINT16: SetUInt16(Extract<uint16_t>(text)); break;
    case VARIANT_INT32: SetInt32(Extract<int32_t>(text)); break;
    case VARIANT_UINT32: SetUInt32(Extract<uint32_t>(text)); break;
    case VARIANT_INT64: SetInt64(Extract<int64_t>(text)); break;
    case VARIANT_UINT64: SetUInt64(Extract<uint64_t>(text)); break;
    case VARIANT_FLOAT: SetFloat(Extract<float>(text)); break;
    case VARIANT_DOUBLE: SetDouble(Extract<double>(text)); break;
    case VARIANT_STRING: SetString(text); break;
    case VARIANT_DATE_TYPE: {
        VARIANT_DATE d;
        // Any other length, as in "5-3-2024", stores the default date rather than keeping the old
        // value. With the right length, fields after the first unreadable one keep their defaults.
        if (length == 10) {
            int32_t *fields[] = {&d.day, &d.month, &d.year};
            ReadFields(text, length, fields, 3);
        }
        SetDate(d);
        break;
    }
    case VARIANT_TIME_TYPE: {
        VARIANT_TIME t;
        if (length == 8) {
            int32_t *fields[] = {&t.hour, &t.minute, &t.second};
            ReadFields(text, length, fields, 3);
        }
        SetTime(t);
        break;
    }
    case VARIANT_DATETIME_TYPE: {
        VARIANT_DATETIME v;
        if (length == 19) {
            int32_t *fields[] = {&v.date.day, &v.date.month, &v.date.year, &v.time.hour, &v.time.minute,
                                 &v.time.second};
            ReadFields(text, length, fields, 6);
        }
        SetDateTime(v);
        break;
    }
    case VARIANT_BINARY_TYPE: {
        std::string narrow;
        WideToUtf8(narrow, text, length);
        CMessageBase64 coder;
        coder.Decode(narrow.data(), narrow.size());
        size_t count = coder.GetDecodedLength();
        auto *record = new (std::nothrow) VARIANT_BINARY;
        if (record != nullptr) {
            record->length = static_cast<uint32_t>(count);
            // The decoded buffer passes from the coder to the record, which later frees it with
            // delete[].
            record->data = coder.DetachDecoded();
            // A positive count without a buffer would break the rule that a binary's length has
            // bytes behind it, so the variant becomes VARIANT_NONE instead.
            if (record->data == nullptr && count > 0) {
                delete record;
                record = nullptr;
            }
        }
        TakeRecord(VARIANT_BINARY_TYPE, record);
        break;
    }
    // A struct cannot be built from text, so the variant is emptied; its members are added one by
    // one elsewhere.
    case VARIANT_STRUCT: Clear(); break;
    default: break;
    }
    // Follows the notification the setter has already sent. For VARIANT_NONE or an unknown type it
    // is the only one, and the old value stays.
    Notify(VARIANT_OP_SET);
}
