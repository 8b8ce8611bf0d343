// The agent configuration file and the product list: fixtures read back,
// the value checks and their replacements, the written template, escaping
// and the shared writer's modes and owner.
#include "agent/data/tests/data_fixture.h"

#include "agent-framework/config/agent_config.h"
#include "agent-framework/config/product_list.h"
#include "core/product/editions.h"

#include <agentfw/exceptions.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace agentdata_test;

namespace {

// Each value here differs from what a fresh configuration holds, so a field that Load skips shows
// up as its default. The text also varies the form: YES and true for the switches, ACTIVE in
// capitals, and blanks around the server address.
const char *const kFullFile =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n"
    "<AgentConfiguration Version=\"2.5\">\n"
    "\t<Debug>\n\t\t<File>YES</File>\n\t\t<BeepOnError>true</BeepOnError>\n"
    "\t\t<Channel id=\"51\" state=\"inactive\" name=\"renamed\"></Channel>\n"
    "\t\t<Channel id=\"7\" state=\"ACTIVE\" name=\"seven\"></Channel>\n"
    "\t</Debug>\n"
    "\t<Connection>\n\t\t<ServerAddress> server.example </ServerAddress>\n\t\t<ServerPort>8080</ServerPort>\n"
    "\t</Connection>\n"
    "\t<PrevConnection>\n\t\t<PrevServerAddress>10.0.0.1</PrevServerAddress>\n"
    "\t\t<PrevServerPort>9090</PrevServerPort>\n\t</PrevConnection>\n"
    "\t<Identification>\n\t\t<OriginalID>11111111-2222-3333-4444-555555555555</OriginalID>\n"
    "\t\t<ID>aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee</ID>\n\t\t<HWID>00000000-0000-0000-0000-0a0b0c0d0e0f</HWID>\n"
    "\t\t<CompName><![CDATA[box]]></CompName>\n\t\t<Description><![CDATA[Linux 6]]></Description>\n"
    "\t</Identification>\n"
    "\t<Language Type=\"ui\">\n\t\t<Name>German</Name>\n\t\t<File>de.xml</File>\n\t</Language>\n"
    "\t<Timers>\n\t\t<ConnectionMinPeriod>10</ConnectionMinPeriod>\n\t\t<GetPoliciesPeriod>120</GetPoliciesPeriod>\n"
    "\t\t<SendEventsPeriod>300</SendEventsPeriod>\n\t</Timers>\n"
    "</AgentConfiguration>\n";

// The file the template gives for a fresh configuration.
const wchar_t *const kDefaultText =
    L"<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n"
    L"<AgentConfiguration Version=\"1.0\">\n"
    L"\t<Debug>\n"
    L"\t\t<File>no</File>\n"
    L"\t\t<BeepOnError>no</BeepOnError>\n"
    L"\t\t<Channel id=\"1\" state=\"active\" name=\"error\"></Channel>\n"
    L"\t\t<Channel id=\"51\" state=\"active\" name=\"log1\"></Channel>\n"
    L"\t\t<Channel id=\"52\" state=\"inactive\" name=\"log2\"></Channel>\n"
    L"\t\t<Channel id=\"53\" state=\"inactive\" name=\"log3\"></Channel>\n"
    L"\t</Debug>\n"
    L"\t<Connection>\n"
    L"\t\t<ServerAddress>localhost</ServerAddress>\n"
    L"\t\t<ServerPort>7072</ServerPort>\n"
    L"\t</Connection>\n"
    L"\t<PrevConnection>\n"
    L"\t\t<PrevServerAddress>localhost</PrevServerAddress>\n"
    L"\t\t<PrevServerPort>7072</PrevServerPort>\n"
    L"\t</PrevConnection>\n"
    L"\t<Identification>\n"
    L"\t\t<OriginalID></OriginalID>\n"
    L"\t\t<ID></ID>\n"
    L"\t\t<HWID></HWID>\n"
    L"\t\t<CompName><![CDATA[]]></CompName>\n"
    L"\t\t<Description><![CDATA[]]></Description>\n"
    L"\t</Identification>\n"
    L"\t<Timers>\n"
    L"\t\t<ConnectionMinPeriod>5</ConnectionMinPeriod>\n"
    L"\t\t<GetPoliciesPeriod>60</GetPoliciesPeriod>\n"
    L"\t\t<SendEventsPeriod>60</SendEventsPeriod>\n"
    L"\t</Timers>\n"
    L"</AgentConfiguration>\n";

// Puts the given sections into an otherwise empty document of version 1.0. Sections that are left
// out keep the defaults, so a test sees the effect of its own fragment alone.
std::string Wrap(const std::string &body)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<AgentConfiguration Version=\"1.0\">" + body +
           "</AgentConfiguration>\n";
}

