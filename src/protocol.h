// Serving one client connection, request after request: reading and
// admitting each request, choosing who answers it, and deciding after each
// one whether the connection is kept, parked in the client pool or closed.
#pragma once

#include <cstdint>

struct CONNECTION_T;

// Serves the connection until it is closed (and freed) or parked.
void handle_connection(CONNECTION_T* conn);
// Serves one request; the outcome is in the record (reply sent or not,
// keepalive_client, flags, entry).
void handle_request(CONNECTION_T* conn);
// Applies the "bypass" URL command to conn->bypass.
void bypass_check(CONNECTION_T* conn);
// The bypass bits after a "bypass" value: null sets every bit, empty
// changes nothing;
// otherwise '+' (the initial mode) adds and '-' removes the bits of the
// letters that follow (f h m r c w e p k d a i); other characters are
// ignored.
uint32_t bypass_apply(uint32_t bits, const char* value);
// Whether the request is for the built-in web interface ("quillvane.cfg").
// An origin-form request naming it in its Host line is turned into proxy
// form.
bool isthis_interface_request(CONNECTION_T* conn);
// Releases the per-request state after a request and counts it.
void request_reset(CONNECTION_T* conn);

// The reserved host name of the web interface.
inline constexpr const char* INTERFACE_HOST = "quillvane.cfg";
