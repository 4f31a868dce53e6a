#include "clientpool.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "compat.h"
#include "connection.h"
#include "filebuf.h"
#include "log.h"
#include "mem.h"
#include "network.h"
#include "serverpool.h"
#include "socket.h"

namespace {

// What the pool handed back, standing in for the connection threads.
struct Handed {
    CONNECTION_T* conn;
    bool closed;  // the client socket's closed flag at hand-back
};

std::mutex handed_lock;
std::condition_variable handed_signal;
std::deque<Handed> handed;
bool refuse = false;  // no thread available

int record_handback(CONNECTION_T* conn) {
    std::lock_guard<std::mutex> guard(handed_lock);
    if (refuse) return -1;
    handed.push_back({conn, conn->client->closed != 0});
    handed_signal.notify_all();
    return 0;
}

class ClientPoolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (global == nullptr) global = new GLOBAL;
        std::lock_guard<std::mutex> guard(handed_lock);
        handed.clear();
        refuse = false;
    }
    void TearDown() override {
        stop_thread();
        pool.reset();
        std::lock_guard<std::mutex> guard(handed_lock);
        for (const Handed& h : handed) net_close(h.conn);
        handed.clear();
        for (int fd : peers)
            if (fd >= 0) close(fd);
    }

    // A parked-to-be connection over a socket pair; returns the index of its
    // peer end in `peers`.
    CONNECTION_T* client(int requests, int timeout, int keeptimeout, size_t* peer = nullptr) {
        int fd[2];
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd));
        CONNECTION_T* conn = connection_new();
        conn->client = std::make_unique<Socket>(fd[0]);
        conn->client->Blocking(false);
        conn->ip = "127.0.0.1";
        conn->clientid = next_id++;
        conn->requests = static_cast<uint32_t>(requests);
        conn->timeout = timeout;
        conn->keeptimeout = keeptimeout;
        if (peer) *peer = peers.size();
        peers.push_back(fd[1]);
        return conn;
    }

    void start_thread() {
        runner = std::thread([this] { clientpool_thread(pool.get()); });
    }
    void stop_thread() {
        if (!runner.joinable()) return;
        pool->Stop();
        runner.join();
    }

    // Waits (at most `seconds`) until `count` connections were handed back.
    bool wait_handed(size_t count, int seconds) {
        std::unique_lock<std::mutex> lock(handed_lock);
        return handed_signal.wait_for(lock, std::chrono::seconds(seconds),
                                      [&] { return handed.size() >= count; });
    }
    size_t handed_count() {
        std::lock_guard<std::mutex> guard(handed_lock);
        return handed.size();
    }

    std::unique_ptr<ClientPool> pool = std::make_unique<ClientPool>(record_handback);
    std::vector<int> peers;
    std::thread runner;
    uint32_t next_id = 1;
};

// True when the peer's end has been closed by the other side.
bool peer_sees_close(int peer) {
    struct pollfd p = {peer, POLLIN, 0};
    if (poll(&p, 1, 2000) != 1) return false;
    char c;
    ssize_t n = recv(peer, &c, 1, MSG_DONTWAIT);
    // Unread bytes at the closing end make the close a reset.
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

int thread_count() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') n++;
        closedir(d);
    }
    return n;
}

TEST_F(ClientPoolTest, RequestOrHangUpHandsTheClientBack) {
    start_thread();
    size_t sender, leaver;
    CONNECTION_T* a = client(1, 60, 60, &sender);
    CONNECTION_T* b = client(1, 60, 60, &leaver);
    pool->Add(a);
    pool->Add(b);
    // Parked: blocking mode for the connection thread that takes it back.
    EXPECT_EQ(0, fcntl(a->client->fd, F_GETFL) & O_NONBLOCK);

    ASSERT_EQ(4, write(peers[sender], "GET ", 4));
    ASSERT_TRUE(wait_handed(1, 5));
    {
        std::lock_guard<std::mutex> guard(handed_lock);
        EXPECT_EQ(a, handed[0].conn);
        EXPECT_FALSE(handed[0].closed);
    }
    // The request is still there for the thread to read.
    char buf[8];
    EXPECT_EQ(4, a->client->Read(buf, sizeof(buf), 1));

    close(peers[leaver]);
    peers[leaver] = -1;
    ASSERT_TRUE(wait_handed(2, 5));
    std::lock_guard<std::mutex> guard(handed_lock);
    EXPECT_EQ(b, handed[1].conn);
    EXPECT_TRUE(handed[1].closed);
}

struct IdleCase {
    int requests, timeout, keeptimeout;
    bool expires;
};

class ClientPoolIdle : public ClientPoolTest, public ::testing::WithParamInterface<IdleCase> {};

