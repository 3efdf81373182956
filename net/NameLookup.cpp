#include "net/NameLookup.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <pthread.h>

#include "app/ThreadStart.h"

struct NameLookup::Shared {
    std::mutex lock;
    std::condition_variable changed;
    bool cancelled = false;
};

struct NameLookup::Pending {
    std::string host;
    std::string service;
    addrinfo hints{};
    bool done = false;
    int status = 0;
    Addresses found{nullptr, ::freeaddrinfo};
};

namespace {

// Lookup threads alive in the process, and those about to start. An atomic has no destructor
// to run at exit, so a thread that outlives main can still give its place back.
std::atomic<int> liveLookups{0};

bool takeLookupPlace()
{
    int live = liveLookups.load();
    do {
        if (live >= NameLookup::kMaxLiveLookups)
            return false;
    } while (!liveLookups.compare_exchange_weak(live, live + 1));
    return true;
}

void giveLookupPlaceBack()
{
    liveLookups.fetch_sub(1);
}

// The hints without the caller's pointers, which a lookup that outlives its caller must not
// reach.
addrinfo askedOnly(const addrinfo& hints)
{
    addrinfo asked{};
    asked.ai_family = hints.ai_family;
    asked.ai_socktype = hints.ai_socktype;
    asked.ai_protocol = hints.ai_protocol;
    asked.ai_flags = hints.ai_flags;
    return asked;
}

} // namespace

NameLookup::NameLookup() : shared(std::make_shared<Shared>()) {}

// A lookup still running keeps its own reference to shared and frees it when it ends.
NameLookup::~NameLookup() = default;

NameLookup::Result NameLookup::resolve(const char* host, const char* service, const addrinfo& hints)
{
    Result result;
    {
        std::lock_guard<std::mutex> guard(shared->lock);
        if (shared->cancelled)
            return result;
    }
    // A numeric address gets the answer here that the full lookup would give, which reads
    // nothing from the network for one. A name gets EAI_NONAME, and only that goes on to a
    // thread.
    addrinfo numeric = askedOnly(hints);
    numeric.ai_flags |= AI_NUMERICHOST;
    addrinfo* found = nullptr;
    const int status = ::getaddrinfo(host, service, &numeric, &found);
    if (status != EAI_NONAME) {
        result.outcome = Outcome::kAnswered;
        result.status = status;
        result.addresses.reset(status == 0 ? found : nullptr);
        return result;
    }

    auto pending = std::make_shared<Pending>();
    pending->host = host;
    pending->service = service;
    pending->hints = askedOnly(hints);
    if (!takeLookupPlace()) {
        result.outcome = Outcome::kTooMany;
        return result;
    }
    std::thread worker;
    if (!startThread(worker, result.why, &NameLookup::lookUp, shared, pending)) {
        giveLookupPlaceBack();
        result.outcome = Outcome::kNoThread;
        return result;
    }
    worker.detach();

    std::unique_lock<std::mutex> guard(shared->lock);
    shared->changed.wait(guard, [&] { return pending->done || shared->cancelled; });
    if (shared->cancelled)
        return result;
    result.outcome = Outcome::kAnswered;
    result.status = pending->status;
    result.addresses = std::move(pending->found);
    return result;
}

void NameLookup::cancel()
{
    {
        std::lock_guard<std::mutex> guard(shared->lock);
        shared->cancelled = true;
    }
    shared->changed.notify_all();
}

// Its own references keep both blocks alive for as long as getaddrinfo runs; whichever of
// this thread and the waiter lets go of pending last frees the answer. They are taken by value
// so that the thread lets go of them here, before it gives its place back: what is left of it
// after that is the thread's own exit.
void NameLookup::lookUp(std::shared_ptr<Shared> shared, std::shared_ptr<Pending> pending)
{
    // A lookup that outlives its caller shows in the process's thread list under this name.
    ::pthread_setname_np(::pthread_self(), "name lookup");
    addrinfo* found = nullptr;
    const int status = ::getaddrinfo(pending->host.c_str(), pending->service.c_str(), &pending->hints, &found);
    {
        std::lock_guard<std::mutex> guard(shared->lock);
        pending->status = status;
        pending->found.reset(status == 0 ? found : nullptr);
        pending->done = true;
    }
    shared->changed.notify_all();
    pending.reset();
    shared.reset();
    // The name is shown only while the lookup counts against the bound.
    ::pthread_setname_np(::pthread_self(), "lookup ended");
    giveLookupPlaceBack();
}
