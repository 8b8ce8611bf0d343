// The small SMTP client of the alert mails: one object per mail holds the
// sender, the recipients, the subject, the body and an optional extra header
// line, and Send delivers it to one server in one connection (greeting,
// HELO, MAIL FROM, RCPT TO, DATA, headers, body, end of data, QUIT).
//
// Outside bytes never steer it: addresses and the extra header holding line
// breaks (addresses also control characters or angle brackets) are refused
// before anything is sent; the body is dot-stuffed; reply lines are cut at
// 511 characters. The dialogue with one server may take the whole of its
// limit (the plug-in's `Timeout`) and no more: every wait is a poll bounded
// by the time left for the dialogue alone, so a server that is slow to
// answer gets all of it and a stalling or flooding one costs at most that;
// only the connection itself must come within the connect time. A mail
// counts as sent only when the server answered 250 to the end of data;
// QUIT's answer does not change that. Each mail carries a Message-ID of its
// own, the same on every server it is tried on.
#pragma once

#include "core/base/ownership.h"
#include "logger-plugins/smtp/transfer_encoders.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vt_smtp {

enum { ENCODER_7BIT, ENCODER_8BIT, ENCODER_BASE64, ENCODER_QUOTED };

// True when `address` may stand in MAIL FROM or RCPT TO: not empty, no
// control character, no "<" or ">", and a command line of at most 512
// characters.
bool address_acceptable(const std::string &address);
// True when a header name or value holds no CR or LF.
bool header_text_acceptable(const char *text);
// The current local time as a mail "Date:" value (English names, numeric zone).
std::string mail_date_now();
// A new "Message-ID:" value, "<random UUID@host name>": unique without any
// state kept between processes or runs.
std::string new_message_id();
// The non-empty pieces of a recipients text between ',' and ';' (spaces
// kept), in order.
std::vector<std::string> split_addresses(const char *text);

class CSMTP {
public:
    CSMTP();
    virtual ~CSMTP();
    CSMTP(const CSMTP &) = delete;
    CSMTP &operator=(const CSMTP &) = delete;

    // The server for the next Send: a dotted IPv4 address or a host name
    // (at most 255 characters kept) and its port.
    void SetServer(const char *host, uint16_t port);
    // The body (borrowed) and how to send it: an encoder index and whether
    // to encode at all.
    void SetBody(const char *text, int encoder, bool encode);
    // Splits at every ',' and ';' and adds each non-empty piece (spaces
    // kept) that address_acceptable; returns the number of pieces refused.
    int AddRecipients(const char *text);
    // The sender address; false (and none kept) when it is not acceptable.
    bool SetSender(const char *address);
    // The subject (borrowed).
    void SetSubject(const char *subject) { m_pszSubject = subject; }
    // The extra header line "name: value"; false (and none kept) when either
    // holds a line break.
    bool SetExtraHeader(const char *name, const char *value);
    // Most seconds one Send may take, however the server behaves (above 0;
    // else 300).
    void SetDialogueLimit(int seconds) { m_nDialogueSeconds = seconds > 0 ? seconds : 300; }

    // Delivers the mail to the current server; true when it answered 250
    // to the end of data.
    bool Send();
    // Why the last Send failed, as a short text that follows the server's
    // name (did not answer within 60 s; answered "554 no"); empty after
    // a Send that worked.
    const std::string &Failure() const { return m_Failure; }

    const std::vector<std::string> &Recipients() const { return m_Recipients; }
    const std::string &MessageId() const { return m_MessageId; }

protected:
    virtual bool Quit();
    virtual bool SendEnvelope();
    virtual bool Connect();

    // Sends the whole text (length 0: up to its zero byte); false when the
    // peer stops taking it within the waits.
    bool SendText(const char *text, size_t length = 0);
    // Reads one line (its line end kept) into a 512-byte buffer, the rest of
    // a longer line discarded; false on time-out, error or a closed peer.
    bool ReadLine(char *buffer);
    // Reads reply lines up to the last line of a reply, which the buffer
    // then holds.
    bool ReadReply(char *buffer);

private:
    using clock = std::chrono::steady_clock;

    // Waits for `events` until `end`; true when they came. A wait that fails
    // notes why: `late` when `end` passed (null: the dialogue's time ran out).
    bool WaitFor(short events, clock::time_point end, const char *late = nullptr);
    // Notes why the dialogue failed, unless an earlier step already did.
    void Fail(const std::string &why);
    // Notes a reply that was not the one wanted.
    void FailReply(const char *reply);
    // Sends a command and checks that its reply starts with one of the codes.
    bool Command(const std::string &line, const char *code, const char *other_code = nullptr);
    bool SendHeaders();
    bool SendBody();
    void CloseSocket();

    vt::unique_fd m_Socket;
    std::unique_ptr<CDecEnc> m_Encoders[4];
    std::vector<std::string> m_Recipients;
    const char *m_pszSubject = nullptr;
    const char *m_pszBody = nullptr;
    std::string m_ExtraHeader;
    std::string m_Sender;
    std::string m_Host;
    int m_nEncoder = ENCODER_QUOTED;
    bool m_bEncode = true;
    uint16_t m_nPort = 25;
    int m_nConnectTimeout = 7;
    int m_nDialogueSeconds = 300;
    clock::time_point m_Deadline;
    std::string m_ReadBuffer; // bytes received and not yet taken by ReadLine
    std::string m_Failure;
    std::string m_MessageId = new_message_id();
};

} // namespace vt_smtp