// The value goes in as it is, without escaping, so a caller can pass markup such as a CDATA
// section. "Connection", "ServerPort" and "0" give
// <Connection><ServerPort>0</ServerPort></Connection>.
std::string Element(const std::string &section, const std::string &name, const std::string &value)
{
    return "<" + section + "><" + name + ">" + value + "</" + name + "></" + section + ">";
}

// Flattens the channel list into one string that a test can compare in a single step: number, +
// for active or - for inactive, name, then a blank. The order is that of the list, and the last
// entry also ends with a blank, so expected strings need it too.
std::string Channels(const CEnterpriseAgentConfiguration &c)
{
    std::string out;
    for (const CDebugChannel &ch : c.Channels)
        out += std::to_string(ch.number) + (ch.active ? "+" : "-") + N(ch.name) + " ";
    return out;
}

class Config : public DataTest {
protected:
    std::string Path() const { return Root() + "/etc/vtemagentd.xml"; }
    // Replaces the file on disk first, so one test can load many texts in turn. An exception from
    // the configuration's own Load passes through to the caller, which LoadAndSaveFailures relies
    // on.
    void Load(CEnterpriseAgentConfiguration &c, const std::string &text)
    {
        File("etc/vtemagentd.xml", text);
        c.Load(W(Path()).c_str());
    }
};

TEST_F(Config, AFullFileReadsEveryValue)
{
    CEnterpriseAgentConfiguration c;
    Load(c, kFullFile);
    EXPECT_EQ(L"2.5", c.Version);
    // The file has a blank on both sides of the name; the reader trims them.
    EXPECT_EQ(L"server.example", c.ServerAddress);
    EXPECT_EQ(8080, c.ServerPort);
    EXPECT_EQ(L"10.0.0.1", c.PrevServerAddress);
    EXPECT_EQ(9090, c.PrevServerPort);
    EXPECT_EQ(L"11111111-2222-3333-4444-555555555555", c.OriginalID);
    EXPECT_EQ(L"aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee", c.ID);
    EXPECT_EQ(L"00000000-0000-0000-0000-0a0b0c0d0e0f", c.HWID);
    EXPECT_EQ(L"box", c.CompName);
    EXPECT_EQ(L"Linux 6", c.Description);
    EXPECT_EQ(L"ui", c.LanguageType);
    EXPECT_EQ(L"German", c.LanguageName);
    EXPECT_EQ(L"de.xml", c.LanguageFile);
    EXPECT_EQ(10, c.ConnectionMinPeriod);
    EXPECT_EQ(120, c.GetPoliciesPeriod);
    EXPECT_EQ(300, c.SendEventsPeriod);
    EXPECT_TRUE(c.DebugFile);
    EXPECT_TRUE(c.BeepOnError);
    // The four default channels come first. A channel in the file with a known number changes that
    // entry in place (51 becomes inactive and renamed), while an unknown number is appended, so 7
    // stands after 53: the list is not sorted.
    EXPECT_EQ("1+error 51-renamed 52-log2 53-log3 7+seven ", Channels(c));
    // Reading good values must not set the mark, even though they differ from the defaults.
    EXPECT_FALSE(c.m_bChanged);
}

