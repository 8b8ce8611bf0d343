// The core library's own version record (its company names the
// installation directory).
#pragma once

#include <vtux/version.h>

// The company name of the core library's version record ("Vantrel" while
// the record is not filled in); it names the installation directory and
// the socket folder.
extern "C" const char *vt_company_name(void);

namespace vt {

// The record read from the library's own version section.
const version_info *core_version_info();

// vtux_write_about for a given company (the core library's, normally).
int write_about_page(const char *company, const char *install_dir);

} // namespace vt
