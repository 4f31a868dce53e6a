#include "proto_http.h"

#include <poll.h>
#include <strings.h>

#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "cache.h"
#include "chunked.h"
#include "connection.h"
#include "filebuf.h"
#include "forward.h"
#include "general.h"
#include "header.h"
#include "header_section.h"
#include "hstream.h"
#include "interface.h"
#include "log.h"
#include "mem.h"
#include "mime.h"
#include "misc.h"
#include "module.h"
#include "network.h"
#include "prefetch.h"
#include "profiles.h"
#include "redirect.h"
#include "serverpool.h"
#include "socket.h"
#include "socks.h"
#include "templates.h"
#include "url.h"
#include "urlcommand.h"

namespace {
using HeaderPtr = std::unique_ptr<HEADER, decltype(&http_header_free)>;

const char* host_of(const CONNECTION_T* conn) {
    return conn->request && !conn->request->host.empty() ? conn->request->host.c_str() : "server";
}

int request_mode(const CONNECTION_T* conn) {
    return conn->forward_type == ForwardType::http_proxy ? HEADER_MODE_PROXY : HEADER_MODE_DIRECT;
}

const HTTP_HEADER* find_line(const HEADER* h, const char* name) {
    return header_line_find(h, name);
}

// RFC 9110 section 9.2.2: only these may be sent again after a connection
// failed under them without the client's consent.
bool idempotent(const HEADER* request) {
    static const char* const kMethods[] = {"GET", "HEAD", "OPTIONS", "TRACE", "PUT", "DELETE"};
    for (const char* m : kMethods)
        if (strcasecmp(request->method.c_str(), m) == 0) return true;
    return false;
}

// Whether credentials bind the connection they travel on (NTLM, and
// Negotiate, which may carry NTLM) rather than one request.
bool connection_credentials(const std::string& value) {
    for (const char* scheme : {"NTLM", "Negotiate"}) {
        const size_t n = strlen(scheme);
        if (strncasecmp(value.c_str(), scheme, n) == 0 &&
            (value.size() == n || value[n] == ' ' || value[n] == '\t'))
            return true;
    }
    return false;
}

// Whether the client's Proxy-Authorization goes on to the upstream proxy:
// only when no credentials of this proxy's own are configured for it and
// this proxy did not take the credentials for itself (a parent that
// authenticates the end users would otherwise answer 407 for ever).
bool forwards_client_credentials(const CONNECTION_T* conn) {
    return (conn->forward_type == ForwardType::http_proxy ||
            conn->forward_type == ForwardType::connect_tunnel) &&
           conn->request.get() != nullptr && !conn->request->proxy_authorization.empty() &&
           conn->proxy_user.empty() && !(conn->auth_flags & AUTH_PROXY_CONSUMED) &&
           conn->auth_state != AuthState::completed;
}

// The server-pool key of the current upstream. TLS and the upstream proxy
// user are part of it: a plain connection must never serve an https request,
// nor one authenticated as one proxy user serve another.
struct PoolKey {
    std::string protocol;
    std::string host;
    int port = 0;
    std::string user;
    std::string password;
    unsigned owner = SERVERPOOL_COMMON;
    bool tls = false;
    std::string proxy_user;
};

PoolKey pool_key(const CONNECTION_T* conn) {
    const HEADER* r = conn->request.get();
    PoolKey key;
    key.protocol = r->protocol;
    key.tls = (conn->flags & REQ_HTTPS) == REQ_HTTPS;
    if (conn->forward_type == ForwardType::http_proxy) {
        key.host = !conn->proxy_host.empty() ? conn->proxy_host : r->host;
        key.port = conn->proxy_port;
        key.proxy_user = conn->proxy_user;
    } else {
        key.host = r->host;
        key.port = static_cast<int>(r->port);
    }
    key.user = r->user;
    key.password = r->password;
    key.owner = static_cast<unsigned>(conn->server_owner);
    return key;
}

const char* or_null(const std::string& s) {
    return s.empty() ? nullptr : s.c_str();
}

Socket* pool_find(const PoolKey& k) {
    if (global == nullptr || global->serverpool == nullptr) return nullptr;
    return global->serverpool->Find(k.protocol.c_str(), k.host.c_str(), k.port, or_null(k.user),
                                    or_null(k.password), k.owner, k.tls, or_null(k.proxy_user));
}

void pool_add(Socket* socket, const PoolKey& k) {
    if (global == nullptr || global->serverpool == nullptr) {
        delete socket;
        return;
    }
    global->serverpool->Add(socket, k.protocol.c_str(), k.host.c_str(), k.port, or_null(k.user),
                            or_null(k.password), k.owner, or_null(k.proxy_user));
}

bool writable_now(const Socket* socket) {
    pollfd p = {socket->fd, POLLOUT, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) && !(p.revents & (POLLERR | POLLHUP));
}

// Sends the request header, then the buffered body if there is one.
bool send_request(CONNECTION_T* conn) {
    if (header_send(conn->request.get(), conn, Side::server, request_mode(conn)) < 0) return false;
    if (conn->body && conn->body->length > 0 && !(conn->flags & REQ_STREAM_BODY))
        return net_filebuf_send(conn->body.get(), conn, Side::server) >= 0;
    return true;
}

int callback_adapter(void* argument, unsigned length, const char* data) {
    if (data == nullptr || length == static_cast<unsigned>(-1)) return 0;
    return protocol_http_read_callback(static_cast<CONNECTION_T*>(argument), length, data);
}

// Registers the block callback on the upstream socket for one transfer.
class ReadCallback {
  public:
    ReadCallback(CONNECTION_T* conn, Side side) {
        if (side == Side::server && conn->server) {
            socket = conn->server.get();
            id = socket->CallBackAdd(callback_adapter, conn, SOCKET_EVENT_READ);
        }
    }
    ~ReadCallback() {
        if (socket) socket->CallBackRemove(id);
    }
    void enable(bool on) {
        if (socket) socket->CallBackMaskSet(id, on ? SOCKET_EVENT_READ : 0);
    }
    ReadCallback(const ReadCallback&) = delete;
    ReadCallback& operator=(const ReadCallback&) = delete;

  private:
    Socket* socket = nullptr;
    unsigned id = 0;
};

HEADER* side_header(CONNECTION_T* conn, Side side) {
    return side == Side::server ? conn->reply.get() : conn->request.get();
}

Socket* side_socket(CONNECTION_T* conn, Side side) {
    return side == Side::server ? conn->server.get() : conn->client.get();
}

// Reads chunk framing from the side's socket, a byte at a time, until the
// decoder reaches a chunk's data or the end of the body. The decoder fails
// at the first byte that breaks the framing, so a malformed chunk is never
// waited on. False on a framing error (logged), a time-out or a hang-up.
bool chunk_framing(CONNECTION_T* conn, Side side, ChunkDecoder& chunks) {
    Socket* s = side_socket(conn, side);
    if (s == nullptr) return false;
    while (chunks.state() != ChunkDecoder::State::Data && !chunks.done()) {
        // Between chunks the other side is watched: a client that leaves
        // ends the transfer (unless the body fills a cache object that
        // another client reads).
        if (s->InputLength() == 0 && net_wait_source(conn, side, 0) != 1) return false;
        char c;
        if (s->Read(&c, 1, std::max(conn->ctimeout, 1)) != 1) return false;
        chunks.framing(&c, 1);
        if (chunks.failed()) {
            conn->flags |= REQ_BAD_FRAMING;
            putlog(LOG_ERROR | LOG_SECURITY, "[IP:%s] malformed chunked body from %s: %s",
                   ip_of(conn), side == Side::server ? "server" : "client", chunks.error());
            return false;
        }
    }
    return true;
}

// Reads the rest of a request body the client announced and nobody took.
void drop_unread_request_body(CONNECTION_T* conn) {
    if (conn->request && (conn->request->flags & HEADER_HAS_BODY) &&
        (conn->flags & REQ_STREAM_BODY)) {
        putlog(LOG_WARNING | LOG_REQUESTS, "%s:%d must recieve the POSTDATA and discard it",
               "process_request", __LINE__);
        http_transfer_discard(conn, Side::client);
        conn->flags &= ~REQ_STREAM_BODY;
    }
}

// The most of a chunked reply held for an HTTP/1.0 client only to send it
// with a length; past it the body is relayed and the connection's end
// delimits it.
constexpr uint64_t kFramingBufferMax = 1024 * 1024;

// The general section's limit on bodies held in memory.
// What the URL command "process" lets a response grow to in memory: beyond
// the configured limit, but not without bound.
constexpr uint64_t kProcessBufferMax = 512ull * 1024 * 1024;

uint64_t download_buffer_cap(CONNECTION_T* conn) {
    uint64_t cap = conn->settings.maxdbuffer;
    if (cap == 0) cap = 10ull * 1024 * 1024;
    if (url_command_find(conn->url_commands, "process")) cap = std::max(cap, kProcessBufferMax);
    return cap;
}

bool content_encoded(const HEADER* reply) {
    return !reply->content_encoding.empty() &&
           strcasecmp(reply->content_encoding.c_str(), "identity") != 0;
}

bool bodiless_status(int status) {
    return (status >= 100 && status < 200) || status == 204 || status == 304;
}

// Whether the reply's end is known without the connection's end: a length,
// chunks, or no body at all (RFC 9112 section 6.3).
bool body_delimited(const CONNECTION_T* conn, const HEADER* reply) {
    return (reply->flags & HEADER_HAS_LENGTH) || reply->chunked || (conn->flags & REQ_HEAD) ||
           bodiless_status(reply->status);
}
}  // namespace

// ---------------------------------------------------------------------------
// Stages around the fetch.

