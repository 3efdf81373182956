/*
 * Holds at most one file descriptor and closes it when reset or destroyed. Moves hand ownership
 * over and leave the source at -1, which valid() reports as empty.
 */
#pragma once

#include <unistd.h>

#include <utility>

// One owned file descriptor, closed when the owner goes away.
class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : fd(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept : fd(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }

    int get() const { return fd; }
    bool valid() const { return fd >= 0; }
    // Gives up ownership without closing: the caller must close the returned descriptor.
    int release() { return std::exchange(fd, -1); }
    void reset(int newFd = -1)
    {
        // A negative value counts as empty, so nothing is closed for it.
        if (fd >= 0)
            ::close(fd);
        fd = newFd;
    }

private:
    int fd;
};
