// Text helpers shared by the readers and namers of both update protocols.
#pragma once

#include <string>

class TiXmlDocument;
class TiXmlElement;

namespace vt_update {

// Exactly 32 hexadecimal digits.
bool is_hex32(const std::string &s);
// a-z made upper case, anything else as it is.
char upper(char c);
// Decimal value of a text, clamped to the int range (strtol rules).
int to_int(const char *text);
// A whole text of at most 9 decimal digits (with an optional '-') into
// *out; false for anything else, an empty text included.
bool strict_int(const std::string &text, int *out);
// Appends ' name="value"' with the value escaped.
void append_attribute(std::string &out, const char *name, const std::string &value);
// Parses a well-formed UTF-8 XML text; false when it is not loadable.
bool load_xml(TiXmlDocument &doc, const std::string &xml);
// load_xml with the document's root element in *root: 0, -3 when the text
// is not loadable, -4 when it has no root element.
int load_xml_root(TiXmlDocument &doc, const std::string &xml, TiXmlElement **root);
// Creates every folder of a path, each level in turn (mode 0755); errors are
// left for the later file operations to report.
void make_dirs(const std::string &path);
// Hexadecimal MD5 of a file (gz: of its gunzipped content); empty when it
// cannot be read.
std::string md5_of(const std::string &path, bool gz);

} // namespace vt_update
