// The custom value handlers: inputs, the slots they load and the texts they
// store; the protocol table; the export table.
#include <vtux/app_protocols.h>
#include <vtux/containers.h>
#include <vtux/pctx.h>
#include <vtux/proxy_settings.h>
#include <vtux/setts_handlers.h>

#include <vt_test/temp_install.h>

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int load(setts_load_fn fn, const std::string &text, void *slot)
{
    // The handler gets the length without the terminating zero.
    return fn(text.c_str(), static_cast<int>(text.size()), slot);
}

// The stored text, "<null>" for none, "<rc>" for a failure.
std::string store(setts_store_fn fn, void *slot)
{
    char *text = nullptr;
    int length = 0;
    // A handler can succeed and still leave the text null, which means there is nothing to store.
    // That differs from an empty text, so the two are reported differently.
    int rc = fn(&text, &length, slot);
    if (rc < 0) {
        free(text);
        return "<" + std::to_string(rc) + ">";
    }
    if (text == nullptr)
        return "<null>";
    std::string out(text, static_cast<size_t>(length));
    // The length must leave out the terminator, and the text must hold no zero byte inside.
    EXPECT_EQ(strlen(text), out.size());
    free(text);
    return out;
}

std::vector<uint32_t> codes(const setts_actions &a)
{
    // Only the first `count` codes are valid; the rest of the array may be stale.
    return std::vector<uint32_t>(a.codes, a.codes + a.count);
}

TEST(SettsHandlers, Actions)
{
    // Commas, spaces, tabs and line feeds all separate. Order matters: "delete" before "deny" is
    // kept but after it is dropped, while "ignore" or "deny-alert" after "deny" stays. Names are
    // case-sensitive, and one unknown name fails the whole text.
    struct Case {
        const char *text;
        int result;
        std::vector<uint32_t> codes;
        const char *stored;
    } cases[] = {
        {"disinfect,delete,deny", 0, {1, 8, 0x10}, "disinfect,delete,deny"},
        {"disinfect, delete,\tdeny\n", 0, {1, 8, 0x10}, "disinfect,delete,deny"},
        {"deny,delete", 0, {0x10}, "deny"},
        {"move-to-quarantine deny", 0, {4, 0x10}, "move-to-quarantine,deny"},
        // At most seven codes: deny-alert finds no place.
        {"none,disinfect,copy-to-quarantine,move-to-quarantine,delete,deny,ignore,deny-alert",
         0,
         {0, 1, 2, 4, 8, 0x10, 0x20},
         "none,disinfect,copy-to-quarantine,move-to-quarantine,delete,deny,ignore"},
        {"deny deny-alert", 0, {0x10, 0x10010}, "deny,deny-alert"},
        {"", 0, {}, ""},
        {"delete,kill", -1, {}, nullptr},
        {"Delete", -1, {}, nullptr},
    };
    for (const auto &c : cases) {
        setts_actions a{};
        a.count = 3; // an empty text clears the slot too
        EXPECT_EQ(c.result, load(load_actions, c.text, &a)) << c.text;
        if (c.result != 0)
            continue;
        EXPECT_EQ(c.codes, codes(a)) << c.text;
        EXPECT_EQ(c.stored, store(store_actions, &a)) << c.text;
    }
    // Storing works from the codes alone, so a slot filled by hand gives the same text as a loaded
    // one.
    setts_actions a{{4, 0x10}, 2};
    EXPECT_EQ("move-to-quarantine,deny", store(store_actions, &a));
}

