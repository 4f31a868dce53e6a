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
    // The request and reply headers, the body and the upstream socket are
    // released by the per-request reset before a connection ends.
    free(conn->proxy_host);
    free(conn->proxy_user);
    free(conn->proxy_password);
    free(conn->proxy_domain);
    free(conn->proxy_auth_header);
    free(conn->ip);
    free(conn->interface);
    free(conn->username);
    delete conn;
}
