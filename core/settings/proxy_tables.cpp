// The settings tables of the protocol-proxy daemons. Every row is part of
// the exported interface: keys, kinds, flags, defaults, slots and handlers.
#include "core/settings/reload_keys.h"

#include <vtux/proxy_settings.h>

#include <cstddef>

namespace {

// Gives a field's byte offset within its record. The offset holds for that one type, so the type
// named here must be the same one whose sizeof goes into the setts_structure that points at the
// table.
#define AT(type, field) static_cast<int>(offsetof(type, field))
// Every row ends with two groups of three handlers, the first for the element's name and the
// second for its value, each in the order load, free, store. NONE fills a group that has no custom
// handling. The other handler macros must also expand to exactly three arguments, or the columns
// no longer line up.
#define NONE nullptr, nullptr, nullptr
#define REGEXP load_regexp_list, free_regexp_list, store_regexp_list
#define ACTIONS load_actions, free_actions, store_actions
#define FAILURE load_failure_action, free_failure_action, store_failure_action
#define XFF load_x_fwd_for, free_x_fwd_for, store_x_fwd_for
#define ADDRESS load_address, free_address, store_address
#define IPLIST sa_load_ip_list, sa_free_ip_list, sa_store_ip_list
#define ORDER load_group_order, free_group_order, store_group_order
#define HEADER load_header_name, free_header_name, store_header_name
#define PROTO load_proto_id, free_proto_id, store_proto_id
#define STATS load_group_stats, free_group_stats, store_group_stats
#define TEMPLATE load_template_file, free_template_file, store_template_file
// Differs from TEMPLATE in the loader alone. Because free and store are shared,
// load_block_template_file must leave the field in a form that free_template_file can release and
// store_template_file can write.
#define BLOCK_TEMPLATE load_block_template_file, free_template_file, store_template_file

// Set on the rows that use the REGEXP handlers and on no others, so these pattern lists are held
// compressed and in base64. Changing the flags on a row changes how its existing values are read.
constexpr unsigned kPacked = SETTS_FLAG_COMPRESSED | SETTS_FLAG_BASE64;

// Takes the array by reference, so its length is deduced at compile time and passing a mere
// pointer does not compile. Row counts made this way follow the table when rows are added; the
// slot arrays do not.
template <size_t N>
constexpr int count_of(const setts_entry (&)[N])
{
    return static_cast<int>(N);
}

using H = http_header_settings;
// A row reads: key, kind of the name, kind of the value, flags, default, offset of the name,
// offset of the value, nested structure, then the two handler groups. A null key marks the row
// that takes the element's own name. Here that name is stored in name, while the HEADER handlers
// fill hash.
const setts_entry kHeaders[] = {
    {nullptr, 1, 6, 0, nullptr, AT(H, name), AT(H, hash), nullptr, NONE, HEADER},
    {"Block", 0, 6, kPacked, "", 0, AT(H, block), nullptr, NONE, REGEXP},
    {"Allow", 0, 6, kPacked, "", 0, AT(H, allow), nullptr, NONE, REGEXP},
};
// Each table has a writable companion array with two ints per row, here 2 * 3 = 6 for three rows.
// The factor is written by hand, so adding a row means raising it as well; otherwise the structure
// announces more rows than the array has pairs for.
int g_headers_slots[2 * 3];

} // namespace

extern "C" {
// Nested by both the full group table and the separate headers table below, so the two share these
// rows and this slot array. A change to a header row therefore reaches both ways of reading the
// group.
setts_structure http_headers_structure = {sizeof(H), kHeaders, count_of(kHeaders), g_headers_slots, nullptr};
}

