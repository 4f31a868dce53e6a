#include "protocol.h"

#include <arpa/inet.h>
#include <poll.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "cache.h"
#include "clientpool.h"
#include "compat.h"
#include "connection.h"
#include "filebuf.h"
#include "filter.h"
#include "forward.h"
#include "general.h"
#include "header.h"
#include "header_section.h"
#include "interface.h"
#include "limits_section.h"
#include "log.h"
#include "main.h"
#include "mem.h"
#include "misc.h"
#include "module.h"
#include "network.h"
#include "performance_log.h"
#include "plexari.h"
#include "profiles.h"
#include "proto_ftp.h"
#include "proto_http.h"
#include "redirect.h"
#include "section.h"
#include "socket.h"
#include "stats.h"
#include "templates.h"
#include "url.h"
#include "urlcommand.h"

#ifndef QV_VERSION
#define QV_VERSION "0.0.0"
#endif

namespace {
// access_flags bits consulted while admitting a request.
constexpr uint32_t ACCESS_PROXY = 0x2;
constexpr uint32_t ACCESS_TRANSPARENT = 0x4;
constexpr uint32_t ACCESS_HOST_HEADER = 0x8;
constexpr uint32_t ACCESS_CONNECT = 0x10;
constexpr uint32_t ACCESS_BYPASS = 0x20;
constexpr uint32_t ACCESS_URL_COMMANDS = 0x40;

void profiles_recompute(CONNECTION_T* conn) {
    profiles_refresh(conn);
}

void thread_slot_update(CONNECTION_T* conn, bool start) {
    if (conn->thread_slot < 0 || conn->thread_slot >= THREAD_SLOTS) return;
    pthread_mutex_lock(&threadlistlock);
    thread_repo_t& t = threads[conn->thread_slot];
    t.ip = ip_of(conn);
    if (start) {
        t.state = THREAD_SERVING;
        t.requests = static_cast<int>(conn->requests);
        t.start = time(nullptr);
    } else if (conn->request) {
        t.url = conn->request->url;
        t.method = conn->request->method;
    }
    pthread_mutex_unlock(&threadlistlock);
}

void request_variables(CONNECTION_T* conn) {
    const HEADER* r = conn->request.get();
    if (!r->host.empty()) conn->variables["HTTP_HOST"] = r->host;
    conn->variables["HTTP_FILE"] = r->path;
    conn->variables["HTTP_METHOD"] = r->method;
    conn->variables["HTTP_PROTO"] = r->protocol;
    conn->variables["HTTP_PORT"] = std::to_string(r->port);
}

void entry_request(CONNECTION_T* conn) {
    const HEADER* r = conn->request.get();
    LogEntry& e = conn->entry;
    e.method = or_dash(r->method);
    e.url = r->url.empty() ? or_dash(r->path) : r->url;
    e.user_agent = or_dash(r->user_agent);
    e.referer = or_dash(r->referer);
}

bool expects_continue(const HEADER* h) {
    for (const HTTP_HEADER& line : h->lines)
        if (header_line_named(line, "Expect") &&
            strcasecmp(line.value.c_str(), "100-continue") == 0)
            return true;
    return false;
}

// Whether `address`, on a port one of the listeners has, reaches this
// proxy: the address of that listener or of the connection's own interface,
// or an address of this host when the listener takes every address.
bool address_is_self(CONNECTION_T* conn, const IP_ADDRESS& target, int port) {
    auto same = [&](const char* text) {
        IP_ADDRESS a;
        return text != nullptr && ip_parse(text, a) && a.family == target.family &&
               a.v4 == target.v4 && memcmp(a.v6, target.v6, 16) == 0;
    };
    if (port == conn->port && same(conn->interface.c_str())) return true;
    bool everywhere = false;
    for (const NET_LISTENER& l : listeners) {
        if (l.state != 1 || l.port != port) continue;
        IP_ADDRESS any;
        if (l.address == nullptr || strcmp(l.address, "0.0.0.0") == 0)
            everywhere = everywhere || target.family == AF_INET;
        else if (ip_parse(l.address, any) && any.family == AF_INET6 && ip_text(any) == "::")
            everywhere = true;  // "::" takes IPv4 clients too
        else if (same(l.address))
            return true;
    }
    if (!everywhere) return false;
    // Only an address of this host can be bound: that tells a local address
    // (where a listener on every address also answers) from a remote one.
    sockaddr_storage sa;
    const socklen_t len = net_sockaddr(target, 0, sa);
    Descriptor fd(s_socket(target.family, SOCK_DGRAM, 0));
    return fd.get() >= 0 && bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), len) == 0;
}

// Whether host:port names this proxy itself: the port of one of its
// listeners on an address that listener answers on. Another host on the
// same port is a different server and is fetched from normally. Every
// address of the name counts, since a connection may reach any of them.
bool is_self(CONNECTION_T* conn, const std::string& host, int port) {
    bool listened = port == conn->port;
    for (const NET_LISTENER& l : listeners)
        if (l.state == 1 && l.port == port) listened = true;
    if (!listened) return false;
    std::unique_ptr<HOSTENT, decltype(&hostent_free)> he(net_dns(host.c_str()), hostent_free);
    if (!he) return false;
    for (int i = 0; i < he->count; i++)
        if (address_is_self(conn, he->list[i], port)) return true;
    return false;
}

