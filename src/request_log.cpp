#include "request_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <utility>

#include "compat.h"
#include "log.h"
#include "misc.h"
#include "settings.h"

int slogfd = -1;
uint64_t slogsize = 0;
std::mutex slogfile_lock;
int elogfd = -1;
uint64_t elogsize = 0;
std::mutex elogfile_lock;

namespace {
// At most one report a minute for each kind of trouble: a disk that fails
// every write must not flood the native log with one line per request.
constexpr int64_t kReportInterval = 60;

int64_t monotonic_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// True at most once per interval for one `last` stamp.
bool report_due(std::atomic<int64_t>& last) {
    const int64_t now = monotonic_seconds();
    int64_t seen = last.load();
    if (seen != 0 && now - seen < kReportInterval) return false;
    return last.compare_exchange_strong(seen, now == 0 ? 1 : now);
}

struct LogFile {
    const char* path;
    int& fd;
    uint64_t& size;
    std::mutex& lock;
    const char* legend;
    std::atomic<int64_t> open_reported{0};
    std::atomic<int64_t> write_reported{0};
};

LogFile access_log{slogfile, slogfd, slogsize, slogfile_lock, ACCESS_LOG_LEGEND};
LogFile extended_log{elogfile, elogfd, elogsize, elogfile_lock, EXTENDED_LOG_LEGEND};

LogFile& log_of(RequestLog which) {
    return which == RequestLog::access ? access_log : extended_log;
}

std::atomic<uint64_t> dropped{0};
std::atomic<int64_t> drop_reported{0};

struct Queue {
    std::mutex lock;
    std::condition_variable arrived;
    std::condition_variable idle;
    std::deque<std::pair<RequestLog, std::string>> lines;
    size_t bytes = 0;
    bool writing = false;
    bool running = false;
};
Queue queue;

// The writer gathers lines for up to this long after the first of a batch
// arrives, or until this much is waiting: one wake-up and one write a log
// per batch rather than per request.
constexpr auto kGatherWindow = std::chrono::milliseconds(10);
constexpr size_t kGatherBytes = 64 * 1024;

// With the log's lock held: flushes, closes and hands the file to the
// old-log policy. The next line opens a new file.
void retire_locked(LogFile& log) {
    fsync(log.fd);
    close(log.fd);
    log.fd = -1;
    log.size = 0;
    log_retire(log.path);
}

// Counts lines in a block of lines that each end with a newline.
uint64_t count_lines(std::string_view lines) {
    uint64_t n = 0;
    for (char c : lines)
        if (c == '\n') n++;
    return n;
}

// What went wrong while the lock was held, reported after it is released.
struct Trouble {
    int open_errno = 0;
    int write_errno = 0;
};

// With the log's lock held: writes a block of whole lines, opening the file
// first (a new or empty file gets the legend). A block that cannot be
// written is dropped and counted; the file stays where it is and is opened
// again for the next block.
void append_locked(LogFile& log, std::string_view block, Trouble& trouble) {
    if (block.empty()) return;
    if (log.fd == -1) {
        int fd = s_open64(log.path, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
        if (fd == -1) {
            trouble.open_errno = errno;
            dropped += count_lines(block);
            return;
        }
        struct stat st;
        log.size = fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
        log.fd = fd;
        if (log.size == 0) {
            const size_t n = strlen(log.legend);
            if (!write_all(fd, log.legend, n)) {
                trouble.write_errno = errno;
                dropped += count_lines(block);
                close(log.fd);
                log.fd = -1;
                return;
            }
            log.size = n;
        }
    }
    if (!write_all(log.fd, block.data(), block.size())) {
        trouble.write_errno = errno;
        dropped += count_lines(block);
        close(log.fd);
        log.fd = -1;
        log.size = 0;
        return;
    }
    log.size += block.size();
}

void report(LogFile& log, const Trouble& trouble) {
    if (trouble.open_errno != 0 && report_due(log.open_reported)) {
        if (&log == &access_log)
            putlog(LOG_ERROR, "[system: open64:%d:%s], in %s, unable to open logfile %s",
                   trouble.open_errno, strerror(trouble.open_errno), "Write", log.path);
        else
            putlog(LOG_ERROR, "[system: s_open64:%d:%s], in %s, unable to open file %s",
                   trouble.open_errno, strerror(trouble.open_errno), "apache_Write", log.path);
    }
    if (trouble.write_errno != 0 && report_due(log.write_reported))
        putlog(LOG_ERROR, "[system: write:%d:%s], in %s, unable to write to %s",
               trouble.write_errno, strerror(trouble.write_errno), "request_log_write", log.path);
}
}  // namespace

void request_log_write(RequestLog which, std::string_view lines) {
    LogFile& log = log_of(which);
    Trouble trouble;
    {
        std::lock_guard<std::mutex> guard(log.lock);
        if (log.path[0] == '\0') return;
        const uint64_t limit = LOG_SIZE_LIMIT > 0 ? static_cast<uint64_t>(LOG_SIZE_LIMIT) : 0;
        if (limit == 0) {
            append_locked(log, lines, trouble);
        } else {
            // The line that brings the file to the limit is its last one.
            size_t begin = 0;
            while (begin < lines.size()) {
                // A new file's size starts with its legend.
                uint64_t size = log.fd == -1 ? strlen(log.legend) : log.size;
                // At least one line, however small the limit.
                size_t end = begin;
                do {
                    size_t next = lines.find('\n', end);
                    next = next == std::string_view::npos ? lines.size() : next + 1;
                    size += next - end;
                    end = next;
                } while (end < lines.size() && size < limit);
                append_locked(log, lines.substr(begin, end - begin), trouble);
                if (log.fd != -1 && log.size >= limit) retire_locked(log);
                begin = end;
            }
        }
    }
    report(log, trouble);
}

bool request_log_queue(RequestLog which, std::string line) {
    std::unique_lock<std::mutex> guard(queue.lock);
    if (!queue.running) {
        guard.unlock();
        request_log_write(which, line);
        return true;
    }
    if (queue.bytes + line.size() > REQUEST_LOG_QUEUE_MAX) {
        guard.unlock();
        const uint64_t total = ++dropped;
        if (report_due(drop_reported))
            putlog(LOG_ERROR,
                   "request logs fall behind: line dropped, %llu lines dropped since start",
                   static_cast<unsigned long long>(total));
        return false;
    }
    // The writer is woken by the first line of a batch, and again when the
    // batch has grown enough to cut its gathering short.
    const bool first = queue.lines.empty();
    const bool full = queue.bytes < kGatherBytes && queue.bytes + line.size() >= kGatherBytes;
    queue.bytes += line.size();
    queue.lines.emplace_back(which, std::move(line));
    guard.unlock();
    if (first || full) queue.arrived.notify_one();
    return true;
}

void* request_log_thread(void*) {
    std::unique_lock<std::mutex> guard(queue.lock);
    queue.running = true;
    for (;;) {
        queue.arrived.wait(guard, [] { return !queue.lines.empty(); });
        queue.arrived.wait_for(guard, kGatherWindow, [] { return queue.bytes >= kGatherBytes; });
        std::deque<std::pair<RequestLog, std::string>> batch;
        batch.swap(queue.lines);
        queue.bytes = 0;
        queue.writing = true;
        guard.unlock();
        // One write a log for the whole batch, in the order the lines came.
        std::string access, extended;
        for (auto& [which, line] : batch) (which == RequestLog::access ? access : extended) += line;
        batch.clear();
        request_log_write(RequestLog::access, access);
        request_log_write(RequestLog::extended, extended);
        guard.lock();
        queue.writing = false;
        if (queue.lines.empty()) queue.idle.notify_all();
    }
    return nullptr;
}

bool request_log_drain(int timeout_ms) {
    std::unique_lock<std::mutex> guard(queue.lock);
    return queue.idle.wait_for(guard, std::chrono::milliseconds(timeout_ms),
                               [] { return queue.lines.empty() && !queue.writing; });
}

uint64_t request_log_dropped() {
    return dropped.load();
}

void request_logs_rotate() {
    for (LogFile* log : {&access_log, &extended_log}) {
        std::lock_guard<std::mutex> guard(log->lock);
        if (log->fd != -1) retire_locked(*log);
    }
}

std::string log_field(std::string_view value, std::string_view also) {
    if (value.empty()) return "-";
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(value.size());
    for (char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7f || also.find(ch) != std::string_view::npos) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
        } else {
            out += ch;
        }
    }
    return out;
}

std::string log_url(std::string_view url) {
    const size_t scheme = url.find("://");
    if (scheme == std::string_view::npos) return std::string(url);
    const size_t host = scheme + 3;
    size_t authority_end = url.find_first_of("/?#", host);
    if (authority_end == std::string_view::npos) authority_end = url.size();
    const size_t at = url.rfind('@', authority_end);
    if (at == std::string_view::npos || at < host) return std::string(url);
    const size_t colon = url.find(':', host);
    if (colon == std::string_view::npos || colon > at) return std::string(url);
    return std::string(url.substr(0, colon + 1)) + LOG_MASKED + std::string(url.substr(at));
}
