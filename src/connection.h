// The connection record that every request-processing function receives, and
// `global`, the one process-wide record of shared tables.
#pragma once

#include <pthread.h>
#include <sys/time.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "general_types.h"
#include "misc.h"
#include "urlcommand.h"

struct LOGBUFFER;
struct TIMERS;
struct HASH_TABLE;
struct HEADER;
struct CACHEMAP;
struct HTMLStream;
class Filebuf;
class Socket;
class ClientPool;
class ServerPool;
struct PASSWORD_CACHE_TABLE;
struct RuleStats;

// The access log's cache result codes, in the order of their names (see
// LogEntry::cachecode).
enum class CacheCode : int {
    unspecified = 0,
    tcp_hit,
    tcp_miss,
    tcp_refresh_hit,
    tcp_ref_fail_hit,
    tcp_refresh_miss,
    tcp_client_refresh,
    tcp_ims_hit,
    tcp_ims_miss,
    tcp_denied,
    udp_hit,
    udp_miss,
    udp_hit_obj,
    udp_denied,
    udp_invalid,
    dns_failed,
    tcp_connection_failed,
};

// The access log's peer codes: how the object was reached (see
// LogEntry::peercode).
enum class PeerCode : int {
    none = 0,
    direct,
    firewall_ip_direct,
    first_parent_miss,
    first_up_parent,
    local_ip_direct,
    sibling_hit,
    no_direct_fail,
    no_parent_direct,
    parent_hit,
    single_parent,
    source_fastest,
    parent_udp_hit_obj,
    sibling_udp_hit_obj,
    passthrough_parent,
    ssl_parent_miss,
    default_parent,
    roundrobin_parent,
    closest_parent_miss,
    closest_direct,
    carp,  // chosen by CARP hashing (written as "NONE" by the log)
};

// The transaction's log record: what the request logs write for it. Strings
// hold "-" until a request-processing step fills them.
struct LogEntry {
    std::string client = "-";
    struct timeval start {};
    struct timeval end {};
    int status = 0;  // 0: nothing is logged
    uint64_t size = 0;
    std::string method = "-";
    std::string url = "-";
    std::string username = "-";
    std::string peer = "-";
    std::string media_type = "-";
    std::string user_agent = "-";
    std::string referer = "-";
    std::string filter = "-";
    std::string reason = "-";
    std::string profiles = "-";
    std::string interface = "-";
    std::string interface_port = "-";
    uint32_t clientid = 0;
    CacheCode cache_code = CacheCode::unspecified;
    PeerCode peer_code = PeerCode::none;

    // Starts the record of a new request.
    void Reset();
    void set_cachecode(CacheCode code) { cache_code = code; }
    void set_peercode(PeerCode code) { peer_code = code; }
    // A request the proxy answered itself: peer DIRECT "quillvane", the
    // status and the cache code.
    void answered_locally(int status_code, CacheCode cache);
    // A request the proxy answered itself, with a page in place of the
    // object: as answered_locally, with the filter and why.
    void refused(int status_code, std::string_view filter_name, std::string_view why,
                 CacheCode cache = CacheCode::tcp_denied);
    // "TCP_HIT" ... "TCP_CONNECTION_FAILED", else "UNSPECIFIED".
    const char* cachecode() const;
    // "DIRECT" ..., else "NONE".
    const char* peercode() const;
    // The access-log line (without its newline), its elapsed time
    // taken up to now, or up to `now`.
    std::string Build() const;
    std::string Build(const struct timeval& now) const;
    // The extended-log line (without its newline).
    std::string apache_Build(const struct timeval& now) const;
    // Queue the line for the access log and the extended log; nothing for a
    // status of 0. Both lines carry the elapsed time up to the first Write.
    void Write();
    void apache_Write();
    // The access-log line up to the end of the request, as Write queues it
    // (built once per request: the native log carries it too); empty for a
    // status of 0.
    std::string Line();
    // Queues a line made by Line() for the access log.
    static void Write(std::string line);
};