// Whether the request already passed through this proxy: its Via holds an
// entry this proxy wrote ("address:port (Quillvane version)") for one of its
// own listeners.
bool via_loop(CONNECTION_T* conn) {
    const std::string& via = conn->request->via;
    size_t from = 0;
    while (from < via.size()) {
        size_t comma = via.find(',', from);
        if (comma == std::string::npos) comma = via.size();
        std::string entry = via.substr(from, comma - from);
        from = comma + 1;
        size_t comment = entry.find("(Quillvane ");
        if (comment == std::string::npos) continue;
        entry.resize(comment);
        size_t end = entry.find_last_not_of(" \t");
        if (end == std::string::npos) continue;
        entry.resize(end + 1);
        size_t start = entry.find_last_of(" \t");
        std::string by = start == std::string::npos ? entry : entry.substr(start + 1);
        size_t colon = by.rfind(':');
        if (colon == std::string::npos) continue;
        char* stop = nullptr;
        long port = strtol(by.c_str() + colon + 1, &stop, 10);
        if (stop == by.c_str() + colon + 1 || *stop != '\0' || port <= 0 || port > 65535) continue;
        if (is_self(conn, by.substr(0, colon), static_cast<int>(port))) return true;
    }
    return false;
}

// Refuses a request that would come back to this proxy: one addressed to
// its own listener, or one that has already passed through it. Fetching it
// would reach the web interface as the proxy's own client, or tie up a
// thread per round until the slots run out.
bool refuse_self(CONNECTION_T* conn) {
    HEADER* r = conn->request.get();
    const char* why = nullptr;
    if (is_self(conn, r->host, static_cast<int>(r->port)))
        why = "request to own address";
    else if (via_loop(conn))
        why = "forwarding loop";
    if (why == nullptr) return false;
    putlog(LOG_SECURITY, "[IP:%s] Breach: denied: %s: %s:%d", ip_of(conn), why, r->host.c_str(),
           static_cast<int>(r->port));
    reply_local(conn, LocalReply{.status = 403,
                                 .page = "noaccess",
                                 .filter = "security-restrictions",
                                 .reason = why,
                                 .log_filter = "security-restrictions",
                                 .log_reason = why});
    return true;
}

void header_failure(CONNECTION_T* conn, int status, const char* reason, const char* log_format,
                    const char* page = nullptr);

// A body larger than the upload limit: refused with the limit's page.
void refuse_upload(CONNECTION_T* conn) {
    std::string limit = std::to_string(conn->upload_limit);
    conn->variables["LIMIT_TYPE"] = "Upload Limit";
    conn->variables["UPLOADLIMIT"] = limit;
    reply_local(conn, LocalReply{.status = 403,
                                 .page = "uploadlimit",
                                 .filter = "Upload Limits",
                                 .reason = limit,
                                 .log_filter = "limit_section",
                                 .log_reason = limit});
}

// A chunked request body is read whole and checked before anything of the
// request goes upstream: a malformed one is answered 400 and ends the
// connection, and never reaches the server. The body is then sent with its
// length. False when the request has been answered or the client is gone.
bool request_body_chunked(CONNECTION_T* conn) {
    if (expects_continue(conn->request.get())) reply_status_only(conn, 100);
    const uint64_t cap = std::min<uint64_t>(conn->upload_limit, HTTP_UPLOAD_BUFFER_CAP);
    RequestBodyDeadline deadline(conn);
    std::unique_ptr<Filebuf> body(http_transfer_filebuf(conn, Side::client, cap));
    if (deadline.cut()) {
        deadline.refuse();
        return false;
    }
    conn->keepalive_client = body && !(conn->flags & REQ_FAILED) ? conn->keepalive_client : 0;
    if (!body && conn->upload_limit <= HTTP_UPLOAD_BUFFER_CAP) {
        refuse_upload(conn);
        return false;
    }
    if (!body || (conn->flags & REQ_FAILED)) {
        // The rest of the connection cannot be told apart from the body.
        putlog(LOG_WARNING | LOG_REQUESTS, "invalid header recieved from %s", ip_of(conn));
        header_failure(conn, body ? 400 : 413, "invalid headers", nullptr, "badrequest");
        return false;
    }
    conn->body = std::move(body);
    conn->upload_size = conn->body->length;
    putlog(LOG_DEBUG | LOG_REQUESTS, "%s:%d  buffered %zu bytes of POSTDATA", "handle_request",
           __LINE__, static_cast<size_t>(conn->body->length));
    return true;
}

// Reads the request body into conn->body or marks it for relaying.
// False when the request has been answered or the client is gone.
bool request_body(CONNECTION_T* conn) {
    HEADER* r = conn->request.get();
    conn->body = std::make_unique<Filebuf>();
    if (!(r->flags & HEADER_HAS_BODY)) return true;
    if (!(r->flags & HEADER_HAS_LENGTH)) return request_body_chunked(conn);
    if (r->content_length == 0) return true;
    if (r->content_length > conn->upload_limit) {
        refuse_upload(conn);
        return false;
    }
    conn->upload_size = r->content_length;
    uint64_t max = conn->settings.maxubuffer;
    const bool credentials = (r->flags & HEADER_CREDENTIALS) != 0;
    const bool proxy_credentials = !conn->proxy_user.empty();
    // Credentials make the body worth keeping for a resend, but never beyond
    // the cap: memory per connection stays bounded.
    const bool buffered = r->content_length <= max || ((credentials || proxy_credentials) &&
                                                       r->content_length <= HTTP_UPLOAD_BUFFER_CAP);
    if (buffered) {
        if (proxy_credentials && r->content_length > max)
            putlog(LOG_REQUESTS,
                   "forced buffering of POST request for proxy that requries authentication");
        if (expects_continue(r)) reply_status_only(conn, 100);
        RequestBodyDeadline deadline(conn);
        std::unique_ptr<Filebuf> body(
            http_transfer_filebuf(conn, Side::client, HTTP_UPLOAD_BUFFER_CAP));
        if (deadline.cut()) {
            deadline.refuse();
            return false;
        }
        if (!body || body->length != r->content_length) {
            conn->keepalive_client = 0;
            conn->flags |= REQ_FAILED;
            return false;
        }
        conn->body = std::move(body);
        putlog(LOG_DEBUG | LOG_REQUESTS, "%s:%d  buffered %zu bytes of POSTDATA", "handle_request",
               __LINE__, static_cast<size_t>(conn->body->length));
        return true;
    }
    conn->flags |= REQ_STREAM_BODY;
    putlog(LOG_DEBUG | LOG_REQUESTS, "content (%zu) exceeds maximum upload buffer size (%d)",
           static_cast<size_t>(r->content_length), static_cast<int>(max));
    return true;
}