TEST(SettsHandlers, FailureActionAndForwardedFor)
{
    // A failure action is one exact lower-case name, and an empty text means "none". The
    // forwarded-for mode ignores case and accepts a shortened name: "o" fits both "on" and "off"
    // and comes out as "off". "offline" is longer than any mode and is refused.
    struct Case {
        setts_load_fn load;
        setts_store_fn store;
        const char *text;
        int result;
        uint32_t code;
        const char *stored;
    } cases[] = {
        {load_failure_action, store_failure_action, "deny-alert", 0, 0x10010, "deny-alert"},
        {load_failure_action, store_failure_action, "delete", 0, 8, "delete"},
        {load_failure_action, store_failure_action, "", 0, 0, "none"},
        {load_failure_action, store_failure_action, "delete,deny", -1, 0, nullptr},
        {load_failure_action, store_failure_action, "DENY", -1, 0, nullptr},
        {load_x_fwd_for, store_x_fwd_for, "AUTO", 0, 2, "auto"},
        {load_x_fwd_for, store_x_fwd_for, "of", 0, 0, "off"},
        {load_x_fwd_for, store_x_fwd_for, "o", 0, 0, "off"},
        {load_x_fwd_for, store_x_fwd_for, "On", 0, 1, "on"},
        {load_x_fwd_for, store_x_fwd_for, "a", 0, 2, "auto"},
        {load_x_fwd_for, store_x_fwd_for, "yes", -22, 0, nullptr},
        {load_x_fwd_for, store_x_fwd_for, "offline", -22, 0, nullptr},
    };
    for (const auto &c : cases) {
        // 77 is no valid code, so a loaded 0 is known to have been written and not left over.
        uint32_t slot = 77;
        EXPECT_EQ(c.result, load(c.load, c.text, &slot)) << c.text;
        if (c.result != 0)
            continue;
        EXPECT_EQ(c.code, slot) << c.text;
        EXPECT_EQ(c.stored, store(c.store, &slot)) << c.text;
    }
    // Storing checks the slot too: 0x40 is no action and 3 lies past the last mode, so neither
    // reaches the registry.
    uint32_t odd = 0x40;
    EXPECT_EQ("<-1>", store(store_failure_action, &odd));
    uint32_t mode = 3;
    EXPECT_EQ("<-22>", store(store_x_fwd_for, &mode));
}

TEST(SettsHandlers, Addresses)
{
    // A port outside 1 to 65535 or with a trailing character gives -1; a missing colon, an empty
    // side or a bad host gives -22. "*" is the zero address, and a text starting with "x" sets
    // both address and port to all ones.
    struct Case {
        const char *text;
        int result;
        const char *address;
        uint32_t port;
    } cases[] = {
        {"*:8080", 0, "0.0.0.0", 8080},
        {"127.0.0.1:25", 0, "127.0.0.1", 25},
        {"x", 0, "255.255.255.255", 0xFFFFFFFFu},
        {"xyz", 0, "255.255.255.255", 0xFFFFFFFFu},
        {"*:0", -1, nullptr, 0},
        {"*:65536", -1, nullptr, 0},
        {"*:80a", -1, nullptr, 0},
        {"*: 80", 0, "0.0.0.0", 80}, // the port as strtol reads it
        {"*:+80", 0, "0.0.0.0", 80},
        {"*:80 ", -1, nullptr, 0},
        {"", -22, nullptr, 0},
        {"127.0.0.1", -22, nullptr, 0},
        {":25", -22, nullptr, 0},
        {"127.0.0.1:", -22, nullptr, 0},
        {"127.0.0.1.1:25", -22, nullptr, 0},
    };
    for (const auto &c : cases) {
        setts_address a{};
        EXPECT_EQ(c.result, load(load_address, c.text, &a)) << c.text;
        if (c.result == 0) {
            in_addr in{};
            in.s_addr = a.address;
            EXPECT_STREQ(c.address, inet_ntoa(in)) << c.text;
            EXPECT_EQ(c.port, a.port) << c.text;
            // The slot keeps its own copy of the text as typed. That copy is what is stored: "*:
            // 80" comes back with its blank, which the numbers alone could not give.
            EXPECT_STREQ(c.text, a.text);
            // The all-ones port is the exception: "xyz" is stored as plain "x".
            std::string expected = a.port == 0xFFFFFFFFu ? "x" : c.text;
            EXPECT_EQ(expected, store(store_address, &a));
        }
        // Freeing is also valid after a failed load, and it resets the pointer.
        free_address(&a);
        EXPECT_EQ(nullptr, a.text);
    }
    // Without a text the address is put together from the numbers, with the address in network
    // order and the port in host order.
    setts_address built{htonl(0x7F000001), 8025, nullptr};
    EXPECT_EQ("127.0.0.1:8025", store(store_address, &built));
    built.port = 0;
    EXPECT_EQ("<-1>", store(store_address, &built));
    EXPECT_EQ(-22, load_address(nullptr, 0, &built));
}

