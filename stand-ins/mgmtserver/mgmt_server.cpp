// The stand-in management server. One thread accepts and serves connections
// one after another; every wait watches a wake descriptor, so stop() ends a
// stalled exchange at once. The framing is the server's own (mgmt_wire.h).
#include <vt_test/mgmt_server.h>

#include "stand-ins/mgmtserver/mgmt_wire.h"

#include <vt_test/time_factor.h>

#include <agentmsg/msg_exceptions.h>
#include <agentmsg/xml_method.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <cwchar>
#include <fstream>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <tuple>

namespace vt_test {

using namespace mgmt_wire;

namespace {

// 16 MiB. A longer envelope makes ReadRequest fail, which ends the connection without a reply.
constexpr uint32_t kMaxEnvelope = 16u << 20;
// 1 GiB. A larger attachment is read and dropped, but its identifier and size are still listed.
constexpr uint64_t kMaxKeptAttachment = 1ull << 30;

// Ignores case, since a product key comes from a file name and may be spelled differently from the
// guid in the request.
bool SameText(const std::wstring &a, const std::wstring &b)
{
    return wcscasecmp(a.c_str(), b.c_str()) == 0;
}


} // namespace

// An absent parameter and one with empty text both give an empty string; look in params itself to
// tell them apart.
std::wstring MgmtRequest::param(const std::wstring &name) const
{
    auto it = params.find(name);
    return it == params.end() ? std::wstring() : it->second;
}

// State shared by the server thread and the callers of MgmtServer. The mutex guards script,
// requests, replies and the two counters, and changed is notified when a counter grows. The
// descriptors and the port are written only while no server thread exists: start() sets them
// before it creates the thread, and stop() resets the descriptors after the join.
struct MgmtServer::Impl {
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    MgmtScript script;
    std::vector<MgmtRequest> requests;
    std::vector<Reply> replies;
    size_t received = 0; // messages, kept or not
    size_t connections = 0;

    // Kept across stop(), so that start(0) can come back on the same port.
    uint16_t port = 0;
    int listener = -1;
    // An eventfd that becomes readable when stop() writes to it. Serve and Peer poll it next to
    // their own descriptor.
    int wake = -1;
    std::thread thread;
    std::atomic<bool> running{false};
    BodyDriver envelopes{false}; // the server thread's

    void Serve();
    void ServeConnection(int fd, size_t number);
    bool ReadRequest(Peer &peer, MgmtRequest &request, bool keep_data);
    // Finds the kind of the request and reads its body; with `keep` also
    // the texts of a method's parameters.
    void Decode(MgmtRequest &request, bool keep);
    Reply Answer(const MgmtRequest &request, const MgmtScript &script, int id_step);
    Reply Compose(msgsys::CObject &body, const std::vector<std::pair<std::string, std::string>> &attachments);
    std::string FileContent(const MgmtScript &script, const std::wstring &name);
    // Counts the message even when it is not kept, so wait_for_requests works with keep_records
    // off.
    void Record(MgmtRequest request, bool keep)
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++received;
        if (keep)
            requests.push_back(std::move(request));
        changed.notify_all();
    }
    void RecordReply(const Reply &reply, bool keep)
    {
        if (!keep)
            return;
        std::lock_guard<std::mutex> lock(mutex);
        replies.push_back(reply);
    }
};

// Reads one message: the fixed HTTP header, then records up to the one marked as last. The record
// with the begin flag is the envelope, the others are attachments in order of arrival. False means
// end of stream, timeout, stop or malformed input; the position in the stream is then unknown, so
// the caller has to drop the connection.
bool MgmtServer::Impl::ReadRequest(Peer &peer, MgmtRequest &request, bool keep_data)
{
    // The header is compared byte for byte, so a client that sends any other header is cut off
    // here.
    char http[Wire::HTTP_HEADER.size()];
    if (!peer.Read(http, sizeof http) || std::string_view(http, sizeof http) != Wire::HTTP_HEADER)
        return false;
    for (;;) {
        RecordHead head;
        if (!ReadRecordHead(peer, head))
            return false;
        if (head.mb) {
            if (head.data_length > kMaxEnvelope)
                return false;
            request.envelope.assign(head.data_length, '\0');
            if (head.data_length > 0 && !peer.Read(request.envelope.data(), head.data_length))
                return false;
            // Lower case, to match the WireType texts that Decode compares it with.
            request.type_guid = head.has_option ? Lower(head.option_text) : std::string();
        } else {
            MgmtAttachment attachment;
            attachment.id = head.option_text;
            attachment.size = head.data_length;
            if (keep_data && head.data_length <= kMaxKeptAttachment) {
                attachment.data.assign(head.data_length, '\0');
                if (head.data_length > 0 && !peer.Read(attachment.data.data(), head.data_length))
                    return false;
            } else if (!peer.Skip(head.data_length)) {
                return false;
            }
            request.attachments.push_back(std::move(attachment));
        }
        if (head.me)
            return true;
    }
}

