// Runs the built console vtsafe as a real process on a TempInstall, with the
// plug-ins a test names linked into the installation's plug-in folder
// "var/lib/vtsafe" (the console's default there, through VT_INSTALL_DIR).
//
//   vt_test::TempInstall inst;
//   vt_test::Console console(inst);
//   console.add_plugin("registry");            // build's lib/registry.plg
//   auto r = console.run({"registry", "getkey", "/VTUX"});
//   auto s = console.run({"conf", "load"}, "text on standard input");
#pragma once

#include <vt_test/daemon_process.h>
#include <vt_test/temp_install.h>

#include <string>
#include <vector>

namespace vt_test {

class Console {
public:
    explicit Console(const TempInstall &install);

    // Links "<file>.plg" of the build's library folder into the plug-in
    // folder as "<as>.plg" (as the file's own name when `as` is empty).
    void add_plugin(const std::string &file, const std::string &as = "") const;
    // Writes a file into the plug-in folder (broken plug-ins and the like).
    void write_plugin_file(const std::string &name, const std::string &content) const;
    std::string plugin_dir() const { return plugin_dir_; }

    // Runs vtsafe with these arguments; `input` goes to its standard input.
    RunResult run(const std::vector<std::string> &args, const std::string &input = "",
                  const std::vector<std::string> &env = {}) const;
    // The same with every run option at hand.
    RunResult run(const std::vector<std::string> &args, const RunOptions &options) const;

    static std::string program(); // the built vtsafe
    static std::string built_plugin(const std::string &file); // "<lib>/<file>.plg"

private:
    const TempInstall &install_;
    std::string plugin_dir_;
};

} // namespace vt_test