// One bad or borderline element at a time goes through Load. Ports are cut to 16 bits before the
// check: 70000 - 65536 = 4464, and -1 becomes 65535. Periods outside their range fall back to the
// default instead, so 3601 gives 5 while 3600 stays. An ID of the wrong form becomes empty, but
// the form check does not ask for hex digits, as the HWID of x characters shows.
TEST_F(Config, BadValuesAreReplacedAndMarked)
{
    struct Case {
        std::string section, element, text;
        // Reads the field under test as text, so that ports, periods and identifiers fit into one
        // table.
        std::function<std::wstring(const CEnterpriseAgentConfiguration &)> get;
        std::wstring value;
        // The expected m_bChanged, which is not the same as "the value was replaced". Port 65535
        // is kept and still marked, and the port text "port" gives 7072 without a mark, whereas
        // the period text "none" gives 60 with one.
        bool changed;
    } cases[] = {
        {"Connection", "ServerPort", "0", [](auto &c) { return std::to_wstring(c.ServerPort); }, L"7072", true},
        {"Connection", "ServerPort", "65535", [](auto &c) { return std::to_wstring(c.ServerPort); }, L"65535", true},
        {"Connection", "ServerPort", "70000", [](auto &c) { return std::to_wstring(c.ServerPort); }, L"4464", true},
        {"Connection", "ServerPort", "-1", [](auto &c) { return std::to_wstring(c.ServerPort); }, L"65535", true},
        {"Connection", "ServerPort", "port", [](auto &c) { return std::to_wstring(c.ServerPort); }, L"7072", false},
        {"Connection", "ServerPort", "65534", [](auto &c) { return std::to_wstring(c.ServerPort); }, L"65534", false},
        {"PrevConnection", "PrevServerPort", "70000", [](auto &c) { return std::to_wstring(c.PrevServerPort); },
         L"4464", true},
        {"Timers", "ConnectionMinPeriod", "3601", [](auto &c) { return std::to_wstring(c.ConnectionMinPeriod); }, L"5",
         true},
        {"Timers", "ConnectionMinPeriod", "3600", [](auto &c) { return std::to_wstring(c.ConnectionMinPeriod); },
         L"3600", false},
        {"Timers", "GetPoliciesPeriod", "59", [](auto &c) { return std::to_wstring(c.GetPoliciesPeriod); }, L"60", true},
        {"Timers", "SendEventsPeriod", "none", [](auto &c) { return std::to_wstring(c.SendEventsPeriod); }, L"60", true},
        {"Timers", "SendEventsPeriod", "14400", [](auto &c) { return std::to_wstring(c.SendEventsPeriod); }, L"14400",
         false},
        {"Identification", "ID", "", [](auto &c) { return c.ID; }, L"", true},
        {"Identification", "ID", "not a guid", [](auto &c) { return c.ID; }, L"", true},
        {"Identification", "HWID", "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", [](auto &c) { return c.HWID; },
         L"xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", false},
        {"Identification", "CompName", "any <![CDATA[text]]>", [](auto &c) { return c.CompName; }, L"any text",
         false},
    };
    for (const Case &c : cases) {
        // A new object for each row, since values and the changed mark left by an earlier row
        // would otherwise hide a failure.
        CEnterpriseAgentConfiguration config;
        Load(config, Wrap(Element(c.section, c.element, c.text)));
        EXPECT_EQ(c.value, c.get(config)) << c.element << " " << c.text;
        EXPECT_EQ(c.changed, config.m_bChanged) << c.element << " " << c.text;
    }
}

