#pragma once

// Runs a scenario of the Python protocol test server (tests/peers/protocol_server.py) as a
// child process and reads what it prints: the first line names its port, later lines report
// what it received. The child inherits the calling thread's network namespace.

#include <chrono>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/UniqueFd.h"

extern char** environ;

class PeerProcess {
public:
    explicit PeerProcess(const std::string& scenario)
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return;
        output.reset(fds[0]);
        UniqueFd writeEnd(fds[1]);
        const std::string script = std::string(PORTVANE_SOURCE_DIR) + "/tests/peers/protocol_server.py";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 1);
        char* argv[] = {const_cast<char*>("/usr/bin/python3"), const_cast<char*>(script.c_str()),
                        const_cast<char*>(scenario.c_str()), nullptr};
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        std::string line;
        if (pid > 0 && readLine(line, 10000) && line.rfind("PORT ", 0) == 0)
            port = std::stoi(line.substr(5));
    }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;
    ~PeerProcess()
    {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    // The next line the peer printed, without its newline; false after timeoutMs or at end.
    bool readLine(std::string& line, int timeoutMs)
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
            if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) != 1)
                return false;
            char buffer[4096];
            const ssize_t got = ::read(output.get(), buffer, sizeof buffer);
            if (got <= 0)
                return false;
            pending.append(buffer, static_cast<size_t>(got));
        }
    }

    // Waits for the peer to end; its exit status, or -1.
    int wait()
    {
        int status = 0;
        if (pid <= 0 || ::waitpid(pid, &status, 0) != pid)
            return -1;
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // The listening port, 0 when the peer did not start.
    int port = 0;

private:
    pid_t pid = -1;
    UniqueFd output;
    std::string pending;
};
