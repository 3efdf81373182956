#pragma once

// Asks the application (on the main thread) for the password of a protected client key and
// waits for the answer.
//
// The waiting thread may give up (its transport is being closed, or the listener that owns
// it is stopping while the main thread is busy joining it). The request it posted still
// points at its wait block, so the block is owned by the waiter and by every copy of the
// request alike: one that was given up stays parked until the main thread is done with the
// request (it has answered it, or the event was dropped) and is freed by whichever of them
// lets go last. An answer therefore never reaches freed memory, nothing waits for a later
// request to be freed, and nobody waits for the main thread while the main thread waits for
// them.
//
// Threads: ask runs on connecting reader threads and handshake workers, several at once; the
// main thread's handler touches only the block of the event it handles, under that block's
// mutex. The last owner of a block, on whichever thread, frees it.

#include <atomic>
#include <cstddef>

#include <wx/string.h>

class KeyPasswordRequest {
public:
    static constexpr size_t kPasswordSize = 64;

    // Posts EVT_SYNCHRONOUS_GET_PASSWORD with prompt and waits until the application has
    // answered or cancelled reads true. password gets the answer in the C library's multibyte
    // encoding, zero-terminated; it stays empty without an answer, when cancelled, or when the
    // answer needs 64 bytes or more.
    static void ask(const wxString& prompt, char (&password)[kPasswordSize], const std::atomic<bool>& cancelled);

    // Blocks given up whose request the main thread still holds or has not handled yet (for
    // tests).
    static size_t parkedCount();
};
