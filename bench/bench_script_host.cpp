// The script host against its peers, side by side in one run (a driver of
// its own: each round times both sides, alternating, and the ratios are
// reported with their minimum, median and maximum).
//
//  host:    create a host, uses("stdlibs"), run a ten-line script, destroy;
//           against Debian's stock Lua 5.1 (liblua5.1.so.0, loaded by
//           bench/stock_lua.h) doing luaL_newstate, luaL_openlibs,
//           luaL_dostring and lua_close on the same script.
//  streams: tar and bzip2 of 200 files (50 MB) through a script sink into a
//           file, against "tar -c | bzip2 -9" (two processes joined by a
//           pipe, started without a shell) on the same files.
//
// Usage: bench_script_host [rounds (default 7)] [host iterations (default 2000)],
// or --short (2 rounds of 50 host runs, 20 files of 50 KB)
#include <vtux/fileutil.h>
#include <vtux/vtscript.h>

#include "bench/bench_stats.h"
#include "bench/stock_lua.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

// Measures two workloads, host start-up with a small script and a compressed archive of generated
// files, and prints how each compares with its peer. main builds the sample files in a temporary
// directory, binds the stock library, warms up, then collects seconds and ratios round by round.
// The time_ functions each return elapsed seconds and end the program when their work reports
// failure, so no ratio comes from a failed run. A missing peer leaves our side measured alone.
// This script returns 3389: sum is 10100, a third of it floors to 3366, and upper has 23
// characters (20 for "1,2,...,10", 3 for "abc").
const char kTenLines[] = "local t = {}\n"
                         "for i = 1, 100 do t[i] = i * 2 end\n"
                         "local sum = 0\n"
                         "for _, v in ipairs(t) do sum = sum + v end\n"
                         "local parts = {}\n"
                         "for i = 1, 10 do parts[#parts + 1] = tostring(i) end\n"
                         "local joined = table.concat(parts, ',')\n"
                         "local upper = string.upper(joined .. 'abc')\n"
                         "local m = math.floor(sum / 3) + #upper\n"
                         "return m\n";

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time during a run cannot distort the result.
double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Function pointers filled at run time, so the peer needs no linking. A null newstate is what main
// reads as "not installed", so load_stock returns either all five bound or all null.
struct StockLua {
    lua_State *(*newstate)();
    void (*openlibs)(lua_State *);
    int (*loadstring)(lua_State *, const char *);
    int (*pcall)(lua_State *, int, int, int);
    void (*close)(lua_State *);
};

// Stock Lua, or nulls where it is not installed.
StockLua load_stock()
{
    // The braces set each pointer to null, which is the result when the library cannot be opened.
    StockLua api{};
    void *lib = vt_bench::open_stock_lua();
    if (lib == nullptr)
        return api;
    // The list is built before the loop starts, so all five binds have been tried by the time the
    // first result is looked at. luaL_dostring is a macro, which is why luaL_loadstring and
    // lua_pcall are bound in its place.
    for (bool bound :
         {vt_bench::bind_stock_lua(lib, api.newstate, "luaL_newstate"),
          vt_bench::bind_stock_lua(lib, api.openlibs, "luaL_openlibs"),
          vt_bench::bind_stock_lua(lib, api.loadstring, "luaL_loadstring"),
          vt_bench::bind_stock_lua(lib, api.pcall, "lua_pcall"), vt_bench::bind_stock_lua(lib, api.close, "lua_close")})
        if (!bound) {
            fprintf(stderr, "stock Lua lacks one of its functions\n");
            exit(1);
        }
    return api;
}

double time_host(int iterations)
{
    // Built before the clock starts, so joining the strings is not timed. The uses call stands
    // inside the chunk, so loading the libraries is part of each iteration, as openlibs is on the
    // stock side.
    const std::string chunk = std::string("uses('stdlibs') ") + kTenLines;
    auto start = Clock::now();
    for (int i = 0; i < iterations; ++i) {
        vtscript_ctx *ctx = vtscript_create();
        int code = 0;
        // 3389 is the value kTenLines computes; a change to that script has to change this number
        // too. The check makes sure the script really ran to its return.
        if (ctx == nullptr || vtscript_run_buffer(ctx, chunk.data(), chunk.size(), 0, nullptr, &code) != 0 ||
            code != 3389) {
            fprintf(stderr, "host run failed (%d)\n", code);
            exit(1);
        }
        vtscript_destroy(ctx);
    }
    return seconds_since(start);
}

// Mirrors time_host step by step: a new state, its libraries, the script and the teardown all fall
// inside the timed loop.
double time_stock(const StockLua &api, int iterations)
{
    auto start = Clock::now();
    for (int i = 0; i < iterations; ++i) {
        lua_State *L = api.newstate();
        api.openlibs(L);
        if (api.loadstring(L, kTenLines) != 0 || api.pcall(L, 0, LUA_MULTRET, 0) != 0) {
            fprintf(stderr, "stock run failed\n");
            exit(1);
        }
        api.close(L);
    }
    return seconds_since(start);
}

