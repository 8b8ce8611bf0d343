// Section/key configuration files of the kind of Samba's smb.conf: section
// headers in square brackets and "key = value" lines. Every line keeps its
// exact spacing and comment, so that a file written back differs only where
// a value was changed. A line ending in "\" continues on the next one: the
// joined line is one entry whose value (as ini_get gives it) has each "\"
// and line break removed, while writing gives back the lines as they were.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct ini_line {
    // The six parts that make up the line when written back.
    std::string lead, key, separator, value, trail, comment;
    bool has_key = false;
    std::string joined_value; // the value without its continuation breaks
};

struct ini_section {
    bool has_header = false; // false for the lines before the first header
    std::string prefix, name, suffix;
    std::vector<ini_line> lines;
};

struct ini_file {
    std::vector<ini_section> sections;
};

// Files larger than this, or lines longer, are refused.
inline constexpr size_t kIniMaxFileBytes = 16u << 20;
inline constexpr size_t kIniMaxLineBytes = 64u << 10;

// Reads a file; null when it is missing, not a regular file, too large, not
// readable, or holds a header without "]", a line that is neither blank,
// comment, header nor "key = value", or a zero byte. `error` (optional)
// receives 0x8000000f, or 0x80000003 when memory runs out.
ini_file *ini_load(const char *path, uint32_t *error = nullptr);
// Reads a file's text as ini_load does; null when it does not parse.
ini_file *ini_parse(const std::string &text);
// Frees a file; null is ignored.
void ini_free(ini_file *file);
// The value of the first line whose key equals `key` without regard to case,
// or null.
const char *ini_get(const ini_section *section, const char *key);
// The first section whose header name equals `name` without regard to case
// (never the lines before the first header), or null.
ini_section *ini_find_section(ini_file *file, const char *name);
// Replaces the value of the key's line, or adds a line after the last line
// with a key (its leading blanks copied); 0, or 0x80000003.
uint32_t ini_set(ini_section *section, const char *key, const char *value);
// Removes the first line of the key.
void ini_remove_key(ini_section *section, const char *key);
// Writes the file: each header as prefix, "[", name, "]", suffix, each line
// as its six parts, every one followed by a line break.
void ini_write(const ini_file *file, FILE *stream);
