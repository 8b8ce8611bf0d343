// The datagram message channel between two real processes (descriptors,
// acknowledgements, wake-up), the drop rules for hostile datagrams with
// nothing leaked, and the work queues.
#include <vtux/comm.h>

#include <vt_test/daemon_process.h>
#include <vt_test/descriptors.h>
#include <vt_test/poll.h>
#include <vt_test/temp_install.h>
#include <vt_test/thread_waits.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// The descriptor may share its file offset with another process's copy, so reading starts with a
// rewind. A read error ends the loop just as the end of the file does, and shows up as a shorter
// string in the caller's comparison.
std::string read_all(int fd)
{
    std::string out;
    char buf[256];
    lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<size_t>(n));
    return out;
}

// Sends raw bytes with the given descriptors from a fresh unbound socket.
bool send_raw(const sockaddr_un &to, const void *bytes, size_t length, const std::vector<int> &fds)
{
    int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    iovec iov{const_cast<void *>(bytes), length};
    msghdr mh{};
    mh.msg_name = const_cast<sockaddr_un *>(&to);
    mh.msg_namelen = sizeof to;
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    // CMSG_SPACE counts the padding after the data and sizes the buffer; CMSG_LEN below leaves it
    // out and is what the header must state. With no descriptors the buffer is not attached at
    // all.
    std::vector<char> control(CMSG_SPACE(fds.size() * sizeof(int)));
    if (!fds.empty()) {
        mh.msg_control = control.data();
        mh.msg_controllen = control.size();
        cmsghdr *cm = CMSG_FIRSTHDR(&mh);
        cm->cmsg_level = SOL_SOCKET;
        cm->cmsg_type = SCM_RIGHTS;
        cm->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
        memcpy(CMSG_DATA(cm), fds.data(), fds.size() * sizeof(int));
    }
    // A datagram goes out whole or not at all. The kernel keeps its own references to descriptors
    // in flight, so the caller may close its copies afterwards.
    bool ok = sendmsg(s, &mh, 0) == static_cast<ssize_t>(length);
    close(s);
    return ok;
}

// Gives each test an endpoint bound in a temporary directory. The directory is declared first
// because the path is built from it. TearDown also runs after a test that called comm_uninit
// itself, so comm_uninit has to bear a second call on the same endpoint.
class Channel : public ::testing::Test {
protected:
    vt_test::TempInstall dir;
    comm_endpoint ep{};
    std::string path = dir.path("channel");
    void SetUp() override { ASSERT_EQ(0, comm_init(&ep, path.c_str())); }
    void TearDown() override { comm_uninit(&ep); }
    // The caller owns the descriptor and closes it.
    int data_file(const std::string &name, const std::string &content)
    {
        dir.write_file(name, content);
        return open(dir.path(name).c_str(), O_RDONLY | O_CLOEXEC);
    }
};

TEST(ChannelAddress, PathLengthLimits)
{
    sockaddr_un a{};
    // On Linux sun_path holds 108 bytes including the final NUL, so 107 characters fit and 108 do
    // not.
    EXPECT_EQ(0, set_address(&a, std::string(107, 'p').c_str()));
    EXPECT_EQ(AF_UNIX, a.sun_family);
    EXPECT_EQ(-1, set_address(&a, std::string(108, 'p').c_str()));
    comm_endpoint ep{};
    // "/tmp/" is 5 characters and 103 more make 108, one too many, so comm_init has to pass on the
    // refusal of the address.
    EXPECT_EQ(-1, comm_init(&ep, ("/tmp/" + std::string(103, 'p')).c_str()));
}

TEST_F(Channel, AnExistingFileAtThePathIsReplaced)
{
    comm_endpoint second{};
    EXPECT_EQ(0, comm_init(&second, path.c_str()));
    comm_msg m{};
    m.kind = 9;
    m.data[0] = 1234;
    // The first endpoint sends to the path both were given. That the second one receives the
    // message shows that the name now leads to the new socket.
    ASSERT_EQ(0, send_message(&ep, &m, &second.address));
    comm_msg got{};
    ASSERT_EQ(0, recv_message(&second, &got, nullptr));
    EXPECT_EQ(1234u, got.data[0]);
    comm_uninit(&second);
}