namespace {

using G = http_group_settings;
// Holds all HTTP settings of one group in a single record. The first row stores just the group's
// name: its value kind is 0 and it has no value handlers. Many of these settings can also be read
// through the smaller topic tables further down, so a changed default usually has to be considered
// in both places.
const setts_entry kGroup[] = {
    {nullptr, 1, 0, 0, nullptr, AT(G, name), 0, nullptr, NONE, NONE},
    {"Protocols/HTTP/FileSize/Enable", 0, 4, 0, "Y", 0, AT(G, file_size_enable), nullptr, NONE, NONE},
    {"Protocols/HTTP/FileSize/MaxAllowed", 0, 3, 0, "0", 0, AT(G, file_size_max_allowed), nullptr, NONE, NONE},
    {"Protocols/HTTP/FileSize/MaxScan", 0, 3, 0, "0", 0, AT(G, file_size_max_scan), nullptr, NONE, NONE},
    {"Protocols/HTTP/Method/Enable", 0, 4, 0, "Y", 0, AT(G, method_enable), nullptr, NONE, NONE},
    {"Protocols/HTTP/Method/OPTIONS", 0, 5, 0, "scan", 0, AT(G, method_options), nullptr, NONE, NONE},
    {"Protocols/HTTP/Method/GET", 0, 5, 0, "scan", 0, AT(G, method_get), nullptr, NONE, NONE},
    {"Protocols/HTTP/Method/POST", 0, 5, 0, "scan", 0, AT(G, method_post), nullptr, NONE, NONE},
    {"Protocols/HTTP/Method/PUT", 0, 5, 0, "scan", 0, AT(G, method_put), nullptr, NONE, NONE},
    {"Protocols/HTTP/Method/DELETE", 0, 5, 0, "scan", 0, AT(G, method_delete), nullptr, NONE, NONE},
    {"Protocols/HTTP/Method/TRACE", 0, 5, 0, "scan", 0, AT(G, method_trace), nullptr, NONE, NONE},
    {"Protocols/HTTP/Method/CONNECT", 0, 5, 0, "allow", 0, AT(G, method_connect), nullptr, NONE, NONE},
    {"Protocols/HTTP/Method/HEAD", 0, 5, 0, "scan", 0, AT(G, method_head), nullptr, NONE, NONE},
    {"Protocols/HTTP/URL/Enable", 0, 4, 0, "Y", 0, AT(G, url_enable), nullptr, NONE, NONE},
    {"Protocols/HTTP/URL/Policy", 0, 5, 0, "block", 0, AT(G, url_policy), nullptr, NONE, NONE},
    {"Protocols/HTTP/URL/Allow", 0, 6, kPacked, "", 0, AT(G, url_allow), nullptr, NONE, REGEXP},
    {"Protocols/HTTP/URL/Block", 0, 6, kPacked, "", 0, AT(G, url_block), nullptr, NONE, REGEXP},
    {"Protocols/HTTP/Headers/", 0, 7, 0, nullptr, 0, AT(G, headers), &http_headers_structure, NONE, NONE},
    {"Protocols/HTTP/HeadersPolicy", 0, 5, 0, "block", 0, AT(G, headers_policy), nullptr, NONE, NONE},
    {"Protocols/HTTP/HeadersEnable", 0, 4, 0, "Y", 0, AT(G, headers_enable), nullptr, NONE, NONE},
    {"Protocols/HTTP/AVEnable", 0, 4, 0, "Y", 0, AT(G, av_enable), nullptr, NONE, NONE},
    {"Protocols/HTTP/FailureAction", 0, 6, 0, "deny-alert", 0, AT(G, failure_action), nullptr, NONE, FAILURE},
    {"Protocols/HTTP/MWActions", 0, 6, 0, "disinfect,delete,deny", 0, AT(G, mw_actions), nullptr, NONE, ACTIONS},
    {"Protocols/HTTP/RWActions", 0, 6, 0, "disinfect,delete,deny", 0, AT(G, rw_actions), nullptr, NONE, ACTIONS},
    {"Protocols/HTTP/SPActions", 0, 6, 0, "move-to-quarantine,deny", 0, AT(G, sp_actions), nullptr, NONE, ACTIONS},
    {"Protocols/HTTP/X-Forwarded-For", 0, 6, 0, "auto", 0, AT(G, x_forwarded_for), nullptr, NONE, XFF},
    {"Protocols/HTTP/EnableHtmlFrontEnd", 0, 4, 0, "Y", 0, AT(G, enable_html_front_end), nullptr, NONE, NONE},
    {"Protocols/HTTP/LogRequests", 0, 4, 0, "N", 0, AT(G, log_requests), nullptr, NONE, NONE},
};
// The 28 rows above give 56 ints; keep the factor equal to the number of rows.
int g_group_slots[2 * 28];

using GS = http_group_stats_settings;
// One row covers both halves of an element: the group's name goes to name, and the value at that
// key goes through the STATS handlers into stats, starting from the text "0" when there is none.
const setts_entry kGroupStats[] = {
    {nullptr, 1, 6, 0, "0", AT(GS, name), AT(GS, stats), nullptr, NONE, STATS},
};
int g_group_stats_slots[2 * 1];

} // namespace

