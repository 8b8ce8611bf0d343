// The state file, the top lists and the report documents of the management
// statistics plug-in: hand-made byte vectors and documents, round trips and
// hostile state files.
#include "logger-plugins/vtem/vtem_report.h"
#include "logger-plugins/vtem/vtem_state.h"

#include <vt_test/stats_file.h>
#include <vt_test/temp_install.h>

#include <gtest/gtest.h>

#include <expat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

using vtem::read_result;

std::string le32(uint32_t v)
{
    std::string b(4, '\0');
    for (int i = 0; i < 4; i++)
        b[static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
    return b;
}

// A header of 112 bytes as the format describes it, counters 1, 2, 3, ...
std::string header_bytes(uint32_t last_report, const char *magic = "VTEM-3.1.0")
{
    std::string b(16, '\0');
    memcpy(b.data(), magic, strlen(magic));
    for (uint32_t i = 0; i < vtem::COUNTER_COUNT; i++)
        b += le32(i + 1);
    return b + le32(last_report);
}

TEST(VtemState, HeaderBytes)
{
    vtem::header h;
    for (uint32_t i = 0; i < vtem::COUNTER_COUNT; i++)
        h.counters[i] = i + 1;
    h.last_report = 0x01020304;
    unsigned char out[vtem::kHeaderSize];
    vtem::encode_header(h, out);
    EXPECT_EQ(header_bytes(0x01020304), std::string(reinterpret_cast<char *>(out), sizeof out));
    vtem::header back;
    ASSERT_TRUE(vtem::decode_header(out, &back));
    EXPECT_EQ(0, memcmp(&h, &back, sizeof h));
    out[3] = 'X';
    EXPECT_FALSE(vtem::decode_header(out, &back));
}

class VtemStateFile : public ::testing::Test {
protected:
    vt_test::TempInstall dir;
    std::string path = dir.path("vtem.dat");

    void write_raw(const std::string &bytes) const { std::ofstream(path, std::ios::binary) << bytes; }
};

TEST_F(VtemStateFile, RoundTrip)
{
    vtem::header h;
    h.counters[vtem::MAIL_INFECTED] = 12;
    h.last_report = 1700000000;
    std::string a = "first request", b(70000, 'x'), c = "spam";
    ASSERT_TRUE(vtem::write_state_file(path, h, {{a.data(), uint32_t(a.size())}, {b.data(), uint32_t(b.size())}},
                                       {{c.data(), uint32_t(c.size())}}));
    std::string file = vt_test::TempInstall::read_file(path);
    ASSERT_GE(file.size(), 2u);
    EXPECT_EQ("\x1f\x8b", file.substr(0, 2)); // a gzip stream
    vtem::state_contents back;
    std::string why;
    ASSERT_EQ(read_result::ok, vtem::read_state_file(path, &back, &why)) << why;
    EXPECT_EQ(12u, back.head.counters[vtem::MAIL_INFECTED]);
    EXPECT_EQ(1700000000u, back.head.last_report);
    ASSERT_EQ(2u, back.malware.size());
    EXPECT_EQ(a, std::string(back.malware[0].begin(), back.malware[0].end()));
    EXPECT_EQ(b, std::string(back.malware[1].begin(), back.malware[1].end()));
    ASSERT_EQ(1u, back.spam.size());
    EXPECT_EQ(c, std::string(back.spam[0].begin(), back.spam[0].end()));
}

TEST_F(VtemStateFile, HostileFilesReadAsDamaged)
{
    const std::string head = header_bytes(5);
    const std::string one = le32(1) + le32(3) + "abc";
    std::string gz_cut;
    {
        // A valid gzip stream cut in its middle.
        std::string plain = head + one + le32(0);
        gzFile f = gzopen(path.c_str(), "wb9");
        gzwrite(f, plain.data(), static_cast<unsigned>(plain.size()));
        gzclose(f);
        gz_cut = vt_test::TempInstall::read_file(path);
        gz_cut.resize(gz_cut.size() / 2);
    }
    const std::vector<std::pair<const char *, std::string>> cases = {
        {"empty", ""},
        {"short header", head.substr(0, 100)},
        {"wrong magic", header_bytes(5, "VTEM-3.0.0")},
        {"no lists", head},
        {"no spam list", head + one},
        {"10001 entries", head + le32(10001)},
        {"an empty entry", head + le32(1) + le32(0) + le32(0)},
        {"an entry above 16 MiB", head + le32(1) + le32(16 * 1024 * 1024 + 1) + "abc"},
        {"an entry longer than the file", head + le32(1) + le32(1000000) + "abc" + le32(0)},
        {"fewer entries than counted", head + le32(2) + le32(3) + "abc" + le32(0)},
        {"a cut gzip stream", gz_cut},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        write_raw(c.second);
        vtem::state_contents back;
        back.malware.push_back({1});
        std::string why;
        EXPECT_EQ(read_result::damaged, vtem::read_state_file(path, &back, &why));
        EXPECT_FALSE(why.empty());
        EXPECT_TRUE(back.malware.empty() && back.spam.empty());
        EXPECT_EQ(0u, back.head.last_report);
    }
    // The same bytes uncompressed read as well as compressed ones.
    write_raw(head + one + le32(0));
    vtem::state_contents back;
    std::string why;
    EXPECT_EQ(read_result::ok, vtem::read_state_file(path, &back, &why));
    EXPECT_EQ(1u, back.malware.size());
    unlink(path.c_str());
    EXPECT_EQ(read_result::missing, vtem::read_state_file(path, &back, &why));
}

TEST(VtemRanking, OrderOfRaisedCounts)
{
    struct Case {
        std::vector<std::string_view> names;
        std::vector<std::pair<std::string, uint32_t>> ranked;
    };
    const std::vector<Case> cases = {
        {{}, {}},
        {{"a", "b", "a", "c", "c", "c", "b", "d"}, {{"c", 3}, {"a", 2}, {"b", 2}, {"d", 1}}},
        // Equal counts: the one that reached its count first stays ahead.
        {{"x", "y", "y", "x"}, {{"y", 2}, {"x", 2}}},
        {{"Virus", "virus", "virus"}, {{"virus", 2}, {"Virus", 1}}},
        {{"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "11"},
         {{"11", 2}, {"1", 1}, {"2", 1}, {"3", 1}, {"4", 1}, {"5", 1}, {"6", 1}, {"7", 1}, {"8", 1}, {"9", 1}}},
    };
    for (const Case &c : cases) {
        std::vector<std::pair<std::string, uint32_t>> got;
        for (const vtem::rank_entry &e : vtem::rank(c.names))
            got.emplace_back(e.name, e.count);
        EXPECT_EQ(c.ranked, got);
    }
}

// The text an XML parser reads from "<e>" + cdata + "</e>".
std::string parsed_cdata(const std::string &section)
{
    std::string text;
    XML_Parser p = XML_ParserCreate("UTF-8");
    XML_SetUserData(p, &text);
    XML_SetCharacterDataHandler(p, [](void *user, const XML_Char *s, int len) {
        static_cast<std::string *>(user)->append(s, static_cast<size_t>(len));
    });
    std::string doc = "<e>" + section + "</e>";
    bool ok = XML_Parse(p, doc.data(), static_cast<int>(doc.size()), 1) == XML_STATUS_OK;
    XML_ParserFree(p);
    return ok ? text : "(not XML)";
}

TEST(VtemReport, NamesAsCdata)
{
    for (const std::string name : {"plain", "a]]>b", "]]>", "]]]]>>", "x]]", "caf\xC3\xA9 <&>", ""}) {
        std::string section = vtem::cdata(name);
        EXPECT_EQ(0u, section.find("<![CDATA[")) << name;
        EXPECT_EQ(name, parsed_cdata(section)) << section;
    }
    EXPECT_EQ("<![CDATA[a]]]]><![CDATA[>b]]>", vtem::cdata("a]]>b"));
    // Names come from log senders: what XML 1.0 forbids becomes U+FFFD.
    const std::string r = "\xEF\xBF\xBD";
    const std::pair<std::string, std::string> hostile[] = {
        {"a\x01" "b\x1b[31m", "a" + r + "b" + r + "[31m"}, // control characters
        {"tab\tline\n", "tab\tline\n"},                 // the two blanks XML keeps
        {"caf\xE9", "caf" + r},                           // a byte that is not UTF-8
        {"x\xC3", "x" + r},                               // a character cut short
        {"\xEF\xBF\xBE]]>\x02", r + "]]>" + r},          // U+FFFE, beside a split
    };
    for (const auto &[name, parsed] : hostile)
        EXPECT_EQ(parsed, parsed_cdata(vtem::cdata(name))) << name;
}

TEST(VtemReport, Documents)
{
    vtem::header h;
    for (uint32_t i = 0; i < vtem::COUNTER_COUNT; i++)
        h.counters[i] = i + 1;
    h.counters[vtem::ANTISPAM_SCANNED] = 1; // fewer scanned than spam kept: NotSpam stays 0
    std::vector<vtem::malware_entry> mail = {
        {"s@x", "r1@x;r2@x", "EICAR"}, {"s@x", "r2@x", "a]]>b"}, {"t@x", ";", "EICAR"}};
    std::vector<vtem::traffic_sample> traffic = {{1000, 5}, {1300, 0}};
    EXPECT_EQ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<KSLinStatisticsData>\n"
              "\t<timestamp>1700000000</timestamp>\n"
              "\t<MailServerAVData>\n"
              "\t\t<Summary>\n"
              "\t\t\t<ScannedItems Items=\"1\" Infected=\"2\" Suspicious=\"3\"/>\n"
              "\t\t\t<Resolved Disinfected=\"4\" Deleted=\"5\" MovedQuar=\"6\" CopyQuar=\"7\" Dropped=\"8\" "
              "Rejected=\"9\" Ignored=\"10\"/>\n"
              "\t\t</Summary>\n"
              "\t\t<TopSenders>\n"
              "\t\t\t<Entry Count=\"2\"><![CDATA[s@x]]></Entry>\n"
              "\t\t\t<Entry Count=\"1\"><![CDATA[t@x]]></Entry>\n"
              "\t\t</TopSenders>\n"
              "\t\t<TopReceivers>\n"
              "\t\t\t<Entry Count=\"2\"><![CDATA[r2@x]]></Entry>\n"
              "\t\t\t<Entry Count=\"1\"><![CDATA[r1@x]]></Entry>\n"
              "\t\t</TopReceivers>\n"
              "\t\t<TopViruses>\n"
              "\t\t\t<Entry Count=\"2\"><![CDATA[EICAR]]></Entry>\n"
              "\t\t\t<Entry Count=\"1\"><![CDATA[a]]]]><![CDATA[>b]]></Entry>\n"
              "\t\t</TopViruses>\n"
              "\t</MailServerAVData>\n"
              "\t<MailServerASData>\n"
              "\t\t<Summary>\n"
              "\t\t\t<ScannedItems Items=\"1\" Spam=\"3\" NotSpam=\"0\"/>\n"
              "\t\t\t<Resolved Items=\"3\" Dropped=\"12\" Rejected=\"13\" NoAction=\"14\"/>\n"
              "\t\t</Summary>\n"
              "\t\t<TopSpamSenders>\n"
              "\t\t\t<Entry Count=\"2\"><![CDATA[sp@x]]></Entry>\n"
              "\t\t\t<Entry Count=\"1\"><![CDATA[SP@x]]></Entry>\n"
              "\t\t</TopSpamSenders>\n"
              "\t</MailServerASData>\n"
              "\t<MailServerTraffic>\n"
              "\t\t<Sample timestamp=\"1000\" count=\"5\"/>\n"
              "\t\t<Sample timestamp=\"1300\" count=\"0\"/>\n"
              "\t</MailServerTraffic>\n"
              "</KSLinStatisticsData>\n",
              vtem::mail_report(1700000000, h, mail, {"sp@x", "SP@x", "sp@x"}, &traffic));
    std::vector<vtem::malware_entry> samba = {{nullptr, nullptr, "W32/Test"}};
    EXPECT_EQ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<KSLinStatisticsData>\n"
              "\t<timestamp>42</timestamp>\n"
              "\t<SambaAVData>\n"
              "\t\t<Summary>\n"
              "\t\t\t<ScannedItems Items=\"15\" Infected=\"16\" Suspicious=\"17\"/>\n"
              "\t\t\t<Resolved Disinfected=\"18\" Deleted=\"19\" MovedQuar=\"20\" CopyQuar=\"21\" Dropped=\"0\" "
              "Rejected=\"0\" Ignored=\"22\" Denied=\"23\"/>\n"
              "\t\t</Summary>\n"
              "\t\t<TopSenders>\n"
              "\t\t</TopSenders>\n"
              "\t\t<TopReceivers>\n"
              "\t\t</TopReceivers>\n"
              "\t\t<TopViruses>\n"
              "\t\t\t<Entry Count=\"1\"><![CDATA[W32/Test]]></Entry>\n"
              "\t\t</TopViruses>\n"
              "\t</SambaAVData>\n"
              "</KSLinStatisticsData>\n",
              vtem::samba_report(42, h, samba, nullptr));
}

