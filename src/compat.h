// Descriptor-creating system calls with recovery from a full file table, and
// small file-system helpers. Every descriptor they create is close-on-exec,
// so that external programs started by the daemon inherit none.
#pragma once

#include <dirent.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <unistd.h>

#include <cstdio>

// Called when a descriptor could not be created because the file table is
// full: logs it and runs the recovery hook, which frees descriptors (start-up
// registers one that closes idle pooled client and server connections).
void fd_failure();
// Sets the hook fd_failure runs; null removes it. It may run on any thread.
void fd_failure_hook_set(void (*hook)());

int s_open(const char* path, int flags, mode_t mode = 0);
int s_open64(const char* path, int flags, mode_t mode = 0);
FILE* s_fopen(const char* path, const char* mode);
DIR* s_opendir(const char* path);
int s_socket(int family, int type, int protocol);
int s_accept(int socket, struct sockaddr* address, socklen_t* length);

// Creates every directory of an absolute path; 1 on success, -1 on failure.
int create_recursive_directory(const char* path);

// Owns a descriptor and closes it when it goes out of scope.
class Descriptor {
  public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    // Gives the descriptor up without closing it.
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

  private:
    int fd_;
};
