// The file daemon's socket protocol, both ends: typed parameter lists and
// their byte form, the request and reply frames, the action lists, and the
// client calls of the command-line scan client. The file daemon itself lies
// outside the system; the stand-in of tests (stand-ins/vtfiled) reads and
// writes the same frames through this header.
//
// Byte form: every number is a big-endian 32-bit word; a text is its length
// and its bytes (no terminator). A list is the element size (8), the count
// and per parameter, in ascending id order, its length and its encoding.
// A frame is a first word, for requests a command word, and either a
// length-prefixed list (first word with FILED_HAS_PARAMS) or two words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <variant>
#include <vector>

// ---- frames ----
constexpr uint32_t FILED_MARKER = 0x46750000u;     // set in the first word of every message
constexpr uint32_t FILED_HAS_PARAMS = 0x1000u;     // a parameter list follows
constexpr uint32_t FILED_LONG_FORM = 0x46751020u;  // first word of a long-form request
constexpr uint32_t FILED_SHORT_FORM = 0x46750020u; // first word of a short-form request
constexpr uint32_t FILED_SCAN = 0x1001u;           // the long-form scan command
// Announced sizes above this are refused before anything is allocated.
constexpr uint32_t FILED_MAX_MESSAGE = 16u << 20;

// ---- parameter ids: the top twelve bits give the value type ----
constexpr uint32_t PN_TYPE_MASK = 0xFFF00000u;
constexpr uint32_t PN_INT = 0x100000u;
constexpr uint32_t PN_STRING = 0x200000u;
constexpr uint32_t PN_STRUCT = 0x400000u;
constexpr uint32_t PN_ST_OBJINFO = 0x400001u;
constexpr uint32_t PN_ST_ACTIONS = 0x400002u;
constexpr uint32_t PN_ST_INFECTED_ACTIONS = 0x400003u;
constexpr uint32_t PN_ST_SUSPECTED_ACTIONS = 0x400004u;
constexpr uint32_t PN_ST_RISKWARE_ACTIONS = 0x400005u;
constexpr uint32_t PN_LIST = 0x800000u;
constexpr uint32_t PN_LS_OBJINFO = 0x800001u;

// Parameters of the scan request and its reply.
constexpr uint32_t FILED_P_ONE = 0x100001u;        // always 1
constexpr uint32_t FILED_P_REQUEST_ID = 0x100002u; // per-process counter from 0
constexpr uint32_t FILED_P_VALUE = 0x100003u;      // the client sends 2
constexpr uint32_t FILED_P_STATUS = 0x100005u;     // reply: 0 allowed, 1 denied
constexpr uint32_t FILED_P_ANSWER = 0x100006u;     // reply: '0' deny, '1'/'2' allow
constexpr uint32_t FILED_P_LAST = 0x100007u;       // the client sends 0
constexpr uint32_t FILED_P_PATH = 0x200002u;
constexpr uint32_t FILED_P_REQUESTER = 0x200003u;

// ---- records ----
struct pn_objinfo {
    std::string text[4]; // texts 1 to 4: malware name, object name, status, action
};

struct pn_objinfo_list {
    std::vector<pn_objinfo> records; // in insertion order
    size_t cursor = 0;
};

constexpr uint32_t PN_MAX_ACTIONS = 7;
struct pn_actions {
    uint32_t codes[PN_MAX_ACTIONS] = {};
    uint32_t count = 0;
};

// The value of a parameter as its id's type gives it; an element of unknown
// type read from a peer is kept without a value (monostate).
using pn_value = std::variant<std::monostate, uint32_t, std::string, std::unique_ptr<pn_objinfo>, pn_actions,
                              std::unique_ptr<pn_objinfo_list>>;

struct pn_param {
    uint32_t id = 0;
    pn_value value;
};

struct pn_param_list {
    std::vector<pn_param> params; // ascending id; equal ids in insertion order
};
using pn_list_ptr = std::unique_ptr<pn_param_list>;

// One row of the action table.
struct filed_action {
    const char *name;
    uint32_t code;
};

// Either a parameter list or two words.
struct filed_reply {
    bool has_params = false;
    pn_list_ptr params;
    uint32_t words[2] = {};
};

// A long-form request as the daemon side reads it.
struct filed_request {
    uint32_t command = 0; // the command word with the marker removed
    pn_list_ptr params;
};

