// Small helpers of the archive tests: errors, random data and running a tool.
#pragma once

#include <vtux/errors.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

extern char **environ;

namespace xar_test {

inline core_error_code last_error()
{
    return *__debug_get_error();
}

// Bytes that compress somewhat, like real files.
inline std::string sample_bytes(size_t length, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string out(length, '\0');
    for (size_t i = 0; i < length; ++i)
        out[i] = static_cast<char>(i % 7 == 0 ? gen() & 0xFF : 'a' + (gen() % 4));
    return out;
}

// Runs a program with an argument vector and gives its standard output.
inline std::string run_output(const std::vector<std::string> &args)
{
    int pipefd[2];
    if (pipe(pipefd) != 0)
        return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipefd[0]);
    std::vector<char *> argv;
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipefd[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while (rc == 0 && (n = read(pipefd[0], buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(pipefd[0]);
    if (rc == 0)
        waitpid(pid, nullptr, 0);
    return out;
}

} // namespace xar_test