// Refusals by request type. Each page goes out with the status the log
// records.
void refuse_protocol(CONNECTION_T* conn, bool transparent) {
    const char* reason = transparent ? "Transparent" : "Proxy";
    putlog(LOG_SECURITY, "Blocked: Security Breach: %s attempted an unacceptable protocol",
           ip_of(conn));
    reply_local(conn, LocalReply{.status = 403,
                                 .page = "noaccess",
                                 .filter = "Security",
                                 .reason = reason,
                                 .log_filter = "security",
                                 .log_reason = reason});
}

void refuse_bad_protocol(CONNECTION_T* conn) {
    HEADER* r = conn->request.get();
    putlog(LOG_SECURITY, "[IP:%s] Breach: protocol: %s", ip_of(conn), r->protocol.c_str());
    putlog(LOG_URLFILTER, "[IP:%s] blocked: %s%s", ip_of(conn), r->host.c_str(), r->path.c_str());
    reply_local(conn, LocalReply{.status = 403,
                                 .page = "badprotocol",
                                 .filter = "Security",
                                 .reason = "URL Filtering Policy",
                                 .log_filter = "security",
                                 .log_reason = "bad protocol"});
}

// Origin form: takes the host from the Host line where allowed. False when
// the request has been refused.
bool transparent_admit(CONNECTION_T* conn) {
    HEADER* r = conn->request.get();
    if (r->host.empty()) {
        if ((conn->access_flags & ACCESS_HOST_HEADER) && !r->host_header.empty()) {
            std::string value = r->host_header;
            // The port follows the "]" of an IPv6 literal ("[::1]:8080").
            size_t colon = value.find(':', value.front() == '[' ? value.find(']') : 0);
            if (colon == std::string::npos) {
                r->host = value;
            } else {
                r->host = value.substr(0, colon);
                char* end = nullptr;
                unsigned long port = strtoul(value.c_str() + colon + 1, &end, 10);
                if (end == value.c_str() + colon + 1 || *end != '\0' || port == 0 || port > 65535)
                    r->host.clear();
                else
                    r->port = static_cast<unsigned>(port);
            }
            r->host = url_host_valid(r->host) ? lower(r->host) : std::string();
        }
        if (r->host.empty()) {
            putlog(LOG_SECURITY, "[IP:%s] Breach: malformatted request header", ip_of(conn));
            putlog(LOG_URLFILTER, "[IP:%s] blocked: %s%s", ip_of(conn), r->host.c_str(),
                   r->path.c_str());
            reply_local(conn, LocalReply{.status = 403,
                                         .page = "nofile",
                                         .filter = "Security",
                                         .reason = "malformatted request",
                                         .log_filter = "security",
                                         .log_reason = "malformatted request"});
            return false;
        }
    }
    profiles_recompute(conn);
    // The host is known now: redirection sees the whole URL.
    if (redirect_section && r->kind == HEADER_ORIGIN_REQUEST) {
        if (redirect_section->redirect_do(conn, 0) == 1) return false;
        if (r->kind != HEADER_ORIGIN_REQUEST) profiles_recompute(conn);
    }
    if (r->protocol.empty()) r->protocol = "http";
    if (r->port == 0) r->port = static_cast<unsigned>(protocol_port(r->protocol.c_str()));
    if (is_self(conn, r->host, static_cast<int>(r->port))) {
        std::string reason = "request to " + std::to_string(r->port);
        putlog(LOG_SECURITY, "[IP:%s] Breach: denied: transparent:%d", ip_of(conn),
               static_cast<int>(r->port));
        // The connection stays: the request was well formed.
        reply_local(conn, LocalReply{.status = 405,
                                     .page = "nofile",
                                     .filter = "security-restrictions",
                                     .reason = reason,
                                     .log_filter = "security-restrictions",
                                     .log_reason = reason,
                                     .keep_alive = true});
        return false;
    }
    header_complete(r);
    r->kind = HEADER_PROXY_REQUEST;
    return true;
}

// Answers with the cache's status page for an object being downloaded;
// lets go of the object when it was opened. Always false: answered.
bool send_downloading(CONNECTION_T* conn, CACHEMAP* object) {
    if (object != nullptr) cache_section->cache_close(object, false);
    // Not a refusal: logged as the miss it is, with the page's status.
    reply_local(conn, LocalReply{.status = 0,
                                 .page = "downloading",
                                 .page_status = 200,
                                 .cache = CacheCode::tcp_miss,
                                 .keep_alive = true});
    return false;
}

