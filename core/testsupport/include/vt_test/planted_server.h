// A local-IPC server that another user runs at a socket name, as a member of
// the product group can in a socket folder the group may write: a child
// process takes her identity, listens at the path and answers every request
// with its own payload, until the object goes. A client that talks to it
// gets its request back; one that refuses it gets no answer at all.
//
//   vt_test::PlantedServer planted(inst.sockdir() + "/vtregd", nobody_uid, nobody_gid);
//   ASSERT_TRUE(planted.ok());
#pragma once

#include <sys/types.h>

#include <string>

namespace vt_test {

class PlantedServer {
public:
    // Listens at `path` (whatever was at the name is removed first) as
    // `uid` with `gid` as its only group; -1 keeps the test's own.
    PlantedServer(const std::string &path, uid_t uid, gid_t gid);
    // Ends the child and reaps it; its socket file stays.
    ~PlantedServer();
    PlantedServer(const PlantedServer &) = delete;
    PlantedServer &operator=(const PlantedServer &) = delete;

    // True once the child listens as the user it was given.
    bool ok() const { return ok_; }

private:
    pid_t pid_ = -1;
    int stop_fd_ = -1;
    bool ok_ = false;
};

} // namespace vt_test
