/*
 * Plays a scripted SMTP relay on the loopback address. The constructor binds the socket and starts
 * a thread in run(), which accepts one client at a time and hands it to serve(); further clients
 * wait in the listen backlog. The test's thread edits the script and reads the records while the
 * server's thread uses both, so each side takes mutex_ and lets go of it before sending or
 * pausing. Two pipes reach the server's thread in its polls: the stop pipe ends the thread, the
 * release pipe ends the connection being served.
 */
#include <vt_test/smtp_server.h>
#include <vt_test/time_factor.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <stdexcept>

namespace vt_test {

namespace {

// Goes on after a partial send until all is out. MSG_NOSIGNAL turns a vanished client into an
// error return; without it SIGPIPE could end the whole test process.
bool send_all(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

// Cuts at the first space or colon and upper-cases, so "mail FROM: <a@b>" gives "MAIL". The
// setters store verbs as given, so scripts must use upper case to match.
std::string verb_of(const std::string &line)
{
    std::string verb;
    for (char c : line) {
        if (c == ' ' || c == ':')
            break;
        verb.push_back(static_cast<char>(toupper(static_cast<unsigned char>(c))));
    }
    return verb;
}

} // namespace

SmtpServer::SmtpServer(uint16_t port)
{
    script_ = {{"GREETING", {"220 localhost scripted"}},
               {"HELO", {"250 localhost"}},
               {"EHLO", {"250 localhost"}},
               {"MAIL", {"250 sender ok"}},
               {"RCPT", {"250 recipient ok"}},
               {"DATA", {"354 go ahead"}},
               {".", {"250 queued"}},
               {"RSET", {"250 reset"}},
               {"NOOP", {"250 ok"}},
               {"QUIT", {"221 bye"}},
               {"*", {"500 unknown command"}}};
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    socklen_t len = sizeof a;
    int on = 1;
    // Lets a fixed port be bound again while connections of an earlier server still linger in
    // TIME_WAIT.
    if (listen_fd_ >= 0)
        setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // The order matters: getsockname after bind writes the port the system chose back into `a`,
    // from which port_ is set. The release pipe is non-blocking because drain_release() reads
    // until it is empty.
    if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        listen(listen_fd_, 8) != 0 || getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0 ||
        pipe2(stop_pipe_, O_CLOEXEC) != 0 || pipe2(release_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
        // A throwing constructor runs no destructor, so the descriptors are closed by hand. The
        // release pipe is not in the list: it is created last, so when this branch runs it was not
        // opened.
        for (int fd : {listen_fd_, stop_pipe_[0], stop_pipe_[1]})
            if (fd >= 0)
                close(fd);
        throw std::runtime_error("SmtpServer: cannot listen on 127.0.0.1");
    }
    port_ = ntohs(a.sin_port);
    // Started last, since run() uses the descriptors at once.
    thread_ = std::thread([this] { run(); });
}

// The stop byte is never read, so the pipe stays readable and every later poll on it returns at
// once, however deep in a dialogue the thread is. The other descriptors are closed after the join
// because the thread may still be using them.
SmtpServer::~SmtpServer()
{
    char b = 1;
    if (write(stop_pipe_[1], &b, 1) != 1) {
        // The thread still ends: closing the pipe wakes its poll.
    }
    close(stop_pipe_[1]);
    thread_.join();
    close(stop_pipe_[0]);
    close(release_pipe_[0]);
    close(release_pipe_[1]);
    close(listen_fd_);
}

std::string SmtpServer::address() const
{
    return "127.0.0.1:" + std::to_string(port_);
}

void SmtpServer::set_reply(const std::string &verb, const std::string &reply)
{
    set_replies(verb, {reply});
}

// Resetting the count makes the new list start at its first reply, even in mid-dialogue. An empty
// list sends the verb to the "*" replies.
void SmtpServer::set_replies(const std::string &verb, const std::vector<std::string> &replies)
{
    std::lock_guard<std::mutex> g(mutex_);
    script_[verb] = replies;
    used_[verb] = 0;
}

void SmtpServer::close_on(const std::string &verb)
{
    std::lock_guard<std::mutex> g(mutex_);
    close_on_.push_back(verb);
}

void SmtpServer::silent_on(const std::string &verb)
{
    std::lock_guard<std::mutex> g(mutex_);
    silent_on_.push_back(verb);
}

void SmtpServer::delay_on(const std::string &verb, std::chrono::milliseconds delay)
{
    std::lock_guard<std::mutex> g(mutex_);
    delay_on_[verb] = delay;
}

// Copies the delay and pauses without the lock, so the test can still read records and change the
// script meanwhile. A verb without a delay gets 0 and returns at once.
bool SmtpServer::wait_delay(const std::string &verb)
{
    std::chrono::milliseconds delay{0};
    {
        std::lock_guard<std::mutex> g(mutex_);
        auto it = delay_on_.find(verb);
        if (it != delay_on_.end())
            delay = it->second;
    }
    return pause(delay);
}

void SmtpServer::drip_on(const std::string &verb, std::chrono::milliseconds interval)
{
    std::lock_guard<std::mutex> g(mutex_);
    drip_on_[verb] = interval;
}

bool SmtpServer::send_reply(int fd, const std::string &verb, const std::string &text)
{
    // -1 means no dripping; an interval of 0 still sends byte by byte, just without pauses.
    std::chrono::milliseconds interval{-1};
    {
        std::lock_guard<std::mutex> g(mutex_);
        auto it = drip_on_.find(verb);
        if (it != drip_on_.end())
            interval = it->second;
    }
    if (interval.count() < 0)
        return send_all(fd, text);
    // The first byte goes out at once and a pause precedes each later one. The default greeting
    // has 24 bytes with its CR LF, so at 5 ms it takes 23 pauses, about 115 ms.
    for (size_t i = 0; i < text.size(); ++i)
        if ((i > 0 && !pause(interval)) || !send_all(fd, text.substr(i, 1)))
            return false;
    return true;
}

bool SmtpServer::pause(std::chrono::milliseconds time)
{
    // A fixed end time keeps an interrupted poll from lengthening the pause: the loop works out
    // what is left and waits again.
    auto end = std::chrono::steady_clock::now() + time;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return true;
        pollfd p{stop_pipe_[0], POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) > 0)
            return false;
    }
}