// Looks the request up in the cache. False when the request has been
// answered here.
bool cache_lookup(CONNECTION_T* conn) {
    HEADER* r = conn->request.get();
    const bool offline = (conn->flags & REQ_OFFLINE) != 0;
    const bool lookup =
        cache_section != nullptr && cache_section->stores() && r->kind != HEADER_CONNECT &&
        !url_command_find(conn->url_commands, "fresh") && CacheSection::cacheable(r);
    conn->entry.set_cachecode(CacheCode::tcp_miss);
    if (lookup) {
        const int mode = offline ? static_cast<int>(CACHE_OFFLINE) : 0;
        // An object that another request is completing for content
        // processing cannot be followed: the status page answers, and
        // reloads itself until the object is complete. (Checked again after
        // the open: the writer may have given its client up meanwhile.)
        if (cache_section->downloading(conn, r->url)) return send_downloading(conn, nullptr);
        CACHEMAP* object = cache_section->cache_open(conn, r->url.c_str(), nullptr, mode);
        if (cache_section->downloading(conn, object)) return send_downloading(conn, object);
        if (object == nullptr && !offline) {
            if (cache_section->claim(r->url))
                conn->cache_claim = r->url;
            else
                object = cache_section->claim_wait(conn, r->url, mode);
        }
        if (object != nullptr) {
            conn->cache = object;
            putlog(LOG_CACHE, "hit: %s", r->url.c_str());
            if (!offline && cache_section->check(object, r)) {
                conn->flags |= REQ_VALIDATE;
                conditional_header(r, cache_section->cachemap_headers(object),
                                   cache_section->get_mtime(object));
            }
            conn->entry.set_cachecode(CacheCode::tcp_hit);
        }
    }
    if (offline && conn->cache == nullptr) {
        reply_local(conn, LocalReply{.status = 404, .page = "nocache", .keep_alive = true});
        return false;
    }
    return true;
}

// A failed or missing request header (or a body that cannot be told apart
// from what follows it): refused under "security-restrictions" with `page`
// or none, no bytes counted, and the connection ends. `log_format` is logged
// for the first request of the connection (and for a time-out).
void header_failure(CONNECTION_T* conn, int status, const char* reason, const char* log_format,
                    const char* page) {
    if (log_format && (conn->requests == 0 || status == 408))
        putlog(LOG_WARNING | LOG_REQUESTS, log_format, ip_of(conn));
    reply_local(conn, LocalReply{.status = status,
                                 .page = page,
                                 .log_filter = "security-restrictions",
                                 .log_reason = reason});
}
}  // namespace

// ---------------------------------------------------------------------------

bool isthis_interface_request(CONNECTION_T* conn) {
    HEADER* r = conn ? conn->request.get() : nullptr;
    if (r == nullptr) return false;
    const size_t n = strlen(INTERFACE_HOST);
    if (r->kind == HEADER_ORIGIN_REQUEST) {
        const char* path = r->path.c_str();
        if (*path == '/') path++;
        if (strncasecmp(path, INTERFACE_HOST, n) == 0) return true;
        std::string host = r->host_header.substr(0, r->host_header.find(':'));
        if (strcasecmp(host.c_str(), INTERFACE_HOST) == 0) {
            r->host = INTERFACE_HOST;
            if (r->protocol.empty()) r->protocol = "http";
            if (r->port == 0) r->port = 80;
            header_complete(r);
            r->kind = HEADER_PROXY_REQUEST;
            return true;
        }
        return false;
    }
    return strcasecmp(r->host.c_str(), INTERFACE_HOST) == 0;
}

uint32_t bypass_apply(uint32_t bits, const char* value) {
    if (value == nullptr) return UINT32_MAX;
    static const struct {
        char letter;
        uint32_t bit;
    } kLetters[] = {{'f', 0x1},   {'h', 0x2},   {'m', 0x4},   {'r', 0x8},
                    {'c', 0x10},  {'w', 0x20},  {'e', 0x40},  {'p', 0x80},
                    {'k', 0x100}, {'d', 0x200}, {'a', 0x800}, {'i', 0x1000}};
    bool adding = true;
    for (const char* p = value; *p != '\0'; p++) {
        if (*p == '+' || *p == '-') {
            adding = *p == '+';
            continue;
        }
        for (const auto& l : kLetters) {
            if (l.letter != *p) continue;
            bits = adding ? (bits | l.bit) : (bits & ~l.bit);
        }
    }
    return bits;
}

void bypass_check(CONNECTION_T* conn) {
    if (!(conn->access_flags & ACCESS_BYPASS)) return;
    const url_command_t* c = url_command_find(conn->url_commands, "bypass");
    if (c == nullptr) return;
    conn->bypass = bypass_apply(conn->bypass, c->options ? c->options->c_str() : nullptr);
}

