// The mail plug-in descriptor: what creation fills in, the status rules,
// the accessors against a hand-made context and operation table, the
// example process callback, and a plug-in run by the mail-daemon stand-in.
#include <vtux/libmail.h>
#include <vtux/vtmvn.h>

#include <vt_test/mail_daemon.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Tests the plug-in descriptor first inside the test process, with callbacks and a daemon context
// made by hand, then with a real plug-in loaded by the daemon process and mails sent through the
// mail client. The hand-made callbacks are plain functions without state of their own, so they
// record into globals or static members, which are reset before use. Context and operation table
// have to be placed in a descriptor before its accessors can return anything.
TEST(MailPlugin, CreationFillsTheDescriptor)
{
    // Order 100 is the first one refused. The highest accepted, 99, gives priority 1000 + 99 =
    // 1099 below.
    EXPECT_EQ(nullptr, vtmvn_plugin_create(0, 0, nullptr, nullptr, 100));
    vtmvn_plugin *p = vtmvn_plugin_create(0, 1234, nullptr, nullptr, 99);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(19u, p->version);
    EXPECT_EQ(sizeof(vtmvn_plugin), p->size);
    EXPECT_EQ(1u, p->flags);
    EXPECT_EQ(1099u, p->priority);
    EXPECT_EQ(1234u, p->value);
    EXPECT_STREQ("Vantrel SDK Example", p->name);
    EXPECT_NE(nullptr, p->author);
    // process and destroy are filled in even though no handler and no release function were
    // passed.
    EXPECT_EQ(&vtmvn_example_process, p->process);
    EXPECT_EQ(&vtmvn_example_destroy, p->destroy);
    EXPECT_EQ(0u, vtmvn_plugin_get_data(p));
    EXPECT_EQ(0, vtmvn_plugin_set_data(p, 77));
    EXPECT_EQ(77u, vtmvn_plugin_get_data(p));
    p->destroy(p);
}

TEST(MailPlugin, StatusKeepsTheDaemonsBits)
{
    vtmvn_plugin *p = vtmvn_plugin_create(0, 0, nullptr, nullptr, 0);
    // The word starts as 0x1228. Setting status 0 keeps 0x200 and 0x20, drops 0x1000 and 0x8, and
    // adds bit 0, which gives 0x221.
    p->status = 0x1000 | 0x200 | 0x20 | 0x8;
    struct Step {
        int status;
        int rc;
        // The steps share one descriptor, so each accepted status must clear the bit of the one
        // before: 0x221, 0x222, 0x224. The refused values 3 and -1 leave 0x224 standing.
        uint32_t word;
    } const steps[] = {{0, 0, 0x221}, {1, 0, 0x222}, {2, 0, 0x224}, {3, -1, 0x224}, {-1, -1, 0x224}};
    for (const Step &s : steps) {
        EXPECT_EQ(s.rc, vtmvn_plugin_set_status(p, s.status)) << s.status;
        EXPECT_EQ(s.word, p->status) << s.status;
    }
    vtmvn_plugin_destroy(p);
}

// A daemon's context and operation table made by hand.
struct Daemon {
    vtmvn_slot context[VTMVN_CTX_WORDS] = {};
    vtmvn_slot operations[VTMVN_OP_WORDS] = {};
    // The name sits in the second word, in mixed case so that the lowering done by
    // vtmvn_plugin_get_group shows.
    vtmvn_slot group[2] = {0, reinterpret_cast<vtmvn_slot>("StRiCt")};
    // Static because the table entries are lambdas without captures, turned into function pointers
    // by the unary plus; they cannot reach a Daemon object.
    static inline std::vector<std::string> calls;
    static inline int answer = 0;

    Daemon()
    {
        // The static members outlive each Daemon, so a new one has to start them afresh.
        calls.clear();
        answer = 0;
        context[VTMVN_CTX_SENDER] = reinterpret_cast<vtmvn_slot>("sender@example.org");
        context[VTMVN_CTX_RECIPIENT] = reinterpret_cast<vtmvn_slot>("rcpt@example.org");
        context[VTMVN_CTX_HAS_RECIPIENT] = 1;
        context[VTMVN_CTX_GROUP] = reinterpret_cast<vtmvn_slot>(group);
        context[VTMVN_CTX_SENDER_ADDRESS] = reinterpret_cast<vtmvn_slot>("192.0.2.5");
        operations[VTMVN_OP_GET_HEADER] = reinterpret_cast<vtmvn_slot>(
            +[](vtmvn_slot *, uintptr_t a, uintptr_t b, uintptr_t c) {
                calls.push_back("get " + std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(c));
                return answer;
            });
        operations[VTMVN_OP_RELEASE_MAIL] = reinterpret_cast<vtmvn_slot>(+[](vtmvn_slot *) {
            calls.push_back("release");
            return answer;
        });
        operations[VTMVN_OP_SET_HEADER] =
            reinterpret_cast<vtmvn_slot>(+[](vtmvn_slot *, const char *h, const char *v, int one) {
                calls.push_back(std::string("set ") + h + " " + v + " " + std::to_string(one));
                return answer;
            });
    }
    // The descriptor only borrows these arrays, so the Daemon must live as long as the accessors
    // are used.
    void place(vtmvn_plugin *p)
    {
        p->context = context;
        p->operations = operations;
    }
};

