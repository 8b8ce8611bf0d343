// Stackable byte streams: a file stream over a standard-I/O file, a buffered
// stream that holds the whole of another stream in memory, and a decoder of
// raw deflate data that delivers one byte per call. The container layer reads
// SDXS containers through file -> buffered -> deflate.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

// A byte stream over some source.
class CStream {
public:
    virtual ~CStream() = default;
    // Takes the source (its kind depends on the stream); false when unusable.
    virtual bool Attach(void *source) = 0;
    // One byte; false at the end or on an error.
    virtual bool ReadByte(uint8_t *out) = 0;
    // True when nothing is left to read.
    virtual bool AtEnd() = 0;
    // Moves to an absolute position; false when the stream cannot.
    virtual bool Seek(int offset) = 0;
    // Up to `count` bytes; the number read (0 at the end or on an error).
    virtual int Read(void *buffer, int count) = 0;
    virtual int ReadU8(uint8_t *out) { return Read(out, 1); }
    // Little-endian words; false when the stream ends first.
    virtual bool ReadU16(uint16_t *out);
    virtual bool ReadU32(uint32_t *out);
    // The number of bytes written (0 for read-only streams).
    virtual int Write(const void *data, int count) = 0;
    virtual int WriteU8(uint8_t value) { return Write(&value, 1); }
    // Little-endian words; false when not all bytes were written.
    virtual bool WriteU16(uint16_t value);
    virtual bool WriteU32(uint32_t value);
    // The total size and the position, in bytes (0 where unknown).
    virtual int Size() = 0;
    virtual int Tell() = 0;
};

// A stream over a stdio file.
class CFileStream : public CStream {
public:
    // source: a FILE*, not owned and never closed by the stream.
    bool Attach(void *source) override;
    bool ReadByte(uint8_t *out) override;
    bool AtEnd() override;
    bool Seek(int offset) override;
    int Read(void *buffer, int count) override;
    int Write(const void *data, int count) override;
    int Size() override;
    int Tell() override;

private:
    FILE *m_file = nullptr;
};

// A read-only stream over the whole of another stream, held in memory.
class CBufferedStream : public CStream {
public:
    // source: a CStream*; all of it from its position on is read at once.
    bool Attach(void *source) override;
    bool ReadByte(uint8_t *out) override;
    bool AtEnd() override;
    bool Seek(int offset) override;
    int Read(void *buffer, int count) override;
    int Write(const void *, int) override { return 0; }
    int WriteU8(uint8_t) override { return 0; }
    bool WriteU16(uint16_t) override { return false; }
    bool WriteU32(uint32_t) override { return false; }
    int Size() override { return static_cast<int>(m_size); }
    int Tell() override { return static_cast<int>(m_position); }

private:
    CStream *m_source = nullptr;
    uint32_t m_position = 0;
    uint32_t m_size = 0;
    std::vector<uint8_t> m_buffer;
};

// A read-only stream that inflates raw deflate data from another stream.
class CDeflateStream : public CStream {
public:
    // Where decoding stands, and why it stopped.
    enum State { kStopped = 0, kBlockHeader = 1, kStored = 2, kSymbols = 3, kMatch = 4, kTableFailed = 5 };
    enum Error { kNone = 0, kBadRepeat = 1, kBadBlock = 2, kFarDistance = 3, kBadSymbol = 4 };

    CDeflateStream();
    // source: a CStream* holding raw deflate data (RFC 1951).
    bool Attach(void *source) override;
    bool ReadByte(uint8_t *out) override;
    bool AtEnd() override { return m_state == kStopped; }
    bool Seek(int) override { return false; }
    int Read(void *buffer, int count) override;
    int Write(const void *, int) override { return 0; }
    int WriteU8(uint8_t) override { return 0; }
    bool WriteU16(uint16_t) override { return false; }
    bool WriteU32(uint32_t) override { return false; }
    int Size() override { return 0; }
    int Tell() override { return 0; }
    // Starts decoding again at a block header; returns this stream.
    virtual CDeflateStream *ResetState();

    // The decoder's state, its error and the bytes delivered so far.
    int state() const { return m_state; }
    int error() const { return m_error; }
    uint32_t delivered() const { return m_delivered; }

private:
    // A canonical Huffman code as a direct lookup table indexed by the next
    // max_length input bits (least-significant bit first); an entry holds
    // (symbol << 4) | code length, 0 where no code leads.
    struct Table {
        std::vector<uint16_t> entries;
        int max_length = 0;
        bool Build(const uint8_t *lengths, int count);
    };

    // Decodes up to `count` bytes into out; the number produced.
    int Produce(uint8_t *out, int count);
    // The fast path of Produce while enough input is buffered.
    int FastSymbols(uint8_t *out, int n, int count);
    // Tops the bit buffer up from the source.
    void Refill();
    // The next `count` bits, least significant first; false when input ends.
    bool Bits(int count, int *value);
    // The next whole byte of input (for stored blocks); false at the end.
    bool NextByte(uint8_t *byte);
    // The next symbol of a Huffman table; false for a bad code or the end.
    bool DecodeSymbol(const Table &table, int *symbol);
    // Reads a block header (and its tables); false stops with the error set.
    bool ReadBlockHeader();
    bool ReadDynamicTables();
    // Ends decoding with `error`.
    void Stop(int error) { m_state = kStopped; m_error = error; }

    int m_state = kStopped;
    int m_error = kNone;
    int m_final_block = 0;
    int m_block_type = 0;
    uint32_t m_delivered = 0;
    uint8_t m_window[32768];
    uint16_t m_window_pos = 0;
    // Bit reader: bits not yet used, and bytes read ahead from the source.
    uint64_t m_bit_buffer = 0;
    int m_bit_count = 0;
    uint8_t m_input[4096];
    int m_input_pos = 0;
    int m_input_len = 0;
    bool m_source_done = false;
    Table m_literal;
    Table m_distance;
    Table m_code_length;
    uint32_t m_remaining = 0;
    uint32_t m_distance_value = 0;
    CStream *m_source = nullptr;
};
