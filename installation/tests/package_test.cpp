// The Debian package that scripts/package builds into VT_TEST_PACKAGE_DIR
// (the CTest fixture "package_build" runs it): lintian finds no error and
// no warning; the package holds the tree that scripts/install makes, with
// the units and man pages moved where systemd and man read them, the
// administrator's commands linked into /usr/sbin and /usr/bin, and no
// stand-in of the tests; and its maintainer scripts, run by dpkg in a
// chroot on an overlay of this machine's root (a private mount namespace,
// so nothing reaches the machine), make the product user and group and the
// folders' groups and modes (again at a reinstall), keep an edited settings
// file and the suite's data over an upgrade and a removal, and leave
// nothing of what they made after a purge.
#include "installation/tests/staged.h"

#include "core/settings_store/xs_owner.h"

#include <vt_test/signatures.h>
#include <vt_test/time_factor.h>
#include <vtux/xsettings.h>

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

const std::string kPackageDir = VT_TEST_PACKAGE_DIR;
const std::string kPrefix = "/opt/Vantrel";

// The package's file (not its -dbgsym one) with this suffix; empty when
// there is none.
std::string package_file(const std::string &suffix)
{
    for (const fs::directory_entry &e : fs::directory_iterator(kPackageDir)) {
        std::string name = e.path().filename().string();
        if (name.rfind("vantrel_", 0) == 0 && name.size() > suffix.size() &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            return e.path().string();
    }
    return "";
}

// The package's files unpacked into `folder` (dpkg-deb -x); what failed, or
// the empty text.
std::string unpack(const std::string &folder)
{
    const std::string deb = package_file(".deb");
    if (deb.empty())
        return "no package in " + kPackageDir;
    vt_test::RunResult r = vt_test::run_program({"/usr/bin/dpkg-deb", "-x", deb, folder}, {}, vt_test::scaled_ms(120000));
    return r.status == 0 ? "" : "dpkg-deb -x " + deb + ": " + r.err;
}

// Every entry below `root`, by its path below it, with its mode (and link
// target): what an installation is made of, whatever the bytes.
std::map<std::string, std::string> tree(const std::string &root)
{
    return installation_test::entries_below(root, [](const struct stat &st, const fs::path &path) {
        char mode[16];
        snprintf(mode, sizeof mode, "%06o", static_cast<unsigned>(st.st_mode));
        return std::string(mode) + (S_ISLNK(st.st_mode) ? " -> " + fs::read_symlink(path).string() : "");
    });
}

// The entries of `all` whose path begins with `prefix`, that prefix taken off.
std::map<std::string, std::string> below(const std::map<std::string, std::string> &all, const std::string &prefix)
{
    std::map<std::string, std::string> part;
    for (const auto &[path, facts] : all)
        if (path.compare(0, prefix.size(), prefix) == 0 && path.size() > prefix.size())
            part[path.substr(prefix.size())] = facts;
    return part;
}

// The package packed again as a later version (`suffix` added to its
// version) into `deb`, unpacked into `folder` on the way, with `edit`
// applied to its unpacked tree first; the empty text, or what failed.
std::string next_version(const std::string &folder, const std::string &deb,
                         const std::function<std::string(const std::string &tree)> &edit = {},
                         const std::string &suffix = "+1")
{
    const std::string built = package_file(".deb");
    if (built.empty())
        return "no package in " + kPackageDir;
    vt_test::RunResult r =
        vt_test::run_program({"/usr/bin/dpkg-deb", "-R", built, folder}, {}, vt_test::scaled_ms(120000));
    if (r.status != 0)
        return "dpkg-deb -R: " + r.err;
    std::string control = vt_test::TempInstall::read_file(folder + "/DEBIAN/control");
    size_t at = control.find("\nVersion: ");
    if (at == std::string::npos)
        return "no version in the control file";
    control.insert(control.find('\n', at + 1), suffix);
    FILE *f = fopen((folder + "/DEBIAN/control").c_str(), "w");
    if (f == nullptr || fputs(control.c_str(), f) < 0 || fclose(f) != 0)
        return "cannot write the control file";
    if (edit) {
        std::string failed = edit(folder);
        if (!failed.empty())
            return failed;
    }
    r = vt_test::run_program({"/usr/bin/dpkg-deb", "-Zgzip", "-z1", "-b", folder, deb}, {}, vt_test::scaled_ms(120000));
    return r.status == 0 ? "" : "dpkg-deb -b: " + r.err;
}

TEST(Package, LintianFindsNoErrorAndNoWarning)
{
    const std::string changes = package_file(".changes");
    ASSERT_NE(changes, "") << "no package in " << kPackageDir;
    vt_test::RunResult r = vt_test::run_program(
        {"/usr/bin/lintian", "--fail-on", "error,warning", "--display-info", changes}, {}, vt_test::scaled_ms(600000));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_TRUE(line.rfind("E: ", 0) != 0 && line.rfind("W: ", 0) != 0) << line;
        // Every man page is of a command on PATH, as the page writes it.
        EXPECT_EQ(line.find("spare-manual-page"), std::string::npos) << line;
    }
}

