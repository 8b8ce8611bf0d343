/*
 * Byte streams stack here by passing one as the source of the next: a stdio file, a copy held in
 * memory, and an inflater that pulls compressed bytes from the stream below. The inflater is a
 * state machine: a block header picks stored bytes or Huffman symbols, and a match is copied out
 * of the history before symbols resume. Its state, bit buffer and 32 KiB window persist between
 * calls, so output can be taken in pieces of whatever size. Attach has to come before reading,
 * since it sets the source and resets the decoder.
 */
#include "webservices/streams/streams.h"

#include "core/base/byte_order.h"

#include <cstring>

namespace {

// Indexed by symbol - 257; the matching count in kLengthExtra says how many input bits are added.
// Symbol 266 has base 13 and one extra bit, so it means length 13 or 14.
const uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                  31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
const uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                  2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
// Indexed by distance symbol in the same way: symbol 10 has base 33 and 4 extra bits, which covers
// 33 to 48.
const uint16_t kDistanceBase[30] = {1,    2,    3,    4,    5,    7,     9,     13,    17,  25,
                                    33,   49,   65,   97,   129,  193,   257,   385,   513, 769,
                                    1025, 1537, 2049, 3073, 4097, 6145,  8193,  12289, 16385, 24577};
const uint8_t kDistanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                    6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// Code lengths of the code-length alphabet arrive in this order; entries a block leaves off the
// end count as 0.
const uint8_t kCodeLengthOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

} // namespace

// A short read returns false and leaves *out untouched, but the byte it did get is already
// consumed from the stream.
bool CStream::ReadU16(uint16_t *out)
{
    uint8_t b[2];
    if (Read(b, 2) != 2)
        return false;
    *out = vt::get_le16(b);
    return true;
}

bool CStream::ReadU32(uint32_t *out)
{
    uint8_t b[4];
    if (Read(b, 4) != 4)
        return false;
    *out = vt::get_le32(b);
    return true;
}

