// A scripted SMTP server for tests: listens on 127.0.0.1 (a free port, or
// a fixed one such as 25 inside a private network namespace),
// serves one connection after another on its own thread, answers each
// command with a reply from its script and records what it received.
//
// Replies are given as the raw reply text without the final CR LF; a
// multi-line reply joins its lines with "\r\n" ("250-one\r\n250 two").
// Verbs of the script: "GREETING", "HELO", "EHLO", "MAIL", "RCPT", "DATA",
// "RSET", "NOOP", "QUIT", "." (the reply after the message's terminator)
// and "*" (any other command). Several replies for one verb are used in
// turn; the last one repeats.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vt_test {

class SmtpServer {
public:
    // Port 0: a free port.
    explicit SmtpServer(uint16_t port = 0);
    ~SmtpServer();
    SmtpServer(const SmtpServer &) = delete;
    SmtpServer &operator=(const SmtpServer &) = delete;

    uint16_t port() const { return port_; }
    // "127.0.0.1:<port>"
    std::string address() const;

    void set_reply(const std::string &verb, const std::string &reply);
    void set_replies(const std::string &verb, const std::vector<std::string> &replies);
    // Instead of replying to this verb, close the connection.
    void close_on(const std::string &verb);
    // Never reply to this verb; the connection stays open.
    void silent_on(const std::string &verb);
    // Reply to this verb only after `delay` (not scaled: a time the client
    // must be willing to wait); the connection stays open meanwhile.
    void delay_on(const std::string &verb, std::chrono::milliseconds delay);
    // Ends the silences: the connection being served is closed, and every
    // later one is answered (a hung relay that comes back).
    void speak_again();
    // Close the connection once this many bytes of a message have arrived.
    void close_in_data(size_t bytes);
    // Instead of replying to this verb, send `pattern` again and again until
    // the client goes: an endless line ("x") or an endless reply ("250-x\r\n").
    void flood_on(const std::string &verb, const std::string &pattern);
    // Send the reply to this verb one byte at a time, `interval` apart (not
    // scaled: a pace the client must not wait out for ever).
    void drip_on(const std::string &verb, std::chrono::milliseconds interval);

    // Command lines received (without CR LF), over all connections.
    std::vector<std::string> commands() const;
    // Message bodies as received between DATA and the terminator line,
    // still dot-stuffed, with their line ends.
    std::vector<std::string> messages() const;
    // The envelope recipients of each message of messages(), in its order:
    // the addresses of the RCPT commands the server accepted since the
    // transaction's MAIL (as given between "<" and ">").
    std::vector<std::vector<std::string>> envelopes() const;
    int connections() const;
    // Polls until `count` commands were received; false after the deadline
    // (of a quiet machine, scaled by the tests' time factor).
    bool wait_for_commands(size_t count, int timeout_ms = 10000) const;

private:
    void run();
    // One client's dialogue; with greeting_withheld, the greeting is held
    // until the server speaks again, which closes the connection.
    void serve(int fd, bool greeting_withheld);
    std::string next_reply(const std::string &verb);
    // Floods the client with the verb's pattern; false when the verb has none.
    bool flood(int fd, const std::string &verb);
    // Empties the release pipe.
    void drain_release();
    // Waits out the verb's delay; false when the server is stopping.
    bool wait_delay(const std::string &verb);
    // Sends a reply line to the verb, dripped where drip_on asks it; false
    // when the client went or the server is stopping.
    bool send_reply(int fd, const std::string &verb, const std::string &text);
    // Waits without reading; false when the server is stopping.
    bool pause(std::chrono::milliseconds time);

    int listen_fd_ = -1;
    int stop_pipe_[2] = {-1, -1};
    int release_pipe_[2] = {-1, -1}; // a byte: speak_again was asked for
    uint16_t port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::map<std::string, std::vector<std::string>> script_;
    std::map<std::string, size_t> used_;
    std::vector<std::string> close_on_;
    std::vector<std::string> silent_on_;
    std::map<std::string, std::chrono::milliseconds> delay_on_;
    std::map<std::string, std::string> flood_on_;
    std::map<std::string, std::chrono::milliseconds> drip_on_;
    size_t close_in_data_ = 0;
    std::vector<std::string> commands_;
    std::vector<std::string> messages_;
    std::vector<std::vector<std::string>> envelopes_;
    int connections_ = 0;
};

} // namespace vt_test
