#include "ssl.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <string>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "log.h"

// Host-name checks (SSL_set1_host and friends), TLS_client_method and the
// minimum-version setting need OpenSSL 1.1.0 or later; so does the
// library's own thread locking that SSL_thread_setup relies on.
#if OPENSSL_VERSION_NUMBER < 0x10100000L
#error "OpenSSL 1.1.0 or later is required"
#endif

void SSL_thread_setup() {
    // Since OpenSSL 1.1.0 the library creates and uses its own locks and
    // thread ids; CRYPTO_num_locks() is a constant 1 and the locking and
    // thread-id callback setters are no-ops kept for source compatibility.
    // There is nothing to install.
}

void SSL_thread_cleanup() {}

int64_t ssl_now_ms() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

namespace {

// Waits until `fd` has one of `events` or `deadline` passes: 1 ready
// (errors and hang-ups count as ready, the following call reports them),
// 0 time-out, -1 poll failure.
int wait_descriptor(int fd, short events, int64_t deadline) {
    struct pollfd p = {fd, events, 0};
    for (;;) {
        int64_t left = deadline - ssl_now_ms();
        if (left < 0) left = 0;
        int r = poll(&p, 1, left > INT_MAX ? INT_MAX : static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        return r > 0 ? 1 : r;
    }
}

SSL_IO_STATE* io_state(BIO* b) {
    return static_cast<SSL_IO_STATE*>(BIO_get_data(b));
}

int bio_read(BIO* b, char* data, int n) {
    SSL_IO_STATE* st = io_state(b);
    BIO_clear_retry_flags(b);
    if (n <= 0) return 0;
    const bool timed = st->deadline >= 0;
    for (;;) {
        if (timed) {
            int w = wait_descriptor(st->fd, POLLIN, st->deadline);
            if (w == 0) {
                st->timed_out = true;
                errno = EAGAIN;
                BIO_set_retry_read(b);
                return -1;
            }
        }
        ssize_t r = recv(st->fd, data, static_cast<size_t>(n), timed ? MSG_DONTWAIT : 0);
        if (r >= 0) {
            if (r == 0) st->eof = true;
            return static_cast<int>(r);
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (timed) continue;
            BIO_set_retry_read(b);
        }
        return -1;
    }
}

int bio_write(BIO* b, const char* data, int n) {
    SSL_IO_STATE* st = io_state(b);
    BIO_clear_retry_flags(b);
    if (n <= 0) return 0;
    const bool timed = st->deadline >= 0;
    for (;;) {
        if (timed) {
            int w = wait_descriptor(st->fd, POLLOUT, st->deadline);
            if (w == 0) {
                st->timed_out = true;
                errno = EAGAIN;
                BIO_set_retry_write(b);
                return -1;
            }
        }
        // MSG_NOSIGNAL: a peer that has gone gives EPIPE, not SIGPIPE.
        ssize_t r =
            send(st->fd, data, static_cast<size_t>(n), MSG_NOSIGNAL | (timed ? MSG_DONTWAIT : 0));
        if (r >= 0) return static_cast<int>(r);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (timed) continue;
            BIO_set_retry_write(b);
        }
        return -1;
    }
}

int bio_puts(BIO* b, const char* text) {
    return bio_write(b, text, static_cast<int>(strlen(text)));
}

long bio_ctrl(BIO* b, int cmd, long, void* ptr) {
    SSL_IO_STATE* st = io_state(b);
    switch (cmd) {
        case BIO_CTRL_FLUSH:
            return 1;
        case BIO_CTRL_EOF:
            return st->eof ? 1 : 0;
        case BIO_C_GET_FD:
            if (ptr != nullptr) *static_cast<int*>(ptr) = st->fd;
            return st->fd;
        default:
            // The descriptor belongs to the Socket: the BIO never closes it,
            // and has nothing buffered of its own.
            return 0;
    }
}

int bio_create(BIO* b) {
    BIO_set_init(b, 0);
    BIO_set_data(b, nullptr);
    return 1;
}

int bio_destroy(BIO* b) {
    BIO_set_init(b, 0);
    BIO_set_data(b, nullptr);
    return 1;
}

BIO_METHOD* socket_method() {
    static BIO_METHOD* method = [] {
        int type = BIO_get_new_index();
        BIO_METHOD* m = type < 0 ? nullptr
                                 : BIO_meth_new(type | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                                "quillvane socket");
        if (m == nullptr) return m;
        if (!BIO_meth_set_read(m, bio_read) || !BIO_meth_set_write(m, bio_write) ||
            !BIO_meth_set_puts(m, bio_puts) || !BIO_meth_set_ctrl(m, bio_ctrl) ||
            !BIO_meth_set_create(m, bio_create) || !BIO_meth_set_destroy(m, bio_destroy)) {
            BIO_meth_free(m);
            return static_cast<BIO_METHOD*>(nullptr);
        }
        return m;
    }();
    return method;
}

void log_tls_error(const char* what) {
    unsigned long e = ERR_get_error();
    char text[256] = "";
    if (e != 0) ERR_error_string_n(e, text, sizeof(text));
    putlog(LOG_ERROR | LOG_NETWORK, "TLS: %s failed: %s", what, text);
    ERR_clear_error();
}

SSL_CTX* new_client_context(const char* cafile) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) {
        log_tls_error("creating a client context");
        return nullptr;
    }
    // RFC 8996 retires TLS 1.0 and 1.1.
    bool ok = SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1;
    if (!ok) log_tls_error("setting the minimum protocol version");
    if (ok && SSL_CTX_set_default_verify_paths(ctx) != 1) {
        log_tls_error("loading the system's trusted certificates");
        ok = false;
    }
    if (ok && cafile != nullptr && SSL_CTX_load_verify_locations(ctx, cafile, nullptr) != 1) {
        log_tls_error("loading trusted certificates");
        ok = false;
    }
    if (!ok) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // Partial writes let Socket::Write count exactly what went out; a write
    // that must be retried is retried from the output buffer, whose address
    // may have moved since.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
