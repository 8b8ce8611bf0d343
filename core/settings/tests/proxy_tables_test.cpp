// The exported tables of the protocol-proxy daemons: every row field by
// field, and loads from a registry fixture through settings handles.
#include "core/settings/tests/regd_fixture.h"

#include <vtux/containers.h>
#include <vtux/proxy_settings.h>

#include <arpa/inet.h>

#include <cstddef>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using settings_test::RegdTest;

// One expected table row, in the order the tables below list its columns. The free and store
// handlers have no column here: check_handlers derives them from the load handler. A null key
// marks a row that takes its text from the element itself, as in the first row of
// http_headers_structure.
struct Row {
    const char *key;
    int name_kind;
    int value_kind;
    unsigned flags;
    const char *default_text;
    size_t name_offset;
    size_t value_offset;
    const setts_structure *nested;
    setts_load_fn name_load;
    setts_load_fn value_load;
};

// The free and store handlers that belong to each load handler.
const std::map<setts_load_fn, std::pair<setts_free_fn, setts_store_fn>> kTriples = {
    {load_regexp_list, {free_regexp_list, store_regexp_list}},
    {load_actions, {free_actions, store_actions}},
    {load_failure_action, {free_failure_action, store_failure_action}},
    {load_x_fwd_for, {free_x_fwd_for, store_x_fwd_for}},
    {load_address, {free_address, store_address}},
    {sa_load_ip_list, {sa_free_ip_list, sa_store_ip_list}},
    {load_group_order, {free_group_order, store_group_order}},
    {load_header_name, {free_header_name, store_header_name}},
    {load_proto_id, {free_proto_id, store_proto_id}},
    {load_group_stats, {free_group_stats, store_group_stats}},
    {load_template_file, {free_template_file, store_template_file}},
    {load_block_template_file, {free_template_file, store_template_file}},
};

// Looks up the load handler in kTriples and requires the entry's free and store handlers to be the
// pair listed there. A new load handler therefore needs a line in kTriples before any table that
// uses it can pass.
void check_handlers(setts_load_fn load, setts_free_fn free_fn, setts_store_fn store, const std::string &where)
{
    // A slot without a load handler must have no free or store handler either, so a half-filled
    // triple fails here.
    if (load == nullptr) {
        EXPECT_EQ(nullptr, free_fn) << where;
        EXPECT_EQ(nullptr, store) << where;
        return;
    }
    // The assertion guards the dereference of the iterator below. It leaves only this helper, so
    // check_table still goes on to its remaining rows after an unknown handler.
    auto it = kTriples.find(load);
    ASSERT_NE(kTriples.end(), it) << where;
    EXPECT_EQ(it->second.first, free_fn) << where;
    EXPECT_EQ(it->second.second, store) << where;
}

// Compares a whole table with its expected rows. Each row is checked with non-fatal expectations
// carrying the table name and row index, so one run reports every differing column. A null
// reload_key means the table must have none, because EXPECT_STREQ treats null and an empty string
// as different.
void check_table(const char *name, const setts_structure &s, size_t record_size, const char *reload_key,
                 const std::vector<Row> &rows)
{
    SCOPED_TRACE(name);
    EXPECT_EQ(static_cast<int>(record_size), s.record_size);
    // The record size must be a multiple of four as well as equal to the size of the C struct.
    EXPECT_EQ(0, s.record_size % 4);
    EXPECT_STREQ(reload_key, s.reload_key);
    // This has to be fatal: the loop below indexes s.entries by the expected row count, and a
    // shorter table would be read past its end.
    ASSERT_EQ(static_cast<int>(rows.size()), s.entry_count);
    ASSERT_NE(nullptr, s.slot_sizes);
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row &r = rows[i];
        const setts_entry &e = s.entries[i];
        std::string where = std::string(name) + " row " + std::to_string(i);
        EXPECT_STREQ(r.key, e.key) << where;
        EXPECT_EQ(r.name_kind, e.name_kind) << where;
        EXPECT_EQ(r.value_kind, e.value_kind) << where;
        EXPECT_EQ(r.flags, e.flags) << where;
        // Null and "" are distinct defaults here. The regexp lists expect "", while the nested
        // enumerations expect null.
        EXPECT_STREQ(r.default_text, e.default_text) << where;
        // The expected offsets come from offsetof as size_t, and the cast brings them to the
        // signed type the table is compared in. An offset of 0 is also what the rows write for a
        // side that is not used, such as the name offset of a keyed row.
        EXPECT_EQ(static_cast<int>(r.name_offset), e.name_offset) << where;
        EXPECT_EQ(static_cast<int>(r.value_offset), e.value_offset) << where;
        EXPECT_EQ(r.nested, e.nested) << where;
        EXPECT_EQ(r.name_load, e.name_load) << where;
        EXPECT_EQ(r.value_load, e.value_load) << where;
        // A row has two independent handler triples, one for the name slot and one for the value
        // slot. In nested C both are filled, since the key and the value there are both addresses.
        check_handlers(e.name_load, e.name_free, e.name_store, where + " name");
        check_handlers(e.value_load, e.value_free, e.value_store, where + " value");
    }
}