namespace {
// The request between its steps: what the steps hand each other besides the
// connection record.
struct RequestPass {
    CONNECTION_T* conn;
    // The header text as read, for the rewriting stage.
    std::optional<std::string> text{};
};

// Sets the connection's variables and reads the request header. Next:
// parse_header; close when none came or the reader refused it.
RequestStep step_read_header(RequestPass& pass) {
    CONNECTION_T* conn = pass.conn;
    thread_slot_update(conn, true);
    if (conn->requests == 0)
        putlog(LOG_NETWORK, "fd: %d allowed connect from %s on port %d ", conn->client->fd,
               ip_of(conn), conn->port);

    conn->variables["IP"] = ip_of(conn);
    conn->variables["PORT"] = std::to_string(conn->port);
    conn->variables["TIME"] = std::to_string(time(nullptr));
    conn->variables["INTERFACE"] = conn->interface;
    conn->variables["VERSION"] = QV_VERSION;
    conn->variables["CLIENTID"] = std::to_string(conn->clientid);

    // The time-outs of the general section apply from the first read on.
    set_general_properties(conn);
    conn->client->Set_timeout(CLIENT_POOL_TIMEOUT);
    int error = 0;
    pass.text = header_get(conn, Side::client, conn->timeout, &error);
    conn->entry.Reset();
    conn->entry.client = ip_of(conn);
    conn->entry.interface = or_dash(conn->interface);
    conn->entry.interface_port = std::to_string(conn->port);
    conn->entry.clientid = conn->clientid;

    if (!pass.text || error == HEADER_TIMEOUT) {
        if (error == HEADER_TOO_LARGE || error == HEADER_BAD_REQUEST) {
            // Refused by the reader: answered with the parser's status.
            putlog(LOG_WARNING | LOG_REQUESTS, "invalid header recieved from %s", ip_of(conn));
            header_failure(conn, error, "invalid headers", nullptr, "badrequest");
            return RequestStep::close;
        }
        putlog(LOG_WARNING | LOG_REQUESTS, "timeout waiting for request #%d header from %s",
               static_cast<int>(conn->requests), ip_of(conn));
        header_failure(conn, 408, conn->requests == 0 ? "keepalive timeout" : "header timeout",
                       nullptr);
        // Nothing more can be read from a client that fell silent or left.
        return RequestStep::close;
    }
    return RequestStep::parse_header;
}

// Parses the header, decides keep-alive from it and takes the URL commands
// from its URL. Next: rewrite_header; done when a URL command was answered;
// close when the header cannot be parsed.
RequestStep step_parse_header(RequestPass& pass) {
    CONNECTION_T* conn = pass.conn;
    int error = 0;
    if (log_debug_wanted(LOG_DEBUG | LOG_HEADER))
        putlog(LOG_DEBUG | LOG_HEADER, "[IP:%s] client [request:%d] headers:\n%s", ip_of(conn),
               static_cast<int>(conn->requests), header_log_text(*pass.text).c_str());
    conn->request.reset(http_header_parse_request(pass.text->c_str(), &error));
    if (conn->request == nullptr) {
        int status = error == HEADER_URI_TOO_LONG || error == HEADER_TOO_LARGE ||
                             error == HEADER_NOT_IMPLEMENTED ||
                             error == HEADER_VERSION_NOT_SUPPORTED
                         ? error
                         : 400;
        if (conn->requests == 0)
            putlog(LOG_WARNING | LOG_REQUESTS, "invalid header recieved from %s", ip_of(conn));
        // Logged as the page's miss, with its size.
        reply_local(conn, LocalReply{.status = status,
                                     .page = "badrequest",
                                     .log_filter = "security-restrictions",
                                     .log_reason = "invalid headers",
                                     .cache = CacheCode::tcp_miss});
        // Where an unparsable request ends is unknown: nothing after it on
        // this connection can be trusted to be a request.
        return RequestStep::close;
    }
    // X-Forwarded-For names the client only when a trusted downstream proxy
    // wrote it. No setting lists trusted proxies, so none is trusted and the
    // address of the connection is what the log records.
    keepalive_check_client(conn);
    if (url_command_extract(conn) == 0) return RequestStep::done;
    plexari_first(conn);
    profiles_recompute(conn);
    return RequestStep::rewrite_header;
}

// Parses the request header text that the request-header stage left (an
// empty text is what a processor leaves to refuse it). Next: describe; close
// when no usable header is left.
RequestStep parse_request_text(CONNECTION_T* conn, const char* text) {
    if (text[0] == '\0') {
        header_failure(
            conn, 400, "invalid headers",
            conn->requests == 0 ? "[IP:%s] processors: headers: invalid results" : nullptr);
        return RequestStep::close;
    }
    int error = 0;
    conn->request.reset(http_header_parse_request(text, &error));
    if (conn->request == nullptr) {
        header_failure(conn, 400, "invalid headers",
                       conn->requests == 0 ? "invalid header received from %s" : nullptr);
        return RequestStep::close;
    }
    return RequestStep::describe;
}

// Runs processing stage "request header" on the header text and parses what
// it leaves. Next: describe; close when no usable header is left.
RequestStep step_rewrite_header(RequestPass& pass) {
    CONNECTION_T* conn = pass.conn;
    conn->request.reset();
    // Nothing rewrites the header: the text read is parsed as it is.
    if (!processors.Has(STAGE_REQUEST_HEADER)) return parse_request_text(conn, pass.text->c_str());
    Filebuf raw;
    raw.Add(pass.text->c_str(), pass.text->size() + 1);
    processors.Execute(STAGE_REQUEST_HEADER, conn, &raw);
    if (raw.length == 0 || raw.data == nullptr) return parse_request_text(conn, "");
    const std::string rewritten(raw.data, strnlen(raw.data, raw.length));
    return parse_request_text(conn, rewritten.c_str());
}

// Records the final header in the log entry and the variables and takes its
// URL commands. Next: read_body; done when a URL command was answered.
RequestStep step_describe(RequestPass& pass) {
    CONNECTION_T* conn = pass.conn;
    HEADER* r = conn->request.get();
    keepalive_check_client(conn);
    profiles_recompute(conn);
    entry_request(conn);
    if (url_command_extract(conn) == 0) return RequestStep::done;
    url_command_log(conn->url_commands);
    header_variables(conn, "CLIENT", r->lines);
    if (strcasecmp(r->method.c_str(), "HEAD") == 0) conn->flags |= REQ_HEAD;
    putlog(LOG_DEBUG | LOG_REQUESTS, "%s:%d", "handle_request", __LINE__);
    return RequestStep::read_body;
}

// Reads the body or marks it for relaying, then sets the request's
// variables. Next: admit; done when refused or the client is gone.
RequestStep step_read_body(RequestPass& pass) {
    CONNECTION_T* conn = pass.conn;
    if (!request_body(conn)) return RequestStep::done;
    request_variables(conn);
    return RequestStep::admit;
}

// Runs the request stages (authentication, request modification) and
// applies the request's own switches: bypass, whether URL commands count,
// "https". Next: route; done when a stage has answered.
RequestStep step_admit(RequestPass& pass) {
    CONNECTION_T* conn = pass.conn;
    if (!process_request(conn, conn->body.get())) return RequestStep::done;
    // Request modification may have put a request of its own in place.
    HEADER* r = conn->request.get();
    profiles_recompute(conn);
    bypass_check(conn);
    if (limit_section && limit_section->check_and_block(conn)) {
        // A body still waiting to be relayed cannot be told from the next request.
        if (conn->flags & REQ_STREAM_BODY) conn->keepalive_client = 0;
        return RequestStep::done;
    }
    // The body was read before the allowance was known.
    if (conn->upload_size > conn->upload_limit) {
        if (conn->flags & REQ_STREAM_BODY) conn->keepalive_client = 0;
        refuse_upload(conn);
        // Nothing went upstream: the refused body uses no allowance.
        conn->upload_size = 0;
        return RequestStep::done;
    }
    if (!(conn->access_flags & ACCESS_URL_COMMANDS)) url_command_free(conn->url_commands);
    if (url_command_find(conn->url_commands, "limits")) {
        limits_show(conn);
        return RequestStep::done;
    }
    if (redirect_section && r->kind != HEADER_CONNECT) {
        const std::string before = r->url;
        if (redirect_section->redirect_do(conn, 0) == 1) return RequestStep::done;
        // A rewritten request is a request for the new target: its profiles
        // are those of that URL.
        if (r->url != before) profiles_recompute(conn);
    }
    if (url_command_find(conn->url_commands, "https")) {
        if (r->flags & HEADER_DEFAULT_PORT) {
            r->port = 443;
            header_complete(r);
        }
        conn->flags |= REQ_HTTPS;
    }
    thread_slot_update(conn, false);
    // Filtered once: every later write of this header (a pooled connection,
    // a retry after a 407, a revalidation, an upstream CONNECT) sends the
    // same lines.
    if (header_section) header_section->filter(conn, HEADER_FILTER_REQUEST);
    return RequestStep::route;
}

// CONNECT needs its permission and a port the general section allows. False
// when the request has been refused.
bool connect_admit(CONNECTION_T* conn) {
    HEADER* r = conn->request.get();
    if (!(conn->access_flags & ACCESS_CONNECT)) {
        putlog(LOG_SECURITY, "Blocked Security Breach: %s attempted a CONNECT request",
               ip_of(conn));
        reply_local(conn, LocalReply{.status = 403,
                                     .page = "noaccess",
                                     .filter = "Security",
                                     .reason = "CONNECT Method",
                                     .log_filter = "security",
                                     .log_reason = "CONNECT Method"});
        return false;
    }
    const int port = static_cast<int>(r->port);
    if (!conn->settings.cport_allowed(port)) {
        std::string reason = "CONNECT:" + std::to_string(port);
        putlog(LOG_SECURITY, "[IP:%s] Breach: general section: denied: method: CONNECT:%d",
               ip_of(conn), port);
        reply_local(conn, LocalReply{.status = 403,
                                     .page = "noaccess",
                                     .filter = "security-restrictions",
                                     .reason = reason,
                                     .log_filter = "security-restrictions",
                                     .log_reason = reason});
        return false;
    }
    return true;
}

// Routes the request by its type: the web interface answers its own;
// proxy form, origin form and CONNECT each need their permission; nothing
// may come back to this proxy. Next: url_commands; done when answered or
// refused.
RequestStep step_route(RequestPass& pass) {
    CONNECTION_T* conn = pass.conn;
    HEADER* r = conn->request.get();
    if (r->kind != HEADER_CONNECT) {
        if (isthis_interface_request(conn)) {
            putlog(LOG_REQUESTS, "request for web interface from %s", ip_of(conn));
            request_variables(conn);
            interface_handle_request(conn);
            return RequestStep::done;
        }
        const bool transparent = r->kind == HEADER_ORIGIN_REQUEST;
        if (!(conn->access_flags & (transparent ? ACCESS_TRANSPARENT : ACCESS_PROXY))) {
            refuse_protocol(conn, transparent);
            return RequestStep::done;
        }
        if (transparent && !transparent_admit(conn)) return RequestStep::done;
    } else if (!connect_admit(conn)) {
        return RequestStep::done;
    }
    if (refuse_self(conn)) return RequestStep::done;
    return RequestStep::url_commands;
}

// Sets the final request's variables and answers the URL commands that show
// a page in place of the object; notes "offline". Next: request_check; done
// when a page answered.
RequestStep step_url_commands(RequestPass& pass) {
    CONNECTION_T* conn = pass.conn;
    HEADER* r = conn->request.get();
    request_variables(conn);
    conn->variables["URL"] = r->url;
    entry_request(conn);
    // Host statistics join here.
    if (url_command_prefetch(conn)) return RequestStep::done;
    if (const url_command_t* c = url_command_find(conn->url_commands, "template")) {
        const char* name = c->options && !c->options->empty() ? c->options->c_str() : "unknown";
        reply_local(conn,
                    LocalReply{.status = 0, .page = name, .page_status = 200, .keep_alive = true});
        return RequestStep::done;
    }
    if (url_command_find(conn->url_commands, "profiles")) {
        show_profiles(conn);
        return RequestStep::done;
    }
    if (url_command_find(conn->url_commands, "offline")) conn->flags |= REQ_OFFLINE;
    if (url_command_find(conn->url_commands, "cache") && cache_section) {
        cache_section->cache_show(conn, r->url);
        conn->entry.set_cachecode(CacheCode::tcp_denied);
        return RequestStep::done;
    }
    if (filter_section && url_command_find(conn->url_commands, "filter")) {
        filter_section->check_show(conn);
        conn->entry.set_cachecode(CacheCode::tcp_denied);
        return RequestStep::done;
    }
    return RequestStep::request_check;
}

// Runs processing stage "request check" (the URL filter and its kind).
// Next: cache_lookup; done when a check refused the request.
RequestStep step_request_check(RequestPass& pass) {
    CONNECTION_T* conn = pass.conn;
    if (processors.Execute(STAGE_REQUEST_CHECK, conn, nullptr) == 1) {
        conn->entry.set_cachecode(CacheCode::tcp_denied);
        return RequestStep::done;
    }
    return RequestStep::cache_lookup;
}

// Looks the object up in the cache. Next: connect; done when answered here.
RequestStep step_cache_lookup(RequestPass& pass) {
    return cache_lookup(pass.conn) ? RequestStep::connect : RequestStep::done;
}

// The encodings asked of the server: none unless the general section
// allows compression; compressed content for a client that takes none is
// decoded here.
void encoding_choose(CONNECTION_T* conn) {
    HEADER* r = conn->request.get();
    if (r->kind != HEADER_CONNECT) {
        conn->client_encoding = r->accept_encoding;
        if (!conn->settings.compressin) {
            r->accept_encoding.clear();
        } else if (!accepts_encoded_content(conn)) {
            conn->flags |= REQ_ENCODED;
            r->accept_encoding = "gzip, deflate";
            putlog(LOG_DEBUG | LOG_REQUESTS, "asking server for encoded content");
        }
    }
}

// The most upstream peers one request passes over as unreachable.
constexpr int kPeersDownMax = 16;

// Chooses the encodings and connects upstream, unless a cached copy answers
// without the server; a stale copy stands in for an unreachable server where
// allowed. Next: dispatch; done when the failure has been answered.
RequestStep step_connect(RequestPass& pass) {
    CONNECTION_T* conn = pass.conn;
    HEADER* r = conn->request.get();
    encoding_choose(conn);
    // Each new choice leaves out one more peer that could not be reached.
    int peers_down = 0;
    while (conn->server == nullptr && !(conn->cache && !(conn->flags & REQ_VALIDATE))) {
        conn->flags &= ~REQ_REUSED;
        conn->forward_type = ForwardType::direct;
        if (forward_section) forward_section->forward_do(conn);
        int rc = protocol_start(conn);
        if (rc >= 0) break;
        if (forward_section && peers_down++ < kPeersDownMax && forward_section->peer_failed(conn))
            continue;
        if (conn->cache && !cache_section->stale_forbidden(conn->cache, r)) {
            // A stale copy beats no answer at all, marked as stale.
            conn->flags &= ~REQ_VALIDATE;
            cache_section->flag_set(conn->cache, CACHE_EXPIRED);
            // The conditions the revalidation added are not the client's:
            // the full stored response answers.
            r->if_modified_since.clear();
            auto condition = [](const HTTP_HEADER& line) {
                return header_line_named(line, "If-None-Match") ||
                       header_line_named(line, "If-Modified-Since");
            };
            r->lines.remove_if(condition);
            r->filtered_lines.remove_if(condition);
            putlog(LOG_WARNING | LOG_CACHE, "using unvalidated cache for failed connection");
            continue;
        }
        if (conn->cache) {
            // The stored response must not be served without the origin's
            // word (must-revalidate and the like, or the client's no-cache).
            cache_section->cache_close(conn->cache, false);
            conn->cache = nullptr;
            conn->flags &= ~REQ_VALIDATE;
            reply_local(conn, LocalReply{.status = 504,
                                         .page = "noconnect",
                                         .cache = CacheCode::tcp_connection_failed,
                                         .keep_alive = true});
            return RequestStep::done;
        }
        putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] connection failed host: %s", ip_of(conn),
               r->host.c_str());
        conn->variables.erase("FILTER");
        conn->variables.erase("REASON");
        reply_local(conn, LocalReply{.status = 503,
                                     .page = error_to_template(rc),
                                     .cache = CacheCode::tcp_connection_failed,
                                     .keep_alive = true});
        return RequestStep::done;
    }
    return RequestStep::dispatch;
}