TEST(MailPlugin, AccessorsCutAndAlwaysTerminate)
{
    Daemon d;
    vtmvn_plugin *p = vtmvn_plugin_create(0, 0, nullptr, nullptr, 0);
    d.place(p);
    struct Case {
        int (*get)(vtmvn_plugin *, char *, uint32_t);
        uint32_t size;
        int rc;
        // Text left in the buffer. Size 4 holds three characters and the terminator, "str"; size 1
        // leaves an empty string; size 0 fails and must not touch the buffer.
        const char *text;
    } const cases[] = {
        {vtmvn_plugin_get_group, 4, 0, "str"},
        {vtmvn_plugin_get_group, 64, 0, "strict"},
        {vtmvn_plugin_get_real_sender, 64, 0, "sender@example.org"},
        {vtmvn_plugin_get_real_sender, 7, 0, "sender"},
        {vtmvn_plugin_get_real_recipient, 64, 0, "rcpt@example.org"},
        {vtmvn_plugin_get_sender_ip, 64, 0, "192.0.2.5"},
        {vtmvn_plugin_get_sender_ip, 1, 0, ""},
        {vtmvn_plugin_get_sender_ip, 0, -1, "untouched"},
    };
    for (const Case &c : cases) {
        char buffer[80];
        memset(buffer, '#', sizeof buffer);
        strcpy(buffer, "untouched");
        EXPECT_EQ(c.rc, c.get(p, buffer, c.size)) << c.text;
        EXPECT_STREQ(c.text, buffer);
    }
    char buffer[8];
    // The recipient text is still in place, so this word alone makes the accessor fail.
    d.context[VTMVN_CTX_HAS_RECIPIENT] = 0;
    d.context[VTMVN_CTX_GROUP] = 0;
    d.context[VTMVN_CTX_SENDER] = 0;
    EXPECT_EQ(-1, vtmvn_plugin_get_real_recipient(p, buffer, sizeof buffer));
    EXPECT_EQ(-1, vtmvn_plugin_get_group(p, buffer, sizeof buffer));
    EXPECT_EQ(-1, vtmvn_plugin_get_real_sender(p, buffer, sizeof buffer));
    p->context = nullptr;
    EXPECT_EQ(-1, vtmvn_plugin_get_sender_ip(p, buffer, sizeof buffer));
    vtmvn_plugin_destroy(p);
}

TEST(MailPlugin, OperationsAreCalledWithTheTable)
{
    Daemon d;
    vtmvn_plugin *p = vtmvn_plugin_create(0, 0, nullptr, nullptr, 0);
    d.place(p);
    EXPECT_EQ(0, vtmvn_plugin_get_header(p, 1, 2, 3));
    EXPECT_EQ(0, vtmvn_plugin_set_header(p, "X-A", "b"));
    EXPECT_EQ(0, vtmvn_plugin_release_mail(p));
    EXPECT_EQ((std::vector<std::string>{"get 1 2 3", "set X-A b 1", "release"}), Daemon::calls);
    // A nonzero answer from the daemon is turned into -1, not passed through as 5.
    Daemon::answer = 5;
    EXPECT_EQ(-1, vtmvn_plugin_release_mail(p));
    // An empty table word must give -1 without a call.
    d.operations[VTMVN_OP_RELEASE_MAIL] = 0;
    EXPECT_EQ(-1, vtmvn_plugin_release_mail(p));
    vtmvn_plugin_destroy(p);
}

struct ProcessCase {
    const char *what;
    bool daemon_operation;
    int operation_result;
    int handler_result; // -100: no handler
    int flag;
    int rc;
    // Each case starts from 0x208. Only the flag path changes it: 0x200 is kept, 0x8 is dropped
    // and 0x1 is set, giving 0x201.
    uint32_t status;
    int handler_calls;
};

int g_operation_result = 0, g_handler_result = 0, g_handler_calls = 0, g_operation_number = 0;
int operation(vtmvn_plugin *, int number)
{
    g_operation_number = number;
    return g_operation_result;
}
int handler(vtmvn_plugin *)
{
    g_handler_calls++;
    return g_handler_result;
}
int g_released = 0;
void release(vtmvn_plugin *)
{
    g_released++;
}

