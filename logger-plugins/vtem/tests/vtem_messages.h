// Messages the management plug-in's tests send or hand it.
#pragma once

#include <vt_test/log_message.h>

#include <vtux/log_types.h>

#include <string>

namespace vtem_test {

// A spam message of the mail daemon from `sender`, with the action mask
// when one is given.
inline vt_test::LogMessage spam(const std::string &sender, const std::string *action_mask = nullptr)
{
    vt_test::LogMessage m{LOG_SRC_VTMAILD,
                          LOG_MSG_SPAM,
                          {{LOG_P_TRIED_ACTION, "tag", ""},
                           {LOG_P_TAKEN_ACTION, "drop", ""},
                           {LOG_P_REAL_SENDER, sender, ""},
                           {LOG_P_REAL_RECIPIENTS, "r@x.test", ""},
                           {LOG_P_SPAM_SCORE, "9", ""},
                           {LOG_P_AGENT, "milter", ""}}};
    if (action_mask != nullptr)
        m.fields.push_back({LOG_P_ACTION_MASK, *action_mask, ""});
    return m;
}

} // namespace vtem_test