#define AT(type, field) offsetof(type, field)
// The regexp-list rows carry these flags. packed_rules passes the same value to setts_slot_to_text
// to produce the compressed Base64 form, so the two must stay equal.
constexpr unsigned kPacked = 0x3;
// Set on the enumeration rows of the tables whose elements the load tests fetch with
// get_enum_by_name.
constexpr unsigned kIndexed = 0x4;
// Ends in a slash, unlike the "/VTUX/ProxyDaemon/Groups" row of the stand-alone table, which is
// why that test spells its key out. The comparison is exact, so the two are not interchangeable.
const char *const kGroups = "/VTUX/ProxyDaemon/Groups/";

TEST(ProxyTables, WebProxyTables)
{
    using H = http_header_settings;
    check_table("http_headers_structure", http_headers_structure, sizeof(H), nullptr,
                {{nullptr, 1, 6, 0, nullptr, AT(H, name), AT(H, hash), nullptr, nullptr, load_header_name},
                 {"Block", 0, 6, kPacked, "", 0, AT(H, block), nullptr, nullptr, load_regexp_list},
                 {"Allow", 0, 6, kPacked, "", 0, AT(H, allow), nullptr, nullptr, load_regexp_list}});
    using G = http_group_settings;
    const char *p = "Protocols/HTTP/";
    auto k = [p](const char *rest) { return std::string(p) + rest; };
    // Owns the text of the group keys. The rows keep only c_str() pointers, so this vector must
    // outlive them and must not be changed once key() has been called.
    std::vector<std::string> keys = {k("FileSize/Enable"), k("FileSize/MaxAllowed"), k("FileSize/MaxScan"),
                                     k("Method/Enable"), k("Method/OPTIONS"), k("Method/GET"), k("Method/POST"),
                                     k("Method/PUT"), k("Method/DELETE"), k("Method/TRACE"), k("Method/CONNECT"),
                                     k("Method/HEAD"), k("URL/Enable"), k("URL/Policy"), k("URL/Allow"),
                                     k("URL/Block"), k("Headers/"), k("HeadersPolicy"), k("HeadersEnable"),
                                     k("AVEnable"), k("FailureAction"), k("MWActions"), k("RWActions"),
                                     k("SPActions"), k("X-Forwarded-For"), k("EnableHtmlFrontEnd"),
                                     k("LogRequests")};
    size_t i = 0;
    // Hands out the keys one by one. This relies on braced initializers being evaluated left to
    // right, so the rows below must follow the order of keys exactly. The name row has a null key
    // and takes none: 27 keys serve 28 rows.
    auto key = [&]() { return keys[i++].c_str(); };
    std::vector<Row> group = {
        {nullptr, 1, 0, 0, nullptr, AT(G, name), 0, nullptr, nullptr, nullptr},
        {key(), 0, 4, 0, "Y", 0, AT(G, file_size_enable), nullptr, nullptr, nullptr},
        {key(), 0, 3, 0, "0", 0, AT(G, file_size_max_allowed), nullptr, nullptr, nullptr},
        {key(), 0, 3, 0, "0", 0, AT(G, file_size_max_scan), nullptr, nullptr, nullptr},
        {key(), 0, 4, 0, "Y", 0, AT(G, method_enable), nullptr, nullptr, nullptr},
        {key(), 0, 5, 0, "scan", 0, AT(G, method_options), nullptr, nullptr, nullptr},
        {key(), 0, 5, 0, "scan", 0, AT(G, method_get), nullptr, nullptr, nullptr},
        {key(), 0, 5, 0, "scan", 0, AT(G, method_post), nullptr, nullptr, nullptr},
        {key(), 0, 5, 0, "scan", 0, AT(G, method_put), nullptr, nullptr, nullptr},
        {key(), 0, 5, 0, "scan", 0, AT(G, method_delete), nullptr, nullptr, nullptr},
        {key(), 0, 5, 0, "scan", 0, AT(G, method_trace), nullptr, nullptr, nullptr},
        {key(), 0, 5, 0, "allow", 0, AT(G, method_connect), nullptr, nullptr, nullptr},
        {key(), 0, 5, 0, "scan", 0, AT(G, method_head), nullptr, nullptr, nullptr},
        {key(), 0, 4, 0, "Y", 0, AT(G, url_enable), nullptr, nullptr, nullptr},
        {key(), 0, 5, 0, "block", 0, AT(G, url_policy), nullptr, nullptr, nullptr},
        {key(), 0, 6, kPacked, "", 0, AT(G, url_allow), nullptr, nullptr, load_regexp_list},
        {key(), 0, 6, kPacked, "", 0, AT(G, url_block), nullptr, nullptr, load_regexp_list},
        {key(), 0, 7, 0, nullptr, 0, AT(G, headers), &http_headers_structure, nullptr, nullptr},
        {key(), 0, 5, 0, "block", 0, AT(G, headers_policy), nullptr, nullptr, nullptr},
        {key(), 0, 4, 0, "Y", 0, AT(G, headers_enable), nullptr, nullptr, nullptr},
        {key(), 0, 4, 0, "Y", 0, AT(G, av_enable), nullptr, nullptr, nullptr},
        {key(), 0, 6, 0, "deny-alert", 0, AT(G, failure_action), nullptr, nullptr, load_failure_action},
        {key(), 0, 6, 0, "disinfect,delete,deny", 0, AT(G, mw_actions), nullptr, nullptr, load_actions},
        {key(), 0, 6, 0, "disinfect,delete,deny", 0, AT(G, rw_actions), nullptr, nullptr, load_actions},
        {key(), 0, 6, 0, "move-to-quarantine,deny", 0, AT(G, sp_actions), nullptr, nullptr, load_actions},
        {key(), 0, 6, 0, "auto", 0, AT(G, x_forwarded_for), nullptr, nullptr, load_x_fwd_for},
        {key(), 0, 4, 0, "Y", 0, AT(G, enable_html_front_end), nullptr, nullptr, nullptr},
        {key(), 0, 4, 0, "N", 0, AT(G, log_requests), nullptr, nullptr, nullptr},
    };
    check_table("http_group_structure", http_group_structure, sizeof(G), nullptr, group);

    using GS = http_group_stats_settings;
    // A single row describes the whole element: the name slot holds the group name, and the value
    // of that same key is parsed into the counters.
    check_table("http_group_stats_structure", http_group_stats_structure, sizeof(GS), nullptr,
                {{nullptr, 1, 6, 0, "0", AT(GS, name), AT(GS, stats), nullptr, nullptr, load_group_stats}});
    check_table("http_stats_structure", http_stats_structure, sizeof(http_stats_settings), "/temp/ResetHTTPStats",
                {{"/VTUX/ProxyDaemon/Stats/Protocols/HTTP/", 0, 7, kIndexed, nullptr, 0,
                  AT(http_stats_settings, groups), &http_group_stats_structure, nullptr, nullptr}});
    using HS = http_settings;
    check_table("http_setts_structure", http_setts_structure, sizeof(HS), "/temp/UpdateSettings/HTTP",
                {{"/VTUX/InstallPath", 0, 1, 0, "", 0, AT(HS, install_path), nullptr, nullptr, nullptr},
                 {kGroups, 0, 7, 0, nullptr, 0, AT(HS, groups), &http_group_structure, nullptr, nullptr},
                 {"/VTUX/ProxyDaemon/HTTP/TemplateFile", 0, 6, 0, "/opt/Vantrel/share/templates/http.tpl", 0,
                  AT(HS, template_file), nullptr, nullptr, load_template_file},
                 {"/VTUX/ProxyDaemon/HTTP/FrontEndFile", 0, 1, 0, "/opt/Vantrel/share/templates/frontend.html", 0,
                  AT(HS, front_end_file), nullptr, nullptr, nullptr},
                 {"/VTUX/ProxyDaemon/HTTP/BlockTemplateFile", 0, 6, 0,
                  "/opt/Vantrel/share/templates/http_block.tpl", 0, AT(HS, block_template_file), nullptr, nullptr,
                  load_block_template_file}});
}

