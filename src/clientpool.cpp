#include "clientpool.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "compat.h"
#include "connection.h"
#include "filebuf.h"
#include "log.h"
#include "network.h"
#include "performance_log.h"
#include "serverpool.h"
#include "socket.h"

// Nothing here logs while it holds the pool lock or the arrivals lock: a log
// line may have to open the log file, and an exhausted file table then calls
// fd_failure(), which takes the pool lock again (ClientPool::Clean).

namespace {

constexpr const char* kModule = "src/clientpool";
// Bounds of one poll in milliseconds: at least a second, and at most an hour
// so that the time-out stays in an int whatever the configured idle
// time-outs (every Add wakes the poll anyway).
constexpr int64_t kMinPollMs = 1000;
constexpr int64_t kMaxPollMs = 3600 * 1000;
// How often the pool thread looks at the keep-alive watch while it holds
// connections: the longest a ready connection waits when every thread that
// could take it is busy.
constexpr int64_t kRescuePollMs = 50;
// The longest a thread waits in the watch before it looks again whether
// anything is left to watch (load shedding may have emptied it).
constexpr int64_t kWatchLookMs = 1000;

int64_t now_ms() {
    // A monotonic clock: setting the system time neither expires every parked
    // client at once nor keeps one for ever.
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Milliseconds a parked connection may stay idle: a connection that has not
// yet completed a request gets the (usually shorter) request time-out.
int64_t idle_limit_ms(const CONNECTION_T* conn) {
    return int64_t{conn->requests == 0 ? conn->timeout : conn->keeptimeout} * 1000;
}

}  // namespace

// ---------------------------------------------------------------------------
// The keep-alive watch.

KeepAliveWatch::KeepAliveWatch(ClientPool& owner, int (*handback_function)(CONNECTION_T*),
                               unsigned most)
    : pool(owner), handback(handback_function), waiters_max(std::max(most, 1u)) {
    epfd = epoll_create1(EPOLL_CLOEXEC);
    if (epfd < 0) {
        int e = errno;
        putlog(LOG_ERROR | LOG_NETWORK, "[system: epoll_create1:%d:%s], in %s, %s", e, strerror(e),
               "KeepAliveWatch", "connection threads will wait for their own clients only");
    }
}

KeepAliveWatch::~KeepAliveWatch() {
    for (CONNECTION_T* conn : TakeAll()) net_close(conn);
    if (epfd >= 0) close(epfd);
}

bool KeepAliveWatch::arm(CONNECTION_T* conn, uint64_t token) {
    struct epoll_event ev {};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = token;
    const int fd = conn->client->fd;
    // A descriptor stays registered, disarmed, between two of its waits.
    int op = conn->watch_fd == fd ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    // Recorded before the descriptor is armed: from then on another thread
    // may take the connection at once, and this one must not touch it.
    conn->watch_fd = fd;
    int r = epoll_ctl(epfd, op, fd, &ev);
    if (r != 0 && (errno == ENOENT || errno == EEXIST)) {
        op = errno == ENOENT ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
        r = epoll_ctl(epfd, op, fd, &ev);
    }
    if (r != 0) conn->watch_fd = -1;  // not armed: still this thread's
    return r == 0;
}

void KeepAliveWatch::disarm(CONNECTION_T* conn) {
    if (conn->watch_fd >= 0 && conn->watch_fd == conn->client->fd)
        (void)epoll_ctl(epfd, EPOLL_CTL_DEL, conn->watch_fd, nullptr);
    conn->watch_fd = -1;
}

CONNECTION_T* KeepAliveWatch::take(uint64_t token) {
    auto it = watched.find(token);
    if (it == watched.end()) return nullptr;
    CONNECTION_T* conn = it->second.conn;
    deadlines.erase(it->second.due);
    watched.erase(it);
    return conn;
}

std::vector<CONNECTION_T*> KeepAliveWatch::take_due(int64_t now) {
    std::vector<CONNECTION_T*> due;
    while (!deadlines.empty() && deadlines.begin()->first <= now) {
        CONNECTION_T* conn = take(deadlines.begin()->second);
        // Its descriptor goes to the pool's poll: no late event here.
        disarm(conn);
        due.push_back(conn);
    }
    return due;
}

void KeepAliveWatch::to_pool(const std::vector<CONNECTION_T*>& due) {
    for (CONNECTION_T* conn : due) {
        putlog(LOG_DEBUG | LOG_NETWORK, "adding connection to pool");
        pool.Add(conn);
    }
}

namespace {
// A connection whose event says the client shut down or failed: readable
// with nothing to read means it left, and the thread that takes it closes
// it without reading a request.
void mark_if_gone(CONNECTION_T* conn, uint32_t events) {
    if (!(events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR))) return;
    unsigned long count = 0;
    if (net_get_unread(conn->client->fd, count) <= 0) conn->client->closed = 1;
}
}  // namespace

