#include "serverpool.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "clientpool.h"
#include "compat.h"
#include "connection.h"
#include "general.h"
#include "section_fixture.h"
#include "socket.h"
#include "xml.h"

using section_fixture::ConfigTest;

namespace {

class ServerPoolTest : public ConfigTest {
  protected:
    void SetUp() override {
        ConfigTest::SetUp();
        general = std::make_unique<GeneralSection>();
        general_section = general.get();
        settings(100, 60);
    }
    void TearDown() override {
        pool.reset();
        for (int fd : peers)
            if (fd >= 0) close(fd);
        general_section = nullptr;
        general.reset();
        ConfigTest::TearDown();
    }

    // The pool's size and idle time-out, as the general section gives them.
    void settings(int size, int timeout) {
        ASSERT_EQ(1, config_text_load("<quillvane><general><poolsize>" + std::to_string(size) +
                                          "</poolsize><pooltimeout>" + std::to_string(timeout) +
                                          "</pooltimeout></general></quillvane>",
                                      1));
        ASSERT_EQ(size, poolsize_get());
    }

    // An upstream connection over a socket pair; `peer` gets the index of
    // the server's end in `peers`.
    Socket* upstream(size_t* peer = nullptr) {
        int fd[2];
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd));
        if (peer) *peer = peers.size();
        peers.push_back(fd[1]);
        return new Socket(fd[0]);
    }

    // Whether the server's end saw the pool close the connection.
    bool closed_by_pool(size_t peer) {
        struct pollfd p = {peers[peer], POLLIN, 0};
        if (poll(&p, 1, 2000) != 1) return false;
        char c;
        ssize_t n = recv(peers[peer], &c, 1, MSG_DONTWAIT);
        // Unread bytes at the closing end make the close a reset.
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }
    bool still_open(size_t peer) {
        struct pollfd p = {peers[peer], POLLIN, 0};
        return poll(&p, 1, 0) == 0;
    }

    std::unique_ptr<GeneralSection> general;
    std::unique_ptr<ServerPool> pool = std::make_unique<ServerPool>();
    std::vector<int> peers;
};

TEST_F(ServerPoolTest, ReuseByProtocolHostPortAndOwner) {
    Socket* older = upstream();
    Socket* newer = upstream();
    pool->Add(older, "http", "www.example.org", 80, nullptr, nullptr, SERVERPOOL_COMMON);
    pool->Add(newer, "http", "www.example.org", 80, nullptr, nullptr, SERVERPOOL_COMMON);

    struct Miss {
        const char *protocol, *host;
        int port;
        unsigned owner;
    };
    for (const Miss& m : {Miss{"ftp", "www.example.org", 80, SERVERPOOL_COMMON},
                          Miss{"http", "example.org", 80, SERVERPOOL_COMMON},
                          Miss{"http", "www.example.org", 8080, SERVERPOOL_COMMON},
                          Miss{"http", "www.example.org", 80, 7}})
        EXPECT_EQ(nullptr, pool->Find(m.protocol, m.host, m.port, nullptr, nullptr, m.owner))
            << m.protocol << " " << m.host << " " << m.port << " " << m.owner;
    EXPECT_EQ(2u, pool->Size());
    EXPECT_EQ(4u, pool->misses());

    // Protocol and host ignore case; the older connection comes first.
    Socket* first = pool->Find("HTTP", "WWW.Example.ORG", 80, nullptr, nullptr, SERVERPOOL_COMMON);
    EXPECT_EQ(older, first);
    Socket* second = pool->Find("http", "www.example.org", 80, nullptr, nullptr, SERVERPOOL_COMMON);
    EXPECT_EQ(newer, second);
    EXPECT_EQ(nullptr,
              pool->Find("http", "www.example.org", 80, nullptr, nullptr, SERVERPOOL_COMMON));
    EXPECT_EQ(2u, pool->hits());
    delete first;
    delete second;
}

struct Credentials {
    const char *user, *password, *proxy_user;
};
struct CredentialCase {
    Credentials parked, asked;
    bool reused;
};

class ServerPoolCredentials : public ServerPoolTest,
                              public ::testing::WithParamInterface<CredentialCase> {};

