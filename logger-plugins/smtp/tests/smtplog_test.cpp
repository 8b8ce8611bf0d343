// The plug-in driven in this process through its interface record, with the
// logger daemon's own configuration and message code and scripted relays on
// 127.0.0.1: what it counts for the daemon as taken and not delivered.
#include "core/base/clock.h"
#include "daemons/vtlogd/logd.h"

#include <vt_test/log_message.h>
#include <vt_test/smtp_server.h>
#include <vt_test/temp_install.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

extern "C" logger_plugin_interface_t logger_plugin_interface;
extern "C" uint64_t logger_plugin_undelivered(char *reason, size_t size);

namespace {

// The options by their place in the plug-in's tables.
enum { G_TEMPLATE_PATH, G_TEMPLATE_FILE, G_SERVERS, G_TIMEOUT, G_MAIL_FROM };
enum { M_DEST_EMAILS, M_TEMPLATE_FILE };

void set_text(logger_config_t *config, int option, const std::string &text)
{
    free(config->options[option].text);
    config->options[option].text = strdup(text.c_str());
}

void add_to_list(logger_config_t *config, int option, const std::vector<std::string> &names)
{
    auto *list = static_cast<logger_list_t *>(config->options[option].object);
    for (const std::string &n : names)
        ASSERT_EQ(0, logger_lstmgr.lst_add(list, n.c_str(), ""));
}

struct Taken {
    uint64_t count;
    std::string reason;
};

Taken take_undelivered()
{
    char reason[256] = "(untouched)";
    uint64_t count = logger_plugin_undelivered(reason, sizeof reason);
    return {count, reason};
}

class SmtpUndelivered : public ::testing::Test {
protected:
    vt_test::TempInstall inst;
    logger_config_t *global = nullptr;
    std::vector<logger_config_t *> entries;