extern "C" {
setts_structure http_group_structure = {sizeof(G), kGroup, count_of(kGroup), g_group_slots, nullptr};
setts_structure http_group_stats_structure = {sizeof(GS), kGroupStats, count_of(kGroupStats), g_group_stats_slots,
                                              nullptr};
}

namespace {

const setts_entry kStats[] = {
    {"/VTUX/ProxyDaemon/Stats/Protocols/HTTP/", 0, 7, SETTS_FLAG_INDEXED, nullptr, 0,
     AT(http_stats_settings, groups), &http_group_stats_structure, NONE, NONE},
};
int g_stats_slots[2 * 1];

using HS = http_settings;
// The two template rows go through handlers that load the file, whereas FrontEndFile has the same
// kind as InstallPath and no handlers, so its field receives the path text. The groups row nests
// the full group table and, unlike the topic tables, does not set SETTS_FLAG_INDEXED.
const setts_entry kHttp[] = {
    {"/VTUX/InstallPath", 0, 1, 0, "", 0, AT(HS, install_path), nullptr, NONE, NONE},
    {"/VTUX/ProxyDaemon/Groups/", 0, 7, 0, nullptr, 0, AT(HS, groups), &http_group_structure, NONE, NONE},
    {"/VTUX/ProxyDaemon/HTTP/TemplateFile", 0, 6, 0, "/opt/Vantrel/share/templates/http.tpl", 0,
     AT(HS, template_file), nullptr, NONE, TEMPLATE},
    {"/VTUX/ProxyDaemon/HTTP/FrontEndFile", 0, 1, 0, "/opt/Vantrel/share/templates/frontend.html", 0,
     AT(HS, front_end_file), nullptr, NONE, NONE},
    {"/VTUX/ProxyDaemon/HTTP/BlockTemplateFile", 0, 6, 0, "/opt/Vantrel/share/templates/http_block.tpl", 0,
     AT(HS, block_template_file), nullptr, NONE, BLOCK_TEMPLATE},
};
int g_http_slots[2 * 5];

// Stand-alone proxy: protocols with their listening instances, and groups.
using SI = sa_instance_settings;
// The one row in these tables whose name has handlers too. The listening address is the key name
// and the other address is its value, so both are parsed, freed and stored by the same ADDRESS
// functions.
const setts_entry kInstance[] = {
    {nullptr, 6, 6, 0, nullptr, AT(SI, listen), AT(SI, address), nullptr, ADDRESS, ADDRESS},
};
int g_instance_slots[2 * 1];
setts_structure g_instance = {sizeof(SI), kInstance, count_of(kInstance), g_instance_slots, nullptr};

using SP = sa_protocol_settings;
// Two levels meet here: the protocol's name is kept as text and its value becomes proto_id, while
// the "/" row collects the listening instances found beneath that protocol. g_instance has to be
// defined before this table because the row takes its address.
const setts_entry kProtocol[] = {
    {nullptr, 1, 6, 0, nullptr, AT(SP, name), AT(SP, proto_id), nullptr, NONE, PROTO},
    {"/", 0, 7, 0, nullptr, 0, AT(SP, instances), &g_instance, NONE, NONE},
};
int g_protocol_slots[2 * 2];
setts_structure g_protocol = {sizeof(SP), kProtocol, count_of(kProtocol), g_protocol_slots, nullptr};

using SG = sa_group_settings;
const setts_entry kSaGroup[] = {
    {nullptr, 1, 6, 0, "0.0.0.0/0", AT(SG, name), AT(SG, addresses), nullptr, NONE, IPLIST},
};
int g_sa_group_slots[2 * 1];
setts_structure g_sa_group = {sizeof(SG), kSaGroup, count_of(kSaGroup), g_sa_group_slots, nullptr};

using SA = sa_settings;
// Reads the same Groups folder as the HTTP tables, but for each group's addresses and not for its
// protocol settings. The order of the groups comes from the separate GroupsOrder value, which has
// no default text.
const setts_entry kSa[] = {
    {"/VTUX/ProxyDaemon/StandAlone/Timeout", 0, 2, 0, "20", 0, AT(SA, timeout), nullptr, NONE, NONE},
    {"/VTUX/ProxyDaemon/StandAlone/Protocols", 0, 7, 0, nullptr, 0, AT(SA, protocols), &g_protocol, NONE, NONE},
    {"/VTUX/ProxyDaemon/Groups", 0, 7, 0, nullptr, 0, AT(SA, groups), &g_sa_group, NONE, NONE},
    {"/VTUX/ProxyDaemon/GroupsOrder", 0, 6, 0, nullptr, 0, AT(SA, group_order), nullptr, NONE, ORDER},
};
int g_sa_slots[2 * 4];

// Groups read by topic, one element record per group, fetched by name.
using DS = ds_group_settings;
// The keys leave out the protocol part that the full group table spells out. The MaxScan default
// also differs: 20971520 (20 * 1024 * 1024) here against "0" there, so an unset key yields a
// different number depending on the table used.
const setts_entry kDs[] = {
    {"FileSize/Enable", 0, 4, 0, "Y", 0, AT(DS, file_size_enable), nullptr, NONE, NONE},
    {"FileSize/MaxAllowed", 0, 3, 0, "0", 0, AT(DS, file_size_max_allowed), nullptr, NONE, NONE},
    {"FileSize/MaxScan", 0, 3, 0, "20971520", 0, AT(DS, file_size_max_scan), nullptr, NONE, NONE},
};
int g_ds_slots[2 * 3];
setts_structure g_ds = {sizeof(DS), kDs, count_of(kDs), g_ds_slots, nullptr};

using ME = me_group_settings;
// Repeats the method rows of the full group table with the same defaults, where CONNECT alone is
// "allow" and the other methods are "scan".
const setts_entry kMe[] = {
    {"Method/Enable", 0, 4, 0, "Y", 0, AT(ME, enable), nullptr, NONE, NONE},
    {"Method/OPTIONS", 0, 5, 0, "scan", 0, AT(ME, options), nullptr, NONE, NONE},
    {"Method/GET", 0, 5, 0, "scan", 0, AT(ME, get), nullptr, NONE, NONE},
    {"Method/POST", 0, 5, 0, "scan", 0, AT(ME, post), nullptr, NONE, NONE},
    {"Method/PUT", 0, 5, 0, "scan", 0, AT(ME, put), nullptr, NONE, NONE},
    {"Method/DELETE", 0, 5, 0, "scan", 0, AT(ME, del), nullptr, NONE, NONE},
    {"Method/TRACE", 0, 5, 0, "scan", 0, AT(ME, trace), nullptr, NONE, NONE},
    {"Method/CONNECT", 0, 5, 0, "allow", 0, AT(ME, connect), nullptr, NONE, NONE},
    {"Method/HEAD", 0, 5, 0, "scan", 0, AT(ME, head), nullptr, NONE, NONE},
};
int g_me_slots[2 * 9];
setts_structure g_me = {sizeof(ME), kMe, count_of(kMe), g_me_slots, nullptr};

using UG = url_group_settings;
// These keys begin with a slash, while the file size and method keys do not. The slash is part of
// the exported key text, so the tables must not be made uniform without changing whoever builds
// the full path.
const setts_entry kUrl[] = {
    {"/URL/Enable", 0, 4, 0, "Y", 0, AT(UG, enable), nullptr, NONE, NONE},
    {"/URL/Policy", 0, 5, 0, "block", 0, AT(UG, policy), nullptr, NONE, NONE},
    {"/URL/Allow", 0, 6, kPacked, "", 0, AT(UG, allow), nullptr, NONE, REGEXP},
    {"/URL/Block", 0, 6, kPacked, "", 0, AT(UG, block), nullptr, NONE, REGEXP},
};
int g_url_slots[2 * 4];
setts_structure g_url = {sizeof(UG), kUrl, count_of(kUrl), g_url_slots, nullptr};

using HG = http_headers_group_settings;
const setts_entry kHeadersGroup[] = {
    {"/Headers/", 0, 7, 0, nullptr, 0, AT(HG, headers), &http_headers_structure, NONE, NONE},
    {"/HeadersPolicy", 0, 5, 0, "block", 0, AT(HG, policy), nullptr, NONE, NONE},
    {"/HeadersEnable", 0, 4, 0, "Y", 0, AT(HG, enable), nullptr, NONE, NONE},
};
int g_headers_group_slots[2 * 3];
setts_structure g_headers_group = {sizeof(HG), kHeadersGroup, count_of(kHeadersGroup), g_headers_group_slots,
                                   nullptr};

using AV = avf_group_settings;
// Matches the full group table except for FailureAction, whose default is "delete" here and
// "deny-alert" there. Each action list is one comma-separated string that the ACTIONS handlers
// turn into a single field.
const setts_entry kAvf[] = {
    {"/AVEnable", 0, 4, 0, "Y", 0, AT(AV, av_enable), nullptr, NONE, NONE},
    {"/MWActions", 0, 6, 0, "disinfect,delete,deny", 0, AT(AV, mw_actions), nullptr, NONE, ACTIONS},
    {"/RWActions", 0, 6, 0, "disinfect,delete,deny", 0, AT(AV, rw_actions), nullptr, NONE, ACTIONS},
    {"/SPActions", 0, 6, 0, "move-to-quarantine,deny", 0, AT(AV, sp_actions), nullptr, NONE, ACTIONS},
    {"/FailureAction", 0, 6, 0, "delete", 0, AT(AV, failure_action), nullptr, NONE, FAILURE},
};
int g_avf_slots[2 * 5];
setts_structure g_avf = {sizeof(AV), kAvf, count_of(kAvf), g_avf_slots, nullptr};

using MI = http_misc_group_settings;
const setts_entry kMisc[] = {
    {"X-Forwarded-For", 0, 6, 0, "auto", 0, AT(MI, x_forwarded_for), nullptr, NONE, XFF},
    {"EnableHtmlFrontEnd", 0, 4, 0, "Y", 0, AT(MI, enable_html_front_end), nullptr, NONE, NONE},
    {"LogRequests", 0, 4, 0, "N", 0, AT(MI, log_requests), nullptr, NONE, NONE},
};
int g_misc_slots[2 * 3];
setts_structure g_misc = {sizeof(MI), kMisc, count_of(kMisc), g_misc_slots, nullptr};

// Shared by all the topic tables, so they walk the same group folder and differ just in what they
// read below each group.
constexpr const char *kGroupsKey = "/VTUX/ProxyDaemon/Groups/";
using GR = setts_groups_settings;
// Defines a one-row table and its two slots. All uses fill the same groups field of the same
// record type, so the element type follows from the nested structure: after loading through g_ds,
// for example, the elements are ds_group_settings. The macro ends in a semicolon, which is why its
// uses have none.
#define GROUPS_TABLE(entries, slots, nested)                                                                     \
    const setts_entry entries[] = {                                                                              \
        {kGroupsKey, 0, 7, SETTS_FLAG_INDEXED, nullptr, 0, AT(GR, groups), &nested, NONE, NONE},                  \
    };                                                                                                           \
    int slots[2 * 1];
GROUPS_TABLE(kDsGroups, g_ds_groups_slots, g_ds)
GROUPS_TABLE(kMeGroups, g_me_groups_slots, g_me)
GROUPS_TABLE(kUrlGroups, g_url_groups_slots, g_url)
GROUPS_TABLE(kHeadersGroups, g_headers_groups_slots, g_headers_group)
GROUPS_TABLE(kAvfGroups, g_avf_groups_slots, g_avf)
GROUPS_TABLE(kMiscGroups, g_misc_groups_slots, g_misc)

using VI = vtproxy_instance_settings;
// The key name is the proxy's name and its value is the switch. As the default is "Y", a proxy
// listed without a value counts as enabled.
const setts_entry kProxy[] = {
    {nullptr, 1, 4, 0, "Y", AT(VI, name), AT(VI, enable), nullptr, NONE, NONE},
};
int g_proxy_slots[2 * 1];
setts_structure g_proxy = {sizeof(VI), kProxy, count_of(kProxy), g_proxy_slots, nullptr};

using VP = vtproxy_settings;
// InstallPath falls back to "/opt/Vantrel" here, whereas the HTTP table reads the same key with an
// empty default.
const setts_entry kVtproxy[] = {
    {"/VTUX/ProxyDaemon/Proxy/", 0, 7, SETTS_FLAG_INDEXED, nullptr, 0, AT(VP, proxies), &g_proxy, NONE, NONE},
    {"/VTUX/InstallPath", 0, 1, 0, "/opt/Vantrel", 0, AT(VP, install_path), nullptr, NONE, NONE},
};
int g_vtproxy_slots[2 * 2];

} // namespace

