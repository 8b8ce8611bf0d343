// The names taken from the core library's company: the installation
// directory (declared in util.h) and the company itself, which the socket
// folder is also named after. They live beside the record they read, so
// that the text utilities need nothing of the version code.
#include <vtux/util.h>

#include "core/version/core_record.h"

#include <cstdio>
#include <cstdlib>

namespace {

// Used when the core library's record was not deciphered (a test build, or
// a damaged section), so that the installation never becomes "/opt/".
constexpr char kDefaultCompany[] = "Vantrel";

} // namespace

extern "C" {

const char *vt_company_name(void)
{
    const char *company = vt::core_version_info()->company;
    return *company != '\0' ? company : kDefaultCompany;
}

char *vtget_install_path(char *buffer, size_t size)
{
    if (buffer == nullptr || size == 0)
        return buffer;
    const char *configured = std::getenv("VT_INSTALL_DIR");
    if (configured != nullptr && *configured != '\0') {
        std::snprintf(buffer, size, "%s", configured);
        return buffer;
    }
    std::snprintf(buffer, size, "/opt/%s", vt_company_name());
    return buffer;
}

} // extern "C"
