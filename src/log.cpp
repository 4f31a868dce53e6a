#include "log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <string_view>
#include <utility>
#include <strings.h>

#include "compat.h"
#include "connection.h"
#include "mem.h"
#include "misc.h"
#include "request_log.h"
#include "signals.h"

namespace {
constexpr const char* kModule = "src/log";
constexpr size_t kLineMax = 8192;

struct CategoryWord {
    int level;
    const char* word;
};

constexpr CategoryWord kCategoryWords[] = {
    {LOG_REQUESTS, "request: "},        {LOG_NETWORK, "network: "},
    {LOG_URLFILTER, "url filter: "},    {LOG_HEADER, "header: "},
    {LOG_MIMEFILTER, "mime filter: "},  {LOG_COOKIE, "cookie filter: "},
    {LOG_REDIRECT, "redirect: "},       {LOG_TEMPLATE, "template: "},
    {LOG_KEYWORD, "keyword filter: "},  {LOG_REWRITE, "rewriting: "},
    {LOG_LIMITS, "limits: "},           {LOG_CACHE, "cache: "},
    {LOG_PREFETCH, "prefetch: "},       {LOG_ICP, "ICP: "},
    {LOG_FORWARD, "forwarding: "},      {LOG_SYNC, "sync: "},
    {LOG_ANTIVIRUS, "antivirus: "},     {LOG_EXTERNAL, "external: "},
    {LOG_ICAP, "ICAP: "},               {LOG_DNSBL, "dnsbl: "},
    {LOG_URLBL, "URL blacklist: "},     {LOG_URLCOMMAND, "URL command: "},
    {LOG_MODULE, "module: "},           {LOG_SECURITY, "security: "},
    {LOG_PROFILES, "profiles: "},       {LOG_VERIFY, "verify: "},
};

const char* category_word(int rest) {
    if (rest == 0) return "advice: ";
    for (const auto& c : kCategoryWords)
        if (c.level == rest) return c.word;
    return "";
}

std::mutex ziplist_lock;
std::deque<std::string> ziplist;
thread_local uint32_t my_clientid = 0;

}  // namespace

uint32_t thread_get_clientid() {
    return my_clientid;
}

void log_clientid_set(uint32_t id) {
    my_clientid = id;
}

const LogLevelName log_level_names[] = {
    {LOG_REQUESTS, "requests"},
    {LOG_NETWORK, "network"},
    {LOG_URLFILTER, "url filtering"},
    {LOG_HEADER, "header filtering"},
    {LOG_MIMEFILTER, "mime filtering"},
    {LOG_COOKIE, "cookie filtering"},
    {LOG_REDIRECT, "redirections"},
    {LOG_TEMPLATE, "templates"},
    {LOG_KEYWORD, "keyword filtering"},
    {LOG_REWRITE, "rewriting"},
    {LOG_LIMITS, "limits"},
    {LOG_CACHE, "caching"},
    {LOG_PREFETCH, "prefetching"},
    {LOG_ICP, "ICP"},
    {LOG_FORWARD, "forwarding"},
    {LOG_SYNC, "config syncronization"},
    {LOG_ANTIVIRUS, "antivirus"},
    {LOG_EXTERNAL, "external parsers"},
    {LOG_ICAP, "ICAP"},
    {LOG_DNSBL, "DNS blacklist"},
    {LOG_URLBL, "URL blacklist"},
    {LOG_URLCOMMAND, "URL commands"},
    {LOG_MODULE, "modules"},
    {LOG_SECURITY, "security"},
    {LOG_WARNING, "warnings"},
    {LOG_ERROR, "errors"},
    {LOG_PROFILES, "profiles"},
    {LOG_DEBUG, "debug"},
};
const size_t log_level_names_count = sizeof(log_level_names) / sizeof(log_level_names[0]);

int loglevel = LOG_LEVEL_DEFAULT;
int daemonize = 1;
char logfile[256] = "";
int logfd = -1;
uint64_t logsize = 0;
std::mutex logfile_lock;
int LOG_SIZE_LIMIT = 52428800;
int PROCESS_OLD_LOGS = 0;

