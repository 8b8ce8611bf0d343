// The counters of the management statistics plug-in and its state file
// "var/vtem/vtem.dat": a gzip stream of the 112-byte state header (the magic
// "VTEM-3.1.0" padded to 16 bytes, 23 counters and the time of the last
// report, each unsigned 32-bit little-endian), then the kept malware
// messages and the kept spam messages, each list an entry count followed by
// per entry its length and the raw log request bytes.
//
// The reader trusts nothing in the file: counts and lengths are checked
// against their limits before anything is allocated, and a file that does
// not read to its end in this form counts as damaged as a whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vtem {

// Counters of the state header, in the order of their offsets (16 + 4 × i).
enum counter {
    MAIL_SCANNED,
    MAIL_INFECTED,
    MAIL_SUSPICIOUS,
    MAIL_DISINFECTED,
    MAIL_DELETED,
    MAIL_MOVED,
    MAIL_COPIED,
    MAIL_DROPPED,
    MAIL_REJECTED,
    MAIL_IGNORED,
    ANTISPAM_SCANNED,
    SPAM_DROPPED,
    SPAM_REJECTED,
    SPAM_NO_ACTION,
    SAMBA_SCANNED,
    SAMBA_INFECTED,
    SAMBA_SUSPICIOUS,
    SAMBA_DISINFECTED,
    SAMBA_DELETED,
    SAMBA_MOVED,
    SAMBA_COPIED,
    SAMBA_IGNORED,
    SAMBA_DENIED,
    COUNTER_COUNT
};

constexpr size_t kHeaderSize = 112;
constexpr char kMagic[] = "VTEM-3.1.0";
// Kept messages per list; a full list is reported at once.
constexpr size_t kListLimit = 10000;
// The largest log request a daemon can be sent.
constexpr uint32_t kMaxEntryBytes = 16u * 1024u * 1024u;

struct header {
    uint32_t counters[COUNTER_COUNT] = {};
    uint32_t last_report = 0; // seconds since 1970
};

// The 112 bytes of a header.
void encode_header(const header &h, unsigned char out[kHeaderSize]);
// The header of 112 bytes; false when they do not begin with the magic.
bool decode_header(const unsigned char in[kHeaderSize], header *h);

using raw_entry = std::vector<unsigned char>;

// What a state file holds: the header and the raw request bytes of each
// kept message.
struct state_contents {
    header head;
    std::vector<raw_entry> malware;
    std::vector<raw_entry> spam;
};

// A kept message's bytes as the writer takes them.
struct entry_bytes {
    const void *data;
    uint32_t size;
};

enum class read_result { ok, missing, damaged };

// Reads a state file; `why` names what is wrong with a damaged one.
read_result read_state_file(const std::string &path, state_contents *out, std::string *why);
// Writes a state file through a temporary file in the same folder renamed
// over the old one (mode 0640); false, with nothing changed, on failure.
bool write_state_file(const std::string &path, const header &h, const std::vector<entry_bytes> &malware,
                      const std::vector<entry_bytes> &spam);

} // namespace vtem