TEST(ProxyTables, StandAloneTables)
{
    using SA = sa_settings;
    // The nested tables are reached through their parent rows. Their pointers are compared as part
    // of the parent, and their contents get their own check_table calls further down, so the null
    // checks must come before either use.
    const setts_structure *a = sa_setts_structure.entries[1].nested;
    const setts_structure *b = sa_setts_structure.entries[2].nested;
    ASSERT_NE(nullptr, a);
    ASSERT_NE(nullptr, b);
    check_table("sa_setts_structure", sa_setts_structure, sizeof(SA), "/temp/UpdateSettings/vtsad",
                {{"/VTUX/ProxyDaemon/StandAlone/Timeout", 0, 2, 0, "20", 0, AT(SA, timeout), nullptr, nullptr,
                  nullptr},
                 {"/VTUX/ProxyDaemon/StandAlone/Protocols", 0, 7, 0, nullptr, 0, AT(SA, protocols), a, nullptr,
                  nullptr},
                 {"/VTUX/ProxyDaemon/Groups", 0, 7, 0, nullptr, 0, AT(SA, groups), b, nullptr, nullptr},
                 {"/VTUX/ProxyDaemon/GroupsOrder", 0, 6, 0, nullptr, 0, AT(SA, group_order), nullptr, nullptr,
                  load_group_order}});
    using SP = sa_protocol_settings;
    // A second level of nesting: the protocol element holds its own enumeration of instances,
    // whose table is the second row of nested A.
    const setts_structure *c = a->entries[1].nested;
    ASSERT_NE(nullptr, c);
    check_table("nested A", *a, sizeof(SP), nullptr,
                {{nullptr, 1, 6, 0, nullptr, AT(SP, name), AT(SP, proto_id), nullptr, nullptr, load_proto_id},
                 {"/", 0, 7, 0, nullptr, 0, AT(SP, instances), c, nullptr, nullptr}});
    using SG = sa_group_settings;
    check_table("nested B", *b, sizeof(SG), nullptr,
                {{nullptr, 1, 6, 0, "0.0.0.0/0", AT(SG, name), AT(SG, addresses), nullptr, nullptr,
                  sa_load_ip_list}});
    using SI = sa_instance_settings;
    check_table("nested C", *c, sizeof(SI), nullptr,
                {{nullptr, 6, 6, 0, nullptr, AT(SI, listen), AT(SI, address), nullptr, load_address,
                  load_address}});
}