struct GLOBAL {
    // Guards the resource-usage totals below.
    std::mutex general_mutex;
    struct timeval user_time {};
    struct timeval system_time {};
    long minor_faults = 0;
    long major_faults = 0;

    LOGBUFFER* logbuffer = nullptr;
    TIMERS* timers = nullptr;
    // Names resolved in the last 360 seconds, guarded by dns_lock.
    HASH_TABLE* dns_cache = nullptr;
    std::mutex dns_lock;
    // Idle keep-alive client connections, and reusable upstream connections.
    ClientPool* clientpool = nullptr;
    ServerPool* serverpool = nullptr;
    // Verdicts of recent Basic credential checks, guarded by
    // password_cache_lock (see password_cache.h).
    PASSWORD_CACHE_TABLE* password_cache = nullptr;
    pthread_rwlock_t password_cache_lock = PTHREAD_RWLOCK_INITIALIZER;
    // The DNS cache, pools, statistics and credential caches join here as
    // their subsystems are built.
};

extern GLOBAL* global;

// How a request reaches its server, as the upstream selection chose.
enum class ForwardType : int {
    http_proxy = 0,      // through an HTTP upstream proxy (proxy_host, proxy_port)
    socks4 = 1,          // through a SOCKS 4 server
    socks5 = 2,          // through a SOCKS 5 server
    connect_tunnel = 3,  // through a CONNECT tunnel opened at an upstream proxy
    direct = 4,          // straight to the origin server (as is any other value)
};

// The scheme of the client's last authorisation header.
enum class AuthScheme : int {
    basic = 0,      // user name and password (RFC 7617)
    ntlm = 1,       // NTLM challenge and response, bound to the connection
    negotiate = 2,  // Kerberos through SPNEGO (RFC 4559), bound to the connection
};

// Where the connection's NTLM or Kerberos exchange stands (the values in
// between belong to the exchange while it runs).
enum class AuthState : int {
    failed = -1,    // the authentication service could not be written to or read
    none = 0,       // no exchange has completed on this connection
    completed = 2,  // the exchange established auth_user
};

// auth_flags bits.
inline constexpr uint32_t AUTH_EXTERNAL = 0x1;  // an external parser authenticated the connection
inline constexpr uint32_t AUTH_REQUIRED =
    0x2;  // the access rule wants credentials not yet accepted
// This proxy accepted the client's Proxy-Authorization for itself: the
// credentials were meant for it and never go further up.
inline constexpr uint32_t AUTH_PROXY_CONSUMED = 0x4;

// Per-request flag bits.
// The reply body is collected before it is sent.
inline constexpr uint32_t REQ_BUFFERING = 0x1;
// A cached copy is revalidated with a conditional request.
inline constexpr uint32_t REQ_VALIDATE = 0x2;
// The server confirmed the cached copy; it is served.
inline constexpr uint32_t REQ_VALIDATED = 0x4;
// The reply is stored into `cache`, committed at the reset.
inline constexpr uint32_t REQ_STORE = 0x8;
// Credentials were already offered to the upstream proxy for this request:
// another 407 is not answered again.
inline constexpr uint32_t REQ_PROXY_AUTH_SENT = 0x10;
// The "offline" URL command: only the cache answers.
inline constexpr uint32_t REQ_OFFLINE = 0x20;
// The reply passes through the content stages (set before dispatch, cleared
// when nothing needs the body).
inline constexpr uint32_t REQ_PROCESSING = 0x40;
// The upstream socket came from the server pool.
inline constexpr uint32_t REQ_REUSED = 0x80;
// A transfer limit applies.
inline constexpr uint32_t REQ_LIMITED = 0x100;
// The request is a prefetch of a linked object, not a client's.
inline constexpr uint32_t REQ_PREFETCH = 0x200;
// Compressed content was asked of the server for a client that cannot take
// it: the body is decoded before it is sent.
inline constexpr uint32_t REQ_ENCODED = 0x400;
// The transfer failed: no keep-alive, and the object being stored is dropped.
inline constexpr uint32_t REQ_FAILED = 0x800;
// Both bits set by the "https" URL command: TLS to the origin server.
inline constexpr uint32_t REQ_HTTPS = 0x1000 | 0x2000;
// Stop sending and close the client connection after this request.
inline constexpr uint32_t REQ_CLOSE = 0x4000;
// The method is HEAD: replies carry no body.
inline constexpr uint32_t REQ_HEAD = 0x10000;
// CARP gave the URL to a peer: not stored here.
inline constexpr uint32_t REQ_CARP_PEER = 0x20000;
// The request body is relayed, not buffered.
inline constexpr uint32_t REQ_STREAM_BODY = 0x40000;
// A body's chunked framing was malformed (with REQ_FAILED): the message is
// refused, not passed on.
inline constexpr uint32_t REQ_BAD_FRAMING = 0x8000000;