CONNECTION_T* KeepAliveWatch::Keep(CONNECTION_T* conn, int64_t wait_ms) {
    if (epfd < 0 || wait_ms <= 0) {
        pool.Add(conn);
        return nullptr;
    }
    uint64_t token;
    {
        std::lock_guard<std::mutex> guard(lock);
        token = next_token++;
        const int64_t now = now_ms();
        auto due = deadlines.emplace(now + wait_ms, token);
        watched.emplace(token, Watched{conn, due, now});
    }
    // Registered before it is armed: its event finds it.
    if (!arm(conn, token)) {
        bool still_here;
        {
            std::lock_guard<std::mutex> guard(lock);
            still_here = take(token) != nullptr;
        }
        if (still_here) pool.Add(conn);
        return nullptr;
    }

    std::unique_lock<std::mutex> guard(lock);
    if (waiters >= waiters_max) return nullptr;
    waiters++;
    for (;;) {
        if (watched.empty()) break;
        const int64_t left = deadlines.begin()->first - now_ms();
        const int timeout = static_cast<int>(std::clamp<int64_t>(left, 0, kWatchLookMs));
        guard.unlock();
        struct epoll_event ev {};
        const int n = epoll_wait(epfd, &ev, 1, timeout);
        const int e = errno;
        guard.lock();
        if (n == 1) {
            CONNECTION_T* next = take(ev.data.u64);
            if (next == nullptr) continue;  // it left before its event
            waiters--;
            const bool wake_pool = waiters == 0 && !watched.empty() && !rescue_armed;
            guard.unlock();
            // Nobody else waits and the pool thread sleeps long: it becomes
            // the guard for what is still watched.
            if (wake_pool) pool.Wakeup();
            mark_if_gone(next, ev.events);
            return next;
        }
        if (n < 0 && e != EINTR) {
            // Nothing here can wait any more: every connection goes to the pool.
            std::vector<CONNECTION_T*> all;
            for (auto& [token_left, w] : watched) {
                disarm(w.conn);
                all.push_back(w.conn);
            }
            watched.clear();
            deadlines.clear();
            waiters--;
            guard.unlock();
            putlog(LOG_ERROR | LOG_NETWORK, "[system: epoll_wait:%d:%s], in %s", e, strerror(e),
                   "KeepAliveWatch");
            to_pool(all);
            return nullptr;
        }
        std::vector<CONNECTION_T*> due = take_due(now_ms());
        if (!due.empty()) {
            guard.unlock();
            to_pool(due);
            guard.lock();
        }
    }
    waiters--;
    return nullptr;
}

bool KeepAliveWatch::Rescue() {
    if (epfd < 0) return false;
    std::vector<std::pair<CONNECTION_T*, uint32_t>> ready;
    std::vector<CONNECTION_T*> due;
    bool again;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (waiters == 0 && !watched.empty()) {
            struct epoll_event events[64];
            const int n = epoll_wait(epfd, events, 64, 0);
            for (int i = 0; i < n; i++)
                if (CONNECTION_T* conn = take(events[i].data.u64))
                    ready.emplace_back(conn, uint32_t{events[i].events});
            due = take_due(now_ms());
        }
        again = !watched.empty();
        rescue_armed = again;
    }
    for (auto [conn, events] : ready) {
        mark_if_gone(conn, events);
        thread_set_clientid(conn->clientid);
        if (handback(conn) < 0) net_close(conn);
        thread_set_clientid(0);
    }
    to_pool(due);
    return again;
}