void SmtpServer::speak_again()
{
    {
        // The silences go before the byte is written. The other way round, the thread could drop
        // the held client and accept the next one while "GREETING" was still listed as silent.
        std::lock_guard<std::mutex> g(mutex_);
        silent_on_.clear();
    }
    char b = 1;
    if (write(release_pipe_[1], &b, 1) != 1) {
        // A byte is waiting already: the connection goes all the same.
    }
}

void SmtpServer::close_in_data(size_t bytes)
{
    std::lock_guard<std::mutex> g(mutex_);
    close_in_data_ = bytes;
}

void SmtpServer::flood_on(const std::string &verb, const std::string &pattern)
{
    std::lock_guard<std::mutex> g(mutex_);
    flood_on_[verb] = pattern;
}

// Returns true once the flood is over, because the client went or the server stops, and callers
// then end the connection. False means nothing was sent; an empty pattern counts as none, as it
// could never fill the chunk.
bool SmtpServer::flood(int fd, const std::string &verb)
{
    std::string chunk;
    {
        std::lock_guard<std::mutex> g(mutex_);
        auto it = flood_on_.find(verb);
        if (it == flood_on_.end() || it->second.empty())
            return false;
        // Repeats the pattern to at least 4096 bytes to save calls: "250-more\r\n" has 10 bytes,
        // so 410 copies make 4100.
        while (chunk.size() < 4096)
            chunk += it->second;
    }
    for (;;) {
        pollfd p[2] = {{fd, POLLOUT, 0}, {stop_pipe_[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0 && errno != EINTR)
            return true;
        if (p[1].revents != 0 || (p[0].revents & (POLLERR | POLLHUP)))
            return true;
        // MSG_DONTWAIT keeps a client that does not read from blocking the thread here, where it
        // would miss the stop pipe; a full socket buffer just leads back to the poll.
        if ((p[0].revents & POLLOUT) && send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
            errno != EAGAIN && errno != EINTR)
            return true;
    }
}

std::vector<std::string> SmtpServer::commands() const
{
    std::lock_guard<std::mutex> g(mutex_);
    return commands_;
}

std::vector<std::string> SmtpServer::messages() const
{
    std::lock_guard<std::mutex> g(mutex_);
    return messages_;
}

std::vector<std::vector<std::string>> SmtpServer::envelopes() const
{
    std::lock_guard<std::mutex> g(mutex_);
    return envelopes_;
}

int SmtpServer::connections() const
{
    std::lock_guard<std::mutex> g(mutex_);
    return connections_;
}

// Sleeps on changed_, which serve() notifies after recording a command. That happens before the
// reply is sent, so a true result does not mean the client has its answer.
bool SmtpServer::wait_for_commands(size_t count, int timeout_ms) const
{
    std::unique_lock<std::mutex> g(mutex_);
    return changed_.wait_for(g, scaled(std::chrono::milliseconds(timeout_ms)),
                             [&] { return commands_.size() >= count; });
}

// Reads until the non-blocking pipe is empty, so several speak_again() calls in a row count as one
// release.
void SmtpServer::drain_release()
{
    char b[16];
    while (read(release_pipe_[0], b, sizeof b) > 0) {
    }
}

std::string SmtpServer::next_reply(const std::string &verb)
{
    std::lock_guard<std::mutex> g(mutex_);
    auto it = script_.find(verb);
    if (it == script_.end() || it->second.empty())
        it = script_.find("*");
    // Counts under the key found, so all unscripted verbs share the turn of "*". With {"250
    // first", "550 second"} the count runs 0, 1, 2 and the index 0, 1, 1: the last reply repeats.
    size_t &used = used_[it->first];
    const std::string &reply = it->second[std::min(used, it->second.size() - 1)];
    ++used;
    return reply;
}

void SmtpServer::run()
{
    for (;;) {
        pollfd p[3] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}, {release_pipe_[0], POLLIN, 0}};
        if (poll(p, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (p[1].revents != 0)
            return;
        // A release that arrives between connections is used up here; left in the pipe, it would
        // close the next client as soon as serve() polled.
        if (p[2].revents != 0)
            drain_release();
        if (p[0].revents & POLLIN) {
            int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            // Whether the greeting is withheld is decided as the connection
            // is counted, so that a speak_again() after a caller saw the
            // count releases this connection instead of greeting it.
            bool greeting_withheld;
            {
                std::lock_guard<std::mutex> g(mutex_);
                ++connections_;
                greeting_withheld =
                    std::find(silent_on_.begin(), silent_on_.end(), "GREETING") != silent_on_.end();
            }
            serve(fd, greeting_withheld);
            close(fd);
        }
    }
}

void SmtpServer::serve(int fd, bool greeting_withheld)
{
    // These helpers lock mutex_ themselves, and it is not recursive, so they must not be called
    // with it held.
    auto closing = [&](const std::string &verb) {
        std::lock_guard<std::mutex> g(mutex_);
        return std::find(close_on_.begin(), close_on_.end(), verb) != close_on_.end();
    };
    auto silent = [&](const std::string &verb) {
        std::lock_guard<std::mutex> g(mutex_);
        return std::find(silent_on_.begin(), silent_on_.end(), verb) != silent_on_.end();
    };
    // Answers the two events that are not command lines, the greeting and the end of a message.
    // False tells the caller to end the connection; silence returns true, as the client is to be
    // kept waiting.
    auto reply = [&](const std::string &verb) {
        if (closing(verb) || flood(fd, verb))
            return false;
        if (silent(verb))
            return true;
        return wait_delay(verb) && send_reply(fd, verb, next_reply(verb) + "\r\n");
    };
    // A withheld greeting goes by the flag and does not ask silent() again: a speak_again() since
    // then has cleared the list, and the client would be greeted instead of closed.
    if (greeting_withheld ? closing("GREETING") || flood(fd, "GREETING") : !reply("GREETING"))
        return;
    std::string buffer;
    bool in_data = false;
    std::vector<std::string> recipients; // of the transaction under way
    char chunk[4096];
    for (;;) {
        // Handle everything complete in the buffer first.
        if (in_data) {
            {
                std::lock_guard<std::mutex> g(mutex_);
                // The buffer is not consumed during a message, so its size is what has arrived
                // since DATA. The check precedes the search for the terminator, so a message that
                // reaches the limit is dropped even if complete; 0 turns it off.
                if (close_in_data_ != 0 && buffer.size() >= close_in_data_)
                    return;
            }
            size_t end = buffer.rfind("\r\n.\r\n", 0) == 0 ? 0 : buffer.find("\r\n.\r\n");
            if (end != std::string::npos) {
                {
                    std::lock_guard<std::mutex> g(mutex_);
                    // The CR LF before the dot is part of the terminator, so
                    // "..dot\r\nbody\r\n.\r\n" is found at 11 and stored as "..dot\r\nbody". Both
                    // lists grow under one lock to keep their indexes matched, and before the
                    // reply, so a rejected message is recorded too.
                    messages_.push_back(buffer.substr(0, end));
                    envelopes_.push_back(recipients);
                }
                buffer.erase(0, end + 5);
                in_data = false;
                if (!reply("."))
                    return;
                // Looks at the buffer again before polling: a client may have sent its next
                // commands along, and no further bytes might come to wake the poll.
                continue;
            }
        } else {
            size_t eol = buffer.find("\r\n");
            if (eol != std::string::npos) {
                std::string line = buffer.substr(0, eol);
                buffer.erase(0, eol + 2);
                std::string verb = verb_of(line);
                {
                    std::lock_guard<std::mutex> g(mutex_);
                    commands_.push_back(line);
                }
                changed_.notify_all();
                // A silenced command is recorded but has no further effect: DATA does not start a
                // message and QUIT does not end the connection.
                if (silent(verb))
                    continue;
                if (flood(fd, verb) || !wait_delay(verb))
                    return;
                // An empty text stands for closing, so a scripted empty reply closes as well. A
                // closing verb does not use up a reply.
                std::string reply_text = closing(verb) ? std::string() : next_reply(verb);
                if (reply_text.empty() || !send_reply(fd, verb, reply_text + "\r\n"))
                    return;
                // After any other reply to DATA, the client's next lines are still read as
                // commands.
                if (verb == "DATA" && reply_text.compare(0, 3, "354") == 0)
                    in_data = true;
                if (verb == "MAIL" || verb == "RSET")
                    recipients.clear();
                // For "RCPT TO: <c@d>" open is 9 and close 13, giving "c@d". Without "<" the
                // second search starts at npos and finds nothing, so the recipient is not noted.
                const size_t open = line.find('<'), close = line.find('>', open);
                if (verb == "RCPT" && reply_text[0] == '2' && close != std::string::npos)
                    recipients.push_back(line.substr(open + 1, close - open - 1));
                if (verb == "QUIT")
                    return;
                continue;
            }
        }
        pollfd p[3] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}, {release_pipe_[0], POLLIN, 0}};
        if (poll(p, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (p[1].revents != 0)
            return;
        // A release closes whatever connection is being served, silenced or not.
        if (p[2].revents != 0) {
            drain_release();
            return;
        }
        // The other two descriptors are ruled out by now, so the client's socket woke the poll and
        // recv has something to report. A client that leaves in mid-message leaves no record of it
        // in messages_.
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return;
        buffer.append(chunk, size_t(n));
    }
}

} // namespace vt_test
