/*
 * Parses a configuration text into sections and lines, looks up and edits values in them, and
 * writes them back. ini_load reads the file and passes its text to ini_parse, which cuts it into
 * logical lines and gives each to ParseHeader or ParseLine. An entry holds its value twice,
 * `value` as written for ini_write and `joined_value` for ini_get, so an edit must set both. The
 * lines before the first header form a section of their own, which comes first in the list even
 * when it is empty. The caller owns the returned file and ends it with ini_free.
 */
#include "management-client/client/ini_file.h"

#include "core/base/full_io.h"
#include "core/base/ownership.h"

#include <vtux/errors.h>

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <memory>
#include <new>

namespace {

bool IsBlank(char c)
{
    return isspace(static_cast<unsigned char>(c)) != 0;
}

// Splits one logical line into its section (a header) or its six parts;
// false for a line that is none of blank, comment, header or "key = value".
bool ParseHeader(const std::string &line, ini_section &section)
{
    size_t open = line.find('[');
    size_t close = line.find(']', open);
    if (close == std::string::npos)
        return false;
    section.has_header = true;
    section.prefix = line.substr(0, open);
    section.name = line.substr(open + 1, close - open - 1);
    section.suffix = line.substr(close + 1);
    return true;
}

// Where the comment of a line starts (npos for none): a line starting with
// "#" or ";" is all comment; otherwise the first "#" that is neither inside
// a quoted run nor made plain by a backslash.
size_t CommentStart(const std::string &line)
{
    if (!line.empty() && (line[0] == '#' || line[0] == ';'))
        return 0;
    char closer = 0;
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        // The character after a backslash is stepped over, so \# starts no comment and \" opens no
        // quoted run.
        if (c == '\\') {
            ++i;
            continue;
        }
        if (c == '\'' || c == '"') {
            closer = closer == c ? 0 : c;
            continue;
        }
        if (c == '#' && closer == 0)
            return i;
    }
    return std::string::npos;
}

std::string WithoutContinuations(const std::string &value)
{
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size() && value[i + 1] == '\n') {
            ++i;
            continue;
        }
        out += value[i];
    }
    return out;
}

// In "path = /srv  # data" the key is "path", the separator " = ", the value "/srv", the trail two
// blanks and the comment "# data"; put together, the parts give the line again, which ini_write
// relies on. A carriage return at the end of an entry counts as a blank and lands in the trail.
bool ParseLine(const std::string &text, ini_line &line)
{
    size_t comment = CommentStart(text);
    std::string body = text.substr(0, comment);
    if (comment != std::string::npos)
        line.comment = text.substr(comment);
    size_t first = 0;
    while (first < body.size() && IsBlank(body[first]))
        ++first;
    size_t last = body.size();
    while (last > first && IsBlank(body[last - 1]))
        --last;
    line.lead = body.substr(0, first);
    line.trail = body.substr(last);
    std::string rest = body.substr(first, last - first);
    if (rest.empty())
        return true;
    size_t equals = rest.find('=');
    if (equals == std::string::npos)
        return false;
    size_t key_end = equals;
    while (key_end > 0 && IsBlank(rest[key_end - 1]))
        --key_end;
    // The separator takes in every blank and equals sign up to the value, so "a == b" has the
    // value "b".
    size_t value_start = key_end;
    while (value_start < rest.size() && (IsBlank(rest[value_start]) || rest[value_start] == '='))
        ++value_start;
    line.has_key = true;
    line.key = rest.substr(0, key_end);
    line.separator = rest.substr(key_end, value_start - key_end);
    line.value = rest.substr(value_start);
    line.joined_value = WithoutContinuations(line.value);
    return true;
}

} // namespace

ini_file *ini_parse(const std::string &data)
{
    if (data.size() > kIniMaxFileBytes || data.find('\0') != std::string::npos)
        return nullptr;
    auto file = std::make_unique<ini_file>();
    ini_section current;
    size_t at = 0;
    while (at < data.size()) {
        // A line ends at a line break that no "\" continues, or at the end.
        size_t end = at;
        for (;;) {
            end = data.find('\n', end);
            // An `end` equal to `at` is an empty line; looking at the character before it would
            // find the previous line's break or, at position 0, read before the start of the text.
            if (end == std::string::npos || end == at || data[end - 1] != '\\')
                break;
            ++end;
        }
        std::string text = data.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? data.size() : end + 1;
        if (text.size() > kIniMaxLineBytes)
            return nullptr;
        size_t first = 0;
        while (first < text.size() && IsBlank(text[first]))
            ++first;
        if (first < text.size() && text[first] == '[') {
            file->sections.push_back(std::move(current));
            current = ini_section();
            if (!ParseHeader(text, current))
                return nullptr;
            continue;
        }
        ini_line line;
        if (!ParseLine(text, line))
            return nullptr;
        current.lines.push_back(std::move(line));
    }
    file->sections.push_back(std::move(current));
    return file.release();
}

