// Socket: one connected stream descriptor with an input buffer, an output
// buffer, optional TLS (client side), optional bandwidth throttling through
// shared LimitGroups, and callbacks that observe every read and write. All
// protocol code reads and writes through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <chrono>
#include <list>
#include <mutex>

#include <openssl/ssl.h>

#include "atom.h"
#include "ssl.h"

class Filebuf;

// A bandwidth budget shared by many sockets: at most rate / 10 bytes per
// 100 ms window for all of them together. A new group holds one reference
// (its creator's); every socket that uses it adds one; the last release,
// always under atomlock, destroys it.
class LimitGroup {
  public:
    explicit LimitGroup(unsigned rate);
    LimitGroup(const LimitGroup&) = delete;
    LimitGroup& operator=(const LimitGroup&) = delete;

    // Adds n bytes to the current window.
    void Incr(int n);
    void Lock() { mutex.lock(); }
    void Unlock() { mutex.unlock(); }
    // Drops one reference under atomlock and destroys the group when it was
    // the last. A null group is ignored.
    static void Release(LimitGroup* group);

    Atom atom;
    unsigned rate;  // bytes per second
    unsigned used;  // bytes counted in the current window
    int quota;      // bytes per window, rate / 10
    // Start of the current window. A monotonic clock, so that setting the
    // system time neither stretches nor skips a window.
    std::chrono::steady_clock::time_point window_start;
    std::mutex mutex;

  private:
    friend class Socket;
    ~LimitGroup() = default;
};

// Event bits of socket callbacks.
inline constexpr unsigned SOCKET_EVENT_READ = 1;   // data delivered to a reader
inline constexpr unsigned SOCKET_EVENT_WRITE = 2;  // data written or accepted for writing
inline constexpr unsigned SOCKET_EVENT_ERROR = 4;  // a read or write failed

// Bytes the kernel holds unread for the descriptor, in `count`: 1 when
// there are some, 0 none, negative on failure.
int net_get_unread(int descriptor, unsigned long& count);

// Called with the callback's argument, the length and the bytes of the event
// (a flush step passes (unsigned)-1 and null, an error (unsigned)-1 and
// null). Returning -1 makes Read fail and stops the remaining callbacks of
// that event.
using SocketCallBackFunction = int (*)(void* argument, unsigned length, const char* buffer);

struct SocketCallBack {
    SocketCallBackFunction function;
    unsigned id;
    unsigned mask;
    void* argument;
};

// Seconds a blocking send may wait for the peer to take any byte before it
// fails: a peer that accepts nothing for this long is gone, and neither a
// write nor a flush may hang on it for ever.
inline constexpr int SOCKET_SEND_TIMEOUT = 300;
// Seconds a TLS handshake may take unless the caller gives its own limit.
inline constexpr int SOCKET_TLS_HANDSHAKE_TIMEOUT = 60;
// Buffers grow and shrink in steps of this many bytes.
inline constexpr uint64_t SOCKET_BUFFER_STEP = 65536;

class Socket {
  public:
    Socket();
    explicit Socket(int descriptor);
    // Flushes, shuts TLS down, closes the descriptor and releases the limit
    // groups.
    ~Socket();
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // Bytes delivered, 0 on time-out or end of data, -1 on error. A timeout
    // of -1 does not wait: the read blocks or not as the descriptor does.
    // A length of -1 reads one block into the input buffer and returns its
    // size. Bytes already buffered are delivered even when the wait for
    // more ends in a time-out, a hang-up or the end of data; that outcome
    // is then reported by the next call.
    long Read(char* buffer, long length, int timeout);
    long Read(char* buffer, long length) { return Read(buffer, length, -1); }
    // Reads one block into the input buffer, waiting at most `milliseconds`
    // for it: Read(nullptr, -1, ...) with a finer deadline.
    long ReadWithin(int milliseconds);

    // Copies one line, newline included, into `line` and terminates it; a
    // line of `size` bytes or more is cut to size - 1 characters and the rest
    // of it is lost. A size of -1 discards the line. Returns the bytes
    // copied, or the failing Read result (0 or -1).
    int GetLine(char* line, int size, int timeout);
    int GetLine(char* line, int size) { return GetLine(line, size, -1); }