// Hands the request to the CONNECT tunnel, the handler registered for its
// scheme or the HTTP exchange. Next: done.
RequestStep step_dispatch(RequestPass& pass) {
    CONNECTION_T* conn = pass.conn;
    HEADER* r = conn->request.get();
    if (r->kind == HEADER_CONNECT) {
        protocol_connect(conn);
        return RequestStep::done;
    }
    if (url_command_find(conn->url_commands, "proxytest")) {
        show_proxytest(conn);
        return RequestStep::done;
    }
    conn->flags |= REQ_PROCESSING;
    if (conn->forward_type != ForwardType::http_proxy &&
        (conn->cache == nullptr || (conn->flags & REQ_VALIDATE))) {
        if (protocols.Execute(r->protocol, conn) != -1) return RequestStep::done;
        if (r->protocol == "ftp") {
            protocol_ftp(conn);
            return RequestStep::done;
        }
        if (r->protocol != "http") {
            refuse_bad_protocol(conn);
            return RequestStep::done;
        }
    }
    protocol_http(conn);
    return RequestStep::done;
}

RequestStep request_step(RequestPass& pass, RequestStep step) {
    switch (step) {
        case RequestStep::read_header:
            return step_read_header(pass);
        case RequestStep::parse_header:
            return step_parse_header(pass);
        case RequestStep::rewrite_header:
            return step_rewrite_header(pass);
        case RequestStep::describe:
            return step_describe(pass);
        case RequestStep::read_body:
            return step_read_body(pass);
        case RequestStep::admit:
            return step_admit(pass);
        case RequestStep::route:
            return step_route(pass);
        case RequestStep::url_commands:
            return step_url_commands(pass);
        case RequestStep::request_check:
            return step_request_check(pass);
        case RequestStep::cache_lookup:
            return step_cache_lookup(pass);
        case RequestStep::connect:
            return step_connect(pass);
        case RequestStep::dispatch:
            return step_dispatch(pass);
        case RequestStep::done:
        case RequestStep::close:
            break;
    }
    return step;
}
}  // namespace