bool process_request(CONNECTION_T* conn, Filebuf* body) {
    // The stages may answer with a page in the body buffer: a request
    // without one gets an empty buffer of its own.
    if (body == nullptr) {
        if (conn->body == nullptr) conn->body = std::make_unique<Filebuf>();
        body = conn->body.get();
    }
    processors.Execute(STAGE_AUTHENTICATE, conn, body);
    if (!conn->username.empty()) {
        // The "users" statistics counter joins here.
        conn->entry.username = conn->username;
        conn->variables["USERNAME"] = conn->username;
    }
    if (conn->reply == nullptr) processors.Execute(STAGE_REQUEST_MODIFY, conn, body);
    if (conn->reply == nullptr) {
        // A relayed body keeps the framing it arrives with; a buffered one
        // goes out with its length.
        if (!(conn->flags & REQ_STREAM_BODY)) conn->request->chunked = 0;
        if (body && body->length > 0) {
            conn->request->content_length = body->length;
            conn->request->flags |= HEADER_HAS_LENGTH;
        }
        return true;
    }
    drop_unread_request_body(conn);
    HEADER* reply = conn->reply.get();
    reply->chunked = 0;
    reply->content_length = body ? body->length : 0;
    reply->flags |= HEADER_HAS_LENGTH;
    // A challenge or a refusal answered here: logged as the denial it is,
    // with the bytes of the page that went out.
    const CacheCode code = conn->entry.cache_code;
    conn->entry.answered_locally(reply->status,
                                 code == CacheCode::unspecified ? CacheCode::tcp_denied : code);
    conn->entry.size = 0;
    if (header_send(reply, conn, Side::client, HEADER_MODE_CLIENT) >= 0 && body &&
        body->length > 0 && !(conn->flags & REQ_HEAD) &&
        net_filebuf_send(body, conn, Side::client) >= 0)
        conn->entry.size = body->length;
    conn->reply.reset();
    return false;
}

bool process_response(CONNECTION_T* conn, Filebuf* buffer) {
    if (processors.Execute(STAGE_RESPONSE_CHECK, conn, buffer) == 1) {
        conn->entry.set_cachecode(CacheCode::tcp_denied);
        conn->entry.status = 403;
        return false;
    }
    processors.Execute(STAGE_RESPONSE_MODIFY, conn, buffer);
    // The cache object is flagged as modified here once the cache exists.
    return true;
}

// ---------------------------------------------------------------------------
// Upstream connections.

namespace {
// Records the peer the request goes to, and gives the upstream connection
// to this client alone when its credentials authenticate the connection.
void upstream_prepare(CONNECTION_T* conn) {
    HEADER* req = conn->request.get();
    conn->keepalive_server = 0;
    if (conn->forward_type == ForwardType::http_proxy ||
        conn->forward_type == ForwardType::socks4 || conn->forward_type == ForwardType::socks5 ||
        conn->forward_type == ForwardType::connect_tunnel) {
        conn->entry.peer = or_dash(conn->proxy_host);
    } else {
        conn->entry.set_peercode(PeerCode::direct);
        conn->entry.peer = req->host;
    }

    // NTLM and Negotiate authenticate the connection, not the request: once
    // such credentials go out on it, the connection speaks for this client
    // alone, before any 401 and for the rest of the client's connection.
    conn->proxy_auth_header.clear();
    const bool forwarding = forwards_client_credentials(conn);
    if (forwarding) conn->proxy_auth_header = req->proxy_authorization;
    if (connection_credentials(req->authorization) ||
        (forwarding && connection_credentials(req->proxy_authorization)))
        conn->server_owner = static_cast<int>(conn->clientid);
}

// Takes a pooled connection for the request into `conn->server` when one
// may serve it: whether it did.
bool upstream_reuse(CONNECTION_T* conn) {
    HEADER* req = conn->request.get();
    // A request with a body, or one that is not idempotent, never takes a
    // pooled connection: a stale one would force sending it twice.
    if (req->kind == HEADER_CONNECT || (req->flags & HEADER_HAS_BODY) || !idempotent(req))
        return false;
    PoolKey key = pool_key(conn);
    Socket* pooled = pool_find(key);
    if (pooled == nullptr) return false;
    if (writable_now(pooled)) {
        conn->server.reset(pooled);
        conn->flags |= REQ_REUSED;
        conn->keepalive_server = 1;
        putlog(LOG_DEBUG | LOG_NETWORK, "reusing a %s socket from connection pool%s",
               conn->server_owner == static_cast<int>(conn->clientid) ? "private" : "common", "");
        return true;
    }
    net_linger_off(pooled->fd);
    delete pooled;
    putlog(LOG_WARNING | LOG_NETWORK, "server pool returned an unusable socket");
    return false;
}

// Opens a new connection to the upstream proxy or the origin into
// `conn->server`: the descriptor, or a negative failure code.
int upstream_open(CONNECTION_T* conn) {
    HEADER* req = conn->request.get();
    in_addr local{};
    if (network_section) local = network_section->interface_select(conn);
    int fd;
    switch (conn->forward_type) {
        case ForwardType::http_proxy:
            fd = net_connect(
                !conn->proxy_host.empty() ? conn->proxy_host.c_str() : req->host.c_str(),
                conn->proxy_port, local, conn->ctimeout);
            if (fd < 0) {
                putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s]connection to proxy server failed",
                       ip_of(conn));
                return fd;
            }
            conn->server = std::make_unique<Socket>(fd);
            break;
        case ForwardType::socks4:
        case ForwardType::socks5: {
            const bool v4 = conn->forward_type == ForwardType::socks4;
            fd = net_connect(conn->proxy_host.c_str(), conn->proxy_port, local, conn->ctimeout);
            int rc = fd;
            if (fd >= 0) {
                conn->server = std::make_unique<Socket>(fd);
                rc = v4 ? proxy_socks4(conn) : proxy_socks5(conn);
            }
            if (rc != SOCKS_OK) {
                putlog(LOG_ERROR | LOG_NETWORK,
                       v4 ? "[IP:%s] connection to socks4 server failed"
                          : "[IP:%s] connection to socks5 server failed",
                       ip_of(conn));
                conn->server.reset();
                return rc == SOCKS_NODNS ? NET_CONNECT_NODNS : NET_CONNECT_FAILED;
            }
            break;
        }
        case ForwardType::connect_tunnel:
            fd = net_connect(
                !conn->proxy_host.empty() ? conn->proxy_host.c_str() : req->host.c_str(),
                conn->proxy_port, local, conn->ctimeout);
            if (fd < 0) return fd;
            conn->server = std::make_unique<Socket>(fd);
            if (proxy_connect(conn) != 1) {
                putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] connection to proxy failed", ip_of(conn));
                conn->server.reset();
                return NET_CONNECT_FAILED;
            }
            break;
        default:
            fd = net_connect(req->host.c_str(), static_cast<int>(req->port), local, conn->ctimeout);
            if (fd < 0) return fd;
            conn->server = std::make_unique<Socket>(fd);
            break;
    }
    return fd;
}
}  // namespace

int protocol_start(CONNECTION_T* conn) {
    upstream_prepare(conn);
    if (upstream_reuse(conn)) return conn->server->fd;
    const int fd = upstream_open(conn);
    if (fd < 0) return fd;
    if ((conn->flags & REQ_HTTPS) == REQ_HTTPS &&
        !conn->server->Encrypt(1, conn->request->host.c_str(), std::max(conn->ctimeout, 1))) {
        conn->server.reset();
        return NET_CONNECT_FAILED;
    }
    return conn->server->fd;
}

int protocol_reconnect(CONNECTION_T* conn) {
    conn->server.reset();
    conn->flags &= ~REQ_REUSED;
    if (conn->client) conn->client->Flush();
    int rc = protocol_start(conn);
    // An upstream peer that went away meanwhile is left out and the
    // upstream chosen again.
    for (int i = 0; rc < 0 && i < 16 && forward_section && forward_section->peer_failed(conn);
         i++) {
        conn->forward_type = ForwardType::direct;
        forward_section->forward_do(conn);
        rc = protocol_start(conn);
    }
    return rc;
}

void protocol_server_release(CONNECTION_T* conn) {
    if (conn->server == nullptr) return;
    Socket* s = conn->server.release();
    if (conn->keepalive_server == 1 && conn->request && !s->closed) {
        pool_add(s, pool_key(conn));
    } else {
        delete s;
    }
}

std::optional<std::string> header_get_reconnect(CONNECTION_T* conn, int seconds) {
    putlog(LOG_DEBUG | LOG_HEADER, "%s:%d getting headers from server %s timeout: %d",
           "header_get_reconnect", __LINE__, host_of(conn), seconds);
    std::optional<std::string> text = header_get(conn, Side::server, seconds);
    for (int retry = 1; !text; retry++) {
        // A failed revalidation is answered by the caller, from the
        // stored copy or with a 504.
        if (conn->cache && (conn->flags & REQ_VALIDATE) && conn->keepalive_server == 0)
            return std::nullopt;
        if (conn->keepalive_server == 0 && !(conn->flags & REQ_PROXY_AUTH_SENT)) {
            reply_local(conn, LocalReply{.status = 503,
                                         .page = "noconnect",
                                         .filter = "",
                                         .cache = CacheCode::tcp_connection_failed,
                                         .keep_alive = true});
            net_dns_purge(host_of(conn));
            putlog(LOG_WARNING | LOG_REQUESTS, "[IP:%s] failed to get response headers from %s ",
                   ip_of(conn), host_of(conn));
            return std::nullopt;
        }
        if (conn->flags & REQ_STREAM_BODY) {
            putlog(LOG_WARNING | LOG_REQUESTS, "[IP:%s] %s dropped connection during direct POST",
                   ip_of(conn), host_of(conn));
            conn->keepalive_client = 0;
            return std::nullopt;
        }
        if (retry > 10) return std::nullopt;
        putlog(LOG_WARNING | LOG_REQUESTS, "[IP:%s] retry:%d to get response headers from %s ",
               ip_of(conn), retry, host_of(conn));
        int rc = protocol_reconnect(conn);
        if (rc < 0 && conn->cache && (conn->flags & REQ_VALIDATE)) return std::nullopt;
        if (rc < 0) {
            reply_local(conn, LocalReply{.status = 503,
                                         .page = error_to_template(rc),
                                         .cache = CacheCode::tcp_connection_failed,
                                         .keep_alive = true});
            putlog(LOG_WARNING | LOG_REQUESTS,
                   "[IP:%s] retrying failed to get response headers from %s ", ip_of(conn),
                   host_of(conn));
            return std::nullopt;
        }
        if (!send_request(conn)) continue;
        text = header_get(conn, Side::server, seconds);
    }
    if (log_debug_wanted(LOG_DEBUG | LOG_REQUESTS))
        putlog(LOG_DEBUG | LOG_REQUESTS, "[IP:%s] response headers from %s:\n%s", ip_of(conn),
               host_of(conn), header_log_text(*text).c_str());
    return text;
}

// ---------------------------------------------------------------------------
// Keep-alive and buffering decisions.