// A time-out of 0 has run out at the first look; the other time-out must
// not be the one applied.
TEST_P(ClientPoolIdle, TimeOutByRequestCount) {
    const IdleCase& c = GetParam();
    pool->Add(client(c.requests, c.timeout, c.keeptimeout));
    pool->PollOnce();  // the wake-up of Add is waiting: no sleep
    EXPECT_EQ(c.expires ? 1u : 0u, handed_count());
    EXPECT_EQ(c.expires ? 0u : 1u, pool->Size());
    if (c.expires) {
        std::lock_guard<std::mutex> guard(handed_lock);
        EXPECT_TRUE(handed[0].closed);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ClientPoolIdle,
                         ::testing::Values(IdleCase{1, 60, 0, true}, IdleCase{1, 0, 60, false},
                                           IdleCase{0, 0, 60, true}, IdleCase{0, 60, 0, false}));

TEST_F(ClientPoolTest, IdleClientExpiresOnTime) {
    start_thread();
    auto start = std::chrono::steady_clock::now();
    pool->Add(client(3, 60, 1));
    ASSERT_TRUE(wait_handed(1, 5));
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(waited, 0.99);
    std::lock_guard<std::mutex> guard(handed_lock);
    EXPECT_TRUE(handed[0].closed);
}

TEST_F(ClientPoolTest, NoThreadClosesTheClientAndCountsIt) {
    {
        std::lock_guard<std::mutex> guard(handed_lock);
        refuse = true;
    }
    size_t peer;
    pool->Add(client(1, 60, 60, &peer));
    pool->PollOnce();  // takes the arrival in
    ASSERT_EQ(1, write(peers[peer], "G", 1));
    pool->PollOnce();
    EXPECT_EQ(0u, pool->Size());
    EXPECT_EQ(1u, pool->threading_errors());
    EXPECT_TRUE(peer_sees_close(peers[peer]));
}

TEST_F(ClientPoolTest, ManyIdleClientsOneThread) {
    constexpr int kClients = 2000;
    struct rlimit rl;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &rl));
    if (rl.rlim_cur < 2 * kClients + 100) {
        rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 2 * kClients + 100);
        setrlimit(RLIMIT_NOFILE, &rl);
        getrlimit(RLIMIT_NOFILE, &rl);
        if (rl.rlim_cur < 2 * kClients + 100) GTEST_SKIP() << "descriptor limit too low";
    }
    int before = thread_count();
    start_thread();
    std::vector<CONNECTION_T*> conns;
    for (int i = 0; i < kClients; i++) {
        conns.push_back(client(1, 60, 60));
        pool->Add(conns.back());
    }
    for (int i = 0; i < 100 && pool->Size() < kClients; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(static_cast<size_t>(kClients), pool->Size());
    // The pool thread is the only thread added, whatever the client count.
    EXPECT_EQ(before + 1, thread_count());

    // Every tenth client sends: exactly those come back.
    for (int i = 0; i < kClients; i += 10) ASSERT_EQ(1, write(peers[i], "G", 1));
    ASSERT_TRUE(wait_handed(kClients / 10, 10));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(static_cast<size_t>(kClients / 10), handed_count());
    EXPECT_EQ(static_cast<size_t>(kClients - kClients / 10), pool->Size());
    std::lock_guard<std::mutex> guard(handed_lock);
    for (const Handed& h : handed) {
        EXPECT_FALSE(h.closed);
        EXPECT_EQ(0u, (h.conn->clientid - 1) % 10);
    }
}

TEST_F(ClientPoolTest, CleanHandsEveryPooledClientBackClosed) {
    pool->Add(client(1, 60, 60));
    pool->Add(client(2, 60, 60));
    pool->PollOnce();
    ASSERT_EQ(2u, pool->Size());
    CONNECTION_T* late = client(1, 60, 60);
    pool->Add(late);  // still an arrival: Clean leaves it

    pool->Clean();
    EXPECT_EQ(0u, pool->Size());
    {
        std::lock_guard<std::mutex> guard(handed_lock);
        ASSERT_EQ(2u, handed.size());
        for (const Handed& h : handed) {
            EXPECT_TRUE(h.closed);
            EXPECT_NE(late, h.conn);
        }
    }
    pool->PollOnce();
    EXPECT_EQ(1u, pool->Size());

    // fd_failure() empties the daemon's pool the same way, and the calling
    // thread keeps the client ID it logs with.
    global->clientpool = pool.get();
    fd_failure_hook_set(pools_clean_idle);
    thread_set_clientid(77);
    fd_failure();
    EXPECT_EQ(77u, thread_get_clientid());
    thread_set_clientid(0);
    fd_failure_hook_set(nullptr);
    global->clientpool = nullptr;
    EXPECT_EQ(0u, pool->Size());
    EXPECT_EQ(3u, handed_count());
}

TEST_F(ClientPoolTest, ShowConnectionsListsPooledClients) {
    pool->Add(client(4, 60, 60));
    pool->Add(client(0, 60, 60));
    pool->PollOnce();
    Filebuf out;
    pool->show_connections(&out);
    std::string text(out.data, out.length);
    // Idle seconds: 0, or 1 when a second boundary passed meanwhile.
    EXPECT_TRUE(std::regex_match(
        text, std::regex("<table class=\"list\">\n"
                         "<tr class=\"listhead\"><td colspan=\"4\" align=\"center\"><b>Client "
                         "pool</b></td></tr>\n"
                         "<tr class=\"listhead\"><td>Client ID</td><td>IP</td><td>Requests</"
                         "td><td>Idle</td></tr>\n"
                         "<tr class=\"listeven\"><td>1</td><td>127\\.0\\.0\\.1</td><td>4</"
                         "td><td>[01]</td></tr>\n"
                         "<tr class=\"listodd\"><td>2</td><td>127\\.0\\.0\\.1</td><td>0</"
                         "td><td>[01]</td></tr>\n"
                         "</table>\n")))
        << text;
}

}  // namespace

