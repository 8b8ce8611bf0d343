// A tap on the local-IPC traffic between clients and a daemon: it listens
// on a socket of its own, connects each client that comes to the daemon's
// socket and passes the bytes on unchanged both ways, counting the messages
// of each connection. What it tells: how many requests a client had on
// their way at once (sent, their replies not yet passed back), which is 1
// for a client that waits for each reply before it sends the next request.
//
//   vt_test::LipcTap tap(inst.path("tap/vtregd"), inst.sockdir() + "/vtregd");
//   ... run the client with VTSOCKPATH=<inst>/tap ...
//   EXPECT_GT(tap.most_in_flight(), 1);
#pragma once

#include <atomic>
#include <string>
#include <thread>

namespace vt_test {

class LipcTap {
public:
    // Starts listening on `listen_path`; clients are passed on to
    // `daemon_path`. ok() tells whether the socket is there.
    LipcTap(const std::string &listen_path, const std::string &daemon_path);
    ~LipcTap();
    LipcTap(const LipcTap &) = delete;
    LipcTap &operator=(const LipcTap &) = delete;

    bool ok() const { return listen_fd_ >= 0; }
    // Requests passed to the daemon so far, on all connections.
    int requests() const { return requests_.load(); }
    // The most requests one connection had on their way at one time.
    int most_in_flight() const { return most_in_flight_.load(); }

private:
    void run();

    std::string daemon_path_;
    int listen_fd_ = -1;
    int stop_fds_[2] = {-1, -1};
    std::atomic<int> requests_{0};
    std::atomic<int> most_in_flight_{0};
    std::thread thread_;
};

} // namespace vt_test