TEST(ProxyTables, GroupsAndProxyTables)
{
    // One case for the six group tables. They share the outer record, setts_groups_settings, so
    // only the element size and element rows vary. The structure is held by reference, which keeps
    // the comparison on the exported object itself.
    struct GroupsTable {
        const char *name;
        const setts_structure &s;
        size_t element_size;
        std::vector<Row> rows;
    };
    using DS = ds_group_settings;
    using ME = me_group_settings;
    using UG = url_group_settings;
    using HG = http_headers_group_settings;
    using AV = avf_group_settings;
    using MI = http_misc_group_settings;
    // These elements have no name row, unlike http_group_structure. Some defaults differ for keys
    // of the same name too: FileSize/MaxScan is "20971520" here but "0" in the web table, and
    // FailureAction is "delete" here but "deny-alert" there. Changing one table does not call for
    // the same change in the other.
    const GroupsTable tables[] = {
        {"ds_groups_structure", ds_groups_structure, sizeof(DS),
         {{"FileSize/Enable", 0, 4, 0, "Y", 0, AT(DS, file_size_enable), nullptr, nullptr, nullptr},
          {"FileSize/MaxAllowed", 0, 3, 0, "0", 0, AT(DS, file_size_max_allowed), nullptr, nullptr, nullptr},
          {"FileSize/MaxScan", 0, 3, 0, "20971520", 0, AT(DS, file_size_max_scan), nullptr, nullptr, nullptr}}},
        {"me_groups_structure", me_groups_structure, sizeof(ME),
         {{"Method/Enable", 0, 4, 0, "Y", 0, AT(ME, enable), nullptr, nullptr, nullptr},
          {"Method/OPTIONS", 0, 5, 0, "scan", 0, AT(ME, options), nullptr, nullptr, nullptr},
          {"Method/GET", 0, 5, 0, "scan", 0, AT(ME, get), nullptr, nullptr, nullptr},
          {"Method/POST", 0, 5, 0, "scan", 0, AT(ME, post), nullptr, nullptr, nullptr},
          {"Method/PUT", 0, 5, 0, "scan", 0, AT(ME, put), nullptr, nullptr, nullptr},
          {"Method/DELETE", 0, 5, 0, "scan", 0, AT(ME, del), nullptr, nullptr, nullptr},
          {"Method/TRACE", 0, 5, 0, "scan", 0, AT(ME, trace), nullptr, nullptr, nullptr},
          {"Method/CONNECT", 0, 5, 0, "allow", 0, AT(ME, connect), nullptr, nullptr, nullptr},
          {"Method/HEAD", 0, 5, 0, "scan", 0, AT(ME, head), nullptr, nullptr, nullptr}}},
        {"url_groups_structure", url_groups_structure, sizeof(UG),
         {{"/URL/Enable", 0, 4, 0, "Y", 0, AT(UG, enable), nullptr, nullptr, nullptr},
          {"/URL/Policy", 0, 5, 0, "block", 0, AT(UG, policy), nullptr, nullptr, nullptr},
          {"/URL/Allow", 0, 6, kPacked, "", 0, AT(UG, allow), nullptr, nullptr, load_regexp_list},
          {"/URL/Block", 0, 6, kPacked, "", 0, AT(UG, block), nullptr, nullptr, load_regexp_list}}},
        {"http_headers_groups_structure", http_headers_groups_structure, sizeof(HG),
         {{"/Headers/", 0, 7, 0, nullptr, 0, AT(HG, headers), &http_headers_structure, nullptr, nullptr},
          {"/HeadersPolicy", 0, 5, 0, "block", 0, AT(HG, policy), nullptr, nullptr, nullptr},
          {"/HeadersEnable", 0, 4, 0, "Y", 0, AT(HG, enable), nullptr, nullptr, nullptr}}},
        {"avf_groups_structure", avf_groups_structure, sizeof(AV),
         {{"/AVEnable", 0, 4, 0, "Y", 0, AT(AV, av_enable), nullptr, nullptr, nullptr},
          {"/MWActions", 0, 6, 0, "disinfect,delete,deny", 0, AT(AV, mw_actions), nullptr, nullptr, load_actions},
          {"/RWActions", 0, 6, 0, "disinfect,delete,deny", 0, AT(AV, rw_actions), nullptr, nullptr, load_actions},
          {"/SPActions", 0, 6, 0, "move-to-quarantine,deny", 0, AT(AV, sp_actions), nullptr, nullptr, load_actions},
          {"/FailureAction", 0, 6, 0, "delete", 0, AT(AV, failure_action), nullptr, nullptr, load_failure_action}}},
        {"http_misc_groups_structure", http_misc_groups_structure, sizeof(MI),
         {{"X-Forwarded-For", 0, 6, 0, "auto", 0, AT(MI, x_forwarded_for), nullptr, nullptr, load_x_fwd_for},
          {"EnableHtmlFrontEnd", 0, 4, 0, "Y", 0, AT(MI, enable_html_front_end), nullptr, nullptr, nullptr},
          {"LogRequests", 0, 4, 0, "N", 0, AT(MI, log_requests), nullptr, nullptr, nullptr}}},
    };
    // Each case checks two tables: the outer one with its single indexed enumeration row, then the
    // element table that row points to.
    for (const GroupsTable &t : tables) {
        const setts_structure *nested = t.s.entries[0].nested;
        ASSERT_NE(nullptr, nested) << t.name;
        check_table(t.name, t.s, sizeof(setts_groups_settings), nullptr,
                    {{kGroups, 0, 7, kIndexed, nullptr, 0, AT(setts_groups_settings, groups), nested, nullptr,
                      nullptr}});
        check_table((std::string(t.name) + " element").c_str(), *nested, t.element_size, nullptr, t.rows);
    }
    using VP = vtproxy_settings;
    using VI = vtproxy_instance_settings;
    const setts_structure *j = vtproxy_structure.entries[0].nested;
    ASSERT_NE(nullptr, j);
    // InstallPath falls back to "/opt/Vantrel" in this table, whereas http_setts_structure gives
    // the same key an empty default.
    check_table("vtproxy_structure", vtproxy_structure, sizeof(VP), nullptr,
                {{"/VTUX/ProxyDaemon/Proxy/", 0, 7, kIndexed, nullptr, 0, AT(VP, proxies), j, nullptr, nullptr},
                 {"/VTUX/InstallPath", 0, 1, 0, "/opt/Vantrel", 0, AT(VP, install_path), nullptr, nullptr,
                  nullptr}});
    check_table("nested J", *j, sizeof(VI), nullptr,
                {{nullptr, 1, 4, 0, "Y", AT(VI, name), AT(VI, enable), nullptr, nullptr, nullptr}});
}

