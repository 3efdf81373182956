#pragma once

// Log lines whose cause is what a peer sends (a server, the kernel's USB/IP side, an mDNS
// responder): how often they are written is decided here, never by the peer.
//
// Interface:
//   RateLimitedLog peerLog;   // one per source: a connection, a lookup service, a device
//   peerLog.log(wxLOG_Error, "Data stream corruption, compressedSize=%u, uncompressedSize=%u", c, u);
//   peerLog.logText("Reverse TLS handshake failure", wxLOG_Message, failureText);
//   unsigned long suppressed;
//   if (peerLog.admit("Server message box", suppressed)) { ...make the line (or post the event
//       that becomes one), with suppressedSuffix(suppressed) at its end... }
//
// A line at a level the log does not take now (a debug line outside debug mode) is neither
// written nor counted, and costs no allowance.
//
// A kind is a text literal of the caller, compared by address: log uses the line's format,
// so each call site is its own kind; admit takes a literal that names what is limited. Per
// source and kind the first kBurst lines are written as they are; after that at most one line
// every kInterval, which ends with " (N similar lines suppressed)". Quiet time earns lines
// back at the same pace (a token bucket). Every kind also has one budget shared by all
// sources (kSharedBurst lines, then one per kSharedInterval), so a peer that opens source
// after source (connections in a loop) does not get a fresh allowance each time. A source
// that is destroyed with lines still suppressed writes one closing line per kind with their
// number, when the shared budget allows; otherwise the next line of that kind, from any
// source, counts them in.
//
// Lines go out through logLine (app/WorkerLogRelay.h): on worker threads through the bounded
// relay to the main thread.
//
// Threads: any; every member takes the source's lock, then the shared one. Nothing is logged
// while either is held.

#include <chrono>
#include <mutex>
#include <vector>

#include <wx/log.h>
#include <wx/string.h>

class RateLimitedLog {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr unsigned kBurst = 10;
    static constexpr std::chrono::seconds kInterval{5};
    static constexpr unsigned kSharedBurst = 30;
    static constexpr std::chrono::seconds kSharedInterval{1};

    RateLimitedLog() = default;
    RateLimitedLog(const RateLimitedLog&) = delete;
    RateLimitedLog& operator=(const RateLimitedLog&) = delete;
    ~RateLimitedLog();

    // True when a line of this kind may be written now; suppressed then holds how many lines of
    // the kind were held back since the last one written (and is reset). False: the caller
    // drops its line, which is counted.
    bool admit(const char* kind, unsigned long& suppressed);

    // Formats and logs the line at level when admitted. The format is a literal of the
    // caller; what the peer sent goes in the arguments only.
    template <class... Args>
    bool log(wxLogLevel level, const char* format, Args... args)
    {
        unsigned long suppressed = 0;
        if (!levelEnabled(level) || !admit(format, suppressed))
            return false;
        write(level, wxString::Format(format, args...), suppressed);
        return true;
    }

    // Logs a line made elsewhere, all of it data, under a kind the caller names (a format such
    // as "%s" would be one kind with every other call site that uses it).
    bool logText(const char* kind, wxLogLevel level, const wxString& text);

    // The text added to an admitted line that follows suppressed ones; empty when none were.
    static wxString suppressedSuffix(unsigned long suppressed);

    // Tests only: the clock every limiter reads, a fresh shared budget, and a fresh allowance
    // of this source (for sources that live as long as the process).
    static void setClockForTests(Clock::time_point (*now)());
    static void resetSharedForTests();
    void resetForTests();

private:
    struct Bucket {
        unsigned tokens = 0;
        Clock::time_point refilled;
        bool started = false;
    };
    struct Kind {
        const char* kind;
        Bucket bucket;
        unsigned long suppressed = 0;
    };

    static bool levelEnabled(wxLogLevel level) { return level <= wxLog::GetLogLevel(); }
    static bool take(Bucket& bucket, Clock::time_point now, unsigned burst, Clock::duration interval);
    // Takes a line from the kind's shared budget; when it does, adds to suppressed what sources
    // that are gone left untold.
    static bool takeShared(const char* kind, Clock::time_point now, unsigned long* suppressed);
    static void carryShared(const char* kind, unsigned long suppressed);
    static void write(wxLogLevel level, const wxString& line, unsigned long suppressed);

    std::mutex lock;
    std::vector<Kind> kinds;
};