// A child process sends two descriptors and waits for the acknowledgement;
// its exit status says whether the acknowledgement was right.
TEST_F(Channel, DescriptorsCrossProcessesAndAreAcknowledged)
{
    // Both files are opened before the fork, so the child inherits them under the same numbers.
    int a = data_file("a", "first file"), b = data_file("b", "second file");
    std::string child_path = dir.path("child");
    pid_t pid = fork();
    // The child leaves only through _exit: returning would run the fixture's clean-up and the rest
    // of the test program a second time. 10 means its endpoint failed, 11 the send, 12 the receipt
    // of the acknowledgement, 13 a wrong answer.
    if (pid == 0) {
        comm_endpoint mine{};
        if (comm_init(&mine, child_path.c_str()) != 0)
            _exit(10);
        comm_msg m{};
        m.kind = COMM_MSG_DESCRIPTORS;
        m.descriptor[0] = a;
        m.descriptor[1] = b;
        m.data[7] = 77;
        if (send_message(&mine, &m, &ep.address) != 0)
            _exit(11);
        comm_msg ack{};
        sockaddr_un from{};
        if (recv_message(&mine, &ack, &from) != 0)
            _exit(12);
        // The acknowledgement repeats the sender's own descriptor numbers and data, and comes from
        // the address the message was sent to.
        bool ok = ack.kind == COMM_MSG_ACK && ack.descriptor[0] == a && ack.descriptor[1] == b &&
                  ack.data[7] == 77 && strcmp(from.sun_path, ep.address.sun_path) == 0;
        // A user kind next: the receiver must not acknowledge it.
        m.kind = 3;
        m.descriptor[0] = m.descriptor[1] = -1;
        send_message(&mine, &m, &ep.address);
        // If kind 3 were acknowledged, that acknowledgement would arrive here ahead of the
        // parent's kind 5 and the child would exit with 13.
        comm_msg next{};
        recv_message(&mine, &next, nullptr);
        comm_uninit(&mine);
        _exit(ok && next.kind == 5 ? 0 : 13);
    }
    // With the parent's own copies closed, the contents read below can only come through the
    // descriptors that were received.
    close(a);
    close(b);
    comm_msg got{};
    sockaddr_un from{};
    // The test sends no acknowledgement itself; the one the child waits for has to come from
    // within this call.
    ASSERT_EQ(0, recv_message(&ep, &got, &from));
    EXPECT_EQ(COMM_MSG_DESCRIPTORS, got.kind);
    EXPECT_EQ(child_path, from.sun_path);
    ASSERT_GE(got.descriptor[0], 0);
    ASSERT_GE(got.descriptor[1], 0);
    EXPECT_EQ("first file", read_all(got.descriptor[0]));
    EXPECT_EQ("second file", read_all(got.descriptor[1]));
    // Received descriptors belong to the receiver, which has to close them.
    close(got.descriptor[0]);
    close(got.descriptor[1]);
    ASSERT_EQ(0, recv_message(&ep, &got, &from));
    EXPECT_EQ(3, got.kind);
    EXPECT_EQ(-1, got.descriptor[0]);
    EXPECT_EQ(-1, got.descriptor[1]);
    comm_msg reply{};
    reply.kind = 5;
    send_message(&ep, &reply, &from);
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_EQ(0, WEXITSTATUS(status));
}

TEST_F(Channel, UninitWakesAWaitingReceiver)
{
    comm_msg got{};
    // Start values that no expected outcome uses: -1 and -2 show that the receiver really wrote
    // the kind and the result, and a thread id of 0 means it has not started.
    got.kind = -1;
    std::atomic<int> rc{-2};
    std::atomic<pid_t> tid{0};
    std::thread receiver([&] {
        tid = vt_test::thread_id();
        rc = recv_message(&ep, &got, nullptr);
    });
    // Uninit once the receiver waits inside the kernel.
    EXPECT_TRUE(vt_test::poll_until([&] { return tid != 0; }));
    // Without this wait comm_uninit could run before the receiver blocks, and the wake-up of a
    // sleeping thread would go untested.
    EXPECT_TRUE(vt_test::poll_until_blocked(
        getpid(), tid, [](const vt_test::blocked_call &call) { return call.number == SYS_recvmsg; }));
    comm_uninit(&ep);
    // The message is a plain struct written by the other thread, so it may be read only after the
    // join.
    receiver.join();
    EXPECT_EQ(0, rc.load());
    EXPECT_EQ(COMM_MSG_WAKE, got.kind);
    EXPECT_NE(0, access(path.c_str(), F_OK)) << "the path is removed";
}

