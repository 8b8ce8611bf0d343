// The small SMTP client of the alert mails: one object per mail holds the
// sender, the recipients, the subject, the body and an optional extra header
// line, and Send delivers it to one server in one connection (greeting,
// HELO, MAIL FROM, RCPT TO, DATA, headers, body, end of data, QUIT).
//
// Outside bytes never steer it: addresses and the extra header holding line
// breaks (addresses also control characters or angle brackets) are refused
// before anything is sent; the body is dot-stuffed; reply lines are cut at
// 511 characters. Each step of the dialogue with one server has a fixed
// time: the connection must come within 7 s, the greeting within 10 s of
// it, and each further step (a command and its whole reply, the header,
// the text, the reply to the text's end, QUIT) within 30 s, so a server
// that stalls or floods in a step is left when that step's time is out,
// and one that does not greet is left for the next server after 10 s. A
// limit of the whole dialogue (the plug-in's `Timeout`, when above 0)
// bounds every step as well; a server that is slow but within each step's
// time gets the mail while the limit lasts. A mail counts as sent only
// when the server answered 250 to the end of data; QUIT's answer does not
// change that. Each mail carries a Message-ID of its own, the same on
// every server it is tried on.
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
    // Most seconds one Send may take, however the server behaves; 0 (as
    // made): no limit but the fixed time of each step.
    void SetDialogueLimit(int seconds) { m_nDialogueSeconds = seconds > 0 ? seconds : 0; }

    // Delivers the mail to the current server; true when it answered 250
    // to the end of data.
    bool Send();
    // Why the last Send failed, as a short text that follows the server's
    // name (did not greet within 10 s; did not answer within 60 s; answered
    // "554 no"); empty after a Send that worked.
    const std::string &Failure() const { return m_Failure; }
    // True when the last Send's server said nothing within the time it was
    // given: it did not take the connection, or took it and did not greet
    // (a server that answered, even to refuse, is not silent).
    bool Silent() const { return m_Silent; }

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
    // notes why: `late` when `end` passed.
    bool WaitFor(short events, clock::time_point end, const std::string &late);
    // Begins a step that may take `seconds` (or what is left of the
    // dialogue's limit, when that is less); `what` says what a server that
    // overruns it did not do ("answer").
    void BeginStep(int seconds, const char *what);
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
    int m_nDialogueSeconds = 0;
    clock::time_point m_Deadline; // of the dialogue; time_point::max() without a limit
    clock::time_point m_StepEnd;  // of the current step, at most m_Deadline
    std::string m_StepLate;       // why a step that overran failed
    bool m_Stalled = false;       // a step's time ran out in the last Send
    bool m_Silent = false;        // the last Send's server never greeted in its time
    std::string m_ReadBuffer; // bytes received and not yet taken by ReadLine
    std::string m_Failure;
    std::string m_MessageId = new_message_id();
};

} // namespace vt_smtp
