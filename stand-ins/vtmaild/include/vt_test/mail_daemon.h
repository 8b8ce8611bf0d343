// The mail-daemon stand-in under test: staged in a temporary installation
// under its name ("vtmaild", or "vtmiscd" for the misc daemon), started and
// stopped as a real process, steered through its control file and read back
// through its record file (both described in stand-ins/vtmaild/vtmaild.cpp).
#pragma once

#include <vt_test/daemon_process.h>
#include <vt_test/temp_install.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace vt_test {

class MailDaemon {
public:
    // One request as the daemon recorded it: parameter id -> value text,
    // and the plug-in lines.
    struct Record {
        std::map<uint32_t, std::string> params;
        std::vector<std::string> notes; // "plugin ...", "mail mode ..." lines
        bool has(uint32_t id) const { return params.count(id) != 0; }
        std::string at(uint32_t id) const { return has(id) ? params.at(id) : "<absent>"; }
    };

    MailDaemon(const TempInstall &install, const std::string &name = "vtmaild") : install_(install), name_(name)
    {
        install.write_file("var/tmp/.keep", "");
        std::string bin = install.path("bin");
        mkdir(bin.c_str(), 0755);
        program_ = bin + "/" + name;
        // A copy, as installed: the watchdog runs no program through a link.
        unlink(program_.c_str());
        install.write_file("bin/" + name, TempInstall::read_file(VT_TEST_BIN_DIR "/vtmaild"));
        chmod(program_.c_str(), 0755);
        process_ = std::make_unique<DaemonProcess>(install, program_, name, name + ".pid");
    }

    RunResult start() { return process_->start(); }
    RunResult stop() { return process_->stop(); }
    DaemonProcess &process() { return *process_; }

    // Replaces the control file ("" removes every directive).
    void control(const std::string &directives) const
    {
        install_.write_file("var/tmp/" + name_ + ".ctl", directives);
    }

    std::vector<Record> records() const
    {
        std::vector<Record> out;
        std::istringstream in(TempInstall::read_file(install_.path("var/tmp/" + name_ + ".record")));
        for (std::string line; std::getline(in, line);) {
            if (line == "request") {
                out.emplace_back();
            } else if (line != "end" && !out.empty()) {
                if (line.rfind("plugin ", 0) == 0 || line.rfind("mail ", 0) == 0 || line == "unreadable")
                    out.back().notes.push_back(line);
                else
                    out.back().params[static_cast<uint32_t>(strtoul(line.substr(0, 4).c_str(), nullptr, 16))] =
                        line.size() > 5 ? line.substr(5) : "";
            }
        }
        return out;
    }
    void clear_records() const { install_.write_file("var/tmp/" + name_ + ".record", ""); }

private:
    const TempInstall &install_;
    std::string name_;
    std::string program_;
    std::unique_ptr<DaemonProcess> process_;
};

} // namespace vt_test