TEST(Package, HoldsWhatTheInstallScriptMakesWithUnitsAndManPagesInTheirPlaces)
{
    vt_test::TempInstall inst;
    ASSERT_EQ(unpack(inst.path("package")), "");
    // From the release build the package was made of, so nothing is built again.
    vt_test::RunResult installed = vt_test::run_program(
        {std::string(VT_TEST_PROJECT_DIR) + "/scripts/install", kPrefix},
        {"DESTDIR=" + inst.path("installed"), "VT_BUILD=" + kPackageDir + "/obj"}, installation_test::kInstallMs);
    ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
    auto package = tree(inst.path("package"));
    auto by_script = tree(inst.path("installed"));

    // Below the installation directory, the same tree but for what moved
    // ("new" and "gone" say what the package adds to and lacks of the
    // tree of scripts/install).
    // The settings file is not in the package: the postinst makes it from
    // the default share/vtsettings.xml, which is.
    auto moved = [](const std::string &path) {
        return path.rfind("share/systemd", 0) == 0 || path.rfind("share/man", 0) == 0 || path == "etc/vtsettings.xml";
    };
    auto package_opt = below(package, "opt/Vantrel/");
    auto script_opt = below(by_script, "opt/Vantrel/");
    std::erase_if(script_opt, [&](const auto &entry) { return moved(entry.first); });
    EXPECT_EQ(installation_test::changes(script_opt, package_opt), "");
    EXPECT_EQ(package.at("opt/Vantrel"), by_script.at("opt/Vantrel"));

    // The units as they are in the tree; a man page for each one staged.
    auto staged_units = below(by_script, "opt/Vantrel/share/systemd/");
    auto package_units = below(package, "lib/systemd/system/");
    EXPECT_EQ(installation_test::changes(staged_units, package_units), "");
    for (const auto &[unit, facts] : staged_units)
        EXPECT_EQ(vt_test::TempInstall::read_file(inst.path("package/lib/systemd/system/" + unit)),
                  vt_test::TempInstall::read_file(inst.path("installed/opt/Vantrel/share/systemd/" + unit)))
            << unit;
    std::map<std::string, std::string> staged_pages;
    for (const auto &[page, facts] : below(by_script, "opt/Vantrel/share/man/"))
        if (facts[1] != '4') // not a folder
            staged_pages[page + ".gz"] = "page";
    std::map<std::string, std::string> package_pages;
    for (const auto &[page, facts] : below(package, "usr/share/man/"))
        if (facts[1] != '4')
            package_pages[page] = "page";
    EXPECT_FALSE(staged_pages.empty());
    EXPECT_EQ(installation_test::changes(staged_pages, package_pages), "");
    // The README among the package's documents, as Debian keeps them.
    EXPECT_EQ(package.count("usr/share/doc/vantrel/README.md") + package.count("usr/share/doc/vantrel/README.md.gz"),
              1u);
}

// The lines of installation/commands.txt: program and the folder of /usr
// ("sbin" or "bin") it is linked into.
std::vector<std::pair<std::string, std::string>> commands()
{
    std::vector<std::pair<std::string, std::string>> list;
    for (const std::string &line : vt_test::read_lines(std::string(VT_TEST_PROJECT_DIR) + "/installation/commands.txt")) {
        std::istringstream in(line);
        std::string program, folder;
        if (!line.empty() && line[0] != '#' && in >> program >> folder)
            list.emplace_back(program, folder);
    }
    return list;
}

TEST(Package, LinksTheAdministratorsCommandsIntoThePath)
{
    vt_test::TempInstall inst;
    ASSERT_EQ(unpack(inst.path("package")), "");
    auto package = tree(inst.path("package"));

    // Each command exactly once, where the list says, as a link to its
    // program in the installation; nothing else in those folders.
    std::map<std::string, std::string> want, links;
    for (const auto &[program, folder] : commands()) {
        want["usr/" + folder + "/" + program] = "120777 -> " + kPrefix + "/bin/" + program;
        struct stat st {};
        ASSERT_EQ(stat(inst.path("package" + kPrefix + "/bin/" + program).c_str(), &st), 0) << program;
        EXPECT_TRUE(S_ISREG(st.st_mode) && (st.st_mode & 0111) == 0111) << program;
    }
    for (const char *folder : {"usr/sbin/", "usr/bin/"})
        for (const auto &[path, facts] : below(package, folder))
            links[folder + path] = facts;
    EXPECT_EQ(installation_test::changes(want, links), "");
    for (const char *daemon : {"vtregd", "vtlogd", "vtmond", "vtscand", "vtuprad", "vtsafe"})
        EXPECT_EQ(links.count("usr/sbin/" + std::string(daemon)), 1u) << daemon;
    for (const char *tool : {"vtconsole", "vtscan", "statgraph"})
        EXPECT_EQ(links.count("usr/bin/" + std::string(tool)), 1u) << tool;
}

