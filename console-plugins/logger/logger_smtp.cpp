// "logger smtp": the smtp logger plug-in (alert mails): its servers, the
// recipients of each message, its plug-in-wide and per-message options, and
// the two alert switches that also switch alerts for "vtmaild.virus".
#include "console-plugins/logger/logger.h"
#include "console-plugins/common/console_print.h"
#include "core/base/ownership.h"
#include "core/registry/xreg_owners.h"

#include <vtux/errors.h>
#include <vtux/gettext.h>
#include <vtux/xreg.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// Turns console commands into registry writes, reads and deletions for mail alerts. Simple options
// come from the LOGGER_GLOBAL and LOGGER_MESSAGE lines; servers and recipients are lists in which
// each member is a key with an empty value, written by set and shown by print_members. Adding a
// recipient or answering yes to an alert switch also switches the plug-in on for the message
// concerned, and alert_switch decides when a no switches vtmaild.virus off again. Registry reads
// share one buffer, so its content lasts only until the next read.
const char kPlugin[] = "smtp";
// The one message that the alert switches act on; the recipient commands take their message from
// the command line.
const char kVirus[] = "vtmaild.virus";

using key_ptr = vt::malloc_ptr<char>;

bool any_text(const char *)
{
    return true;
}

// Takes a key straight from a key builder, so that callers can chain writes in one condition: a
// null key becomes VT_EFAULT, a registry failure becomes the result of logger_registry_error, and
// 0 means written. The caller's temporary owner frees the key text afterwards.
int set(const key_ptr &key, const char *value)
{
    if (!key)
        return static_cast<int>(VT_EFAULT);
    int rc = XRegSetValue(LOCAL_MACHINE, key.get(), value);
    return rc == 0 ? 0 : logger_registry_error(rc);
}

// Prints the members of a list key, one per line. 0 or VT_EFAULT.
int print_members(const char *key)
{
    vt::xreg_enum_ptr en;
    int rc = XRegEnumOpen2(LOCAL_MACHINE, key, vt::out(en));
    if (rc != 0) {
        console_error("Registry error: could not open enum on the specified key: %s", XRegErrString(rc));
        return static_cast<int>(VT_EFAULT);
    }
    // The loop stops at the first nonzero result and leaves it in rc, so that the normal end,
    // XREG_ENOMORE, can be told from a failure. A list key without members prints nothing and
    // gives 0; a list key that does not exist has already failed at the open above.
    while ((rc = XRegEnumRead2(LOCAL_MACHINE, en.get(), buffer, sizeof buffer)) == 0)
        printf("%s\n", buffer);
    return rc == XREG_ENOMORE ? 0 : logger_registry_error(rc);
}

