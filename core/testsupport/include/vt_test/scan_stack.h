// The scanning daemons as real processes on a TempInstall: vtregd (its
// settings file written from the keys below and the caller's), vtlogd with
// the text log plug-in (the messages chosen into var/log/all.log) and vtscand with
// an engine library of the build, by default the stand-in engine (copied to
// var/lib/scan/vtcore.so, plug-in folder var/lib/scan/Plugins, the stand-in's
// control file vtcore.ctl there). Header-only, so that it links where a test
// or benchmark already links the core library; the test names vtregd,
// vtlogd, vtscand, plainlog and the engine's target in DEPENDS.
#pragma once

#include <vt_test/daemon_process.h>
#include <vt_test/settings_file.h>
#include <vt_test/temp_install.h>

#include <string>
#include <utility>

namespace vt_test {

class ScanStack {
public:
    // `engine`: the engine library, its path below the build's library
    // folder, or an absolute path.
    explicit ScanStack(const TempInstall &inst, std::string engine = "vtcore.so")
        : regd(inst, bin("vtregd"), "vtregd", "vtregd.pid"), logd(inst, bin("vtlogd"), "vtlogd", "vtlogd.pid"),
          scand(inst, bin("vtscand"), "vtscand", "vtscand.pid"), inst_(inst), engine_(std::move(engine))
    {
    }

    // Empty when the three daemons run, else what failed. `messages`: the
    // message selection logged ("*.error" keeps a benchmark's log quiet).
    std::string start(const SettingsKeys &extra = {}, const std::string &threads = "2",
                      const std::string &messages = "*.*")
    {
        const std::string specs = "/VTUX/LoggerDaemon/Config/Messages/Enum/" + messages + "/plainlog";
        inst_.write_file("var/log/.keep", "");
        inst_.write_file("var/tmp/.keep", "");
        inst_.write_file("var/lib/scan/Plugins/update.txt", "Engine signatures\r\nVersion: 5.001 build\n");
        inst_.write_file("var/lib/scan/Plugins/vtcore.ctl", "");
        inst_.write_file("var/lib/scan/vtcore.so", TempInstall::read_file(
                                                       engine_[0] == '/' ? engine_ : std::string(VT_TEST_LIB_DIR) + "/" + engine_));
        SettingsKeys keys{
            {"/VTUX/LoggerDaemon/Plugins/BasePath", VT_TEST_LIB_DIR},
            {"/VTUX/LoggerDaemon/Plugins/Enum/plainlog", ""},
            {specs, "y"},
            {specs + "/Path", log()},
            {"/VTUX/ScanDaemon/Core", inst_.path("var/lib/scan/vtcore.so")},
            {"/VTUX/ScanDaemon/Plugins", inst_.path("var/lib/scan/Plugins")},
            {"/VTUX/ScanDaemon/Threads", threads},
        };
        keys.insert(keys.end(), extra.begin(), extra.end());
        inst_.write_file("etc/vtsettings.xml", settings_text(keys));
        for (DaemonProcess *d : {&regd, &logd, &scand}) {
            RunResult r = d->start();
            if (d == &scand)
                scand_start = r;
            if (r.status != 0)
                return "a daemon did not start: " + r.err;
        }
        return {};
    }

    std::string log() const { return inst_.path("var/log/all.log"); }

    DaemonProcess regd, logd, scand;
    RunResult scand_start; // of the last start(): what vtscand's launcher printed

private:
    static std::string bin(const char *name) { return std::string(VT_TEST_BIN_DIR) + "/" + name; }
    const TempInstall &inst_;
    std::string engine_;
};

} // namespace vt_test
