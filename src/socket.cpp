#include "socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

Socket::~Socket() {
    Flush();
    if (fd >= 0) close(fd);
}

long Socket::Read(char* buffer, long length, int timeout) {
    if (fd < 0 || length <= 0) return -1;
    struct pollfd p = {fd, POLLIN, 0};
    int r;
    do {
        r = poll(&p, 1, timeout < 0 ? -1 : timeout * 1000);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return 0;
    if (r < 0) return -1;
    ssize_t n;
    do {
        n = recv(fd, buffer, static_cast<size_t>(length), 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) closed = 1;
    return n;
}

long Socket::Write(const char* data, long length) {
    if (fd < 0 || length < 0) return -1;
    long done = 0;
    while (done < length) {
        ssize_t n = send(fd, data + done, static_cast<size_t>(length - done), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        done += n;
    }
    return done;
}