// After "alertsender" or "alertrecv": a yes switches alerts for
// vtmaild.virus on; a no switches them off when that message has no
// recipient and the other alert switch is off too.
int alert_switch(const char *value, const char *other, const char *disabled_line)
{
    // A yes acts at once, without a look at the other switch. Anything else counts as a no, which
    // is sound only because both options accept nothing but yes and no texts.
    if (logger_is_yes(value)) {
        int rc;
        // The chain stops at the first write that fails and returns its code; earlier writes stay.
        // The last write creates the recipient list without members, so that a later no or "email
        // list" finds a key to open.
        if ((rc = set(key_ptr(logger_global_key(LOGGER_PLUGINS_ENUM, kPlugin, nullptr, nullptr)), "")) != 0 ||
            (rc = set(key_ptr(logger_local_key(LOGGER_MESSAGES, kPlugin, nullptr, kVirus, nullptr)), "y")) != 0 ||
            (rc = set(key_ptr(logger_local_key(LOGGER_MESSAGES, kPlugin, "DestEmails", kVirus, nullptr)), "")) != 0)
            return rc;
        return 0;
    }
    key_ptr list(logger_local_key(LOGGER_MESSAGES, kPlugin, "DestEmails", kVirus, nullptr));
    if (!list)
        return static_cast<int>(VT_EFAULT);
    // Starts as true, so a list that cannot be opened counts as having no recipient: the error is
    // printed and the decision passes to the other switch.
    bool empty = true;
    vt::xreg_enum_ptr en;
    int rc = XRegEnumOpen2(LOCAL_MACHINE, list.get(), vt::out(en));
    if (rc != 0)
        console_error("Registry error: could not open enum on the specified key: %s", XRegErrString(rc));
    else
        empty = XRegEnumRead2(LOCAL_MACHINE, en.get(), buffer, sizeof buffer) != 0;
    // One recipient is reason enough to keep the message on, whatever the two switches say.
    if (!empty)
        return 0;
    key_ptr other_key(logger_global_key(LOGGER_GLOBALS, kPlugin, other, nullptr));
    if (!other_key)
        return static_cast<int>(VT_EFAULT);
    // The member read above used the same buffer; clearing it keeps leftover text from being
    // compared as the switch value.
    memset(buffer, 0, sizeof buffer);
    rc = XRegGetValue(LOCAL_MACHINE, other_key.get(), buffer, sizeof buffer);
    if (rc != 0) {
        logger_registry_error(rc); // an unreadable switch counts as on
        return 0;
    }
    // These are the texts that logger_is_yes accepts, so "YES" keeps the message on while "0", "n"
    // and "no" go on to the write below.
    if (strcasecmp(buffer, "y") == 0 || strcasecmp(buffer, "yes") == 0 || strcmp(buffer, "1") == 0)
        return 0;
    // Reached only with no recipient and both switches off. With AlertReceivers at "0", setting
    // AlertSender to "n" ends here and stores "n" for vtmaild.virus. The plug-in's global entry
    // and the recipient list are not touched.
    if ((rc = set(key_ptr(logger_local_key(LOGGER_MESSAGES, kPlugin, nullptr, kVirus, nullptr)), "n")) != 0)
        return rc;
    printf("%s\n", disabled_line);
    return 0;
}

int after_alertsender(const char *value)
{
    // Names the opposite switch, since the caller's own new value already arrives as the argument.
    return alert_switch(value, "AlertReceivers", "Disabled smtp for vtmail.virus");
}
int after_alertrecv(const char *value)
{
    return alert_switch(value, "AlertSender", "Disabled smtp for vtmail.virus.");
}

// The last argument is the follow-up that gets the new value; only the two alert switches have
// one. The argument before it would replace the general refusal text, and none of these options
// uses that.
LOGGER_GLOBAL(smtp_tplpath, kPlugin, "TemplatePath", "Template path: %s", "Template path set to '%s'", any_text,
    nullptr, nullptr)
LOGGER_GLOBAL(smtp_timeout, kPlugin, "Timeout", "Timeout: %s", "Timeout set to '%s'", logger_is_integer, nullptr,
    nullptr)
LOGGER_GLOBAL(smtp_mailfrom, kPlugin, "MailFrom", "Mail from: %s", "Mail from set to '%s'", any_text, nullptr,
    nullptr)
LOGGER_GLOBAL(smtp_alertsender, kPlugin, "AlertSender", "Alert sender: %s", "Alert sender set to '%s'",
    logger_is_yesno, nullptr, after_alertsender)
LOGGER_GLOBAL(smtp_sendertpl, kPlugin, "SenderTemplate", "Sender template: %s", "Sender template set to '%s'",
    any_text, nullptr, nullptr)
LOGGER_GLOBAL(smtp_alertrecv, kPlugin, "AlertReceivers", "Alert receiver: %s", "Alert receiver set to '%s'",
    logger_is_yesno, nullptr, after_alertrecv)
LOGGER_GLOBAL(smtp_recvtpl, kPlugin, "ReceiverTemplate", "Receiver template: %s", "Receiver template set to '%s'",
    any_text, nullptr, nullptr)
LOGGER_GLOBAL(smtp_addheader, kPlugin, "AddCustomHeader", "Add header: %s", "Add header set to '%s'", logger_is_yesno,
    nullptr, nullptr)
LOGGER_GLOBAL(smtp_headername, kPlugin, "HeaderName", "Header name: %s", "Header name set to '%s'", any_text, nullptr,
    nullptr)
LOGGER_GLOBAL(smtp_headerval, kPlugin, "HeaderValue", "Header value: %s", "Header value set to '%s'", any_text,
    nullptr, nullptr)

