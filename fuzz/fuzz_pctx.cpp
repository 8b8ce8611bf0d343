// Parses arbitrary text as a template in both parse modes and expands it over
// a small variable tree in every error mode.
#include <vtux/pctx.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    for (int parse_mode = 0; parse_mode < 2; parse_mode++)
        for (int error_mode = 0; error_mode < 3; error_mode++) {
            pctx *c = nullptr;
            if (pctx_create(&c, parse_mode, error_mode, nullptr) != 0)
                return 0;
            pctx_set_var(c, "Message", "m");
            pctx_set_var(c, "Mail.HeaderRecipients.1.Recipient", "a");
            pctx_set_var(c, "Mail.HeaderRecipients.2.Recipient", "b");
            pctx_set_var(c, "List.x", "1");
            if (pctx_assign_template(c, text.c_str()) == 0) {
                char *out = nullptr;
                int length = 0;
                if (pctx_run_template(c, &out, &length, 0) == 0)
                    free(out);
            }
            pctx_destroy(&c);
        }
    return 0;
}