void request_run(CONNECTION_T* conn, std::vector<RequestStep>* trace) {
    RequestPass pass{conn};
    RequestStep step = RequestStep::read_header;
    while (step != RequestStep::done && step != RequestStep::close) {
        if (trace != nullptr) trace->push_back(step);
        step = request_step(pass, step);
    }
    // A step that ends the connection leaves nothing on it to be read.
    if (step == RequestStep::close) conn->keepalive_client = 0;
}

void handle_request(CONNECTION_T* conn) {
    request_run(conn, nullptr);
}

void request_reset(CONNECTION_T* conn) {
    const bool arrived = !(conn->entry.status == 408 && conn->request == nullptr);
    if (conn->flags & REQ_FAILED) {
        putlog(LOG_WARNING, "[IP:%s] process: transfer failed", ip_of(conn));
        conn->keepalive_client = 0;
        conn->keepalive_server = 0;
        // Only the object this request was storing is given up: a copy it
        // was served from stays good for everybody else.
        if (conn->cache && cache_section) {
            if (conn->flags & REQ_STORE)
                cache_section->invalidate(conn->cache);
            else
                cache_section->cache_close(conn->cache, false);
        }
        conn->cache = nullptr;
    } else if (conn->cache && cache_section) {
        // A writer commits its object; a reader just lets go of it.
        cache_section->cache_close(conn->cache, (conn->flags & REQ_STORE) != 0);
        conn->cache = nullptr;
    }
    cache_claim_release(conn);
    // The pool key of the server socket is made from the request.
    if (conn->server) protocol_server_release(conn);
    conn->directory_profiles.clear();
    conn->user_dn.clear();
    const uint32_t flags = conn->flags;
    static_cast<RequestState&>(*conn) = RequestState{};
    putlog(LOG_DEBUG | LOG_NETWORK, "%s:%d keepalive_client = %s", "process_entry", __LINE__,
           conn->keepalive_client == 1 ? "TRUE" : "FALSE");
    // A connection that fell silent or left before sending a header made no
    // request: it is logged, but not counted.
    if (!(flags & REQ_CLOSE)) {
        if (arrived) conn->requests++;
        if (conn->client) conn->client->Flush();
    } else {
        // The connection loop closes the client on it.
        conn->flags = flags;
    }
}