// The type text of the envelope record picks the class that decodes the body. With an unknown type
// or a body that fails to parse, kind keeps its initial value and Answer falls through to the
// "Unknown request" reply.
void MgmtServer::Impl::Decode(MgmtRequest &request, bool keep)
{
    static const std::string method_type = WireType(CXMLMethod::m_szObjectUid);
    static const std::string auth_type = WireType(CAgentAuthRequest::m_szObjectUid);
    static const std::string policy_type = WireType(CAgentPolicyRequest::m_szObjectUid);
    static const std::string product_type = WireType(CAgentProductRequest::m_szObjectUid);
    if (request.type_guid == method_type) {
        CXMLMethod method(-1);
        if (!envelopes.Drive(request.envelope, &method))
            return;
        request.kind = MgmtRequest::Kind::Method;
        request.method_id = method.GetId();
        // Answer needs only the kind and the id of a method, so the parameter texts are made just
        // for the records. The policy and product requests are kept regardless, because Answer
        // reads hwid and guid from them.
        if (!keep)
            return;
        for (const auto &[name, variant] : method.Parameters()) {
            std::wstring text;
            variant->ToText(text);
            request.params[name] = std::move(text);
            request.param_types[name] = variant->GetType();
        }
    } else if (request.type_guid == auth_type) {
        auto auth = std::make_shared<CAgentAuthRequest>();
        if (envelopes.Drive(request.envelope, auth.get())) {
            request.kind = MgmtRequest::Kind::Auth;
            request.auth = auth;
        }
    } else if (request.type_guid == policy_type) {
        auto policy = std::make_shared<CAgentPolicyRequest>();
        if (envelopes.Drive(request.envelope, policy.get())) {
            request.kind = MgmtRequest::Kind::PolicyRequest;
            request.policy_request = policy;
        }
    } else if (request.type_guid == product_type) {
        auto product = std::make_shared<CAgentProductRequest>();
        if (envelopes.Drive(request.envelope, product.get())) {
            request.kind = MgmtRequest::Kind::ProductRequest;
            request.product_request = product;
        }
    }
}