TEST(VtemReport, TrafficFromAStatisticsFile)
{
    vt_test::TempInstall dir;
    dir.write_file("var/lib/libvtux.so", ""); // its owner, the test, is the product user
    const std::string file = dir.path("vtmaild.stats");
    ASSERT_TRUE(vt_test::write_stats_file(file, {"Other", "Scanned"},
                                          {{1, 10}, {1, 15}, {1, 15}, {1, 40}, {1, 30}}));
    libstats_handle *h = nullptr;
    ASSERT_EQ(VT_OK, libstats_file_open(&h, file.c_str(), 0, 0, static_cast<const char *>(nullptr)));
    const uint32_t last = static_cast<uint32_t>(h->last_time);
    libstats_file_close(h);

    struct Case {
        uint32_t since; // seconds since the last report
        std::vector<uint32_t> counts;
    };
    const std::vector<Case> cases = {
        {0, {}},                   // one row: nothing to compare
        {600, {25, 30}},           // the last three rows; the counter fell: it started afresh
        {1200, {5, 0, 25, 30}},    // all five rows
        {100000, {5, 0, 25, 30}},  // no more rows than the file holds
    };
    for (const Case &c : cases) {
        std::vector<vtem::traffic_sample> samples;
        ASSERT_TRUE(vtem::read_traffic(file, "Scanned", last, last - c.since, &samples));
        std::vector<uint32_t> counts;
        for (size_t i = 0; i < samples.size(); i++) {
            counts.push_back(samples[i].count);
            // Each sample carries its row's time, the last row the file's.
            EXPECT_EQ(last - 300 * (samples.size() - 1 - i), samples[i].time);
        }
        EXPECT_EQ(c.counts, counts) << c.since;
    }
    std::vector<vtem::traffic_sample> samples;
    EXPECT_FALSE(vtem::read_traffic(file, "SCANNED", last, last - 600, &samples)); // no such column
    EXPECT_FALSE(vtem::read_traffic(dir.path("none.stats"), "Scanned", last, last - 600, &samples));
}

} // namespace