    // Bytes written to the descriptor now (the rest, if any, is buffered and
    // goes out with the next write or flush); 0 when everything was
    // buffered; -1 on failure. Write(nullptr, -1) is one flush step.
    long Write(const char* data, long length);
    // Formats at most 8191 characters, switches TCP_NODELAY on and writes
    // the text. Returns as Write.
    long PutSock(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Writes the whole buffer and flushes. Returns the buffer's length when
    // everything was sent, else -1.
    long WriteFilebuf(const Filebuf* buffer);
    // Sends everything pending (blocking, TCP_NODELAY on) unless the socket
    // is closed, then drops whatever could not be sent. True when nothing
    // was dropped.
    bool Flush();

    // Puts n bytes back in front of the input buffer.
    void PushFront(const char* data, size_t n);
    // which: 0 input, 1 output.
    void Clear(int which);
    // Frees the buffers that hold nothing. A buffer emptied by reading or
    // sending is kept for the next block of the same connection; a
    // connection that goes idle gives them back.
    void Release();
    // Drops whatever both buffers hold, keeping their memory.
    void Discard() {
        Consume(in_length, 0);
        Consume(out_length, 1);
    }
    // Sets the buffer's length to n, keeping its first bytes. Reallocates
    // only when the buffer is missing, smaller than n, or n + 65536 bytes or
    // larger; the new capacity is n rounded up to a multiple of 65536. n = 0
    // frees the buffer.
    void Resize(uint64_t n, int which);

    // While frozen, Write only buffers. Flush thaws.
    void Freeze(bool on) { frozen = on ? 1 : 0; }
    // Clears (on) or sets (off) O_NONBLOCK on the descriptor.
    void Blocking(bool on);
    // Sets TCP_NODELAY on or off; nothing to do on a socket that is not TCP.
    void SetNoDelay(bool on);
    void Set_timeout(int seconds) { timeout = static_cast<unsigned>(seconds); }
    unsigned Get_timeout() const { return timeout; }
    // Seconds a blocking send waits for the peer (SOCKET_SEND_TIMEOUT by
    // default); 0 waits without limit.
    void SetSendTimeout(int seconds);

    // Replaces the input and output groups; null removes the throttle of
    // that direction.
    void SetRate(LimitGroup* input, LimitGroup* output);
    // Bytes the next operation of that direction (0 input, 1 output) may
    // move; 0 means no limit. May sleep for the rest of the group's window.
    int Throttle(int direction);

    // mode 1: starts TLS as a client. The server's certificate must chain
    // to a trusted CA (the system's store, plus `cafile` when given) and
    // name `host`, which is also sent as the server name (SNI); TLS 1.2 or
    // later. The handshake must end within `timeout` seconds. Any other
    // mode, or a failure, returns false and leaves the socket unencrypted.
    bool Encrypt(int mode, const char* host, int timeout = SOCKET_TLS_HANDSHAKE_TIMEOUT,
                 const char* cafile = nullptr);

    unsigned CallBackAdd(SocketCallBackFunction function, void* argument, unsigned mask);
    void CallBackRemove(unsigned id);
    void CallBackMaskSet(unsigned id, unsigned mask);
    unsigned CallBackMaskGet(unsigned id);
    // Calls, in the order they were added, the callbacks whose mask has the
    // event; the first -1 stops the walk and is returned, else 0.
    int CallBackEvent(unsigned event, unsigned length, const char* buffer);

    // Bytes waiting in each buffer.
    uint64_t InputLength() const { return in_length; }
    uint64_t OutputLength() const { return out_length; }
    // Memory held by the two buffers, used or not.
    uint64_t BufferBytes() const { return in_capacity + out_capacity; }
    uint64_t BytesIn() const { return bytes_in; }
    uint64_t BytesOut() const { return bytes_out; }
    bool Encrypted() const { return ssl_on != 0; }
    bool Frozen() const { return frozen != 0; }
    const struct timeval& StartTime() const { return start_time; }

  private:
    int ssl_on = 0;
    unsigned next_callback_id = 0;
    uint64_t in_capacity = 0;
    uint64_t out_capacity = 0;
    char* in_data = nullptr;
    char* out_data = nullptr;
    std::list<SocketCallBack> callbacks;
    SSL* ssl = nullptr;
    SSL_CTX* ssl_ctx = nullptr;
    unsigned timeout;
    struct timeval start_time {};
    LimitGroup* in_group = nullptr;
    LimitGroup* out_group = nullptr;

  public:
    int fd = -1;

  private:
    uint64_t in_length = 0;
    uint64_t out_length = 0;
    uint64_t bytes_in = 0;
    uint64_t bytes_out = 0;
    unsigned char frozen = 0;

  public:
    // Set when a read saw an error or hang-up on the descriptor: Flush and
    // the destructor then send nothing more.
    unsigned char closed = 0;

  private:
    // The unread input starts in_start bytes into in_data and the pending
    // output out_start bytes into out_data: consuming from the front moves
    // an offset instead of the remaining bytes.
    uint64_t in_start = 0;
    uint64_t out_start = 0;
    // Bytes at the front of the input already searched for a newline.
    uint64_t line_scanned = 0;
    // Length of a TLS write that must be retried: the library requires the
    // retry to offer at least as many bytes.
    uint64_t tls_retry_length = 0;
    // Deadlines and end-of-data state of the TLS transport.
    SSL_IO_STATE tls_io{};

    // What the descriptor's blocking mode and TCP_NODELAY are known to be
    // (-1 unknown, 0 off, 1 on). Only this class changes them once the
    // descriptor is wrapped, so a request that would change nothing costs
    // no system call; the pumps ask on every block.
    signed char blocking_state = -1;
    signed char nodelay_state = -1;
    // The descriptor's status flags once read (-1 not yet).
    int file_flags = -1;

    void Init();
    void NoDelay() { SetNoDelay(true); }
    // The buffer of `which` made able to hold `extra` more bytes after its
    // data; returns where they go.
    char* Reserve(uint64_t extra, int which);
    void Append(const char* data, uint64_t n, int which);
    void Consume(uint64_t n, int which);
    // Waits for input until `deadline` (ssl_now_ms() time): 1 readable (on
    // a plain socket also at the end of data, which the read then finds), 0
    // time-out or, on a TLS socket, end of data; negative error.
    long WaitInput(int64_t deadline);
    // Read with an absolute deadline (monotonic milliseconds); -1 does not
    // wait.
    long ReadUntil(char* buffer, long length, int64_t deadline);
    // One receive or send on the descriptor, through TLS when on. A read
    // with a deadline (-1: none) that runs out returns 0.
    long RawRead(char* buffer, size_t n, int64_t deadline);
    // Write's path for new data behind pending output: both in one call.
    long WriteAfterPending(const char* data, long length);
    long RawWrite(const char* data, size_t n);
    void TlsFree();
    // Moves plaintext held by the TLS layer into the input buffer.
    void TlsDrain();
    // Drops one reference to a group, destroying it with the last; the
    // caller holds atomlock.
    static void ReleaseGroup(LimitGroup* group);
};
