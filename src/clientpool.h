// The client pool: idle keep-alive client connections parked between two
// requests. One thread watches all of them with a single poll and hands a
// connection back to a connection thread (process_new) when its next request
// arrives, when the client hangs up, or when it has been idle too long.
#pragma once

#include <poll.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "main.h"

class Filebuf;
struct CONNECTION_T;

class ClientPool;

// Keep-alive connections between two requests, watched by the connection
// threads themselves. A thread that has answered a request adds its
// connection here and, unless enough threads are waiting already, waits for
// the next request of any connection watched: under load a thread goes from
// one ready connection to the next without sleeping, instead of every
// connection's own thread being woken for every request. A connection that
// stays quiet for its wait moves on to the client pool.
//
// Ownership: a watched connection belongs to the watch; the thread that
// takes it from an event, or the pool that it moves to, owns it from then on.
// Events carry a token rather than the record, so an event that arrives
// after its connection has left is recognised and dropped.
class KeepAliveWatch {
  public:
    // `waiters_max`: how many threads wait at most (at least one).
    KeepAliveWatch(ClientPool& pool, int (*handback)(CONNECTION_T*), unsigned waiters_max);
    ~KeepAliveWatch();
    KeepAliveWatch(const KeepAliveWatch&) = delete;
    KeepAliveWatch& operator=(const KeepAliveWatch&) = delete;

    // Watches `conn` for `wait_ms` milliseconds (then it goes to the pool).
    // Returns the connection this thread serves next: its own or another one
    // whose next request arrived; null when enough threads wait already, or
    // when nothing is left to watch.
    CONNECTION_T* Keep(CONNECTION_T* conn, int64_t wait_ms);
    // The pool thread's guard for the moment when every waiter is busy: ready
    // connections go to a thread, quiet ones past their wait to the pool.
    // Returns whether the pool thread should look again soon (something is
    // watched).
    bool Rescue();
    // Takes every watched connection (load shedding).
    std::vector<CONNECTION_T*> TakeAll();
    size_t Size();
    // Threads waiting in the watch.
    unsigned Waiting();
    // Rows of the "Client pool" table for the watched connections.
    void show_connections(std::string& table, bool& even, int64_t now);

  private:
    struct Watched {
        CONNECTION_T* conn;
        std::multimap<int64_t, uint64_t>::iterator due;
        int64_t since;  // monotonic milliseconds
    };

    // Under `lock`: takes the connection of `token` out of the watch, or null
    // when it already left.
    CONNECTION_T* take(uint64_t token);
    // Under `lock`: takes the connections whose wait has passed.
    std::vector<CONNECTION_T*> take_due(int64_t now);
    // Arms the descriptor for one event with `token`: false when epoll refuses.
    bool arm(CONNECTION_T* conn, uint64_t token);
    void disarm(CONNECTION_T* conn);
    // Hands connections whose wait passed to the pool.
    void to_pool(const std::vector<CONNECTION_T*>& due);

    ClientPool& pool;
    int (*handback)(CONNECTION_T*);
    const unsigned waiters_max;
    int epfd = -1;

    std::mutex lock;
    std::unordered_map<uint64_t, Watched> watched;
    std::multimap<int64_t, uint64_t> deadlines;
    uint64_t next_token = 1;
    unsigned waiters = 0;
    // Whether the pool thread looks at the watch soon; when it sleeps long
    // and the last waiter leaves a watched connection behind, it is woken.
    bool rescue_armed = false;
};

// A connection is in exactly one place at a time: owned by a connection
// thread, in the arrivals list, or in the pool list. Handing it back
// transfers ownership to a connection thread; the pool keeps no reference.
//
// Lock order: the pool lock before the arrivals lock, never the reverse.
// Connection threads take only the arrivals lock (Add); Clean and
// show_connections take only the pool lock.
class ClientPool {
  public:
    // Gives a connection to a connection thread; returns a slot index, or a
    // negative value when no thread can take it.
    using HandBack = int (*)(CONNECTION_T*);