LOGBUFFER* logbuffer_new(int capacity) {
    auto* b = static_cast<LOGBUFFER*>(xmalloc(sizeof(LOGBUFFER)));
    if (b == nullptr) assertion_failed(kModule, __LINE__, __func__, sizeof(LOGBUFFER));
    pthread_rwlock_init(&b->lock, nullptr);
    b->capacity = capacity < 0 ? 0 : capacity;
    return b;
}

static void logbuffer_free_node(LOGBUFFER_NODE* node) {
    if (node->text == nullptr) assertion_failed(kModule, __LINE__, "logbuffer_free_node");
    free(node->text);
    free(node);
}

namespace {
// A node that a thread holds between its lines.
struct SpareNode {
    LOGBUFFER_NODE* node = nullptr;
    SpareNode() = default;
    SpareNode(const SpareNode&) = delete;
    SpareNode& operator=(const SpareNode&) = delete;
    ~SpareNode() {
        if (node != nullptr) {
            free(node->text);
            free(node);
        }
    }
};
}  // namespace

void logbuffer_add(LOGBUFFER* buffer, const char* line) {
    if (buffer == nullptr || line == nullptr) return;
    // Every thread logs through here. Each keeps one spare node: the line is
    // copied into it outside the lock, and the oldest line it displaces from
    // a full ring becomes its next spare, so a line takes the lock once and,
    // once the ring is full, allocates nothing.
    thread_local SpareNode spare;
    LOGBUFFER_NODE* node = std::exchange(spare.node, nullptr);
    if (node == nullptr) {
        node = static_cast<LOGBUFFER_NODE*>(malloc(sizeof(LOGBUFFER_NODE)));
        if (node == nullptr) assertion_failed(kModule, __LINE__, __func__, sizeof(LOGBUFFER_NODE));
        node->text = nullptr;
    }
    const size_t n = strlen(line);
    char* text = static_cast<char*>(realloc(node->text, n + 1));
    if (text == nullptr) {
        free(node->text);
        free(node);
        assertion_failed(kModule, __LINE__, __func__, n + 1);
    }
    memcpy(text, line, n + 1);
    node->text = text;
    node->newer = nullptr;

    LOGBUFFER_NODE* displaced = nullptr;
    pthread_rwlock_wrlock(&buffer->lock);
    if (buffer->capacity == 0) {
        pthread_rwlock_unlock(&buffer->lock);
        spare.node = node;
        return;
    }
    node->older = buffer->newest;
    if (buffer->newest) buffer->newest->newer = node;
    buffer->newest = node;
    if (buffer->oldest == nullptr) buffer->oldest = node;
    buffer->entries++;
    while (buffer->entries > buffer->capacity && buffer->oldest != nullptr) {
        LOGBUFFER_NODE* old = buffer->oldest;
        buffer->oldest = old->newer;
        if (buffer->oldest) {
            buffer->oldest->older = nullptr;
        } else {
            buffer->newest = nullptr;
        }
        buffer->entries--;
        // More than one only when the ring was shrunk meanwhile.
        if (displaced == nullptr) {
            displaced = old;
        } else {
            logbuffer_free_node(old);
        }
    }
    pthread_rwlock_unlock(&buffer->lock);
    if (displaced != nullptr && displaced->text == nullptr)
        assertion_failed(kModule, __LINE__, "logbuffer_add");
    spare.node = displaced;
}

void logbuffer_resize(LOGBUFFER* buffer, int capacity) {
    if (buffer == nullptr || capacity < 0) return;
    pthread_rwlock_wrlock(&buffer->lock);
    LOGBUFFER_NODE* keep = buffer->newest;
    for (int i = 1; keep != nullptr && i < capacity; i++) keep = keep->older;
    if (capacity == 0) keep = nullptr;
    if (buffer->entries <= capacity) {
        buffer->capacity = capacity;
    } else {
        LOGBUFFER_NODE* drop = keep ? keep->older : buffer->newest;
        if (keep) keep->older = nullptr;
        buffer->oldest = keep;
        if (keep == nullptr) buffer->newest = nullptr;
        while (drop) {
            LOGBUFFER_NODE* next = drop->older;
            logbuffer_free_node(drop);
            drop = next;
        }
        buffer->entries = capacity;
        buffer->capacity = capacity;
    }
    pthread_rwlock_unlock(&buffer->lock);
}

