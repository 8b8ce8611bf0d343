// The scan protocol between the scan client and the scan daemon "vtscand":
// the request-tree parameter ids of a request and its reply, and the bits
// carried in them. Both ends include this header and name nothing here
// again. The same rule holds for every client/daemon pair: the protocol
// header lives next to the client (protection/clients/<name>/) and the
// daemon includes it from there.
#pragma once

#include <cstdint>

namespace scan_protocol {

// Request, root parameters.
constexpr uint32_t kPath = 0x0100;       // text: the file to scan
constexpr uint32_t kCategoryMask[4] = {  // number per threat category (below)
    0x0201, 0x0301, 0x0401, 0x1301};     // riskware, suspected, virus, password protected
constexpr uint32_t kDepth = 0x0E01;      // number: scan depth, 0 or absent for the daemon's own
constexpr uint32_t kSender = 0x1300;     // text, optional
constexpr uint32_t kRecipients = 0x0F00; // text, optional

// Bits of each category mask: the category's actions, then options that
// are on when any of the four masks has them.
constexpr uint32_t kMaskDisinfect = 0x1;
constexpr uint32_t kMaskDelete = 0x2;
constexpr uint32_t kMaskActions = kMaskDisinfect | kMaskDelete;
constexpr uint32_t kMaskArchives = 0x4;
constexpr uint32_t kMaskPacked = 0x8;
constexpr uint32_t kMaskMail = 0x10;

// Reply, root parameters.
constexpr uint32_t kDaemonResult = 0x0B01;    // number: 0 when the scan ran
constexpr uint32_t kEngineResult = 0x0C01;    // number: the engine's result
constexpr uint32_t kScanTime = 0x0D06;        // copied 8-byte blob: microseconds, machine order
constexpr uint32_t kSignatureVersion = 0x1100; // text: the engine's signature version
constexpr uint32_t kTooDeep = 0x0F01;         // present when an object lay below the scan depth

// Reply, one child per reported object.
constexpr uint32_t kObjectName = 0x0500;  // text: the path, for a member "=>" and its name
constexpr uint32_t kMalwareName = 0x0600; // text
constexpr uint32_t kDetail = 0x0700;      // text: the threat name
constexpr uint32_t kCategory = 0x0901;    // number: 0 riskware, 1 suspected, 2 virus, 3 password protected
constexpr uint32_t kStatus = 0x0A01;      // number: status bits (below)
constexpr uint32_t kExtra = 0x1201;       // number: extra bits (below)

// Status bits of an object. A failure sets its action's bit and the high bit.
constexpr uint32_t kStatusInfected = 0x20;
constexpr uint32_t kStatusSuspected = 0x40;
constexpr uint32_t kStatusDisinfected = 0x80;
constexpr uint32_t kStatusDeleted = 0x200;
constexpr uint32_t kStatusUpdated = 0x800;
constexpr uint32_t kStatusFailed = 0x80000000u;
constexpr uint32_t kStatusDisinfectFailed = kStatusFailed | 0x100;
constexpr uint32_t kStatusDeleteFailed = kStatusFailed | 0x400;
constexpr uint32_t kStatusUpdateFailed = kStatusFailed | 0x1000;

// Extra bits of an object.
constexpr uint32_t kExtraPassword = 0x4;

} // namespace scan_protocol
