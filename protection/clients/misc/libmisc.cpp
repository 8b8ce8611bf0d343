// Misc client: one command about a mail file to the misc daemon, or to the
// mail daemon when opened with libmisc_init2. The client is opened once per
// process for one daemon; an open for the other one is refused, so that a
// command meant for the mail daemon never reaches the misc daemon.
#include <vtux/install.h>
#include <vtux/libmisc.h>
#include <vtux/libmon.h>
#include <vtux/lipc.h>
#include <vtux/request.h>
#include <vtux/sync.h>
#include <vtux/util.h>

#include "core/base/ownership.h"
#include "core/ipc/request_owner.h"
#include "protection/clients/mail/mail_protocol.h"
#include "core/text/install_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

using namespace mail_protocol;

namespace {

// Names nobody: the sender of every command and the recipient when none is given.
constexpr char kPlaceholder[] = "nobody@example.invalid";

enum class Daemon { none, misc, mail };

vt_once_guard g_guard;
lipc_handle *g_endpoint = nullptr;
Daemon g_daemon = Daemon::none;

const char *tag_of(Daemon d)
{
    return d == Daemon::mail ? "@VTMAILD" : "@VTMISCD";
}

core_error_code open_for(Daemon wanted)
{
    if (pthread_enter_once(&g_guard) != 0)
        return g_daemon == wanted ? VT_OK : VT_EBUSY;
    g_daemon = wanted;
    core_error_code rc = libmon_init();
    lipc_handle *endpoint = nullptr;
    if (rc == VT_OK &&
        LIPC_client_init(&endpoint, wanted == Daemon::mail ? "vtmaild" : "vtmiscd") != VT_OK)
        rc = VT_EUNKNOWN;
    if (rc == VT_OK && LIPC_client_start(endpoint) != VT_OK) {
        LIPC_client_uninit(endpoint);
        endpoint = nullptr;
        rc = VT_EUNKNOWN;
    }
    g_endpoint = endpoint;
    pthread_enter_once_done(&g_guard);
    return rc;
}

core_error_code add_number(request_node *n, uint32_t id, uint32_t value)
{
    return requestAddParameter(n, id, &value);
}

core_error_code build(const libmisc_request *r, request_node *root)
{
    core_error_code rc;
    if ((rc = add_number(root, kCommand, r->command)) != VT_OK ||
        (rc = requestAddParameter(root, kMailPath, r->mail_path)) != VT_OK ||
        (rc = requestAddParameter(root, kSender, kPlaceholder)) != VT_OK ||
        (rc = requestAddParameter(root, kRecipients, r->recipient != nullptr ? r->recipient : kPlaceholder)) !=
            VT_OK ||
        (rc = add_number(root, kAgentId, kMiscAgentId)) != VT_OK)
        return rc;
    if (r->command == 0 && r->command_text != nullptr &&
        (rc = requestAddParameter(root, kCommandText, r->command_text)) != VT_OK)
        return rc;
    return requestAddParameter(root, kRemoteAddress, r->remote_address);
}

// The dummy mail that goes with "flush-rblcache": made with mkstemp below
// the installation's "var/tmp", readable by the product group only.
class DummyMail {
public:
    DummyMail()
    {
        path_ = vt::install_path() + "/var/tmp/rblcache-flush-XXXXXX";
        vt::unique_fd fd(mkostemp(path_.data(), O_CLOEXEC));
        if (!fd) {
            path_.clear();
            return;
        }
        gid_t group = vtgid(nullptr, 0);
        bool ok = fchmod(fd.get(), 0640) == 0;
        if (ok && group != static_cast<gid_t>(-1) && fchown(fd.get(), static_cast<uid_t>(-1), group) != 0)
            ok = false;
        vt::unique_file out(fdopen(fd.get(), "w"));
        if (!out)
            return;
        fd.release(); // the stream has it now
        ok = fprintf(out.get(), "From: none <%s>\nTo: none <%s>\nSubject: none\n\nthis file was created by vtsafe\n\n",
                     kPlaceholder, kPlaceholder) > 0 && ok;
        ok_ = fclose(out.release()) == 0 && ok;
    }
    ~DummyMail()
    {
        if (!path_.empty())
            unlink(path_.c_str());
    }
    DummyMail(const DummyMail &) = delete;
    DummyMail &operator=(const DummyMail &) = delete;
    bool ok() const { return ok_; }
    const char *path() const { return path_.c_str(); }

private:
    std::string path_;
    bool ok_ = false;
};

} // namespace

extern "C" {

core_error_code libmisc_init(void)
{
    return open_for(Daemon::misc);
}

core_error_code libmisc_init2(void)
{
    return open_for(Daemon::mail);
}

core_error_code libmisc_uninit(void)
{
    if (pthread_leave_once(&g_guard) != 0)
        return static_cast<core_error_code>(-1);
    libmon_uninit();
    lipc_handle *endpoint = g_endpoint;
    g_endpoint = nullptr;
    g_daemon = Daemon::none;
    return endpoint != nullptr ? LIPC_client_uninit(endpoint) : VT_OK;
}

core_error_code libmisc_request_init(libmisc_request *request)
{
    if (request != nullptr)
        memset(request, 0, sizeof *request);
    return VT_OK;
}

void libmisc_request_uninit(libmisc_request *)
{
}

core_error_code libmisc_send_request(libmisc_request *request)
{
    if (request == nullptr)
        return VT_EINVAL;
    request->result = 0;
    // A first init that failed leaves no endpoint: nothing can be sent.
    if (g_endpoint == nullptr)
        return VT_EUNKNOWN;
    request_node *root = nullptr, *answer = nullptr;
    if (requestInitRoot(&root) != VT_OK)
        return VT_ENOMEM;
    vt::request_tree tree(root);
    core_error_code rc = build(request, root);
    if (rc != VT_OK)
        return rc;
    uint32_t zero = 0;
    rc = libmon_send_request(g_endpoint, tag_of(g_daemon), nullptr, &zero, root, &answer, 0, nullptr);
    vt::request_tree reply(answer);
    if (rc != VT_OK)
        return rc;
    if (answer == nullptr)
        return VT_ENOENT; // an empty reply carries no result word
    return requestGetParameter(answer, kResult, &request->result, sizeof request->result);
}

int libmisc_flush_rbl_cache(void)
{
    bool done = false;
    if (libmisc_init2() == VT_OK) {
        DummyMail mail;
        if (mail.ok()) {
            libmisc_request r;
            libmisc_request_init(&r);
            r.mail_path = mail.path();
            r.command = 0;
            r.command_text = kFlushRblCache;
            done = libmisc_send_request(&r) == VT_OK && (r.result & kCommandDone) != 0;
        }
    }
    libmisc_uninit();
    return done ? 1 : 0;
}

} // extern "C"
