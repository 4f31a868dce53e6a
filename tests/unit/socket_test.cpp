#include "socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "filebuf.h"
#include "main.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// A connected Unix stream pair: [0] for the Socket, [1] for the test's peer.
struct Pair {
    int fd[2] = {-1, -1};
    Pair() {
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd) != 0) fd[0] = fd[1] = -1;
    }
    ~Pair() {
        if (fd[1] >= 0) close(fd[1]);
    }
    // Hands the Socket's end over; the Socket closes it.
    int take() {
        int f = fd[0];
        fd[0] = -1;
        return f;
    }
    void close_peer() {
        close(fd[1]);
        fd[1] = -1;
    }
};

// A loopback TCP connection: [0] connected end, [1] accepted end.
bool tcp_pair(int fd[2]) {
    int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    bool ok = l >= 0 && bind(l, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
              listen(l, 1) == 0 && getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    fd[0] = ok ? socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
    ok = ok && fd[0] >= 0 && connect(fd[0], reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    fd[1] = ok ? accept4(l, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    if (l >= 0) close(l);
    return ok && fd[1] >= 0;
}

void send_all(int fd, const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
        ssize_t n = send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// Everything the peer sends until it closes.
std::string recv_all(int fd) {
    std::string got;
    char buf[65536];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) return got;
        got.append(buf, static_cast<size_t>(n));
    }
}

// Bytes waiting at the peer right now, without waiting.
std::string recv_now(int fd) {
    std::string got;
    char buf[65536];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT)) > 0)
        got.append(buf, static_cast<size_t>(n));
    return got;
}

std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
}

// ------------------------------------------------------------------ reading

TEST(SocketRead, BufferedBytesComeFirstAndTheSurplusStays) {
    Pair p;
    Socket s(p.take());
    s.PushFront("0123", 4);
    send_all(p.fd[1], "456789abcdefghijklmn");  // 20 bytes
    char buf[32] = {};
    EXPECT_EQ(10, s.Read(buf, 10, 5));
    EXPECT_EQ("0123456789", std::string(buf, 10));
    EXPECT_EQ(14u, s.InputLength());
    EXPECT_EQ(14, s.Read(buf, 14, 5));
    EXPECT_EQ("abcdefghijklmn", std::string(buf, 14));
    EXPECT_EQ(0u, s.InputLength());
}

TEST(SocketRead, LargeTransferAcrossManyBlocks) {
    Pair p;
    Socket s(p.take());
    const std::string data = pattern(300001);
    std::thread peer([&] { send_all(p.fd[1], data); });
    std::string got;
    std::vector<char> buf(70000);
    // Odd request sizes so that reads straddle block boundaries.
    for (long want : {1L, 7L, 8191L, 8193L, 70000L}) {
        long n = s.Read(buf.data(), want, 5);
        ASSERT_GT(n, 0);
        ASSERT_LE(n, want);
        got.append(buf.data(), static_cast<size_t>(n));
    }
    while (got.size() < data.size()) {
        long n = s.Read(buf.data(), static_cast<long>(buf.size()), 5);
        ASSERT_GT(n, 0);
        got.append(buf.data(), static_cast<size_t>(n));
    }
    peer.join();
    EXPECT_EQ(data, got);
    EXPECT_EQ(data.size(), s.BytesIn());
}

TEST(SocketRead, TimeOutOnASilentPeer) {
    Pair p;
    Socket s(p.take());
    char buf[8];
    auto t = Clock::now();
    EXPECT_EQ(0, s.Read(buf, sizeof(buf), 1));
    EXPECT_GE(seconds_since(t), 0.9);
    EXPECT_EQ(0, s.closed);
    // Nothing was lost: data sent afterwards is read normally.
    send_all(p.fd[1], "late");
    EXPECT_EQ(4, s.Read(buf, sizeof(buf), 1));
}

TEST(SocketRead, TcpPeerThatClosedGivesEndOfDataAtOnce) {
    int fd[2];
    ASSERT_TRUE(tcp_pair(fd));
    Socket s(fd[0]);
    close(fd[1]);
    char buf[8];
    auto t = Clock::now();
    EXPECT_EQ(0, s.Read(buf, sizeof(buf), 5));
    EXPECT_LT(seconds_since(t), 2.0);
}