// `count` files of `size` bytes (200 of 250 KB in a full run): words from a
// small vocabulary (compressible like logs and mails) with random bytes
// mixed in.
std::vector<std::string> make_files(const std::string &dir, int count, size_t size)
{
    static const char *const words[] = {"mail", "scan", "virus", "clean", "queue", "header", "from", "to",
                                        "subject", "spam", "score", "server", "samba", "share", "file"};
    // A fixed seed gives the same file contents in each run, so output sizes and times can be
    // compared between runs.
    std::mt19937 random(2025);
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
        std::string content;
        while (content.size() < size) {
            // The 15 must match the number of words in the table above.
            content += words[random() % 15];
            // About one separator in eight is a random byte, the others are spaces.
            content += (random() % 8 == 0) ? static_cast<char>(random()) : ' ';
        }
        // The last word usually overshoots the size, so the content is cut to exactly `size`
        // bytes.
        content.resize(size);
        char name[16];
        snprintf(name, sizeof name, "f%d", i);
        FILE *f = fopen((dir + "/" + name).c_str(), "w");
        fwrite(content.data(), 1, content.size(), f);
        fclose(f);
        // Names are kept without the directory: tar gets them relative to its -C directory, and
        // the script rebuilds the same f0, f1, ... from the count alone.
        names.push_back(name);
    }
    return names;
}

double time_script_streams(const std::string &dir, const std::string &out, int count)
{
    // Data flows from tar through tar_sink into bz, and from there through file_sink into the
    // file. The sinks are global functions because the streams are given their names. Closing must
    // follow that order, tar, then bz, then file, as each close can still push data into the next
    // stage. The script's result is 1 for a failed add, 2 for a failed stream close, otherwise
    // what file:close() returns.
    const std::string script = "uses('VFILE') "
                               "local dir, target, count = argv[0], argv[1], tonumber(argv[2]) "
                               "local file = vffopen(target, 'w') "
                               "function file_sink(data, n) return file:write(data, n) == n and 0 or 1 end "
                               "local bz = bz2_stream_create('file_sink') "
                               "function tar_sink(data, n) return bz:write(data, n) end "
                               "local tar = tar_stream_create('tar_sink') "
                               "for i = 0, count - 1 do "
                               "  local f = vffopen(dir .. '/f' .. i, 'r') "
                               "  if tar:add_file(f, 'f' .. i) ~= 0 then return 1 end f:close() "
                               "end "
                               "if tar:close() ~= 0 or bz:close() ~= 0 then return 2 end "
                               "return file:close()";
    auto start = Clock::now();
    vtscript_ctx *ctx = vtscript_create();
    // The stream functions have to be registered before the script runs, since it calls
    // bz2_stream_create and tar_stream_create. The pop takes one value off the Lua stack
    // afterwards.
    luareg_astreams(ctx->state);
    lua_pop(ctx->state, 1);
    std::string files = std::to_string(count);
    // The pointers refer to dir, out and files, which all outlive the run. They become argv[0] to
    // argv[2] in the script.
    char *argv[] = {const_cast<char *>(dir.c_str()), const_cast<char *>(out.c_str()), files.data()};
    // Starts at -1 so that a code that was never set does not pass for success.
    int code = -1;
    if (vtscript_run_buffer(ctx, script.data(), script.size(), 3, argv, &code) != 0 || code != 0) {
        fprintf(stderr, "script streams failed (%d)\n", code);
        exit(1);
    }
    vtscript_destroy(ctx);
    return seconds_since(start);
}

// Both children run at once, and the time covers starting them as well as their work, until the
// second has been reaped.
double time_tar_bzip2(const std::string &dir, const std::vector<std::string> &names, const std::string &out)
{
    auto start = Clock::now();
    int pipefd[2];
    if (pipe(pipefd) != 0)
        exit(1);
    pid_t tar = fork();
    if (tar == 0) {
        dup2(pipefd[1], 1);
        // Once the write end is standard output, both original descriptors are surplus; the copy
        // on descriptor 1 survives the exec.
        close(pipefd[0]);
        close(pipefd[1]);
        std::vector<char *> argv = {const_cast<char *>("tar"), const_cast<char *>("-c"), const_cast<char *>("-C"),
                                    const_cast<char *>(dir.c_str())};
        for (const auto &n : names)
            argv.push_back(const_cast<char *>(n.c_str()));
        // execvp needs a null pointer to mark the end of the arguments.
        argv.push_back(nullptr);
        execvp("tar", argv.data());
        // Reached only when the exec fails. _exit skips the exit handlers and stdio buffers
        // inherited from the parent, and the status 127 makes the check below fail.
        _exit(127);
    }
    pid_t bz = fork();
    if (bz == 0) {
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(pipefd[0], 0);
        dup2(fd, 1);
        close(pipefd[0]);
        // bzip2 reads until end of file, which comes only when no process holds the write end, so
        // it must drop its own copy.
        close(pipefd[1]);
        execlp("bzip2", "bzip2", "-9", static_cast<char *>(nullptr));
        _exit(127);
    }
    // The parent closes its copies before waiting: with the write end still open here, bzip2 would
    // never see the end of its input and the second waitpid would block for good.
    close(pipefd[0]);
    close(pipefd[1]);
    int s1 = 0, s2 = 0;
    waitpid(tar, &s1, 0);
    waitpid(bz, &s2, 0);
    if (!WIFEXITED(s1) || WEXITSTATUS(s1) != 0 || !WIFEXITED(s2) || WEXITSTATUS(s2) != 0) {
        fprintf(stderr, "tar | bzip2 failed\n");
        exit(1);
    }
    return seconds_since(start);
}

