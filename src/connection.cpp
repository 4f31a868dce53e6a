#include "connection.h"

#include <cstdlib>

#include "socket.h"

GLOBAL* global = nullptr;

CONNECTION_T* connection_new() { return new CONNECTION_T; }

void connection_free(CONNECTION_T* conn) {
    if (conn == nullptr) return;
    // Private upstream connections owned by this client are closed here once
    // the server pool exists.
    delete conn->client;
    free(conn->ip);
    free(conn->interface);
    free(conn->username);
    delete conn;
}
