// Serving one client connection, request after request: reading and
// admitting each request, choosing who answers it, and deciding after each
// one whether the connection is kept, parked in the client pool or closed.
#pragma once

#include <cstdint>
#include <vector>

struct CONNECTION_T;

// The steps of one request, in the order they run. Each step is a function
// that returns the step that comes next; `done` and `close` end the request.
// Any step may end it early: the rest are skipped, and the connection goes on
// to the log and the reset.
//
// Where later request-side steps go:
// - request header filter and the request's cookie filter: `admit`, once
//   "https" has settled the URL, before `route`;
// - redirection: `admit` after the limit check, and again in `route` for an
//   origin-form request once its host is known;
// - upload and transfer limits: the body's size in `read_body`, the limit
//   section's check of the request in `admit`;
// - URL and DNS blacklists: processing stage "request check", run by
//   `request_check` beside the URL filter;
// - keyword filter on request bodies and external parsers: processing stages
//   "request modification" and "authentication", run by process_request in
//   `admit`, after `read_body` has the body;
// - host statistics and prefetching: `url_commands`, before its pages;
// - upstream proxy selection: `connect`, before the connection is made.
enum class RequestStep {
    read_header,     // the request header read from the client
    parse_header,    // parsed; keep-alive decided; URL commands taken from the URL
    rewrite_header,  // processing stage "request header" run on the text, parsed again
    describe,        // log entry, URL commands and CLIENT variables of the final header
    read_body,       // the body buffered, or marked for relaying
    admit,           // authentication, request modification, bypass, "https"
    route,           // web interface, or admission by type (proxy, origin form, CONNECT)
    url_commands,    // the pages URL commands ask for
    request_check,   // processing stage "request check" (URL filter and the like)
    cache_lookup,    // the cached object, or the page of one still being fetched
    connect,         // encodings asked for; the upstream connection or a stale copy
    dispatch,        // CONNECT tunnel, the scheme's handler or the HTTP exchange
    done,            // the request is over
    close,           // the request is over and nothing more can be read on the connection
};

// Serves the connection until it is closed (and freed) or parked.
CONNECTION_T* handle_connection(CONNECTION_T* conn);
// Serves one request; the outcome is in the record (reply sent or not,
// keepalive_client, flags, entry).
void handle_request(CONNECTION_T* conn);
// Serves one request as handle_request does; `trace`, when given, receives
// each step as it begins.
void request_run(CONNECTION_T* conn, std::vector<RequestStep>* trace);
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