TEST_F(Channel, HostileDatagramsAreDroppedWithNothingLeaked)
{
    // Counted before the data file is opened; that descriptor is closed again before the second
    // count.
    int before = vt_test::open_descriptors();
    int f = data_file("f", "x");
    struct Case {
        const char *what;
        size_t length;
        int32_t kind;
        int fds;
    } const cases[] = {
        {"short", 10, 0, 2},
        {"long", sizeof(comm_msg) + 4, 0, 1},
        {"descriptors on another kind", sizeof(comm_msg), 3, 2},
        {"too many descriptors for the control buffer", sizeof(comm_msg), 0, 20},
    };
    std::vector<char> bytes(sizeof(comm_msg) + 4, 0);
    // All four bad datagrams are queued before anything is received, so the single recv_message
    // below has to pass over them and return the fifth. They carry 2 + 1 + 2 + 20 descriptors, and
    // one left open would raise the final count.
    for (const Case &c : cases) {
        // The kind goes into the first four bytes, where the test takes comm_msg to hold it.
        memcpy(bytes.data(), &c.kind, sizeof c.kind);
        ASSERT_TRUE(send_raw(ep.address, bytes.data(), c.length, std::vector<int>(static_cast<size_t>(c.fds), f)))
            << c.what;
    }
    // Extra descriptors on a kind-0 message: two arrive, the rest are closed.
    int32_t zero = 0;
    memcpy(bytes.data(), &zero, sizeof zero);
    ASSERT_TRUE(send_raw(ep.address, bytes.data(), sizeof(comm_msg), {f, f, f, f}));
    comm_msg got{};
    // The sending socket has no address, so there is nowhere to send an acknowledgement, and the
    // receive must succeed all the same.
    ASSERT_EQ(0, recv_message(&ep, &got, nullptr));
    EXPECT_EQ(COMM_MSG_DESCRIPTORS, got.kind);
    ASSERT_GE(got.descriptor[0], 0);
    ASSERT_GE(got.descriptor[1], 0);
    close(got.descriptor[0]);
    close(got.descriptor[1]);
    close(f);
    EXPECT_EQ(before, vt_test::open_descriptors());
}

// A sender that the channel does not admit (here: the user nobody).
TEST(ChannelPeers, ForeignSenderIsDroppedAndItsDescriptorsClosed)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to send as another user";
    char tmpl[] = "/tmp/vt-comm-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    // mkdtemp makes the directory for its owner only; the other user must be able to pass through
    // it to reach the socket.
    chmod(tmpl, 0755);
    std::string path = std::string(tmpl) + "/channel";
    comm_endpoint ep{};
    ASSERT_EQ(0, comm_init(&ep, path.c_str()));
    // Counted after comm_init, because the endpoint is still open at the second count.
    int before = vt_test::open_descriptors();
    ASSERT_EQ(0, vt_test::in_child([&] {
        // The group goes first, since a process that has given up root can no longer change it.
        // The codes 20 to 22 tell which step failed.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            return 20;
        int fds[2];
        if (pipe(fds) != 0)
            return 21;
        comm_msg m{};
        m.kind = COMM_MSG_DESCRIPTORS;
        return send_raw(ep.address, &m, sizeof m, {fds[0], fds[1]}) ? 0 : 22;
    }));
    comm_msg own{};
    own.kind = 6;
    // The endpoint sends to itself as an admitted user. This message waits behind the foreign one
    // and gives the receive something to return instead of blocking.
    ASSERT_EQ(0, send_message(&ep, &own, &ep.address));
    testing::internal::CaptureStderr();
    comm_msg got{};
    ASSERT_EQ(0, recv_message(&ep, &got, nullptr));
    std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_EQ(6, got.kind) << "the foreign datagram never arrives";
    EXPECT_NE(std::string::npos, logged.find("user 65534")) << logged;
    EXPECT_EQ(before, vt_test::open_descriptors());
    // The socket's file has to go first, as rmdir removes only an empty directory.
    comm_uninit(&ep);
    rmdir(tmpl);
}