TEST_F(Config, ServerAddresses)
{
    struct Case {
        const wchar_t *address;
        bool valid;
    } cases[] = {
        {L"10.0.0.1", true},
        {L"10.0.0.0", false},
        {L"10.0.0.255", false},
        {L"256.1.1.1", false},
        {L"1..2.3", false},
        {L"010.000.000.0001", false}, // 16 characters
        {L"server", true},
        {L"my-host.example.com", true},
        {L"1.2.3.4.5", true},
        {L"", false},
        {L"host_name", false},
        {L"a b", false},
        {L"..", false},
        {L".hidden", false},
        {L"a..b", false},
        {L"../../etc", false},
        {L"x/y", false},
    };
    for (const Case &c : cases) {
        // Checks the function directly and then through Load, so the two cannot drift apart: an
        // address that the function refuses must end up as localhost with the changed mark set,
        // and a good one must stay as written and unmarked.
        EXPECT_EQ(c.valid, IsValidServerAddress(c.address)) << N(c.address);
        CEnterpriseAgentConfiguration config;
        Load(config, Wrap(Element("Connection", "ServerAddress", N(c.address))));
        EXPECT_EQ(c.valid ? std::wstring(c.address) : L"localhost", config.ServerAddress) << N(c.address);
        EXPECT_EQ(!c.valid, config.m_bChanged) << N(c.address);
    }
    EXPECT_FALSE(IsValidServerAddress(nullptr));
    EXPECT_TRUE(IsGuidText(L"aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee"));
    // This text is one character short (35 instead of 36). The next one has the right length but a
    // letter where the first dash belongs, so checking the length alone would not do.
    EXPECT_FALSE(IsGuidText(L"aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeee"));
    EXPECT_FALSE(IsGuidText(L"aaaaaaaaabbbb-cccc-dddd-eeeeeeeeeeee"));
}

// Each row starts from the four default channels. In the row with id 60 the last channel before it
// is the default 53, so the new one takes "inactive" and "log3" from there; in the next row 9
// takes "active" and "a" from 8. A channel whose id is absent or not a number adds nothing.
TEST_F(Config, DebugChannels)
{
    struct Case {
        std::string debug;
        std::string channels;
    } cases[] = {
        {"", "1+error 51+log1 52-log2 53-log3 "},
        {"<Debug></Debug>", "1+error 51+log1 52-log2 53-log3 "},
        {"<Debug><Channel id=\"51\" state=\"inactive\" name=\"new\"/><Channel id=\"7\" state=\"active\" name=\"s\"/></Debug>",
         "1+error 51-new 52-log2 53-log3 7+s "},
        // Without state or name a channel takes what the previous one left.
        {"<Debug><Channel id=\"60\"/></Debug>", "1+error 51+log1 52-log2 53-log3 60-log3 "},
        {"<Debug><Channel id=\"8\" state=\"active\" name=\"a\"/><Channel id=\"9\"/></Debug>",
         "1+error 51+log1 52-log2 53-log3 8+a 9+a "},
        {"<Debug><Channel state=\"active\" name=\"x\"/><Channel id=\"zero\"/></Debug>",
         "1+error 51+log1 52-log2 53-log3 "},
    };
    for (const Case &c : cases) {
        CEnterpriseAgentConfiguration config;
        Load(config, Wrap(c.debug));
        EXPECT_EQ(c.channels, Channels(config)) << c.debug;
    }
}

