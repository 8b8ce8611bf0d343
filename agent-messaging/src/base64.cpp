/*
 * Converts bytes to base64 text and back in two buffers that the object owns and reuses, one for
 * raw bytes and one for text. Encode copies its input and fills the text buffer. Decode first
 * drops blanks and control characters such as line breaks, then turns groups of four characters
 * into up to three bytes. Both directions use both buffers, so each call overwrites the result of
 * the one before.
 */
#include <agentmsg/variant.h>

#include "core/encoding/base64.h"

#include <cstring>
#include <limits>
#include <new>

namespace {

// Both marks lie above 63, so DecodeGroup tells them from data with one comparison.
constexpr unsigned char kNotBase64 = 254;
constexpr unsigned char kPad = 255;
constexpr size_t kBufferStep = 4096;

} // namespace

unsigned char CMessageBase64::m_DecodeTable[256];
std::atomic<bool> CMessageBase64::m_Init{false};

CMessageBase64::~CMessageBase64()
{
    delete[] bytes_.data;
    delete[] text_.data;
}

void CMessageBase64::BuildDecodeTable()
{
    // The initialiser of a local static runs once even when several threads arrive together, and
    // the others wait until the table is filled.
    static const bool built = [] {
        memset(m_DecodeTable, kNotBase64, sizeof m_DecodeTable);
        for (unsigned char i = 0; i < 64; ++i) {
            auto c = static_cast<unsigned char>(vt::kBase64Alphabet[i]);
            m_DecodeTable[c] = i;
            m_DecodeTable[c | 0x80] = i; // a character with bit 7 set reads as without it
        }
        m_DecodeTable[static_cast<unsigned char>('=')] = kPad;
        m_DecodeTable[static_cast<unsigned char>('=') | 0x80] = kPad;
        m_Init.store(true);
        return true;
    }();
    (void)built;
}

// Rounds up to the next step beyond `need`: 0 gives 4096 bytes and 4096 gives 8192, so at least
// one zero byte follows the data. Old contents are lost, but if allocation fails the old buffer
// stays.
bool CMessageBase64::Reserve(Buffer &buffer, size_t need)
{
    if (need > std::numeric_limits<size_t>::max() - kBufferStep)
        return false;
    size_t size = (need / kBufferStep + 1) * kBufferStep;
    if (buffer.size < size) {
        auto *data = new (std::nothrow) unsigned char[size];
        if (data == nullptr)
            return false;
        delete[] buffer.data;
        buffer.data = data;
        buffer.size = size;
    }
    memset(buffer.data, 0, buffer.size);
    return true;
}

// The values 19, 22 and 4 with a padding 0 give the bytes 77, 97 and 0.
void CMessageBase64::JoinGroup(const unsigned char values[4], unsigned char bytes[3])
{
    bytes[0] = static_cast<unsigned char>(values[0] << 2 | values[1] >> 4);
    bytes[1] = static_cast<unsigned char>(values[1] << 4 | values[2] >> 2);
    bytes[2] = static_cast<unsigned char>(values[2] << 6 | values[3]);
}

// Returns how many characters came before the first that is not data; the values after them stay
// 0.
int CMessageBase64::DecodeGroup(const unsigned char in[4], int count, unsigned char values[4])
{
    memset(values, 0, 4);
    for (int i = 0; i < count; ++i) {
        unsigned char v = m_DecodeTable[in[i]];
        if (v >= 64)
            return i; // "=" or a character outside the alphabet ends the data
        values[i] = v;
    }
    return count;
}

bool CMessageBase64::IsSkipped(unsigned char c)
{
    return (c >= 7 && c <= 13) || c == ' ';
}

void CMessageBase64::Encode(const unsigned char *bytes, size_t count)
{
    encoded_length_ = 0;
    // The limit on count keeps the text size, about four thirds of it, from overflowing.
    if (count > (std::numeric_limits<size_t>::max() - kBufferStep) / 2 || !Reserve(bytes_, count) ||
        !Reserve(text_, 4 * ((count + 2) / 3) + 1)) {
        if (text_.data != nullptr)
            text_.data[0] = 0;
        return;
    }
    if (count > 0)
        memcpy(bytes_.data, bytes, count);
    char *out = reinterpret_cast<char *>(text_.data);
    encoded_length_ = vt::base64_encode(bytes_.data, count, out);
    out[encoded_length_] = '\0';
}

void CMessageBase64::Decode(const char *text, size_t count)
{
    BuildDecodeTable();
    decoded_length_ = 0;
    if (text == nullptr)
        count = 0;
    if (!Reserve(text_, count) || !Reserve(bytes_, count / 4 * 3 + 3))
        return;
    size_t filtered = 0;
    for (size_t i = 0; i < count; ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (!IsSkipped(c))
            text_.data[filtered++] = c;
    }
    for (size_t i = 0; i < filtered; i += 4) {
        int have = filtered - i < 4 ? static_cast<int>(filtered - i) : 4;
        unsigned char values[4], bytes[3];
        int data = DecodeGroup(text_.data + i, have, values);
        JoinGroup(values, bytes);
        // Two, three or four data characters yield one, two or three bytes; a single one holds too
        // few bits for a byte.
        int produced = data > 1 ? data - 1 : 0;
        memcpy(bytes_.data + decoded_length_, bytes, static_cast<size_t>(produced));
        decoded_length_ += static_cast<size_t>(produced);
        if (data < 4)
            break;
    }
}

// The caller now owns the array and frees it with delete[]. The length is reset too, so it must be
// read first.
unsigned char *CMessageBase64::DetachDecoded()
{
    unsigned char *data = bytes_.data;
    bytes_ = Buffer{};
    decoded_length_ = 0;
    return data;
}
