#include "network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "compat.h"
#include "connection.h"
#include "log.h"
#include "main.h"
#include "mem.h"
#include "socket.h"

NET_LISTENER listeners[NET_LISTEN_SLOTS];

namespace {
// Guards the listening table against HUP closing it while the accept loop
// works on it. Never held across a blocking call.
std::mutex listen_lock;

// A descriptor kept in reserve: when the process runs out of descriptors, it
// is released to accept and at once close the waiting client, so that the
// accept loop neither spins on a ready listener nor floods the log.
int spare_fd = -1;
time_t last_exhaustion_log = 0;

void spare_reserve() {
    if (spare_fd < 0) spare_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

int getsockopt_int(int fd, int level, int name) {
    int v = 0;
    socklen_t len = sizeof(v);
    if (getsockopt(fd, level, name, &v, &len) != 0) return 0;
    return v;
}

void setsockopt_int(int fd, int level, int name, int value) {
    setsockopt(fd, level, name, &value, sizeof(value));
}

// Accepts and drops one waiting client when descriptors are exhausted.
void drop_one_client(int listen_fd) {
    time_t now = time(nullptr);
    if (now - last_exhaustion_log >= 10) {
        last_exhaustion_log = now;
        putlog(LOG_ERROR | LOG_NETWORK,
               "out of file descriptors: refusing new connections until some are freed");
    }
    if (spare_fd >= 0) {
        close(spare_fd);
        spare_fd = -1;
        int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) close(fd);
        spare_reserve();
    } else {
        // Nothing to release: back off instead of spinning on the listener.
        usleep(100000);
    }
}
}  // namespace

void net_init() {
    std::lock_guard<std::mutex> guard(listen_lock);
    for (auto& l : listeners) {
        l.state = 0;
        l.fd = -1;
        l.port = 0;
        free(l.address);
        l.address = nullptr;
    }
    spare_reserve();
}

