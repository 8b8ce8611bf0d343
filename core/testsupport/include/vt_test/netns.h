// A private network namespace for tests of clients with a fixed port (the
// SMTP port 25 and the like): the calling process leaves the machine's
// network for a new namespace of its own with only the loopback interface,
// brought up. Servers the test starts afterwards and programs it runs share
// that namespace; nothing outside can see or disturb them.
#pragma once

#include <string>

namespace vt_test {

// True when the process now runs in a fresh network namespace with the
// loopback interface up; false with the reason (no privilege, no kernel
// support) for the test to skip with.
bool enter_private_network(std::string &why);

} // namespace vt_test
