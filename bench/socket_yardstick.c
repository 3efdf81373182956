/* The yardstick for the control socket's round trip: the least a server can do for one
 * request in plain C on one thread -- accept, read up to the end byte (0x04), write the
 * answer, close. bench/many_servers.py runs it at the client's socket path in a namespace of
 * its own and times it with the same control client, request for request beside the real
 * client, so the machine's own cost of a round trip is told apart from ours.
 *
 *   socket_yardstick PATH ANSWER
 *
 * Prints "READY" once it listens; runs until it is ended (SIGTERM). */

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static void serve(int fd, const char* answer, size_t length)
{
    char request[65536];
    size_t have = 0;
    while (have < sizeof request) {
        ssize_t got = recv(fd, request + have, sizeof request - have, 0);
        if (got <= 0)
            return;
        if (memchr(request + have, 0x04, (size_t)got))
            break;
        have += (size_t)got;
    }
    while (length > 0) {
        ssize_t sent = send(fd, answer, length, MSG_NOSIGNAL);
        if (sent <= 0)
            return;
        answer += sent;
        length -= (size_t)sent;
    }
}

int main(int argc, char** argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s PATH ANSWER\n", argv[0]);
        return 2;
    }
    struct sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (strlen(argv[1]) >= sizeof address.sun_path) {
        fprintf(stderr, "path too long: %s\n", argv[1]);
        return 2;
    }
    strcpy(address.sun_path, argv[1]);
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    unlink(argv[1]);
    if (listener < 0 || bind(listener, (struct sockaddr*)&address, sizeof address) != 0 ||
        listen(listener, SOMAXCONN) != 0) {
        fprintf(stderr, "cannot listen at %s: %s\n", argv[1], strerror(errno));
        return 1;
    }
    printf("READY\n");
    fflush(stdout);
    const size_t length = strlen(argv[2]);
    for (;;) {
        int fd = accept(listener, NULL, NULL);
        if (fd < 0)
            continue;
        serve(fd, argv[2], length);
        close(fd);
    }
}