int net_listen(int port, const char* address) {
    int somaxconn = 25;
    if (FILE* f = fopen("/proc/sys/net/core/somaxconn", "re")) {
        unsigned v;
        if (fscanf(f, "%u", &v) == 1) {
            somaxconn = static_cast<int>(v);
            putlog(LOG_NETWORK, "default system somaxconn: %d", somaxconn);
        } else {
            putlog(LOG_ERROR, "default system somaxconn: %d", somaxconn);
        }
        fclose(f);
    }
    int queue = somaxconn < MAXTHREADS ? somaxconn : MAXTHREADS;
    putlog(LOG_NETWORK, "listen queue: %d", queue);

    std::lock_guard<std::mutex> guard(listen_lock);
    int slot = -1;
    for (int i = 0; i < NET_LISTEN_SLOTS; i++)
        if (listeners[i].state == 0) {
            slot = i;
            break;
        }
    if (slot < 0) return -1;
    int fd = s_socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;

    setsockopt_int(fd, SOL_SOCKET, SO_REUSEADDR, 1);
    setsockopt_int(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    setsockopt_int(fd, IPPROTO_TCP, TCP_NODELAY, 1);

    int rcv = getsockopt_int(fd, SOL_SOCKET, SO_RCVBUF);
    int snd = getsockopt_int(fd, SOL_SOCKET, SO_SNDBUF);
    putlog(LOG_NETWORK, "System Default TCP Buffer size for client->quillvane->website %d bytes",
           rcv);
    putlog(LOG_NETWORK, "System Default TCP Buffer size for client<-quillvane<-website %d bytes ",
           snd);
    if (rcv != 0) BLOCKSIZE = rcv;
    if (snd > BLOCKSIZE) BLOCKSIZE = snd;
    if (RCV_BUF > 0) {
        setsockopt_int(fd, SOL_SOCKET, SO_RCVBUF, RCV_BUF / 2);
        int got = getsockopt_int(fd, SOL_SOCKET, SO_RCVBUF);
        putlog(LOG_NETWORK, "TCP RCV Buffer size Requested[%d bytes ], Allowed[%d bytes ]",
               RCV_BUF, got);
        if (got > BLOCKSIZE) BLOCKSIZE = got;
    }
    if (SND_BUF > 0) {
        setsockopt_int(fd, SOL_SOCKET, SO_SNDBUF, SND_BUF / 2);
        int got = getsockopt_int(fd, SOL_SOCKET, SO_SNDBUF);
        putlog(LOG_NETWORK, "TCP SEND Buffer size Requested[%d bytes ], Allowed[%d bytes ]",
               SND_BUF, got);
        if (got > BLOCKSIZE) BLOCKSIZE = got;
    }
    putlog(LOG_NETWORK, "Memory allocation: per socket R/W: %d bytes", BLOCKSIZE);

    putlog(LOG_NETWORK, "System Default TCP_KEEPIDLE %d seconds",
           getsockopt_int(fd, IPPROTO_TCP, TCP_KEEPIDLE));
    putlog(LOG_NETWORK, "System Default TCP_KEEPINTVL %d seconds",
           getsockopt_int(fd, IPPROTO_TCP, TCP_KEEPINTVL));
    putlog(LOG_NETWORK, "System Default TCP_KEEPCNT %d probes",
           getsockopt_int(fd, IPPROTO_TCP, TCP_KEEPCNT));
    if (TCP_KEEPIDLE_TIME > 0) {
        setsockopt_int(fd, IPPROTO_TCP, TCP_KEEPIDLE, TCP_KEEPIDLE_TIME);
        putlog(LOG_NETWORK, "Changed TCP_KEEPIDLE to %d seconds",
               getsockopt_int(fd, IPPROTO_TCP, TCP_KEEPIDLE));
    }
    if (TCP_KEEPINTVL_TIME > 0) {
        setsockopt_int(fd, IPPROTO_TCP, TCP_KEEPINTVL, TCP_KEEPINTVL_TIME);
        putlog(LOG_NETWORK, "Changed TCP_KEEPINTVL to %d seconds",
               getsockopt_int(fd, IPPROTO_TCP, TCP_KEEPINTVL));
        if (TCP_KEEPCNT_COUNTS > 0) {
            setsockopt_int(fd, IPPROTO_TCP, TCP_KEEPCNT, TCP_KEEPCNT_COUNTS);
            putlog(LOG_NETWORK, "Changed TCP_KEEPCNT to %d probes",
                   getsockopt_int(fd, IPPROTO_TCP, TCP_KEEPCNT));
        }
    }

    struct sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = port > 0 && port < 65536;
    if (address && *address)
        ok = ok && inet_pton(AF_INET, address, &sa.sin_addr) == 1;
    else
        sa.sin_addr.s_addr = htonl(INADDR_ANY);
    if (!ok || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
        listen(fd, queue) != 0) {
        close(fd);
        putlog(LOG_ERROR | LOG_NETWORK, "failed to bind to %s:%d",
               address && *address ? address : "0.0.0.0", port);
        return -1;
    }
    listeners[slot].state = 1;
    listeners[slot].fd = fd;
    listeners[slot].port = port;
    listeners[slot].address = address && *address ? xstrdup(address) : nullptr;
    putlog(LOG_NETWORK, "listening on %s:%d", address && *address ? address : "0.0.0.0", port);
    return slot;
}

void net_listen_closeall() {
    std::lock_guard<std::mutex> guard(listen_lock);
    for (auto& l : listeners) {
        if (l.state != 1) continue;
        // shutdown() stops the listener and wakes a poll() that waits on it
        // in the accept loop; close() alone would leave it listening.
        shutdown(l.fd, SHUT_RDWR);
        close(l.fd);
        l.state = 0;
        l.fd = -1;
        free(l.address);
        l.address = nullptr;
    }
}

CONNECTION_T* net_accept(int timeout) {
    std::vector<pollfd> fds;
    std::vector<int> ports;
    {
        std::lock_guard<std::mutex> guard(listen_lock);
        for (auto& l : listeners) {
            if (l.state != 1) break;
            fds.push_back({l.fd, POLLIN, 0});
            ports.push_back(l.port);
        }
    }
    int r = poll(fds.data(), fds.size(), timeout < 0 ? -1 : timeout * 1000);
    if (r <= 0) return nullptr;

    for (size_t i = 0; i < fds.size(); i++) {
        if (!(fds[i].revents & (POLLIN | POLLERR | POLLHUP))) continue;
        struct sockaddr_in peer {};
        socklen_t plen = sizeof(peer);
        int fd;
        {
            std::lock_guard<std::mutex> guard(listen_lock);
            // The listener may have been closed (HUP) since the poll.
            if (i >= NET_LISTEN_SLOTS || listeners[i].state != 1 || listeners[i].fd != fds[i].fd)
                continue;
            fd = s_accept(fds[i].fd, reinterpret_cast<sockaddr*>(&peer), &plen);
            if (fd < 0 && (errno == EMFILE || errno == ENFILE)) {
                fd_failure();
                plen = sizeof(peer);
                fd = s_accept(fds[i].fd, reinterpret_cast<sockaddr*>(&peer), &plen);
                if (fd < 0 && (errno == EMFILE || errno == ENFILE)) {
                    drop_one_client(fds[i].fd);
                    continue;
                }
            }
        }
        if (fd < 0) {
            int e = errno;
            if (e != ENOTSOCK && e != EAGAIN && e != ECONNABORTED && e != EINVAL)
                putlog(LOG_ERROR | LOG_NETWORK,
                       "[system: accept:%d:%s], in %s, failed to accept a new connection", e,
                       strerror(e), "net_accept");
            continue;
        }
        char ip[INET_ADDRSTRLEN] = "";
        if (peer.sin_family != AF_INET || !inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof(ip))) {
            putlog(LOG_NETWORK, "client ip identification failed");
            close(fd);
            continue;
        }
        struct sockaddr_in local {};
        socklen_t llen = sizeof(local);
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen) != 0) {
            int e = errno;
            putlog(LOG_ERROR | LOG_NETWORK,
                   "[system: getsockname:%d:%s], in %s, problem in accepting a new connection", e,
                   strerror(e), "net_accept");
            close(fd);
            continue;
        }
        char iface[INET_ADDRSTRLEN] = "";
        if (!inet_ntop(AF_INET, &local.sin_addr, iface, sizeof(iface)) || iface[0] == '\0') {
            putlog(LOG_NETWORK, "interface ip identification failed");
            close(fd);
            continue;
        }
        CONNECTION_T* conn = connection_new();
        conn->client = new Socket(fd);
        conn->port = ports[i];
        conn->ip = xstrdup(ip);
        conn->interface = xstrdup(iface);
        return conn;
    }
    return nullptr;
}

void net_close(CONNECTION_T* conn) {
    // The performance log counts closed connections here once it exists.
    if (conn == nullptr) return;
    putlog(LOG_NETWORK, "%s disconnected after making %d requests", conn->ip ? conn->ip : "-",
           static_cast<int>(conn->requests));
    delete conn->client;
    conn->client = nullptr;
    connection_free(conn);
}