void logbuffer_clear(LOGBUFFER* buffer) {
    if (buffer == nullptr) return;
    pthread_rwlock_wrlock(&buffer->lock);
    LOGBUFFER_NODE* node = buffer->newest;
    while (node) {
        LOGBUFFER_NODE* next = node->older;
        logbuffer_free_node(node);
        node = next;
    }
    buffer->newest = buffer->oldest = nullptr;
    buffer->entries = 0;
    pthread_rwlock_unlock(&buffer->lock);
}

void logbuffer_free(LOGBUFFER* buffer) {
    if (buffer == nullptr) return;
    logbuffer_clear(buffer);
    pthread_rwlock_destroy(&buffer->lock);
    free(buffer);
}

namespace {
// Lines selected for the native log and the console wait in `pending` and
// are written in batches: by the writer thread a few milliseconds after the
// first line of a batch arrives, by the appending thread itself when the
// buffer is full or the line is urgent, and line by line (append, then
// write) while no writer runs. Every batch is taken out of `pending` and
// written under logfile_lock, so batches reach the file in the order their
// lines were appended.
//
// Lock order: logfile_lock before LogWriter::lock. Appenders take only
// LogWriter::lock, for a memcpy.
constexpr size_t kPendingMax = 1 << 20;

struct LogWriter {
    std::mutex lock;
    std::condition_variable arrived;
    std::string pending;    // guarded by lock
    bool running = false;   // guarded by lock: appenders leave lines to the writer
    bool stopping = false;  // guarded by lock
    bool alive = false;     // guarded by lock: the writer thread runs its loop
    bool id_known = false;  // guarded by lock
    pthread_t id{};         // guarded by lock
    std::condition_variable ended;
    std::chrono::milliseconds gather{0};
    std::string writing;  // guarded by logfile_lock: the batch being written
};

// Never destroyed: a thread may still log while the process exits.
LogWriter& log_writer() {
    static LogWriter* writer = [] {
        auto* w = new LogWriter;
        w->pending.reserve(kPendingMax + kLineMax);
        w->writing.reserve(kPendingMax + kLineMax);
        return w;
    }();
    return *writer;
}

// With logfile_lock held.
void log_retire_locked() {
    fsync(logfd);
    close(logfd);
    logfd = -1;
    logsize = 0;
    log_retire(logfile);
}

// With logfile_lock held: opens the native log file unless it is open.
bool log_open_locked() {
    if (logfd != -1) return true;
    // Not s_open64: its recovery frees pooled connections, which logs,
    // and this thread holds logfile_lock.
    int fd = open(logfile, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_LARGEFILE, 0640);
    if (fd == -1) return false;
    struct stat st;
    logsize = fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    logfd = fd;
    return true;
}

// The end of the run of whole lines from `begin` whose last line brings a
// file of `size` bytes to `limit`; the whole batch when it stays below.
size_t log_run_end(std::string_view batch, size_t begin, uint64_t size, uint64_t limit) {
    const uint64_t room = size < limit ? limit - size : 1;
    if (room > batch.size() - begin) return batch.size();
    const size_t nl = batch.find('\n', begin + static_cast<size_t>(room) - 1);
    return nl == std::string_view::npos ? batch.size() : nl + 1;
}

// With logfile_lock held: writes a batch of whole lines to the native log
// file. The line that brings the file to the size limit is its last: the
// file is then retired and the next line opens a new one. A failed write
// loses the line it was in and retires the file as a full one would be.
void log_write_file_locked(std::string_view batch) {
    const uint64_t limit = LOG_SIZE_LIMIT > 0 ? static_cast<uint64_t>(LOG_SIZE_LIMIT) : 0;
    size_t begin = 0;
    while (begin < batch.size()) {
        // Nowhere to report it: the lines are dropped, the next batch tries
        // again.
        if (!log_open_locked()) return;
        const size_t end = limit == 0 ? batch.size() : log_run_end(batch, begin, logsize, limit);
        size_t at = begin;
        while (at < end) {
            ssize_t w = write(logfd, batch.data() + at, end - at);
            if (w < 0 && errno == EINTR) continue;
            if (w < 1) break;
            logsize += static_cast<uint64_t>(w);
            at += static_cast<size_t>(w);
        }
        if (at < end) {
            log_retire_locked();
            const size_t nl = batch.find('\n', at);
            begin = nl == std::string_view::npos ? batch.size() : nl + 1;
            continue;
        }
        begin = end;
        if (limit > 0 && logsize >= limit) log_retire_locked();
    }
}

// With logfile_lock held: writes whatever is pending, to the console in the
// foreground and to the native log file when there is one.
void log_flush_locked() {
    LogWriter& w = log_writer();
    {
        std::lock_guard<std::mutex> guard(w.lock);
        if (w.pending.empty()) return;
        w.writing.swap(w.pending);
    }
    // A console that cannot be written to has nowhere to report it.
    if (daemonize == 0) (void)write_all(STDOUT_FILENO, w.writing.data(), w.writing.size());
    if (logfile[0] != '\0') log_write_file_locked(w.writing);
    w.writing.clear();
}

void* log_writer_main(void*) {
    LogWriter& w = log_writer();
    std::unique_lock<std::mutex> guard(w.lock);
    w.id = pthread_self();
    w.id_known = true;
    for (;;) {
        w.arrived.wait(guard, [&w] { return !w.pending.empty() || w.stopping; });
        if (w.stopping) {
            w.alive = false;
            w.id_known = false;
            w.ended.notify_all();
            return nullptr;
        }
        // Let the batch gather: appenders do not wake the writer again
        // until it has taken the batch.
        const auto deadline = std::chrono::steady_clock::now() + w.gather;
        w.arrived.wait_until(guard, deadline, [&w] { return w.stopping; });
        guard.unlock();
        {
            std::lock_guard<std::mutex> file_guard(logfile_lock);
            log_flush_locked();
        }
        guard.lock();
    }
}

// Adds one line (ending with its newline) to the pending lines. Without a
// writer, with the buffer full or for an urgent line, the calling thread
// writes them itself.
void log_append(const char* line, size_t len, bool urgent) {
    LogWriter& w = log_writer();
    bool write_now = false;
    bool wake = false;
    {
        std::lock_guard<std::mutex> guard(w.lock);
        wake = w.pending.empty();
        w.pending.append(line, len);
        write_now = !w.running || urgent || w.pending.size() >= kPendingMax;
    }
    if (write_now) {
        std::lock_guard<std::mutex> file_guard(logfile_lock);
        log_flush_locked();
    } else if (wake) {
        w.arrived.notify_one();
    }
}
}  // namespace