// Loads an attachment from the script folder. The name must be a plain file name; one that is
// empty, contains a slash, or is "." or ".." is refused. Refused and unreadable files give empty
// content, so the attachment is still sent and the numbering of the others does not shift.
std::string MgmtServer::Impl::FileContent(const MgmtScript &script, const std::wstring &name)
{
    std::string narrow = Narrow(name);
    if (narrow.empty() || narrow.find('/') != std::string::npos || narrow == "." || narrow == "..") {
        fprintf(stderr, "mgmt_server: refusing attachment name \"%s\"\n", narrow.c_str());
        return {};
    }
    std::ifstream in(script.files_dir + "/" + narrow, std::ios::binary);
    if (!in) {
        fprintf(stderr, "mgmt_server: cannot read attachment \"%s\"\n", narrow.c_str());
        return {};
    }
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Builds the complete bytes of a reply: HTTP header, envelope record, then one record per
// attachment. record_offsets holds where each record starts in bytes, the envelope first, so two
// attachments give three offsets.
MgmtServer::Reply MgmtServer::Impl::Compose(msgsys::CObject &body,
                                            const std::vector<std::pair<std::string, std::string>> &attachments)
{
    Reply reply;
    reply.bytes = std::string(Wire::HTTP_HEADER);
    std::string envelope = std::string(Wire::SOAP_BEGIN) + std::string(Wire::WS_ROUTING_BEGIN) +
                           std::string(Wire::WS_ROUTING_END) + std::string(Wire::SOAP_END_HEADER_BEGIN_BODY) +
                           body.XmlEncode() + std::string(Wire::SOAP_END);
    reply.record_offsets.push_back(reply.bytes.size());
    // Without attachments the envelope record is both first and last. Otherwise the last
    // attachment carries the end flag, which is what tells the receiver to stop reading records.
    reply.bytes += EncodeRecord(true, attachments.empty(), Wire::DIME_OPTION_OBJECT_TYPE, WireType(body.GetKind()),
                          Wire::SOAP_RECORD_TYPE, envelope);
    for (size_t i = 0; i < attachments.size(); ++i) {
        reply.record_offsets.push_back(reply.bytes.size());
        reply.bytes += EncodeRecord(false, i + 1 == attachments.size(), Wire::DIME_OPTION_ATTACHMENT_ID,
                              attachments[i].first, Wire::ATTACHMENT_RECORD_TYPE, attachments[i].second);
    }
    return reply;
}

// Chooses the reply from the request kind, the method id and the script. It reads no member state
// and works on the script copy of the connection, so it needs no lock. Every request gets a reply;
// what no branch handles is answered with a remote exception.
MgmtServer::Reply MgmtServer::Impl::Answer(const MgmtRequest &request, const MgmtScript &script, int id_step)
{
    using Kind = MgmtRequest::Kind;
    if (request.kind == Kind::Auth || request.kind == Kind::Method) {
        // A method reply carries the request id plus the step: 10001 is answered as 10002, or as
        // 10003 when WrongReplyId makes the step 2. An auth reply has id 0 whatever the step is.
        int id = request.kind == Kind::Auth ? 0 : request.method_id + id_step;
        CXMLMethod reply(id);
        // A list, because its elements stay in place while more are added; a growing vector would
        // move values already bound to the reply.
        std::list<CVariant> values; // bound to the reply; they outlive its encoding
        auto add_int = [&](const wchar_t *name, int value) { values.emplace_back(name, &reply).SetInt32(value); };
        auto add_text = [&](const std::wstring &name, const std::wstring &value) {
            values.emplace_back(name.c_str(), &reply).SetString(value);
        };
        bool known = true;
        if (request.kind == Kind::Auth) {
            add_int(L"result", script.auth_result);
        } else if (request.method_id == 10001) {
            // Two products give number 2 with guid_0 and guid_1, so the count must match the
            // entries that follow.
            add_int(L"number", static_cast<int>(script.products.size()));
            for (size_t i = 0; i < script.products.size(); ++i)
                add_text(L"guid_" + std::to_wstring(i), script.products[i]);
        } else if (request.method_id == 10003) {
            add_int(L"result", script.identify_result);
        } else if (request.method_id == 10005) {
            add_int(L"result", script.rights_result);
            add_int(L"rights", script.rights);
        } else if (request.method_id == 9801) {
            add_int(L"operrcode", script.events_operrcode);
            add_int(L"errorcode", script.events_errorcode);
        } else {
            known = false;
        }
        if (known)
            return Compose(reply, {});
    } else if (request.kind == Kind::PolicyRequest) {
        // Without a scripted policy the reply reports success, repeats the hwid of the request and
        // names no products, hence has no attachments.
        CAgentPolicyResponse fallback;
        fallback.result = true;
        fallback.hwid = request.policy_request->hwid;
        CAgentPolicyResponse &response = script.policy_response ? *script.policy_response : fallback;
        std::vector<std::pair<std::string, std::string>> attachments;
        for (const auto &product : response.products)
            for (const auto &policy : product.policies)
                for (const auto &file : policy.files)
                    attachments.emplace_back(std::to_string(attachments.size()), FileContent(script, file));
        return Compose(response, attachments);
    } else if (request.kind == Kind::ProductRequest) {
        CAgentProductResponse fallback;
        fallback.guid = request.product_request->guid;
        CAgentProductResponse *response = &fallback;
        // The search does not stop at a match, so of two keys that differ only in case the later
        // one in map order wins.
        for (const auto &[guid, scripted] : script.product_responses)
            if (scripted && SameText(guid, request.product_request->guid))
                response = scripted.get();
        std::vector<std::pair<std::string, std::string>> attachments;
        for (const auto &file : response->add_files)
            attachments.emplace_back(std::to_string(attachments.size()), FileContent(script, file));
        return Compose(*response, attachments);
    }
    msgsys::CRemoteException unknown(L"Unknown request", nullptr, -1);
    return Compose(static_cast<msgsys::CObject &>(unknown), {});
}

// Serves messages on one connection until the client leaves, a read or write fails, stop() is
// called or a fault ends it. For each message the order is read, decode, build the answer, record,
// then apply the fault or send. The caller owns fd and closes it after the return.
void MgmtServer::Impl::ServeConnection(int fd, size_t number)
{
    Peer peer(fd, wake);
    MgmtScript script;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The copy fixes the script for this connection; set_script takes effect from the next one
        // accepted. It also lets the answers be built without holding the mutex.
        script = this->script;
    }
    if (script.fault == MgmtFault::Refuse)
        return;
    // Answers that depend on nothing but the kind of request, the method id
    // and the script (fixed for the connection) are made once.
    std::map<std::tuple<int, int, int>, Reply> made;
    for (int index = 0;; ++index) {
        MgmtRequest request;
        request.connection = number;
        // A negative fault_at hits every message, otherwise it is an index that starts at 0 on
        // each connection: fault_at 2 hits the third message. This fault has to be tested before
        // ReadRequest, and the interrupted message is neither counted nor recorded.
        if (script.fault == MgmtFault::CloseWhileReceiving && (script.fault_at < 0 || script.fault_at == index)) {
            peer.Skip(script.fault_bytes);
            return;
        }
        if (!ReadRequest(peer, request, script.keep_attachment_data))
            return;
        request.received = std::chrono::steady_clock::now();
        Decode(request, script.keep_records);
        bool hit = script.fault != MgmtFault::None && (script.fault_at < 0 || script.fault_at == index);
        MgmtFault fault = hit ? script.fault : MgmtFault::None;
        // WrongReplyId acts only through this step and then takes the normal sending path below.
        int id_step = fault == MgmtFault::WrongReplyId ? 2 : 1;
        Reply fresh;
        const Reply *answer = &fresh;
        if (request.kind == MgmtRequest::Kind::PolicyRequest || request.kind == MgmtRequest::Kind::ProductRequest) {
            fresh = Answer(request, script, id_step);
        } else {
            // The step belongs in the key: with fault_at set, one connection can need both the
            // right and the wrong id for the same method.
            auto key = std::make_tuple(static_cast<int>(request.kind), request.method_id, id_step);
            auto it = made.find(key);
            if (it == made.end())
                it = made.emplace(key, Answer(request, script, id_step)).first;
            answer = &it->second;
        }
        const Reply &reply = *answer;
        // The request is moved away here, so it must not be used below. Recording before the fault
        // is applied makes stalled or cut exchanges visible to wait_for_requests too.
        Record(std::move(request), script.keep_records);
        switch (fault) {
        case MgmtFault::Stall:
            // Holds the connection open without a reply until the client closes it or stop() wakes
            // the thread.
            peer.WaitClosed();
            return;
        case MgmtFault::CloseAfter: {
            Reply cut = reply;
            // fault_bytes counts from the start of the HTTP header. A value beyond the reply size
            // sends the whole reply and then closes. The cut bytes are recorded, while
            // record_offsets still describes the full reply.
            cut.bytes.resize(std::min(cut.bytes.size(), script.fault_bytes));
            RecordReply(cut, script.keep_records);
            peer.Write(cut.bytes);
            return;
        }
        case MgmtFault::HttpStatus:
            peer.Write("HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n\r\n");
            return;
        case MgmtFault::BadRecord: {
            // OPTIONS_LENGTH 8, but the option inside claims 40 bytes.
            std::string bad = std::string(Wire::HTTP_HEADER) +
                              std::string("\x0e\x10\x00\x08\x00\x00\x00\x00\x00\x00\x00\x00", 12) +
                              std::string("\x4e\x22\x00\x28xxxx", 8);
            peer.Write(bad);
            peer.WaitClosed();
            return;
        }
        case MgmtFault::HugeLength: {
            // The record head announces 4294967295 data bytes, but only the 11 characters of
            // "<s:Envelope" follow. The connection then stays open, so the client sees missing
            // data and not an end of stream.
            std::string huge = std::string(Wire::HTTP_HEADER) +
                               std::string("\x0e\x10\x00\x00\x00\x00\x00\x00\xff\xff\xff\xff", 12) + "<s:Envelope";
            peer.Write(huge);
            peer.WaitClosed();
            return;
        }
        default:
            break;
        }
        // Recorded first: a client that has the reply finds it recorded.
        RecordReply(reply, script.keep_records);
        if (!peer.Write(reply.bytes))
            return;
    }
}

