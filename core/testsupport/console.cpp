/*
 * Runs the built vtsafe program against a temporary install whose plugin directory tests fill
 * first, by symlink or with written content. Both run overloads end in run_program, with the
 * install's paths passed through the environment.
 */
#include <vt_test/console.h>

#include <unistd.h>

#include <filesystem>

namespace vt_test {

Console::Console(const TempInstall &install)
    : install_(install), plugin_dir_(install.path("var/lib/vtsafe"))
{
    std::filesystem::create_directories(plugin_dir_);
}

std::string Console::program()
{
    return std::string(VT_TEST_BIN_DIR) + "/vtsafe";
}

std::string Console::built_plugin(const std::string &file)
{
    return std::string(VT_TEST_LIB_DIR) + "/" + file + ".plg";
}

void Console::add_plugin(const std::string &file, const std::string &as) const
{
    // With file "a" and as "b", b.plg in the install points to the built a.plg.
    std::string link = plugin_dir_ + "/" + (as.empty() ? file : as) + ".plg";
    // create_symlink throws if the name exists, so an earlier link goes first; having none to
    // remove is fine.
    unlink(link.c_str());
    std::filesystem::create_symlink(built_plugin(file), link);
}

void Console::write_plugin_file(const std::string &name, const std::string &content) const
{
    install_.write_file("var/lib/vtsafe/" + name, content);
}

RunResult Console::run(const std::vector<std::string> &args, const std::string &input,
                       const std::vector<std::string> &env) const
{
    RunOptions options;
    options.input = input;
    options.env = env;
    return run(args, options);
}

RunResult Console::run(const std::vector<std::string> &args, const RunOptions &options) const
{
    std::vector<std::string> argv{program()};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions o = options;
    // An entry the caller gave wins, even an empty "VTSOCKPATH=". Matching through the "=" keeps
    // longer names with the same beginning from counting.
    auto set_default = [&](const std::string &name, const std::string &value) {
        for (const std::string &e : o.env)
            if (e.compare(0, name.size() + 1, name + "=") == 0)
                return;
        o.env.push_back(name + "=" + value);
    };
    set_default("VT_INSTALL_DIR", install_.root());
    set_default("VTSOCKPATH", install_.sockdir());
    return run_program(argv, o);
}

} // namespace vt_test