void keepalive_check_client(CONNECTION_T* conn) {
    if (conn->flags & REQ_FAILED) {
        conn->keepalive_client = conn->keepalive_server = 0;
        return;
    }
    const HEADER* req = conn->request.get();
    const HEADER* reply = conn->reply.get();
    bool keep = req != nullptr && req->kind != HEADER_CONNECT && req->keep_alive != 0 &&
                req->proxy_keep_alive != 0 &&
                (req->proxy_keep_alive == 1 || req->keep_alive == 1 ||
                 (req->version == 2 && reply != nullptr && reply->keep_alive != 0));
    // An HTTP/1.1 reply that states nothing keeps its connection (RFC 9112
    // section 9.3), so an HTTP/1.1 client is kept unless a side says close.
    conn->keepalive_client = keep ? 1 : 0;
}

bool resp_code_check(int status) {
    if (status == 400) return false;
    if (status >= 403 && status <= 406) return false;
    if (status >= 408 && status <= 416) return false;
    if (status >= 500 && status <= 505) return false;
    return true;
}

void keepalive_check_server(CONNECTION_T* conn) {
    const HEADER* reply = conn->reply.get();
    const bool delimited = reply != nullptr && body_delimited(conn, reply);
    bool keep = conn->server != nullptr && !conn->server->closed && reply != nullptr &&
                resp_code_check(reply->status) && reply->keep_alive != 0 &&
                !(conn->flags & REQ_FAILED) && delimited &&
                (reply->keep_alive == 1 || reply->proxy_keep_alive == 1 ||
                 (reply->version == 2 && reply->proxy_keep_alive != 0));
    if ((conn->flags & REQ_FAILED) || (reply != nullptr && !delimited)) conn->keepalive_client = 0;
    conn->keepalive_server = keep ? 1 : 0;
}

bool accepts_encoded_content(CONNECTION_T* conn) {
    // The client's own value: the request's line may already have been
    // rewritten for the server.
    const std::string& accepted = conn->client_encoding.empty() && conn->request
                                      ? conn->request->accept_encoding
                                      : conn->client_encoding;
    if (!(conn->flags & REQ_ENCODED) &&
        (strcasestr(accepted.c_str(), "gzip") || strcasestr(accepted.c_str(), "deflate")))
        return true;
    putlog(LOG_DEBUG | LOG_REQUESTS, "[IP:%s] client doesn't support encoded content", ip_of(conn));
    return false;
}

namespace {
// Why a response body is collected in memory: not at all, only to frame it
// (a chunked reply for an HTTP/1.0 client, which needs a length or the end of
// the connection instead), or because its content is needed whole.
enum class Buffering { none, framing, content };

Buffering buffering_need(CONNECTION_T* conn) {
    HEADER* reply = conn->reply.get();
    // The URL command "process" raises this limit (download_buffer_cap).
    if ((reply->flags & HEADER_HAS_LENGTH) && reply->content_length > download_buffer_cap(conn)) {
        putlog(LOG_DEBUG | LOG_REQUESTS,
               "warn: [IP:%s] response exceeds maximum download buffer size", ip_of(conn));
        return Buffering::none;
    }
    const bool encoded = content_encoded(reply);
    if (conn->flags & REQ_PREFETCH)
        return conn->html != nullptr && encoded ? Buffering::content : Buffering::none;
    if (encoded && !accepts_encoded_content(conn)) return Buffering::content;
    if (url_command_find(conn->url_commands, "raw") ||
        url_command_find(conn->url_commands, "htmltree"))
        return Buffering::content;
    if (processors.Execute(STAGE_BUFFER_CHECK, conn, nullptr) != 0) return Buffering::content;
    const bool framing = reply->chunked && conn->request->version < 2;
    if (!framing) conn->flags &= ~REQ_PROCESSING;
    const Buffering otherwise = framing ? Buffering::framing : Buffering::none;
    if (encoded && conn->html != nullptr) return Buffering::content;
    if (!conn->settings.compressout ||
        (conn->client_encoding.empty() && conn->request->accept_encoding.empty()))
        return otherwise;
    if (reply->content_type.empty() || encoded || !accepts_encoded_content(conn)) return otherwise;
    return conn->settings.encodemime_matches(reply->content_type.c_str()) ? Buffering::content
                                                                          : otherwise;
}
}  // namespace

bool buffer_check(CONNECTION_T* conn) {
    return buffering_need(conn) != Buffering::none;
}

void buffertimeout_set(CONNECTION_T* conn) {
    int wait = conn->settings.bufferwait;
    putlog(LOG_DEBUG | LOG_REQUESTS, "[IP:%s] buffer timeout: %u", ip_of(conn),
           static_cast<unsigned>(wait));
    conn->buffer_deadline = wait > 0 ? static_cast<uint32_t>(time(nullptr) + wait) : 0;
}

void buffertimeout_check(CONNECTION_T* conn) {
    if (!(conn->flags & REQ_BUFFERING) || !(conn->flags & REQ_STORE) || (conn->flags & REQ_CLOSE) ||
        conn->buffer_deadline == 0 || static_cast<uint32_t>(time(nullptr)) < conn->buffer_deadline)
        return;
    // The client has waited long enough: it gets the status page, which
    // reloads itself, and this thread finishes the object in the background
    // (with the transfer's own time-outs and download limit). The reload
    // follows the status until the object is complete and is then served
    // from the cache through the response stages. The object goes one
    // minute after it is stored. The connection ends with the transfer:
    // nothing more is written to the client once REQ_CLOSE is set.
    // DISCARD is used rather than the prefetched flag (0x10) with
    // BUFFERWAIT: a prefetched object is exempt from revalidation for the
    // whole prefetch window, which would let a response fetched for one
    // client skip its server's freshness rules. DISCARD keeps the object
    // out of normal use and removes it soon after.
    conn->keepalive_client = 0;
    // Nobody will see what the parser finds from here: the object is only
    // finished for the cache.
    conn->html.reset();
    if (conn->cache != nullptr && cache_section != nullptr) {
        cache_section->flag_set(conn->cache, CACHE_DISCARD | CACHE_BUFFERWAIT);
        cache_section->send_status(conn, conn->cache);
        reply_local(conn, LocalReply{.status = 200,
                                     .page = "downloading",
                                     .cache = CacheCode::tcp_miss,
                                     .keep_alive = false});
    }
    conn->flags |= REQ_CLOSE;
}

bool transfer_limit_check(CONNECTION_T* conn) {
    HEADER* reply = conn->reply.get();
    if (!(reply->flags & HEADER_HAS_LENGTH)) return true;
    if (conn->cache != nullptr && !(conn->flags & REQ_BUFFERING)) return true;
    if (conn->download_limit >= reply->content_length) return true;
    putlog(LOG_WARNING | LOG_LIMITS, "[IP:%s] transfer would exceed transfer limit", ip_of(conn));
    std::string left = std::to_string(conn->download_limit);
    conn->variables["DOWNLOADLIMIT"] = left;
    conn->variables["LIMIT_TYPE"] = "Download Limit";
    reply_local(conn, LocalReply{.status = 403,
                                 .page = "downloadlimit",
                                 .filter = "Download Limits",
                                 .reason = left,
                                 .log_filter = "limit_section",
                                 .log_reason = left});
    conn->entry.size = reply->content_length;
    return false;
}

// ---------------------------------------------------------------------------
// Upstream proxy authentication.

bool proxy_authenticate(CONNECTION_T* conn) {
    // The client's own credentials went up: the challenge is the client's
    // to answer.
    if (forwards_client_credentials(conn)) return false;
    const std::string& challenge = conn->reply->proxy_authenticate;
    if (strncmp(challenge.c_str(), "NTLM", 4) == 0) {
        putlog(LOG_ADVICE, "[IP:%s] got NTLM header", ip_of(conn));
        return send_ntlm_response(conn);
    }
    if (strncasecmp(challenge.c_str(), "Basic", 5) == 0) return send_basic_response(conn);
    return false;
}

namespace {
bool send_with_basic(CONNECTION_T* conn, const std::string& user, const std::string& password) {
    if (conn->reply) http_transfer_discard(conn, Side::server);
    std::string value = "Basic " + http_base64(user + ":" + password);
    conn->proxy_auth_header = std::move(value);
    long rc = header_send(conn->request.get(), conn, Side::server, HEADER_MODE_PROXY);
    conn->proxy_auth_header.clear();
    return rc >= 0;
}
}  // namespace

bool send_basic_response(CONNECTION_T* conn) {
    return send_with_basic(conn, conn->proxy_user, conn->proxy_password);
}

bool send_ntlm_response(CONNECTION_T* conn) {
    // NTLM towards an upstream proxy needs the NTLM message library, which
    // this build does not link.
    putlog(LOG_ADVICE, "error in NTLM forwarding");
    (void)conn;
    return false;
}

bool authenicate_basic_response(CONNECTION_T* conn) {
    return send_with_basic(conn, conn->request->user, conn->request->password);
}

namespace {
// Sends `conn->request`, a CONNECT, to the upstream proxy and reads its
// answer, answering one 407 with credentials: whether the proxy opened the
// tunnel. Only a 2xx does (RFC 9110 section 9.3.6); anything else must not
// be taken for a working connection. `clients` tells the client's own
// CONNECT from this proxy's tunnel for an https request, in the log.
bool upstream_tunnel(CONNECTION_T* conn, bool clients) {
    const HEADER* tunnel = conn->request.get();
    if (header_send(conn->request.get(), conn, Side::server, HEADER_MODE_PROXY) < 0) return false;
    for (;;) {
        std::optional<std::string> text = header_get(conn, Side::server, conn->timeout);
        HeaderPtr reply(text ? http_header_parse_response(text->c_str()) : nullptr,
                        http_header_free);
        if (!reply) return false;
        if (reply->status == 407 && !(conn->flags & REQ_PROXY_AUTH_SENT)) {
            HeaderLoan lent_reply(conn->reply, reply.get());
            const bool answered = proxy_authenticate(conn);
            lent_reply.give_back();
            if (answered) {
                putlog(LOG_DEBUG | LOG_REQUESTS,
                       clients
                           ? "[IP:%s] authentication required by server for CONNECT to %s:%d"
                           : "[IP:%s]authentication required by proxy server for CONNECT to %s:%d",
                       ip_of(conn), tunnel->host.c_str(), static_cast<int>(tunnel->port));
                conn->flags |= REQ_PROXY_AUTH_SENT;
                continue;
            }
        }
        return reply->status >= 200 && reply->status < 300;
    }
}
}  // namespace

int proxy_connect(CONNECTION_T* conn) {
    HeaderPtr tunnel(http_header_dup(conn->request.get()), http_header_free);
    tunnel->kind = HEADER_CONNECT;
    tunnel->method = "CONNECT";
    tunnel->lines.clear();
    HeaderLoan lent_request(conn->request, tunnel.get());
    const bool open = upstream_tunnel(conn, false);
    lent_request.give_back();
    return open ? 1 : -2;
}

