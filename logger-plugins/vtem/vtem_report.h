// The statistics reports of the management statistics plug-in: one XML
// document per edition with the counters since the last report, the top
// lists of the kept messages and the traffic read from the edition's
// statistics file.
#pragma once

#include "logger-plugins/vtem/vtem_state.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vtem {

// Entries a top list shows.
constexpr size_t kTopEntries = 10;

struct rank_entry {
    std::string name;
    uint32_t count;
};

// The ranking of the names as they came, in the order that raising a count
// one name at a time gives: by count, highest first, and among equal counts
// the name that reached its count first; names compared with regard to
// case; at most `keep` entries. O(n log n).
std::vector<rank_entry> rank(const std::vector<std::string_view> &names, size_t keep = kTopEntries);

// The name as CDATA section(s): a "]]>" inside is split across two
// sections, and what XML 1.0 forbids (control characters, bytes that are not
// UTF-8) becomes U+FFFD, since names come from the senders of log messages.
std::string cdata(std::string_view name);

// A kept malware message as the reports read it (texts of the message).
struct malware_entry {
    const char *sender;     // mail only
    const char *recipients; // mail only, separated by ";"
    const char *malware;
};

struct traffic_sample {
    uint32_t time; // the time of the statistics row
    uint32_t count;
};

// Traffic of the statistics file `path` (a column counting up) since the
// last report: the differences of consecutive rows, each with its row's
// time; false when the file or the column cannot be read, so the section is
// left out. Only rows the file holds are read.
bool read_traffic(const std::string &path, const char *column, uint32_t report_time, uint32_t last_report,
                  std::vector<traffic_sample> *out);

// The mail edition's report: antivirus, antispam and (with `traffic`) the
// traffic section.
std::string mail_report(uint32_t time, const header &h, const std::vector<malware_entry> &malware,
                        const std::vector<std::string_view> &spam_senders,
                        const std::vector<traffic_sample> *traffic);
// The Samba edition's report: antivirus and (with `traffic`) traffic.
std::string samba_report(uint32_t time, const header &h, const std::vector<malware_entry> &malware,
                         const std::vector<traffic_sample> *traffic);

} // namespace vtem