// A ratio below 1 means our side took less time. The seconds in brackets come from the last round
// only and give the scale behind the ratios.
void report(const char *what, const std::vector<double> &ratios, double ours, double theirs)
{
    vt_bench::Spread s = vt_bench::spread(ratios);
    printf("%-8s ratio (ours / peer): min %.3f  median %.3f  max %.3f   (last round: %.4f s vs %.4f s)\n", what,
           s.min, s.median, s.max, ours, theirs);
}

} // namespace

int main(int argc, char **argv)
{
    const bool brief = vt_bench::short_mode(argc, argv);
    // The short mode is tested first because argv[1] may then be "--short", which atoi would turn
    // into 0.
    int rounds = brief ? vt_bench::kShortRounds : argc > 1 ? atoi(argv[1]) : 7;
    int iterations = brief ? 50 : argc > 2 ? atoi(argv[2]) : 2000;
    if (rounds < 1 || iterations < 1)
        return 2;

    // The host checks nothing for buffers; an installation directory keeps
    // every other lookup inside a folder of the benchmark.
    char tmpl[] = "/tmp/vt-bench-script-XXXXXX";
    // mkdtemp writes the final name into its argument, so the template has to be a writable array.
    std::string root = mkdtemp(tmpl);
    // Set before the first host is created, so that the warm-up already runs with it.
    setenv("VT_INSTALL_DIR", root.c_str(), 1);
    std::string dir = root + "/files";
    mkdir(dir.c_str(), 0755);
    const int count = brief ? 20 : 200;
    std::vector<std::string> names = make_files(dir, count, brief ? 50 * 1000 : 250 * 1000);

    StockLua stock = load_stock();
    const bool have_lua = stock.newstate != nullptr;
    if (!have_lua)
        vt_bench::peer_missing("stock Lua 5.1", "liblua5.1-0");
    const bool have_tools = vt_bench::installed("tar") && vt_bench::installed("bzip2");
    if (!have_tools)
        vt_bench::peer_missing("tar | bzip2", "tar, bzip2");
    // A tenth of the iterations, 200 by default and 5 in the short mode; the result is dropped.
    // Below 10 iterations this runs nothing.
    time_host(iterations / 10); // warm-up
    if (have_lua)
        time_stock(stock, iterations / 10);
    std::vector<double> host_ratios, stream_ratios, host_times, stream_times;
    double ours = 0, theirs = 0, ours_s = 0, theirs_s = 0;
    // Even rounds start with our side and odd ones with the peer. Each ratio is taken from two
    // times of the same round, so a load that lasts through the round weighs on both.
    for (int r = 0; r < rounds; ++r) {
        if (!have_lua) {
            ours = time_host(iterations);
        } else if (r % 2 == 0) {
            ours = time_host(iterations);
            theirs = time_stock(stock, iterations);
        } else {
            theirs = time_stock(stock, iterations);
            ours = time_host(iterations);
        }
        host_times.push_back(ours);
        if (have_lua)
            host_ratios.push_back(ours / theirs);
        if (!have_tools) {
            ours_s = time_script_streams(dir, root + "/ours.tar.bz2", count);
        } else if (r % 2 == 0) {
            ours_s = time_script_streams(dir, root + "/ours.tar.bz2", count);
            theirs_s = time_tar_bzip2(dir, names, root + "/theirs.tar.bz2");
        } else {
            theirs_s = time_tar_bzip2(dir, names, root + "/theirs.tar.bz2");
            ours_s = time_script_streams(dir, root + "/ours.tar.bz2", count);
        }
        stream_times.push_back(ours_s);
        if (have_tools)
            stream_ratios.push_back(ours_s / theirs_s);
    }
    // Zeroed first, so a file that was not written, such as theirs without the tools, is shown as
    // 0 bytes. Both sizes are those of the last round, as each round writes to the same two paths.
    struct stat a {}, b {};
    stat((root + "/ours.tar.bz2").c_str(), &a);
    stat((root + "/theirs.tar.bz2").c_str(), &b);
    printf("rounds %d, host iterations %d per side and round, %d files; output %lld vs %lld bytes\n", rounds,
           iterations, count, static_cast<long long>(a.st_size), static_cast<long long>(b.st_size));
    if (have_lua)
        report("host", host_ratios, ours, theirs);
    else
        vt_bench::print_spread("host seconds (ours alone)", host_times, "%.4f");
    if (have_tools)
        report("streams", stream_ratios, ours_s, theirs_s);
    else
        vt_bench::print_spread("streams seconds (ours alone)", stream_times, "%.4f");
    // Removes the sample files and both archives, so this comes after the sizes have been read.
    vtfile_remove_tree(root.c_str());
    return 0;
}