// ---- loads from a registry fixture

class ProxyTablesLoad : public RegdTest {
protected:
    settings_handle h{};
    // True while h holds an initialized table. A test that calls uninit_settings itself must clear
    // this, or TearDown would release the handle a second time.
    bool open_ = false;

    // Records success so that TearDown knows whether there is anything to release, and returns the
    // code for the test to assert on. The handle is reused, so a table that is still open has to
    // be closed first.
    int open(setts_structure *s)
    {
        int rc = init_settings(&h, s);
        open_ = rc == 0;
        return rc;
    }
    void TearDown() override
    {
        // The handle is released before the base fixture tears down, and skipped when
        // init_settings failed or the test already closed it.
        if (open_)
            uninit_settings(&h);
        RegdTest::TearDown();
    }
    // The loaded record of the open table. The cast is unchecked, so T must be the record type of
    // the table passed to open(). The tests call this after load_settings has succeeded.
    template <typename T>
    T *record()
    {
        return static_cast<T *>(h.current->record);
    }
};

// A regular-expression list in its stored form: compressed, Base64.
std::string packed_rules(const std::string &rules)
{
    // setts_slot_to_text takes the address of a slot, and a text slot is a char pointer, hence the
    // heap copy. Both the copy and the produced text are freed here once the result is in a
    // std::string.
    char *plain = strdup(rules.c_str());
    char *text = nullptr;
    int length = 0;
    // 0x3 matches kPacked, so the fixture values are encoded by the library's own routine, with
    // the flags the regexp rows carry.
    EXPECT_EQ(0, setts_slot_to_text(&plain, SETTS_KIND_TEXT, 0x3, &text, &length, nullptr));
    std::string out(text, static_cast<size_t>(length));
    free(text);
    free(plain);
    return out;
}

// Expects the address in network byte order, as the records hold it, so it goes into s_addr
// without a swap. The returned std::string copies the static buffer of inet_ntoa, which the next
// call would overwrite.
std::string dotted(uint32_t n)
{
    in_addr a{};
    a.s_addr = n;
    return inet_ntoa(a);
}

// Opens need no registry values, so the fixture starts empty. Each table gets a fresh local
// handle, which keeps one result from affecting the next and leaves the fixture's own handle
// unopened.
TEST_F(ProxyTablesLoad, TopLevelTablesOnlyAtTheTop)
{
    start({});
    setts_structure *top[] = {&http_setts_structure, &sa_setts_structure, &http_stats_structure,
                              &ds_groups_structure, &me_groups_structure, &url_groups_structure,
                              &http_headers_groups_structure, &avf_groups_structure,
                              &http_misc_groups_structure, &vtproxy_structure};
    for (setts_structure *s : top) {
        settings_handle one{};
        ASSERT_EQ(0, init_settings(&one, s));
        uninit_settings(&one);
    }
    // These three describe elements of an enumeration and start with a row that has no key, so
    // they have no registry path of their own. Opening them must be refused, and a refused handle
    // is not released.
    for (setts_structure *s : {&http_headers_structure, &http_group_structure, &http_group_stats_structure}) {
        settings_handle one{};
        EXPECT_EQ(SETTS_EINVAL, init_settings(&one, s));
    }
}

