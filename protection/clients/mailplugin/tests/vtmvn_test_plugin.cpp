// A mail plug-in for the mail-daemon stand-in: it reads the envelope, the
// group and a header through the accessors, reports them in a header it
// sets, rejects mails of the group "strict" and forwards the others, and
// releases the mail. Its handler fails for a mail with "X-Plugin-Fail".
#include <vtux/vtmvn.h>

#include <string>

namespace {

int handle(vtmvn_plugin *p)
{
    char sender[128] = "-", recipient[128] = "-", address[64] = "-", group[16] = "-", subject[128] = "-";
    char fail[8] = "";
    vtmvn_plugin_get_real_sender(p, sender, sizeof sender);
    vtmvn_plugin_get_real_recipient(p, recipient, sizeof recipient);
    vtmvn_plugin_get_sender_ip(p, address, sizeof address);
    vtmvn_plugin_get_group(p, group, sizeof group);
    vtmvn_plugin_get_header(p, reinterpret_cast<uintptr_t>("Subject"), reinterpret_cast<uintptr_t>(subject),
                            sizeof subject);
    std::string seen = std::string("sender=") + sender + " recipient=" + recipient + " address=" + address +
                       " group=" + group + " subject=" + subject;
    vtmvn_plugin_set_header(p, "X-Plugin-Seen", seen.c_str());
    vtmvn_plugin_set_status(p, std::string(group) == "strict" ? 2 : 0);
    vtmvn_plugin_release_mail(p);
    return vtmvn_plugin_get_header(p, reinterpret_cast<uintptr_t>("X-Plugin-Fail"), reinterpret_cast<uintptr_t>(fail),
                                   sizeof fail) == 0
               ? -1
               : 0;
}

} // namespace

extern "C" __attribute__((visibility("default"))) vtmvn_plugin *vtmaild_plugin_create(void)
{
    return vtmvn_plugin_create(0, 0, handle, nullptr, 5);
}
