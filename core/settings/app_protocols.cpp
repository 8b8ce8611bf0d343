// The one table of application protocols of the protocol-proxy daemons.
#include <vtux/app_protocols.h>

#include <cstring>

namespace {

// Answers lookups about application protocols from one constant table whose index is the protocol
// id. A name becomes an id through a search in detection order; an id becomes a name, socket path
// or debug log by direct indexing, with ids past the end falling back to row 0. Nothing here
// changes after start-up, so calls may come in any order, and the strings returned are static and
// must not be freed.
enum DetectionKind { kWeb = 0, kServerFirst = 1, kOther = 2 };

struct ProtoRow {
    unsigned int id;
    const char *name;
    // Null where a protocol has no socket. FTPD and FTP hold the same path, so a path does not
    // identify one id.
    const char *socket_path;
    const char *debug_log;
    // Case-insensitive extended expression over the first bytes of a
    // connection; kept as data for the daemons, nothing here matches it.
    const char *pattern;
    void *compiled;
    int kind;
};

// A row's position must equal its id, because lookups index the array and never compare the id
// field. The empty row at 24 keeps 25 to 28 in place; removing it would shift them all.
const ProtoRow kRows[APP_PROTO_COUNT] = {
    {0, "UNKNOWN", nullptr, "/tmp/UNKNOWN.log", "", nullptr, kOther},
    {1, "FORWARD", "/var/tmp/vtap_FORWARD", "/tmp/FORWARD.log", "", nullptr, kOther},
    {2, "IM", "/var/tmp/vtap_IM", "/tmp/IM.log", "", nullptr, kOther},
    {3, "FTPD", "/var/tmp/vtap_FTP", "/tmp/FTPD.log", "", nullptr, kOther},
    {4, "FTP", "/var/tmp/vtap_FTP", "/tmp/FTP.log", "^220[ -]", nullptr, kServerFirst},
    {5, "HTTP", "/var/tmp/vtap_HTTP", "/tmp/HTTP.log",
     "^(OPTIONS|GET|HEAD|POST|PUT|DELETE|TRACE|CONNECT) .+ HTTP/[0-9]\\.[0-9]", nullptr, kWeb},
    {6, "IMAP", "/var/tmp/vtap_IMAP", "/tmp/IMAP.log", "^\\* (OK|PREAUTH)", nullptr, kServerFirst},
    {7, "POP3", "/var/tmp/vtap_POP3", "/tmp/POP3.log", "^\\+OK", nullptr, kServerFirst},
    {8, "SMTP", "/var/tmp/vtap_SMTP", "/tmp/SMTP.log", "^220[ -].*SMTP", nullptr, kServerFirst},
    {9, "AIMWEBCONTENT", nullptr, "/tmp/AIMWEBCONTENT.log", "^GET /(aim|im)/", nullptr, kOther},
    {10, "MSN_FILETRANSFER", nullptr, "/tmp/MSN_FILETRANSFER.log", "^VER [0-9]+ MSNFTP", nullptr, kOther},
    {11, "IRC", nullptr, "/tmp/IRC.log", "^(NICK|USER|PASS) ", nullptr, kOther},
    {12, "JABBER", nullptr, "/tmp/JABBER.log", "^<\\?xml.*<stream:stream", nullptr, kOther},
    {13, "AIM", nullptr, "/tmp/AIM.log", "^\\*[\\x01-\\x05]", nullptr, kOther},
    {14, "MSNMESSENGER", nullptr, "/tmp/MSNMESSENGER.log", "^VER [0-9]+ MSNP", nullptr, kOther},
    {15, "YAHOO", "/var/tmp/vtap_YAHOO", "/tmp/YAHOO.log", "^YMSG", nullptr, kOther},
    {16, "BITTORENT", nullptr, "/tmp/BITTORENT.log", "^\\x13BitTorrent protocol", nullptr, kOther},
    {17, "DIRECTCONNECT", nullptr, "/tmp/DIRECTCONNECT.log", "^\\$(MyNick|Lock) ", nullptr, kOther},
    {18, "GNUTELLA", nullptr, "/tmp/GNUTELLA.log", "^GNUTELLA CONNECT/", nullptr, kOther},
    {19, "EDONKEY", nullptr, "/tmp/EDONKEY.log", "^[\\xe3\\xc5\\xd4]", nullptr, kOther},
    {20, "SSL", nullptr, "/tmp/SSL.log", "^\\x16\\x03[\\x00-\\x03]", nullptr, kOther},
    {21, "DHCP", nullptr, "/tmp/DHCP.log", "^[\\x01\\x02][\\x01-\\x20]\\x06", nullptr, kOther},
    {22, "SSDP", nullptr, "/tmp/SSDP.log", "^(M-SEARCH|NOTIFY) \\* HTTP/1\\.1", nullptr, kOther},
    {23, "SSH", nullptr, "/tmp/SSH.log", "^ssh-[12]\\.[0-9]", nullptr, kOther},
    {0, nullptr, nullptr, nullptr, nullptr, nullptr, kWeb},
    {25, "IMESH", nullptr, "/tmp/IMESH.log", "^POST /(im|files)/", nullptr, kOther},
    {26, "NAPSTER", nullptr, "/tmp/NAPSTER.log", "^(GET|SEND)$", nullptr, kOther},
    {27, "OPENFT", nullptr, "/tmp/OPENFT.log", "^(GET|HEAD) /\\?listen_port=", nullptr, kOther},
    {28, "FASTTRACK", nullptr, "/tmp/FASTTRACK.log", "^GET /\\.(hash|file)", nullptr, kOther},
};

// Ids 0 to 3 and 24 are left out. Id 24 must stay out: its name is null and get_proto_id passes
// each listed name to strcmp.
const unsigned int kDetectionOrder[] = {5,  8,  7,  6,  4,  11, 15, 18, 21, 22, 23, 20,
                                        19, 13, 12, 16, 14, 25, 26, 27, 9,  10, 17, 28};

const ProtoRow &row(unsigned int id)
{
    // Id 24 is in range, so it yields the empty row and null strings, not "UNKNOWN".
    return kRows[id < APP_PROTO_COUNT ? id : 0];
}

} // namespace

extern "C" {

int get_proto_id(const char *name)
{
    if (name == nullptr)
        return 0;
    // Only listed ids can be found: "SMTP" gives 8 on the second step, while "FORWARD", "IM" and
    // "FTPD" have rows but end at 0.
    for (unsigned int id : kDetectionOrder) {
        // The match is exact and case-sensitive, so "http" gives 0.
        if (strcmp(kRows[id].name, name) == 0)
            return static_cast<int>(id);
    }
    return 0;
}

const char *get_proto_name(unsigned int id)
{
    return row(id).name;
}

const char *get_socket_name(unsigned int id)
{
    // Null both for a protocol without a socket and for an id out of range, which lands on row 0.
    return row(id).socket_path;
}

const char *get_debug_file(unsigned int id)
{
    return row(id).debug_log;
}

} // extern "C"