TEST_F(ProxyTablesLoad, WebProxySettings)
{
    std::string g1 = "/VTUX/ProxyDaemon/Groups/G1/Protocols/HTTP/";
    std::string tpl = inst.path("share/http.tpl");
    // The template must exist before load_settings, since the load reads the file and keeps both
    // its path and its text.
    inst.write_file("share/http.tpl", "Virus ${VIRUS}");
    // G1 overrides a selection of keys and G2 overrides none, so G2 shows the defaults. An empty
    // value on a group or header key is enough to create that element. In a rule list \x08 splits
    // the two halves of a rule and \x07 separates rules. The literal is broken before "beacon"
    // because b, e, a and c are hex digits and would be taken into the escape.
    start({{"/VTUX/InstallPath", inst.root()},
           {"/VTUX/ProxyDaemon/HTTP/TemplateFile", tpl},
           {"/VTUX/ProxyDaemon/Groups/G1", ""},
           {g1 + "FileSize/MaxScan", "100"},
           {g1 + "Method/GET", "block"},
           {g1 + "Method/HEAD", "allow"},
           {g1 + "URL/Block", packed_rules(std::string("ads\\.\x08\x07") + "track\x08" "beacon")},
           {g1 + "Headers/Content-Type", ""},
           {g1 + "Headers/Content-Type/Block", packed_rules("text/x-script\x08")},
           {g1 + "MWActions", "delete"},
           {g1 + "FailureAction", "ignore"},
           {g1 + "X-Forwarded-For", "on"},
           {g1 + "LogRequests", "yes"},
           {"/VTUX/ProxyDaemon/Groups/G2", ""}});
    ASSERT_EQ(0, open(&http_setts_structure));
    ASSERT_EQ(0, load_settings(&h));
    auto *r = record<http_settings>();
    EXPECT_EQ(inst.root(), r->install_path);
    EXPECT_STREQ("/opt/Vantrel/share/templates/frontend.html", r->front_end_file);
    EXPECT_STREQ(tpl.c_str(), r->template_file.path);
    EXPECT_STREQ("Virus ${VIRUS}", r->template_file.text);
    // BlockTemplateFile is not set, so its default path is tried. A file that is not there leaves
    // the text null without failing the load, and the context is filled in all the same.
    EXPECT_EQ(nullptr, r->block_template_file.text) << "file missing: the built-in page";
    EXPECT_NE(nullptr, r->block_template_file.context);
    ASSERT_EQ(2, r->groups.count);
    // Elements appear in the order the fixture wrote them: G1 at index 0, G2 at index 1.
    auto *g = static_cast<http_group_settings *>(r->groups.elements[0]);
    EXPECT_STREQ("G1", g->name);
    EXPECT_EQ(1, g->file_size_enable);
    EXPECT_EQ(100u, g->file_size_max_scan);
    EXPECT_EQ(SETTS_VERDICT_BLOCK, g->method_get);
    EXPECT_EQ(SETTS_VERDICT_ALLOW, g->method_head);
    // CONNECT is not set in the registry, and its default is "allow" while the other methods
    // default to "scan".
    EXPECT_EQ(SETTS_VERDICT_ALLOW, g->method_connect);
    EXPECT_EQ(SETTS_VERDICT_BLOCK, g->url_policy);
    ASSERT_NE(nullptr, g->url_block.first);
    // The list decodes to two rules: "ads\\." with an empty second half, then "track" with
    // "beacon" as its second half.
    EXPECT_STREQ("ads\\.", g->url_block.first->first);
    ASSERT_NE(nullptr, g->url_block.first->next);
    EXPECT_STREQ("beacon", g->url_block.first->next->second);
    EXPECT_EQ(nullptr, g->url_allow.first);
    ASSERT_EQ(1, g->headers.count);
    auto *hdr = static_cast<http_header_settings *>(g->headers.elements[0]);
    EXPECT_STREQ("Content-Type", hdr->name);
    // The hash of the header name is loaded next to the name and must equal lh_default_string_hash
    // of the exact spelling. The cast narrows the result to the width of the record field.
    EXPECT_EQ(static_cast<uint32_t>(lh_default_string_hash("Content-Type")), hdr->hash);
    ASSERT_NE(nullptr, hdr->block.first);
    EXPECT_STREQ("text/x-script", hdr->block.first->first);
    EXPECT_EQ(1u, g->mw_actions.count);
    EXPECT_EQ(SETTS_ACTION_DELETE, g->mw_actions.codes[0]);
    // Not set for G1, so the default "disinfect,delete,deny" gives three actions, while the
    // explicit "delete" above replaced its default list rather than adding to it.
    EXPECT_EQ(3u, g->rw_actions.count);
    EXPECT_EQ(SETTS_ACTION_IGNORE, g->failure_action);
    EXPECT_EQ(static_cast<uint32_t>(SETTS_XFF_ON), g->x_forwarded_for);
    EXPECT_EQ(1, g->log_requests);
    auto *g2 = static_cast<http_group_settings *>(r->groups.elements[1]);
    EXPECT_STREQ("G2", g2->name);
    EXPECT_EQ(SETTS_ACTION_DENY_ALERT, g2->failure_action);
    EXPECT_EQ(static_cast<uint32_t>(SETTS_XFF_AUTO), g2->x_forwarded_for);
    EXPECT_EQ(0, g2->log_requests);
    EXPECT_EQ(2u, g2->sp_actions.count);
    EXPECT_EQ(SETTS_ACTION_MOVE_TO_QUARANTINE, g2->sp_actions.codes[0]);

    // Stored back, a group's rules keep their compressed form.
    ASSERT_EQ(0, store_settings(&h, r));
    // The expected text is packed again from the same rules, so this holds only if the list is
    // rebuilt in the same order with the same separators before compression.
    EXPECT_EQ(packed_rules(std::string("ads\\.\x08\x07") + "track\x08" "beacon"), get(g1 + "URL/Block"));
    EXPECT_EQ("delete", get(g1 + "MWActions"));
    // G2 never had this key. Storing writes the defaults out as explicit values, so they exist in
    // the registry afterwards.
    EXPECT_EQ("deny-alert", get("/VTUX/ProxyDaemon/Groups/G2/Protocols/HTTP/FailureAction"));
}