// Frees a request or reply header with http_header_free.
struct HeaderFree {
    void operator()(HEADER* header) const;
};
using HeaderHolder = std::unique_ptr<HEADER, HeaderFree>;

// Lends a header owned elsewhere to one of the connection's header slots
// (a page being sent, a challenge being answered) and gives the slot its own
// header back when the loan ends, at give_back() or at the end of the scope.
class HeaderLoan {
  public:
    HeaderLoan(HeaderHolder& slot, HEADER* lent) : slot_(slot), saved_(std::move(slot)) {
        slot_.reset(lent);
    }
    HeaderLoan(const HeaderLoan&) = delete;
    HeaderLoan& operator=(const HeaderLoan&) = delete;
    ~HeaderLoan() { give_back(); }
    void give_back() {
        if (returned_) return;
        returned_ = true;
        (void)slot_.release();
        slot_ = std::move(saved_);
    }

  private:
    HeaderHolder& slot_;
    HeaderHolder saved_;
    bool returned_ = false;
};

// One counted reference to an access rule's statistics: taken with
// rule_stats_acquire, given back by rule_stats_release when the holder lets
// go of it.
class RuleStatsRef {
  public:
    RuleStatsRef() = default;
    RuleStatsRef(const RuleStatsRef&) = delete;
    RuleStatsRef& operator=(const RuleStatsRef&) = delete;
    ~RuleStatsRef() { reset(); }
    // Adopts a reference already taken with rule_stats_acquire, releasing the
    // one held before.
    void reset(RuleStats* acquired = nullptr);
    RuleStats* get() const { return stats_; }
    RuleStats* operator->() const { return stats_; }
    explicit operator bool() const { return stats_ != nullptr; }

  private:
    RuleStats* stats_ = nullptr;
};

// What one request owns and sets. Between two requests on a kept-alive
// connection the whole record is replaced by a fresh one.
struct RequestState {
    uint32_t flags = 0;
    HeaderHolder request;
    HeaderHolder reply;
    std::unique_ptr<Filebuf> body;
    // The HTML parser over the response body, when something asked for one
    // (the "htmltree" view, tag handlers); it goes with the request.
    std::unique_ptr<HTMLStream> html;
    CACHEMAP* cache = nullptr;   // opened and closed through the cache section
    // The URL this request claimed for fetching while others wait for it
    // (empty when none).
    std::string cache_claim;
    uint32_t access_flags = 0;
    // The bypass bits belong to one request: the next one earns its own
    // from its access rule and its own "bypass" command.
    uint32_t bypass = 0;
    std::map<std::string, std::string> variables;
    // The request's URL commands.
    UrlCommands url_commands;
    uint32_t buffer_deadline = 0;
    uint64_t upload_size = 0;
    // The limit section looked at this request, when `transferred` stood at
    // limit_transferred: what the request moved is counted after it.
    bool limit_checked = false;
    uint64_t limit_transferred = 0;
    // The client's own Accept-Encoding, kept while the request's line is
    // rewritten for the server.
    std::string client_encoding;
    // Upstream selection starts from direct for every request.
    ForwardType forward_type = ForwardType::direct;
    std::string proxy_host;      // empty: no upstream proxy
    StringList active_profiles;  // profiles applied to the current request, in order
    std::array<int, 32> categories;