TEST_F(Config, TheTemplateAndItsEscapes)
{
    // Puts a file into etc so that the folder is there: Save does not create a missing folder but
    // fails with 4014.
    File("etc/other", "");
    CEnterpriseAgentConfiguration fresh;
    fresh.Save(W(Path()).c_str());
    Bytes written = ReadBytes(Path());
    EXPECT_EQ(N(kDefaultText), std::string(written.begin(), written.end()));
    struct stat st;
    ASSERT_EQ(0, stat(Path().c_str(), &st));
    // A file that did not exist before gets mode 0640.
    EXPECT_EQ(0640u, st.st_mode & 0777);

    CEnterpriseAgentConfiguration c;
    Load(c, kFullFile);
    // A "]]>" inside the value would end the CDATA section early, so the writer has to split or
    // escape it. The description below holds two of them back to back with nothing between.
    c.CompName = L"a]]>b <&> \"q\"";
    c.Description = L"]]>]]>";
    // Contains markup characters but keeps the 8-4-4-4-12 form, so Load accepts it and does not
    // blank it. That way the test sees the escaping and not the replacement.
    c.ID = L"aaaaaaaa-&<>b-cccc-dddd-eeeeeeeeeeee";
    // The name is written as an attribute in double quotes, so here the quote itself needs
    // escaping as well. The last channel is number 7, which came from the file.
    c.Channels.back().name = L"x\"<y>&'z";
    c.Save(W(Path()).c_str());
    CEnterpriseAgentConfiguration back;
    back.Load(W(Path()).c_str());
    EXPECT_EQ(c.CompName, back.CompName);
    EXPECT_EQ(c.Description, back.Description);
    EXPECT_EQ(c.ID, back.ID);
    EXPECT_EQ(Channels(c), Channels(back));
    // The object was loaded with version 2.5; the template writes its own 1.0 whatever was read.
    EXPECT_EQ(L"1.0", back.Version);
    // The agent's own save drops the language section; the console's keeps it.
    EXPECT_TRUE(back.LanguageName.empty());
    // The last argument decides whether the language section is written. The object still holds
    // the German values from kFullFile, because the save before left them out of the file and not
    // out of memory.
    ASSERT_EQ(ConfigWriteStatus::kOk, c.SaveTo(W(Path()).c_str(), ConfigSaveOptions{}, true));
    CEnterpriseAgentConfiguration kept;
    kept.Load(W(Path()).c_str());
    EXPECT_EQ(L"German", kept.LanguageName);
    EXPECT_EQ(L"ui", kept.LanguageType);
    EXPECT_EQ(L"de.xml", kept.LanguageFile);
}

TEST_F(Config, LoadAndSaveFailures)
{
    // No configuration file has been written yet in this test, so the first Load finds nothing. A
    // missing file and one with mismatched tags report the same code, 4018. The code is set back
    // to 0 before each attempt, so a call that throws nothing fails the check.
    CEnterpriseAgentConfiguration c;
    int code = 0;
    try {
        c.Load(W(Path()).c_str());
    } catch (const Exception &e) {
        code = e.GetCode();
    }
    EXPECT_EQ(4018, code);
    code = 0;
    try {
        Load(c, "<AgentConfiguration><Connection></Timers>");
    } catch (const Exception &e) {
        code = e.GetCode();
    }
    EXPECT_EQ(4018, code);
    code = 0;
    try {
        c.Save(W(Root() + "/missing/folder/vtemagentd.xml").c_str());
    } catch (const Exception &e) {
        code = e.GetCode();
    }
    EXPECT_EQ(4014, code);
}