std::vector<CONNECTION_T*> KeepAliveWatch::TakeAll() {
    std::vector<CONNECTION_T*> all;
    std::lock_guard<std::mutex> guard(lock);
    for (auto& [token, w] : watched) {
        disarm(w.conn);
        all.push_back(w.conn);
    }
    watched.clear();
    deadlines.clear();
    return all;
}

size_t KeepAliveWatch::Size() {
    std::lock_guard<std::mutex> guard(lock);
    return watched.size();
}

void KeepAliveWatch::show_connections(std::string& table, bool& even, int64_t now) {
    std::lock_guard<std::mutex> guard(lock);
    for (const auto& [token, w] : watched) {
        table += even ? "<tr class=\"listeven\"><td>" : "<tr class=\"listodd\"><td>";
        table += std::to_string(w.conn->clientid) + "</td><td>" + w.conn->ip + "</td><td>" +
                 std::to_string(static_cast<int>(w.conn->requests)) + "</td><td>" +
                 std::to_string(static_cast<int>((now - w.since) / 1000)) + "</td></tr>\n";
        even = !even;
    }
}

unsigned KeepAliveWatch::Waiting() {
    std::lock_guard<std::mutex> guard(lock);
    return waiters;
}

// ---------------------------------------------------------------------------
// The pool.

namespace {
unsigned processors_online() {
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<unsigned>(n) : 1u;
}
}  // namespace

ClientPool::ClientPool(HandBack handback_function, unsigned waiters)
    : handback(handback_function),
      watch(*this, handback_function, waiters != 0 ? waiters : processors_online()) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        int e = errno;
        putlog(LOG_ERROR | LOG_NETWORK, "[system: pipe:%d:%s], in %s, failed to create wakepipe", e,
               strerror(e), "ClientPool");
        assertion_failed(kModule, __LINE__, "ClientPool");
    }
    wake_read = fds[0];
    wake_write = fds[1];
    // The write end does not block: a full pipe already holds more wake-ups
    // than the pool thread needs, and a connection thread or fd_failure()
    // must never wait on it.
    int flags = fcntl(wake_write, F_GETFL);
    if (flags < 0 || fcntl(wake_write, F_SETFL, flags | O_NONBLOCK) != 0) {
        int e = errno;
        putlog(LOG_ERROR | LOG_NETWORK, "[system: fcntl:%d:%s], in %s, failed to set up wakepipe",
               e, strerror(e), "ClientPool");
        assertion_failed(kModule, __LINE__, "ClientPool");
    }
}

ClientPool::~ClientPool() {
    std::vector<Entry> left;
    {
        std::lock_guard<std::mutex> pool_guard(pool_lock);
        std::lock_guard<std::mutex> arrivals_guard(arrivals_lock);
        left.swap(pool);
        left.insert(left.end(), arrivals.begin(), arrivals.end());
        arrivals.clear();
    }
    for (const Entry& e : left) net_close(e.conn);
    close(wake_read);
    close(wake_write);
}

void ClientPool::Add(CONNECTION_T* conn) {
    if (conn == nullptr) return;
    // Every record that is parked came from an accepted connection.
    if (conn->client == nullptr) assertion_failed(kModule, __LINE__, "ClientPool::Add");
    conn->client->Blocking(true);
    // An idle connection holds no buffer memory.
    conn->client->Release();
    if (conn->server) conn->server->Release();
    bool wake = false;
    {
        // The lists need no bound of their own: each entry holds an open
        // client descriptor, so the descriptor limit bounds them.
        std::lock_guard<std::mutex> guard(arrivals_lock);
        arrivals.push_back(Entry{conn, now_ms()});
        if (wakeups_pending == 0) {
            wakeups_pending = 1;
            wake = true;
        }
    }
    if (wake) Wakeup();
}

