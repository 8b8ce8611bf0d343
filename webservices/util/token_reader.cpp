/*
 * Reads a file piece by piece into one buffer and hands out tokens, separator runs or the place of
 * a byte sequence. The buffer is described by m_mark, where the text being collected starts,
 * m_cursor, the next byte to look at, and m_count, the bytes it holds. The scanning methods move
 * the cursor to the end of the data, save what lies between mark and cursor with Append, and call
 * Fill, which overwrites the buffer. Once m_finished is set, they return nothing until the next
 * Open.
 */
#include "webservices/util/token_reader.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace {
constexpr char kDefaultSeparators[] = "\r\n\t ";
}

void CWSTokenReader::Open(const char *path)
{
    // sizeof counts the terminating zero, so a zero byte also separates tokens here, unlike with
    // the strlen overload below.
    Open(path, kDefaultSeparators, sizeof kDefaultSeparators);
}

void CWSTokenReader::Open(const char *path, const char *separators)
{
    Open(path, separators, separators ? strlen(separators) : 0);
}

void CWSTokenReader::Open(const char *path, const char *separators, size_t length)
{
    Release();
    m_finished = true;
    m_file = path ? fopen(path, "rb") : nullptr;
    if (!m_file)
        return;
    try {
        m_separators.assign(length + 1, '\0');
        if (separators && length)
            memcpy(m_separators.data(), separators, length);
        m_buffer.reset(new char[kCapacity + 1]);
    } catch (const std::bad_alloc &) {
        // Also closes the file that was just opened.
        Release();
        m_finished = true;
        return;
    }
    m_buffer[0] = '\0';
    m_separator_length = length;
    m_mark = m_cursor = m_count = 0;
    m_end = false;
    m_finished = false;
    fseek(m_file, 0, SEEK_SET);
}

void CWSTokenReader::Release()
{
    m_separators.clear();
    m_buffer.reset();
    if (m_file)
        fclose(m_file);
    m_file = nullptr;
    m_mark = m_cursor = m_count = 0;
    m_finished = true;
}

bool CWSTokenReader::IsSeparator(unsigned char c) const
{
    // Searches by length, so zero bytes can be in the set. With an empty set no byte separates,
    // and the whole file is one token.
    return m_separator_length && memchr(m_separators.data(), c, m_separator_length) != nullptr;
}

// 0 a piece was read; 5 no open file; 3 the end was reached earlier; 2 a read error.
int CWSTokenReader::Fill()
{
    if (!m_file)
        return 5;
    if (m_end)
        return 3;
    size_t n = fread(m_buffer.get(), 1, kCapacity, m_file);
    m_count = n;
    m_buffer[n] = '\0';
    m_mark = m_cursor = 0;
    // A full piece does not tell whether the file ends here. If it does, the next call reads 0
    // bytes and still returns 0, so callers have to test AtDataEnd again.
    if (n == kCapacity)
        return 0;
    if (feof(m_file) && !ferror(m_file)) {
        // The last piece is still in the buffer and gets scanned, but the file is closed already;
        // a later call therefore returns 5.
        m_end = true;
        fclose(m_file);
        m_file = nullptr;
        return 0;
    }
    m_end = true;
    m_finished = true;
    return 2;
}

bool CWSTokenReader::Append(char **text, size_t *length)
{
    size_t n = m_cursor - m_mark;
    // When realloc fails, the old text is still valid and remains the caller's to free.
    char *grown = static_cast<char *>(realloc(*text, *length + n + 1));
    if (!grown)
        return false;
    memcpy(grown + *length, m_buffer.get() + m_mark, n);
    *length += n;
    grown[*length] = '\0';
    *text = grown;
    // Must happen before the next Fill, which overwrites these bytes.
    m_mark = m_cursor;
    return true;
}

// Skips leading separators for good, so NextSeparators called after it no longer sees that run.
bool CWSTokenReader::HasToken()
{
    while (!m_finished) {
        while (!AtDataEnd() && IsSeparator(static_cast<unsigned char>(m_buffer[m_cursor])))
            m_cursor++;
        m_mark = m_cursor;
        if (!AtDataEnd())
            return true;
        if (Fill() != 0) {
            m_finished = true;
            return false;
        }
    }
    return false;
}

char *CWSTokenReader::NextToken()
{
    if (!HasToken())
        return nullptr;
    char *text = nullptr;
    size_t length = 0;
    for (;;) {
        while (!AtDataEnd() && !IsSeparator(static_cast<unsigned char>(m_buffer[m_cursor])))
            m_cursor++;
        if (!Append(&text, &length)) {
            free(text);
            m_finished = true;
            return nullptr;
        }
        if (!AtDataEnd())
            break; // a separator ends the token
        // The token touched the end of the piece and may go on. If the new piece starts with a
        // separator, the next round appends nothing and ends the token.
        int rc = Fill();
        if (rc == 3)
            m_finished = true;
        if (rc != 0)
            break;
    }
    return text;
}

char *CWSTokenReader::NextSeparators()
{
    if (m_finished)
        return nullptr;
    if (AtDataEnd() && Fill() != 0)
        return nullptr;
    if (AtDataEnd() || !IsSeparator(static_cast<unsigned char>(m_buffer[m_cursor])))
        return nullptr;
    char *text = nullptr;
    size_t length = 0;
    for (;;) {
        while (!AtDataEnd() && IsSeparator(static_cast<unsigned char>(m_buffer[m_cursor])))
            m_cursor++;
        if (!Append(&text, &length)) {
            free(text);
            m_finished = true;
            return nullptr;
        }
        // Stops at the first token byte or when no further piece comes; the text collected so far
        // is returned either way.
        if (!AtDataEnd() || Fill() != 0)
            break;
    }
    return text;
}

int CWSTokenReader::SkipTo(const char *sequence)
{
    if (!sequence)
        return SkipTo(m_separators.data(), m_separator_length);
    return SkipTo(sequence, strlen(sequence));
}

int CWSTokenReader::SkipTo(const char *sequence, size_t length)
{
    if (m_finished || !sequence)
        return -1;
    if (length == 0)
        return 0;
    // Knuth-Morris-Pratt, so that a partial match can continue in the next
    // piece after the previous one is gone.
    std::vector<size_t> fail(length, 0);
    // fail[i] is the length of the longest proper prefix of the sequence that also ends at i. For
    // "aab" it is 0, 1, 0: in "aaab" the third a breaks a match of 2, falls back to 1, matches
    // again as 2, and the b completes it.
    for (size_t i = 1, k = 0; i < length; i++) {
        while (k > 0 && sequence[i] != sequence[k])
            k = fail[k - 1];
        if (sequence[i] == sequence[k])
            k++;
        fail[i] = k;
    }
    size_t matched = 0;
    for (;;) {
        while (!AtDataEnd()) {
            char c = m_buffer[m_cursor];
            while (matched > 0 && c != sequence[matched])
                matched = fail[matched - 1];
            if (c == sequence[matched])
                matched++;
            m_cursor++;
            // The cursor is one past the match. If "MARKER" was split after "MAR", it is 3 here,
            // less than the length 6, so it goes to 0 and the next token starts with "KER".
            if (matched == length) {
                // Stand at the occurrence, or at the part of it in this piece.
                m_cursor = m_cursor >= length ? m_cursor - length : 0;
                m_mark = m_cursor;
                return 0;
            }
        }
        if (Fill() != 0) {
            m_finished = true;
            return -1;
        }
    }
}
