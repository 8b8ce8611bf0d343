// Settings files for tests that run daemons: the text of a "vtsettings.xml"
// holding given keys (and, through vt_test/poll.h, polling with a deadline).
// Header-only so that the helper links only where a test already links the
// core library.
#pragma once

#include <vt_test/poll.h>
#include <vt_test/temp_install.h>
#include <vtux/xsettings.h>

#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

namespace vt_test {

using SettingsKeys = std::vector<std::pair<std::string, std::string>>;

// The settings file (as the registry daemon saves it) holding these string keys.
inline std::string settings_text(const SettingsKeys &keys)
{
    xs_store *s = xs_alloc();
    xs_set_string(s, "/", "");
    for (const auto &k : keys)
        xs_set_string(s, k.first.c_str(), k.second.c_str());
    const char *tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/vt-settings-XXXXXX";
    int fd = mkstemp(tmpl.data());
    if (fd >= 0)
        close(fd);
    xs_save_to_file(s, tmpl.c_str());
    xs_free(s);
    std::string text = TempInstall::read_file(tmpl);
    unlink(tmpl.c_str());
    return text;
}

// The string value of `key` in the settings file at `path`, or "<none>"
// when the file does not load or has no such string key.
inline std::string settings_value(const std::string &path, const char *key)
{
    xs_store *s = xs_alloc();
    char *value = nullptr;
    std::string text = "<none>";
    if (s != nullptr && xs_load_from_file(s, path.c_str(), 1) == 0 && xs_get_string_alloc(s, key, &value) == 0)
        text = value;
    free(value);
    xs_free(s);
    return text;
}

} // namespace vt_test
