// Datagram message channel. The socket side sends and receives 44-byte
// messages over one unix datagram socket; the queue side keeps work items
// on two locked lists. The channel has no thread of its own.
//
// What the receive path never does: hand on a datagram whose sender the
// kernel's credentials do not admit, one that is not exactly one message
// long, or one whose control data was cut; and it never leaves a descriptor
// open that it does not hand to the caller (descriptors beyond the two of a
// kind-0 message, and any on another kind, are closed).
#include <vtux/comm.h>

#include "core/base/ownership.h"
#include "core/ipc_server/peer.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

static_assert(sizeof(comm_msg) == COMM_MSG_SIZE, "a message is eleven 32-bit words");

namespace {

// Descriptors taken from one datagram; more than two are closed, but room is
// made for some, so that a few extra ones are seen (and closed) rather than
// making the kernel cut the control data.
constexpr int kMaxReceivedFds = 8;

void close_retrying(int fd)
{
    while (close(fd) != 0 && errno == EINTR) {
    }
}

void close_all(const std::vector<int> &fds)
{
    for (int fd : fds)
        close_retrying(fd);
}

bool valid_direction(const comm_queues *q, int direction)
{
    return q != nullptr && (direction == 0 || direction == 1);
}

// The fd starts at -1 because the 0 left by calloc would be a valid descriptor, which
// free_msg_data would close for a file kind. The node links to itself until a list takes it.
comm_item *new_item(int32_t kind)
{
    auto *item = static_cast<comm_item *>(calloc(1, sizeof(comm_item)));
    if (item == nullptr)
        return nullptr;
    item->kind = kind;
    item->fd = -1;
    item->one = 1;
    item->node.prev = item->node.next = &item->node;
    return item;
}

// Builds a file item whose parts stay with local owners until it is complete, so an early return
// releases whatever was acquired. The kind also decides what happens to the file later:
// free_msg_data deletes it for the file and mail kinds and leaves it in place for the static kind.
int queue_file(comm_queues *q, int direction, const char *path, int32_t kind)
{
    if (!valid_direction(q, direction) || path == nullptr)
        return -1;
    struct stat st {};
    if (stat(path, &st) != 0)
        return -1;
    vt::malloc_ptr<comm_item> item(new_item(kind));
    vt::malloc_ptr<char> copy(strdup(path));
    vt::unique_fd fd(item != nullptr && copy != nullptr ? open(path, O_RDONLY | O_CLOEXEC) : -1);
    if (!fd)
        return -1;
    item->data = copy.release();
    item->length = static_cast<uint32_t>(st.st_size);
    item->fd = fd.release();
    synclist_add_tail(&q->list[direction], &item.release()->node);
    return 0;
}

// The parts of one received datagram's control data.
struct Control {
    std::vector<int> fds;
    bool has_credentials = false;
    ucred credentials{};
};

// Collects all descriptors found, not just two, because the kernel has already opened them in this
// process and recv_message must know them to close them.
Control read_control(msghdr *mh)
{
    Control c;
    for (cmsghdr *cm = CMSG_FIRSTHDR(mh); cm != nullptr; cm = CMSG_NXTHDR(mh, cm)) {
        // Without the length test, the subtraction below would wrap to a huge size for a header
        // shorter than CMSG_LEN(0).
        if (cm->cmsg_level != SOL_SOCKET || cm->cmsg_len < CMSG_LEN(0))
            continue;
        size_t bytes = cm->cmsg_len - CMSG_LEN(0);
        if (cm->cmsg_type == SCM_RIGHTS) {
            for (size_t i = 0; i + sizeof(int) <= bytes; i += sizeof(int)) {
                int fd;
                memcpy(&fd, CMSG_DATA(cm) + i, sizeof fd);
                c.fds.push_back(fd);
            }
        } else if (cm->cmsg_type == SCM_CREDENTIALS && bytes >= sizeof(ucred)) {
            memcpy(&c.credentials, CMSG_DATA(cm), sizeof(ucred));
            c.has_credentials = true;
        }
    }
    return c;
}

const vt_peer::Policy &peer_policy()
{
    static const vt_peer::Policy policy = vt_peer::default_policy();
    return policy;
}

} // namespace

extern "C" {

// The path must leave room for its NUL: with Linux's 108-byte sun_path, 107 characters fit and 108
// are refused. A refusal leaves address unchanged.
int set_address(struct sockaddr_un *address, const char *path)
{
    if (address == nullptr || path == nullptr)
        return -1;
    size_t n = strlen(path);
    if (n >= sizeof address->sun_path)
        return -1;
    memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    memcpy(address->sun_path, path, n + 1);
    return 0;
}

int comm_init(comm_endpoint *endpoint, const char *path)
{
    if (endpoint == nullptr || path == nullptr)
        return -1;
    // Set before the steps that can fail, so comm_uninit after a failed init does nothing.
    endpoint->fd = -1;
    unlink(path);
    if (set_address(&endpoint->address, path) != 0)
        return -1;
    vt::unique_fd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd)
        return -1;
    int on = 1;
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Every datagram then carries its sender's credentials.
    if (setsockopt(fd.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0)
        return -1;
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + strlen(path));
    if (bind(fd.get(), reinterpret_cast<sockaddr *>(&endpoint->address), length) != 0)
        return -1;
    // Access is decided per datagram from the sender's credentials.
    chmod(path, 0666);
    endpoint->fd = fd.release();
    return 0;
}

