// A local-IPC client that sends requests and never reads a byte of the
// answers: a client that hangs, or was stopped, with its requests in flight.
// Its thread sends one request after another on one connection until the
// daemon stops taking them (its answers fill the socket) or drops the
// connection, so that a test can show that such a peer holds up nobody else.
//
//   vt_test::DeafPeer deaf(inst.sockdir() + "/vtlogd", payload);
//   ASSERT_TRUE(poll_until([&] { return deaf.stalled() || deaf.dropped(); }));
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vt_test {

class DeafPeer {
public:
    // Connects to the socket at `path` and starts sending `payload` as the
    // body of request after request. ok() tells whether it connected.
    DeafPeer(const std::string &path, std::vector<uint8_t> payload);
    ~DeafPeer();
    DeafPeer(const DeafPeer &) = delete;
    DeafPeer &operator=(const DeafPeer &) = delete;

    bool ok() const { return fd_ >= 0; }
    // Requests sent whole so far.
    int sent() const { return sent_.load(); }
    // The daemon closed the connection (or shut it down).
    bool dropped() const;
    // Some of an answer waits unread in its socket: the daemon has begun
    // answering it.
    bool answered() const;
    // The daemon has taken no request from it for a while (about 200 ms of
    // a quiet machine) with more sent, or dropped it: it is as deaf as it
    // can be made.
    bool stalled() const { return stalled_.load() || dropped(); }

private:
    void run();

    int fd_ = -1;
    int stop_fds_[2] = {-1, -1};
    std::vector<uint8_t> payload_;
    std::atomic<int> sent_{0};
    std::atomic<bool> dropped_{false};
    std::atomic<bool> stalled_{false};
    std::thread thread_;
};

// A number of deaf peers kept beside a daemon: a thread of its own replaces
// at once each one the daemon dropped, so that the count holds all along.
class DeafCrowd {
public:
    // Peers of the socket at `path` that send `payload` (none until set).
    DeafCrowd(std::string path, std::vector<uint8_t> payload);
    ~DeafCrowd();
    DeafCrowd(const DeafCrowd &) = delete;
    DeafCrowd &operator=(const DeafCrowd &) = delete;

    // Keeps `count` peers from now on (the ones beyond it go at once).
    void set(size_t count);
    // Peers dropped by the daemon and replaced so far.
    long replaced() const { return replaced_; }

private:
    void keep();

    std::string path_;
    std::vector<uint8_t> payload_;
    std::mutex mutex_;
    size_t count_ = 0;
    std::vector<std::unique_ptr<DeafPeer>> peers_;
    std::atomic<bool> stop_{false};
    std::atomic<long> replaced_{0};
    std::thread keeper_;
};

} // namespace vt_test
