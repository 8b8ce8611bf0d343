// Stand-in of the outside mail-splitting library "libmpack.so" for tests:
// RequestInterface(1, &interface) hands out one interface whose first field
// is its table of operations; CreateObject(interface, path) reads the mail
// and returns an object holding its parts (the top-level body parts of a
// MIME multipart mail, else the one body), or null when the file cannot be
// read or holds no header block ending in an empty line. With
// VT_MPACK_LOG set, each call appends "<path> <parts>" (or "<path> failed")
// to that file, so tests can see what the library was given.
#include "daemons/vtconsole/mpack_interface.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <strings.h>
#include <vector>

namespace {

struct mail_object {
    std::vector<std::string> parts;
};

void log_call(const char *path, const std::string &outcome)
{
    const char *log = getenv("VT_MPACK_LOG");
    if (log == nullptr)
        return;
    std::ofstream out(log, std::ios::app);
    out << path << " " << outcome << "\n";
}

// The boundary of a multipart mail's Content-Type header, or empty.
std::string boundary_of(const std::string &headers)
{
    std::string lower = headers;
    for (char &c : lower)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    size_t at = lower.find("boundary=");
    if (lower.find("content-type: multipart/") == std::string::npos || at == std::string::npos)
        return {};
    size_t start = at + 9;
    bool quoted = start < headers.size() && headers[start] == '"';
    start += quoted ? 1 : 0;
    size_t end = headers.find_first_of(quoted ? "\"" : " ;\r\n", start);
    return headers.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

void *create_object(void *, const char *path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::string mail = text.str();
    size_t split = mail.find("\n\n");
    size_t crlf = mail.find("\r\n\r\n");
    if (!in || (split == std::string::npos && crlf == std::string::npos) || mail.find(':') > std::min(split, crlf)) {
        log_call(path, "failed");
        return nullptr;
    }
    size_t header_end = std::min(split, crlf);
    std::string headers = mail.substr(0, header_end);
    std::string body = mail.substr(header_end + (header_end == crlf ? 4 : 2));
    auto *object = new mail_object;
    std::string boundary = boundary_of(headers);
    if (boundary.empty()) {
        object->parts.push_back(body);
    } else {
        std::string marker = "--" + boundary;
        size_t at = body.find(marker);
        while (at != std::string::npos) {
            size_t next = body.find(marker, at + marker.size());
            if (next == std::string::npos || body.compare(at + marker.size(), 2, "--") == 0)
                break;
            object->parts.push_back(body.substr(at + marker.size(), next - at - marker.size()));
            at = next;
        }
    }
    log_call(path, std::to_string(object->parts.size()));
    return object;
}

void *reserved(void *, const char *)
{
    return nullptr;
}

void *const kOperations[] = {reinterpret_cast<void *>(reserved), reinterpret_cast<void *>(create_object)};
mpack_interface g_interface = {kOperations};

} // namespace

extern "C" {

__attribute__((visibility("default"))) int RequestInterface(int version, void **interface)
{
    if (version != MPACK_INTERFACE_VERSION || interface == nullptr)
        return 0;
    *interface = &g_interface;
    return 1;
}

__attribute__((visibility("default"))) void ReleaseInterface(void *) {}

} // extern "C"