int comm_uninit(comm_endpoint *endpoint)
{
    if (endpoint == nullptr || endpoint->fd < 0)
        return 0;
    // Closing a descriptor does not wake a thread already blocked in recvmsg on it, so a message
    // to the endpoint's own address is sent first. It has to go before the close and the unlink,
    // which take away the socket and the path it needs.
    comm_msg wake{};
    wake.kind = COMM_MSG_WAKE;
    send_message(endpoint, &wake, &endpoint->address);
    close_retrying(endpoint->fd);
    endpoint->fd = -1;
    unlink(endpoint->address.sun_path);
    return 0;
}

// Only a message of kind COMM_MSG_DESCRIPTORS carries descriptors, as SCM_RIGHTS data beside the
// body. The kernel duplicates them for the receiver and nothing is closed here, so the sender
// still owns its own.
int send_message(comm_endpoint *endpoint, comm_msg *message, struct sockaddr_un *destination)
{
    if (endpoint == nullptr || message == nullptr || destination == nullptr)
        return -1;
    iovec iov{message, sizeof *message};
    msghdr mh{};
    mh.msg_name = destination;
    mh.msg_namelen = sizeof *destination;
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
    if (message->kind == COMM_MSG_DESCRIPTORS) {
        int fds[2];
        int n = 0;
        // Negative slots are skipped and the rest packed, so {-1, 7} sends one descriptor, which
        // the receiver finds in slot 0. If none is left, no control data is attached.
        for (int fd : message->descriptor)
            if (fd >= 0)
                fds[n++] = fd;
        if (n > 0) {
            mh.msg_control = control;
            mh.msg_controllen = CMSG_SPACE(n * sizeof(int));
            cmsghdr *cm = CMSG_FIRSTHDR(&mh);
            cm->cmsg_level = SOL_SOCKET;
            cm->cmsg_type = SCM_RIGHTS;
            cm->cmsg_len = CMSG_LEN(n * sizeof(int));
            memcpy(CMSG_DATA(cm), fds, n * sizeof(int));
        }
    }
    ssize_t sent;
    do {
        sent = sendmsg(endpoint->fd, &mh, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(sizeof *message) ? 0 : -1;
}

// Refused datagrams are logged and skipped inside the loop, so -1 means a null argument or a
// socket error. On success the caller owns the descriptors placed in message->descriptor and has
// to close them.
int recv_message(comm_endpoint *endpoint, comm_msg *message, struct sockaddr_un *sender)
{
    if (endpoint == nullptr || message == nullptr)
        return -1;
    for (;;) {
        memset(message, 0, sizeof *message);
        sockaddr_un from{};
        iovec iov{message, sizeof *message};
        // Room for the credentials and eight descriptors, 32 + 48 bytes on 64-bit Linux. A ninth
        // descriptor makes the kernel set MSG_CTRUNC, and the datagram is refused.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(kMaxReceivedFds * sizeof(int))];
        msghdr mh{};
        mh.msg_name = &from;
        mh.msg_namelen = sizeof from;
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = control;
        mh.msg_controllen = sizeof control;
        ssize_t n = recvmsg(endpoint->fd, &mh, MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        Control c = read_control(&mh);
        // The order matters: the sender is checked first, and message->kind is read only once the
        // size is known to be exact. A datagram that is too long still gives n == 44, so MSG_TRUNC
        // is tested beside the length.
        const char *refusal = nullptr;
        if (!c.has_credentials)
            refusal = "without credentials";
        else if (!vt_peer::admitted(peer_policy(), c.credentials.uid, c.credentials.gid))
            refusal = "of a user who is not admitted";
        else if ((mh.msg_flags & (MSG_CTRUNC | MSG_TRUNC)) != 0 || n != static_cast<ssize_t>(sizeof *message))
            refusal = "of the wrong size";
        else if (message->kind != COMM_MSG_DESCRIPTORS && !c.fds.empty())
            refusal = "carrying descriptors in a message of another kind";
        if (refusal != nullptr) {
            close_all(c.fds);
            fprintf(stderr, "%s: dropped a datagram %s (user %u, process %d)\n", endpoint->address.sun_path,
                    refusal, static_cast<unsigned>(c.credentials.uid), static_cast<int>(c.credentials.pid));
            continue;
        }
        if (message->kind == COMM_MSG_DESCRIPTORS) {
            // Copied before the descriptor slots are overwritten, so the ack returns the sender's
            // own values. Its changed kind keeps send_message from attaching descriptors. A failed
            // ack is ignored and the message is still delivered.
            comm_msg ack = *message;
            ack.kind = COMM_MSG_ACK;
            // An unbound sender has no address to answer; its message still counts.
            if (mh.msg_namelen > offsetof(sockaddr_un, sun_path))
                send_message(endpoint, &ack, &from);
            // The numbers in the body mean something only in the sending process, so the received
            // ones replace them, with -1 for a missing one: a single descriptor 9 gives {9, -1}.
            for (int i = 0; i < 2; i++)
                message->descriptor[i] = i < static_cast<int>(c.fds.size()) ? c.fds[i] : -1;
            if (c.fds.size() > 2)
                close_all(std::vector<int>(c.fds.begin() + 2, c.fds.end()));
        }
        if (sender != nullptr)
            *sender = from;
        return 0;
    }
}

// On success the item owns data, which must come from malloc because free_msg_data passes it to
// free. On -1 the caller still owns it, which is why send_buffer frees its copy then.
int comm_hand_over_buffer(synclist *list, void *data, int length)
{
    if (list == nullptr || length <= 0)
        return -1;
    comm_item *item = new_item(COMM_ITEM_BUFFER);
    if (item == nullptr)
        return -1;
    item->data = data;
    item->length = static_cast<uint32_t>(length);
    synclist_add_tail(list, &item->node);
    return 0;
}

int send_buffer(comm_queues *queues, int direction, const void *data, int length)
{
    if (!valid_direction(queues, direction) || data == nullptr || length <= 0)
        return -1;
    void *copy = malloc(static_cast<size_t>(length));
    if (copy == nullptr)
        return -1;
    memcpy(copy, data, static_cast<size_t>(length));
    if (comm_hand_over_buffer(&queues->list[direction], copy, length) != 0) {
        free(copy);
        return -1;
    }
    return 0;
}

int send_file(comm_queues *queues, int direction, const char *path)
{
    return queue_file(queues, direction, path, COMM_ITEM_FILE);
}

int send_static_file(comm_queues *queues, int direction, const char *path)
{
    return queue_file(queues, direction, path, COMM_ITEM_STATIC_FILE);
}

int send_mail(comm_queues *queues, int direction, const char *path)
{
    return queue_file(queues, direction, path, COMM_ITEM_MAIL);
}

int send_eos(comm_queues *queues, int direction)
{
    if (!valid_direction(queues, direction))
        return -1;
    comm_item *item = new_item(COMM_ITEM_EOS);
    if (item == nullptr)
        return -1;
    synclist_add_tail(&queues->list[direction], &item->node);
    return 0;
}

// Queues the pointer itself, not a copy, so the string must stay valid until free_msg_data hands
// it to the release function.
int scan_msg(comm_queues *queues, int direction, char *path)
{
    if (!valid_direction(queues, direction))
        return -1;
    comm_item *item = new_item(COMM_ITEM_SCAN);
    if (item == nullptr)
        return -1;
    item->data = path;
    synclist_add_tail(&queues->list[direction], &item->node);
    return 0;
}

// Does not unlink the node, so the item must already be off its list. The kind decides who owns
// data: buffers and file paths are freed here, while a scan path goes to release, or is left alone
// when release is null.
void free_msg_data(comm_item *item, comm_release_fn release)
{
    if (item == nullptr)
        return;
    switch (item->kind) {
    case COMM_ITEM_BUFFER:
        free(item->data);
        break;
    case COMM_ITEM_FILE:
    case COMM_ITEM_MAIL:
    case COMM_ITEM_STATIC_FILE:
        if (item->fd >= 0)
            close_retrying(item->fd);
        if (item->kind != COMM_ITEM_STATIC_FILE && item->data != nullptr)
            unlink(static_cast<char *>(item->data));
        free(item->data);
        break;
    case COMM_ITEM_SCAN:
        if (release != nullptr)
            release(static_cast<char *>(item->data));
        break;
    default:
        break;
    }
    free(item);
}

// A how of 0 clears the flag of direction, 1 sets it, and 2 clears it and sets the other one, so
// direction 0 gives armed[0] = 0 and armed[1] = 1. Other values and bad arguments change nothing
// and still return 0.
int rearm(comm_queues *queues, int direction, int how)
{
    if (!valid_direction(queues, direction))
        return 0;
    switch (how) {
    case 0:
        queues->armed[direction] = 0;
        break;
    case 1:
        queues->armed[direction] = 1;
        break;
    case 2:
        queues->armed[direction] = 0;
        queues->armed[!direction] = 1;
        break;
    default:
        break;
    }
    return 0;
}

// Gives 0 for bad arguments as well as for an empty list. The answer can be out of date at once if
// another thread uses the list.
int messages_added(comm_queues *queues, int direction)
{
    return valid_direction(queues, direction) && !synclist_is_empty(&queues->list[direction]);
}

} // extern "C"