TEST(SettsHandlers, IpLists)
{
    struct Case {
        const char *text;
        int result;
        std::vector<std::pair<const char *, const char *>> ranges;
        const char *stored;
    } cases[] = {
        {"10.0.0.0/8, 192.168.1.1:192.168.1.20",
         0,
         {{"10.0.0.0", "10.255.255.255"}, {"192.168.1.1", "192.168.1.20"}},
         "10.0.0.0/8, 192.168.1.1:192.168.1.20, "},
        {"0.0.0.0/0", 0, {{"0.0.0.0", "255.255.255.255"}}, "0.0.0.0/0, "},
        {"1.2.3.4", 0, {{"1.2.3.4", "1.2.3.4"}}, "1.2.3.4, "},
        {"10.0.0.5/24\n10.0.1.0:10.0.1.255",
         0,
         {{"10.0.0.0", "10.0.0.255"}, {"10.0.1.0", "10.0.1.255"}},
         "10.0.0.0/24, 10.0.1.0/24, "},
        {"10.0.0.0/24:10.0.2.0/24", 0, {{"10.0.0.0", "10.0.2.255"}}, "10.0.0.0:10.0.2.255, "},
        {"", 0, {}, ""},
        {":10.0.0.1", -1, {}, nullptr},
        {"10.0.0.9:10.0.0.1", -1, {}, nullptr},
        {"10.0.0.0/33", -1, {}, nullptr},
        {"10.0.0.1, bogus", -1, {}, nullptr},
        {"100.100.100.100:100.100.100.101x", -1, {}, nullptr},
    };
    for (const auto &c : cases) {
        setts_ip_list list{};
        EXPECT_EQ(c.result, load(sa_load_ip_list, c.text, &list)) << c.text;
        if (c.result != 0) {
            EXPECT_EQ(nullptr, list.first) << "a failed load leaves no items";
            continue;
        }
        std::vector<std::pair<std::string, std::string>> got;
        for (setts_ip_range *r = list.first; r != nullptr; r = r->next) {
            in_addr a{}, b{};
            a.s_addr = r->first;
            b.s_addr = r->last;
            // Copied before the second inet_ntoa call, which reuses the same buffer. Both ends are
            // kept in network order and would need ntohl for a numeric comparison.
            std::string first = inet_ntoa(a);
            got.emplace_back(first, inet_ntoa(b));
        }
        // Must stop the test on a mismatch, since the loop below indexes both vectors by the size
        // of one.
        ASSERT_EQ(c.ranges.size(), got.size()) << c.text;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(c.ranges[i].first, got[i].first) << c.text;
            EXPECT_EQ(c.ranges[i].second, got[i].second) << c.text;
        }
        EXPECT_EQ(c.stored, store(sa_store_ip_list, &list)) << c.text;
        sa_free_ip_list(&list);
    }
}

TEST(SettsHandlers, RegexpLists)
{
    // \x08 parts the two patterns of a rule and \x07 ends the rule. A rule with no \x08 or with an
    // empty first pattern is skipped without an error. The literals are split after \x08 where a
    // "b" follows, because b is a hex digit and would be read into the escape.
    struct Case {
        std::string text;
        std::vector<std::pair<std::string, std::string>> rules; // "" second: absent
        const char *stored;
    } cases[] = {
        {"a.*\x08"
         "b\x07"
         "^c$\x08",
         {{"a.*", "b"}, {"^c$", ""}},
         "a.*\x08"
         "b\x07"
         "^c$\x08"},
        {"only-one-pattern", {}, "<null>"},
        {"\x08second\x07ok\x08", {{"ok", ""}}, "ok\x08"},
        {"", {}, "<null>"},
        {"\x07\x07x\x08y", {{"x", "y"}}, "x\x08y"},
    };
    for (const auto &c : cases) {
        setts_regexp_list list{};
        ASSERT_EQ(0, load(load_regexp_list, c.text, &list));
        std::vector<std::pair<std::string, std::string>> got;
        for (setts_regexp_rule *r = list.first; r != nullptr; r = r->next) {
            EXPECT_NE(nullptr, r->first_compiled);
            // The second pattern is optional; its text and its compiled form are either both there
            // or both null.
            EXPECT_EQ(r->second != nullptr, r->second_compiled != nullptr);
            got.emplace_back(r->first, r->second ? r->second : "");
        }
        EXPECT_EQ(c.rules, got);
        EXPECT_EQ(c.stored, store(store_regexp_list, &list));
        // `count` stays 0 even with rules in the list, so the list has to be walked from `first`.
        EXPECT_EQ(0, list.count);
        free_regexp_list(&list);
        EXPECT_EQ(nullptr, list.first);
    }
    setts_regexp_list list{};
    // The first rule, "ok" and "b", is sound, but the unclosed group in the next one fails the
    // load and the whole list is discarded.
    EXPECT_EQ(-1, load(load_regexp_list,
                       "ok\x08"
                       "b\x07"
                       "(unclosed\x08",
                       &list));
    EXPECT_EQ(nullptr, list.first);
    EXPECT_EQ(-1, load(load_regexp_list, "ok\x08(", &list));
    EXPECT_EQ(nullptr, list.first);
}