ini_file *ini_load(const char *path, uint32_t *error)
{
    uint32_t dummy;
    uint32_t &rc = error != nullptr ? *error : dummy;
    // Set before anything can fail, so the early returns and a failed parse need no code of their
    // own; just success and a lack of memory change it.
    rc = VT_EFAULT;
    if (path == nullptr)
        return nullptr;
    // O_NONBLOCK keeps the opening of a named pipe without a writer from hanging. The regular-file
    // test is then made on the opened descriptor, so it holds for the very file that is read.
    vt::unique_fd fd(open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > kIniMaxFileBytes)
        return nullptr;
    try {
        std::string data(static_cast<size_t>(st.st_size), '\0');
        if (!vt::read_full(fd.get(), data.data(), data.size()))
            return nullptr;
        ini_file *file = ini_parse(data);
        if (file != nullptr)
            rc = VT_OK;
        return file;
    } catch (const std::bad_alloc &) {
        rc = VT_ENOMEM;
        return nullptr;
    }
}

void ini_free(ini_file *file)
{
    delete file;
}

// The pointer leads into the line's own string. A later ini_set or ini_remove_key on the section,
// or ini_free, can make it invalid, so a caller that keeps the value must copy it.
const char *ini_get(const ini_section *section, const char *key)
{
    if (section == nullptr || key == nullptr)
        return nullptr;
    for (const ini_line &line : section->lines)
        if (line.has_key && strcasecmp(line.key.c_str(), key) == 0)
            return line.joined_value.c_str();
    return nullptr;
}

ini_section *ini_find_section(ini_file *file, const char *name)
{
    if (file == nullptr || name == nullptr)
        return nullptr;
    for (ini_section &section : file->sections)
        if (section.has_header && strcasecmp(section.name.c_str(), name) == 0)
            return &section;
    return nullptr;
}

uint32_t ini_set(ini_section *section, const char *key, const char *value)
{
    if (section == nullptr || key == nullptr || value == nullptr)
        return VT_EINVAL;
    try {
        for (ini_line &line : section->lines)
            if (line.has_key && strcasecmp(line.key.c_str(), key) == 0) {
                line.value = line.joined_value = value;
                return VT_OK;
            }
        ini_line added;
        added.has_key = true;
        added.key = key;
        added.separator = " = ";
        added.value = added.joined_value = value;
        // `after` ends on the last line with a key, or stays at end() when there is none.
        // Inserting behind that line keeps closing blank lines and comments below the new entry,
        // before the next header.
        auto after = section->lines.end();
        for (auto it = section->lines.begin(); it != section->lines.end(); ++it)
            if (it->has_key && !it->separator.empty())
                after = it;
        if (after == section->lines.end()) {
            section->lines.push_back(std::move(added));
        } else {
            added.lead = after->lead;
            section->lines.insert(after + 1, std::move(added));
        }
        return VT_OK;
    } catch (const std::bad_alloc &) {
        return VT_ENOMEM;
    }
}

void ini_remove_key(ini_section *section, const char *key)
{
    if (section == nullptr || key == nullptr)
        return;
    for (auto it = section->lines.begin(); it != section->lines.end(); ++it)
        if (it->has_key && strcasecmp(it->key.c_str(), key) == 0) {
            // erase makes the iterator invalid, so the loop has to end here. A second line with
            // the same key remains, and ini_get then finds that one.
            section->lines.erase(it);
            return;
        }
}

void ini_write(const ini_file *file, FILE *stream)
{
    if (file == nullptr || stream == nullptr)
        return;
    for (const ini_section &section : file->sections) {
        if (section.has_header)
            fprintf(stream, "%s[%s]%s\n", section.prefix.c_str(), section.name.c_str(), section.suffix.c_str());
        // `value` is written and not `joined_value`, so a continued entry goes out over several
        // lines again. In a blank or comment line the key, separator and value are empty and add
        // nothing.
        for (const ini_line &l : section.lines)
            fprintf(stream, "%s%s%s%s%s%s\n", l.lead.c_str(), l.key.c_str(), l.separator.c_str(), l.value.c_str(),
                    l.trail.c_str(), l.comment.c_str());
    }
}
