// The datagram channel's receive path over a real socket: each input is
// sent as one datagram (with a number of descriptors taken from its first
// byte), followed by a marker message; every datagram received up to the
// marker is handed out or dropped, and no descriptor may stay open that was
// not handed out. The channel reports each datagram it drops on standard
// error: that goes to /dev/null while an input is received (a run would
// otherwise write half a million lines), the sanitizers' reports still go
// to the real standard error.
#include <vtux/comm.h>

#include <vt_test/descriptors.h>

#include <fcntl.h>
#include <sanitizer/common_interface_defs.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int32_t kMarker = 0x4D41524B;

struct Setup {
    std::string dir;
    comm_endpoint ep{};
    int sender = -1;
    int spare = -1;  // duplicated as the descriptors sent
    int stderr_copy = -1;
    int null = -1;
    Setup()
    {
        char tmpl[] = "/tmp/vt-comm-fuzz-XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            abort();
        dir = tmpl;
        if (comm_init(&ep, (dir + "/ep").c_str()) != 0)
            abort();
        sender = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        spare = open("/dev/null", O_RDONLY | O_CLOEXEC);
        stderr_copy = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
        null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (stderr_copy < 0 || null < 0)
            abort();
        __sanitizer_set_report_fd(reinterpret_cast<void *>(static_cast<intptr_t>(stderr_copy)));
    }
    ~Setup()
    {
        comm_uninit(&ep);
        rmdir(dir.c_str());
    }
};

Setup &setup()
{
    static Setup s;
    return s;
}

void send_datagram(const uint8_t *data, size_t size, int fds)
{
    Setup &s = setup();
    iovec iov{const_cast<uint8_t *>(data), size};
    msghdr mh{};
    mh.msg_name = &s.ep.address;
    mh.msg_namelen = sizeof s.ep.address;
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    std::vector<char> control(CMSG_SPACE(static_cast<size_t>(fds) * sizeof(int)));
    if (fds > 0) {
        mh.msg_control = control.data();
        mh.msg_controllen = control.size();
        cmsghdr *cm = CMSG_FIRSTHDR(&mh);
        cm->cmsg_level = SOL_SOCKET;
        cm->cmsg_type = SCM_RIGHTS;
        cm->cmsg_len = CMSG_LEN(static_cast<size_t>(fds) * sizeof(int));
        std::vector<int> list(static_cast<size_t>(fds), s.spare);
        memcpy(CMSG_DATA(cm), list.data(), list.size() * sizeof(int));
    }
    sendmsg(s.sender, &mh, MSG_DONTWAIT);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 256)
        return 0;
    Setup &s = setup();
    const int before = vt_test::open_descriptors();
    send_datagram(data + 1, size - 1, data[0] % 12);
    comm_msg marker{};
    marker.kind = kMarker;
    if (send_message(&s.ep, &marker, &s.ep.address) != 0)
        abort();
    dup2(s.null, STDERR_FILENO);
    bool received = true;
    for (;;) {
        comm_msg got{};
        if (recv_message(&s.ep, &got, nullptr) != 0) {
            received = false;
            break;
        }
        if (got.kind == COMM_MSG_DESCRIPTORS)
            for (int fd : got.descriptor)
                if (fd >= 0)
                    close(fd);
        if (got.kind == kMarker)
            break;
    }
    dup2(s.stderr_copy, STDERR_FILENO);
    if (!received)
        abort();
    if (vt_test::open_descriptors() != before)
        abort(); // a descriptor leaked
    return 0;
}