// The server thread. Connections are served one at a time, so a second client waits in the listen
// backlog until the first connection ends.
void MgmtServer::Impl::Serve()
{
    for (;;) {
        struct pollfd p[2] = {{listener, POLLIN, 0}, {wake, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // Tested before the listener, so that a stop wins over a client that arrives at the same
        // moment.
        if (p[1].revents != 0)
            return;
        // Non-blocking, because Peer relies on EAGAIN to get back to its poll, where the wake
        // descriptor is watched too.
        int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            continue;
        size_t number;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // The first connection has number 1. The count goes up before anything is read, so it
            // includes connections that are refused or send nothing.
            number = ++connections;
            changed.notify_all();
        }
        ServeConnection(fd, number);
        close(fd);
    }
}

MgmtServer::MgmtServer() : impl_(std::make_unique<Impl>()) {}

MgmtServer::MgmtServer(MgmtScript script) : MgmtServer()
{
    impl_->script = std::move(script);
}

// The thread uses impl_ and must be joined before that is destroyed.
MgmtServer::~MgmtServer()
{
    stop();
}

// Opens the listener on the loopback address and starts the thread; does nothing when already
// running. Failures throw before any member is changed, with the new descriptors closed.
void MgmtServer::start(uint16_t port)
{
    if (impl_->running)
        return;
    // 0 means the port of the previous run. On a first start that is 0 as well, so the system
    // picks a free one and getsockname reads it back.
    if (port == 0)
        port = impl_->port;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("mgmt_server: socket failed");
    int on = 1;
    // Lets a restart bind the same port while old connections are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address) != 0 || listen(fd, 16) != 0 ||
        getsockname(fd, reinterpret_cast<struct sockaddr *>(&address), &length) != 0) {
        close(fd);
        throw std::runtime_error("mgmt_server: cannot listen on port " + std::to_string(port));
    }
    int wake = eventfd(0, EFD_CLOEXEC);
    if (wake < 0) {
        close(fd);
        throw std::runtime_error("mgmt_server: eventfd failed");
    }
    impl_->listener = fd;
    impl_->wake = wake;
    impl_->port = ntohs(address.sin_port);
    impl_->running = true;
    impl_->thread = std::thread([this] { impl_->Serve(); });
}