CONNECTION_T* ClientPool::Keep(CONNECTION_T* conn, int64_t wait_ms) {
    return watch.Keep(conn, wait_ms);
}

void ClientPool::Wakeup() {
    static const char kByte = 'w';
    ssize_t n;
    do {
        n = write(wake_write, &kByte, 1);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno != EAGAIN) {
        int e = errno;
        putlog(LOG_ERROR | LOG_NETWORK, "%s: [system: write:%d:%s] failed to write to wakepipe",
               "Wakeup", e, strerror(e));
    }
}

void ClientPool::Stop() {
    stopping = true;
    Wakeup();
}

void ClientPool::Poll() {
    while (!stopping) PollOnce();
}

bool ClientPool::hand_back(CONNECTION_T* conn) {
    if (handback(conn) >= 0) return true;
    net_close(conn);
    threading_error_count++;
    if (performance_log) performance_log->set_threading_error(1);
    return false;
}

ClientPool::PollPlan ClientPool::build_pollset(int64_t now) {
    PollPlan plan;
    plan.wait_ms = kMinPollMs;
    std::lock_guard<std::mutex> pool_guard(pool_lock);
    bool arrived = false;
    int64_t wait = 0;
    {
        std::lock_guard<std::mutex> arrivals_guard(arrivals_lock);
        for (const Entry& e : arrivals) {
            wait = std::max(wait, idle_limit_ms(e.conn));
            pool.push_back(e);
        }
        arrived = !arrivals.empty();
        arrivals.clear();
        wakeups_pending = 0;
    }
    pollset.resize(pool.size() + 1);
    pollset[0] = {wake_read, POLLIN, 0};
    for (size_t i = 0; i < pool.size(); i++) {
        pollset[i + 1] = {pool[i].conn->client->fd, POLLIN, 0};
        if (arrived) {
            // The poll ends when the first pooled connection expires.
            int64_t left = idle_limit_ms(pool[i].conn) - (now - pool[i].parked);
            wait = std::min(wait, std::max<int64_t>(left, 0));
        }
    }
    if (arrived) plan.wait_ms = std::clamp(wait, kMinPollMs, kMaxPollMs);
    plan.polled = pool.size();
    plan.generation = pool_generation;
    return plan;
}

void ClientPool::drain_wakeups() {
    // Several Add and Clean calls may have written; one read takes every byte
    // there (up to the buffer), and never waits once poll said there is one.
    char drain[64];
    ssize_t n;
    do {
        n = read(wake_read, drain, sizeof(drain));
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        int e = errno;
        putlog(LOG_ERROR | LOG_NETWORK, "%s: [system: read:%d:%s] failed to read from wakepipe",
               "Poll", e, strerror(e));
        putlog(LOG_NETWORK, "system unstable, please restart the service");
    }
}

std::vector<ClientPool::Leaving> ClientPool::take_leaving(const PollPlan& plan) {
    std::vector<Leaving> leaving;
    const int64_t after = now_ms();
    std::lock_guard<std::mutex> pool_guard(pool_lock);
    // Clean emptied the pool while this pass polled: the results describe
    // connections that already belong to connection threads.
    if (plan.generation != pool_generation) return leaving;
    size_t kept = 0;
    for (size_t i = 0; i < plan.polled; i++) {
        const Entry& e = pool[i];
        const short revents = pollset[i + 1].revents;
        if (revents & POLLIN) {
            leaving.push_back({e.conn, true});
        } else if (revents & (POLLERR | POLLHUP | POLLNVAL)) {
            e.conn->client->closed = 1;
            leaving.push_back({e.conn, false});
        } else if (after - e.parked >= idle_limit_ms(e.conn)) {
            e.conn->client->closed = 1;
            leaving.push_back({e.conn, false});
        } else {
            pool[kept++] = e;
        }
    }
    // Entries appended after the poll set was built (none today: only this
    // thread appends) would follow the polled ones and stay.
    pool.erase(pool.begin() + static_cast<std::ptrdiff_t>(kept),
               pool.begin() + static_cast<std::ptrdiff_t>(plan.polled));
    return leaving;
}

