// The POSIX script module "unistd" through a real host, in UTC.
#include "scripting/script/tests/script_fixture.h"

#include <vt_test/daemon_process.h>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

using script_test::EvalCase;
using script_test::ScriptTest;

namespace {

// Loads the module into a new host for each test, with the time zone fixed beforehand so that
// local times can be compared with constants.
class Unistd : public ScriptTest {
public:
    void SetUp() override
    {
        // In a zone west of Greenwich localtime(0) would fall on 31 December 1969. tzset makes the
        // C library take up the new value of TZ.
        setenv("TZ", "UTC", 1);
        tzset();
        ScriptTest::SetUp();
        ASSERT_EQ(exec("uses('unistd')"), "");
    }
};

TEST_F(Unistd, ConstantsTimeAndUsers)
{
    // eval joins the results of an expression with commas. Years are written in full and months
    // count from 0, so {tm_year = 2000, tm_mday = 1} is 1 January 2000, or 946684800. Fields left
    // out of a table count as 0, the weekday included, which is why strftime prints "Sun" for 5
    // January 1999. In the last row sleep returns nothing, which Lua turns into nil in the middle
    // of a list, while usleep at the end adds no value at all.
    const EvalCase cases[] = {
        {"SIGTERM, SIGPOLL, S_IFDIR, S_IRWXU, EWOULDBLOCK, EOPNOTSUPP, ENOENT", "15,29,16384,448,11,95,2"},
        {"S_ISDIR(stat('/').st_mode), S_ISREG(stat('/').st_mode), S_ISCHR(stat('/dev/null').st_mode)",
         "true,false,true"},
        {"pcall(S_ISREG)", "false,expecting a number"},
        {"pcall(S_ISREG, 'x')", "false,expecting a number"},
        {"stat('/no/such/path'), lstat('/no/such/path')", "nil,nil"},
        {"localtime(0).tm_year, localtime(0).tm_mon, localtime(0).tm_mday, gmtime(86400).tm_mday", "1970,0,1,2"},
        {"localtime('x').tm_year", "1970"},
        {"pcall(localtime, 1, 2)", "false,expecting at most 1 parameter"},
        {"mktime({tm_year = 2000, tm_mday = 1})", "946684800"},
        {"pcall(mktime, {foo = 1})", "false,invalid table index 'foo'"},
        {"mktime({[1] = 5, tm_mday = 'x'}) == mktime({})", "true"},
        {"pcall(mktime)", "false,expecting 1 parameter"},
        {"pcall(mktime, 5)", "false,bad argument #1 to '?' (table expected, got number)"},
        {"strftime('%Y', {tm_year = 2024}), strftime('%Y-%m-%d', 0), strftime(0)",
         "2024,1970-01-01,Thu, 01 Jan 1970 00:00:00 +0000"},
        {"strftime({tm_year = 1999, tm_mday = 5})", "Sun, 05 Jan 1999 00:00:00 +0000"},
        {"pcall(strftime, 1, 2)", "false,too many parameters"},
        {"pcall(strftime, {}, 2)", "false,too many parameters"},
        {"pcall(strftime, 1, 2, 3)", "false,expecting at most 2 parameters"},
        {"pcall(strftime, '%Y', 'x')", "false,second parameter must be an integer or a table"},
        {"pcall(strftime, true)", "false,first argument must be a string, an integer or a table"},
        {"getuserinfo('no-such-user-vt'), errno() == ENOENT", "nil,true"},
        {"getuserinfo(0).pw_name, getuserinfo('0').pw_dir, getuserinfo('root').pw_uid", "root,/root,0"},
        {"getgroupinfo(0).gr_name, getgroupinfo('no-such-group-vt')", "root,nil"},
        {"pcall(getuserinfo)", "false,expecting 1 parameter"},
        {"pcall(getgroupinfo, {})", "false,expecting a number or a string"},
        {"unlink('/no/such/file'), errno() == ENOENT, strerror(ENOENT, EACCES)",
         "-1,true,No such file or directory,Permission denied"},
        {"kill(0, 0), pcall(kill, 1)", "0,false,expecting 2 parameters"},
        {"sleep(0), usleep(1)", "nil"},
    };
    for (const EvalCase &c : cases)
        EXPECT_EQ(eval(c.code), c.expected) << c.code;
    // These depend on who runs the test, so they are compared with the process's own ids and not
    // with constants.
    EXPECT_EQ(eval("getuid(), getgid()"), std::to_string(getuid()) + "," + std::to_string(getgid()));
    // Taken before the script asks for the time, so the script's value cannot be smaller; the five
    // seconds above it leave room for a slow machine.
    long now = static_cast<long>(time(nullptr));
    long seen = std::stol(eval("time()"));
    EXPECT_LE(now, seen);
    EXPECT_LE(seen, now + 5);
}

TEST_F(Unistd, Files)
{
    std::string dir = install_->path("work");
    // Handing the path over as a global avoids quoting it inside the Lua code; lua_setglobal pops
    // the value again.
    lua_pushstring(host_->state, dir.c_str());
    lua_setglobal(host_->state, "dir");
    // The rows build on each other and must stay in order. The first creates the folder with mode
    // 448 (octal 0700), the second enters it, and the later ones use relative names inside it. For
    // the file, 384 is octal 0600, and % 512 strips the file type from st_mode to leave the nine
    // permission bits.
    const EvalCase cases[] = {
        {"mkdir(dir, 448), mkdir(dir, 448), errno() == EEXIST", "0,-1,true"},
        {"chdir(dir), getcwd() == dir", "0,true"},
        {"(function() local f = io.open('f', 'w') f:write('x') f:close() return chmod('f', 384), "
         "stat('f').st_mode % 512, stat('f').st_size end)()",
         "0,384,1"},
        {"pcall(chmod, 'f')", "false,expecting 2 parameters"},
        {"chown('f', getuid(), getgid()), pcall(chown, 'f', 1)", "0,false,expecting 3 parameters"},
        {"symlink('f', 'l'), S_ISLNK(lstat('l').st_mode), S_ISREG(stat('l').st_mode)", "0,true,true"},
        {"rename('f', 'g'), stat('f'), stat('g').st_size, unlink('g'), unlink('l')", "0,nil,1,0,0"},
    };
    // Saved before the table runs, because its chdir row moves the whole test process.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(exec("uses('io')"), "");
    for (const EvalCase &c : cases)
        EXPECT_EQ(eval(c.code), c.expected) << c.code;
    EXPECT_EQ(chdir(cwd), 0);
}

// Members of a group come back with their positions. The group is added in
// a private mount namespace of a child process, over a copy of the group
// file, so the machine's own file is never touched.
TEST_F(Unistd, GroupMembers)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a private mount namespace needs root";
    std::string groups = vt_test::TempInstall::read_file("/etc/group");
    // The line is appended to the machine's own groups, so names that existed before can still be
    // looked up. Members a and b should come back as 1 and 2.
    std::string copy = put("etc/group", groups + "vtscripttest:x:47110:a,b\n");
    // The child reports 0 for a match, 1 for a wrong result and 2 when the mounts cannot be set
    // up, so the parent can tell a skip from a failure.
    int status = vt_test::in_child([&] {
        // The order matters: first a separate namespace, then every mount in it made private, and
        // only then the bind mount. With shared mounts the last step could spread back to the
        // machine's own namespace.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(copy.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0)
            return 2;
        std::string got = eval("(function() local g = getgroupinfo('vtscripttest') "
                               "return g.gr_gid, g.gr_mem.a, g.gr_mem.b, getgroupinfo(47110).gr_name end)()");
        return got == "47110,1,2,vtscripttest" ? 0 : 1;
    });
    if (status == 2)
        GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(status, 0);
}

} // namespace