// The names the build gives the stand-ins of stand-ins/ (a folder per
// outside component, named as the component's program or library).
std::set<std::string> stand_in_names()
{
    std::set<std::string> names;
    for (const fs::directory_entry &e : fs::directory_iterator(std::string(VT_TEST_PROJECT_DIR) + "/stand-ins"))
        if (e.is_directory())
            names.insert(e.path().filename().string());
    return names;
}

TEST(Package, HoldsNoStandInOfTheTests)
{
    vt_test::TempInstall inst;
    ASSERT_EQ(unpack(inst.path("package")), "");
    const std::set<std::string> stand_ins = stand_in_names();
    ASSERT_TRUE(stand_ins.count("vtcore") && stand_ins.count("libmpack")) << "stand-ins/ is not where this test looks";

    // A file named as a stand-in (its program, or its library with any
    // suffix) is one, but for the engine: var/lib/scan/vtcore.so is the
    // module over libclamav, under the name vtscand loads.
    const std::string engine = "opt/Vantrel/var/lib/scan/vtcore.so";
    std::string found;
    for (const auto &[path, facts] : tree(inst.path("package"))) {
        const std::string name = fs::path(path).filename().string();
        const std::string stem = name.substr(0, name.find('.'));
        if (facts[1] == '4' || path == engine)
            continue;
        if (stand_ins.count(stem) != 0 || name.find("standin") != std::string::npos)
            found += path + "\n";
    }
    EXPECT_EQ(found, "");
    EXPECT_TRUE(installation_test::links_libclamav(inst.path("package/" + engine)));
}

// Mounts of this process's own mount namespace, taken away in the reverse
// order when the object goes.
class Mounts {
public:
    ~Mounts()
    {
        for (auto it = points_.rbegin(); it != points_.rend(); ++it)
            umount2(it->c_str(), MNT_DETACH);
    }
    // An empty text, or what failed.
    std::string mount(const std::string &source, const std::string &target, const char *type, unsigned long flags,
                      const std::string &data = "")
    {
        if (::mount(source.c_str(), target.c_str(), type, flags, data.empty() ? nullptr : data.c_str()) != 0)
            return "mount " + target + ": " + strerror(errno);
        points_.push_back(target);
        return "";
    }

private:
    std::vector<std::string> points_;
};

struct Account {
    bool found = false;
    std::vector<std::string> fields; // of its line in passwd or group
};

Account account(const std::string &file, const std::string &name)
{
    Account a;
    for (const std::string &line : vt_test::read_lines(file)) {
        if (line.rfind(name + ":", 0) != 0)
            continue;
        a.found = true;
        std::string field;
        std::istringstream in(line);
        while (std::getline(in, field, ':'))
            a.fields.push_back(field);
    }
    return a;
}

struct LayoutEntry {
    std::string path;
    mode_t mode;
    bool product;
};

std::vector<LayoutEntry> layout()
{
    std::vector<LayoutEntry> entries;
    for (const std::string &line : vt_test::read_lines(std::string(VT_TEST_PROJECT_DIR) + "/installation/layout.txt")) {
        std::istringstream in(line);
        std::string path, mode, group;
        if (line.empty() || line[0] == '#' || !(in >> path >> mode >> group))
            continue;
        entries.push_back({path, static_cast<mode_t>(std::stoul(mode, nullptr, 8)), group == "product"});
    }
    return entries;
}

