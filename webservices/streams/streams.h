// Stackable byte streams: a file stream over a standard-I/O file, a buffered
// stream that holds the whole of another stream in memory, and a decoder of
// raw deflate data that delivers one byte per call. The container layer reads
// SDXS containers through file -> buffered -> deflate.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

class CStream {
public:
    virtual ~CStream() = default;
    virtual bool Attach(void *source) = 0;
    virtual bool ReadByte(uint8_t *out) = 0;
    virtual bool AtEnd() = 0;
    virtual bool Seek(int offset) = 0;
    virtual int Read(void *buffer, int count) = 0;
    virtual int ReadU8(uint8_t *out) { return Read(out, 1); }
    virtual bool ReadU16(uint16_t *out);
    virtual bool ReadU32(uint32_t *out);
    virtual int Write(const void *data, int count) = 0;
    virtual int WriteU8(uint8_t value) { return Write(&value, 1); }
    virtual bool WriteU16(uint16_t value);
    virtual bool WriteU32(uint32_t value);
    virtual int Size() = 0;
    virtual int Tell() = 0;
};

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

class CDeflateStream : public CStream {
public:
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
    virtual CDeflateStream *ResetState();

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

    int Produce(uint8_t *out, int count);
    int FastSymbols(uint8_t *out, int n, int count);
    void Refill();
    bool Bits(int count, int *value);
    bool NextByte(uint8_t *byte);
    bool DecodeSymbol(const Table &table, int *symbol);
    bool ReadBlockHeader();
    bool ReadDynamicTables();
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
