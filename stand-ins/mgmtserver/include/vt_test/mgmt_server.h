// A stand-in management server of the project's own, for the tests and
// benchmarks of everything that talks to the management server (the
// messaging system, the agent, the management client).
//
// It listens on 127.0.0.1 and serves one connection after another on its own
// thread. Its record framing is written from the wire layout independently of
// the agent's reader and writer, so a fault shared by those two cannot pass;
// the bodies it reads and writes are the agent's own body classes, which give
// the server's side of every document.
//
// Scripting (MgmtScript): the answers to the authentication request and to the
// methods 10001 (products), 10003 (identify), 10005 (rights) and 9801 (event
// upload), the policy and product responses, whose files are attached from a
// folder as "0", "1", ..., and one fault mode. Every message received is
// recorded (MgmtRequest) with its attachments, every reply with the offsets
// of its records.
//
// Replies: the authentication request gets a method with the id 0 and the
// int32 "result"; a method N of the four above gets N + 1 with its
// parameters; a policy request gets the scripted policy response (by default
// result "ok" and no products), a product request the response scripted for
// its GUID (by default result "fail"); anything else gets an empty remote
// exception.
#pragma once

#include <agentmsg/agent_documents.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vt_test {

struct MgmtAttachment {
    std::string id;
    uint64_t size = 0;
    std::string data; // empty unless the script keeps attachment data
};

// One message as the server decoded it.
struct MgmtRequest {
    enum class Kind { Unknown, Method, Auth, PolicyRequest, ProductRequest };

    Kind kind = Kind::Unknown;
    size_t connection = 0;         // 1 for the first connection the server accepted
    std::string type_guid;         // lower-case type of the envelope record, empty without one
    std::string envelope;          // the envelope's bytes
    int method_id = -1;            // Kind::Method
    std::map<std::wstring, std::wstring> params; // Kind::Method: name -> value text
    std::map<std::wstring, int> param_types;     // Kind::Method: name -> VARIANT type
    std::shared_ptr<CAgentAuthRequest> auth;
    std::shared_ptr<CAgentPolicyRequest> policy_request;
    std::shared_ptr<CAgentProductRequest> product_request;
    std::vector<MgmtAttachment> attachments;     // in the order received
    std::chrono::steady_clock::time_point received; // when the whole message was read

    // A method parameter's text, empty when it is missing.
    std::wstring param(const std::wstring &name) const;
};

enum class MgmtFault {
    None,
    Refuse,       // close each connection at once, before reading anything
    Stall,        // read the request and never answer (until the peer or stop() closes)
    CloseAfter,   // send the first `fault_bytes` bytes of the reply, then close
    CloseWhileReceiving, // read the first `fault_bytes` bytes of a request, then close
    WrongReplyId, // method replies carry the request's id plus 2
    HttpStatus,   // answer with an HTTP status line and headers, then close
    BadRecord,    // an envelope record whose option runs past its options
    HugeLength,   // an envelope record announcing 0xFFFFFFFF bytes of data
};

struct MgmtScript {
    int auth_result = 1;                 // "result" of the answer to authentication
    int identify_result = 1;             // 10004 "result"
    int rights_result = 0;               // 10006 "result"
    int rights = 0;                      // 10006 "rights"
    std::vector<std::wstring> products;  // 10002 "number" and "guid_0", "guid_1", ...
    int events_operrcode = 0;            // 9802 "operrcode"
    int events_errorcode = 0;            // 9802 "errorcode"

    // The answer to policy requests; the files of its products' policies, in
    // order, are attached as "0", "1", ... from `files_dir`.
    std::shared_ptr<CAgentPolicyResponse> policy_response;
    // Answers to product requests by product GUID (compared without case);
    // the add files are attached as "0", "1", ... from `files_dir`.
    std::map<std::wstring, std::shared_ptr<CAgentProductResponse>> product_responses;
    std::string files_dir;

    MgmtFault fault = MgmtFault::None;
    size_t fault_bytes = 0; // CloseAfter, CloseWhileReceiving
    int fault_at = -1;      // index of the message in its connection that the fault hits; -1: every one

    bool keep_attachment_data = true; // false: only identifiers and sizes are recorded
    // false: messages and replies are counted but not kept, so that a long
    // benchmark measures the exchange rather than a growing record.
    bool keep_records = true;
};

class MgmtServer {
public:
    // The reply bytes of one answer and where each of its records starts.
    struct Reply {
        std::string bytes;
        std::vector<size_t> record_offsets;
    };

    MgmtServer();
    explicit MgmtServer(MgmtScript script);
    ~MgmtServer();
    MgmtServer(const MgmtServer &) = delete;
    MgmtServer &operator=(const MgmtServer &) = delete;

    // Listens on 127.0.0.1: the given port, or with 0 the port of the last
    // start (a free one the first time). Throws std::runtime_error when it
    // cannot listen.
    void start(uint16_t port = 0);
    // Closes the listener and the connection being served; waits for the
    // thread. Recorded messages stay.
    void stop();
    bool running() const;
    uint16_t port() const;

    void set_script(MgmtScript script);
    MgmtScript script() const;

    std::vector<MgmtRequest> requests() const;
    // Messages received (kept or not).
    size_t request_count() const;
    std::vector<Reply> replies() const;
    size_t connections() const; // accepted so far
    void clear_records();
    // Polls until `n` messages were received; false at the deadline (of a
    // quiet machine, scaled by the tests' time factor).
    bool wait_for_requests(size_t n, std::chrono::milliseconds deadline) const;
    bool wait_for_connections(size_t n, std::chrono::milliseconds deadline) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Reads a script folder for the server program: "replies.conf" (lines
// "key value": auth_result, identify_result, rights_result, rights, product
// (repeatable), events_operrcode, events_errorcode, fault (none, refuse,
// stall, close_after, close_while_receiving, wrong_reply_id, http_status,
// bad_record, huge_length),
// fault_bytes, fault_at), "policy.xml" (an AgentPolicyResponse document),
// "product-<GUID>.xml" (AgentProductResponse documents); files are attached
// from the folder itself. False with `error` set when a file does not read.
bool LoadMgmtScript(const std::string &dir, MgmtScript &script, std::string &error);

} // namespace vt_test
