/*
 * Moves the calling thread into a new network namespace and brings up its loopback interface,
 * which starts down; on failure `why` names the step and the errno text.
 */
#include <vt_test/netns.h>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vt_test {

bool enter_private_network(std::string &why)
{
    // Threads already running stay in the old namespace; ones this thread starts later inherit the
    // new one.
    if (unshare(CLONE_NEWNET) != 0) {
        why = std::string("cannot make a private network namespace: ") + strerror(errno);
        return false;
    }
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    strcpy(request.ifr_name, "lo");
    bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (up) {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
        up = ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    // Saved before close(), which may overwrite errno.
    int error = errno;
    if (fd >= 0)
        close(fd);
    if (!up) {
        why = std::string("cannot bring the loopback interface up: ") + strerror(error);
        return false;
    }
    return true;
}

} // namespace vt_test
