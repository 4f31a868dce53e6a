// Buffered socket over one connected stream descriptor.
#pragma once

#include <cstddef>

class Socket {
public:
    Socket() = default;
    explicit Socket(int descriptor) : fd(descriptor) {}
    ~Socket();
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // Bytes delivered, 0 on time-out or end of data, -1 on error. A timeout
    // of -1 waits without limit.
    long Read(char* buffer, long length, int timeout = -1);
    // Writes everything; the bytes written or -1.
    long Write(const char* data, long length);
    void Flush() {}

    int fd = -1;
    unsigned char closed = 0;
};