#ifdef SSL_OP_IGNORE_UNEXPECTED_EOF
    // Many servers close the TCP connection without a close_notify; the end
    // of their data then reads as the end of data, as it does without TLS.
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
#endif
    return ctx;
}

std::mutex default_context_lock;
SSL_CTX* default_context = nullptr;

}  // namespace

SSL_CTX* ssl_client_context(const char* cafile) {
    if (cafile != nullptr) return new_client_context(cafile);
    // Loading the system's trust store costs far more than a handshake's
    // set-up, so one context serves every connection; contexts are safe to
    // share between threads once built.
    std::lock_guard<std::mutex> guard(default_context_lock);
    if (default_context == nullptr) default_context = new_client_context(nullptr);
    if (default_context == nullptr || SSL_CTX_up_ref(default_context) != 1) return nullptr;
    return default_context;
}

BIO* ssl_socket_bio_new(SSL_IO_STATE* state) {
    BIO_METHOD* m = socket_method();
    if (m == nullptr || state == nullptr) return nullptr;
    BIO* b = BIO_new(m);
    if (b == nullptr) return nullptr;
    BIO_set_data(b, state);
    BIO_set_init(b, 1);
    return b;
}

bool ssl_set_host(SSL* ssl, const char* host) {
    if (host == nullptr || *host == '\0') return false;
    std::string name(host);
    // "[::1]" as written in URLs.
    if (name.size() > 2 && name.front() == '[' && name.back() == ']')
        name = name.substr(1, name.size() - 2);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    unsigned char address[16];
    if (inet_pton(AF_INET, name.c_str(), address) == 1)
        return X509_VERIFY_PARAM_set1_ip(param, address, 4) == 1;
    if (inet_pton(AF_INET6, name.c_str(), address) == 1)
        return X509_VERIFY_PARAM_set1_ip(param, address, 16) == 1;
    // The absolute form "example.com." names the same host; neither the
    // certificate nor the server name carries the final dot.
    if (name.back() == '.') name.pop_back();
    if (name.empty()) return false;
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    return X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) == 1 &&
           SSL_set_tlsext_host_name(ssl, name.c_str()) == 1;
}

const char* ssl_failure_reason(SSL* ssl, char* buffer, size_t size) {
    long verify = ssl != nullptr ? SSL_get_verify_result(ssl) : X509_V_OK;
    if (verify != X509_V_OK) return X509_verify_cert_error_string(verify);
    unsigned long e = ERR_peek_last_error();
    if (e != 0 && size > 0) {
        ERR_error_string_n(e, buffer, size);
        return buffer;
    }
    return "connection closed or timed out";
}
