// The registry's settings file, and the line that tells an administrator
// which key a program needs and the file lacks, so that a start that fails
// on a missing key says what to add and where. Header-only, so that the
// daemons and plug-ins that reach the core library only through its C
// interface can use it too.
#pragma once

#include "core/text/format.h"
#include "core/text/install_path.h"

#include <vtux/gettext.h>

#include <string>

namespace vt {

// The settings file below the installation directory ("etc/vtsettings.xml"),
// the one the registry daemon loads unless it is given another with "-c".
inline std::string settings_file()
{
    return install_path() + "/etc/vtsettings.xml";
}

// The translated line, without a line end, saying that `program` needs
// `key` and that the settings file lacks it.
inline std::string missing_key_text(const char *program, const std::string &key)
{
    std::string text = vt::format(VT_("%s needs the key '%s', which is missing from the settings file %s"), program,
                                  key.c_str(), settings_file().c_str());
    // Empty only for a text past INT_MAX bytes: the key alone still says
    // what is missing.
    return text.empty() ? key : text;
}

} // namespace vt