namespace {
// Logs the finished request and resets the connection for the next one.
void request_finish(CONNECTION_T* conn) {
    // A connection that left or fell silent before sending a request, and
    // was sent nothing, made no request: the native log notes it, the
    // request logs do not.
    const std::string line = conn->entry.Line();
    if (conn->request != nullptr || conn->entry.size != 0) {
        LogEntry::Write(line);
        conn->entry.apache_Write();
    }
    if (!line.empty()) putlog(LOG_REQUESTS, "%s", line.c_str());
    if (performance_log) performance_log->set_requests_completed(1);
    // The interface's own pages are not counted: reading the figures must not change them.
    if (!isthis_interface_request(conn)) stats_request_count(conn);
    // The limit section accounts the request here.
    profiles_recompute(conn);
    if (limit_section) limit_section->update(conn);
    if (conn->transferred != 0 && conn->download_limit == 0)
        putlog(LOG_LIMITS,
               "[IP:%s] process: transfer prematurely terminated due to transfer limit "
               "restrictions",
               ip_of(conn));
    request_reset(conn);
}
}  // namespace

CONNECTION_T* handle_connection(CONNECTION_T* conn) {
    for (;;) {
        thread_set_clientid(conn->clientid);
        if (conn->client == nullptr || conn->client->closed) {
            thread_slot_update(conn, true);
            net_close(conn);
            return nullptr;
        }
        handle_request(conn);
        request_finish(conn);
        // requests, flags and the flush were handled by the reset: a request
        // is counted once.
        if ((conn->flags & REQ_CLOSE) || conn->keepalive_client == 0 || conn->client->closed) {
            net_close(conn);
            return nullptr;
        }
        conn->keepalive_client = 0;
        if (conn->client->InputLength() > 0) {
            putlog(LOG_DEBUG | LOG_NETWORK, "%s:%d Pipelined Request", "process_entry", __LINE__);
            continue;
        }
        const int wait = static_cast<int>(keepalive_wait_ms(conn->thread_slot));
        if (global != nullptr && global->clientpool != nullptr) {
            // The thread waits a short while for the next request, of this
            // client or of another one between two requests; a client that
            // stays quiet that long goes to the pool, which hands it to a
            // thread (process_new) when it speaks, leaves or idles out.
            CONNECTION_T* next = global->clientpool->Keep(conn, wait);
            if (next == conn) {
                putlog(LOG_DEBUG | LOG_NETWORK, "%s:%d Quick Response Demanded", "process_entry",
                       __LINE__);
                continue;
            }
            return next;
        }
        // Without a pool the thread waits for the next request itself, as
        // long as the pool would.
        if (net_get_error(conn->client->fd, "process_entry", __LINE__) != 0) {
            net_close(conn);
            return nullptr;
        }
        if (conn->client->ReadWithin(wait) <= 0 &&
            conn->client->Read(nullptr, -1, conn->keeptimeout) <= 0)
            conn->client->closed = 1;
    }
}