// A settings record with just enough in it for the group order handlers: the names and the element
// list that refers to them.
struct Groups {
    sa_settings rec{};
    std::vector<sa_group_settings> groups;
    std::vector<void *> pointers;
    // `groups` gets its full size before any address is taken. Growing it or copying the object
    // afterwards would leave the pointers aimed at the old elements.
    explicit Groups(const std::vector<const char *> &names) : groups(names.size())
    {
        for (size_t i = 0; i < names.size(); ++i) {
            groups[i].name = const_cast<char *>(names[i]);
            pointers.push_back(&groups[i]);
        }
        rec.groups.elements = pointers.data();
        rec.groups.count = static_cast<int>(names.size());
    }
    std::vector<int> positions() const
    {
        std::vector<int> out;
        for (const auto &g : groups)
            out.push_back(g.position);
        return out;
    }
};

TEST(SettsHandlers, GroupOrder)
{
    // `positions` gives the rank of a, b and c in turn: "c, a ,b" puts c at 0, a at 1 and b at 2.
    // Unknown names and repeats are passed over, and groups not listed follow in their own order,
    // so "zz,c" gives c, a, b. Names are case-sensitive, so " B " matches nothing.
    struct Case {
        const char *text;
        std::vector<int> positions;
        const char *stored;
    } cases[] = {
        {"c, a ,b", {1, 2, 0}, "c,a,b"}, {"b,b,a", {1, 0, 2}, "b,a,c"}, {"zz,c", {1, 2, 0}, "c,a,b"},
        {"", {0, 1, 2}, "a,b,c"},        {" B ", {0, 1, 2}, "a,b,c"},
    };
    for (const auto &c : cases) {
        Groups g({"a", "b", "c"});
        // The handler is given only the slot's address, yet it reads and updates the groups around
        // it. The slot must therefore be the one inside an sa_settings record.
        ASSERT_EQ(0, load(load_group_order, c.text, &g.rec.group_order)) << c.text;
        EXPECT_EQ(c.positions, g.positions()) << c.text;
        EXPECT_EQ(c.stored, store(store_group_order, &g.rec.group_order)) << c.text;
        free_group_order(&g.rec.group_order);
        EXPECT_EQ(nullptr, g.rec.group_order);
    }
    Groups g({"a", "b"});
    // The order must name each group once: {0, 0} repeats one, and {0, 2} goes past the last
    // index, 1. Both arrays live on the stack and so must not be passed to free_group_order.
    int32_t bad[] = {0, 0};
    g.rec.group_order = bad;
    EXPECT_EQ("<-22>", store(store_group_order, &g.rec.group_order));
    int32_t out_of_range[] = {0, 2};
    g.rec.group_order = out_of_range;
    EXPECT_EQ("<-22>", store(store_group_order, &g.rec.group_order));
    // With no groups at all, a name in the text is no error and the stored order is empty.
    Groups none({});
    EXPECT_EQ(0, load(load_group_order, "a", &none.rec.group_order));
    EXPECT_EQ("", store(store_group_order, &none.rec.group_order));
}

TEST(SettsHandlers, ElementNameHandlers)
{
    http_header_settings h{};
    // The text is not used here: the handler works out the hash from the name of the element that
    // the slot sits in, so the name must be set before the load.
    h.name = const_cast<char *>("a");
    h.block.first = reinterpret_cast<setts_regexp_rule *>(&h); // stale: must be reset
    ASSERT_EQ(0, load(load_header_name, "", &h.hash));
    EXPECT_EQ(0x41u, h.hash);
    EXPECT_EQ(nullptr, h.block.first);
    h.name = const_cast<char *>("Content-Type");
    ASSERT_EQ(0, load(load_header_name, "", &h.hash));
    EXPECT_EQ(static_cast<uint32_t>(lh_default_string_hash("Content-Type")), h.hash);
    // The hash follows from the name, so nothing is written to the registry for it.
    EXPECT_EQ("<null>", store(store_header_name, &h.hash));

    sa_protocol_settings p{};
    // The lookup needs the whole name in upper case; anything else gives 0 and still loads without
    // an error.
    for (auto [name, id] : std::vector<std::pair<const char *, uint32_t>>{{"SMTP", 8}, {"smtp", 0}, {"FTPD", 0}}) {
        p.name = const_cast<char *>(name);
        ASSERT_EQ(0, load(load_proto_id, "", &p.proto_id));
        EXPECT_EQ(id, p.proto_id) << name;
    }
    EXPECT_EQ("<null>", store(store_proto_id, &p.proto_id));
}

