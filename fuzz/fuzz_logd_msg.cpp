// The logger daemon's side of a received log request: arbitrary bytes turned
// into a message record, copied, marked with the peer, and expanded through
// a template naming every variable a message can give. The fields keep the
// sender's bytes; the expansion escaped as a text log line holds no control
// character, so whatever a sender puts in a field stays on one line.
#include "daemons/vtlogd/logd.h"
#include "core/text/escape.h"

#include <vtux/pctx.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// The variables of every message kind, lists by their first element.
const char kTemplate[] =
    "${Daemon}|${MessageType}|${Message}|${TriedAction}|${TakenAction}|${Status}|${Malware}|${Object}|"
    "${Agent}|${File.Filename}|${Mail.RealSender}|${Mail.RealRecipients.1.Recipient}|"
    "${Mail.HeaderSender}|${Mail.SenderIP}|${Mail.Subject}|${Mail.HeaderRecipients.1.Recipient}|"
    "${Mail.Headers.1.Name}|${Mail.Headers.1.Value}|${Http.URL}|${Http.IP}|${Http.UserAgent}|"
    "${Http.Group}|${RealSender}|${RealRecipients.1.Recipient}|${HeaderSender}|${SenderIP}|"
    "${Subject}|${SpamScore}|${HeaderRecipients.1.Recipient}|${Headers.1.Name}|${Headers.1.Value}|"
    "${CFRuleType}|${CFRuleName}|${CFRuleID}|${CFRuleAction}|${CFRuleValue}|${CFRuleNotify}|"
    "${Newver.Version}|${Newver.URL}|${Newver.Product}|${Newpatch.ID}|${Newpatch.Priority}|"
    "${Newpatch.Summary}|${Newpatch.Description}";

void expand(logger_msg_t *m)
{
    pctx *c = nullptr;
    if (pctx_create(&c, 1, 0, "") != 0)
        return;
    if (pctx_assign_template(c, kTemplate) == 0 && plugin_populate_vars(m, c) == 0) {
        char *text = nullptr;
        int length = 0;
        if (pctx_run_template(c, &text, &length, 0) == 0) {
            std::string line;
            vt::append_escaped(line, text, vt::kLogLineEscapes);
            for (char ch : line)
                if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F)
                    abort();
            free(text);
        }
    }
    pctx_destroy(&c);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (1u << 20))
        return 0;
    logger_msg_t *m = nullptr;
    if (__msgmgr.msg_from_stream(&m, data, static_cast<uint32_t>(size)) != 0)
        return 0;
    expand(m);
    logger_msg_t *copy = nullptr;
    if (__msgmgr.msg_dup(&copy, m) == 0) {
        if (!logd_msg_mark_peer(copy, 1000, 42))
            abort();
        expand(copy);
        __msgmgr.msg_free(copy);
    }
    __msgmgr.msg_free(m);
    return 0;
}