// ---- parameter lists ----
pn_list_ptr pn_list_new();
// Adds a parameter (texts copied, records taken over); -1 when the id's
// type cannot be held or the value is not of that type.
int pn_list_add(pn_param_list &list, uint32_t id, pn_value value);
// The parameter with this id, or null.
const pn_param *pn_list_get(const pn_param_list &list, uint32_t id);
// The integer value of an integer parameter, or null.
const uint32_t *pn_list_get_int(const pn_param_list &list, uint32_t id);
// Replaces the value of an existing parameter; -1 when absent or of another type.
int pn_list_set(pn_param_list &list, uint32_t id, pn_value value);
// Appends the list's byte form to `out`; -1 when a parameter cannot be encoded.
int pn_list_encode(const pn_param_list &list, std::string &out);
// A new list from its byte form; null for short, oversized or malformed input.
pn_list_ptr pn_list_decode(const unsigned char *data, size_t length);
// Prints one line per parameter (a diagnostic), one tab per indent level.
void pn_list_dump(const pn_param_list &list, int indent, FILE *out);

std::unique_ptr<pn_objinfo> pn_objinfo_new(const char *t1, const char *t2, const char *t3, const char *t4);
void pn_objinfo_list_add(pn_objinfo_list &list, std::unique_ptr<pn_objinfo> record);
// The first record (cursor reset), then the next ones; null at the end.
const pn_objinfo *pn_objinfo_list_first(pn_objinfo_list &list);
const pn_objinfo *pn_objinfo_list_next(pn_objinfo_list &list);

// ---- action lists ----
// Appends a code while fewer than PN_MAX_ACTIONS are held; -1 when full.
int pn_actions_append(pn_actions &actions, uint32_t code);
// The table row whose name begins `text` (case-insensitive over the name's
// length) and its position; null and -1 when none.
const filed_action *pn_action_by_name(const char *text, int *position);
const filed_action *pn_action_by_code(uint32_t code, int *position);
// Reads a ","-separated action text in the table's escalation order.
void pn_actions_parse(const char *text, pn_actions &actions);
// The names of the held codes joined by ",".
std::string pn_actions_format(const pn_actions &actions);
// The table, in escalation order.
const std::vector<filed_action> &filed_action_table();

// ---- requests ----
// Builds one complete request message into `out`: FILED_SCAN (long form,
// three action records, value, last value); 1 (short form: the infected
// record, value, requester, path, last value); 2 to 5 (the path text and
// value). -1 for an unknown command or a text too long for its form.
int vtconsole_filed_call(uint32_t command, std::string &out, const char *path, const char *requester,
                         const pn_actions *infected, const pn_actions *suspected, const pn_actions *riskware,
                         uint32_t value, uint32_t last_value);
// A connected socket to the file daemon ("vtfiled" in the socket folder), or -1.
int vtconsole_filed_connect();
// Sends the scan request, continuing partial writes; 0 or -1.
int filed_send_request(int fd, const char *path, const char *requester, const pn_actions &infected,
                       const pn_actions &suspected, const pn_actions &riskware, uint32_t value, uint32_t last_value);
// The same in one write; -1 when the write does not take the whole message.
int filed_send_request_once(int fd, const char *path, const char *requester, const pn_actions &infected,
                            const pn_actions &suspected, const pn_actions &riskware, uint32_t value,
                            uint32_t last_value);
// Sends a short-form command 2 to 5 in one write; 0 or -1.
int filed_send_command(int fd, uint32_t command, const char *text, uint32_t value);
// Reads one reply; 0 and the reply, or -1 (short read, closed connection,
// bad marker, oversized or malformed list).
int vtconsole_filed_recv(int fd, std::unique_ptr<filed_reply> &reply);
// Decodes one reply from bytes (the reader above without the socket): the
// number of bytes it used, or -1 when they do not hold a whole valid reply.
long filed_decode_reply(const unsigned char *data, size_t length, std::unique_ptr<filed_reply> &reply);

// ---- daemon side ----
// Reads one long-form request; 0, or -1 for anything else.
int filed_recv_request(int fd, filed_request &request);
// Sends a reply carrying a parameter list; 0 or -1.
int filed_send_reply(int fd, const pn_param_list &params);