TEST(SettsHandlers, Statistics)
{
    http_group_stats_settings s{};
    // The record has 18 words but the text carries 16 numbers. The 99 shows which two words the
    // load leaves alone.
    for (uint32_t &c : s.stats.counters)
        c = 99;
    ASSERT_EQ(0, load(load_group_stats, "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16", &s.stats));
    // The text order is not the memory order: the sixth number goes to word 3, the fourth to word
    // 4, and the last four to words 14, 17, 16 and 15. Words 12 and 13 are not part of the text.
    const uint32_t expected[18] = {1, 2, 3, 6, 4, 5, 7, 8, 9, 10, 12, 11, 99, 99, 13, 16, 15, 14};
    for (int i = 0; i < 18; ++i)
        EXPECT_EQ(expected[i], s.stats.counters[i]) << "word " << i;
    // Storing undoes the same reordering, so the text comes back unchanged.
    EXPECT_EQ("1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16", store(store_group_stats, &s.stats));
    // Loading the counters also sets up the mutex of the element around them, so this slot too
    // must sit inside its full element.
    EXPECT_EQ(0, pthread_mutex_trylock(&s.mutex)) << "the element's mutex is initialised";
    pthread_mutex_unlock(&s.mutex);
    free_group_stats(&s.stats);

    // Numbers missing from a short text become 0: word 15 takes the sixteenth number and is
    // cleared, while word 12 again keeps its 99.
    ASSERT_EQ(0, load(load_group_stats, "0", &s.stats));
    EXPECT_EQ(99u, s.stats.counters[12]);
    EXPECT_EQ(0u, s.stats.counters[15]);
    EXPECT_EQ("0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0", store(store_group_stats, &s.stats));
    free_group_stats(&s.stats);
}

std::string expand(void *context)
{
    char *text = nullptr;
    int length = 0;
    if (pctx_run_template(static_cast<pctx *>(context), &text, &length, 0) != 0)
        return "<failed>";
    // A successful run may leave the text null, which counts as an empty page.
    std::string out = text != nullptr ? text : "";
    free(text);
    return out;
}

TEST(SettsHandlers, TemplateFiles)
{
    vt_test::TempInstall inst;
    inst.write_file("page.tpl", "Found ${VIRUS}");
    inst.write_file("empty.tpl", "");
    inst.write_file("huge.tpl", std::string(64 * 1024, 'x'));
    // A file that is missing, empty, 64 KiB long or in fact a directory is no error: the load
    // returns 0 and the context holds a built-in page. The two loaders have different built-in
    // pages, which is why `contains` looks for different values.
    struct Case {
        setts_load_fn load;
        std::string path;
        bool own_text;
        const char *contains;
    } cases[] = {
        {load_template_file, inst.path("page.tpl"), true, "Found [ unknown parser token ]"},
        {load_template_file, inst.path("missing.tpl"), false, "Sample.Virus"},
        {load_template_file, inst.path("empty.tpl"), false, "deny-now"},
        {load_template_file, inst.path("huge.tpl"), false, "Sample.Virus"},
        {load_block_template_file, inst.path("missing.tpl"), false, "by-policy"},
        {load_block_template_file, inst.root(), false, "http://127.0.0.1/x"},
    };
    for (const auto &c : cases) {
        setts_template_file t{};
        ASSERT_EQ(0, load(c.load, c.path, &t)) << c.path;
        EXPECT_STREQ(c.path.c_str(), t.path);
        // `text` is set only when the page came from the file, so it tells the two sources apart.
        EXPECT_EQ(c.own_text, t.text != nullptr) << c.path;
        ASSERT_NE(nullptr, t.context);
        auto *context = static_cast<pctx *>(t.context);
        if (c.own_text) {
            // No variable has been set at this point, so ${VIRUS} expands to the parser's marker
            // for an unknown token.
            EXPECT_EQ(c.contains, expand(context));
        } else {
            // All four values are set for both built-in pages, and each case then looks for the
            // one its page must show.
            for (auto [name, value] : {std::pair{"VIRUS", "Sample.Virus"},
                                       {"ACTION", "deny-now"},
                                       {"URI", "http://127.0.0.1/x"},
                                       {"REASON", "by-policy"}})
                pctx_set_var(context, name, value);
            std::string page = expand(context);
            EXPECT_NE(std::string::npos, page.find("<html")) << page;
            EXPECT_NE(std::string::npos, page.find(c.contains)) << page;
        }
        // The path is what is stored, never the page, so a path whose file could not be used is
        // kept too.
        EXPECT_EQ(c.path, store(store_template_file, &t));
        free_template_file(&t);
        EXPECT_EQ(nullptr, t.context);
        EXPECT_EQ(nullptr, t.path);
    }
    setts_template_file t{};
    ASSERT_EQ(0, load_template_file(nullptr, 0, &t));
    EXPECT_EQ("", store(store_template_file, &t));
    free_template_file(&t);
}