// ---------------------------------------------------------------------------
// Body transfers.

RequestBodyDeadline::RequestBodyDeadline(CONNECTION_T* c) : conn(c) {
    seconds = conn->settings.bodytime;
    if (seconds <= 0 || conn->client == nullptr) return;
    deadline = static_cast<int64_t>(time(nullptr)) + seconds;
    socket = conn->client.get();
    id = socket->CallBackAdd(check, this, SOCKET_EVENT_READ);
}

RequestBodyDeadline::~RequestBodyDeadline() {
    if (socket) socket->CallBackRemove(id);
}

int RequestBodyDeadline::check(void* self, unsigned, const char*) {
    auto* d = static_cast<RequestBodyDeadline*>(self);
    if (d->expired) return -1;
    if (static_cast<int64_t>(time(nullptr)) < d->deadline) return 0;
    d->expired = true;
    putlog(LOG_WARNING | LOG_REQUESTS,
           "[IP:%s] request body not received within %d seconds: connection cut", ip_of(d->conn),
           d->seconds);
    return -1;
}

void RequestBodyDeadline::refuse() {
    conn->keepalive_client = 0;
    conn->keepalive_server = 0;
    conn->flags |= REQ_FAILED;
    conn->flags &= ~REQ_STREAM_BODY;
    reply_local(conn, LocalReply{.status = 408,
                                 .page = "badrequest",
                                 .filter = "",
                                 .log_filter = "security-restrictions",
                                 .log_reason = "request body timeout"});
    conn->entry.size = 0;
}

unsigned long next_chunksize(CONNECTION_T* conn, Side side, bool* ok) {
    if (ok) *ok = false;
    ChunkDecoder chunks;
    if (!chunk_framing(conn, side, chunks)) return 0;
    if (ok) *ok = true;
    return static_cast<unsigned long>(chunks.chunk_size());
}

namespace {
// What the data step of walk_chunks does next.
enum class ChunkWalk { more, stop, failed };

// Walks a chunked body from `side`: reads the framing before each chunk,
// with the block callback off, and calls `framing(chunks)` after it (also
// once the end of the body is read); then `data(size, taken)` with the
// chunk's data left, callback on, which sets how much of it it took and
// says whether the walk goes on. `chunks` may already stand inside a
// chunk's data. A framing error, a hang-up or a failed data step sets
// REQ_FAILED.
template <class Framing, class Data>
void walk_chunks(CONNECTION_T* conn, Side side, ChunkDecoder& chunks, ReadCallback& callback,
                 Framing framing, Data data) {
    for (;;) {
        if (chunks.state() != ChunkDecoder::State::Data) {
            callback.enable(false);
            if (!chunk_framing(conn, side, chunks)) {
                conn->flags |= REQ_FAILED;
                return;
            }
            framing(chunks);
            if (chunks.done()) return;
        }
        callback.enable(true);
        uint64_t taken = 0;
        const ChunkWalk next = data(chunks.data_left(), taken);
        if (next == ChunkWalk::failed) {
            conn->flags |= REQ_FAILED;
            return;
        }
        chunks.data_taken(taken);
        if (next == ChunkWalk::stop) return;
    }
}

// Relays a chunked body from `side` to the other side. With `reframe` every
// chunk goes out with the size the sender used (the line that ends a chunk
// is written once the next framing read shows it was there; trailers are not
// passed on); without, only the data goes out (an HTTP/1.0 client, whose body
// the end of the connection delimits). `chunks` may already stand inside a
// chunk's data, where collecting the body stopped.
long relay_chunked(CONNECTION_T* conn, Side side, bool reframe, ChunkDecoder& chunks) {
    Socket* to = side_socket(conn, side_other(side));
    ReadCallback callback(conn, side);
    long total = 0;
    putlog(LOG_DEBUG | LOG_NETWORK, "%s:%d starting chunked data transfer", "http_transfer",
           __LINE__);
    bool chunk_open = false;
    auto framing = [&](const ChunkDecoder& read) {
        if (reframe && to && !to->closed) {
            if (chunk_open) to->Write("\r\n", 2);
            if (read.done()) {
                to->Write("0\r\n\r\n", 5);
            } else {
                char head[32];
                snprintf(head, sizeof(head), "%llx\r\n",
                         static_cast<unsigned long long>(read.data_left()));
                to->Write(head, static_cast<long>(strlen(head)));
            }
        }
        if (read.done() && to && !to->closed) to->Flush();
    };
    auto data = [&](uint64_t size, uint64_t& taken) {
        long moved = net_transfer(conn, side, static_cast<long>(size));
        total += moved;
        if (moved != static_cast<long>(size) || (conn->flags & REQ_FAILED))
            return ChunkWalk::failed;
        taken = size;
        chunk_open = true;
        return ChunkWalk::more;
    };
    walk_chunks(conn, side, chunks, callback, framing, data);
    putlog(LOG_DEBUG | LOG_NETWORK, "%s:%d done chunked data transfer", "http_transfer", __LINE__);
    return total;
}

// Where collecting a chunked body stopped at its bound: the decoder stands
// inside the current chunk's data (then its end and the chunks after it).
struct ChunkStop {
    bool stopped = false;
    ChunkDecoder chunks;
};

// Collects a chunked body into `buffer` (see transfer_filebuf): false when
// it is longer than `limit` and there is no `stop`.
bool collect_chunked(CONNECTION_T* conn, Side side, Filebuf* buffer, uint64_t limit, ChunkStop* stop,
                     ReadCallback& callback) {
    putlog(LOG_DEBUG | LOG_NETWORK, "%s:%d starting chunked data transfer", "http_transfer_filebuf",
           __LINE__);
    ChunkDecoder local;
    ChunkDecoder& chunks = stop ? stop->chunks : local;
    bool over = false;
    auto data = [&](uint64_t size, uint64_t& taken) {
        uint64_t take = size;
        if (buffer->length + size > limit) {
            if (stop == nullptr || buffer->length > limit) {
                over = true;
                return ChunkWalk::failed;
            }
            take = limit - buffer->length;
            stop->stopped = true;
        }
        long got = take > 0 ? net_filebuf_read(buffer, conn, side, static_cast<long>(take)) : 0;
        if (got != static_cast<long>(take)) {
            if (stop) stop->stopped = false;
            return ChunkWalk::failed;
        }
        taken = take;
        return stop && stop->stopped ? ChunkWalk::stop : ChunkWalk::more;
    };
    auto framing = [](const ChunkDecoder&) {};
    walk_chunks(conn, side, chunks, callback, framing, data);
    if (over) return false;
    putlog(LOG_DEBUG | LOG_NETWORK, "%s:%d done %zd bytes chunked data transfer",
           "http_transfer_filebuf", __LINE__, static_cast<ssize_t>(buffer->length));
    return true;
}

// Collects from upstream a body that ends with the connection, in steps so
// that the limit holds without a length to check first: false when it is
// longer than `limit`.
bool collect_until_close(CONNECTION_T* conn, Filebuf* buffer, uint64_t limit) {
    Socket* s = conn->server.get();
    std::string block(65536, '\0');
    for (;;) {
        // Nobody is left to receive it once the client has gone.
        if (net_wait_source(conn, Side::server, 0) < 0) {
            conn->flags |= REQ_FAILED;
            break;
        }
        long n =
            s->Read(block.data(), static_cast<long>(block.size()), std::max(conn->ctimeout, 1));
        if (n == 0) {
            if (s->InputLength() == 0) {
                // End of data or silence: a hang-up ends the body; silence
                // for the whole time-out fails it.
                pollfd p = {s->fd, POLLIN, 0};
                char probe;
                if (poll(&p, 1, 0) != 1 || recv(s->fd, &probe, 1, MSG_PEEK) != 0)
                    conn->flags |= REQ_FAILED;
            }
            break;
        }
        if (n < 0) {
            conn->flags |= REQ_FAILED;
            break;
        }
        if (buffer->length + static_cast<uint64_t>(n) > limit) {
            conn->flags |= REQ_FAILED;
            return false;
        }
        buffer->Add(block.data(), static_cast<size_t>(n));
    }
    s->closed = 1;
    return true;
}

// http_transfer_filebuf; with `stop`, a chunked body that reaches `limit`
// stops there instead of failing, and `stop` says where.
Filebuf* transfer_filebuf(CONNECTION_T* conn, Side side, uint64_t limit, ChunkStop* stop) {
    HEADER* h = side_header(conn, side);
    auto buffer = std::make_unique<Filebuf>();
    if (h == nullptr) return buffer.release();
    ReadCallback callback(conn, side);
    if (h->chunked) {
        if (!collect_chunked(conn, side, buffer.get(), limit, stop, callback)) return nullptr;
    } else if (h->flags & HEADER_HAS_LENGTH) {
        if (h->content_length > limit) {
            conn->flags |= REQ_FAILED;
            return nullptr;
        }
        if (h->content_length > 0)
            net_filebuf_read(buffer.get(), conn, side, static_cast<long>(h->content_length));
    } else if (side == Side::server) {
        if (!collect_until_close(conn, buffer.get(), limit)) return nullptr;
    }
    if (side == Side::client) conn->flags &= ~REQ_STREAM_BODY;
    return buffer.release();
}
}  // namespace

long http_transfer(CONNECTION_T* conn, Side side) {
    HEADER* h = side_header(conn, side);
    if (h == nullptr) return 0;
    long total = 0;
    if (h->chunked) {
        ChunkDecoder chunks;
        total = relay_chunked(conn, side, true, chunks);
    } else if (h->flags & HEADER_HAS_LENGTH) {
        ReadCallback callback(conn, side);
        if (h->content_length > 0)
            total = net_transfer(conn, side, static_cast<long>(h->content_length));
    } else if (side == Side::server) {
        ReadCallback callback(conn, side);
        total = net_transfer(conn, side, -1);
    }
    if (side == Side::client) conn->flags &= ~REQ_STREAM_BODY;
    return total;
}

Filebuf* http_transfer_filebuf(CONNECTION_T* conn, Side side, uint64_t limit) {
    return transfer_filebuf(conn, side, limit, nullptr);
}

long http_transfer_discard(CONNECTION_T* conn, Side side) {
    std::unique_ptr<Filebuf> dropped(http_transfer_filebuf(conn, side, download_buffer_cap(conn)));
    return dropped ? static_cast<long>(dropped->length) : -1;
}

long http_send_body(CONNECTION_T* conn, Filebuf* buffer) {
    if (conn->flags & REQ_HEAD) return 0;
    return net_filebuf_send(buffer, conn, Side::client);
}

