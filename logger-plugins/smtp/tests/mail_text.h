// A mail as the scripted server recorded it, read back for the tests: the
// dot-stuffing undone, the header split off and the quoted-printable body
// decoded.
#pragma once

#include "logger-plugins/smtp/transfer_encoders.h"

#include <map>
#include <string>
#include <vector>

namespace smtp_test {

// Header names are matched with their case, and a name that occurs twice keeps its last value.
struct MailText {
    std::map<std::string, std::string> headers;
    std::string body; // decoded
    std::string header(const std::string &name) const
    {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

inline MailText parse_mail(const std::string &recorded)
{
    std::string text;
    bool line_start = true;
    for (size_t i = 0; i < recorded.size(); i++) {
        // An SMTP sender doubles a dot that opens a line, so one is dropped here: "..x" becomes
        // ".x", because the skipped dot clears line_start and the second one stays.
        if (!(line_start && recorded[i] == '.'))
            text.push_back(recorded[i]);
        line_start = recorded[i] == '\n';
    }
    MailText mail;
    // Without a blank line the whole text counts as header and the body stays empty.
    size_t end = text.find("\r\n\r\n");
    std::string head = text.substr(0, end);
    for (size_t at = 0; at < head.size();) {
        size_t eol = head.find("\r\n", at);
        std::string line = head.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
        size_t colon = line.find(": ");
        if (colon != std::string::npos)
            mail.headers[line.substr(0, colon)] = line.substr(colon + 2);
        at = eol == std::string::npos ? head.size() : eol + 2;
    }
    std::string encoded = end == std::string::npos ? std::string() : text.substr(end + 4);
    // Decoding quoted-printable does not lengthen a text, so the encoded size is room enough; the
    // extra byte keeps the buffer non-empty for an empty body.
    std::vector<char> out(encoded.size() + 1);
    vt_smtp::CQuoted qp;
    int n = qp.Decode(encoded.data(), static_cast<int>(encoded.size()), out.data());
    mail.body.assign(out.data(), static_cast<size_t>(n));
    return mail;
}

} // namespace smtp_test