// The bytes are made by shifts, so the order does not depend on the host: 0x1234 goes out as 0x34,
// 0x12.
bool CStream::WriteU16(uint16_t value)
{
    const uint8_t b[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
    return Write(b, 2) == 2;
}

bool CStream::WriteU32(uint32_t value)
{
    const uint8_t b[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                          static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    return Write(b, 4) == 4;
}

// ---- file stream ----

bool CFileStream::Attach(void *source)
{
    // A null file is accepted here; the other methods test for it and then behave as an empty
    // stream.
    m_file = static_cast<FILE *>(source);
    return true;
}

bool CFileStream::ReadByte(uint8_t *out)
{
    return Read(out, 1) == 1;
}

bool CFileStream::AtEnd()
{
    // Compares positions instead of using feof, so it is true right after the last byte is read,
    // without a failed read first.
    return Tell() == Size();
}

bool CFileStream::Seek(int offset)
{
    return m_file && fseek(m_file, offset, SEEK_SET) == 0;
}

int CFileStream::Read(void *buffer, int count)
{
    // Rejects negative counts before the cast to size_t would turn them into huge ones.
    if (!m_file || count <= 0)
        return 0;
    return static_cast<int>(fread(buffer, 1, static_cast<size_t>(count), m_file));
}

int CFileStream::Write(const void *data, int count)
{
    if (!m_file || count <= 0)
        return 0;
    return static_cast<int>(fwrite(data, 1, static_cast<size_t>(count), m_file));
}

// Measures by seeking to the end and back, so the caller's position is kept. Failures give 0.
int CFileStream::Size()
{
    if (!m_file)
        return 0;
    long here = ftell(m_file);
    if (here < 0 || fseek(m_file, 0, SEEK_END) != 0)
        return 0;
    long end = ftell(m_file);
    fseek(m_file, here, SEEK_SET);
    return end < 0 ? 0 : static_cast<int>(end);
}

int CFileStream::Tell()
{
    return m_file ? static_cast<int>(ftell(m_file)) : 0;
}

// ---- buffered stream ----

bool CBufferedStream::Attach(void *source)
{
    m_source = static_cast<CStream *>(source);
    // The stream is emptied first and m_size is set last, so a failed Attach leaves a stream that
    // reads as empty.
    m_position = 0;
    m_size = 0;
    m_buffer.clear();
    if (!m_source)
        return false;
    // Size() is the whole length, not what is left, so the source has to stand at its start: a
    // file stream at byte 10 of 100 delivers 90 bytes, and the check below fails.
    int size = m_source->Size();
    if (size < 0)
        return false;
    try {
        // Running out of memory is reported as false, like the other failures, instead of as an
        // exception.
        m_buffer.resize(static_cast<size_t>(size));
    } catch (...) {
        return false;
    }
    int got = size ? m_source->Read(m_buffer.data(), size) : 0;
    if (got < size)
        return false;
    // From here on reads are served from m_buffer alone; the source is not used again.
    m_size = static_cast<uint32_t>(size);
    return true;
}

bool CBufferedStream::ReadByte(uint8_t *out)
{
    if (m_position >= m_size)
        return false;
    *out = m_buffer[m_position++];
    return true;
}

bool CBufferedStream::AtEnd()
{
    return m_position >= m_size;
}

bool CBufferedStream::Seek(int offset)
{
    // An offset equal to the size is allowed and leaves the stream at its end.
    if (offset < 0 || static_cast<uint32_t>(offset) > m_size)
        return false;
    m_position = static_cast<uint32_t>(offset);
    return true;
}

int CBufferedStream::Read(void *buffer, int count)
{
    if (count <= 0 || m_position >= m_size)
        return 0;
    // Cuts the request to what is left, so a short count means the end was reached.
    uint32_t n = m_size - m_position;
    if (n > static_cast<uint32_t>(count))
        n = static_cast<uint32_t>(count);
    memcpy(buffer, m_buffer.data() + m_position, n);
    m_position += n;
    return static_cast<int>(n);
}

// ---- deflate stream ----

bool CDeflateStream::Table::Build(const uint8_t *lengths, int count)
{
    int max = 0;
    for (int i = 0; i < count; i++)
        if (lengths[i] > max)
            max = lengths[i];
    entries.clear();
    max_length = 0;
    if (max == 0)
        return false;
    int bl_count[16] = {0};
    for (int i = 0; i < count; i++)
        bl_count[lengths[i]]++;
    // Unused symbols have length 0 and must not take up code space, so their count is cleared
    // before the sums.
    bl_count[0] = 0;
    int next_code[16] = {0};
    int code = 0;
    // Finds the first code of each length. For lengths {2, 1, 3, 3} the starts are 0, 2 and 6, so
    // symbols 0 to 3 get the codes 10, 0, 110 and 111.
    for (int bits = 1; bits <= 15; bits++) {
        code = (code + bl_count[bits - 1]) << 1;
        next_code[bits] = code;
    }
    entries.assign(size_t{1} << max, 0);
    for (int symbol = 0; symbol < count; symbol++) {
        int len = lengths[symbol];
        if (len == 0)
            continue;
        int value = next_code[len]++;
        if (value >= (1 << len))
            continue; // over-subscribed set: the code does not fit its length
        // Codes are packed from their top bit, while the bit buffer gives the earliest bit lowest,
        // so the code is mirrored to serve as an index.
        int reversed = 0;
        for (int i = 0; i < len; i++)
            reversed |= ((value >> i) & 1) << (len - 1 - i);
        // The length is at least 1 here, so even symbol 0 has a nonzero entry and 0 can stand for
        // no code.
        const uint16_t entry = static_cast<uint16_t>((symbol << 4) | len);
        // Fills the slots whose low bits equal the code, whatever follows it. With max 3, the code
        // 10 mirrors to 1 and takes slots 1 and 5.
        for (size_t k = static_cast<size_t>(reversed); k < entries.size(); k += size_t{1} << len)
            entries[k] = entry;
    }
    max_length = max;
    return true;
}

CDeflateStream::CDeflateStream()
{
    // Distances are not checked against the bytes delivered so far, so on a fresh stream a match
    // reaching before the first byte copies zeros instead of indeterminate memory.
    memset(m_window, 0, sizeof m_window);
}

// Reads nothing yet and accepts null, which Refill treats as the end of input. Later input is
// taken in blocks of up to 4096 bytes, so the source's position can run ahead of what has been
// decoded.
bool CDeflateStream::Attach(void *source)
{
    m_source = static_cast<CStream *>(source);
    m_state = kBlockHeader;
    m_error = kNone;
    m_final_block = 0;
    m_window_pos = 0;
    m_delivered = 0;
    m_literal = Table();
    m_distance = Table();
    m_code_length = Table();
    m_bit_buffer = 0;
    m_bit_count = 0;
    m_input_pos = m_input_len = 0;
    m_source_done = false;
    return true;
}

// Changes the state only. The window, tables, read-ahead input, m_error and m_final_block keep
// their values, so it does not replace Attach.
CDeflateStream *CDeflateStream::ResetState()
{
    m_state = kBlockHeader;
    return this;
}

// Tops the bit buffer up to at least 57 bits while the source has bytes.
// With eight input bytes at hand it takes them as one little-endian word:
// the bits above the count are then the next input bits in place, so a
// later refill that puts the same bytes there changes nothing.
void CDeflateStream::Refill()
{
    if (m_bit_count <= 56 && m_input_len - m_input_pos >= 8) {
        m_bit_buffer |= vt::get_le64(m_input + m_input_pos) << m_bit_count;
        // Counts only whole bytes that fit: with 20 bits held, (63 - 20) >> 3 = 5 bytes are taken
        // and the count becomes 60. Keeping to whole bytes lets m_bit_count & 7 give the unread
        // part of the current byte.
        const int taken = (63 - m_bit_count) >> 3;
        m_input_pos += taken;
        m_bit_count += 8 * taken;
        return;
    }
    while (m_bit_count <= 56) {
        if (m_input_pos == m_input_len) {
            if (m_source_done || !m_source)
                return;
            // An empty or failed read is final: m_source_done keeps the source from being asked
            // again.
            m_input_len = m_source->Read(m_input, sizeof m_input);
            m_input_pos = 0;
            if (m_input_len <= 0) {
                m_input_len = 0;
                m_source_done = true;
                return;
            }
        }
        m_bit_buffer |= static_cast<uint64_t>(m_input[m_input_pos++]) << m_bit_count;
        m_bit_count += 8;
    }
}

bool CDeflateStream::Bits(int count, int *value)
{
    // A count of 0 succeeds and yields 0, so callers need no special case for symbols without
    // extra bits. When input runs out, m_error is left as it was.
    if (m_bit_count < count) {
        Refill();
        if (m_bit_count < count) {
            m_state = kStopped; // the source has no more bytes
            return false;
        }
    }
    *value = static_cast<int>(m_bit_buffer & ((uint64_t{1} << count) - 1));
    m_bit_buffer >>= count;
    m_bit_count -= count;
    return true;
}

// One byte at a byte boundary (stored blocks).
bool CDeflateStream::NextByte(uint8_t *byte)
{
    int v;
    if (!Bits(8, &v))
        return false;
    *byte = static_cast<uint8_t>(v);
    return true;
}

// Looks up max_length bits at once, then consumes only the length of the code found. The table
// must have been built, or there is no entry to index; kSymbols is entered only after both of its
// tables are.
inline bool CDeflateStream::DecodeSymbol(const Table &table, int *symbol)
{
    if (m_bit_count < table.max_length)
        Refill();
    const uint16_t entry = table.entries[m_bit_buffer & ((uint64_t{1} << table.max_length) - 1)];
    const int len = entry & 15;
    // Near the end fewer than max_length bits may be held. The lookup still works for a shorter
    // code, and this test rejects one that needs bits that never came.
    if (entry == 0 || len > m_bit_count) {
        m_state = kStopped; // no code leads there, or the input ended inside the code
        return false;
    }
    m_bit_buffer >>= len;
    m_bit_count -= len;
    *symbol = entry >> 4;
    return true;
}

bool CDeflateStream::ReadDynamicTables()
{
    int hlit, hdist, hclen;
    if (!Bits(5, &hlit) || !Bits(5, &hdist) || !Bits(4, &hclen))
        return false;
    hlit += 257;
    hdist += 1;
    hclen += 4;
    // Lengths not sent stay 0, which marks the symbol as unused.
    uint8_t cl_lengths[19] = {0};
    for (int i = 0; i < hclen; i++) {
        int v;
        if (!Bits(3, &v))
            return false;
        cl_lengths[kCodeLengthOrder[i]] = static_cast<uint8_t>(v);
    }
    if (!m_code_length.Build(cl_lengths, 19)) {
        m_state = kTableFailed;
        m_error = kBadBlock;
        return false;
    }
    // Large enough for the extremes: 31 + 257 literal lengths and 31 + 1 distance lengths make
    // 320.
    uint8_t lengths[320] = {0};
    int total = hlit + hdist;
    int n = 0;
    // Both sets of lengths form one sequence, so a repeat may run from the literal lengths into
    // the distance lengths.
    while (n < total) {
        int symbol;
        if (!DecodeSymbol(m_code_length, &symbol))
            return false;
        if (symbol < 16) {
            lengths[n++] = static_cast<uint8_t>(symbol);
            continue;
        }
        int repeat, value = 0;
        if (symbol == 16) {
            if (!Bits(2, &repeat))
                return false;
            repeat += 3;
            if (n == 0)
                continue; // nothing to repeat yet: the symbol has no effect
            value = lengths[n - 1];
        } else if (symbol == 17) {
            if (!Bits(3, &repeat))
                return false;
            repeat += 3;
        } else if (symbol == 18) {
            if (!Bits(7, &repeat))
                return false;
            repeat += 11;
        } else {
            Stop(kBadRepeat);
            return false;
        }
        // A run must end within the declared total. Symbol 18 alone can ask for 127 + 11 = 138
        // zeros, so this also keeps the writes inside the array.
        if (n + repeat > total) {
            Stop(kBadRepeat);
            return false;
        }
        while (repeat--)
            lengths[n++] = static_cast<uint8_t>(value);
    }
    if (!m_literal.Build(lengths, hlit) || !m_distance.Build(lengths + hlit, hdist)) {
        m_state = kTableFailed;
        m_error = kBadBlock;
        return false;
    }
    return true;
}

bool CDeflateStream::ReadBlockHeader()
{
    // The end is noticed only when another header is due. A read that takes exactly the last byte
    // leaves the state short of kStopped, and the next call stops.
    if (m_final_block) {
        Stop(kNone);
        return false;
    }
    int bfinal, btype;
    if (!Bits(1, &bfinal) || !Bits(2, &btype))
        return false;
    m_final_block = bfinal;
    m_block_type = btype;
    if (btype == 0) {
        int skip;
        // Bytes enter the buffer whole, so with 13 bits held the current byte has 5 left to drop.
        // This cannot fail, as the count never exceeds the bits held.
        Bits(m_bit_count & 7, &skip); // drop the rest of the current byte
        uint8_t b[4];
        for (uint8_t &x : b)
            if (!NextByte(&x))
                return false;
        m_remaining = vt::get_le16(b); // the complement copy is not compared
        m_state = kStored;
        return true;
    }
    if (btype == 1) {
        // The fixed code: 144 + 112 + 24 + 8 = 288 lengths. Symbols 286 and 287 and distances 30
        // and 31 get codes too, so the decoders must reject them.
        uint8_t lengths[288];
        memset(lengths, 8, 144);
        memset(lengths + 144, 9, 112);
        memset(lengths + 256, 7, 24);
        memset(lengths + 280, 8, 8);
        uint8_t dist[32];
        memset(dist, 5, sizeof dist);
        m_literal.Build(lengths, 288);
        m_distance.Build(dist, 32);
        m_state = kSymbols;
        return true;
    }
    if (btype == 2) {
        if (!ReadDynamicTables())
            return false;
        m_state = kSymbols;
        return true;
    }
    Stop(kBadBlock);
    return false;
}

// Decodes symbols with the hot state in locals while at least 48 bits (the
// longest length code, distance code and their extra bits) are at hand.
// Bytes go straight to the caller's buffer, which serves as the history for
// matches that reach back no further than this call's first byte; the
// window is brought up to date once, on the way out. Anything unusual (an
// error, the end of the input) is left, unconsumed, to the byte-exact slow
// path.
int CDeflateStream::FastSymbols(uint8_t *out, int n, int count)
{
    const uint16_t *lit = m_literal.entries.data();
    const uint64_t lit_mask = (uint64_t{1} << m_literal.max_length) - 1;
    const uint16_t *dist = m_distance.entries.data();
    const uint64_t dist_mask = (uint64_t{1} << m_distance.max_length) - 1;
    const int start = n;
    // The bit reader's state lives in locals here: `bits`/`avail` hold what
    // the symbols decoded so far left; a symbol works on copies and commits
    // them only once it is whole.
    uint64_t committed = m_bit_buffer;
    int committed_count = m_bit_count;
    int in_pos = m_input_pos;
    for (;;) {
        if (committed_count < 48) {
            if (m_input_len - in_pos >= 8) {
                committed |= vt::get_le64(m_input + in_pos) << committed_count;
                const int taken = (63 - committed_count) >> 3;
                in_pos += taken;
                committed_count += 8 * taken;
            } else {
                // Refill works on the members, so the local bit state is stored before the call
                // and loaded again after it.
                m_bit_buffer = committed;
                m_bit_count = committed_count;
                m_input_pos = in_pos;
                Refill();
                committed = m_bit_buffer;
                committed_count = m_bit_count;
                in_pos = m_input_pos;
                if (committed_count < 48)
                    break;
            }
        }
        uint64_t bits = committed;
        int avail = committed_count;
        uint16_t entry = lit[bits & lit_mask];
        // Leaving before the commit keeps this symbol's bits unread; Produce then decodes it again
        // and records why it stopped. The other checks below rely on the same rule.
        if (entry == 0)
            break;
        int len = entry & 15;
        int symbol = entry >> 4;
        bits >>= len;
        avail -= len;
        if (symbol < 256) {
            out[n++] = static_cast<uint8_t>(symbol);
            committed = bits;
            committed_count = avail;
            if (n == count)
                break;
            // A literal uses at most 15 bits, so several may be decoded before the next refill.
            continue;
        }
        if (symbol == 256) {
            committed = bits;
            committed_count = avail;
            m_state = kBlockHeader;
            break;
        }
        if (symbol > 285 || dist == nullptr)
            break;
        int extra = kLengthExtra[symbol - 257];
        uint32_t length = kLengthBase[symbol - 257] + static_cast<uint32_t>(bits & ((uint64_t{1} << extra) - 1));
        bits >>= extra;
        avail -= extra;
        entry = dist[bits & dist_mask];
        if (entry == 0 || (entry >> 4) > 29)
            break;
        len = entry & 15;
        bits >>= len;
        avail -= len;
        extra = kDistanceExtra[entry >> 4];
        uint32_t distance = kDistanceBase[entry >> 4] + static_cast<uint32_t>(bits & ((uint64_t{1} << extra) - 1));
        if (distance > 32767)
            break;
        bits >>= extra;
        avail -= extra;
        committed = bits;
        committed_count = avail;
        uint32_t copy = length;
        // Only as much of the match as fits is copied now; the rest is handed over through kMatch
        // below.
        if (copy > static_cast<uint32_t>(count - n))
            copy = static_cast<uint32_t>(count - n);
        uint8_t *dst = out + n;
        if (distance <= static_cast<uint32_t>(n - start)) {
            const uint8_t *src = dst - distance;
            uint32_t i = 0;
            // A closer source overlaps the bytes being written and has to go one at a time:
            // distance 3 after "abc" with length 7 must give "abcabca".
            if (distance >= 8) // eight bytes a step never read bytes not yet written
                for (; i + 8 <= copy; i += 8)
                    memcpy(dst + i, src + i, 8);
            for (; i < copy; i++)
                dst[i] = src[i];
        } else {
            // The match starts in the window (bytes before this call).
            const unsigned before = m_window_pos;
            // The window is not updated during this call, so older bytes are counted back from its
            // position at entry. With start 100, n 102 and distance 5, the first three bytes come
            // from the window and the next from out[100].
            for (uint32_t i = 0; i < copy; i++) {
                const int at = n + static_cast<int>(i) - static_cast<int>(distance);
                dst[i] = at >= start ? out[at] : m_window[(before - static_cast<unsigned>(start - at)) & 0x7FFF];
            }
        }
        n += static_cast<int>(copy);
        if (copy < length) {
            // With 10 bytes of room and a length of 258, 248 remain; Produce continues them from
            // the window, which is brought up to date before returning.
            m_remaining = length - copy;
            m_distance_value = distance;
            m_state = kMatch;
            break;
        }
        if (n == count)
            break;
    }
    m_bit_buffer = committed;
    m_bit_count = committed_count;
    m_input_pos = in_pos;
    // The window keeps the last 32 KiB delivered.
    const int produced = n - start;
    const int keep = produced < 32768 ? produced : 32768;
    // Skips the positions of bytes that would be overwritten anyway, so the window ends up as if
    // every byte had passed through it. For 40000 bytes produced, the first 7232 are skipped.
    unsigned pos = (m_window_pos + static_cast<unsigned>(produced - keep)) & 0x7FFF;
    const uint8_t *from = out + n - keep;
    for (int left = keep; left > 0;) {
        // Splits the copy where the ring wraps, so there are at most two pieces.
        const int run = left < static_cast<int>(32768 - pos) ? left : static_cast<int>(32768 - pos);
        memcpy(m_window + pos, from, static_cast<size_t>(run));
        from += run;
        left -= run;
        pos = (pos + static_cast<unsigned>(run)) & 0x7FFF;
    }
    m_window_pos = static_cast<uint16_t>(pos);
    m_delivered += static_cast<uint32_t>(produced);
    return n;
}

// Runs the state machine until the buffer is full or decoding stops. What is unfinished stays in
// m_state and m_remaining, so the next call resumes there, even inside a match. Bytes made before
// an error still count in the result.
int CDeflateStream::Produce(uint8_t *out, int count)
{
    int n = 0;
    while (n < count) {
        switch (m_state) {
        case kBlockHeader:
            if (!ReadBlockHeader())
                return n;
            break;
        case kStored:
            // Also handles a stored block of length 0, which goes straight on to the next header.
            if (m_remaining == 0) {
                m_state = kBlockHeader;
                break;
            }
            while (m_remaining > 0 && n < count) {
                uint8_t byte;
                if (!NextByte(&byte))
                    return n;
                m_remaining--;
                m_window[m_window_pos] = byte;
                m_window_pos = (m_window_pos + 1) & 0x7FFF;
                out[n++] = byte;
                m_delivered++;
            }
            break;
        case kSymbols: {
            // The fast path may have filled the buffer, ended the block or left a match open; the
            // state tells which. If it is still kSymbols with room left, the code below decodes at
            // least one symbol with full checks.
            n = FastSymbols(out, n, count);
            if (n == count || m_state != kSymbols)
                break;
            int symbol;
            if (!DecodeSymbol(m_literal, &symbol))
                return n;
            // Literals are the common case: stay in this loop for runs of them.
            while (symbol < 256) {
                // The window is written along with the output here, because FastSymbols and kMatch
                // take their history from it.
                m_window[m_window_pos] = static_cast<uint8_t>(symbol);
                m_window_pos = (m_window_pos + 1) & 0x7FFF;
                out[n++] = static_cast<uint8_t>(symbol);
                m_delivered++;
                if (n == count)
                    return n;
                if (!DecodeSymbol(m_literal, &symbol))
                    return n;
            }
            if (symbol == 256) {
                m_state = kBlockHeader;
                break;
            }
            if (symbol > 285) {
                Stop(kBadSymbol);
                return n;
            }
            int extra;
            if (!Bits(kLengthExtra[symbol - 257], &extra))
                return n;
            uint32_t length = kLengthBase[symbol - 257] + static_cast<uint32_t>(extra);
            int dsym;
            if (!DecodeSymbol(m_distance, &dsym))
                return n;
            if (dsym > 29) {
                Stop(kBadSymbol);
                return n;
            }
            if (!Bits(kDistanceExtra[dsym], &extra))
                return n;
            uint32_t distance = kDistanceBase[dsym] + static_cast<uint32_t>(extra);
            if (distance > 32767) {
                Stop(kFarDistance);
                return n;
            }
            // The match is only recorded here and copied by kMatch, so it can span calls.
            m_remaining = length;
            m_distance_value = distance;
            m_state = kMatch;
            break;
        }
        case kMatch:
            if (m_remaining == 0) {
                m_state = kSymbols;
                break;
            }
            while (m_remaining > 0 && n < count) {
                // The mask wraps a position before the start of the ring: position 2 with distance
                // 5 reads 32765. Writing each byte back before the next read lets a match repeat
                // its own output.
                uint8_t byte = m_window[(m_window_pos - m_distance_value) & 0x7FFF];
                m_window[m_window_pos] = byte;
                m_window_pos = (m_window_pos + 1) & 0x7FFF;
                out[n++] = byte;
                m_delivered++;
                m_remaining--;
            }
            break;
        default: // stopped, or tables that could not be built
            return n;
        }
    }
    return n;
}

bool CDeflateStream::ReadByte(uint8_t *out)
{
    // Costs a full pass through the state machine per byte; a long match is then served over many
    // calls through kMatch.
    return Produce(out, 1) == 1;
}

int CDeflateStream::Read(void *buffer, int count)
{
    return count > 0 ? Produce(static_cast<uint8_t *>(buffer), count) : 0;
}