TEST(AppProtocols, Lookups)
{
    EXPECT_EQ(8, get_proto_id("SMTP"));
    EXPECT_EQ(0, get_proto_id("smtp"));
    EXPECT_EQ(4, get_proto_id("FTP"));
    EXPECT_EQ(5, get_proto_id("HTTP"));
    EXPECT_EQ(28, get_proto_id("FASTTRACK"));
    // BITTORRENT fails because the table spells it with one R fewer, as the debug file name
    // further down shows.
    for (const char *outside : {"FORWARD", "IM", "FTPD", "UNKNOWN", "", "BITTORRENT"})
        EXPECT_EQ(0, get_proto_id(outside)) << outside;
    EXPECT_EQ(0, get_proto_id(nullptr));
    // Ids 3 and 4 share one socket, so a socket name does not lead back to a single id.
    EXPECT_STREQ("/var/tmp/vtap_FTP", get_socket_name(3));
    EXPECT_STREQ("/var/tmp/vtap_FTP", get_socket_name(4));
    EXPECT_EQ(nullptr, get_socket_name(13));
    // Ids past the table answer "UNKNOWN", but the gap at 24 answers null, so a caller has to
    // check the name before using it as a string.
    EXPECT_STREQ("UNKNOWN", get_proto_name(29));
    EXPECT_STREQ("UNKNOWN", get_proto_name(1000));
    EXPECT_EQ(nullptr, get_socket_name(0));
    EXPECT_EQ(nullptr, get_proto_name(24));
    EXPECT_EQ(nullptr, get_socket_name(24));
    EXPECT_EQ(nullptr, get_debug_file(24));
    EXPECT_STREQ("/tmp/BITTORENT.log", get_debug_file(16));
    EXPECT_STREQ("YAHOO", get_proto_name(15));
    // Every named protocol of the detection order finds itself.
    for (unsigned id = 4; id < APP_PROTO_COUNT; ++id)
        if (id != 24) {
            // Id 24 is left out because it has no name, and a null name looks up as 0.
            EXPECT_EQ(static_cast<int>(id), get_proto_id(get_proto_name(id))) << id;
        }
}

TEST(ExportTable, AddGetRemove)
{
    int a = 0, b = 0;
    // Neither a null object nor the key 0 can be exported.
    EXPECT_EQ(-22, export_add(nullptr, 5));
    EXPECT_EQ(-22, export_add(&a, 0));
    int id = export_add(&a, 5);
    ASSERT_GE(id, 0);
    // Together with the sign check above, this keeps ids below 0x10000000.
    EXPECT_EQ(0, id & 0x70000000);
    // A key belongs to one object at a time; the second object is refused and the first stays in
    // place.
    EXPECT_EQ(-17, export_add(&b, 5));
    int id_b = export_add(&b, 6);
    ASSERT_GE(id_b, 0);
    EXPECT_EQ(&a, export_get(5));
    EXPECT_EQ(&b, export_get(6));
    EXPECT_EQ(nullptr, export_get(7));
    // Removing needs the object and its own id together. A mismatch gives -2 and removes nothing,
    // and so does removing the same pair twice.
    EXPECT_EQ(-2, export_remove(&b, id));
    EXPECT_EQ(0, export_remove(&a, id));
    EXPECT_EQ(nullptr, export_get(5));
    EXPECT_EQ(-2, export_remove(&a, id));
    // The table is shared by the whole process, so the last entry is taken out and not left for
    // other tests.
    EXPECT_EQ(0, export_remove(&b, id_b));
}

} // namespace