int protocol_http_read_callback(CONNECTION_T* conn, unsigned length, const char* data) {
    // The HTML parser takes each block as it comes, unless the body is
    // encoded: it then gets the decoded body once it is buffered.
    if (conn->html && conn->reply && !content_encoded(conn->reply.get()))
        conn->html->Add(data, length);
    if (conn->cache && (conn->flags & REQ_STORE) && cache_section &&
        cache_section->add(conn->cache, data, length) != 0 && (conn->flags & REQ_PREFETCH))
        return -1;
    conn->transferred += length;
    if (conn->download_limit != UINT64_MAX) {
        bool used_up = conn->download_limit <= length;
        conn->download_limit = used_up ? 0 : conn->download_limit - length;
        if (used_up) {
            conn->flags |= REQ_FAILED;
            return -1;
        }
    }
    buffertimeout_check(conn);
    return 0;
}

namespace {
// Seconds to wait for a 100 (Continue) before the body is sent anyway.
constexpr int kContinueWait = 1;
}  // namespace

int handle_expect_and_continue(CONNECTION_T* conn) {
    const HTTP_HEADER* expect = find_line(conn->request.get(), "Expect");
    if (expect == nullptr) return 0;
    putlog(LOG_DEBUG | LOG_HEADER, "request: %s %s checking for Continue response",
           expect->name.c_str(), expect->value.c_str());
    // Most servers send no 100: the body follows after a short wait rather
    // than the whole time-out (RFC 9110 section 10.1.1).
    std::optional<std::string> text = header_get(conn, Side::server, kContinueWait);
    if (!text) {
        putlog(LOG_ERROR | LOG_HEADER,
               "the server did not respond to the Expect: 100-continue in request headers");
        return 0;
    }
    HeaderPtr reply(http_header_parse_response(text->c_str()), http_header_free);
    if (reply && reply->status == 100) {
        putlog(LOG_REQUESTS, "got response to the 100 continue request");
        return 1;
    }
    // A final answer instead of 100 (RFC 9110 section 10.1.1) is the reply
    // to this request: it goes back to be read as such, and the body is not
    // sent.
    conn->server->PushFront(text->data(), text->size());
    return -1;
}

// ---------------------------------------------------------------------------
// The HTTP engine.

namespace {
// Sends the request body upstream and reads the first reply header text.
std::optional<std::string> send_body_and_read_reply(CONNECTION_T* conn) {
    HEADER* req = conn->request.get();
    int wait = conn->ctimeout;
    if ((req->flags & HEADER_HAS_BODY) && conn->body) {
        int expect = handle_expect_and_continue(conn);
        if (expect >= 0) {
            if (!(conn->flags & REQ_STREAM_BODY)) {
                putlog(LOG_DEBUG | LOG_NETWORK,
                       "%s:%d sending buffered POST body from client to server", "protocol_http",
                       __LINE__);
                net_filebuf_send(conn->body.get(), conn, Side::server);
                putlog(LOG_DEBUG | LOG_NETWORK,
                       "%s:%d sent buffered POST body %d bytes from client to server",
                       "protocol_http", __LINE__, static_cast<int>(conn->body->length));
                if (conn->body->length > 0) wait = 0;
            } else {
                putlog(LOG_DEBUG | LOG_NETWORK,
                       "%s:%d starting unbuffered transfer of POST body from client to server",
                       "protocol_http", __LINE__);
                if (find_line(req, "Expect")) reply_status_only(conn, 100);
                RequestBodyDeadline deadline(conn);
                http_transfer(conn, Side::client);
                if (deadline.cut()) {
                    // The server got part of a body: its reply cannot be the
                    // answer to this request.
                    deadline.refuse();
                    return std::nullopt;
                }
                putlog(LOG_DEBUG | LOG_NETWORK,
                       "%s:%d completed unbuffered transfer of POST body from client to server",
                       "protocol_http", __LINE__);
                wait = 0;
            }
        } else {
            // The body stays unsent: neither connection can carry another
            // request after this one.
            conn->keepalive_client = 0;
            if (conn->flags & REQ_STREAM_BODY) conn->flags &= ~REQ_STREAM_BODY;
            conn->flags |= REQ_FAILED;
        }
    }
    return header_get_reconnect(conn, wait);
}

bool send_reply_header(CONNECTION_T* conn) {
    keepalive_check_client(conn);
    const HEADER* reply = conn->reply.get();
    // A body that only the end of the connection delimits ends the client
    // connection too (RFC 9112 section 6.3, rule 8).
    if ((conn->flags & REQ_FAILED) || !body_delimited(conn, reply)) conn->keepalive_client = 0;
    return header_send(conn->reply.get(), conn, Side::client, HEADER_MODE_CLIENT) >= 0;
}

// The content coding this proxy can undo: 1 gzip, 0 deflate, -1 anything
// else, a list of codings included (undoing only one of them would leave a
// body the header no longer describes).
int decodable_coding(const std::string& coding) {
    size_t first = coding.find_first_not_of(" \t");
    size_t last = coding.find_last_not_of(" \t");
    if (first == std::string::npos) return -1;
    const std::string name = coding.substr(first, last - first + 1);
    if (strcasecmp(name.c_str(), "gzip") == 0 || strcasecmp(name.c_str(), "x-gzip") == 0) return 1;
    if (strcasecmp(name.c_str(), "deflate") == 0) return 0;
    return -1;
}

// Decodes a buffered reply body in place and drops its Content-Encoding.
// A coding this proxy does not know (such as "br") is left as it is, with
// its header: guessing would send garbage labelled as plain content.
void decode_body(CONNECTION_T* conn, Filebuf* body) {
    HEADER* reply = conn->reply.get();
    const int gzip = decodable_coding(reply->content_encoding);
    if (gzip < 0) {
        putlog(LOG_WARNING | LOG_REQUESTS, "unhandled content encoding: %s",
               reply->content_encoding.c_str());
        return;
    }
    if (body->Uncompress(gzip)) {
        putlog(LOG_DEBUG | LOG_REQUESTS,
               gzip ? "decompressed gzip encoded file" : "decompressed deflate encoded file");
        reply->content_encoding.clear();
    } else {
        putlog(LOG_ERROR | LOG_REQUESTS, gzip ? "failed to decompress gzip encoded content"
                                              : "failed to decompress deflate encoded content");
    }
}

// Encodes the buffer as the client asked when the settings say so.
void encode_for_client(CONNECTION_T* conn, Filebuf* buffer) {
    HEADER* reply = conn->reply.get();
    if (!conn->settings.compressout || content_encoded(reply) || reply->content_type.empty() ||
        buffer->length == 0)
        return;
    if (!conn->settings.encodemime_matches(reply->content_type.c_str())) return;
    if (conn->flags & REQ_ENCODED) return;
    const std::string& accepted = conn->client_encoding;
    if (strcasestr(accepted.c_str(), "gzip")) {
        if (buffer->Compress(1)) reply->content_encoding = "gzip";
    } else if (strcasestr(accepted.c_str(), "deflate")) {
        if (buffer->Compress(0)) reply->content_encoding = "deflate";
    }
}

// ---------------------------------------------------------------------------
// HTTP caching rules applied around the cache store (RFC 9111).

std::string first_line_value(const HEADER* h, std::string_view name) {
    return header_line_value(h, name).value_or("");
}

std::string all_line_values(const HEADER* h, std::string_view name) {
    return header_line_values(h, name);
}

void drop_lines(HEADER* h, std::string_view name) {
    auto named = [&](const HTTP_HEADER& line) { return header_line_named(line, name); };
    h->lines.remove_if(named);
    h->filtered_lines.remove_if(named);
}

// A reply served from the cache carries exactly one Age, the stored
// response's current age, and says so when it is stale.
void cache_reply_age(CONNECTION_T* conn, HEADER* reply) {
    drop_lines(reply, "Age");
    reply->age = std::to_string(cache_section->current_age(conn->cache));
    if (!(conn->flags & REQ_VALIDATED) && (cache_section->flag_get(conn->cache) & CACHE_EXPIRED))
        reply->warning = "110 stale cache";
}

// The opaque part of an entity tag, for the weak comparison.
std::string_view opaque_tag(std::string_view tag) {
    while (!tag.empty() && (tag.front() == ' ' || tag.front() == '\t')) tag.remove_prefix(1);
    while (!tag.empty() && (tag.back() == ' ' || tag.back() == '\t')) tag.remove_suffix(1);
    if (tag.size() >= 2 && tag.substr(0, 2) == "W/") tag.remove_prefix(2);
    return tag;
}

// Whether the client's own conditions say its copy is current (RFC 9110
// section 13.2.2): If-None-Match by weak comparison, taking precedence over
// If-Modified-Since.
bool client_copy_current(const HEADER* req, const HEADER* stored) {
    const std::string none_match = all_line_values(req, "If-None-Match");
    if (!none_match.empty()) {
        const std::string etag = first_line_value(stored, "ETag");
        std::string_view list(none_match);
        size_t start = 0;
        while (start <= list.size()) {
            size_t comma = list.find(',', start);
            if (comma == std::string_view::npos) comma = list.size();
            std::string_view tag = opaque_tag(list.substr(start, comma - start));
            if (tag == "*" || (!etag.empty() && tag == opaque_tag(etag))) return true;
            start = comma + 1;
        }
        return false;
    }
    if (req->if_modified_since.empty()) return false;
    const time_t since = http_date_parse(req->if_modified_since);
    const time_t modified = http_date_parse(stored->last_modified);
    return since != 0 && modified != 0 && modified <= since;
}

// Answers a client's conditional request from a fresh stored response:
// the stored header becomes a 304 without a body.
void cache_answer_conditional(CONNECTION_T* conn, HEADER* reply) {
    const HEADER* req = conn->request.get();
    if (req->method != "GET" || reply->status != 200 || !client_copy_current(req, reply)) return;
    reply->status = 304;
    reply->flags &= ~HEADER_HAS_LENGTH;
    reply->content_length = 0;
    reply->chunked = 0;
    reply->content_type.clear();
    drop_lines(reply, "Content-Length");
}

// The cache key of a URL the response names, when it is on the request's
// origin (RFC 9111 section 4.4); empty otherwise.
std::string same_origin_key(const HEADER* req, const std::string& target) {
    if (target.empty()) return "";
    if (target[0] == '/') {
        if (target.size() > 1 && target[1] == '/') return "";
        return req->protocol + "://" + req->host + ":" + std::to_string(req->port) + target;
    }
    std::unique_ptr<URL, decltype(&url_free)> url(url_parse(target.c_str()), url_free);
    if (!url || url->protocol == nullptr || url->host == nullptr ||
        req->protocol != url->protocol || strcasecmp(req->host.c_str(), url->host) != 0 ||
        static_cast<int>(req->port) != url->port)
        return "";
    return std::string(url->protocol) + "://" + url->host + ":" + std::to_string(url->port) +
           (url->path ? url->path : "/");
}

// A successful request with an unsafe method changes what its URL names:
// the stored responses for it and for the same-origin Location and
// Content-Location are no longer served.
void cache_invalidate_unsafe(CONNECTION_T* conn, const HEADER* reply) {
    const HEADER* req = conn->request.get();
    if (cache_section == nullptr || reply->status < 200 || reply->status >= 400) return;
    static const char* const kSafe[] = {"GET", "HEAD", "OPTIONS", "TRACE"};
    for (const char* m : kSafe)
        if (req->method == m) return;
    cache_section->invalidate_url(req->url);
    for (const std::string& target :
         {reply->location, first_line_value(reply, "Content-Location")}) {
        std::string key = same_origin_key(req, target);
        if (!key.empty()) cache_section->invalidate_url(key);
    }
}

// The origin could not be reached or failed while a stored response was
// being revalidated. The stored response answers at once, marked stale,
// unless it or the request forbids that (504). False when the client has
// been answered with the error.
bool cache_revalidation_failed(CONNECTION_T* conn) {
    if (cache_section->stale_forbidden(conn->cache, conn->request.get())) {
        putlog(LOG_WARNING | LOG_CACHE, "revalidation failed, stale copy not allowed: %s",
               conn->request->url.c_str());
        cache_section->cache_close(conn->cache, false);
        conn->cache = nullptr;
        conn->flags &= ~REQ_VALIDATE;
        conn->keepalive_server = 0;
        reply_local(conn, LocalReply{.status = 504,
                                     .page = "noconnect",
                                     .cache = CacheCode::tcp_connection_failed,
                                     .keep_alive = true});
        return false;
    }
    putlog(LOG_WARNING | LOG_CACHE, "using unvalidated cache for failed connection");
    conn->flags &= ~REQ_VALIDATE;
    conn->keepalive_server = 0;
    // The request's conditions are the proxy's own now, not the client's:
    // the full stored response answers.
    conn->request->if_modified_since.clear();
    drop_lines(conn->request.get(), "If-None-Match");
    drop_lines(conn->request.get(), "If-Modified-Since");
    // The copy is served as it is: stale.
    cache_section->flag_set(conn->cache, CACHE_EXPIRED);
    return true;
}

}  // namespace