TEST(Package, MaintainerScriptsMakeTheAccountsAndKeepTheDataUntilAPurge)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "dpkg in a chroot on an overlay of the machine needs root";
    const std::string deb = package_file(".deb");
    ASSERT_NE(deb, "") << "no package in " << kPackageDir;
    vt_test::TempInstall inst;
    // The same package as the next version, for the upgrade.
    ASSERT_EQ(next_version(inst.path("next"), inst.path("next.deb")), "");

    ASSERT_EQ(unshare(CLONE_NEWNS), 0) << strerror(errno);
    ASSERT_EQ(mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
    Mounts mounts;
    const std::string root = inst.path("root");
    for (const char *dir : {"upper", "work", "root"})
        fs::create_directory(inst.path(dir));
    ASSERT_EQ(mounts.mount("overlay", root, "overlay", 0,
                           "lowerdir=/,upperdir=" + inst.path("upper") + ",workdir=" + inst.path("work")),
              "");
    // The machine's devices; a /run and /tmp of their own, so that no
    // daemon of the machine is reached through its PID files.
    ASSERT_EQ(mounts.mount("/dev", root + "/dev", nullptr, MS_BIND | MS_REC), "");
    ASSERT_EQ(mounts.mount("proc", root + "/proc", "proc", 0), "");
    ASSERT_EQ(mounts.mount("run", root + "/run", "tmpfs", 0), "");
    ASSERT_EQ(mounts.mount("tmp", root + "/tmp", "tmpfs", 0), "");
    // No man-db index run for the pages (the trigger checks this file).
    fs::remove(root + "/var/lib/man-db/auto-update");
    fs::copy_file(deb, root + "/tmp/vantrel.deb");
    fs::copy_file(inst.path("next.deb"), root + "/tmp/vantrel-next.deb");
    auto dpkg = [&](std::vector<std::string> args) {
        std::vector<std::string> argv{"/usr/sbin/chroot", root, "/usr/bin/env", "-i",
                                      "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "dpkg"};
        argv.insert(argv.end(), args.begin(), args.end());
        return vt_test::run_program(argv, {}, vt_test::scaled_ms(300000));
    };
    const std::string opt = root + kPrefix;
    auto owner = [](const std::string &path) {
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0)
            return std::string("missing");
        char text[64];
        snprintf(text, sizeof text, "%u:%u %04o", static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_gid),
                 static_cast<unsigned>(st.st_mode & 07777));
        return std::string(text);
    };
    auto layout_as_made = [&](const std::string &gid) {
        std::string wrong;
        for (const LayoutEntry &e : layout()) {
            char want[64];
            snprintf(want, sizeof want, "0:%s %04o", e.product ? gid.c_str() : "0", static_cast<unsigned>(e.mode));
            if (owner(opt + "/" + e.path) != want)
                wrong += e.path + ": " + owner(opt + "/" + e.path) + ", not " + want + "\n";
        }
        return wrong;
    };

    vt_test::RunResult installed = dpkg({"-i", "/tmp/vantrel.deb"});
    ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
    Account user = account(root + "/etc/passwd", "vantrel");
    Account group = account(root + "/etc/group", "vantrel");
    ASSERT_TRUE(user.found && group.found);
    ASSERT_EQ(user.fields.size(), 7u);
    EXPECT_LT(std::stoi(user.fields[2]), 1000) << "not a system user";
    EXPECT_EQ(user.fields[3], group.fields[2]);
    EXPECT_EQ(user.fields[5], kPrefix);
    EXPECT_EQ(user.fields[6], "/usr/sbin/nologin");
    const std::string gid = group.fields[2];
    EXPECT_EQ(layout_as_made(gid), "");
    EXPECT_TRUE(fs::is_symlink(root + "/etc/systemd/system/multi-user.target.wants/vantrel.target"));
    EXPECT_TRUE(fs::is_regular_file(root + "/usr/share/man/man8/vtregd.8.gz"));
    // The settings, made from the default, root's alone.
    EXPECT_EQ(owner(opt + "/etc/vtsettings.xml"), "0:0 0600");
    EXPECT_EQ(vt_test::TempInstall::read_file(opt + "/etc/vtsettings.xml"),
              vt_test::TempInstall::read_file(opt + "/share/vtsettings.xml"));

    // The administrator edits the settings; the suite has logged,
    // quarantined and copied its engine; a program was given to another
    // user.
    const std::string settings = opt + "/etc/vtsettings.xml";
    {
        vt::xs_store_ptr store(xs_alloc());
        ASSERT_EQ(xs_load_from_file(store.get(), settings.c_str(), 1), 0);
        ASSERT_EQ(xs_set_string(store.get(), "/VTUX/ScanDaemon/Threads", "8"), 0);
        ASSERT_EQ(xs_save_to_file(store.get(), settings.c_str()), 0);
    }
    const std::string edited = vt_test::TempInstall::read_file(settings);
    const std::string log = opt + "/var/log/vantrel.log";
    const std::string item = opt + "/var/quarantine/malware/item";
    const std::string engine_copy = opt + "/var/lib/scan/tmp0/vtcore.so";
    fs::create_directory(opt + "/var/lib/scan/tmp0");
    for (const std::string &file : {log, item, engine_copy}) {
        FILE *f = fopen(file.c_str(), "w");
        ASSERT_NE(f, nullptr) << file;
        fputs("kept\n", f);
        fclose(f);
    }
    ASSERT_EQ(lchown((opt + "/bin/vtscand").c_str(), 65534, 65534), 0);

    vt_test::RunResult upgraded = dpkg({"-i", "/tmp/vantrel-next.deb"});
    ASSERT_EQ(upgraded.status, 0) << upgraded.out << upgraded.err;
    EXPECT_EQ(vt_test::TempInstall::read_file(settings), edited);
    EXPECT_EQ(owner(opt + "/bin/vtscand"), "0:0 0755");
    EXPECT_EQ(layout_as_made(gid), "");
    EXPECT_EQ(account(root + "/etc/group", "vantrel").fields, group.fields);

    // The folders' groups and modes come back at a reinstall, as their
    // statoverrides say; an override the administrator changed holds.
    const std::string log_folder = opt + "/var/log";
    ASSERT_EQ(lchown(log_folder.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(log_folder.c_str(), 0755), 0);
    vt_test::RunResult reinstalled = dpkg({"-i", "/tmp/vantrel-next.deb"});
    ASSERT_EQ(reinstalled.status, 0) << reinstalled.out << reinstalled.err;
    EXPECT_EQ(layout_as_made(gid), "");
    auto statoverride = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"/usr/sbin/chroot", root, "/usr/bin/dpkg-statoverride"});
        return vt_test::run_program(args, {}, vt_test::scaled_ms(60000)).status;
    };
    ASSERT_EQ(statoverride({"--remove", kPrefix + "/var/log"}), 0);
    ASSERT_EQ(statoverride({"--add", "root", "root", "0700", kPrefix + "/var/log"}), 0);
    ASSERT_EQ(dpkg({"-i", "/tmp/vantrel-next.deb"}).status, 0);
    EXPECT_EQ(owner(log_folder), "0:0 0700");

    vt_test::RunResult removed = dpkg({"-r", "vantrel"});
    ASSERT_EQ(removed.status, 0) << removed.out << removed.err;
    EXPECT_FALSE(fs::exists(opt + "/bin/vtregd"));
    EXPECT_FALSE(fs::exists(root + "/lib/systemd/system/vantrel.target"));
    EXPECT_EQ(vt_test::TempInstall::read_file(settings), edited);
    EXPECT_EQ(vt_test::TempInstall::read_file(log), "kept\n");
    EXPECT_EQ(vt_test::TempInstall::read_file(item), "kept\n");
    EXPECT_FALSE(fs::exists(opt + "/var/lib/scan/tmp0")); // made again at the next start

    // Another user in the product group, as the mail daemon's user is.
    ASSERT_EQ(vt_test::run_program({"/usr/sbin/chroot", root, "/usr/sbin/useradd", "-M", "-G", "vantrel", "vtmember"},
                                   {}, vt_test::scaled_ms(60000))
                  .status,
              0);
    vt_test::RunResult purged = dpkg({"-P", "vantrel"});
    ASSERT_EQ(purged.status, 0) << purged.out << purged.err;
    // Nothing but dpkg's own lines: no account tool's word on the group
    // that goes with its member.
    EXPECT_EQ((purged.out + purged.err).find("userdel"), std::string::npos) << purged.out << purged.err;
    EXPECT_TRUE(account(root + "/etc/passwd", "vtmember").found);
    EXPECT_FALSE(fs::exists(opt));
    EXPECT_FALSE(account(root + "/etc/passwd", "vantrel").found);
    EXPECT_FALSE(account(root + "/etc/group", "vantrel").found);
    EXPECT_EQ(vt_test::TempInstall::read_file(root + "/var/lib/dpkg/statoverride").find(kPrefix), std::string::npos);
    EXPECT_FALSE(fs::exists(root + "/etc/systemd/system/multi-user.target.wants/vantrel.target"));
}

