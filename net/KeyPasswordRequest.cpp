#include "net/KeyPasswordRequest.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <mbedtls/platform_util.h>
#include <wx/thread.h>

#include "app/EventBus.h"
#include "app/EventIds.h"
#include "app/payloads/GetPasswordPayload.h"

namespace {

// What the waiting thread and the main thread's handler share for one request.
struct WaitBlock {
    wxMutex mutex;
    wxCondition condition{mutex};
    bool done = false;
    wxString answer;
};

// Overwrites the characters of a text before it is released.
void wipe(wxString& text)
{
    for (wxString::iterator it = text.begin(); it != text.end(); ++it)
        *it = wxT('\0');
    text.clear();
}

// How often a waiter looks at its cancel flag.
constexpr int kCancelCheckMs = 100;

std::mutex parkedLock;
std::vector<std::unique_ptr<WaitBlock>>& parkedBlocks()
{
    // Never destroyed, so that a thread still asking while the process exits finds it intact.
    static auto* blocks = new std::vector<std::unique_ptr<WaitBlock>>();
    return *blocks;
}

// Frees the parked blocks that the main thread has answered meanwhile.
void freeAnsweredBlocks()
{
    std::lock_guard<std::mutex> guard(parkedLock);
    auto& blocks = parkedBlocks();
    for (auto it = blocks.begin(); it != blocks.end();) {
        bool answered;
        {
            wxMutexLocker lock((*it)->mutex);
            answered = (*it)->done;
            if (answered)
                wipe((*it)->answer);
        }
        it = answered ? blocks.erase(it) : it + 1;
    }
}

void park(std::unique_ptr<WaitBlock> block)
{
    std::lock_guard<std::mutex> guard(parkedLock);
    parkedBlocks().push_back(std::move(block));
}

void copyAnswer(const wxString& answer, char (&password)[KeyPasswordRequest::kPasswordSize])
{
    wxCharBuffer bytes = answer.mb_str(wxConvLibc);
    if (!bytes.data())
        return;
    const size_t length = std::strlen(bytes.data());
    if (length < KeyPasswordRequest::kPasswordSize)
        std::memcpy(password, bytes.data(), length);
    mbedtls_platform_zeroize(bytes.data(), length);
}

}  // namespace

void KeyPasswordRequest::ask(const wxString& prompt, char (&password)[kPasswordSize],
                             const std::atomic<bool>& cancelled)
{
    std::memset(password, 0, sizeof password);
    freeAnsweredBlocks();
    if (cancelled.load())
        return;
    auto block = std::make_unique<WaitBlock>();
    bool answered;
    {
        wxMutexLocker lock(block->mutex);
        postEvent(EVT_SYNCHRONOUS_GET_PASSWORD,
                  GetPasswordPayload(prompt, &block->mutex, &block->condition, &block->done, &block->answer));
        while (!block->done && !cancelled.load())
            block->condition.WaitTimeout(kCancelCheckMs);
        answered = block->done;
        if (answered) {
            copyAnswer(block->answer, password);
            wipe(block->answer);
        }
    }
    if (!answered)
        park(std::move(block));
}

size_t KeyPasswordRequest::parkedCount()
{
    std::lock_guard<std::mutex> guard(parkedLock);
    return parkedBlocks().size();
}
