// Named values of sixteen types, the parameters of the remote methods. Each
// type has a text form in which it travels inside a method document. A
// variant may be bound to a handler, which it tells when it is bound,
// destroyed, set and about to be read.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <list>
#include <string>

enum VARIANT_Type : int {
    VARIANT_NONE = 0,
    VARIANT_INT8 = 1,
    VARIANT_UINT8 = 2,
    VARIANT_INT16 = 3,
    VARIANT_UINT16 = 4,
    VARIANT_INT32 = 5,
    VARIANT_UINT32 = 6,
    VARIANT_INT64 = 7,
    VARIANT_UINT64 = 8,
    VARIANT_FLOAT = 9,
    VARIANT_DOUBLE = 10,
    VARIANT_STRING = 11,
    VARIANT_DATE_TYPE = 12,
    VARIANT_TIME_TYPE = 13,
    VARIANT_DATETIME_TYPE = 14,
    VARIANT_BINARY_TYPE = 15,
    VARIANT_STRUCT = 16,
};

// The type's name in the method document ("int32"), or null beyond 16.
const wchar_t *VariantTypeName(int type);
// The type whose name equals `name` exactly; VARIANT_NONE when none does.
int VariantTypeFromName(const wchar_t *name);

enum VARIANT_Operation : int {
    VARIANT_OP_BOUND = 1,
    VARIANT_OP_DESTROYED = 2,
    VARIANT_OP_SET = 3,
    VARIANT_OP_READ = 4,
};

struct VARIANT_DATE {
    int32_t day = 1;
    int32_t month = 1;
    int32_t year = 1900;
};

// From the smallest unit up; `unused` is read and written by no text form.
struct VARIANT_TIME {
    int32_t unused = 0;
    int32_t second = 0;
    int32_t minute = 0;
    int32_t hour = 0;
};

struct VARIANT_DATETIME {
    VARIANT_DATE date;
    VARIANT_TIME time;
};

// `length` bytes at `data`; a variant owns the bytes of its own value.
struct VARIANT_BINARY {
    uint32_t length = 0;
    unsigned char *data = nullptr;
};

class CVariant;

class CVariantHandler {
public:
    virtual void VariantUserProc(CVariant *variant, VARIANT_Operation operation) = 0;

protected:
    ~CVariantHandler() = default;
};

class CVariant {
public:
    explicit CVariant(CVariantHandler *handler = nullptr);
    explicit CVariant(const wchar_t *name, CVariantHandler *handler = nullptr);
    explicit CVariant(int id, CVariantHandler *handler = nullptr);
    // The name, the type and a deep copy of the value; no id, handler or parent.
    CVariant(const CVariant &other);
    CVariant &operator=(const CVariant &other) { return Assign(other); }
    virtual ~CVariant();

    CVariant &SetInt8(int8_t value);
    CVariant &SetUInt8(uint8_t value);
    CVariant &SetInt16(int16_t value);
    CVariant &SetUInt16(uint16_t value);
    CVariant &SetInt32(int32_t value);
    CVariant &SetUInt32(uint32_t value);
    CVariant &SetInt64(int64_t value);
    CVariant &SetUInt64(uint64_t value);
    CVariant &SetFloat(float value);
    CVariant &SetDouble(double value);
    CVariant &SetString(const std::wstring &value);
    CVariant &SetString(const wchar_t *value);
    CVariant &SetDate(const VARIANT_DATE &value);
    CVariant &SetTime(const VARIANT_TIME &value);
    CVariant &SetDateTime(const VARIANT_DATETIME &value);
    CVariant &SetBinary(const VARIANT_BINARY &value);
    CVariant &SetStruct(const std::list<CVariant> &members);

    // Integer getters: the stored integer of types 1 to 8 converted to the
    // getter's type; 0 for every other type.
    int8_t GetInt8();
    uint8_t GetUInt8();
    int16_t GetInt16();
    uint16_t GetUInt16();
    int32_t GetInt();
    uint32_t GetUInt32();
    int64_t GetInt64();
    uint64_t GetUInt64();
    // Floating getters: types 9 and 10 only, else 0.
    float GetFloat();
    double GetDouble();
    // The text of a string value, else the empty text.
    const wchar_t *GetString();
    std::wstring GetStringCopy();
    // The value when the type matches, else a process-wide default.
    const VARIANT_DATE &GetDate();
    const VARIANT_TIME &GetTime();
    const VARIANT_DATETIME &GetDateTime();
    const VARIANT_BINARY &GetBinary();
    const std::list<CVariant> &GetStruct();
    // Fills the date and time fields of `tm` from a datetime value.
    void GetTm(struct tm *tm);

