#pragma once

// A connected pair of local stream sockets, each end closed with its holder.

#include <sys/socket.h>

#include "app/UniqueFd.h"

struct SocketPair {
    SocketPair()
    {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
            near.reset(fds[0]);
            far.reset(fds[1]);
        }
    }
    UniqueFd near;
    UniqueFd far;
};
