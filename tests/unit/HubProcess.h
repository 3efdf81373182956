#pragma once

// Runs the Python protocol test server in its "hub" mode (tests/peers/protocol_server.py) as a
// child process: it serves every connection as a server would, prints one line per event
// (ACCEPT n, GOT n <type> <payloadLength> <deviceAddress> <hex>, CLOSED n, ERROR n ...) and
// takes commands ("close n", "time n", "send n TYPE ADDRESS HEX", "make n JSON",
// "expect n JSON", ...) on its standard input.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "SpawnedProcess.h"
#include "TestSupport.h"

class HubProcess {
public:
    // One line the hub printed, split into its words.
    struct Event {
        std::string kind;
        int session = 0;
        int type = -1;
        uint32_t payloadLength = 0;
        uint32_t deviceAddress = 0;
        std::string payloadHex;
        std::string line;
    };

    explicit HubProcess(const std::vector<std::string>& options = {})
        : process(arguments(options), SpawnedProcess::Options{false, true})
    {
        std::string line;
        if (process.running() && readLine(line, kPatienceMs) && line.rfind("PORT ", 0) == 0)
            port = std::stoi(line.substr(5));
    }

    // One command line; line breaks inside the text (a JSON description written over several lines)
    // become blanks.
    void command(const std::string& text)
    {
        std::string line = text;
        std::replace(line.begin(), line.end(), '\n', ' ');
        process.writeLine(line);
    }

    // The next event of that kind (and, when given, message type and session), skipping and
    // keeping the others; false after timeoutMs.
    bool waitFor(Event& found, const std::string& kind, int type = -1, int session = 0, int timeoutMs = kPatienceMs)
    {
        return waitMatching(
            found,
            [&](const Event& e) {
                return e.kind == kind && (type < 0 || e.type == type) && (session == 0 || e.session == session);
            },
            timeoutMs);
    }
    bool waitFor(const std::string& kind, int type = -1, int session = 0, int timeoutMs = kPatienceMs)
    {
        Event ignored;
        return waitFor(ignored, kind, type, session, timeoutMs);
    }

    // Sends the message the hub's protocol_messages builds from the JSON description on a session.
    void make(int session, const std::string& json) { command("make " + std::to_string(session) + " " + json); }

    // Has the hub compare the next request of the described type on a session with the request
    // its protocol_messages builds from the description, header and payload byte for byte. Returns
    // the hub's verdict line: "MATCH n type", "MISMATCH n type expected=.. got=..",
    // "MISSING n type", or an empty text when the hub said nothing.
    // The hub itself waits its own patience for the request before it says MISSING.
    std::string expect(int session, const std::string& json, int timeoutMs = 2 * kPatienceMs)
    {
        command("expect " + std::to_string(session) + " " + json);
        Event verdict;
        const bool answered = waitMatching(
            verdict,
            [&](const Event& e) {
                return e.session == session && (e.kind == "MATCH" || e.kind == "MISMATCH" || e.kind == "MISSING");
            },
            timeoutMs);
        return answered ? verdict.line : std::string();
    }

    // The message the hub's protocol_messages builds from the description, without sending it.
    bool show(const std::string& json, Event& built)
    {
        command("show " + json);
        return waitFor(built, "BUILT");
    }

    // The next event for which accept holds, skipping and keeping the others.
    template <class Accept>
    bool waitMatching(Event& found, Accept accept, int timeoutMs)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (size_t i = 0;; ++i) {
            while (i >= events.size()) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                std::string line;
                if (left.count() <= 0 || !readLine(line, static_cast<int>(left.count())))
                    return false;
                events.push_back(parse(line));
            }
            const Event& e = events[i];
            if (accept(e)) {
                found = e;
                events.erase(events.begin() + static_cast<long>(i));
                return true;
            }
        }
    }

    // Every event printed so far that no waitFor has taken, reading what is available now.
    std::vector<Event> pendingEvents()
    {
        std::string line;
        while (readLine(line, 0))
            events.push_back(parse(line));
        return events;
    }

    // The listening port, 0 when the hub did not start.
    int port = 0;
    // Called about every 10 ms while a wait goes on: tests that wait for the hub while the
    // client needs its main thread dispatch the application's events here.
    std::function<void()> idle;

private:
    static Event parse(const std::string& line)
    {
        Event e;
        e.line = line;
        std::istringstream words(line);
        words >> e.kind >> e.session;
        if (e.kind == "GOT" || e.kind == "BUILT")
            words >> e.type >> e.payloadLength >> e.deviceAddress >> e.payloadHex;
        return e;
    }

    static std::vector<std::string> arguments(const std::vector<std::string>& options)
    {
        std::vector<std::string> args = {"/usr/bin/python3",
                                         std::string(PORTVANE_SOURCE_DIR) + "/tests/peers/protocol_server.py", "hub"};
        args.insert(args.end(), options.begin(), options.end());
        return args;
    }

    bool readLine(std::string& line, int timeoutMs) { return process.readLine(line, timeoutMs, idle); }

    SpawnedProcess process;
    std::vector<Event> events;
};
