#include "net/KeyPasswordRequest.h"

#include <cstring>
#include <memory>

#include <mbedtls/platform_util.h>
#include <wx/thread.h>

#include "app/EventBus.h"
#include "app/EventIds.h"
#include "app/payloads/GetPasswordPayload.h"

namespace {

// Blocks whose waiter gave up and that some copy of their request still holds.
std::atomic<size_t> givenUpBlocks{0};

// What the waiting thread and the main thread's handler share for one request. Owned by the
// waiter and by every copy of the request it posted; the last owner frees it.
struct WaitBlock {
    wxMutex mutex;
    wxCondition condition{mutex};
    bool done = false;
    wxString answer;
    // Set by the waiter alone, before it lets go of the block.
    bool givenUp = false;

    ~WaitBlock();
};

// Overwrites the characters of a text before it is released.
void wipe(wxString& text)
{
    for (wxString::iterator it = text.begin(); it != text.end(); ++it)
        *it = wxT('\0');
    text.clear();
}

WaitBlock::~WaitBlock()
{
    // An answer that came after the waiter left is still a secret.
    wipe(answer);
    if (givenUp)
        givenUpBlocks.fetch_sub(1);
}

// How often a waiter looks at its cancel flag.
constexpr int kCancelCheckMs = 100;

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
    if (cancelled.load())
        return;
    auto block = std::make_shared<WaitBlock>();
    wxMutexLocker lock(block->mutex);
    postEvent(EVT_SYNCHRONOUS_GET_PASSWORD, GetPasswordPayload(prompt, &block->mutex, &block->condition,
                                                               &block->done, &block->answer, block));
    while (!block->done && !cancelled.load())
        block->condition.WaitTimeout(kCancelCheckMs);
    if (block->done) {
        copyAnswer(block->answer, password);
        wipe(block->answer);
    } else {
        // The request still points here: whoever drops the last copy of it frees the block.
        block->givenUp = true;
        givenUpBlocks.fetch_add(1);
    }
}

size_t KeyPasswordRequest::parkedCount()
{
    return givenUpBlocks.load();
}
