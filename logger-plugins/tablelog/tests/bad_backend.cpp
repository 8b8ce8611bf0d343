// Back ends that the plug-in must refuse: one of an older interface
// version (BAD_VERSION), one without a configuration template (NO_CONFIG).
#include <vtux/tablelog_backend.h>

extern "C" {

#ifdef BAD_VERSION
VT_EXPORT uint32_t tablelog_backend_interface_version = 0x01000000u;
#else
VT_EXPORT uint32_t tablelog_backend_interface_version = TABLELOG_BACKEND_INTERFACE_VERSION;
#endif

VT_EXPORT tablelog_backend_interface_t tablelog_backend_interface = {
    "bad", "A back end the plug-in refuses", "tests", {1, 0, 0}, "0", nullptr, nullptr, 0, nullptr, 0,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

} // extern "C"