void cache_drop(CONNECTION_T* conn) {
    if (conn->cache == nullptr || cache_section == nullptr) return;
    if (conn->flags & REQ_STORE)
        cache_section->invalidate(conn->cache);
    else
        cache_section->cache_close(conn->cache, false);
    conn->cache = nullptr;
    conn->flags &= ~REQ_STORE;
}

namespace {

// Answers a reply this proxy will not pass on (malformed framing or status
// line, a protocol switch, an origin asking for proxy credentials) with a
// bad-gateway page. Neither connection is reused: where the upstream
// message ends is unknown, and the client's may have seen part of it.
void reply_refuse(CONNECTION_T* conn, const char* why) {
    putlog(LOG_ERROR, "[IP:%s] Bad response from server: %s", ip_of(conn), why);
    cache_drop(conn);
    conn->keepalive_server = 0;
    reply_local(conn, LocalReply{.status = 502, .page = "badresponse"});
}

// Whether the reply comes from a cached copy rather than from upstream.
bool served_from_cache(const CONNECTION_T* conn) {
    return conn->cache != nullptr && !(conn->flags & (REQ_STORE | REQ_VALIDATE));
}

void finish(CONNECTION_T* conn) {
    if (conn->reply) {
        conn->entry.status = conn->reply->status;
        if (!conn->reply->media_type.empty()) conn->entry.media_type = conn->reply->media_type;
        // MIME statistics are counted here once statistics exist.
    }
}

// ---------------------------------------------------------------------------
// The steps of one upstream exchange. Each step does one part of it and
// returns the step that comes next; protocol_http runs them until `done`
// (the client has its answer) or `failed` (no usable reply header came).
//
//   lookup -> send -> read_reply <-> interim | proxy_auth | validate
//   -> choose_caching -> filter_reply -> deliver_head
//                                     -> filter_type -> choose_buffering
//                                        -> deliver_buffered | deliver_streamed
//
// Where the steps that later features add go:
// - limits on the reply (download allowances, object sizes): choose_caching,
//   beside transfer_limit_check, before anything is stored or sent;
// - the header filter of the reply: filter_reply, after the redirect
//   rewriting and before a reply without a body is sent;
// - the keyword filter on a buffered body, antivirus and external parsers:
//   deliver_buffered, on the decoded body, through the response check and
//   modify stages of process_response; whether a body is buffered for them
//   at all is choose_buffering's question to the buffer-check stage.
enum class HttpStep {
    lookup,            // a stored reply answers, or the request goes upstream
    send,              // the request and its body go upstream; a reply header is read
    read_reply,        // a reply header is parsed and sorted
    interim,           // a 1xx goes on to the client; the next header is read
    proxy_auth,        // a 407: credentials for the upstream proxy, or refused
    validate,          // a revalidation's answer, or a stored reply made current
    choose_caching,    // the final reply is stored or not, or a page replaces it
    filter_reply,      // the reply header is rewritten before it goes out
    filter_type,       // body views and the MIME filter
    choose_buffering,  // the body is collected whole or relayed as it comes
    deliver_head,      // a reply without a body goes out
    deliver_buffered,  // the body is collected, processed and sent with its length
    deliver_streamed,  // the body is relayed as it comes
    done,              // the client has its answer
    failed,            // no usable reply header came
};

// What the steps of one exchange share besides the connection.
struct Exchange {
    CONNECTION_T* conn;
    std::optional<std::string> text{};  // the reply header text being read
    Buffering need = Buffering::none;
};

// The client was answered in place of the object, whose body is still
// unread upstream: nothing is stored, and the upstream connection cannot
// carry another request. Done.
HttpStep answered_instead(CONNECTION_T* conn) {
    cache_drop(conn);
    conn->keepalive_server = 0;
    return HttpStep::done;
}

// Takes the cache object's stored reply header as the reply text: false
// when there is none.
bool stored_header(Exchange& x) {
    std::string stored = cache_section->cachemap_headers(x.conn->cache);
    if (stored.empty()) return false;
    x.text = std::move(stored);
    return true;
}

// A stored copy that needs no revalidation answers with its stored header
// (read_reply; failed when it is gone); anything else goes upstream (send).
HttpStep step_lookup(Exchange& x) {
    CONNECTION_T* conn = x.conn;
    if (!conn->cache || (conn->flags & REQ_VALIDATE)) return HttpStep::send;
    // Served from the cache: the stored reply header stands for the
    // server's.
    return stored_header(x) ? HttpStep::read_reply : HttpStep::failed;
}

// Sends the request upstream and reads the first reply header (read_reply).
// A revalidation the origin failed falls back to the stored copy
// (read_reply) or has been answered (done); failed when no header came.
HttpStep step_send(Exchange& x) {
    CONNECTION_T* conn = x.conn;
    HEADER* req = conn->request.get();
    if (conn->settings.xforwardedfor) req->x_forwarded_for = conn->ip;
    if (conn->settings.via) via_header_update(conn);
    if (header_send(req, conn, Side::server, request_mode(conn)) < 0) {
        // A pooled connection may have died since it was parked: the
        // reconnecting reader deals with it.
        conn->server->closed = 1;
    }
    x.text = send_body_and_read_reply(conn);
    if (!x.text && conn->cache && (conn->flags & REQ_VALIDATE)) {
        if (!cache_revalidation_failed(conn)) return HttpStep::done;
        return stored_header(x) ? HttpStep::read_reply : HttpStep::failed;
    }
    return x.text ? HttpStep::read_reply : HttpStep::failed;
}

// Runs the response-header stage over the reply text: what the stage leaves
// is the reply from here on (an empty result fails to parse).
void response_header_stage(Exchange& x) {
    if (!processors.Has(STAGE_RESPONSE_HEADER)) return;
    if (strncasecmp(x.text->c_str(), "HTTP/", 5) != 0) return;
    Filebuf raw;
    raw.Add(x.text->c_str(), x.text->size() + 1);
    processors.Execute(STAGE_RESPONSE_HEADER, x.conn, &raw);
    std::string rewritten =
        raw.data ? std::string(raw.data, strnlen(raw.data, raw.length)) : std::string();
    if (rewritten != *x.text) x.text = std::move(rewritten);
}

// Parses the reply header text into `conn->reply`: a 1xx goes to interim, a
// 407 to proxy_auth, any other status to validate. Failed when it does not
// parse or switches protocols (both answered with 502).
HttpStep step_read_reply(Exchange& x) {
    CONNECTION_T* conn = x.conn;
    HEADER* req = conn->request.get();
    response_header_stage(x);
    conn->reply.reset();
    int error = 0;
    conn->reply.reset(http_header_parse_response(x.text->c_str(), &error));
    if (conn->reply == nullptr) {
        putlog(LOG_ERROR, "[IP:%s] Bad response from server", ip_of(conn));
        // The status logged is the one sent: the page reports a bad
        // gateway reply (RFC 9110 section 15.6.3).
        conn->keepalive_server = 0;
        reply_local(conn, LocalReply{.status = 502, .page = "badresponse"});
        return HttpStep::failed;
    }
    HEADER* reply = conn->reply.get();
    if (reply->version == 0 && conn->server)
        conn->server->PushFront(x.text->data(), x.text->size());
    if (reply->status == 401) conn->server_owner = static_cast<int>(conn->clientid);
    reply->host = req->host;
    reply->path = req->path;
    header_variables(conn, "SERVER", reply->lines);
    keepalive_check_server(conn);

    // Interim replies (RFC 9110 section 15.2) precede the real one and
    // go on to an HTTP/1.1 client; none is stored. This proxy switches
    // to no other protocol, so a 101 is a reply it cannot pass on.
    if (reply->status == 101) {
        reply_refuse(conn, "unrequested protocol switch");
        return HttpStep::failed;
    }
    if (reply->status >= 100 && reply->status < 200) return HttpStep::interim;
    if (reply->status == 407) return HttpStep::proxy_auth;
    return HttpStep::validate;
}

// Passes a 1xx on to an HTTP/1.1 client and reads the header after it
// (read_reply; failed when none came).
HttpStep step_interim(Exchange& x) {
    CONNECTION_T* conn = x.conn;
    if (conn->request->version >= 2) header_send(conn->reply.get(), conn, Side::client, HEADER_MODE_INTERIM);
    x.text = header_get_reconnect(conn, (conn->flags & REQ_STREAM_BODY) ? 0 : conn->ctimeout);
    return x.text ? HttpStep::read_reply : HttpStep::failed;
}

// A 407. The upstream proxy's is answered once with this proxy's
// credentials (read_reply: the reply to the request sent again; failed when
// none came) or passed on (validate); an origin's is refused (failed).
HttpStep step_proxy_auth(Exchange& x) {
    CONNECTION_T* conn = x.conn;
    HEADER* req = conn->request.get();
    HEADER* reply = conn->reply.get();
    if (conn->forward_type == ForwardType::http_proxy && !(conn->flags & REQ_PROXY_AUTH_SENT) &&
        (!req->proxy_authorization.empty() ||
         (!conn->proxy_user.empty() && !conn->proxy_password.empty()))) {
        if (proxy_authenticate(conn)) {
            conn->flags |= REQ_PROXY_AUTH_SENT;
            // The request header went out again with the credentials;
            // the body follows and the next reply is read.
            conn->reply.reset();
            x.text = send_body_and_read_reply(conn);
            return x.text ? HttpStep::read_reply : HttpStep::failed;
        }
        if (!forwards_client_credentials(conn)) reply->proxy_authenticate.clear();
    }
    // Proxy-Authenticate is for the proxy the client talks to: passed on
    // from an origin it would have users give their proxy password to
    // whoever runs that server.
    if (conn->forward_type != ForwardType::http_proxy && !served_from_cache(conn)) {
        reply_refuse(conn, "origin server asked for proxy credentials");
        return HttpStep::failed;
    }
    return HttpStep::validate;
}

// Settles a revalidation: a 304 (or a 200 with the stored date) makes the
// stored header the reply (read_reply; failed when it is gone), any other
// answer replaces the stored copy (choose_caching). A reply served from the
// cache is made this client's (choose_caching).
HttpStep step_validate(Exchange& x) {
    CONNECTION_T* conn = x.conn;
    HEADER* req = conn->request.get();
    HEADER* reply = conn->reply.get();
    if (conn->cache && (conn->flags & REQ_VALIDATE)) {
        putlog(LOG_DEBUG | LOG_CACHE, "validating: server response: %d last modified: %s",
               reply->status, reply->last_modified.empty() ? "NULL" : reply->last_modified.c_str());
        const time_t modified = http_date_parse(reply->last_modified);
        const bool same_date = reply->status == 200 && modified != 0 &&
                               modified == cache_section->get_lmtime(conn->cache);
        if (reply->status == 304 || same_date) {
            // The body of a 200 that only confirms the date is not read.
            if (same_date) conn->keepalive_server = 0;
            conn->entry.set_cachecode(CacheCode::tcp_refresh_hit);
            conn->flags &= ~REQ_VALIDATE;
            conn->flags |= REQ_VALIDATED;
            cache_section->validated(conn->cache, reply);
            if (!stored_header(x)) return HttpStep::failed;
            putlog(LOG_CACHE, "validated: %s", req->url.c_str());
            return HttpStep::read_reply;
        }
        conn->entry.set_cachecode(CacheCode::tcp_refresh_miss);
        putlog(LOG_CACHE, "failed validation: %s", req->url.c_str());
        cache_section->invalidate(conn->cache);
        conn->cache = nullptr;
        conn->flags &= ~REQ_VALIDATE;
    } else if (served_from_cache(conn)) {
        // The stored header's connection lines belonged to the server's
        // connection, not to this client's.
        reply->keep_alive = reply->proxy_keep_alive = -1;
        reply->chunked = 0;
        cache_reply_age(conn, reply);
        if (!(conn->flags & REQ_VALIDATED)) cache_answer_conditional(conn, reply);
    }
    return HttpStep::choose_caching;
}

// The final reply: an unsafe method's success invalidates, the profiles
// follow the reply, and a URL-command page, the download limit or a status
// page may answer in its place (done). Otherwise the reply is stored when it
// may be (filter_reply).
HttpStep step_choose_caching(Exchange& x) {
    CONNECTION_T* conn = x.conn;
    HEADER* req = conn->request.get();
    HEADER* reply = conn->reply.get();
    if (conn->cache == nullptr) cache_invalidate_unsafe(conn, reply);
    // Profiles that depend on the response apply to this request's later
    // steps (the MIME filter, the templates).
    if (profile_section && !(conn->flags & REQ_PREFETCH)) profile_section->profiles_update(conn);
    if (url_command_reply_page(conn)) {
        conn->keepalive_server = 0;
        return HttpStep::done;
    }
    if (!transfer_limit_check(conn)) {
        cache_drop(conn);
        return HttpStep::done;
    }
    if (served_from_cache(conn) && reply->status != 304) {
        // An object still being written is sent with the length its server
        // announced, unchunked.
        reply->chunked = 0;
        reply->content_length = cache_section->body_length(conn->cache);
        reply->flags |= HEADER_HAS_LENGTH;
    } else if (conn->cache == nullptr && cache_section && !(conn->flags & REQ_CARP_PEER) &&
               CacheSection::storable(req, reply)) {
        const int mode = (conn->flags & REQ_PREFETCH) ? 17 : CACHE_OPEN_WRITE;
        conn->cache = cache_section->cache_open(conn, req->url.c_str(), reply->raw.c_str(), mode);
        if (conn->cache) conn->flags |= REQ_STORE;
    }
    if ((conn->flags & REQ_PREFETCH) && conn->cache == nullptr) {
        // Nobody waits for a prefetch that cannot be stored.
        conn->keepalive_server = 0;
        finish(conn);
        return HttpStep::done;
    }
    // Requests waiting for this URL can open the object now (or fetch it
    // themselves when it is not stored).
    cache_claim_release(conn);
    xcache_header_update(conn, served_from_cache(conn) ? 0 : 1);
    if (template_section && template_section->send_status(conn, reply->status))
        return answered_instead(conn);
    return HttpStep::filter_reply;
}

// Rewrites the reply header before it goes out: deliver_head for a reply
// without a body, filter_type for one with.
HttpStep step_filter_reply(Exchange& x) {
    CONNECTION_T* conn = x.conn;
    HEADER* reply = conn->reply.get();
    // A redirect's Location is rewritten by the rules, then keeps the
    // request's URL commands.
    if ((reply->status == 301 || reply->status == 302) && !reply->location.empty()) {
        if (redirect_section) redirect_section->redirect_do(conn, 1);
        reply->location = url_command_add(conn, reply->location);
    }
    if (header_section) header_section->filter(conn, HEADER_FILTER_REPLY);

    if ((conn->flags & REQ_HEAD) || bodiless_status(reply->status)) return HttpStep::deliver_head;
    return HttpStep::filter_type;
}

// Sends a reply that has no body: done.
HttpStep step_deliver_head(Exchange& x) {
    CONNECTION_T* conn = x.conn;
    cache_drop(conn);
    send_reply_header(conn);
    putlog(LOG_WARNING | LOG_REQUESTS, "%s:%d no content body expected", "protocol_http", __LINE__);
    finish(conn);
    return HttpStep::done;
}

// The body views (the "mime" and "headers" URL commands) and the MIME
// filter may answer in place of the body (done); choose_buffering
// otherwise.
HttpStep step_filter_type(Exchange& x) {
    CONNECTION_T* conn = x.conn;
    HEADER* reply = conn->reply.get();
    if (((reply->flags & HEADER_HAS_LENGTH) && reply->content_length > 0) || reply->chunked)
        putlog(LOG_DEBUG | LOG_REQUESTS, "%s:%d %s content body expected", "protocol_http",
               __LINE__, reply->chunked ? "chunked" : "standard");
    else
        putlog(LOG_WARNING | LOG_REQUESTS, "%s:%d no content body expected", "protocol_http",
               __LINE__);
    const bool show_mime = mime_section && url_command_find(conn->url_commands, "mime");
    if (show_mime || url_command_find(conn->url_commands, "headers")) {
        if (show_mime)
            mime_section->check_show(conn);
        else
            show_headers(conn);
        conn->entry.set_cachecode(CacheCode::tcp_denied);
        return answered_instead(conn);
    }
    // A block page goes out instead of the object.
    if (mime_section && mime_section->check_and_block(conn) == 0) return answered_instead(conn);
    return HttpStep::choose_buffering;
}

// Decides whether the body is collected whole (deliver_buffered) or relayed
// as it comes (deliver_streamed).
HttpStep step_choose_buffering(Exchange& x) {
    CONNECTION_T* conn = x.conn;
    HEADER* req = conn->request.get();
    putlog((conn->flags & REQ_PREFETCH) ? LOG_PREFETCH : LOG_REQUESTS, "%s %s", req->method.c_str(),
           req->url.c_str());
    if (prefetch_section) prefetch_section->setup_callbacks(conn);
    x.need = Buffering::none;
    if (conn->flags & (REQ_PROCESSING | REQ_PREFETCH)) x.need = buffering_need(conn);
    if (x.need != Buffering::none) conn->flags |= REQ_BUFFERING;
    putlog(LOG_DEBUG | LOG_REQUESTS, "[IP:%s] buffering: %s processing: %s", ip_of(conn),
           (conn->flags & REQ_BUFFERING) ? "TRUE" : "FALSE",
           (conn->flags & REQ_PROCESSING) ? "TRUE" : "FALSE");
    return (conn->flags & REQ_BUFFERING) ? HttpStep::deliver_buffered : HttpStep::deliver_streamed;
}

// The whole reply body: the cache object's, or read from upstream up to the
// download buffer. Bodies without a length are held to the same bound as
// those that announce one. A body held only to give an HTTP/1.0 client a
// length is held up to a small bound, where `stop` records that it stopped.
// Null when the body is longer than its bound.
Filebuf* collect_body(Exchange& x, ChunkStop& stop) {
    CONNECTION_T* conn = x.conn;
    if (served_from_cache(conn)) return cache_section->read_filebuf(conn->cache);
    const bool framing = x.need == Buffering::framing;
    return transfer_filebuf(conn, Side::server,
                            framing
                                ? std::min<uint64_t>(kFramingBufferMax, download_buffer_cap(conn))
                                : download_buffer_cap(conn),
                            framing ? &stop : nullptr);
}

// A chunked body too long to hold for an HTTP/1.0 client: what was
// collected goes out unframed, the rest follows as it comes, and the end of
// the connection delimits it.
void relay_unframed(CONNECTION_T* conn, Filebuf* body, ChunkStop& stop, uint64_t before) {
    HEADER* reply = conn->reply.get();
    putlog(LOG_DEBUG | LOG_REQUESTS,
           "[IP:%s] chunked response over %zu bytes relayed until close to an HTTP/1.0 "
           "client",
           ip_of(conn), static_cast<size_t>(body->length));
    reply->chunked = 0;
    reply->flags &= ~HEADER_HAS_LENGTH;
    if (send_reply_header(conn) && http_send_body(conn, body) >= 0)
        relay_chunked(conn, Side::server, false, stop.chunks);
    conn->entry.size = conn->transferred - before;
    conn->keepalive_client = 0;
    if (conn->flags & REQ_FAILED) conn->keepalive_server = 0;
    finish(conn);
}

// The connection's parser over the whole body, made now when nothing made
// one while the body came: null for a body that is not HTML, is binary or is
// still encoded with a coding this proxy cannot decode.
const HTMLStream* html_parse(CONNECTION_T* conn, const Filebuf* body) {
    if (conn->html) return conn->html.get();
    const HEADER* reply = conn->reply.get();
    if (!reply->content_encoding.empty() ||
        strcasestr(reply->content_type.c_str(), "html") == nullptr)
        return nullptr;
    const size_t length = static_cast<size_t>(body->length);
    if (body->data != nullptr && memchr(body->data, 0, length) != nullptr) return nullptr;
    conn->html = std::make_unique<HTMLStream>();
    if (length > 0) conn->html->Add(body->data, length);
    conn->html->Add(nullptr, 0);
    return conn->html.get();
}

// Collects the body, runs the response stages over it and sends it with
// its length: done.
HttpStep step_deliver_buffered(Exchange& x) {
    CONNECTION_T* conn = x.conn;
    HEADER* reply = conn->reply.get();
    buffertimeout_set(conn);
    ChunkStop stop;
    const uint64_t before = conn->transferred;
    std::unique_ptr<Filebuf> body(collect_body(x, stop));
    if (conn->flags & REQ_CLOSE) {
        // A prefetched page that came encoded is scanned for its links
        // once decoded; nobody is sent anything.
        if ((conn->flags & REQ_PREFETCH) && body && conn->html && body->length > 0 &&
            content_encoded(reply)) {
            decode_body(conn, body.get());
            if (reply->content_encoding.empty())
                conn->html->Add(body->data, static_cast<size_t>(body->length));
            finish(conn);
        }
        return HttpStep::done;
    }
    if (conn->client && conn->client->closed) {
        // The client left while the body was collected.
        conn->keepalive_server = 0;
        conn->keepalive_client = 0;
        finish(conn);
        return HttpStep::done;
    }
    if (conn->flags & REQ_BAD_FRAMING) {
        reply_refuse(conn, "malformed chunked body");
        return HttpStep::done;
    }
    if (body && stop.stopped) {
        relay_unframed(conn, body.get(), stop, before);
        return HttpStep::done;
    }
    if (!body) {
        putlog(LOG_WARNING | LOG_REQUESTS,
               "warn: [IP:%s] response exceeds maximum download buffer size", ip_of(conn));
        conn->keepalive_server = 0;
        reply_local(conn, LocalReply{.status = 502, .page = "badresponse"});
        return HttpStep::done;
    }
    if (conn->flags & REQ_FAILED) conn->keepalive_server = 0;
    if (body->length > 0 && content_encoded(reply)) {
        decode_body(conn, body.get());
        if (conn->html && reply->content_encoding.empty())
            conn->html->Add(body->data, static_cast<size_t>(body->length));
    }
    if (conn->html) conn->html->Add(nullptr, 0);
    // The body's filters (keywords, antivirus, external parsers) work on
    // the decoded body, in the hooks and stages from here to encoding.
    if (hooks.Execute(HOOK_PRE_RESPONSE, conn, body.get()) == 1) return HttpStep::done;
    if (!process_response(conn, body.get())) {
        // A block page went out in place of the reply: the log keeps the
        // refusal's status, not the server's.
        const int refused = conn->entry.status;
        finish(conn);
        conn->entry.status = refused;
        return HttpStep::done;
    }
    // A response modifier may have put a reply of its own in place.
    reply = conn->reply.get();
    if (hooks.Execute(HOOK_POST_RESPONSE, conn, body.get()) != 0) return HttpStep::done;
    if (url_command_find(conn->url_commands, "raw")) {
        show_filebuf(conn, body.get());
        finish(conn);
        return HttpStep::done;
    }
    if (url_command_find(conn->url_commands, "htmltree")) {
        show_htmltree(conn, html_parse(conn, body.get()));
        finish(conn);
        return HttpStep::done;
    }
    encode_for_client(conn, body.get());
    reply->content_length = body->length;
    reply->flags |= HEADER_HAS_LENGTH;
    reply->chunked = 0;
    if (send_reply_header(conn) && body->length > 0) http_send_body(conn, body.get());
    conn->entry.size = body->length;
    finish(conn);
    return HttpStep::done;
}

// Relays the body as it comes, from the cache object or from upstream; a
// chunked reply keeps its framing towards an HTTP/1.1 client: done.
HttpStep step_deliver_streamed(Exchange& x) {
    CONNECTION_T* conn = x.conn;
    // When the first block of the body is already at hand, the header waits
    // in the client's buffer and leaves with it in one write; a body still
    // to come must not hold the header back.
    Socket* client = conn->client.get();
    const bool together =
        client != nullptr &&
        (served_from_cache(conn) || (conn->server != nullptr && conn->server->InputLength() > 0));
    if (together) client->Freeze(true);
    send_reply_header(conn);
    if (together) client->Freeze(false);
    if (served_from_cache(conn)) {
        long sent = cache_section->send(conn->cache, conn, Side::client);
        conn->entry.size = sent > 0 ? static_cast<uint64_t>(sent) : 0;
        // The client got less than announced: its connection ends.
        if (sent < 0) conn->keepalive_client = 0;
    } else {
        uint64_t before = conn->transferred;
        http_transfer(conn, Side::server);
        conn->entry.size = conn->transferred - before;
        if (conn->flags & REQ_FAILED) {
            conn->keepalive_server = 0;
            conn->keepalive_client = 0;
        }
    }
    // A header held back for a body that never came still goes out.
    if (Socket* c = conn->client.get(); together && c != nullptr && c->OutputLength() > 0)
        if (!c->Flush()) conn->keepalive_client = 0;
    finish(conn);
    return HttpStep::done;
}

HttpStep run_step(HttpStep step, Exchange& x) {
    switch (step) {
        case HttpStep::lookup:
            return step_lookup(x);
        case HttpStep::send:
            return step_send(x);
        case HttpStep::read_reply:
            return step_read_reply(x);
        case HttpStep::interim:
            return step_interim(x);
        case HttpStep::proxy_auth:
            return step_proxy_auth(x);
        case HttpStep::validate:
            return step_validate(x);
        case HttpStep::choose_caching:
            return step_choose_caching(x);
        case HttpStep::filter_reply:
            return step_filter_reply(x);
        case HttpStep::filter_type:
            return step_filter_type(x);
        case HttpStep::choose_buffering:
            return step_choose_buffering(x);
        case HttpStep::deliver_head:
            return step_deliver_head(x);
        case HttpStep::deliver_buffered:
            return step_deliver_buffered(x);
        case HttpStep::deliver_streamed:
            return step_deliver_streamed(x);
        case HttpStep::done:
        case HttpStep::failed:
            break;
    }
    return step;
}
}  // namespace

