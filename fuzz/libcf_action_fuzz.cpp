// Action lists: any text into libcf_action with a small message buffer and
// a rule; the rule's action text must be built from what was stored.
#include <vtux/libcf.h>

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    libcf_rule *r = libcf_rule_new("fuzz", CF_RULE_TYPE_ATTACHMENT_NAME, nullptr, "v", 0, 0, 0, nullptr);
    char message[16];
    libcf_action(text.c_str(), message, sizeof message, r);
    libcf_rule_action_str(r);
    libcf_action(text.c_str(), nullptr, 0, nullptr);
    libcf_unload(r);
    return 0;
}