    // Out of line: the owned records are complete types only there.
    RequestState();
    RequestState(RequestState&&) noexcept;
    RequestState& operator=(RequestState&&) noexcept;
    ~RequestState();
};

// The connection record. Field access is flat (conn->request, conn->flags):
// the per-request part is the RequestState it derives from.
struct CONNECTION_T : RequestState {
    // Identity and threading.
    int thread_slot = -1;
    // The client descriptor as registered with the keep-alive watch, -1
    // when it is not.
    int watch_fd = -1;
    uint32_t clientid = 0;
    uint32_t requests = 0;

    // Client side.
    std::unique_ptr<Socket> client;
    std::string ip;  // empty when not known
    int port = 0;
    std::string interface;
    int keepalive_client = -1;

    // The server socket and the keep-alive decisions outlive the request
    // state: the reset hands the socket to the pool first, and the
    // connection loop reads the decisions after it.
    std::unique_ptr<Socket> server;
    int keepalive_server = -1;
    int prefetch_depth = 0;
    uint64_t transferred = 0;  // reply bytes moved on this connection, never reset
    uint64_t download_limit = UINT64_MAX;
    uint64_t upload_limit = UINT64_MAX;
    // Chosen per request, but read by the connection loop after the reset
    // (keeptimeout bounds the idle wait for the next request).
    int ctimeout = 60;
    int timeout = 60;
    int keeptimeout = 60;
    // Seconds a CONNECT tunnel may carry nothing either way; 0: no limit.
    int tunnel_idle = 3600;
    GeneralSettings settings;  // resolved whenever the profiles are (re)computed
    LogEntry entry;

    // Upstream selection.
    int proxy_port = 0;
    std::string proxy_user;
    std::string proxy_password;
    std::string proxy_domain;
    std::string proxy_auth_header;
    int server_owner = -1;

    // Authentication.
    uint32_t auth_flags = 0;
    std::string username;
    AuthScheme auth_scheme = AuthScheme::basic;  // of the last authorisation header
    AuthState auth_state = AuthState::none;      // NTLM or Kerberos exchange
    std::string auth_user;                       // user name established by NTLM or Kerberos
    // Web-interface credentials of the matched access rule; the password is
    // kept as its salted hash (see access.h).
    std::string interface_user;
    std::string interface_password;
    // Counted reference to the matched access rule's statistics.
    RuleStatsRef rule_stats;
    StringList directory_profiles;  // from the user's directory groups; emptied at each reset
    std::string user_dn;            // the user's directory DN; emptied at each reset
    // The next challenge of a single-sign-on exchange, to relay to the client.
    std::string auth_challenge;
    // Bounds on the exchange under way: challenges sent, and when it ends.
    int auth_rounds = 0;
    time_t auth_deadline = 0;
    // Directory information the authentication service gave with auth_user:
    // the DN and the groups, used when no directory section knows the user.
    std::string auth_dn;
    StringList auth_groups;

    // Out of line: the owned records are complete types only there.
    CONNECTION_T();
    CONNECTION_T(const CONNECTION_T&) = delete;
    CONNECTION_T& operator=(const CONNECTION_T&) = delete;
    ~CONNECTION_T();
};

// The client's address for log lines, "-" when it is not known.
inline const char* ip_of(const CONNECTION_T* conn) {
    return conn->ip.empty() ? "-" : conn->ip.c_str();
}

CONNECTION_T* connection_new();
void connection_free(CONNECTION_T* conn);
