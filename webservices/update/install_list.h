// The install list of either protocol: the <l> locations an update
// installed into, each with its <f> files. The two protocols differ only in
// the attributes their elements carry; the walk, the checks every listed
// file keeps and the layout of the text are written once, here.
#pragma once

#include "webservices/update/update_records.h"
#include "webservices/update/update_text.h"
#include "core/text/format.h"

#include <tinyxml.h>

#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <vector>

namespace vt_update {

// True when a listed file carries what both protocols require: an "md5" of
// 32 hex digits, a "sign" that is one of "*+-0" and a "path" that stays
// below its folder.
inline bool listed_file_ok(const TiXmlElement *f)
{
    const char *md5 = f->Attribute("md5");
    const char *path = f->Attribute("path");
    const char *sign = f->Attribute("sign");
    return md5 != nullptr && path != nullptr && sign != nullptr && sign[0] != '\0' &&
           std::strchr("*+-0", sign[0]) != nullptr && is_hex32(md5) && safe_relative_path(path);
}

// Reads every location of the install list `xml` into `out` (emptied
// first): read_location(l, &location) fills one from its <l> element
// (false: refused), read_file(f, &location) adds one of its <f> elements
// that listed_file_ok passed (false: refused). Returns 0, -3 when the text
// is not loadable, -4 without a root, -1113 for a refused location, -1111
// for a refused file; `out` is empty after a failure.
template <class Location, class ReadLocation, class ReadFile>
int parse_install_list_with(const std::string &xml, std::vector<Location> &out, ReadLocation read_location,
                            ReadFile read_file)
{
    out.clear();
    TiXmlDocument doc;
    TiXmlElement *root = nullptr;
    if (int rc = load_xml_root(doc, xml, &root); rc != 0)
        return rc;
    for (TiXmlElement *l = root->FirstChildElement("l"); l; l = l->NextSiblingElement("l")) {
        Location location{};
        if (!read_location(l, &location)) {
            out.clear();
            return -1113;
        }
        for (TiXmlElement *f = l->FirstChildElement("f"); f; f = f->NextSiblingElement("f")) {
            if (!listed_file_ok(f) || !read_file(f, &location)) {
                out.clear();
                return -1111;
            }
        }
        out.push_back(std::move(location));
    }
    return 0;
}

// The install list of `locations` as the root element `root` holds it:
// location_attributes(out, location) writes the attributes of each <l>,
// file_attributes(out, file) those of each <f> after its "sign" and "md5".
template <class LocationAttributes, class FileAttributes>
std::string format_install_list_with(const char *root, const std::list<std::unique_ptr<UpdLocation>> &locations,
                                     LocationAttributes location_attributes, FileAttributes file_attributes)
{
    std::string out = std::string("<?xml version=\"1.0\"?>\n<") + root + ">\n";
    for (const auto &loc : locations) {
        out += " <l";
        location_attributes(out, *loc);
        out += " >\n";
        for (const auto &f : loc->install) {
            out += vt::format("  <f sign=\"%c\"", f->sign);
            append_attribute(out, "md5", f->md5);
            file_attributes(out, *f);
            out += " />\n";
        }
        out += " </l>\n";
    }
    out += std::string("</") + root + ">\n";
    return out;
}

} // namespace vt_update
