// A temporary installation whose registry holds given values, answered from
// the settings file as the registry client does while its daemon is down.
#pragma once

#include <vtux/encoding.h>
#include <vtux/xreg.h>
#include <vtux/xsettings.h>

#include <vt_test/temp_install.h>

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace vt_test {

inline std::string encoded(const char *secret)
{
    std::string out(static_cast<size_t>(EncodeString(secret, nullptr)) + 1, '\0');
    out.resize(static_cast<size_t>(EncodeString(secret, out.data())));
    return out;
}

class Registry {
public:
    explicit Registry(const std::map<std::string, std::string> &values)
    {
        xs_store *s = xs_alloc();
        xs_set_string(s, "/VTUX/Name", "test");
        for (const auto &[k, v] : values)
            xs_set_string(s, k.c_str(), v.c_str());
        inst_.write_file("etc/.keep", "");
        EXPECT_EQ(xs_save_to_file(s, inst_.path("etc/vtsettings.xml").c_str()), 0);
        xs_free(s);
        xreg_settings fallback{1};
        EXPECT_EQ(libxreg_init_ex(&fallback), 0);
    }
    ~Registry() { libxreg_uninit(); }
    Registry(const Registry &) = delete;
    Registry &operator=(const Registry &) = delete;

    TempInstall &install() { return inst_; }

private:
    TempInstall inst_;
};

} // namespace vt_test
