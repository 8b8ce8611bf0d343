// Readable texts of a content-filter rule's numbers, as the "cf" module
// shows them (translated).
#pragma once

#include <cstdint>
#include <string>

namespace vt_script {

// The condition of a rule of the given type ("matches", "differs", ...).
std::string cf_condition_text(uint32_t condition, uint32_t type);
// The action bits as words joined by ", "; may be empty.
std::string cf_action_text(uint32_t action);
// Who is notified: "no one" or words joined by ", ".
std::string cf_notify_text(uint32_t notify);

} // namespace vt_script