    int GetType() const { return type_; }
    const wchar_t *GetName() const { return name_.c_str(); }
    void SetName(const wchar_t *name) { name_ = name ? name : L""; }
    int GetId() const { return id_; }
    void SetId(int id) { id_ = id; }

    // Type none; with `keep` the owned record is forgotten, not freed.
    void Clear(bool keep = false);
    // Copies the type, the name and the value in depth.
    CVariant &Assign(const CVariant &other);
    // The text form of the value.
    void ToText(std::wstring &out);
    // Sets a value of `type` from its text form.
    void FromText(const wchar_t *text, int type);

private:
    friend class CXMLMethod;

    void Notify(VARIANT_Operation operation);
    // The text form of the value, without telling the handler.
    void WriteText(std::wstring &out);
    // The text form as ToText gives it: a string value's own text (not
    // copied), else `scratch` filled with it.
    const std::wstring &Text(std::wstring &scratch);
    // FromText of a string value that takes over the text's storage; the
    // text holds no zero character.
    void TakeText(std::wstring &&text);
    void FreeValue();
    // Replaces the value with an owned record (or, when null, type none).
    void TakeRecord(int type, void *record);
    CVariant &SetInteger(int type, int64_t value);
    std::list<CVariant> *Members() { return type_ == VARIANT_STRUCT ? static_cast<std::list<CVariant> *>(value_.p) : nullptr; }

    union Value {
        int64_t i;
        uint64_t u;
        float f;
        double d;
        void *p;
    };

    std::wstring name_;
    int id_ = -1;
    int type_ = VARIANT_NONE;
    CVariantHandler *handler_ = nullptr;
    Value value_{};
    CVariant *parent_ = nullptr;
};

// The Base64 of binary values in management messages: standard Base64
// (RFC 4648), "=" padding, no line breaks.
class CMessageBase64 {
public:
    CMessageBase64() = default;
    virtual ~CMessageBase64();
    CMessageBase64(const CMessageBase64 &) = delete;
    CMessageBase64 &operator=(const CMessageBase64 &) = delete;

    // Encodes `count` bytes; the text ends in a zero byte.
    void Encode(const unsigned char *bytes, size_t count);
    const char *GetEncoded() const { return text_.data ? reinterpret_cast<const char *>(text_.data) : ""; }
    size_t GetEncodedLength() const { return encoded_length_; }

    // Decodes `count` characters. White space (codes 7 to 13 and 32) is
    // skipped; decoding ends at a character outside the alphabet, at "=" in
    // the first two places of a group, and after a group that ends in "=";
    // a last group of two or three characters gives one or two bytes.
    void Decode(const char *text, size_t count);
    const unsigned char *GetDecoded() const { return bytes_.data; }
    size_t GetDecodedLength() const { return decoded_length_; }
    // Hands the decoded bytes to the caller (free them with delete[]).
    unsigned char *DetachDecoded();

    // Built once, on the first decode of the process, under the one-time
    // initialisation of a local static; m_Init tells that it is there.
    static unsigned char m_DecodeTable[256];
    static std::atomic<bool> m_Init;

protected:
    // Up to four characters to their 6-bit values; the number of data
    // characters (0 to 4) before the end of the group's data.
    virtual int DecodeGroup(const unsigned char in[4], int count, unsigned char values[4]);
    // Four 6-bit values to three bytes.
    virtual void JoinGroup(const unsigned char values[4], unsigned char bytes[3]);
    virtual bool IsSkipped(unsigned char c);

private:
    struct Buffer {
        unsigned char *data = nullptr;
        size_t size = 0;
    };
    // Grows the buffer to the multiple of 4096 above `need` and zero-fills it.
    static bool Reserve(Buffer &buffer, size_t need);
    static void BuildDecodeTable();

    Buffer bytes_;
    Buffer text_;
    size_t encoded_length_ = 0;
    size_t decoded_length_ = 0;
};