void log_writer_start(int (*spawn)(void* (*)(void*), void*), std::chrono::milliseconds gather) {
    LogWriter& w = log_writer();
    {
        std::lock_guard<std::mutex> guard(w.lock);
        if (w.running || w.alive) return;
        w.stopping = false;
        w.gather = gather;
        // Lines from now on wait for the writer, which takes them as soon as
        // it runs.
        w.alive = true;
        w.running = true;
    }
    if (spawn(log_writer_main, nullptr) >= 0) return;
    {
        std::lock_guard<std::mutex> guard(w.lock);
        w.alive = false;
        w.running = false;
    }
    log_flush();
    putlog(LOG_ERROR, "unable to start the log writer: lines are written one by one");
}

void log_writer_stop() {
    LogWriter& w = log_writer();
    {
        std::unique_lock<std::mutex> guard(w.lock);
        w.running = false;
        w.stopping = true;
        w.arrived.notify_all();
        // A fatal signal may stop the writer from its own thread.
        if (!w.id_known || !pthread_equal(w.id, pthread_self()))
            w.ended.wait(guard, [&w] { return !w.alive; });
    }
    log_flush();
}

void log_flush() {
    std::lock_guard<std::mutex> file_guard(logfile_lock);
    log_flush_locked();
}

void putlog(int level, const char* format, ...) {
    // Suppressed debug messages, the bulk of all calls, cost no formatting.
    if (!log_debug_wanted(level)) return;

    // 8191 characters of text, its newline and the terminator.
    char line[kLineMax + 1];
    // The stamp changes once a second: each thread formats it once per
    // second rather than once per line.
    thread_local time_t stamped = -1;
    thread_local char stamp[32];
    thread_local size_t stamp_length = 0;
    const time_t now = time(nullptr);
    if (now != stamped) {
        struct tm tm;
        localtime_r(&now, &tm);
        stamp_length = strftime(stamp, sizeof stamp, "%Y %m %d %H:%M:%S", &tm);
        stamped = now;
    }
    memcpy(line, stamp, stamp_length);
    size_t len = stamp_length;
    len +=
        static_cast<size_t>(snprintf(line + len, kLineMax - len, " [%u] ", thread_get_clientid()));

    int rest = level;
    auto append = [&](const char* word) {
        size_t n = strlen(word);
        if (len + n < kLineMax) {
            memcpy(line + len, word, n + 1);
            len += n;
        }
    };
    if (rest & LOG_DEBUG) {
        append("debug: ");
        rest &= ~LOG_DEBUG;
    }
    if (rest & LOG_ERROR) {
        append("error: ");
        rest &= ~LOG_ERROR;
    }
    if (rest & LOG_WARNING) {
        append("warn: ");
        rest &= ~LOG_WARNING;
    }
    append(category_word(rest));

    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(line + len, kLineMax - len, format, ap);
    va_end(ap);
    if (n > 0) len = std::min(len + static_cast<size_t>(n), kLineMax - 1);

    if (!(level & LOG_DEBUG) && global != nullptr) logbuffer_add(global->logbuffer, line);

    if (len == 0 || line[len - 1] != '\n') {
        line[len++] = '\n';
        line[len] = '\0';
    }

    const bool selected = level == 0 || (level & loglevel) != 0;
    if (!selected || (daemonize != 0 && logfile[0] == '\0')) return;
    // Advice lines are rare and mark start-up, shutdown and failed checks:
    // they, and everything before them, reach the file at once.
    log_append(line, len, level == 0);
}

