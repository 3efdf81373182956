#pragma once

// A child process whose standard output (and, unless told otherwise, standard error) is read
// line by line and that can be given a standard input, killed when the object goes. For real
// peers such as socat and openssl s_server, which tell on one of those streams which port
// they listen on, and for the Python test peers.

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/UniqueFd.h"

extern char** environ;

class SpawnedProcess {
public:
    struct Options {
        bool mergeStandardError = true;
        bool withInput = false;
    };

    explicit SpawnedProcess(const std::vector<std::string>& arguments) : SpawnedProcess(arguments, Options{}) {}
    SpawnedProcess(const std::vector<std::string>& arguments, const Options& options)
    {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0)
            return;
        output.reset(out[0]);
        UniqueFd writeEnd(out[1]);
        UniqueFd readEnd;
        if (options.withInput) {
            int in[2];
            if (::pipe2(in, O_CLOEXEC) != 0)
                return;
            readEnd.reset(in[0]);
            input.reset(in[1]);
        }
        std::vector<char*> argv;
        for (const std::string& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 1);
        if (options.mergeStandardError)
            posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 2);
        if (options.withInput)
            posix_spawn_file_actions_adddup2(&actions, readEnd.get(), 0);
        else
            posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    SpawnedProcess(const SpawnedProcess&) = delete;
    SpawnedProcess& operator=(const SpawnedProcess&) = delete;
    ~SpawnedProcess() { stop(); }

    bool running() const { return pid > 0; }

    void stop()
    {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }

    // Waits for the child to end; its exit status, or -1.
    int wait()
    {
        int status = 0;
        if (pid <= 0 || ::waitpid(pid, &status, 0) != pid)
            return -1;
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // One line on the child's standard input (made with Options::withInput).
    void writeLine(const std::string& line)
    {
        const std::string text = line + "\n";
        ssize_t ignored = ::write(input.get(), text.data(), text.size());
        (void)ignored;
    }

    // The next line, without its newline; false after timeoutMs or at the end of output.
    // While it waits, idle (when set) is called about every 10 ms.
    bool readLine(std::string& line, int timeoutMs, const std::function<void()>& idle = {})
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const size_t newline = pending.find('\n');
            if (newline != std::string::npos) {
                line = pending.substr(0, newline);
                pending.erase(0, newline + 1);
                return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd entry{output.get(), POLLIN, 0};
            long slice = std::max<long>(0, left.count());
            if (idle)
                slice = std::min<long>(slice, 10);
            if (::poll(&entry, 1, static_cast<int>(slice)) != 1) {
                if (left.count() <= 0 || !idle)
                    return false;
                idle();
                continue;
            }
            char buffer[4096];
            const ssize_t got = ::read(output.get(), buffer, sizeof buffer);
            if (got <= 0)
                return false;
            pending.append(buffer, static_cast<size_t>(got));
        }
    }

    // Reads lines until one contains marker; the text after the marker, or "" on time-out.
    std::string waitFor(const std::string& marker, int timeoutMs)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        std::string line;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !readLine(line, static_cast<int>(left.count())))
                return std::string();
            const size_t at = line.find(marker);
            if (at != std::string::npos)
                return line.substr(at + marker.size());
        }
    }

private:
    pid_t pid = -1;
    UniqueFd output;
    UniqueFd input;
    std::string pending;
};