int protocol_http(CONNECTION_T* conn) {
    Exchange x{conn};
    HttpStep step = HttpStep::lookup;
    while (step != HttpStep::done && step != HttpStep::failed) step = run_step(step, x);
    return step == HttpStep::done ? 1 : -1;
}

bool reply_status_only(CONNECTION_T* conn, int status) {
    if (conn == nullptr || conn->client == nullptr) return false;
    const char* text;
    switch (status) {
        case 100:
            text = "HTTP/1.1 100 Continue\r\n\r\n";
            break;
        case 200:
            text =
                "HTTP/1.1 200 Connection Established\r\n"
                "Connection: Keep-Alive\r\n"
                "Proxy-Connection: Keep-Alive\r\n\r\n";
            break;
        default:
            return false;
    }
    return conn->client->PutSock("%s", text) >= 0;
}

int protocol_connect(CONNECTION_T* conn) {
    HEADER* req = conn->request.get();
    const int port = static_cast<int>(req->port);
    putlog(LOG_REQUESTS, "CONNECT [IP:%s] %s:%d", ip_of(conn), req->host.c_str(), port);
    bool established = conn->server != nullptr;
    if (established && conn->forward_type == ForwardType::http_proxy)
        established = upstream_tunnel(conn, true);
    if (!established) {
        reply_local(conn, LocalReply{.status = 503,
                                     .page = "noconnect",
                                     .cache = CacheCode::tcp_connection_failed});
        putlog(LOG_ERROR | LOG_REQUESTS, "[IP:%s] failed CONNECT to %s:%d", ip_of(conn),
               req->host.c_str(), port);
    } else {
        Socket* client = conn->client.get();
        client->Blocking(true);
        // Bytes the client sent after the CONNECT header already belong to
        // the tunnel: only the output side is cleared.
        client->Clear(1);
        reply_status_only(conn, 200);
        client->Flush();
        putlog(LOG_DEBUG | LOG_REQUESTS, "[IP:%s] established CONNECT to %s:%d", ip_of(conn),
               req->host.c_str(), port);
        conn->entry.status = 200;
        // Bytes that came with the CONNECT header go first, as they are: a
        // blocking read for more could wait for ever on a client that waits
        // for the answer to them.
        conn->tunnel_idle = conn->settings.tunnelidle;
        long moved = 0;
        if (uint64_t early = client->InputLength(); early > 0) {
            std::string bytes(early, '\0');
            long n = client->Read(bytes.data(), static_cast<long>(early), -1);
            if (n > 0 && conn->server->Write(bytes.data(), n) >= 0 && conn->server->Flush())
                moved = n;
        }
        moved += std::max(net_proxy(conn, -1), 0L);
        if (moved > 0) conn->entry.size = static_cast<uint64_t>(moved);
    }
    conn->keepalive_client = 0;
    conn->keepalive_server = 0;
    conn->reply.reset();
    return 0;
}