// The keep-alive watch: a waiting thread serves whichever watched connection
// speaks first, the number of waiting threads is bounded, and a watched
// connection that speaks while every waiter is busy still reaches a thread.
TEST_F(ClientPoolTest, WatchServesWhicheverClientSpeaksWithBoundedWaiters) {
    pool = std::make_unique<ClientPool>(record_handback, 1);
    start_thread();
    size_t first_peer, second_peer;
    CONNECTION_T* first = client(1, 60, 60, &first_peer);
    CONNECTION_T* second = client(1, 60, 60, &second_peer);

    std::promise<CONNECTION_T*> served;
    std::thread waiter([&] { served.set_value(pool->Keep(first, 30000)); });
    // The one allowed waiter waits; this thread is not needed and leaves the
    // connection with the watch.
    while (pool->Waiting() == 0) std::this_thread::yield();
    EXPECT_EQ(nullptr, pool->Keep(second, 30000));
    EXPECT_EQ(2u, pool->Watched());

    ASSERT_EQ(4, write(peers[second_peer], "GET ", 4));
    auto result = served.get_future();
    ASSERT_EQ(std::future_status::ready, result.wait_for(std::chrono::seconds(5)));
    EXPECT_EQ(second, result.get());
    waiter.join();
    EXPECT_EQ(1u, pool->Watched());

    // Nobody waits now: the pool thread hands the speaking client to a thread.
    ASSERT_EQ(4, write(peers[first_peer], "GET ", 4));
    ASSERT_TRUE(wait_handed(1, 5));
    EXPECT_EQ(0u, pool->Watched());
    std::lock_guard<std::mutex> guard(handed_lock);
    EXPECT_EQ(first, handed[0].conn);
    EXPECT_FALSE(handed[0].closed);
    net_close(second);
}

// A connection that stays quiet for its wait moves on to the pool, which
// hands it back when it speaks; load shedding empties the watch too.
TEST_F(ClientPoolTest, QuietWatchedClientMovesToThePool) {
    pool = std::make_unique<ClientPool>(record_handback, 1);
    start_thread();
    size_t peer;
    CONNECTION_T* quiet = client(1, 60, 60, &peer);
    EXPECT_EQ(nullptr, pool->Keep(quiet, 50));
    EXPECT_EQ(0u, pool->Watched());
    for (int i = 0; i < 500 && pool->Size() == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(1u, pool->Size());
    ASSERT_EQ(1, write(peers[peer], "G", 1));
    ASSERT_TRUE(wait_handed(1, 5));

    std::promise<CONNECTION_T*> served;
    std::thread waiter([&] { served.set_value(pool->Keep(client(1, 60, 60), 30000)); });
    while (pool->Waiting() == 0) std::this_thread::yield();
    CONNECTION_T* shed = client(1, 60, 60);
    EXPECT_EQ(nullptr, pool->Keep(shed, 30000));
    pool->Clean();
    EXPECT_EQ(0u, pool->Watched());
    // The waiter finds nothing left to watch.
    auto result = served.get_future();
    ASSERT_EQ(std::future_status::ready, result.wait_for(std::chrono::seconds(5)));
    EXPECT_EQ(nullptr, result.get());
    waiter.join();
    ASSERT_TRUE(wait_handed(3, 5));
    std::lock_guard<std::mutex> guard(handed_lock);
    EXPECT_TRUE(handed[1].closed);
    EXPECT_TRUE(handed[2].closed);
}

// A watched client that hangs up reaches the waiting thread marked closed,
// so that no request is read (or timed out) on it; one that sent a last
// request before it shut down its side is served.
TEST_F(ClientPoolTest, WatchedClientThatLeftComesBackClosed) {
    pool = std::make_unique<ClientPool>(record_handback, 1);
    for (bool sent_first : {false, true}) {
        size_t peer;
        CONNECTION_T* conn = client(1, 60, 60, &peer);
        std::promise<CONNECTION_T*> served;
        std::thread waiter([&] { served.set_value(pool->Keep(conn, 30000)); });
        while (pool->Waiting() == 0) std::this_thread::yield();
        if (sent_first) ASSERT_EQ(4, write(peers[peer], "GET ", 4));
        ASSERT_EQ(0, shutdown(peers[peer], SHUT_WR));
        auto result = served.get_future();
        ASSERT_EQ(std::future_status::ready, result.wait_for(std::chrono::seconds(5)));
        EXPECT_EQ(conn, result.get());
        waiter.join();
        EXPECT_EQ(sent_first ? 0 : 1, conn->client->closed) << sent_first;
        net_close(conn);
    }
}