    // Creates the wake-up pipe. Connections go back through `handback`. At
    // most `waiters` threads wait in the keep-alive watch (0: one a processor).
    explicit ClientPool(HandBack handback = process_new, unsigned waiters = 0);
    // Closes every connection still parked or arriving. The daemon's pool
    // lives for the whole run; this is for pools that stop (Stop first).
    ~ClientPool();
    ClientPool(const ClientPool&) = delete;
    ClientPool& operator=(const ClientPool&) = delete;

    // Parks a connection: blocking mode on the client descriptor, the
    // connection and the time into the arrivals list, and one wake-up for
    // the pool thread unless one is already pending.
    void Add(CONNECTION_T* conn);
    // After a request: the thread waits up to `wait_ms` for the next request
    // of this or another idle connection (KeepAliveWatch::Keep); the
    // connection comes to the pool when it stays quiet that long. Returns
    // the connection to serve next, or null.
    CONNECTION_T* Keep(CONNECTION_T* conn, int64_t wait_ms);
    // The pool thread's loop; returns only after Stop.
    void Poll();
    // One pass of that loop.
    void PollOnce();
    // Makes Poll return after its current pass.
    void Stop();
    // Hands every pooled connection back at once, marked closed, to free
    // descriptors. Arrivals not yet taken over stay.
    void Clean();
    // The "Client pool" table of the web interface.
    void show_connections(Filebuf* buffer);
    // Writes one byte to the wake-up pipe.
    void Wakeup();

    // Connections watched by the pool thread (arrivals excluded).
    size_t Size();
    // Connections in the keep-alive watch.
    size_t Watched() { return watch.Size(); }
    unsigned Waiting() { return watch.Waiting(); }
    // Figures for the performance log: connections watched before the last
    // poll, and connections closed because no thread could take them.
    uint64_t clients_in_pool() const { return reported_clients; }
    uint64_t threading_errors() const { return threading_error_count; }

  private:
    struct Entry {
        CONNECTION_T* conn;
        int64_t parked;  // monotonic milliseconds
    };

    // Hands a connection back, closing it when no thread takes it; returns
    // whether a thread took it. Called with no pool lock held.
    bool hand_back(CONNECTION_T* conn);

    // What one pass polls: the first `polled` pool entries (after the wake-up
    // pipe), for at most `wait_ms`, in the pool of `generation`.
    struct PollPlan {
        size_t polled = 0;
        uint64_t generation = 0;
        int64_t wait_ms = 0;
    };
    // A connection leaving the pool after a poll.
    struct Leaving {
        CONNECTION_T* conn;
        bool check_unread;  // input was waiting: is it data or the client's close?
    };

    // Under both locks: moves the arrivals into the pool and builds the poll
    // set; the poll waits until the first newly parked connection can expire
    // (bounded), or the minimum when nothing arrived.
    PollPlan build_pollset(int64_t now);
    // Empties the wake-up pipe after poll found it readable.
    void drain_wakeups();
    // Under the pool lock: removes the polled connections that became ready,
    // failed or expired (marking the latter two closed); none when Clean ran
    // during the poll.
    std::vector<Leaving> take_leaving(const PollPlan& plan);
    // With no lock held: hands each leaving connection back to a thread.
    void hand_back_leaving(const std::vector<Leaving>& leaving);

    HandBack handback;
    int wake_read = -1;
    int wake_write = -1;

    std::mutex pool_lock;
    std::vector<Entry> pool;
    // Counts Clean calls, so that a pass whose poll set Clean emptied knows
    // that its results no longer describe the pool.
    uint64_t pool_generation = 0;

    std::mutex arrivals_lock;
    std::vector<Entry> arrivals;
    // Wake-ups written since the pool thread last took the arrivals.
    unsigned wakeups_pending = 0;

    // Used by the pool thread only.
    std::vector<struct pollfd> pollset;

    KeepAliveWatch watch;

    std::atomic<bool> stopping{false};
    std::atomic<uint64_t> reported_clients{0};
    std::atomic<uint64_t> threading_error_count{0};
};

// Body of the client pool thread: runs Poll of the pool given, or of the
// daemon's pool when the argument is null.
void* clientpool_thread(void* pool);

// Frees descriptors when the file table is full: closes the idle
// connections of the daemon's client pool, then the common entries of its
// server pool. Each pool takes its own lock; neither is held while the
// other is taken. Start-up registers it with fd_failure_hook_set.
void pools_clean_idle();
