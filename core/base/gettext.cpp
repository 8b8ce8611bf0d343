// The translation hook: the identity until the load-time set-up binds a
// message catalogue.
#include <vtux/gettext.h>

namespace {
const char *identity_text(const char *text)
{
    return text;
}
} // namespace

extern "C" {
VT_EXPORT vt_gettext_func __vt_gettext_func_ptr = identity_text;
}