TEST_F(ProxyTablesLoad, StandAloneProxySettings)
{
    std::string protocols = "/VTUX/ProxyDaemon/StandAlone/Protocols/";
    // Guests is left out of GroupsOrder on purpose, and one instance has the value "x", which is
    // not an address. The groups are written in an order that differs from the one GroupsOrder
    // asks for, so position and index cannot be confused.
    start({{protocols + "SMTP", ""},
           {protocols + "SMTP/127.0.0.1:2525", "127.0.0.1:25"},
           {protocols + "SMTP/*:2526", "x"},
           {protocols + "HTTP", ""},
           {protocols + "HTTP/*:8080", "*:3128"},
           {"/VTUX/ProxyDaemon/Groups/Office", "10.0.0.0/8, 192.168.1.1:192.168.1.20"},
           {"/VTUX/ProxyDaemon/Groups/Guests", "172.16.0.0/12"},
           {"/VTUX/ProxyDaemon/Groups/Lab", "127.0.0.1"},
           {"/VTUX/ProxyDaemon/GroupsOrder", "Lab, Office"}});
    ASSERT_EQ(0, open(&sa_setts_structure));
    ASSERT_EQ(0, load_settings(&h));
    auto *r = record<sa_settings>();
    EXPECT_EQ(20, r->timeout);
    ASSERT_EQ(2, r->protocols.count);
    auto *smtp = static_cast<sa_protocol_settings *>(r->protocols.elements[0]);
    EXPECT_STREQ("SMTP", smtp->name);
    // The id is derived from the protocol name, since the registry value is empty and the row has
    // no default.
    EXPECT_EQ(8u, smtp->proto_id);
    ASSERT_EQ(2, smtp->instances.count);
    auto *i0 = static_cast<sa_instance_settings *>(smtp->instances.elements[0]);
    EXPECT_EQ("127.0.0.1", dotted(i0->listen.address));
    // Ports are compared as plain numbers, unlike addresses, which stay in network byte order and
    // go through dotted().
    EXPECT_EQ(2525u, i0->listen.port);
    EXPECT_EQ(25u, i0->address.port);
    auto *i1 = static_cast<sa_instance_settings *>(smtp->instances.elements[1]);
    // An asterisk as the host loads as address 0.
    EXPECT_EQ(0u, i1->listen.address);
    EXPECT_EQ(2526u, i1->listen.port);
    // Text that cannot be parsed does not fail the load; the address becomes all ones, which sets
    // it apart from the 0 of an asterisk.
    EXPECT_EQ(0xFFFFFFFFu, i1->address.address) << "x: no address";
    auto *http = static_cast<sa_protocol_settings *>(r->protocols.elements[1]);
    EXPECT_EQ(5u, http->proto_id);

    ASSERT_EQ(3, r->groups.count);
    auto group = [&](int i) { return static_cast<sa_group_settings *>(r->groups.elements[i]); };
    EXPECT_STREQ("Office", group(0)->name);
    // Position is the group's rank: "Lab, Office" gives Lab 0 and Office 1, and the unnamed Guests
    // follows with 2.
    EXPECT_EQ(1, group(0)->position);
    EXPECT_EQ(2, group(1)->position) << "Guests: not named, after the named ones";
    EXPECT_EQ(0, group(2)->position);
    ASSERT_NE(nullptr, r->group_order);
    // group_order is the inverse of position: it maps a rank to an element index. The elements are
    // Office 0, Guests 1 and Lab 2, so the ranks Lab, Office, Guests read 2, 0, 1.
    EXPECT_EQ(2, r->group_order[0]);
    EXPECT_EQ(0, r->group_order[1]);
    EXPECT_EQ(1, r->group_order[2]);
    ASSERT_NE(nullptr, group(0)->addresses.first);
    EXPECT_EQ("10.255.255.255", dotted(group(0)->addresses.first->last));

    ASSERT_EQ(0, store_settings(&h, r));
    // The order is written from the computed ranks, so Guests now appears by name and the space
    // after the comma is gone. The text differs from what was loaded although nothing was edited.
    EXPECT_EQ("Lab,Office,Guests", get("/VTUX/ProxyDaemon/GroupsOrder"));
    // The store handler puts ", " after every item, the last included, so the stored value ends in
    // a separator the original did not have.
    EXPECT_EQ("10.0.0.0/8, 192.168.1.1:192.168.1.20, ", get("/VTUX/ProxyDaemon/Groups/Office"));
    EXPECT_EQ("127.0.0.1:25", get(protocols + "SMTP/127.0.0.1:2525"));
    // The unparsable value comes back unchanged instead of being replaced by a formatted address.
    EXPECT_EQ("x", get(protocols + "SMTP/*:2526"));
}