TEST(ChannelQueues, ItemsByKind)
{
    vt_test::TempInstall dir;
    comm_queues q{};
    ASSERT_EQ(0, synclist_init(&q.list[0]));
    ASSERT_EQ(0, synclist_init(&q.list[1]));
    EXPECT_EQ(0, messages_added(&q, 0));
    dir.write_file("file", "12345");
    dir.write_file("static", "1");
    dir.write_file("mail", "12");
    std::string file = dir.path("file"), kept = dir.path("static"), mail = dir.path("mail");
    // A missing file, an empty buffer and a direction other than 0 or 1 are refused and must leave
    // nothing queued: the first item taken out below is the first good file.
    EXPECT_EQ(-1, send_file(&q, 0, dir.path("missing").c_str()));
    EXPECT_EQ(-1, send_buffer(&q, 0, "x", 0));
    EXPECT_EQ(-1, send_eos(&q, 2));
    ASSERT_EQ(0, send_file(&q, 0, file.c_str()));
    ASSERT_EQ(0, send_static_file(&q, 0, kept.c_str()));
    ASSERT_EQ(0, send_mail(&q, 0, mail.c_str()));
    char buffer[] = "abc";
    ASSERT_EQ(0, send_buffer(&q, 0, buffer, 3));
    // The item must hold its own copy, so "abc" is still expected after this change.
    buffer[0] = 'X';
    char scan_path[] = "/scan/me";
    ASSERT_EQ(0, scan_msg(&q, 0, scan_path));
    void *owned = strdup("given");
    ASSERT_EQ(0, comm_hand_over_buffer(&q.list[0], owned, 5));
    EXPECT_EQ(0, messages_added(&q, 1));
    ASSERT_EQ(0, send_eos(&q, 1));
    EXPECT_NE(0, messages_added(&q, 1));

    // Static because the callback is a plain function pointer and its lambda can capture nothing;
    // cleared so that a repeated run starts empty.
    static std::vector<std::string> released;
    released.clear();
    struct Expect {
        int32_t kind;
        uint32_t length;
        bool fd;
        std::string data;
    } const expected[] = {{COMM_ITEM_FILE, 5, true, file},       {COMM_ITEM_STATIC_FILE, 1, true, kept},
                          {COMM_ITEM_MAIL, 2, true, mail},       {COMM_ITEM_BUFFER, 3, false, "abc"},
                          {COMM_ITEM_SCAN, 0, false, "/scan/me"}, {COMM_ITEM_BUFFER, 5, false, "given"}};
    for (const Expect &e : expected) {
        synclist *link = synclist_remove_head(&q.list[0]);
        ASSERT_NE(nullptr, link);
        comm_item *item = COMM_ITEM_OF(link);
        EXPECT_EQ(e.kind, item->kind);
        EXPECT_EQ(e.length, item->length);
        EXPECT_EQ(e.fd, item->fd >= 0);
        EXPECT_EQ(1, item->one);
        // Buffer data is read by its length, as it need not end in a NUL.
        EXPECT_EQ(e.data, std::string(static_cast<char *>(item->data), e.kind == COMM_ITEM_BUFFER ? e.length
                                                                                               : e.data.size()));
        // Only the scan item's path may reach the callback, which the check of the released paths
        // confirms.
        free_msg_data(item, [](char *p) { released.push_back(p); });
    }
    EXPECT_NE(0, access(file.c_str(), F_OK)) << "a file item deletes its file";
    EXPECT_EQ(0, access(kept.c_str(), F_OK)) << "a static file stays";
    EXPECT_NE(0, access(mail.c_str(), F_OK)) << "a mail item deletes its file";
    EXPECT_EQ(std::vector<std::string>{"/scan/me"}, released);
    free_msg_data(COMM_ITEM_OF(synclist_remove_head(&q.list[1])), nullptr);
    free_msg_data(nullptr, nullptr);
    synclist_uninit(&q.list[0]);
    synclist_uninit(&q.list[1]);
}

TEST(ChannelQueues, ArmedFlags)
{
    comm_queues q{};
    struct Step {
        int direction, how;
        uint32_t armed0, armed1;
    } const steps[] = {{0, 1, 1, 0}, {1, 1, 1, 1}, {0, 0, 0, 1}, {1, 2, 1, 0}, {0, 7, 1, 0}, {0, 2, 0, 1}};
    // The steps share one state, so each row builds on the one before. 1 arms the given direction,
    // 0 disarms it, and 2 disarms it and arms the other: direction 1 with 2 turns (0, 1) into (1,
    // 0).
    for (const Step &s : steps) {
        EXPECT_EQ(0, rearm(&q, s.direction, s.how));
        EXPECT_EQ(s.armed0, q.armed[0]);
        EXPECT_EQ(s.armed1, q.armed[1]);
    }
}

} // namespace
