#pragma once

// A getaddrinfo that its caller can stop waiting for.
//
// Nothing cuts getaddrinfo short, and with a name server that never answers it takes the
// resolver's whole time-out (by default two tries of 5 s for each server). A connect that
// waited for it inline would hold its connection's transportLock that long, and with it the
// connection's close, the removal of its server and the exit. So a name is looked up on a
// detached thread of its own while the caller waits for the answer or for cancel, whichever
// comes first; on cancel the caller returns at once. The thread shares one block with the
// waiter, so a thread that outlives its caller (its transport, even main) touches nothing but
// what it co-owns, and its late answer is freed with that block, unseen and unlogged.
//
// A numeric address needs no network: it is converted on the caller's thread, so the common
// case costs no thread.
//
// A cancel does not end the thread, so a caller that connects, closes and connects again to
// ever new names would leave a thread behind each time, until the system refuses threads to
// the whole process. So the process keeps at most kMaxLiveLookups lookup threads alive at
// once: a lookup counts from before its thread starts until that thread ends, cancelled or
// not, and a resolve beyond the bound fails at once (kTooMany) as if its thread had been
// refused. A thread carries the name "name lookup" only while it counts, so the process's
// thread list shows what the bound sees.
//
// Threads: resolve on one thread at a time; cancel on any thread at any time, before, during
// or after a resolve. Shared::lock guards the fields of Shared and Pending that change (done,
// status, found, cancelled); the rest of a Pending is set before its thread starts. The count
// of live lookups is one atomic for the whole process: resolve takes a place in it before
// its thread starts (and gives it back if the thread cannot start), and the thread gives it
// back as its very last act, after it has let go of both blocks.

#include <memory>

#include <netdb.h>

#include <wx/string.h>

class NameLookup {
public:
    using Addresses = std::unique_ptr<addrinfo, void (*)(addrinfo*)>;

    enum class Outcome {
        // getaddrinfo returned: status is its result, addresses what it found (status 0).
        kAnswered,
        // cancel came first; nothing was waited for after it.
        kCancelled,
        // The system refused the lookup's thread; why says what it reported.
        kNoThread,
        // kMaxLiveLookups lookup threads were alive already; nothing was started.
        kTooMany,
    };

    // Lookups pile up only while the name servers do not answer: an answered one ends within
    // milliseconds, one left behind by a close counts until its resolver gives up (10 s with
    // the default settings and one silent server). The bound caps what a client that connects
    // and closes over and over leaves waiting in a hung resolver: 64 threads, each with a stack
    // of 8 MiB of address space, where the 256 connections a client may have
    // (ConnectionManager::kMaxConnections) hold three threads each anyway. Its cost falls on
    // servers given by name that all look up at once (at start-up, on a rescan): one past the
    // bound fails its connect and tries again after the usual pause. 64 leaves that to
    // unusually long server lists, and then only while the name servers are slow.
    static constexpr int kMaxLiveLookups = 64;

    struct Result {
        Outcome outcome = Outcome::kCancelled;
        int status = 0;
        Addresses addresses{nullptr, ::freeaddrinfo};
        wxString why;
    };

    NameLookup();
    ~NameLookup();
    NameLookup(const NameLookup&) = delete;
    NameLookup& operator=(const NameLookup&) = delete;

    // getaddrinfo(host, service, &hints) (neither text null); returns when it has answered or
    // once cancel was called. Only family, socket type, protocol and flags of hints are used.
    Result resolve(const char* host, const char* service, const addrinfo& hints);
    // Ends a waiting resolve at once, and makes every later one return at once.
    void cancel();

private:
    struct Shared;
    struct Pending;
    static void lookUp(std::shared_ptr<Shared> shared, std::shared_ptr<Pending> pending);

    std::shared_ptr<Shared> shared;
};