TEST_F(ProxyTablesLoad, GroupsTablesByName)
{
    std::string g = "/VTUX/ProxyDaemon/Groups/G1/";
    start({{"/VTUX/ProxyDaemon/Groups/G1", ""},
           {g + "FileSize/MaxAllowed", "5000"},
           {g + "Method/PUT", "block"},
           {g + "URL/Allow", packed_rules("intranet\x08")},
           {g + "Headers/Server", ""},
           {g + "HeadersPolicy", "allow"},
           {g + "MWActions", "disinfect deny"},
           {g + "LogRequests", "true"}});
    {
        // No load_settings call comes before the lookups: get_enum_by_name brings in the one
        // element it is asked for, and returns null for a name the registry does not have.
        ASSERT_EQ(0, open(&ds_groups_structure));
        EXPECT_EQ(nullptr, get_enum_by_name(&h, 1, "G9"));
        auto *ds = static_cast<ds_group_settings *>(get_enum_by_name(&h, 1, "G1"));
        ASSERT_NE(nullptr, ds);
        EXPECT_EQ(1, ds->file_size_enable);
        EXPECT_EQ(5000u, ds->file_size_max_allowed);
        // The default of this table applies, not the "0" that http_group_structure has for its
        // FileSize/MaxScan key.
        EXPECT_EQ(20971520u, ds->file_size_max_scan);
        release_enum_by_name(&h, 1, "G1", ds);
        // The enumeration is indexed, but its element table has no name row, so a full load is
        // refused and elements can be had only by name. The statistics and proxy tables do have a
        // name row and load in full.
        EXPECT_EQ(SETTS_EHASHTYPE, load_settings(&h)) << "no name slot to index by";
        uninit_settings(&h);
        open_ = false;
    }
    // The checks are lambdas without captures so that they convert to a plain function pointer. A
    // fatal assertion inside one leaves only the lambda, so the loop still releases the element
    // and closes the table.
    struct ByName {
        setts_structure *s;
        void (*check)(void *);
    } cases[] = {
        {&me_groups_structure,
         [](void *p) {
             auto *m = static_cast<me_group_settings *>(p);
             EXPECT_EQ(SETTS_VERDICT_BLOCK, m->put);
             EXPECT_EQ(SETTS_VERDICT_ALLOW, m->connect);
             EXPECT_EQ(SETTS_VERDICT_SCAN, m->head);
         }},
        {&url_groups_structure,
         [](void *p) {
             auto *u = static_cast<url_group_settings *>(p);
             ASSERT_NE(nullptr, u->allow.first);
             EXPECT_STREQ("intranet", u->allow.first->first);
             EXPECT_EQ(SETTS_VERDICT_BLOCK, u->policy);
         }},
        {&http_headers_groups_structure,
         [](void *p) {
             auto *hg = static_cast<http_headers_group_settings *>(p);
             ASSERT_EQ(1, hg->headers.count);
             EXPECT_STREQ("Server", static_cast<http_header_settings *>(hg->headers.elements[0])->name);
             EXPECT_EQ(SETTS_VERDICT_ALLOW, hg->policy);
         }},
        {&avf_groups_structure,
         [](void *p) {
             auto *a = static_cast<avf_group_settings *>(p);
             // The actions are separated by a space here and by commas in the defaults; both forms
             // split into separate codes.
             ASSERT_EQ(2u, a->mw_actions.count);
             EXPECT_EQ(SETTS_ACTION_DENY, a->mw_actions.codes[1]);
             // FailureAction is not set, so this is the "delete" default of the avf table, not the
             // "deny-alert" of the web table.
             EXPECT_EQ(SETTS_ACTION_DELETE, a->failure_action);
         }},
        {&http_misc_groups_structure,
         [](void *p) {
             auto *m = static_cast<http_misc_group_settings *>(p);
             EXPECT_EQ(1, m->log_requests);
             EXPECT_EQ(static_cast<uint32_t>(SETTS_XFF_AUTO), m->x_forwarded_for);
         }},
    };
    // The same handle serves each table in turn, so every pass has to release the element, close
    // the handle and clear open_ before the next open().
    for (const ByName &c : cases) {
        ASSERT_EQ(0, open(c.s));
        void *element = get_enum_by_name(&h, 1, "G1");
        ASSERT_NE(nullptr, element);
        c.check(element);
        release_enum_by_name(&h, 1, "G1", element);
        uninit_settings(&h);
        open_ = false;
    }
}

TEST_F(ProxyTablesLoad, StatisticsAndProxies)
{
    start({{"/VTUX/ProxyDaemon/Stats/Protocols/HTTP/G1", "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16"},
           {"/VTUX/ProxyDaemon/Stats/Protocols/HTTP/G2", ""},
           {"/VTUX/ProxyDaemon/Proxy/p1", "N"},
           {"/VTUX/ProxyDaemon/Proxy/p2", ""}});
    ASSERT_EQ(0, open(&http_stats_structure));
    ASSERT_EQ(0, load_settings(&h));
    auto *g1 = static_cast<http_group_stats_settings *>(get_enum_by_name(&h, 1, "G1"));
    ASSERT_NE(nullptr, g1);
    // The place of a number in the text is not its counter index: the sixth number lands in
    // counters[3] and the fourteenth in counters[17]. Code that edits this value by hand has to
    // follow the handlers' mapping.
    EXPECT_EQ(6u, g1->stats.counters[3]);
    EXPECT_EQ(14u, g1->stats.counters[17]);
    // The change is made through the returned pointer, and store_enum_by_name below is given only
    // the name. The new text proves that the pointer refers to the element held by the handle, not
    // to a copy.
    g1->stats.counters[0] = 100;
    EXPECT_EQ(0, store_enum_by_name(&h, 1, "G1"));
    // Only the first number has changed; the other fifteen return to their original places, so
    // storing reverses the index mapping of the load.
    EXPECT_EQ("100,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16", get("/VTUX/ProxyDaemon/Stats/Protocols/HTTP/G1"));
    release_enum_by_name(&h, 1, "G1", g1);
    uninit_settings(&h);
    open_ = false;

    ASSERT_EQ(0, open(&vtproxy_structure));
    ASSERT_EQ(0, load_settings(&h));
    auto *r = record<vtproxy_settings>();
    EXPECT_STREQ("/opt/Vantrel", r->install_path);
    ASSERT_EQ(2, r->proxies.count);
    auto *p1 = static_cast<vtproxy_instance_settings *>(get_enum_by_name(&h, 1, "p1"));
    ASSERT_NE(nullptr, p1);
    EXPECT_EQ(0, p1->enable);
    auto *p2 = static_cast<vtproxy_instance_settings *>(r->proxies.elements[1]);
    EXPECT_STREQ("p2", p2->name);
    // The default "Y" stands in for a missing value only. The key of p2 exists with an empty
    // value, which loads as 0, so p2 is disabled.
    EXPECT_EQ(0, p2->enable) << "an empty value is not yes";
    // The element is released while the handle is still open. open_ stays true here, so TearDown
    // closes the table.
    release_enum_by_name(&h, 1, "p1", p1);
}

} // namespace
