// Request trees of the mail daemon "vtmaild" and the misc daemon "vtmiscd":
// the parameter ids shared by the mail and misc clients and the mail-daemon
// stand-in that serves them in tests.
#pragma once

#include <cstdint>

namespace mail_protocol {

// Mail analysis request.
constexpr uint32_t kMailPath = 0x0200;      // text
constexpr uint32_t kSender = 0x1300;        // text: envelope sender
constexpr uint32_t kRecipients = 0x0F00;    // text: addresses separated by ";"
constexpr uint32_t kAgentId = 0x1501;       // number
constexpr uint32_t kAgentText = 0xAC00;     // text, 48 bytes at most
constexpr uint32_t kTimeoutMs = 0x3301;     // number: only with a cancel callback
constexpr uint32_t kRemoteAddress = 0x3100; // text: only when not empty

// Reply: the result word and, with kModified, one child per modification.
constexpr uint32_t kResult = 0x1401;      // number
constexpr uint32_t kFieldKind = 0x0101;   // number, in a child
constexpr uint32_t kFieldNumber = 0x1601; // number, in a child
constexpr uint32_t kFieldName = 0x0500;   // text, in a child
constexpr uint32_t kFieldValue = 0x1700;  // text, in a child
constexpr uint32_t kModified = 0x10;      // result bit: modifications attached

// Misc command request (kMailPath, kSender, kRecipients, kAgentId and
// kRemoteAddress as above; the reply carries kResult).
constexpr uint32_t kCommand = 0x0101;     // number
constexpr uint32_t kCommandText = 0x4200; // text: only with command 0
constexpr uint32_t kMiscAgentId = 1004;
constexpr uint32_t kCommandDone = 0x1;    // result bit: the command was carried out
constexpr const char *kFlushRblCache = "flush-rblcache";

// Longest name or value of a modification kept by the client.
constexpr int kFieldTextMax = 1023;

} // namespace mail_protocol
