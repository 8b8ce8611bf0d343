// Splits a text file into tokens: maximal runs of bytes that are not in a
// separator set. The file is read in pieces of 4095 bytes; tokens and
// separator runs may span pieces.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>

// A reader of one file at a time (Open ... Release).
class CWSTokenReader {
public:
    CWSTokenReader() = default;
    ~CWSTokenReader() { Release(); }
    CWSTokenReader(const CWSTokenReader &) = delete;
    CWSTokenReader &operator=(const CWSTokenReader &) = delete;

    // Default separators "\r\n\t " with length 5 (the zero byte included).
    // Opens the file (a failed open leaves a reader with no tokens).
    void Open(const char *path);
    void Open(const char *path, const char *separators);
    void Open(const char *path, const char *separators, size_t length);

    // True while another token follows.
    bool HasToken();
    // Newly allocated (malloc) texts that the caller frees; null when none.
    char *NextToken();
    char *NextSeparators();
    // Moves the cursor to the next occurrence of the sequence (the separator
    // set taken whole when null): 0 found, -1 the data ended first.
    int SkipTo(const char *sequence);
    int SkipTo(const char *sequence, size_t length);
    // Closes the file and drops the buffer.
    void Release();

    static constexpr size_t kCapacity = 4095; // bytes read per piece

private:
    bool IsSeparator(unsigned char c) const;
    // Reads the next piece over the buffer: 0 read (the last piece sets the
    // end), 2 a read error, 3 at the end already, 5 no file.
    int Fill();
    bool AtDataEnd() const { return m_cursor >= m_count; }
    // Appends buffer[mark, cursor) to a malloc'd text; false when out of memory.
    bool Append(char **text, size_t *length);

    std::string m_separators;
    std::unique_ptr<char[]> m_buffer;
    size_t m_mark = 0;
    size_t m_cursor = 0;
    FILE *m_file = nullptr;
    size_t m_count = 0;
    size_t m_separator_length = 0;
    bool m_end = false;
    bool m_finished = true;
};