// An existing file's mode can narrow the result but not widen it: 0600 stays 0600, while 0666
// comes out as 0640.
TEST_F(Config, TheWriterKeepsNarrowModesAndSetsTheOwner)
{
    File("etc/vtemagentd.xml", "old");
    chmod(Path().c_str(), 0600);
    CEnterpriseAgentConfiguration c;
    ASSERT_EQ(ConfigWriteStatus::kOk, c.SaveTo(W(Path()).c_str(), ConfigSaveOptions{}, false));
    struct stat st;
    ASSERT_EQ(0, stat(Path().c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    chmod(Path().c_str(), 0666);
    ASSERT_EQ(ConfigWriteStatus::kOk, c.SaveTo(W(Path()).c_str(), ConfigSaveOptions{}, false));
    ASSERT_EQ(0, stat(Path().c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 0777);
    // Giving a file to another user needs root, so this part is skipped for other users.
    if (geteuid() == 0) {
        CConfigFolderLock lock(W(Path()).c_str());
        ASSERT_TRUE(lock.Locked());
        ConfigSaveOptions owned;
        // The test already holds the folder lock and hands it to the save through the options.
        owned.held = &lock;
        owned.owner = 65534;
        owned.group = 65534;
        ASSERT_EQ(ConfigWriteStatus::kOk, c.SaveTo(W(Path()).c_str(), owned, false));
        ASSERT_EQ(0, stat(Path().c_str(), &st));
        EXPECT_EQ(65534u, st.st_uid);
        EXPECT_EQ(65534u, st.st_gid);
    }
    // By now the lock object is gone as well. The listing must show the configuration file alone,
    // so leftovers of the replaced files would fail here.
    std::list<std::wstring> left;
    CFileUt::ListDirectory(left, W(Root() + "/etc").c_str(), true, false, false, false);
    EXPECT_EQ(std::list<std::wstring>{L"vtemagentd.xml"}, left);
}

// ---- product list ----

const char *const kProducts =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<Products>\n"
    "\t<Product>\n\t\t<Name>VTMVN</Name>\n\t\t<Guid>52207b42-415b-49a8-a8fc-b5b7f8407c67</Guid>\n"
    "\t\t<Description>Vantrel Mailvane</Description>\n\t\t<Version>1.0</Version>\n"
    "\t\t<InstallDate>2024-01-01 10:00:00</InstallDate>\n\t</Product>\n"
    "\t<Product>\n\t\t<Name>NODESC</Name>\n\t\t<Guid>52207b42-415b-49a8-a8fc-b5b7f8407c68</Guid>\n\t</Product>\n"
    "\t<Product>\n\t\t<Guid>52207b42-415b-49a8-a8fc-b5b7f8407c67</Guid>\n\t\t<Name>SECOND</Name>\n"
    "\t\t<Description>d</Description>\n\t</Product>\n"
    "</Products>\n";

class Products : public DataTest {
protected:
    std::string Path() const { return Root() + "/etc/products.xml"; }
    // Looks at the number of entries whatever Load returns, because damaged text is among the
    // inputs.
    size_t Count(const std::string &text)
    {
        File("etc/products.xml", text);
        CProdInstConf list;
        list.Load(W(Path()).c_str());
        return list.m_list.size();
    }
};

TEST_F(Products, Reading)
{
    File("etc/products.xml", kProducts);
    CProdInstConf list;
    ASSERT_TRUE(list.Load(W(Path()).c_str()));
    // Three products are in the file, but NODESC has no description and is dropped. The other two
    // share a Guid and are both kept: loading does not merge duplicates.
    ASSERT_EQ(2u, list.m_list.size());
    // The Guid is looked up in capitals although the file has small letters. With two entries of
    // the same Guid, the first one in the file is found.
    const CProductEntry *found = list.Find(L"52207B42-415B-49A8-A8FC-B5B7F8407C67");
    ASSERT_NE(nullptr, found);
    EXPECT_EQ(L"VTMVN", found->Name);
    EXPECT_EQ(L"2024-01-01 10:00:00", found->InstallDate);
    EXPECT_EQ(L"SECOND", list.m_list.back().Name);
    EXPECT_TRUE(CProdInstConf::IsInstalled(vt::kMailEditionGuid, W(Path()).c_str()));
    // The Guid of this edition belongs to NODESC, so a dropped entry does not count as installed.
    EXPECT_FALSE(CProdInstConf::IsInstalled(vt::kSambaEditionGuid, W(Path()).c_str()));

    // Used whole and cut short below. Entries completed before the text breaks off are kept, so
    // the cut file still gives one. substr(10) removes the leading <Products> (10 characters),
    // which puts a second, equal product into the same list. The root's name is compared without
    // regard to case, and a product without a Guid still counts.
    std::string one = "<Products><Product><Name>n</Name><Guid>g</Guid><Description>d</Description></Product>";
    struct Case {
        std::string text;
        size_t entries;
    } cases[] = {
        {"<Other><Product><Name>n</Name><Description>d</Description></Product></Other>", 0},
        {"<products><Product><Name>n</Name><Description>d</Description></Product></products>", 1},
        {"", 0},
        {one + "<Product><Name>cut", 1},
        {one + one.substr(10) + "</Products>", 2},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.entries, Count(c.text)) << c.text;
    CProdInstConf missing;
    // Unlike the configuration, a missing product list is reported by the return value and not by
    // an exception.
    EXPECT_FALSE(missing.Load(W(Root() + "/none.xml").c_str()));
    EXPECT_FALSE(CProdInstConf::IsInstalled(vt::kMailEditionGuid, W(Root() + "/none.xml").c_str()));
}

TEST_F(Products, WritingKeepsInstallDatesAndTheTemplate)
{
    File("etc/other", "");
    CProdInstConf list;
    // An entry without a description is refused, in line with the reader, which would drop it.
    EXPECT_FALSE(list.Add({L"n", L"g", L"1", L"", L""}));
    ASSERT_TRUE(list.Add({L"VTMVN", vt::kMailEditionGuid, L"1.0", L"Vantrel Mailvane", L"2024-01-01 10:00:00"}));
    // The same Guid in other letter case updates the first entry instead of adding one. Name,
    // version, description and the spelling of the Guid are taken over, but the empty install date
    // leaves the old one in place.
    ASSERT_TRUE(list.Add({L"VTMVN", L"52207B42-415B-49A8-A8FC-B5B7F8407C67", L"2.0", L"Vantrel <Mail> & co", L""}));
    ASSERT_TRUE(list.Add({L"VTSAMBA", vt::kSambaEditionGuid, L"2.0", L"Vantrel Filevane", L""}));
    ASSERT_EQ(2u, list.m_list.size());
    EXPECT_EQ(L"2024-01-01 10:00:00", list.m_list.front().InstallDate);
    // A new entry with an empty date gets one filled in; 19 is the length of "2024-01-01
    // 10:00:00". The fixed date set next makes the comparison of the whole file possible.
    EXPECT_EQ(19u, list.m_list.back().InstallDate.size());
    list.m_list.back().InstallDate = L"2024-02-02 02:02:02";
    ASSERT_TRUE(list.Save(W(Path()).c_str()));
    Bytes b = ReadBytes(Path());
    EXPECT_EQ("<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<Products>\n"
              "\t<Product>\n\t\t<Name>VTMVN</Name>\n\t\t<Guid>52207B42-415B-49A8-A8FC-B5B7F8407C67</Guid>\n"
              "\t\t<Description>Vantrel &lt;Mail&gt; &amp; co</Description>\n\t\t<Version>2.0</Version>\n"
              "\t\t<InstallDate>2024-01-01 10:00:00</InstallDate>\n\t</Product>\n"
              "\t<Product>\n\t\t<Name>VTSAMBA</Name>\n\t\t<Guid>52207b42-415b-49a8-a8fc-b5b7f8407c68</Guid>\n"
              "\t\t<Description>Vantrel Filevane</Description>\n\t\t<Version>2.0</Version>\n"
              "\t\t<InstallDate>2024-02-02 02:02:02</InstallDate>\n\t</Product>\n"
              "</Products>\n",
              std::string(b.begin(), b.end()));
    CProdInstConf back;
    ASSERT_TRUE(back.Load(W(Path()).c_str()));
    EXPECT_EQ(L"Vantrel <Mail> & co", back.m_list.front().Description);
    // The stored Guid is in capitals by now, so Remove has to ignore case too.
    back.Remove(L"52207b42-415b-49a8-a8fc-b5b7f8407c67");
    EXPECT_EQ(1u, back.m_list.size());
    EXPECT_EQ(Root() + "/etc/products.xml", N(CProdInstConf::GetFilePath(true)));
}

} // namespace