LOGGER_MESSAGE(smtp_tplfile, kPlugin, "TemplateFile", "Template file", "Template file (%s) set to '%s'", nullptr,
    any_text, nullptr)
LOGGER_MESSAGE(smtp_ovrglobalhead, kPlugin, "OverrideGlobalHeader", "Override global header",
    "Override global header (%s) set to '%s'", nullptr, logger_is_yesno, nullptr)
LOGGER_MESSAGE(smtp_lheadname, kPlugin, "HeaderName", "Header name", "Header name (%s) set to '%s'", nullptr,
    any_text, nullptr)
LOGGER_MESSAGE(smtp_lheadval, kPlugin, "HeaderValue", "Header value", "Header value (%s) set to '%s'", nullptr,
    any_text, nullptr)

LOGGER_STATUS_HANDLERS(smtp, kPlugin)

int smtp_addserver(vtsafe_param_t *p, uint32_t n)
{
    const char *server = logger_param(p, n, 0);
    // The name becomes the last part of a registry path, so a text such as "a/b" or ".." would
    // address some other key and is refused.
    if (!logger_member_ok(server)) {
        console_error("Bad or no arguments");
        return static_cast<int>(VT_EFAULT);
    }
    // The name is the key itself and the value stays empty, so adding the same server twice still
    // leaves one member.
    int rc = set(key_ptr(logger_global_key(LOGGER_GLOBALS, kPlugin, "Servers", server)), "");
    if (rc != 0)
        return rc;
    printf("New email server added: %s\n", server);
    return 0;
}

int smtp_delserver(vtsafe_param_t *p, uint32_t n)
{
    const char *server = logger_param(p, n, 0);
    if (!logger_member_ok(server)) {
        console_error("Bad or no arguments");
        return static_cast<int>(VT_EFAULT);
    }
    key_ptr key(logger_global_key(LOGGER_GLOBALS, kPlugin, "Servers", server));
    if (!key)
        return static_cast<int>(VT_EFAULT);
    int rc = XRegDelKey(LOCAL_MACHINE, key.get());
    // A server that is not in the list counts as removed, so repeating the command succeeds.
    // smtp_delemail treats the same case as an error.
    if (rc != 0 && rc != XREG_ENOKEY)
        return logger_registry_error(rc);
    printf("Server %s removed from list\n", server);
    return 0;
}

int smtp_listservers(vtsafe_param_t *, uint32_t)
{
    key_ptr key(logger_global_key(LOGGER_GLOBALS, kPlugin, "Servers", nullptr));
    if (!key)
        return static_cast<int>(VT_EFAULT);
    printf("List of email servers:\n");
    // Until a server has been added there may be no list key; the heading is then followed by an
    // error and the command fails.
    return print_members(key.get());
}

int smtp_addemail(vtsafe_param_t *p, uint32_t n)
{
    const char *message = logger_param(p, n, 0), *address = logger_param(p, n, 1);
    // Both arguments become parts of the key path: the message must be one of the known names, the
    // address a single path part.
    if (!logger_check_message_set(message) || !logger_member_ok(address)) {
        console_error("Bad or no arguments");
        return static_cast<int>(VT_EFAULT);
    }
    // The recipient is stored and confirmed before the two switching writes below. If one of those
    // fails, the command fails although the recipient stays in the list.
    int rc = set(key_ptr(logger_local_key(LOGGER_MESSAGES, kPlugin, "DestEmails", message, address)), "");
    if (rc != 0)
        return rc;
    printf("New email address added (%s) for '%s' messages\n", address, message);
    // A recipient switches the plug-in on for the message.
    if ((rc = set(key_ptr(logger_global_key(LOGGER_PLUGINS_ENUM, kPlugin, nullptr, nullptr)), "")) != 0 ||
        (rc = set(key_ptr(logger_local_key(LOGGER_MESSAGES, kPlugin, nullptr, message, nullptr)), "y")) != 0)
        return rc;
    return 0;
}

