// TLS client set-up shared by every encrypted socket: the verifying client
// context, the socket transport under a TLS connection, and the thread
// set-up the cryptographic library may need.
#pragma once

#include <cstdint>

#include <openssl/ssl.h>

// Installs and removes the library's locking and thread-id callbacks.
// Start-up calls SSL_thread_setup once after initialising the library.
void SSL_thread_setup();
void SSL_thread_cleanup();

// A client context that verifies the server: its certificate must chain to
// the system's trusted CAs (plus those of `cafile` when given), and TLS 1.2
// is the oldest version spoken. Returns a new reference (SSL_CTX_free it),
// or null after logging why. The context without `cafile` is built once
// and shared.
SSL_CTX* ssl_client_context(const char* cafile = nullptr);

// State of the transport under one TLS connection.
struct SSL_IO_STATE {
    int fd = -1;
    // Absolute time (milliseconds of CLOCK_MONOTONIC) after which waiting
    // for the descriptor fails as a time-out; -1 leaves waiting to the
    // descriptor's own blocking mode.
    int64_t deadline = -1;
    // Set when a deadline passed during the last operation.
    bool timed_out = false;
    // Set when the peer closed the TCP connection.
    bool eof = false;
};

// A transport for SSL_set_bio over state->fd: sends never raise SIGPIPE,
// and while state->deadline is set every wait ends by it. The state must
// outlive the BIO. Null on failure.
BIO* ssl_socket_bio_new(SSL_IO_STATE* state);

// Milliseconds of CLOCK_MONOTONIC.
int64_t ssl_now_ms();

// Binds a new TLS connection to `host`: sets the name checked against the
// certificate (an IP literal is checked against the certificate's IP
// addresses) and, for a DNS name, the server name sent (RFC 6066 section 3
// forbids literal addresses there). False when the host is empty or cannot
// be set.
bool ssl_set_host(SSL* ssl, const char* host);

// The reason of the last TLS failure on `ssl` for a log line: the
// certificate verification result when that failed, else the library's
// error queue.
const char* ssl_failure_reason(SSL* ssl, char* buffer, size_t size);