TEST(MailPlugin, ExampleProcessCallback)
{
    // The operation's failure code, 9, comes back unchanged and keeps the handler from running,
    // while the handler's 1 is replaced by VT_EUNKNOWN.
    const ProcessCase cases[] = {
        {"flag sets the verdict", true, 0, 0, 1, 0, 0x201, 0},
        {"operation then handler", true, 0, 0, 0, 0, 0x208, 1},
        {"operation fails", true, 9, 0, 0, 9, 0x208, 0},
        {"handler fails", true, 0, 1, 0, static_cast<int>(VT_EUNKNOWN), 0x208, 1},
        {"no handler", true, 0, -100, 0, 0, 0x208, 0},
        {"no daemon operation", false, 0, 0, 0, static_cast<int>(VT_EINVAL), 0x208, 0},
    };
    for (const ProcessCase &c : cases) {
        SCOPED_TRACE(c.what);
        g_operation_result = c.operation_result;
        g_handler_result = c.handler_result;
        g_handler_calls = g_operation_number = g_released = 0;
        // release is passed in every case, so the count after destroy is one whatever process
        // returned.
        vtmvn_plugin *p = vtmvn_plugin_create(0, 0, c.handler_result == -100 ? nullptr : handler, release, 0);
        p->status = 0x208;
        p->operation = c.daemon_operation ? operation : nullptr;
        EXPECT_EQ(c.rc, p->process(p, c.flag));
        EXPECT_EQ(c.status, p->status);
        EXPECT_EQ(c.handler_calls, g_handler_calls);
        // With a nonzero flag the operation is not reached, and the number stays 0.
        if (c.daemon_operation && c.flag == 0) {
            EXPECT_EQ(7, g_operation_number);
        }
        p->destroy(p);
        EXPECT_EQ(1, g_released);
    }
}

// The stand-in mail daemon runs the test plug-in on each analysis.
TEST(MailPluginInTheDaemon, VerdictHeadersAndOperationsReachTheReply)
{
    vt_test::TempInstall install;
    vt_test::MailDaemon daemon(install);
    // The plug-in is named before the daemon starts.
    daemon.control(std::string("plugin ") + VT_TEST_LIB_DIR + "/vtmvn_test_plugin.so\n");
    ASSERT_EQ(0, daemon.start().status);
    ASSERT_EQ(VT_OK, libmail_init());
    struct Case {
        const char *headers;
        const char *remote;
        // The group "STRICT" arrives in lower case and makes the plug-in set status 2, a reject.
        // In the failing case the handler has already set status 0 before it returns -1, so
        // forward and refuse appear together.
        uint32_t result;
        // A dash is the plug-in's own default, left when an accessor fails; the empty address
        // shows that the accessor succeeded with an empty text.
        const char *seen;
    } const cases[] = {
        {"Subject: hello\n", "192.0.2.7", LIBMAIL_FORWARD,
         "sender=s@example.org recipient=r@example.org address=192.0.2.7 group=- subject=hello"},
        {"Subject: hi\nX-Vtmaild-Group: STRICT\n", "", LIBMAIL_REJECT,
         "sender=s@example.org recipient=r@example.org address= group=strict subject=hi"},
        {"Subject: x\nX-Plugin-Fail: 1\n", "", LIBMAIL_FORWARD | LIBMAIL_REFUSE,
         "sender=s@example.org recipient=r@example.org address= group=- subject=x"},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.headers);
        daemon.clear_records();
        std::string name = "var/tmp/m" + std::to_string(n++);
        // The header texts end with a newline, so the one added here makes the blank line before
        // the body.
        install.write_file(name, std::string(c.headers) + "\nbody\n");
        std::string path = install.path(name);
        libmail_request r{};
        r.mail_path = path.c_str();
        r.sender = "s@example.org";
        libmail_set_recipients(&r, "r@example.org;other@example.org");
        snprintf(r.remote_address, sizeof r.remote_address, "%s", c.remote);
        ASSERT_EQ(VT_OK, libmail_analyse(&r));
        // The modified bit is expected in all cases because the plug-in sets its X-Plugin-Seen
        // header on every mail.
        EXPECT_EQ(c.result | LIBMAIL_MODIFIED, r.result);
        uint32_t kind = 0;
        const char *header = nullptr, *value = nullptr;
        ASSERT_EQ(VT_OK, libmail_first_field(&r, &kind, &header, &value));
        EXPECT_EQ(uint32_t{LIBMAIL_HEADER_ADD}, kind);
        EXPECT_STREQ("X-Plugin-Seen", header);
        EXPECT_STREQ(c.seen, value);
        // Comes after the last use of header and value, which point to text the test does not own.
        libmail_destroy_request(&r);
        std::vector<vt_test::MailDaemon::Record> seen = daemon.records();
        ASSERT_EQ(1u, seen.size());
        std::vector<std::string> notes = seen[0].notes;
        // Operation 7 comes from the example process callback, and the release from the handler
        // that runs after it. Both are expected for the failing mail too, since the handler
        // releases it before returning -1.
        EXPECT_NE(notes.end(), std::find(notes.begin(), notes.end(), "plugin operation 7"));
        EXPECT_NE(notes.end(), std::find(notes.begin(), notes.end(), "plugin release"));
    }
    libmail_uninit();
    daemon.stop();
}

} // namespace