void assertion_failed(const char* module, int line, const char* function, size_t alloc_size) {
    putlog(0, "System Unstable: Please Restart");
    putlog(0, "ASSERTION: %s:%d in function %s", module, line, function);
    if (alloc_size != 0)
        putlog(0, "Failed to allocate %u bytes of memory", static_cast<unsigned>(alloc_size));
    static const char kNotice[] = "\nSystem Unstable: Please Restart\n";
    (void)write_all(STDOUT_FILENO, kNotice, sizeof(kNotice) - 1);
    // A failed internal check is a failure: the process ends with status 1.
    qvane_shutdown(1);
}

bool log_secret_header(std::string_view name) {
    static constexpr std::string_view kSecret[] = {"authorization", "proxy-authorization", "cookie",
                                                   "set-cookie"};
    for (auto s : kSecret)
        if (name.size() == s.size() && strncasecmp(name.data(), s.data(), s.size()) == 0)
            return true;
    return false;
}

std::string log_header_value(std::string_view name, std::string_view value) {
    if (!log_secret_header(name)) return std::string(value);
    // Credentials keep their scheme word ("Basic", "NTLM") for diagnosis;
    // cookies keep nothing.
    const bool credentials =
        name.size() >= 13 && strncasecmp(name.data() + name.size() - 13, "authorization", 13) == 0;
    size_t sp = value.find(' ');
    if (credentials && sp != std::string_view::npos && sp > 0)
        return std::string(value.substr(0, sp)) + " " + LOG_MASKED;
    return LOG_MASKED;
}

