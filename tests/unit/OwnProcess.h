#pragma once

// For a test that must change what the whole process shares (the descriptor limit, the umask,
// signal dispositions, the environment): the test binary runs that one test again in a child
// process, where no other test's threads live to meet the change. The test begins with
//
//     if (!inOwnProcess())
//         return;
//
// In the test process this starts the child, waits for it and fails the test with the child's
// output unless the child passed; in the child it returns true and the test goes on.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/UniqueFd.h"

extern char** environ;

inline bool inOwnProcess()
{
    static const char kMarker[] = "PORTVANE_TEST_IN_OWN_PROCESS=1";
    if (std::getenv("PORTVANE_TEST_IN_OWN_PROCESS"))
        return true;
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();

    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "no pipe for the child's output";
        return false;
    }
    UniqueFd readEnd(ends[0]), writeEnd(ends[1]);
    std::vector<char*> envp;
    for (char** entry = environ; *entry; ++entry)
        envp.push_back(*entry);
    envp.push_back(const_cast<char*>(kMarker));
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>("/proc/self/exe"), const_cast<char*>(filter.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 2);
    // A fresh process: every signal at its default, none blocked, whatever this one set.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, &attributes, argv, envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    writeEnd.reset();
    if (spawned != 0) {
        ADD_FAILURE() << "the child could not be started: " << spawned;
        return false;
    }
    // Until the child ends: its test has its own bounds.
    std::string output;
    char chunk[4096];
    ssize_t got;
    while ((got = ::read(readEnd.get(), chunk, sizeof chunk)) > 0 || (got < 0 && errno == EINTR))
        if (got > 0)
            output.append(chunk, static_cast<size_t>(got));
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    // A filter that matched nothing would pass without testing anything.
    EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos) << output;
    return false;
}
