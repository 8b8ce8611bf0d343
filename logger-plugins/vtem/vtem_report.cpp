#include "logger-plugins/vtem/vtem_report.h"

#include "core/base/utf8.h"
#include "core/text/format.h"

#include <vtux/stats.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>

namespace vtem {

namespace {

constexpr uint32_t kRowSeconds = LIBSTATS_INTERVAL;

void line(std::string *out, int tabs, const std::string &text)
{
    out->append(static_cast<size_t>(tabs), '\t');
    *out += text;
    *out += '\n';
}

void top_list(std::string *out, const char *element, const std::vector<std::string_view> &names)
{
    line(out, 2, std::string("<") + element + ">");
    for (const rank_entry &e : rank(names))
        line(out, 3, vt::format("<Entry Count=\"%d\">", static_cast<int>(e.count)) + cdata(e.name) + "</Entry>");
    line(out, 2, std::string("</") + element + ">");
}

// The recipients of the messages, each list split at ";" (empty parts left out).
std::vector<std::string_view> recipients_of(const std::vector<malware_entry> &malware)
{
    std::vector<std::string_view> names;
    for (const malware_entry &m : malware) {
        std::string_view list = m.recipients != nullptr ? m.recipients : "";
        while (!list.empty()) {
            size_t semicolon = list.find(';');
            std::string_view part = list.substr(0, semicolon);
            if (!part.empty())
                names.push_back(part);
            list = semicolon == std::string_view::npos ? std::string_view() : list.substr(semicolon + 1);
        }
    }
    return names;
}

std::vector<std::string_view> field_of(const std::vector<malware_entry> &malware, const char *malware_entry::*field)
{
    std::vector<std::string_view> names;
    for (const malware_entry &m : malware)
        if (m.*field != nullptr)
            names.emplace_back(m.*field);
    return names;
}

void traffic_section(std::string *out, const char *element, const std::vector<traffic_sample> *traffic)
{
    if (traffic == nullptr)
        return;
    line(out, 1, std::string("<") + element + ">");
    for (const traffic_sample &s : *traffic)
        line(out, 2, vt::format("<Sample timestamp=\"%u\" count=\"%u\"/>", s.time, s.count));
    line(out, 1, std::string("</") + element + ">");
}

std::string document_start(uint32_t time)
{
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<KSLinStatisticsData>\n";
    line(&out, 1, vt::format("<timestamp>%u</timestamp>", time));
    return out;
}

int counter_value(const header &h, counter c)
{
    return static_cast<int>(h.counters[c]);
}

} // namespace

std::vector<rank_entry> rank(const std::vector<std::string_view> &names, size_t keep)
{
    struct tally {
        std::string_view name;
        uint32_t count;
        size_t reached; // the position of the name that brought it to its count
    };
    std::unordered_map<std::string_view, size_t> index;
    std::vector<tally> tallies;
    for (size_t i = 0; i < names.size(); i++) {
        auto [it, added] = index.emplace(names[i], tallies.size());
        if (added) {
            tallies.push_back({names[i], 1, i});
        } else {
            tallies[it->second].count++;
            tallies[it->second].reached = i;
        }
    }
    std::sort(tallies.begin(), tallies.end(), [](const tally &a, const tally &b) {
        return a.count != b.count ? a.count > b.count : a.reached < b.reached;
    });
    std::vector<rank_entry> out;
    for (size_t i = 0; i < tallies.size() && i < keep; i++)
        out.push_back({std::string(tallies[i].name), tallies[i].count});
    return out;
}

std::string cdata(std::string_view raw)
{
    const std::string safe = vt_xml_safe_text(std::string(raw));
    const std::string_view name = safe;
    std::string out = "<![CDATA[";
    for (size_t at = 0;;) {
        size_t end = name.find("]]>", at);
        if (end == std::string_view::npos) {
            out.append(name.substr(at));
            break;
        }
        // "]]" ends this section, ">" opens the next one.
        out.append(name.substr(at, end + 2 - at));
        out += "]]><![CDATA[";
        at = end + 2;
    }
    return out + "]]>";
}

bool read_traffic(const std::string &path, const char *column, uint32_t report_time, uint32_t last_report,
                  std::vector<traffic_sample> *out)
{
    out->clear();
    libstats_handle *h = nullptr;
    if (libstats_file_open(&h, path.c_str(), 0, 0, static_cast<const char *>(nullptr)) != VT_OK)
        return false;
    uint64_t rows = (report_time > last_report ? report_time - last_report : 0) / kRowSeconds + 1;
    // Rows the file does not hold would read as 0 and turn the first real
    // row into a burst of the counter's whole value.
    rows = std::min<uint64_t>(rows, h->row_count);
    const char *names[] = {column};
    uint32_t **values = nullptr;
    // A file without the column has no traffic to tell.
    bool ok = false;
    for (uint32_t i = 0; i < h->column_count && i < LIBSTATS_MAX_COLUMNS && !ok; i++)
        ok = strncmp(h->columns[i], column, LIBSTATS_NAME_SIZE) == 0;
    if (ok && rows > 0)
        ok = libstats_read_stats(h, names, 1, static_cast<uint32_t>(rows), &values) == VT_OK;
    if (ok && rows > 1) {
        const uint32_t *v = values[0];
        for (uint64_t i = 1; i < rows; i++) {
            int64_t time = h->last_time - static_cast<int64_t>((rows - 1 - i) * kRowSeconds);
            // A counter that went down was started afresh.
            uint32_t count = v[i] >= v[i - 1] ? v[i] - v[i - 1] : v[i];
            out->push_back({static_cast<uint32_t>(time), count});
        }
    }
    if (values != nullptr)
        libstats_free_stats(values, 1);
    libstats_file_close(h);
    return ok;
}

std::string mail_report(uint32_t time, const header &h, const std::vector<malware_entry> &malware,
                        const std::vector<std::string_view> &spam_senders,
                        const std::vector<traffic_sample> *traffic)
{
    std::string out = document_start(time);
    line(&out, 1, "<MailServerAVData>");
    line(&out, 2, "<Summary>");
    line(&out, 3,
         vt::format("<ScannedItems Items=\"%d\" Infected=\"%d\" Suspicious=\"%d\"/>", counter_value(h, MAIL_SCANNED),
                    counter_value(h, MAIL_INFECTED), counter_value(h, MAIL_SUSPICIOUS)));
    line(&out, 3,
         vt::format("<Resolved Disinfected=\"%d\" Deleted=\"%d\" MovedQuar=\"%d\" CopyQuar=\"%d\" Dropped=\"%d\" "
                    "Rejected=\"%d\" Ignored=\"%d\"/>",
                    counter_value(h, MAIL_DISINFECTED), counter_value(h, MAIL_DELETED), counter_value(h, MAIL_MOVED),
                    counter_value(h, MAIL_COPIED), counter_value(h, MAIL_DROPPED), counter_value(h, MAIL_REJECTED),
                    counter_value(h, MAIL_IGNORED)));
    line(&out, 2, "</Summary>");
    top_list(&out, "TopSenders", field_of(malware, &malware_entry::sender));
    top_list(&out, "TopReceivers", recipients_of(malware));
    top_list(&out, "TopViruses", field_of(malware, &malware_entry::malware));
    line(&out, 1, "</MailServerAVData>");

    int spam = static_cast<int>(spam_senders.size());
    int scanned = counter_value(h, ANTISPAM_SCANNED);
    line(&out, 1, "<MailServerASData>");
    line(&out, 2, "<Summary>");
    line(&out, 3,
         vt::format("<ScannedItems Items=\"%d\" Spam=\"%d\" NotSpam=\"%d\"/>", scanned, spam,
                    scanned > spam ? scanned - spam : 0));
    line(&out, 3,
         vt::format("<Resolved Items=\"%d\" Dropped=\"%d\" Rejected=\"%d\" NoAction=\"%d\"/>", spam,
                    counter_value(h, SPAM_DROPPED), counter_value(h, SPAM_REJECTED), counter_value(h, SPAM_NO_ACTION)));
    line(&out, 2, "</Summary>");
    top_list(&out, "TopSpamSenders", spam_senders);
    line(&out, 1, "</MailServerASData>");
    traffic_section(&out, "MailServerTraffic", traffic);
    return out + "</KSLinStatisticsData>\n";
}

std::string samba_report(uint32_t time, const header &h, const std::vector<malware_entry> &malware,
                         const std::vector<traffic_sample> *traffic)
{
    std::string out = document_start(time);
    line(&out, 1, "<SambaAVData>");
    line(&out, 2, "<Summary>");
    line(&out, 3,
         vt::format("<ScannedItems Items=\"%d\" Infected=\"%d\" Suspicious=\"%d\"/>", counter_value(h, SAMBA_SCANNED),
                    counter_value(h, SAMBA_INFECTED), counter_value(h, SAMBA_SUSPICIOUS)));
    line(&out, 3,
         vt::format("<Resolved Disinfected=\"%d\" Deleted=\"%d\" MovedQuar=\"%d\" CopyQuar=\"%d\" Dropped=\"0\" "
                    "Rejected=\"0\" Ignored=\"%d\" Denied=\"%d\"/>",
                    counter_value(h, SAMBA_DISINFECTED), counter_value(h, SAMBA_DELETED), counter_value(h, SAMBA_MOVED),
                    counter_value(h, SAMBA_COPIED), counter_value(h, SAMBA_IGNORED), counter_value(h, SAMBA_DENIED)));
    line(&out, 2, "</Summary>");
    top_list(&out, "TopSenders", {});
    top_list(&out, "TopReceivers", {});
    top_list(&out, "TopViruses", field_of(malware, &malware_entry::malware));
    line(&out, 1, "</SambaAVData>");
    traffic_section(&out, "SambaTraffic", traffic);
    return out + "</KSLinStatisticsData>\n";
}

} // namespace vtem