TEST_P(ServerPoolCredentials, MatchOrNot) {
    const CredentialCase& c = GetParam();
    pool->Add(upstream(), "ftp", "files.example.org", 21, c.parked.user, c.parked.password,
              SERVERPOOL_COMMON, c.parked.proxy_user);
    std::unique_ptr<Socket> s(pool->Find("ftp", "files.example.org", 21, c.asked.user,
                                         c.asked.password, SERVERPOOL_COMMON, false,
                                         c.asked.proxy_user));
    EXPECT_EQ(c.reused, s != nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ServerPoolCredentials,
    ::testing::Values(
        CredentialCase{{nullptr, nullptr, nullptr}, {nullptr, nullptr, nullptr}, true},
        CredentialCase{{"bob", "Secret", nullptr}, {"bob", "Secret", nullptr}, true},
        // User names ignore case; passwords do not.
        CredentialCase{{"BOB", "Secret", nullptr}, {"bob", "Secret", nullptr}, true},
        CredentialCase{{"bob", "Secret", nullptr}, {"bob", "secret", nullptr}, false},
        CredentialCase{{"bob", "Secret", nullptr}, {"eve", "Secret", nullptr}, false},
        // Credentials never meet a connection without them, nor the reverse.
        CredentialCase{{"bob", "Secret", nullptr}, {nullptr, nullptr, nullptr}, false},
        CredentialCase{{nullptr, nullptr, nullptr}, {"bob", "Secret", nullptr}, false},
        // A user without a password is never matched.
        CredentialCase{{"bob", nullptr, nullptr}, {"bob", nullptr, nullptr}, false},
        CredentialCase{{"bob", nullptr, nullptr}, {"bob", "Secret", nullptr}, false},
        // The user the connection authenticated as to an upstream proxy.
        CredentialCase{{nullptr, nullptr, "alice"}, {nullptr, nullptr, "alice"}, true},
        CredentialCase{{nullptr, nullptr, "alice"}, {nullptr, nullptr, "carol"}, false},
        CredentialCase{{nullptr, nullptr, "alice"}, {nullptr, nullptr, nullptr}, false},
        CredentialCase{{nullptr, nullptr, nullptr}, {nullptr, nullptr, "alice"}, false}));

TEST_F(ServerPoolTest, PrivateEntriesServeOnlyTheirOwner) {
    size_t first_peer, second_peer, common_peer;
    pool->Add(upstream(&first_peer), "http", "intranet", 80, nullptr, nullptr, 7);
    pool->Add(upstream(&common_peer), "http", "intranet", 80, nullptr, nullptr, SERVERPOOL_COMMON);
    EXPECT_EQ(nullptr, pool->Find("http", "intranet", 80, nullptr, nullptr, 8));

    // The owner parking another connection closes its first one.
    pool->Add(upstream(&second_peer), "http", "intranet", 80, nullptr, nullptr, 7);
    EXPECT_TRUE(closed_by_pool(first_peer));
    EXPECT_EQ(2u, pool->Size());

    // Private entries outlive Clean(1); common ones do not.
    pool->Clean(1);
    EXPECT_TRUE(closed_by_pool(common_peer));
    EXPECT_TRUE(still_open(second_peer));
    ASSERT_EQ(1u, pool->Size());
    std::unique_ptr<Socket> mine(pool->Find("http", "intranet", 80, nullptr, nullptr, 7));
    EXPECT_NE(nullptr, mine);

    // CloseMyTunnel closes only that owner's entries.
    size_t other_peer, third_peer;
    pool->Add(upstream(&third_peer), "http", "intranet", 80, nullptr, nullptr, 7);
    pool->Add(upstream(&other_peer), "http", "intranet", 80, nullptr, nullptr, 9);
    pool->CloseMyTunnel(SERVERPOOL_COMMON);
    EXPECT_EQ(2u, pool->Size());
    pool->CloseMyTunnel(7);
    EXPECT_TRUE(closed_by_pool(third_peer));
    EXPECT_TRUE(still_open(other_peer));
    EXPECT_EQ(1u, pool->Size());
}

TEST_F(ServerPoolTest, FreedClientConnectionClosesItsPrivateEntries) {
    global->serverpool = pool.get();
    size_t peer, common_peer;
    pool->Add(upstream(&peer), "http", "intranet", 80, nullptr, nullptr, 12);
    pool->Add(upstream(&common_peer), "http", "intranet", 80, nullptr, nullptr, SERVERPOOL_COMMON);
    CONNECTION_T* conn = connection_new();
    conn->clientid = 12;
    conn->server_owner = 12;
    connection_free(conn);
    global->serverpool = nullptr;
    EXPECT_TRUE(closed_by_pool(peer));
    EXPECT_TRUE(still_open(common_peer));
}

TEST_F(ServerPoolTest, OldestEvictedAtTheSizeLimitAndOneWarning) {
    settings(2, 60);
    size_t p[4];
    pool->Add(upstream(&p[0]), "http", "a.example", 80, nullptr, nullptr, SERVERPOOL_COMMON);
    pool->Add(upstream(&p[1]), "http", "b.example", 80, nullptr, nullptr, SERVERPOOL_COMMON);
    EXPECT_FALSE(logged("is inadequate"));
    pool->Add(upstream(&p[2]), "ftp", "c.example", 21, "bob", "Secret", SERVERPOOL_COMMON);
    EXPECT_TRUE(closed_by_pool(p[0]));
    EXPECT_TRUE(still_open(p[1]));
    EXPECT_EQ(2u, pool->Size());
    // The password is never logged.
    EXPECT_TRUE(
        logged("Connection Pool: size:2 is inadequate, users accessing "
               "ftp://bob:[hidden]@c.example:21 could report problems, consider "
               "increasing this, else reduce Connection Pool Timeout"));
    EXPECT_FALSE(logged("Secret"));

    auto warnings = [&] {
        int n = 0;
        for (const std::string& line : log_lines())
            if (line.find("is inadequate") != std::string::npos) n++;
        return n;
    };
    pool->Add(upstream(&p[3]), "http", "d.example", 80, nullptr, nullptr, SERVERPOOL_COMMON);
    EXPECT_TRUE(closed_by_pool(p[1]));
    EXPECT_EQ(1, warnings());
    // Until the next cleaning.
    pool->Clean(0);
    pool->Add(upstream(), "http", "e.example", 80, nullptr, nullptr, SERVERPOOL_COMMON);
    EXPECT_EQ(2, warnings());
    EXPECT_EQ(2u, pool->Size());
}

TEST_F(ServerPoolTest, CleanExpiresIdleAndSurplusCommonEntries) {
    size_t old_peer;
    pool->Add(upstream(&old_peer), "http", "a.example", 80, nullptr, nullptr, SERVERPOOL_COMMON);
    pool->Clean(0);
    EXPECT_EQ(1u, pool->Size());
    EXPECT_EQ(1u, pool->reported_size());

    // A time-out of 0: every common entry has idled long enough.
    settings(100, 0);
    pool->Add(upstream(), "http", "p.example", 80, nullptr, nullptr, 5);
    pool->Clean(0);
    EXPECT_TRUE(closed_by_pool(old_peer));
    EXPECT_EQ(1u, pool->Size());

    // A pool size lowered below the entries held: the surplus goes, oldest
    // first, private entries count but stay.
    settings(100, 60);
    size_t q[3];
    for (size_t& peer : q)
        pool->Add(upstream(&peer), "http", "b.example", 80, nullptr, nullptr, SERVERPOOL_COMMON);
    settings(2, 60);
    pool->Clean(0);
    EXPECT_TRUE(still_open(q[0]));
    EXPECT_TRUE(closed_by_pool(q[1]));
    EXPECT_TRUE(closed_by_pool(q[2]));
    EXPECT_EQ(2u, pool->Size());
}

TEST_F(ServerPoolTest, ClosedOrDirtyConnectionsAreNotHandedOut) {
    size_t hung_up, chatty, good;
    Socket* good_socket = upstream(&good);
    pool->Add(upstream(&hung_up), "http", "a.example", 80, nullptr, nullptr, SERVERPOOL_COMMON);
    pool->Add(upstream(&chatty), "http", "a.example", 80, nullptr, nullptr, SERVERPOOL_COMMON);
    pool->Add(good_socket, "http", "a.example", 80, nullptr, nullptr, SERVERPOOL_COMMON);
    close(peers[hung_up]);
    peers[hung_up] = -1;
    ASSERT_EQ(5, write(peers[chatty], "HTTP/", 5));

    // The two older entries are skipped and closed; the good one is found.
    std::unique_ptr<Socket> s(
        pool->Find("http", "a.example", 80, nullptr, nullptr, SERVERPOOL_COMMON));
    EXPECT_EQ(good_socket, s.get());
    EXPECT_TRUE(closed_by_pool(chatty));
    EXPECT_EQ(0u, pool->Size());

    // A connection with bytes left in its buffer is closed instead of parked.
    size_t leftover;
    Socket* dirty = upstream(&leftover);
    ASSERT_EQ(7, write(peers[leftover], "garbage", 7));
    char c;
    ASSERT_EQ(1, dirty->Read(&c, 1, 1));
    ASSERT_GT(dirty->InputLength(), 0u);
    pool->Add(dirty, "http", "a.example", 80, nullptr, nullptr, SERVERPOOL_COMMON);
    EXPECT_EQ(0u, pool->Size());
    EXPECT_TRUE(closed_by_pool(leftover));
}

TEST_F(ServerPoolTest, FdFailureCleansEveryCommonEntry) {
    global->serverpool = pool.get();
    size_t common, mine;
    pool->Add(upstream(&common), "http", "a.example", 80, nullptr, nullptr, SERVERPOOL_COMMON);
    pool->Add(upstream(&mine), "http", "a.example", 80, nullptr, nullptr, 3);
    fd_failure_hook_set(pools_clean_idle);
    fd_failure();
    fd_failure_hook_set(nullptr);
    global->serverpool = nullptr;
    EXPECT_TRUE(closed_by_pool(common));
    EXPECT_TRUE(still_open(mine));
    // Destroying the pool closes the private entries too.
    pool.reset();
    EXPECT_TRUE(closed_by_pool(mine));
}

// A TLS server on the other end of a socket pair, with a certificate for
// "localhost" that the client trusts through its own CA file.
class ServerPoolTls : public ServerPoolTest {
  protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/qvpooltlsXXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
        std::string cmd =
            "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost "
            "-addext subjectAltName=DNS:localhost -keyout " +
            dir + "/key.pem -out " + dir + "/cert.pem >/dev/null 2>&1";
        ASSERT_EQ(0, system(cmd.c_str())) << "openssl is needed for the TLS tests";
    }
    static void TearDownTestSuite() {
        std::string cmd = "rm -rf " + dir;
        if (system(cmd.c_str()) != 0) ADD_FAILURE() << "could not remove " << dir;
    }

    // A client Socket that has finished a TLS handshake with the server end.
    Socket* tls_upstream() {
        int fd[2];
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd));
        peers.push_back(fd[1]);
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        EXPECT_EQ(1,
                  SSL_CTX_use_certificate_file(ctx, (dir + "/cert.pem").c_str(), SSL_FILETYPE_PEM));
        EXPECT_EQ(1,
                  SSL_CTX_use_PrivateKey_file(ctx, (dir + "/key.pem").c_str(), SSL_FILETYPE_PEM));
        // No session tickets: they would arrive after the handshake as bytes
        // nobody read.
        SSL_CTX_set_num_tickets(ctx, 0);
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd[1]);
        int accepted = 0;
        std::thread server([&] { accepted = SSL_accept(ssl); });
        auto* s = new Socket(fd[0]);
        bool encrypted = s->Encrypt(1, "localhost", 10, (dir + "/cert.pem").c_str());
        server.join();
        EXPECT_TRUE(encrypted);
        EXPECT_EQ(1, accepted);
        servers.push_back(ssl);
        contexts.push_back(ctx);
        return s;
    }
    void TearDown() override {
        pool.reset();
        for (SSL* ssl : servers) SSL_free(ssl);
        for (SSL_CTX* ctx : contexts) SSL_CTX_free(ctx);
        ServerPoolTest::TearDown();
    }

    static std::string dir;
    std::vector<SSL*> servers;
    std::vector<SSL_CTX*> contexts;
};

std::string ServerPoolTls::dir;

TEST_F(ServerPoolTls, TlsAndPlainConnectionsNeverMix) {
    Socket* secure = tls_upstream();
    ASSERT_TRUE(secure->Encrypted());
    Socket* plain = upstream();
    pool->Add(secure, "http", "localhost", 443, nullptr, nullptr, SERVERPOOL_COMMON);
    EXPECT_EQ(nullptr, pool->Find("http", "localhost", 443, nullptr, nullptr, SERVERPOOL_COMMON));
    pool->Add(plain, "http", "localhost", 443, nullptr, nullptr, SERVERPOOL_COMMON);

    std::unique_ptr<Socket> a(
        pool->Find("http", "localhost", 443, nullptr, nullptr, SERVERPOOL_COMMON, true));
    EXPECT_EQ(secure, a.get());
    EXPECT_EQ(nullptr,
              pool->Find("http", "localhost", 443, nullptr, nullptr, SERVERPOOL_COMMON, true));
    std::unique_ptr<Socket> b(
        pool->Find("http", "localhost", 443, nullptr, nullptr, SERVERPOOL_COMMON, false));
    EXPECT_EQ(plain, b.get());
}

}  // namespace