void ClientPool::hand_back_leaving(const std::vector<Leaving>& leaving) {
    for (const Leaving& l : leaving) {
        if (l.check_unread) {
            unsigned long count = 0;
            // Readable with nothing to read: the client closed.
            if (net_get_unread(l.conn->client->fd, count) <= 0) l.conn->client->closed = 1;
        }
        thread_set_clientid(l.conn->clientid);
        hand_back(l.conn);
        thread_set_clientid(0);
    }
}

void ClientPool::PollOnce() {
    PollPlan plan = build_pollset(now_ms());
    if (watch.Rescue()) plan.wait_ms = std::min(plan.wait_ms, kRescuePollMs);
    reported_clients = plan.polled;
    if (performance_log) performance_log->set_clients_in_pool(static_cast<uint64_t>(plan.polled));

    int ready = poll(pollset.data(), plan.polled + 1, static_cast<int>(plan.wait_ms));
    if (ready < 0) {
        int e = errno;
        if (e != EINTR) {
            putlog(LOG_ERROR | LOG_NETWORK, "%s: [system: poll:%d:%s] socket unavailable", "Poll",
                   e, strerror(e));
            fd_failure();
        }
        return;
    }
    if (pollset[0].revents & POLLIN) drain_wakeups();
    hand_back_leaving(take_leaving(plan));
}

void ClientPool::Clean() {
    putlog(LOG_DEBUG | LOG_NETWORK, "client pool: load shedding");
    std::vector<Entry> taken;
    {
        std::lock_guard<std::mutex> guard(pool_lock);
        taken.swap(pool);
        pool_generation++;
    }
    for (CONNECTION_T* conn : watch.TakeAll()) taken.push_back(Entry{conn, 0});
    // fd_failure() may run on a connection thread: its own tag comes back.
    const uint32_t caller = thread_get_clientid();
    for (const Entry& e : taken) {
        e.conn->client->closed = 1;
        thread_set_clientid(e.conn->clientid);
        hand_back(e.conn);
    }
    thread_set_clientid(caller);
    Wakeup();
}

void pools_clean_idle() {
    if (global == nullptr) return;
    if (global->clientpool != nullptr) global->clientpool->Clean();
    if (global->serverpool != nullptr) global->serverpool->Clean(1);
}

void ClientPool::show_connections(Filebuf* buffer) {
    std::string table =
        "<table class=\"list\">\n"
        "<tr class=\"listhead\"><td colspan=\"4\" align=\"center\"><b>Client pool</b></td></tr>\n"
        "<tr class=\"listhead\"><td>Client ID</td><td>IP</td><td>Requests</td><td>Idle</td></tr>\n";
    const int64_t now = now_ms();
    bool even = true;
    {
        std::lock_guard<std::mutex> guard(pool_lock);
        for (const Entry& e : pool) {
            table += "<tr class=\"";
            table += even ? "listeven" : "listodd";
            table += "\"><td>" + std::to_string(e.conn->clientid) + "</td><td>";
            table += e.conn->ip;
            table += "</td><td>" + std::to_string(static_cast<int>(e.conn->requests)) +
                     "</td><td>" + std::to_string(static_cast<int>((now - e.parked) / 1000)) +
                     "</td></tr>\n";
            even = !even;
        }
    }
    watch.show_connections(table, even, now);
    table += "</table>\n";
    buffer->Add(table.data(), table.size());
}

size_t ClientPool::Size() {
    std::lock_guard<std::mutex> guard(pool_lock);
    return pool.size();
}

void* clientpool_thread(void* pool) {
    ClientPool* p = pool ? static_cast<ClientPool*>(pool) : (global ? global->clientpool : nullptr);
    if (p != nullptr) p->Poll();
    return nullptr;
}
