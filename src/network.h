// Listening, accepting and connecting, below the HTTP logic.
#pragma once

struct CONNECTION_T;

inline constexpr int NET_LISTEN_SLOTS = 20;

struct NET_LISTENER {
    int state;  // 1 listening, 0 free
    int fd;
    int port;
    char* address;  // null: every address
};

extern NET_LISTENER listeners[NET_LISTEN_SLOTS];

void net_init();
int net_listen(int port, const char* address);
void net_listen_closeall();
CONNECTION_T* net_accept(int timeout);
void net_close(CONNECTION_T* conn);
