// What a member of the product group can put at a name in a folder she may
// write ("var/tmp", a socket folder handed to the group) before a program
// of root's opens that name: a symbolic link to a file of root's, a FIFO
// that nobody writes to, or a file of her own. A test of such an open
// plants each of kPlantings in turn and checks that the open is refused,
// returns (a FIFO never answers) and opened nothing that was planted.
// Header-only, as the agent's tests link no library of the system.
#pragma once

#include "core/base/ownership.h"
#include "core/product/owner_rule.h"
#include "vt_test/poll.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace vt_test {

// The user the plantings belong to: "nobody".
inline constexpr uid_t kPlanter = 65534;

enum class Planting { link_to_roots_file, fifo, strangers_file };

struct PlantingCase {
    const char *what;
    Planting kind;
    vt::OwnerFault fault; // what the owner rule finds at the name
};

inline constexpr PlantingCase kPlantings[] = {
    {"a symbolic link to a file of root's", Planting::link_to_roots_file, vt::OwnerFault::link},
    {"a FIFO that nobody writes to", Planting::fifo, vt::OwnerFault::not_file},
    {"a file of another user", Planting::strangers_file, vt::OwnerFault::owner},
};

// Tells whether anything opened the file or FIFO at `path` (the file a
// link there leads to, as the watch is made through it) from now on.
class OpenWatch {
public:
    explicit OpenWatch(const std::string &path) : watch_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        ok_ = watch_ && inotify_add_watch(watch_.get(), path.c_str(), IN_OPEN) >= 0;
    }
    bool watching() const { return ok_; }
    bool opened()
    {
        char events[4096];
        while (read(watch_.get(), events, sizeof events) > 0)
            opened_ = true;
        return opened_;
    }

private:
    vt::unique_fd watch_;
    bool ok_ = false;
    bool opened_ = false;
};

// Puts `kind` at `path` as kPlanter would (the link's target `target` is
// made as root's file, mode 0600, holding "root's"), and from then on
// watches what was planted (the link's target, the FIFO, the file) for
// any open. Needs root, to give the plantings their owner.
class Planted {
public:
    Planted(Planting kind, const std::string &path, const std::string &target)
    {
        std::string watched = path;
        switch (kind) {
        case Planting::link_to_roots_file: {
            vt::unique_fd file(open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
            ok_ = file && write(file.get(), "root's", 6) == 6;
            ok_ = ok_ && symlink(target.c_str(), path.c_str()) == 0 &&
                  lchown(path.c_str(), kPlanter, static_cast<gid_t>(-1)) == 0;
            watched = target;
            break;
        }
        case Planting::fifo:
            ok_ = mkfifo(path.c_str(), 0666) == 0 && chown(path.c_str(), kPlanter, static_cast<gid_t>(-1)) == 0;
            break;
        case Planting::strangers_file: {
            vt::unique_fd file(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
            ok_ = file && write(file.get(), "hers", 4) == 4 && fchown(file.get(), kPlanter, kPlanter) == 0;
            break;
        }
        }
        watch_ = std::make_unique<OpenWatch>(watched);
        ok_ = ok_ && watch_->watching();
    }

    // False when the planting could not be made (not root, say).
    bool made() const { return ok_; }

    // True when anything opened what was planted since it was planted.
    bool opened() { return watch_->opened(); }

private:
    std::unique_ptr<OpenWatch> watch_;
    bool ok_ = false;
};

// Runs `call` on a thread of its own and waits for it to return, at most
// `ms` of a quiet machine (scaled). A call that still waits then (on a FIFO
// at `fifo`, which it should never have opened) is set free by opening that
// FIFO from both ends, so that the test goes on, and false says it hung.
template <class Call>
bool returns_within(Call call, const std::string &fifo, int ms = 10000)
{
    std::atomic<bool> done{false};
    std::thread thread([&] {
        call();
        done = true;
    });
    const bool returned = poll_until([&] { return done.load(); }, ms);
    if (!returned) {
        vt::unique_fd both(open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
        while (!done.load())
            std::this_thread::yield();
    }
    thread.join();
    return returned;
}

} // namespace vt_test