    // The plug-in with these servers, `Timeout` seconds a server.
    void start(const std::vector<std::string> &servers, int timeout,
               const std::string &from = "alerts@vantrel.test")
    {
        inst.write_file("tpl/own.tpl", "Own ${Vantrel} alert: ${Message}");
        logger_plugin_interface_t &p = logger_plugin_interface;
        p.populate_vars = plugin_populate_vars;
        p.cfgmgr = &logger_cfgmgr;
        p.lstmgr = &logger_lstmgr;
        global = logger_cfgmgr.cfg_clone(p.global_config);
        ASSERT_NE(nullptr, global);
        set_text(global, G_TEMPLATE_PATH, inst.path("tpl"));
        ASSERT_NO_FATAL_FAILURE(add_to_list(global, G_SERVERS, servers));
        global->options[G_TIMEOUT].number = timeout;
        set_text(global, G_MAIL_FROM, from);
        p.global_config_loaded = global;
        ASSERT_EQ(0, p.init());
    }
    // A message entry that mails these addresses, with its own template
    // file when one is named.
    logger_config_t *entry(const std::vector<std::string> &to, const std::string &template_file = "")
    {
        logger_config_t *config = logger_cfgmgr.cfg_clone(logger_plugin_interface.msg_config);
        EXPECT_NE(nullptr, config);
        add_to_list(config, M_DEST_EMAILS, to);
        if (!template_file.empty())
            set_text(config, M_TEMPLATE_FILE, template_file);
        entries.push_back(config);
        return config;
    }
    // Unloads the configuration; what was counted and not taken goes too.
    void stop()
    {
        if (global != nullptr) {
            logger_plugin_interface.uninit();
            logger_cfgmgr.cfg_free(global);
        }
        for (logger_config_t *c : entries)
            logger_cfgmgr.cfg_free(c);
        global = nullptr;
        entries.clear();
        take_undelivered();
    }
    void TearDown() override { stop(); }
    // An information line of the scan daemon, handed to these entries.
    static void handle(const std::string &text, std::vector<logger_config_t *> configs)
    {
        liblog_request *r = vt_test::make_log_request(vt_test::log_text(LOG_SRC_VTSCAND, text));
        ASSERT_NE(nullptr, r);
        logger_msg_t *m = nullptr;
        ASSERT_EQ(VT_OK, logd_msg_from_request(&m, r));
        liblog_request_destroy(r);
        EXPECT_EQ(0, logger_plugin_interface.handle_message(m, configs.data(), static_cast<unsigned>(configs.size())));
        logd_msg_free(m);
    }
};

// Each line whose mail no relay takes is counted once, however many mails
// it made, with the relay's answer as the reason; the daemon's call takes
// the count and starts again from 0.
TEST_F(SmtpUndelivered, EachLineWhoseMailIsGivenUpIsCountedOnce)
{
    uint16_t gone_port;
    {
        vt_test::SmtpServer gone;
        gone_port = gone.port();
    }
    struct Case {
        const char *name;
        std::function<void(vt_test::SmtpServer &)> script;
        bool closed;         // the relay's port is closed instead
        uint64_t lost;       // of the two lines
        std::string failure; // what the reason says of the relay
    };
    const std::vector<Case> cases = {
        {"a relay that takes the mail", [](vt_test::SmtpServer &) {}, false, 0, ""},
        {"a relay that never answers", [](vt_test::SmtpServer &s) { s.silent_on("GREETING"); }, false, 2,
         "did not answer within 1 s"},
        {"a relay that refuses", [](vt_test::SmtpServer &s) { s.set_reply("GREETING", "554 no service"); }, false,
         2, "answered \"554 no service\""},
        {"a relay that is gone", [](vt_test::SmtpServer &) {}, true, 2, strerror(ECONNREFUSED)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vt_test::SmtpServer relay;
        c.script(relay);
        std::string address = c.closed ? "127.0.0.1:" + std::to_string(gone_port) : relay.address();
        ASSERT_NO_FATAL_FAILURE(start({address}, 1));
        // Two entries, whose mails differ: two mails a line.
        std::vector<logger_config_t *> both = {entry({"admin@vantrel.test"}), entry({"admin@vantrel.test"}, "own.tpl")};
        ASSERT_NO_FATAL_FAILURE(handle("first", both));
        ASSERT_NO_FATAL_FAILURE(handle("second", both));
        Taken taken = take_undelivered();
        EXPECT_EQ(c.lost, taken.count);
        if (c.lost > 0) {
            EXPECT_EQ("no mail server took their alert mails (the last, " + address + " " + c.failure + ")",
                      taken.reason);
        } else {
            EXPECT_EQ(4u, relay.messages().size());
        }
        Taken again = take_undelivered();
        EXPECT_EQ(0u, again.count);
        EXPECT_EQ("(untouched)", again.reason);
        stop();
    }
}

// The plug-in's clock, armed for as long as the object lives.
struct ArmedClock {
    ArmedClock() { vt_clock::arm(1'700'000'000); }
    ~ArmedClock() { vt_clock::disarm(); }
};

// A server that takes the connection and does not greet is passed over by
// the following mails for a minute, as a mail system remembers a dead host:
// they go to the next server without waiting for it, also the second mail
// of the same line; after the minute a mail tries it first again.
TEST_F(SmtpUndelivered, ASilentServerIsPassedOverForAMinute)
{
    ArmedClock clock;
    vt_test::SmtpServer silent, accepting;
    silent.silent_on("GREETING");
    ASSERT_NO_FATAL_FAILURE(start({silent.address(), accepting.address()}, 1));
    std::vector<logger_config_t *> both = {entry({"admin@vantrel.test"}), entry({"admin@vantrel.test"}, "own.tpl")};
    ASSERT_NO_FATAL_FAILURE(handle("first", both));
    EXPECT_EQ(1, silent.connections());
    EXPECT_EQ(2u, accepting.messages().size());
    vt_clock::advance(59);
    ASSERT_NO_FATAL_FAILURE(handle("second", both));
    EXPECT_EQ(1, silent.connections()) << "tried again within the minute";
    EXPECT_EQ(4u, accepting.messages().size());
    vt_clock::advance(2);
    ASSERT_NO_FATAL_FAILURE(handle("third", {both[0]}));
    EXPECT_EQ(2, silent.connections()) << "still passed over after the minute";
    EXPECT_EQ(5u, accepting.messages().size());
    EXPECT_EQ(0u, take_undelivered().count);
}

// Passing a silent server over never gives a mail up untried: when the
// other servers do not take it (one that answers and refuses is not passed
// over), the silent one is tried too, last.
TEST_F(SmtpUndelivered, ASilentServerIsStillTriedWhenNoOtherTakesTheMail)
{
    ArmedClock clock;
    vt_test::SmtpServer silent, refusing;
    silent.silent_on("GREETING");
    refusing.set_reply("GREETING", "554 no service");
    ASSERT_NO_FATAL_FAILURE(start({silent.address(), refusing.address()}, 1));
    logger_config_t *admin = entry({"admin@vantrel.test"});
    for (const char *line : {"first", "second"})
        ASSERT_NO_FATAL_FAILURE(handle(line, {admin}));
    EXPECT_EQ(2, silent.connections());
    EXPECT_EQ(2, refusing.connections());
    Taken taken = take_undelivered();
    EXPECT_EQ(2u, taken.count);
    EXPECT_EQ("no mail server took their alert mails (the last, " + silent.address() + " did not answer within 1 s)",
              taken.reason);
}

// Mails that cannot go to any server at all are counted the same way.
TEST_F(SmtpUndelivered, MailsThatCannotBeSentAtAllAreCounted)
{
    vt_test::SmtpServer relay;
    ASSERT_NO_FATAL_FAILURE(start({relay.address()}, 1, "alerts@vantrel.test\r\nRCPT TO: <evil@x>"));
    ASSERT_NO_FATAL_FAILURE(handle("one", {entry({"admin@vantrel.test"})}));
    Taken taken = take_undelivered();
    EXPECT_EQ(1u, taken.count);
    EXPECT_EQ("their alert mails were given up: the sender address (MailFrom) is refused", taken.reason);
    EXPECT_EQ(0, relay.connections());
}

} // namespace
