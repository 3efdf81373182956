/*
 * Decides per source and kind whether a line goes out, using two token buckets: the source's own
 * (kBurst, then one per kInterval) and one per kind shared by the whole process (kSharedBurst,
 * then one per kSharedInterval). admit asks the source's bucket under its lock, then the shared
 * one under sharedLock, and a line passes only when both give a token. The count of dropped lines
 * rides on the next admitted line, or moves into the shared entry when a source is destroyed
 * before it can report them. Every clock read goes through clockSource.
 */
#include "app/RateLimitedLog.h"

#include <algorithm>
#include <atomic>

#include "app/WorkerLogRelay.h"

namespace {

RateLimitedLog::Clock::time_point systemNow()
{
    return RateLimitedLog::Clock::now();
}

// Atomic because tests may swap the clock while limiters on other threads are reading it.
std::atomic<RateLimitedLog::Clock::time_point (*)()> clockSource{systemNow};

struct SharedKind {
    const char* kind;
    unsigned tokens;
    RateLimitedLog::Clock::time_point refilled;
    // Suppressed by sources that are gone without telling: the next line of the kind does.
    unsigned long carried;
};

// The shared budgets live as long as the process: sources log from threads that may outlive
// any owner we could give them.
std::mutex& sharedLock()
{
    static auto* lock = new std::mutex;
    return *lock;
}

std::vector<SharedKind>& sharedKinds()
{
    static auto* kinds = new std::vector<SharedKind>;
    return *kinds;
}

} // namespace

RateLimitedLog::~RateLimitedLog()
{
    const Clock::time_point now = clockSource.load()();
    for (const Kind& entry : kinds) {
        if (entry.suppressed == 0)
            continue;
        unsigned long total = entry.suppressed;
        // The closing line also needs a shared token, and total then takes in counts carried by
        // earlier destroyed sources; without a token the count is parked in the shared entry.
        if (takeShared(entry.kind, now, &total))
            logLine(wxLOG_Message, wxString::Format("%lu more lines like \"%s\" were suppressed", total, entry.kind));
        else
            carryShared(entry.kind, entry.suppressed);
    }
}

// A new bucket starts full at now. False, with tokens left at 0, means nothing is left to take.
bool RateLimitedLog::take(Bucket& bucket, Clock::time_point now, unsigned burst, Clock::duration interval)
{
    if (!bucket.started) {
        bucket.started = true;
        bucket.tokens = burst;
        bucket.refilled = now;
    } else if (bucket.tokens >= burst) {
        bucket.refilled = now;
    } else if (now > bucket.refilled) {
        const auto earned = (now - bucket.refilled) / interval;
        if (earned > 0) {
            bucket.tokens = static_cast<unsigned>(std::min<decltype(earned)>(burst, bucket.tokens + earned));
            // Moves only by whole intervals, so a partial one keeps counting: at 12 s with a 5 s
            // interval, 2 tokens are earned and refilled moves 10 s, leaving 2 s toward the next.
            bucket.refilled += earned * interval;
        }
    }
    if (bucket.tokens == 0)
        return false;
    --bucket.tokens;
    return true;
}

namespace {

// The shared entry of a kind; sharedLock() is held.
SharedKind& sharedKind(const char* kind, RateLimitedLog::Clock::time_point now)
{
    std::vector<SharedKind>& shared = sharedKinds();
    // Kinds match by address, so equal literals stored at different addresses are separate kinds.
    auto found = std::find_if(shared.begin(), shared.end(), [&](const SharedKind& k) { return k.kind == kind; });
    if (found == shared.end())
        found = shared.insert(shared.end(), SharedKind{kind, RateLimitedLog::kSharedBurst, now, 0});
    return *found;
}

} // namespace

bool RateLimitedLog::takeShared(const char* kind, Clock::time_point now, unsigned long* suppressed)
{
    std::lock_guard<std::mutex> guard(sharedLock());
    SharedKind& shared = sharedKind(kind, now);
    // The shared entry is run through take as an already started bucket, so it refills like a
    // source's bucket; a new entry starts with kSharedBurst tokens.
    Bucket bucket;
    bucket.started = true;
    bucket.tokens = shared.tokens;
    bucket.refilled = shared.refilled;
    const bool taken = take(bucket, now, kSharedBurst, kSharedInterval);
    shared.tokens = bucket.tokens;
    shared.refilled = bucket.refilled;
    if (taken) {
        *suppressed += shared.carried;
        shared.carried = 0;
    }
    return taken;
}

void RateLimitedLog::carryShared(const char* kind, unsigned long suppressed)
{
    std::lock_guard<std::mutex> guard(sharedLock());
    sharedKind(kind, clockSource.load()()).carried += suppressed;
}

bool RateLimitedLog::admit(const char* kind, unsigned long& suppressed)
{
    const Clock::time_point now = clockSource.load()();
    std::lock_guard<std::mutex> guard(lock);
    auto found = std::find_if(kinds.begin(), kinds.end(), [&](const Kind& k) { return k.kind == kind; });
    if (found == kinds.end())
        found = kinds.insert(kinds.end(), Kind{kind, Bucket{}, 0});
    if (!take(found->bucket, now, kBurst, kInterval)) {
        ++found->suppressed;
        return false;
    }
    unsigned long total = found->suppressed;
    if (!takeShared(kind, now, &total)) {
        // Held back by the other sources' lines: this source keeps its own allowance.
        ++found->bucket.tokens;
        ++found->suppressed;
        return false;
    }
    // This source's dropped lines plus any carried over from destroyed sources.
    suppressed = total;
    found->suppressed = 0;
    return true;
}

bool RateLimitedLog::logText(const char* kind, wxLogLevel level, const wxString& text)
{
    unsigned long suppressed = 0;
    if (!levelEnabled(level) || !admit(kind, suppressed))
        return false;
    write(level, text, suppressed);
    return true;
}

wxString RateLimitedLog::suppressedSuffix(unsigned long suppressed)
{
    if (suppressed == 0)
        return wxString();
    return wxString::Format(" (%lu similar lines suppressed)", suppressed);
}

void RateLimitedLog::write(wxLogLevel level, const wxString& line, unsigned long suppressed)
{
    logLine(level, line + suppressedSuffix(suppressed));
}

void RateLimitedLog::setClockForTests(Clock::time_point (*now)())
{
    // Null restores the steady clock.
    clockSource.store(now ? now : systemNow);
}

void RateLimitedLog::resetSharedForTests()
{
    std::lock_guard<std::mutex> guard(sharedLock());
    sharedKinds().clear();
}

void RateLimitedLog::resetForTests()
{
    std::lock_guard<std::mutex> guard(lock);
    kinds.clear();
}