TEST(SocketRead, HangUpSetsClosedAfterTheLastBytes) {
    Pair p;
    Socket s(p.take());
    s.PushFront("xy", 2);
    send_all(p.fd[1], "last");
    p.close_peer();
    char buf[16] = {};
    // Bytes sent before the hang-up are still delivered, buffered ones first
    // (read at once, without a wait that would see the hang-up); the next
    // read reports the hang-up.
    EXPECT_EQ(6, s.Read(buf, sizeof(buf), 1));
    EXPECT_EQ("xylast", std::string(buf, 6));
    EXPECT_EQ(-1, s.Read(buf, sizeof(buf), 1));
    EXPECT_EQ(1, s.closed);

    // With nothing left to deliver the hang-up is an error at once.
    Pair q;
    Socket t(q.take());
    q.close_peer();
    EXPECT_EQ(-1, t.Read(buf, sizeof(buf), 5));
    EXPECT_EQ(1, t.closed);
    // A closed socket sends nothing more: Flush drops the output.
    t.Freeze(true);
    EXPECT_EQ(0, t.Write("abc", 3));
    EXPECT_FALSE(t.Flush());
    EXPECT_EQ(0u, t.OutputLength());
}

TEST(SocketRead, BufferedBytesAreNotHeldBehindATimeOut) {
    Pair p;
    Socket s(p.take());
    s.PushFront("pipelined", 9);
    char buf[64];
    EXPECT_EQ(9, s.Read(buf, sizeof(buf), 1));
    EXPECT_EQ("pipelined", std::string(buf, 9));
}

// ------------------------------------------------------------------ GetLine

struct LineCase {
    const char* name;
    std::vector<std::string> chunks;  // sent one after another
    int size;
    std::vector<std::pair<int, std::string>> lines;  // expected results in order
};

class SocketGetLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(SocketGetLine, Lines) {
    const LineCase& c = GetParam();
    Pair p;
    Socket s(p.take());
    std::thread peer([&] {
        for (const auto& chunk : c.chunks) {
            send_all(p.fd[1], chunk);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        shutdown(p.fd[1], SHUT_WR);
    });
    std::vector<char> line(c.size > 0 ? static_cast<size_t>(c.size) : 1, '\x7f');
    for (const auto& [count, text] : c.lines) {
        int n = s.GetLine(c.size > 0 ? line.data() : nullptr, c.size, 5);
        EXPECT_EQ(count, n) << c.name;
        if (c.size > 0 && n > 0) {
            EXPECT_EQ(text, std::string(line.data())) << c.name;
        }
    }
    peer.join();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SocketGetLine,
    ::testing::Values(
        LineCase{"crlf_kept",
                 {"GET / HTTP/1.1\r\nHost: a\r\n\r\n"},
                 64,
                 {{16, "GET / HTTP/1.1\r\n"}, {9, "Host: a\r\n"}, {2, "\r\n"}}},
        LineCase{"split_over_reads",
                 {"ab", "c", "d\r", "\nef", "g\n"},
                 64,
                 {{6, "abcd\r\n"}, {4, "efg\n"}}},
        LineCase{"cut_at_size", {"abcdefgh\nnext\n"}, 5, {{5, "abcd"}, {5, "next"}}},
        LineCase{"line_exactly_size_is_cut", {"abcd\nxy\n"}, 5, {{5, "abcd"}, {3, "xy\n"}}},
        LineCase{"discard", {"skip me\nkeep\n"}, -1, {{0, ""}, {0, ""}}},
        LineCase{"end_without_newline", {"partial"}, 64, {{0, ""}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SocketGetLineLong, LongLinesWholeAndCut) {
    Pair p;
    Socket s(p.take());
    const std::string big = pattern(200000);
    std::thread peer([&] { send_all(p.fd[1], big + "\n" + big + "\nshort\n"); });
    std::vector<char> line(300000);
    // Whole, across many blocks.
    ASSERT_EQ(200001, s.GetLine(line.data(), static_cast<int>(line.size()), 5));
    EXPECT_EQ(big + "\n", std::string(line.data()));
    // Cut: the rest of the line is dropped as it arrives, and the buffer
    // stays near the size asked for.
    ASSERT_EQ(1024, s.GetLine(line.data(), 1024, 5));
    EXPECT_EQ(big.substr(0, 1023), std::string(line.data()));
    ASSERT_EQ(6, s.GetLine(line.data(), 1024, 5));
    EXPECT_EQ("short\n", std::string(line.data()));
    peer.join();
}

TEST(SocketGetLineLong, UnfinishedLineSurvivesATimeOut) {
    Pair p;
    Socket s(p.take());
    char line[64];
    send_all(p.fd[1], "hal");
    EXPECT_EQ(0, s.GetLine(line, sizeof(line), 1));
    send_all(p.fd[1], "f\nrest");
    EXPECT_EQ(5, s.GetLine(line, sizeof(line), 1));
    EXPECT_STREQ("half\n", line);
    EXPECT_EQ(4u, s.InputLength());
    // The search resumes where it stopped, measured from the unread data:
    // reading part of the unfinished line must not skip the next newline.
    char buf[8];
    EXPECT_EQ(0, s.GetLine(line, sizeof(line), 0));
    ASSERT_EQ(3, s.Read(buf, 3, 0));
    send_all(p.fd[1], "\nxyz\n");
    ASSERT_EQ(5, s.Read(nullptr, -1, 1));
    EXPECT_EQ(2, s.GetLine(line, sizeof(line), 1));
    EXPECT_STREQ("t\n", line);
}

TEST(SocketGetLineLong, PushFrontGoesBeforeBufferedInput) {
    Pair p;
    Socket s(p.take());
    send_all(p.fd[1], "one\ntwo\n");
    char line[64];
    ASSERT_EQ(4, s.GetLine(line, sizeof(line), 1));
    s.PushFront("zero\n", 5);
    ASSERT_EQ(5, s.GetLine(line, sizeof(line), 1));
    EXPECT_STREQ("zero\n", line);
    s.PushFront("abc", 3);
    ASSERT_EQ(7, s.GetLine(line, sizeof(line), 1));
    EXPECT_STREQ("abctwo\n", line);
}

// ------------------------------------------------------------------ writing

TEST(SocketWrite, FrozenOutputWaitsForFlush) {
    Pair p;
    Socket s(p.take());
    s.Freeze(true);
    EXPECT_EQ(0, s.Write("hello ", 6));
    EXPECT_EQ(0, s.PutSock("%s %d", "world", 42));
    EXPECT_EQ("", recv_now(p.fd[1]));
    EXPECT_EQ(14u, s.OutputLength());
    EXPECT_TRUE(s.Flush());
    EXPECT_FALSE(s.Frozen());
    EXPECT_EQ("hello world 42", recv_now(p.fd[1]));
    EXPECT_EQ(0u, s.OutputLength());
}

// Output held back (frozen) leaves with the next write in one call: the
// write reports the new bytes as sent and nothing waits for a flush.
TEST(SocketWrite, PendingOutputLeavesWithTheNextWrite) {
    // A record socket keeps the boundaries of each call for the peer to see.
    int fd[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fd));
    Socket s(fd[0]);
    s.Freeze(true);
    ASSERT_EQ(0, s.Write("HTTP/1.1 200 OK\r\n\r\n", 19));
    s.Freeze(false);
    EXPECT_EQ(4, s.Write("body", 4));
    EXPECT_EQ(0u, s.OutputLength());
    EXPECT_EQ(23u, s.BytesOut());
    char record[64];
    const ssize_t n = recv(fd[1], record, sizeof record, MSG_DONTWAIT);
    ASSERT_GT(n, 0);
    EXPECT_EQ("HTTP/1.1 200 OK\r\n\r\nbody", std::string(record, static_cast<size_t>(n)));
    close(fd[1]);
}

// Buffers emptied by use keep their memory for the connection's next block;
// Release gives it back and keeps whatever is still unread or unsent.
TEST(SocketMisc, EmptiedBuffersAreKeptUntilReleased) {
    Pair p;
    Socket s(p.take());
    send_all(p.fd[1], "one\ntwo\n");
    char line[16];
    ASSERT_EQ(4, s.GetLine(line, sizeof line, 1));
    s.Release();
    EXPECT_GT(s.BufferBytes(), 0u);  // "two" is still unread
    ASSERT_EQ(4, s.GetLine(line, sizeof line, 1));
    EXPECT_EQ(0u, s.InputLength());
    EXPECT_GT(s.BufferBytes(), 0u);
    s.Release();
    EXPECT_EQ(0u, s.BufferBytes());
    send_all(p.fd[1], "three\n");
    ASSERT_EQ(6, s.GetLine(line, sizeof line, 1));
    EXPECT_EQ("three\n", std::string(line));
}

TEST(SocketWrite, PartialWritesAreReportedAndFlushDeliversAll) {
    Pair p;
    int small = 4096;
    setsockopt(p.fd[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    Socket s(p.take());
    s.Blocking(false);
    const std::string data = pattern(1 << 20);
    long first = s.Write(data.data(), static_cast<long>(data.size()));
    // The kernel took only part; the rest is buffered, not lost.
    ASSERT_GT(first, 0);
    ASSERT_LT(first, static_cast<long>(data.size()));
    EXPECT_EQ(data.size() - static_cast<size_t>(first), s.OutputLength());
    // Later writes queue behind pending output.
    EXPECT_EQ(0, s.Write("tail", 4));
    std::string got;
    std::thread peer([&] { got = recv_all(p.fd[1]); });
    EXPECT_TRUE(s.Flush());
    EXPECT_EQ(0u, s.OutputLength());
    EXPECT_EQ(data.size() + 4, s.BytesOut());
    shutdown(s.fd, SHUT_WR);
    peer.join();
    EXPECT_EQ(data + "tail", got);
}

TEST(SocketWrite, FillUntilTheKernelRefuses) {
    Pair p;
    Socket s(p.take());
    s.Blocking(false);
    const std::string chunk = pattern(65536);
    uint64_t submitted = 0;
    long r;
    // Unthrottled and unfrozen, a write returns 0 only once the kernel is
    // full and the data went to the output buffer.
    do {
        r = s.Write(chunk.data(), static_cast<long>(chunk.size()));
        ASSERT_GE(r, 0);
        submitted += chunk.size();
    } while (r > 0 && submitted < (64u << 20));
    ASSERT_EQ(0, r);
    EXPECT_GT(s.OutputLength(), 0u);
    EXPECT_EQ(submitted, s.BytesOut() + s.OutputLength());
    std::string got;
    std::thread peer([&] { got = recv_all(p.fd[1]); });
    EXPECT_TRUE(s.Flush());
    shutdown(s.fd, SHUT_WR);
    peer.join();
    ASSERT_EQ(submitted, got.size());
    for (size_t at = 0; at < got.size(); at += chunk.size())
        ASSERT_EQ(0, got.compare(at, chunk.size(), chunk)) << "at " << at;
}

TEST(SocketWrite, FlushGivesUpOnAPeerThatTakesNothing) {
    Pair p;
    Socket s(p.take());
    s.SetSendTimeout(1);
    s.Blocking(false);
    const std::string chunk = pattern(65536);
    for (int i = 0; i < 1000 && s.Write(chunk.data(), static_cast<long>(chunk.size())) > 0; i++) {
    }
    ASSERT_GT(s.OutputLength(), 0u);
    auto t = Clock::now();
    EXPECT_FALSE(s.Flush());
    EXPECT_GE(seconds_since(t), 0.9);
    EXPECT_EQ(0u, s.OutputLength());
}

TEST(SocketWrite, BrokenConnectionIsAFailureNotBuffering) {
    Pair p;
    Socket s(p.take());
    s.Freeze(true);
    ASSERT_EQ(0, s.Write("pending", 7));
    s.Freeze(false);
    p.close_peer();
    EXPECT_EQ(-1, s.Write("more", 4));
}

TEST(SocketWrite, WriteFilebufSendsTheWholeBuffer) {
    Pair p;
    Socket s(p.take());
    Filebuf b;
    const std::string data = pattern(200000);
    ASSERT_EQ(1, b.Add(data.data(), data.size()));
    std::string got;
    std::thread peer([&] { got = recv_all(p.fd[1]); });
    EXPECT_EQ(200000, s.WriteFilebuf(&b));
    shutdown(s.fd, SHUT_WR);
    peer.join();
    EXPECT_EQ(data, got);
}

TEST(SocketWrite, PutSockCutsAt8191Characters) {
    Pair p;
    Socket s(p.take());
    const std::string text = pattern(10000);
    EXPECT_EQ(8191, s.PutSock("%s", text.c_str()));
    EXPECT_EQ(text.substr(0, 8191), recv_now(p.fd[1]));
}

TEST(SocketMisc, BlockingTogglesNonBlockingFlag) {
    Pair p;
    Socket s(p.take());
    s.Blocking(false);
    EXPECT_TRUE(fcntl(s.fd, F_GETFL) & O_NONBLOCK);
    s.Blocking(true);
    EXPECT_FALSE(fcntl(s.fd, F_GETFL) & O_NONBLOCK);
    s.Set_timeout(17);
    EXPECT_EQ(17u, s.Get_timeout());
}

TEST(SocketMisc, ResizeKeepsDataAndClearFrees) {
    Pair p;
    Socket s(p.take());
    s.PushFront("abcdef", 6);
    s.Resize(3, 0);
    EXPECT_EQ(3u, s.InputLength());
    char buf[8];
    EXPECT_EQ(3, s.Read(buf, 3, 1));
    EXPECT_EQ("abc", std::string(buf, 3));
    s.PushFront("x", 1);
    s.Clear(0);
    EXPECT_EQ(0u, s.InputLength());
}

// ---------------------------------------------------------------- callbacks

struct Seen {
    std::vector<std::string> log;
    int answer = 0;
};

int observe_a(void* arg, unsigned length, const char* buffer) {
    auto* seen = static_cast<Seen*>(arg);
    seen->log.push_back("a:" + std::to_string(static_cast<int>(length)) + ":" +
                        (buffer ? std::string(buffer, length) : std::string("-")));
    return seen->answer;
}

int observe_b(void* arg, unsigned length, const char*) {
    static_cast<Seen*>(arg)->log.push_back("b:" + std::to_string(static_cast<int>(length)));
    return 0;
}

TEST(SocketCallBack, EventsOrderMasksAndRefusal) {
    Seen seen;  // outlives the socket, whose destructor may still fire events
    Pair p;
    Socket s(p.take());
    unsigned a = s.CallBackAdd(observe_a, &seen, SOCKET_EVENT_READ | SOCKET_EVENT_WRITE);
    unsigned b = s.CallBackAdd(observe_b, &seen, SOCKET_EVENT_READ | SOCKET_EVENT_ERROR);
    EXPECT_EQ(0u, a);
    EXPECT_EQ(1u, b);
    EXPECT_EQ(SOCKET_EVENT_READ | SOCKET_EVENT_WRITE, s.CallBackMaskGet(a));

    send_all(p.fd[1], "hey");
    char buf[8];
    ASSERT_EQ(3, s.Read(buf, sizeof(buf), 1));
    EXPECT_EQ(3, s.Write("out", 3));
    EXPECT_EQ((std::vector<std::string>{"a:3:hey", "b:3", "a:3:out"}), seen.log);

    // A refusal makes the read fail and stops the callbacks after it.
    seen.log.clear();
    seen.answer = -1;
    send_all(p.fd[1], "no");
    EXPECT_EQ(-1, s.Read(buf, sizeof(buf), 1));
    EXPECT_EQ((std::vector<std::string>{"a:2:no"}), seen.log);

    // Masked out, then removed.
    seen.log.clear();
    s.CallBackMaskSet(a, 0);
    send_all(p.fd[1], "ok");
    EXPECT_EQ(2, s.Read(buf, sizeof(buf), 1));
    EXPECT_EQ((std::vector<std::string>{"b:2"}), seen.log);
    s.CallBackRemove(b);
    seen.log.clear();
    send_all(p.fd[1], "ok");
    EXPECT_EQ(2, s.Read(buf, sizeof(buf), 1));
    EXPECT_TRUE(seen.log.empty());

    // A failed write is an error event.
    s.CallBackMaskSet(a, SOCKET_EVENT_ERROR);
    seen.answer = 0;
    s.Freeze(true);
    s.Write("x", 1);
    s.Freeze(false);
    p.close_peer();
    EXPECT_EQ(-1, s.Write(nullptr, -1));
    EXPECT_EQ((std::vector<std::string>{"a:-1:-"}), seen.log);
}

TEST(SocketCallBack, UnknownIdIsAFailedCheck) {
    EXPECT_EXIT(
        {
            Socket s;
            s.CallBackRemove(7);
        },
        ::testing::ExitedWithCode(1), "");
}

// ------------------------------------------------------------------- limits

TEST(SocketLimit, ThrottleWindows) {
    Socket s;
    EXPECT_EQ(0, s.Throttle(0));
    EXPECT_EQ(0, s.Throttle(1));

    LimitGroup* g = new LimitGroup(10000);
    s.SetRate(nullptr, g);
    EXPECT_EQ(2, g->atom.count());
    EXPECT_EQ(0, s.Throttle(0));
    EXPECT_EQ(1000, s.Throttle(1));
    g->Incr(400);
    EXPECT_EQ(600, s.Throttle(1));
    g->Incr(600);
    // The window's 1000 bytes are used: wait for the next window.
    auto t = Clock::now();
    EXPECT_EQ(1000, s.Throttle(1));
    EXPECT_GE(seconds_since(t), 0.05);
    LimitGroup::Release(g);
    EXPECT_EQ(1, g->atom.count());

    // A rate below 10 leaves operations uncapped.
    LimitGroup* tiny = new LimitGroup(5);
    s.SetRate(tiny, nullptr);
    LimitGroup::Release(tiny);
    EXPECT_EQ(0, s.Throttle(0));
    // The socket held the last references: destroying it releases both
    // groups (the sanitizer build reports a leak or a double free).
}

TEST(SocketLimit, SharedReferencesAndReplacement) {
    LimitGroup* g = new LimitGroup(1000);
    {
        Socket a, b;
        a.SetRate(g, g);
        b.SetRate(nullptr, g);
        EXPECT_EQ(4, g->atom.count());
        // Setting the same group again keeps it alive.
        a.SetRate(g, nullptr);
        EXPECT_EQ(3, g->atom.count());
    }
    EXPECT_EQ(1, g->atom.count());
    LimitGroup::Release(g);
}

TEST(SocketLimit, TwoSocketsShareTheGroupRate) {
    LimitGroup* g = new LimitGroup(200000);
    const std::string data = pattern(200000);
    Pair p1, p2;
    std::string got1, got2;
    auto t = Clock::now();
    {
        Socket s1(p1.take()), s2(p2.take());
        s1.SetRate(nullptr, g);
        s2.SetRate(nullptr, g);
        LimitGroup::Release(g);
        std::thread r1([&] { got1 = recv_all(p1.fd[1]); });
        std::thread r2([&] { got2 = recv_all(p2.fd[1]); });
        std::thread w1([&] {
            s1.Write(data.data(), static_cast<long>(data.size()));
            s1.Flush();
            shutdown(s1.fd, SHUT_WR);
        });
        s2.Write(data.data(), static_cast<long>(data.size()));
        s2.Flush();
        shutdown(s2.fd, SHUT_WR);
        w1.join();
        r1.join();
        r2.join();
    }
    double elapsed = seconds_since(t);
    EXPECT_EQ(data, got1);
    EXPECT_EQ(data, got2);
    // 400000 bytes at 200000 B/s together: about two seconds.
    EXPECT_GE(elapsed, 1.2);
    EXPECT_LE(elapsed, 3.5);
}

TEST(SocketLimit, ThrottledReads) {
    // Blocks larger than the quota, so that the quota is what caps a read.
    struct BlockSize {
        int saved = BLOCKSIZE;
        BlockSize() { BLOCKSIZE = 65536; }
        ~BlockSize() { BLOCKSIZE = saved; }
    } blocksize;
    LimitGroup* g = new LimitGroup(100000);
    Pair p;
    Socket s(p.take());
    s.SetRate(g, nullptr);
    LimitGroup::Release(g);
    const std::string data = pattern(50000);
    std::thread peer([&] { send_all(p.fd[1], data); });
    std::string got;
    char buf[65536];
    auto t = Clock::now();
    while (got.size() < data.size()) {
        long n = s.Read(buf, sizeof(buf), 5);
        ASSERT_GT(n, 0);
        // Never more than one window's quota at a time.
        ASSERT_LE(n, 10000);
        got.append(buf, static_cast<size_t>(n));
    }
    peer.join();
    EXPECT_EQ(data, got);
    // Five windows' worth: at least four window waits.
    EXPECT_GE(seconds_since(t), 0.35);
}

// ---------------------------------------------------------------------- TLS

// Runs a program (no shell) with its output discarded; its exit status.
int run(const std::vector<std::string>& args, const std::string& out = "/dev/null") {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int free_port() {
    int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    int port = -1;
    if (bind(l, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
        getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(l);
    return port;
}

int connect_port(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A throwaway CA, a certificate for "localhost" and one for "wrong.test",
// both issued by it, and an `openssl s_server` that presents "wrong.test"
// unless the client names "localhost" (SNI).
class SocketTls : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        char tmpl[] = "qvtlsXXXXXX";
        std::string base = (std::filesystem::temp_directory_path() / tmpl).string();
        std::vector<char> path(base.begin(), base.end());
        path.push_back('\0');
        ASSERT_NE(nullptr, mkdtemp(path.data()));
        dir = path.data();
        auto f = [](const char* name) { return dir + "/" + name; };
        const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt",
                                             "ec_paramgen_curve:prime256v1", "-nodes"};
        std::vector<std::string> ca = {"openssl", "req", "-x509"};
        ca.insert(ca.end(), ec.begin(), ec.end());
        ca.insert(ca.end(),
                  {"-keyout", f("ca.key"), "-out", f("ca.pem"), "-days", "2", "-subj",
                   "/CN=quillvane test CA", "-addext", "basicConstraints=critical,CA:TRUE",
                   "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
        ASSERT_EQ(0, run(ca)) << "openssl is needed for the TLS tests";
        for (const char* name : {"localhost", "wrong.test"}) {
            std::string stem = f(name);
            std::ofstream(stem + ".ext") << "subjectAltName=DNS:" << name
                                         << "\nbasicConstraints=CA:FALSE\n"
                                            "extendedKeyUsage=serverAuth\n";
            std::vector<std::string> req = {"openssl", "req"};
            req.insert(req.end(), ec.begin(), ec.end());
            req.insert(req.end(), {"-keyout", stem + ".key", "-out", stem + ".csr", "-subj",
                                   std::string("/CN=") + name});
            ASSERT_EQ(0, run(req));
            ASSERT_EQ(0, run({"openssl", "x509", "-req", "-in", stem + ".csr", "-CA", f("ca.pem"),
                              "-CAkey", f("ca.key"), "-CAcreateserial", "-days", "2", "-extfile",
                              stem + ".ext", "-out", stem + ".pem"}));
        }
        port = free_port();
        ASSERT_GT(port, 0);
        std::vector<std::string> args = {
            "openssl",     "s_server",          "-accept", "127.0.0.1:" + std::to_string(port),
            "-cert",       f("wrong.test.pem"), "-key",    f("wrong.test.key"),
            "-cert2",      f("localhost.pem"),  "-key2",   f("localhost.key"),
            "-servername", "localhost",         "-www"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        int rc = posix_spawnp(&server, "openssl", &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        ASSERT_EQ(0, rc);
        // Ready once it accepts a connection.
        for (int i = 0; i < 100; i++) {
            int fd = connect_port(port);
            if (fd >= 0) {
                close(fd);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        FAIL() << "openssl s_server did not start";
    }

    static void TearDownTestSuite() {
        if (server > 0) {
            kill(server, SIGTERM);
            waitpid(server, nullptr, 0);
            server = -1;
        }
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }

    static std::string cafile() { return dir + "/ca.pem"; }

    static std::string dir;
    static int port;
    static pid_t server;
};

std::string SocketTls::dir;
int SocketTls::port = -1;
pid_t SocketTls::server = -1;

TEST_F(SocketTls, TrustedServerExchangesData) {
    Socket s(connect_port(port));
    ASSERT_GE(s.fd, 0);
    ASSERT_TRUE(s.Encrypt(1, "localhost", 10, cafile().c_str()));
    EXPECT_TRUE(s.Encrypted());
    // The server waits for a request: a read with a deadline ends by it.
    char buf[4096];
    auto t = Clock::now();
    EXPECT_EQ(0, s.Read(buf, sizeof(buf), 1));
    EXPECT_GE(seconds_since(t), 0.9);

    EXPECT_EQ(18, s.Write("GET / HTTP/1.0\r\n\r\n", 18));
    EXPECT_TRUE(s.Flush());
    {
        // Blocks smaller than the server's records: what the TLS layer
        // decrypted beyond the block waits in the input buffer, where
        // InputLength() shows it to callers that poll the descriptor.
        struct BlockSize {
            int saved = BLOCKSIZE;
            BlockSize() { BLOCKSIZE = 1024; }
            ~BlockSize() { BLOCKSIZE = saved; }
        } blocksize;
        ASSERT_EQ(1024, s.Read(buf, sizeof(buf), 10));
        EXPECT_EQ(0, strncmp(buf, "HTTP/1.0 200", 12)) << std::string(buf, 64);
        EXPECT_GT(s.InputLength(), 0u);
    }
    std::string rest;
    long n;
    t = Clock::now();
    while ((n = s.Read(buf, sizeof(buf), 10)) > 0) rest.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(0, n);
    // The server's close_notify ends the data (it keeps the TCP connection
    // open until ours): no read waits for a deadline after it.
    EXPECT_LT(seconds_since(t), 5.0);
    EXPECT_NE(std::string::npos, rest.find("TLSv1.")) << rest;
}

TEST_F(SocketTls, RefusesUntrustedOrMisnamedServers) {
    struct Case {
        const char* host;
        bool with_ca;
    };
    for (const Case& c : {Case{"localhost", false},  // issuer not trusted by the system
                          Case{"otherhost.test", true}, Case{"127.0.0.1", true}}) {
        Socket s(connect_port(port));
        ASSERT_GE(s.fd, 0);
        EXPECT_FALSE(s.Encrypt(1, c.host, 10, c.with_ca ? cafile().c_str() : nullptr)) << c.host;
        EXPECT_FALSE(s.Encrypted());
    }
    // The certificate the server presents without SNI is valid for its own
    // name: the refusals above are about trust and names, not the server.
    Socket s(connect_port(port));
    EXPECT_TRUE(s.Encrypt(1, "wrong.test", 10, cafile().c_str()));
    Socket other(connect_port(port));
    EXPECT_FALSE(other.Encrypt(2, "localhost", 10, cafile().c_str()));
    EXPECT_FALSE(other.Encrypt(1, "", 10, cafile().c_str()));
}

TEST(SocketTlsHandshake, SilentServerTimesOut) {
    // A listener that never accepts: the kernel completes the TCP handshake,
    // and nobody ever answers the TLS one.
    int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    ASSERT_EQ(0, bind(l, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
    ASSERT_EQ(0, listen(l, 4));
    ASSERT_EQ(0, getsockname(l, reinterpret_cast<sockaddr*>(&a), &len));
    Socket s(connect_port(ntohs(a.sin_port)));
    ASSERT_GE(s.fd, 0);
    auto t = Clock::now();
    EXPECT_FALSE(s.Encrypt(1, "localhost", 1));
    double elapsed = seconds_since(t);
    EXPECT_GE(elapsed, 0.9);
    EXPECT_LT(elapsed, 10.0);
    close(l);
}

}  // namespace
