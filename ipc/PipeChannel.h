#pragma once

// The pipe channel: a request pipe and a response pipe, which serve one request at a time.
// A request is one line (or what the writer sent before it closed); its answer goes back
// through the response pipe with the end mark 0x01.
//
// Threads:
// - main thread: create, openFirstRequest and discard (start and stop of the server);
// - the pipe thread: serve, its body, which owns the pipe descriptors from then on and
//   removes the pipe files when it ends.
// No lock: the main thread hands the pipes over by starting the thread, and touches them
// again only after joining it or when no thread was started.

#include <atomic>
#include <string>

#include "app/UniqueFd.h"
#include "ipc/ChannelStop.h"
#include "ipc/IpcPaths.h"

class PipeChannel {
public:
    PipeChannel(RequestAnswerer answer, const IpcChannelPaths& paths, const ChannelStop& stop,
                const std::atomic<bool>& stopping);

    // Makes both pipes, or takes ones that are ours already; false, logged, when either
    // cannot be had.
    bool create();
    // Opens the request pipe before the thread starts, so a client may write at once; false,
    // logged, and the pipe files removed, when it cannot be opened.
    bool openFirstRequest();
    // The pipe thread's body, until the stop or a request pipe that can no longer be opened.
    void serve();
    // For a channel whose thread never ran: removes the pipe files it made.
    void discard();

private:
    enum class Received { kRequest, kEmpty, kFailed, kStopped };

    void removePipes();
    UniqueFd openRequestPipe();
    Received readPipeRequest(int fd, std::string& line);
    // The answer's UTF-8 bytes, with the end mark.
    void answerThroughResponsePipe(const std::string& bytes);
    UniqueFd openResponsePipe(size_t answerSize);
    bool writeWhole(int fd, const std::string& bytes);
    void waitUntilDrained(int fd);

    const RequestAnswerer answer;
    const IpcChannelPaths paths;
    const ChannelStop& stop;
    const std::atomic<bool>& stopping;
    UniqueFd firstRequestPipe;
    bool pipesCreated = false;
};