int smtp_delemail(vtsafe_param_t *p, uint32_t n)
{
    const char *message = logger_param(p, n, 0), *address = logger_param(p, n, 1);
    if (!logger_check_message_set(message) || !logger_member_ok(address)) {
        console_error("%s", VT_("invalid arguments"));
        return static_cast<int>(VT_EINVAL);
    }
    key_ptr key(logger_local_key(LOGGER_MESSAGES, kPlugin, "DestEmails", message, address));
    if (!key)
        return static_cast<int>(VT_EFAULT);
    // Only the recipient's key goes. The message stays switched on even when this was the last
    // one; a later no to an alert switch can then switch vtmaild.virus off.
    int rc = XRegDelKey(LOCAL_MACHINE, key.get());
    if (rc == XREG_ENOKEY) {
        console_error(VT_("Email address %s was not found"), address);
        return static_cast<int>(VT_ENOENT);
    }
    if (rc != 0) {
        console_error(VT_("Registry error: %s"), XRegErrString(rc));
        return static_cast<int>(VT_EUNKNOWN);
    }
    printf(VT_("Email address %s removed from list"), address);
    putchar('\n');
    return 0;
}

int smtp_listemails(vtsafe_param_t *p, uint32_t n)
{
    const char *message = logger_param(p, n, 0);
    printf("List of destination emails:\n");
    if (!logger_check_message_set(message)) {
        // Pushes the heading out of the stdio buffer, so that it appears before the error text.
        fflush(stdout);
        console_error("Bad or no arguments");
        return static_cast<int>(VT_EFAULT);
    }
    // Looks at exactly the named message; recipients of a wider entry such as "*.*" are not shown.
    key_ptr key(logger_local_key(LOGGER_MESSAGES, kPlugin, "DestEmails", message, nullptr));
    if (!key)
        return static_cast<int>(VT_EFAULT);
    return print_members(key.get());
}

vtsafe_command_t smtp_server_commands[] = {
    LOGGER_LEAF("add", logger_item_req, 1, smtp_addserver),
    LOGGER_LEAF("del", logger_item_req, 1, smtp_delserver),
    LOGGER_LEAF("list", nullptr, 0, smtp_listservers),
};

vtsafe_command_t smtp_email_commands[] = {
    LOGGER_LEAF("add", logger_message_item, 2, smtp_addemail),
    LOGGER_LEAF("del", logger_message_item, 2, smtp_delemail),
    LOGGER_LEAF("list", logger_item_req, 1, smtp_listemails),
};

} // namespace

// The counts in the two group rows must match the number of rows in their tables. "gheadname" and
// "lheadname" both end in a key called HeaderName, the first among the plug-in-wide settings, the
// second under one message.
vtsafe_command_t smtp_commands[19] = {
    {"server", "server", smtp_server_commands, 3, nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr},
    {"email", "email", smtp_email_commands, 3, nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr},
    LOGGER_LEAF("enable", logger_message_opt, 1, smtp_enable),
    LOGGER_LEAF("disable", logger_message_opt, 1, smtp_disable),
    LOGGER_LEAF("status", logger_message_opt, 1, smtp_status),
    LOGGER_LEAF("tplpath", logger_value_opt, 1, smtp_tplpath),
    LOGGER_LEAF("timeout", logger_value_opt, 1, smtp_timeout),
    LOGGER_LEAF("mailfrom", logger_value_opt, 1, smtp_mailfrom),
    LOGGER_LEAF("alertsender", logger_value_opt, 1, smtp_alertsender),
    LOGGER_LEAF("sendertpl", logger_value_opt, 1, smtp_sendertpl),
    LOGGER_LEAF("alertrecv", logger_value_opt, 1, smtp_alertrecv),
    LOGGER_LEAF("recvtpl", logger_value_opt, 1, smtp_recvtpl),
    LOGGER_LEAF("addheader", logger_value_opt, 1, smtp_addheader),
    LOGGER_LEAF("gheadname", logger_value_opt, 1, smtp_headername),
    LOGGER_LEAF("gheadval", logger_value_opt, 1, smtp_headerval),
    LOGGER_LEAF("tplfile", logger_message_value, 2, smtp_tplfile),
    LOGGER_LEAF("ovrglobalhead", logger_message_value, 2, smtp_ovrglobalhead),
    LOGGER_LEAF("lheadname", logger_message_value, 2, smtp_lheadname),
    LOGGER_LEAF("lheadval", logger_message_value, 2, smtp_lheadval),
};
