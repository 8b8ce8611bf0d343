/*
 * Small helpers without shared state that check and convert text, parse XML and handle folders and
 * checksums for the update code. XML goes from load_xml_root through load_xml, which refuses
 * malformed UTF-8 before the parser sees it. Failures come back as false, a negative code or an
 * empty string.
 */
#include "webservices/update/update_text.h"

#include "webservices/util/ws_util.h"
#include "core/base/utf8.h"
#include "core/text/escape.h"
#include "core/text/parse_number.h"

#include <tinyxml.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sys/stat.h>

namespace vt_update {

bool is_hex32(const std::string &s)
{
    if (s.size() != 32)
        return false;
    // The cast matters because isxdigit is undefined for negative values, which a plain char can
    // hold for bytes above 127.
    for (char c : s)
        if (!isxdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}

char upper(char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

void make_dirs(const std::string &path)
{
    // The search starts at 1 so that a leading slash does not yield an empty folder name: "/a/b/c"
    // makes "/a" and "/a/b" here, and the full path after the loop.
    for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1))
        mkdir(path.substr(0, pos).c_str(), 0755);
    mkdir(path.c_str(), 0755);
}

std::string md5_of(const std::string &path, bool gz)
{
    char text[33] = {};
    int rc = gz ? CWSUtil::MD5GzFileHex(path.c_str(), text) : CWSUtil::MD5FileHex(path.c_str(), text);
    return rc == 0 ? std::string(text) : std::string();
}

bool strict_int(const std::string &text, int *out)
{
    static constexpr vt::number_form kNineDigits{.max_digits = 9};
    return vt::parse_number(text, -999999999, 999999999, out, kNineDigits);
}

int to_int(const char *text)
{
    errno = 0;
    long v = strtol(text, nullptr, 10);
    // Where long is wider than int, 3000000000 becomes INT_MAX here instead of wrapping in the
    // cast. Text without leading digits gives 0.
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return static_cast<int>(v);
}

// The XML reader skips over multi-byte characters by their lead byte, which
// on malformed UTF-8 runs past the end of the text: only well-formed UTF-8
// reaches it, and with zero bytes to spare after the end.
bool load_xml(TiXmlDocument &doc, const std::string &xml)
{
    if (!vt_utf8_valid(xml.data(), xml.size()))
        return false;
    std::string padded = xml;
    padded.append(8, '\0');
    doc.Parse(padded.c_str());
    return !doc.Error();
}

int load_xml_root(TiXmlDocument &doc, const std::string &xml, TiXmlElement **root)
{
    if (!load_xml(doc, xml))
        return -3;
    *root = doc.RootElement();
    return *root == nullptr ? -4 : 0;
}

void append_attribute(std::string &out, const char *name, const std::string &value)
{
    out += ' ';
    out += name;
    out += "=\"";
    vt::append_xml_escaped(out, value.data(), value.size(), vt::kXmlAllQuotes);
    out += '"';
}

} // namespace vt_update
