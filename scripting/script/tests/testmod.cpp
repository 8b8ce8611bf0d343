// A runtime script module in a shared object of its own, as outside
// programs provide them: the host finds its init function by name.
#include <vtux/vtscript.h>

namespace {
int opened = 0;
}

extern "C" __attribute__((visibility("default"))) int luareg_testmod(lua_State *L)
{
    script_register_constant(L, "TESTMOD_OPENED", ++opened);
    return 0;
}
