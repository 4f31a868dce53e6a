// The native log: one function, putlog(), for every diagnostic of the daemon,
// filtered by the level mask of -d, echoed to standard output in the
// foreground, kept in a ring of recent lines for the web interface, and
// rotated by size.
#pragma once

#include <pthread.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

// Categories (which subsystem speaks) and severities. A level is one category
// combined with optional severities; 0 is advice and always written.
inline constexpr int LOG_ADVICE = 0x0;
inline constexpr int LOG_REQUESTS = 0x1;
inline constexpr int LOG_NETWORK = 0x2;
inline constexpr int LOG_URLFILTER = 0x4;
inline constexpr int LOG_HEADER = 0x8;
inline constexpr int LOG_MIMEFILTER = 0x10;
inline constexpr int LOG_COOKIE = 0x20;
inline constexpr int LOG_REDIRECT = 0x40;
inline constexpr int LOG_TEMPLATE = 0x80;
inline constexpr int LOG_KEYWORD = 0x100;
inline constexpr int LOG_REWRITE = 0x200;
inline constexpr int LOG_LIMITS = 0x400;
inline constexpr int LOG_CACHE = 0x800;
inline constexpr int LOG_PREFETCH = 0x1000;
inline constexpr int LOG_ICP = 0x2000;
inline constexpr int LOG_FORWARD = 0x4000;
inline constexpr int LOG_SYNC = 0x8000;
inline constexpr int LOG_ANTIVIRUS = 0x10000;
inline constexpr int LOG_EXTERNAL = 0x20000;
inline constexpr int LOG_ICAP = 0x40000;
inline constexpr int LOG_DNSBL = 0x80000;
inline constexpr int LOG_URLBL = 0x100000;
inline constexpr int LOG_URLCOMMAND = 0x200000;
inline constexpr int LOG_MODULE = 0x400000;
inline constexpr int LOG_SECURITY = 0x800000;
inline constexpr int LOG_WARNING = 0x1000000;
inline constexpr int LOG_ERROR = 0x2000000;
inline constexpr int LOG_PROFILES = 0x4000000;
inline constexpr int LOG_DEBUG = 0x8000000;
inline constexpr int LOG_VERIFY = 0x10000000;

inline constexpr int LOG_LEVEL_DEFAULT = 0x7ffffff;

// One entry of the -d help: its bit and its name.
struct LogLevelName {
    int level;
    const char* name;
};
// Every level the -d help lists, in the order it lists them.
extern const LogLevelName log_level_names[];
extern const size_t log_level_names_count;

// Process-wide logging state, set by the command line before threads start.
extern int loglevel;
extern int daemonize;
extern char logfile[256];
extern int logfd;
extern uint64_t logsize;
extern std::mutex logfile_lock;
extern int LOG_SIZE_LIMIT;
extern int PROCESS_OLD_LOGS;

// Ring of recent log lines, newest first, shown by the web interface.
struct LOGBUFFER_NODE {
    LOGBUFFER_NODE* older;
    LOGBUFFER_NODE* newer;
    char* text;
};

struct LOGBUFFER {
    pthread_rwlock_t lock;
    int entries;
    int capacity;
    LOGBUFFER_NODE* newest;
    LOGBUFFER_NODE* oldest;
};

LOGBUFFER* logbuffer_new(int capacity);
void logbuffer_add(LOGBUFFER* buffer, const char* line);
void logbuffer_resize(LOGBUFFER* buffer, int capacity);
void logbuffer_clear(LOGBUFFER* buffer);
// The daemon's ring lives for the whole run; this is for short-lived rings.
void logbuffer_free(LOGBUFFER* buffer);

// True when a message of this level would be produced anywhere. Callers that
// must do work to build a debug message ask first; putlog asks itself before
// it formats anything.
inline bool log_debug_wanted(int level) {
    if (!(level & LOG_DEBUG)) return true;
    return (loglevel & LOG_DEBUG) && (level & (loglevel & ~LOG_DEBUG));
}

// The ID of the client the calling thread serves (0: none), shown on every
// line. Only the thread itself sets it.
uint32_t thread_get_clientid();
void log_clientid_set(uint32_t id);

void putlog(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Until log_writer_start(), putlog writes each line as it comes. From then
// on a writer thread, started with `spawn` (0 or more on success), writes the
// lines in batches, `gather` after the first line of a batch; log_flush()
// writes what is pending now. log_writer_stop() writes what is pending and
// goes back to writing each line as it comes: every path that ends the
// process calls it first. Start the writer only after the last fork of
// start-up.
void log_writer_start(int (*spawn)(void* (*)(void*), void*),
                      std::chrono::milliseconds gather = std::chrono::milliseconds(5));
void log_writer_stop();
void log_flush();

// Failed internal check: logs the ASSERTION lines and runs the orderly
// shutdown. `alloc_size` adds the failed-allocation line when not 0.
[[noreturn]] void assertion_failed(const char* module, int line, const char* function,
                                   size_t alloc_size = 0);

// Secrets never reach a log line. Header lines whose values carry
// credentials or session state are logged with the value replaced.
inline constexpr const char* LOG_MASKED = "[hidden]";
bool log_secret_header(std::string_view name);
// The value to log for a header line: the value itself, or for secret
// headers the authentication scheme (when there is one) and LOG_MASKED.
std::string log_header_value(std::string_view name, std::string_view value);

// Old-log policy shared by the native, access and extended logs. Called with
// the log's own lock held and the file already closed.
void log_retire(const char* path);
std::string time_stamped_rename(const char* path);
size_t add_to_ziplist(std::string name);
void zip_files(void*);
// USR1: closes the logs so that each reopens on its next line.
void logrotate();
