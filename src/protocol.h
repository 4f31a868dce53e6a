// Serving one client connection, request after request.
#pragma once

struct CONNECTION_T;

// Serves the connection until it is closed (and freed) or parked.
void handle_connection(CONNECTION_T* conn);
