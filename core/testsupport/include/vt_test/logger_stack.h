// The logger daemon with its plug-ins as real processes on a TempInstall:
// vtregd with a settings file written from the test's keys, vtlogd loading
// plug-ins from the build's library folder, and this process's logging
// client opened on them. Header-only (only tests that link the core
// library use it); the test names vtregd, vtlogd and the plug-ins in DEPENDS.
#pragma once

#include <vt_test/daemon_process.h>
#include <vt_test/settings_file.h>
#include <vt_test/temp_install.h>

#include <vtux/liblog.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace vt_test {

class LoggerStack {
public:
    explicit LoggerStack(const TempInstall &inst)
        : regd(inst, bin("vtregd"), "vtregd", "vtregd.pid"), logd(inst, bin("vtlogd"), "vtlogd", "vtlogd.pid"),
          inst_(inst)
    {
    }
    ~LoggerStack() { close_client(); }
    LoggerStack(const LoggerStack &) = delete;
    LoggerStack &operator=(const LoggerStack &) = delete;

    // Writes the settings (the plug-in folder and the plug-ins to load, then
    // `keys`), starts both daemons and opens the client; vtlogd's start
    // (its warnings in `err`), status -1 when vtregd did not start.
    RunResult start(const std::vector<std::string> &plugins, const SettingsKeys &keys)
    {
        SettingsKeys all = {{"/VTUX/LoggerDaemon/Plugins/BasePath", VT_TEST_LIB_DIR}};
        for (const std::string &p : plugins)
            all.emplace_back("/VTUX/LoggerDaemon/Plugins/Enum/" + p, "");
        all.insert(all.end(), keys.begin(), keys.end());
        inst_.write_file("var/log/.keep", "");
        inst_.write_file("var/tmp/.keep", "");
        inst_.write_file("etc/vtsettings.xml", settings_text(all));
        RunResult r = regd.start();
        if (r.status != 0)
            return r;
        r = logd.start();
        if (r.status == 0 && liblogng_init(LOG_SRC_VTTESTD) == VT_OK)
            client_ = true;
        return r;
    }
    // Stops both daemons and starts them on new settings.
    RunResult restart(const std::vector<std::string> &plugins, const SettingsKeys &keys)
    {
        close_client();
        logd.stop();
        regd.stop();
        return start(plugins, keys);
    }

    // Stops and starts the logger daemon alone (the client closed meanwhile).
    RunResult restart_logger()
    {
        close_client();
        logd.stop();
        RunResult r = logd.start();
        if (r.status == 0 && liblogng_init(LOG_SRC_VTTESTD) == VT_OK)
            client_ = true;
        return r;
    }

    // The keys that enable `plugin` for the message entry `spec`
    // ("vtmaild.virus", "*.*") with its options (keys relative to the
    // plug-in's configuration key).
    static SettingsKeys spec(const std::string &spec, const std::string &plugin, const SettingsKeys &options = {})
    {
        const std::string key = "/VTUX/LoggerDaemon/Config/Messages/Enum/" + spec + "/" + plugin;
        SettingsKeys k = {{key, "y"}};
        for (const auto &o : options)
            k.emplace_back(key + "/" + o.first, o.second);
        return k;
    }

    DaemonProcess regd, logd;

private:
    static std::string bin(const char *name) { return std::string(VT_TEST_BIN_DIR) + "/" + name; }
    void close_client()
    {
        if (client_)
            liblogng_uninit();
        client_ = false;
    }

    const TempInstall &inst_;
    bool client_ = false;
};

// The keys of all parts, in order.
inline SettingsKeys join(std::initializer_list<SettingsKeys> parts)
{
    SettingsKeys all;
    for (const SettingsKeys &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

} // namespace vt_test