// Where systemd runs: a container booted with systemd as its PID 1 on an
// overlay of this machine's root (nothing reaches the machine: a private
// mount namespace, a /run of its own, no network), in which
// installation/tests/under_systemd.sh installs the package with apt, runs
// the console by its bare name, starts vantrel.target, kills the daemons
// that only systemd restarts, reads what the units of the daemons that the
// watchdog replaces say while those daemons are killed and started outside
// systemd, lets a member of the product group try to have vtlogd run her
// code as root, stops the target, starts it again on a changed settings
// file, kills the registry and the watchdog, restarts the target and stops
// it through the registry's unit, starts the registry on settings files it
// must refuse and the target on a broken one, upgrades the running suite
// to a next version whose default settings change a value and bring a key,
// and removes a key, the package, and installs a version after the next
// one whose default brings another key.
TEST(Package, UnderSystemdTheTargetStartsTheSuiteAndKilledDaemonsComeBack)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a container with systemd as its PID 1 needs root";
    const std::string deb = package_file(".deb");
    ASSERT_NE(deb, "") << "no package in " << kPackageDir;
    vt_test::TempInstall inst;
    for (const char *dir :
         {"upper/etc/systemd/system/multi-user.target.wants", "upper/var/lib/clamav", "work", "root", "vt"})
        fs::create_directories(inst.path(dir));
    // The script runs once the container has booted; the servers of the
    // machine that tests use as peers stay off; a signature database of
    // the test's own stands in for the one clamav-freshclam fetches.
    const int limit_s = vt_test::scaled_ms(60000) / 1000;
    inst.write_file("upper/etc/systemd/system/vt-under-systemd.service",
                    "[Unit]\nAfter=multi-user.target\n[Service]\nType=oneshot\nExecStart=/vt/under_systemd.sh " +
                        std::to_string(limit_s) + "\n[Install]\nWantedBy=multi-user.target\n");
    fs::create_symlink("../vt-under-systemd.service",
                       inst.path("upper/etc/systemd/system/multi-user.target.wants/vt-under-systemd.service"));
    for (const char *unit : {"redis-server.service", "clamav-daemon.service", "clamav-freshclam.service"})
        fs::create_symlink("/dev/null", inst.path("upper/etc/systemd/system/") + unit);
    inst.write_file("upper/var/lib/clamav/test.ndb", vt_test::ndb_line("Vantrel.Test.String", vt_test::test_virus()));
    fs::copy_file(deb, inst.path("vt/vantrel.deb"));
    // An edit of a later version's default settings that sets `keys`: in
    // share/, and in etc/ too where a package ships the settings file itself.
    auto default_with = [](std::vector<std::pair<const char *, const char *>> keys) {
        return [keys](const std::string &tree) -> std::string {
            for (const char *shipped : {"/share/vtsettings.xml", "/etc/vtsettings.xml"}) {
                const std::string file = tree + kPrefix + shipped;
                struct stat st {};
                if (stat(file.c_str(), &st) != 0)
                    continue;
                vt::xs_store_ptr store(xs_alloc());
                bool set = xs_load_from_file(store.get(), file.c_str(), 1) == 0;
                for (const auto &[key, value] : keys)
                    set = set && xs_set_string(store.get(), key, value) == 0;
                if (!set || xs_save_to_file(store.get(), file.c_str()) != 0 ||
                    chmod(file.c_str(), st.st_mode & 07777) != 0)
                    return "cannot change the default settings of a later version";
            }
            return "";
        };
    };
    // The next version, whose default changes the update daemon's IOTimeout
    // (10 to 12) and brings a key; and a version after it, whose default
    // brings one more.
    const std::vector<std::pair<const char *, const char *>> next_keys = {{"/VTUX/UpraDaemon/IOTimeout", "12"},
                                                                          {"/VTUX/UpraDaemon/AddedByUpgrade", "added"}};
    ASSERT_EQ(next_version(inst.path("next"), inst.path("vt/vantrel-next.deb"), default_with(next_keys)), "");
    std::vector<std::pair<const char *, const char *>> later_keys = next_keys;
    later_keys.emplace_back("/VTUX/UpraDaemon/AddedAfterRemoval", "later");
    ASSERT_EQ(next_version(inst.path("later"), inst.path("vt/vantrel-later.deb"), default_with(later_keys), "+2"), "");
    fs::copy_file(std::string(VT_TEST_PROJECT_DIR) + "/installation/tests/under_systemd.sh",
                  inst.path("vt/under_systemd.sh"));
    // A machine id of its own (the overlay's is the machine's).
    std::string uuid = vt_test::TempInstall::read_file("/proc/sys/kernel/random/uuid");
    std::erase_if(uuid, [](char c) { return c == '-' || c == '\n'; });

    const std::string boot =
        "set -e; mount --make-rprivate /; mount -t tmpfs run /run; "
        "mount -t overlay overlay -o lowerdir=/,upperdir=" + inst.path("upper") + ",workdir=" + inst.path("work") +
        " " + inst.path("root") +
        "; exec systemd-nspawn --quiet --register=no --keep-unit --link-journal=no --private-network --uuid=" + uuid +
        " --bind=" + inst.path("vt") + ":/vt -D " + inst.path("root") + " --boot --pipe";
    vt_test::RunResult r = vt_test::run_program({"/usr/bin/unshare", "--mount", "/bin/sh", "-c", boot}, {},
                                                vt_test::scaled_ms(600000));
    const std::string log = vt_test::TempInstall::read_file(inst.path("vt/log"));
    std::map<std::string, std::vector<std::string>> facts; // by the first word of a result line
    for (const std::string &line : vt_test::read_lines(inst.path("vt/result"))) {
        std::istringstream in(line);
        std::string key, word;
        in >> key;
        if (key == "state" || key == "killed" || key == "watch" || key == "watchdog" || key == "broken" ||
            key == "refused" || key == "upgraded" || key == "settings" || key == "tags" || key == "eve" ||
            key == "anew")
            in >> word, key += " " + word;
        std::vector<std::string> rest;
        while (in >> word)
            rest.push_back(word);
        facts[key] = rest;
    }
    ASSERT_EQ(facts.count("done"), 1u) << "status " << r.status << "\n" << r.out << r.err << log;
    auto fact = [&](const std::string &key) {
        auto f = facts.find(key);
        return f == facts.end() || f->second.empty() ? std::string("missing") : f->second[0];
    };
    EXPECT_EQ(fact("install"), "0") << log;
    EXPECT_EQ(facts["settings made"], (std::vector<std::string>{"root:root:600", "conffiles", "0"})) << log;
    EXPECT_EQ(fact("start"), "0") << log;
    // The agent's and client's units too: an edition's daemon is installed.
    for (const char *unit :
         {"vantrel.target", "vtregd", "vtlogd", "vtmond", "vtscand", "vtuprad", "vtemagentd", "vtemclientd"})
        EXPECT_EQ(fact(std::string("state ") + unit), "active") << unit << "\n" << log;
    // The console on PATH, as the guide and the man pages write it.
    EXPECT_EQ(facts["path"], (std::vector<std::string>{"vtsafe", "/usr/sbin/vtsafe", "vtconsole", "/usr/bin/vtconsole",
                                                       "vtscan", "/usr/bin/vtscan"}));
    EXPECT_EQ(fact("bare"), "vtsafe") << log;
    EXPECT_EQ(facts["bare"].size() > 1 ? facts["bare"][1] : "missing", "0") << log;
    // Back under a new process: the registry and the watchdog started again
    // by the target, which upholds them (no restart of systemd's, which
    // would restart the suite with them), the agent after one restart by
    // systemd.
    for (const auto &[daemon, restarts] :
         {std::pair{"vtregd", "0"}, std::pair{"vtmond", "0"}, std::pair{"vtemagentd", "1"}}) {
        std::vector<std::string> killed = facts["killed " + std::string(daemon)];
        ASSERT_EQ(killed.size(), 2u) << daemon << "\n" << log;
        EXPECT_NE(killed[0], "none") << daemon << "\n" << log;
        EXPECT_EQ(killed[1], restarts) << daemon;
    }
    // A unit whose daemon the watchdog replaces says whether the daemon
    // runs, whoever started it, and stays the unit systemd started: in
    // time, active, the same invocation and main process.
    const std::vector<std::string> told_in_time = {"0", "active", "yes"};
    for (const char *step : {"started", "killed", "by-hand", "stopped-by-hand", "restarted"})
        EXPECT_EQ(facts["watch " + std::string(step)], told_in_time) << step << "\n" << log;
    EXPECT_EQ(fact("watchdog vtuprad"), "0") << log;
    // One fault, one new process: a daemon killed comes back once, whoever
    // brings it back, and that process stays.
    for (const char *daemon : {"vtregd", "vtmond", "vtemagentd", "vtuprad", "vtemclientd", "vtscand", "vtlogd"})
        EXPECT_EQ(facts["anew " + std::string(daemon)], (std::vector<std::string>{"1", "yes"})) << daemon << "\n"
                                                                                               << log;
    // Its lines in the journal under its own name, none under the watcher's.
    const std::vector<std::string> tags = facts["tags vtscand"];
    ASSERT_EQ(tags.size(), 3u) << log;
    EXPECT_NE(tags[0], "0") << log;
    EXPECT_EQ(tags[2], "0") << log;
    // A member of the product group may not name the plug-ins' folder, and
    // a folder of hers that root names is refused where vtlogd loads from
    // it: the refusal names the key and the fault, vtlogd goes on under the
    // same process, and her object's constructor never ran.
    const std::string eve = vt_test::TempInstall::read_file(inst.path("vt/eve-setkey")) +
                            vt_test::TempInstall::read_file(inst.path("vt/eve-log"));
    EXPECT_EQ(fact("eve planted"), "0") << log;
    // Refused, with the credentials message.
    const std::vector<std::string> setkey = facts["eve setkey"];
    EXPECT_TRUE(setkey.size() == 2 && setkey[0] != "0" && setkey[1] == "1") << eve << log;
    EXPECT_EQ(fact("eve refresh"), "0") << log;
    EXPECT_EQ(fact("eve key"), "kept") << eve;
    EXPECT_EQ(fact("eve root-set"), "0") << log;
    EXPECT_EQ(fact("eve logged"), "0") << eve;
    EXPECT_EQ(facts["eve vtlogd"], (std::vector<std::string>{"active", "same"})) << eve;
    EXPECT_EQ(fact("eve ran"), "never") << "her object ran as uid " << fact("eve ran");
    EXPECT_EQ(fact("eve restored"), "0") << log;
    EXPECT_EQ(fact("stop"), "0") << log;
    EXPECT_EQ(fact("left"), "0") << log;
    // Started again after a value was changed in the file: all seven run,
    // with the file's value.
    EXPECT_EQ(facts["cycle-start"], (std::vector<std::string>{"0", "7", "8", "33"})) << log;
    // A killed registry or watchdog comes back alone: one daemon under a
    // new process, the others under theirs.
    for (const char *daemon : {"vtregd", "vtmond"})
        EXPECT_EQ(facts["alone-" + std::string(daemon)], (std::vector<std::string>{"0", "1", "active"}))
            << daemon << "\n" << log;
    // A restart of the target restarts all seven daemons, and the target and
    // their units are active when it returns.
    EXPECT_EQ(facts["target-restart"], (std::vector<std::string>{"0", "7", "8"})) << log;
    // Stopped through the registry's unit: nothing of the suite runs when
    // the stop returns.
    EXPECT_EQ(facts["cycle-stop"], (std::vector<std::string>{"0", "0", "0"})) << log;
    // The registry cannot read its settings: the target's start fails and
    // the target is not active.
    EXPECT_NE(fact("broken start"), "0") << log;
    EXPECT_NE(fact("broken start"), "missing") << log;
    EXPECT_EQ(fact("broken target"), "inactive") << log;
    EXPECT_NE(fact("broken vtregd"), "active") << log;
    // ... and `systemctl status vtregd` says where the file is broken, with
    // no start limit hit behind it: the registry was not started again.
    const std::string broken_status = vt_test::TempInstall::read_file(inst.path("vt/status-broken"));
    EXPECT_EQ(facts["broken status"], (std::vector<std::string>{"1", "0"})) << broken_status;
    EXPECT_EQ(fact("broken restarts"), "0") << broken_status;

    // A settings file that others may write, and one another user owns:
    // the registry does not start, its status says why, the file is as it was.
    const std::pair<const char *, const char *> spoiled[] = {{"writable", "is writable by group or others"},
                                                             {"foreign", "belongs to a user who may not own it"}};
    for (const auto &[how, fault] : spoiled) {
        const std::string status = vt_test::TempInstall::read_file(inst.path("vt/status-" + std::string(how)));
        EXPECT_EQ(facts["refused " + std::string(how)], (std::vector<std::string>{"1", "failed", "same", "1"}))
            << how << "\n"
            << status << log;
        EXPECT_NE(status.find(fault), std::string::npos) << status;
    }

    // The upgrade of the running suite went through with no terminal to
    // ask and no conffile prompt, told the key it added, kept the
    // administrator's value of a key whose default changed, and the suite
    // runs again on the settings with the new key.
    EXPECT_EQ(fact("again"), "0") << log << vt_test::TempInstall::read_file(inst.path("vt/journal"));
    const std::vector<std::string> upgrade = facts["upgrade"];
    ASSERT_EQ(upgrade.size(), 2u) << log;
    EXPECT_EQ(upgrade[0], "0") << log;
    EXPECT_TRUE(upgrade[1].size() > 2 && upgrade[1].compare(upgrade[1].size() - 2, 2, "+1") == 0) << upgrade[1];
    EXPECT_EQ(facts["upgraded told"], (std::vector<std::string>{"1", "asked", "0"})) << log;
    EXPECT_EQ(fact("upgraded restarted"), "0") << log;
    EXPECT_EQ(facts["upgraded values"], (std::vector<std::string>{"20", "added"})) << log;
    EXPECT_EQ(fact("upgraded target"), "active") << log;
    EXPECT_EQ(fact("upgraded file"), "1") << log;

    // A key the administrator removed stays removed through a removal and
    // an install of a later version, which adds the key its default brings.
    const std::string reinstall = vt_test::TempInstall::read_file(inst.path("vt/reinstall"));
    EXPECT_EQ(fact("removal-delkey"), "0") << log;
    EXPECT_EQ(facts["removal-removed"], (std::vector<std::string>{"0", "config-files"})) << log;
    const std::vector<std::string> installed = facts["removal-installed"];
    ASSERT_EQ(installed.size(), 2u) << log;
    EXPECT_EQ(installed[0], "0") << reinstall;
    EXPECT_TRUE(installed[1].size() > 2 && installed[1].compare(installed[1].size() - 2, 2, "+2") == 0) << installed[1];
    EXPECT_EQ(facts["removal-told"], (std::vector<std::string>{"1", "0"})) << reinstall;
    EXPECT_EQ(facts["removal-values"], (std::vector<std::string>{"gone", "later"})) << reinstall << log;
}

} // namespace