// Ends the thread, then releases the descriptors. The records and the port stay readable
// afterwards.
void MgmtServer::stop()
{
    if (!impl_->running)
        return;
    uint64_t one = 1;
    // Nobody reads the eventfd, so it stays readable and every later wait of the thread ends at
    // once as well.
    if (write(impl_->wake, &one, sizeof one) < 0)
        perror("mgmt_server: wake");
    // Join before closing: the thread still polls both descriptors until it returns.
    impl_->thread.join();
    close(impl_->listener);
    close(impl_->wake);
    impl_->listener = impl_->wake = -1;
    impl_->running = false;
}

bool MgmtServer::running() const
{
    return impl_->running;
}

uint16_t MgmtServer::port() const
{
    return impl_->port;
}

void MgmtServer::set_script(MgmtScript script)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->script = std::move(script);
}

MgmtScript MgmtServer::script() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->script;
}

// A copy in order of arrival, filled only for messages handled with keep_records on.
std::vector<MgmtRequest> MgmtServer::requests() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->requests;
}

// Counts messages whether kept or not, so it can exceed requests().size().
size_t MgmtServer::request_count() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->received;
}

// Can be shorter than requests(): the Stall, HttpStatus, BadRecord and HugeLength faults record no
// reply, so indexes of the two lists need not match.
std::vector<MgmtServer::Reply> MgmtServer::replies() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->replies;
}

size_t MgmtServer::connections() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->connections;
}

// The connection count is not reset, so numbers in later requests go on from the earlier ones.
void MgmtServer::clear_records()
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->requests.clear();
    impl_->replies.clear();
    impl_->received = 0;
}

// n counts messages since the last clear_records(), including those received before the call.
// Returns false if the count is not reached within the scaled deadline.
bool MgmtServer::wait_for_requests(size_t n, std::chrono::milliseconds deadline) const
{
    std::unique_lock<std::mutex> lock(impl_->mutex);
    return impl_->changed.wait_for(lock, scaled(deadline), [&] { return impl_->received >= n; });
}

bool MgmtServer::wait_for_connections(size_t n, std::chrono::milliseconds deadline) const
{
    std::unique_lock<std::mutex> lock(impl_->mutex);
    return impl_->changed.wait_for(lock, scaled(deadline), [&] { return impl_->connections >= n; });
}


} // namespace vt_test