extern "C" {

// The last field names a registry key tied to the whole structure. This one is a reset key outside
// the reload folder, while the HTTP and stand-alone structures below use their reload keys.
setts_structure http_stats_structure = {sizeof(http_stats_settings), kStats, count_of(kStats), g_stats_slots,
                                        "/temp/ResetHTTPStats"};
setts_structure http_setts_structure = {sizeof(HS), kHttp, count_of(kHttp), g_http_slots,
                                        vt::kReloadHttp};
setts_structure sa_setts_structure = {sizeof(SA), kSa, count_of(kSa), g_sa_slots, vt::kReloadVtsad};
// The row count is a literal 1 here and in the other topic structures because GROUPS_TABLE always
// produces one row; a second row in the macro would require changing these counts and its slot
// array.
setts_structure ds_groups_structure = {sizeof(GR), kDsGroups, 1, g_ds_groups_slots, nullptr};
setts_structure me_groups_structure = {sizeof(GR), kMeGroups, 1, g_me_groups_slots, nullptr};
setts_structure url_groups_structure = {sizeof(GR), kUrlGroups, 1, g_url_groups_slots, nullptr};
setts_structure http_headers_groups_structure = {sizeof(GR), kHeadersGroups, 1, g_headers_groups_slots, nullptr};
setts_structure avf_groups_structure = {sizeof(GR), kAvfGroups, 1, g_avf_groups_slots, nullptr};
setts_structure http_misc_groups_structure = {sizeof(GR), kMiscGroups, 1, g_misc_groups_slots, nullptr};
setts_structure vtproxy_structure = {sizeof(VP), kVtproxy, count_of(kVtproxy), g_vtproxy_slots, nullptr};

} // extern "C"
