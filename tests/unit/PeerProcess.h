#pragma once

// Runs a scenario of the Python protocol test server (tests/peers/protocol_server.py), or a
// mode of another peer script there (flood_server.py), as a child process and reads what it
// prints: the first line names its port, later lines report what it received. The child
// inherits the calling thread's network namespace.

#include <string>

#include "SpawnedProcess.h"
#include "TestSupport.h"

class PeerProcess {
public:
    explicit PeerProcess(const std::string& scenario, const std::string& script = "protocol_server.py")
        : process({"/usr/bin/python3", std::string(PORTVANE_SOURCE_DIR) + "/tests/peers/" + script, scenario},
                  SpawnedProcess::Options{false, false})
    {
        std::string line;
        if (process.running() && readLine(line, kPatienceMs) && line.rfind("PORT ", 0) == 0)
            port = std::stoi(line.substr(5));
    }

    // The next line the peer printed, without its newline; false after timeoutMs or at end.
    bool readLine(std::string& line, int timeoutMs) { return process.readLine(line, timeoutMs); }

    // Waits for the peer to end; its exit status, or -1.
    int wait() { return process.wait(); }

    // The listening port, 0 when the peer did not start.
    int port = 0;

private:
    SpawnedProcess process;
};