std::string time_stamped_rename(const char* path) {
    const char* slash = path ? strrchr(path, '/') : nullptr;
    if (slash == nullptr) return {};
    std::string dir(path, static_cast<size_t>(slash - path));
    std::string name(slash + 1);
    if (name.size() > 254) name.resize(254);
    char stamp[32];
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    strftime(stamp, sizeof(stamp), "%Y%m%d%H%M%S", &tm);
    std::string target = dir + "/" + stamp + "-" + name;
    // Two rotations within one second would give one name; never overwrite
    // an older rotated file, nor the compressed copy it became.
    // Two threads may rotate one log at once (a size limit and USR1): the
    // rename itself refuses an existing name, so neither replaces the other.
    struct stat st;
    for (int i = 0; i < 1000; i++) {
        const std::string candidate = i == 0 ? target : target + "." + std::to_string(i);
        if (lstat((candidate + ".gz").c_str(), &st) == 0) continue;
        if (renameat2(AT_FDCWD, path, AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE) == 0)
            return candidate;
        if (errno == EEXIST) continue;
        if (errno != EINVAL && errno != ENOSYS) return {};
        // A file system without the flag: look, then rename.
        if (lstat(candidate.c_str(), &st) == 0) continue;
        if (rename(path, candidate.c_str()) != 0) return {};
        return candidate;
    }
    return {};
}

void log_retire(const char* path) {
    if (PROCESS_OLD_LOGS == 0) {
        unlink(path);
        return;
    }
    std::string moved = time_stamped_rename(path);
    if (moved.empty() && strchr(path, '/') == nullptr) {
        // A bare file name has no directory to rename within; keep the old
        // file beside it rather than lose it.
        moved = time_stamped_rename((std::string("./") + path).c_str());
    }
    if (moved.empty()) return;  // nothing moved: keep the file as it is
    unlink(path);
    if (PROCESS_OLD_LOGS == 1) add_to_ziplist(moved);
}

size_t add_to_ziplist(std::string name) {
    std::lock_guard<std::mutex> guard(ziplist_lock);
    ziplist.push_back(std::move(name));
    return ziplist.size();
}

void zip_files(void*) {
    std::string name;
    {
        std::lock_guard<std::mutex> guard(ziplist_lock);
        if (ziplist.empty()) return;
        name = ziplist.front();
    }
    if (name.size() > 254) name.resize(254);
    FILE* in = s_fopen(name.c_str(), "rb");
    if (in == nullptr) {
        printf("fopen failed to get infile[%s] pointer", name.c_str());
        // The file is gone or unreadable: drop it from the queue so that a
        // rotation draining the queue cannot loop on it.
        std::lock_guard<std::mutex> guard(ziplist_lock);
        if (!ziplist.empty() && ziplist.front() == name) ziplist.pop_front();
        return;
    }
    std::string gzname = name + ".gz";
    gzFile out = gzopen(gzname.c_str(), "wb");
    if (out == nullptr) {
        printf("fopen failed to get outfile[%s] pointer", gzname.c_str());
        fclose(in);
        std::lock_guard<std::mutex> guard(ziplist_lock);
        if (!ziplist.empty() && ziplist.front() == name) ziplist.pop_front();
        return;
    }
    putlog(LOG_DEBUG, "compressing: log file %s", name.c_str());
    char buf[256];
    size_t total = 0;
    bool ok = true;
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), in)) > 0) {
        if (gzwrite(out, buf, static_cast<unsigned>(n)) != static_cast<int>(n)) {
            ok = false;
            break;
        }
        total += n;
    }
    fclose(in);
    if (gzclose(out) != Z_OK) ok = false;
    putlog(LOG_DEBUG, "generated: compressed log file %s", gzname.c_str());
    // Only a complete compressed copy replaces the original.
    if (ok && total > 0) unlink(name.c_str());
    if (!ok) unlink(gzname.c_str());
    std::lock_guard<std::mutex> guard(ziplist_lock);
    if (!ziplist.empty() && ziplist.front() == name) ziplist.pop_front();
}

void logrotate() {
    {
        std::lock_guard<std::mutex> guard(logfile_lock);
        // Lines logged before the rotation belong in the old file.
        log_flush_locked();
        if (logfd != -1) log_retire_locked();
    }
    request_logs_rotate();
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(ziplist_lock);
            if (ziplist.empty()) break;
        }
        zip_files(nullptr);
    }
}
