// The request logs' two line formats for a finished request's log entry.
#include <sys/time.h>

#include <cstdio>
#include <ctime>

#include "connection.h"
#include "request_log.h"
#include "settings.h"

namespace {
// Whole milliseconds between two times; the microsecond part may be negative, e.g. 10.900000 to
// 12.100000 gives 2000 + (100000 - 900000) / 1000 = 1200.
long elapsed_ms(const struct timeval& from, const struct timeval& to) {
    return (to.tv_sec - from.tv_sec) * 1000 + (to.tv_usec - from.tv_usec) / 1000;
}

// Inside a quoted field a quote would end it early.
std::string quoted(std::string_view value) {
    return log_field(value, "\"");
}

// The end of the request: set by the first line written for it.
const struct timeval& ended(struct timeval& end, const struct timeval& start) {
    // An end earlier than the start (such as an unset, zeroed one) is stamped with the current
    // time; later calls return that same stamp, so every line of one request shows the same
    // duration.
    if (end.tv_sec < start.tv_sec || (end.tv_sec == start.tv_sec && end.tv_usec < start.tv_usec))
        gettimeofday(&end, nullptr);
    return end;
}
}  // namespace

std::string LogEntry::apache_Build(const struct timeval& now) const {
    const auto seconds = static_cast<unsigned>(start.tv_sec);
    const int millis = static_cast<int>(start.tv_usec / 1000);
    char date[64] = "";
    time_t t = start.tv_sec;
    struct tm tm;
    // When localtime_r fails the date stays empty and the line carries an empty field there.
    if (localtime_r(&t, &tm) != nullptr) strftime(date, sizeof(date), "[%d/%b/%Y:%H:%M:%S]", &tm);
    char head[128];
    // Start time and client ID as one token: start 12.042000 with client 7 gives "12.042-7-,
    // milliseconds padded to three digits.
    snprintf(head, sizeof(head), "\"%u.%.3d-%u-", seconds, millis, clientid);
    const std::string address = quoted(interface);
    const std::string port = quoted(interface_port);
    std::string line = head;
    line += address + "-" + port + "\" " + std::to_string(elapsed_ms(start, now)) + " " +
            log_field(client) + " \"" + quoted(username) + "\" \"" + std::to_string(clientid) +
            "\" " + date + " \"" + quoted(method) + " " + quoted(log_url(url)) + "\" " +
            std::to_string(status) + " " + std::to_string(size) + " \"" + quoted(referer) +
            "\" \"" + quoted(user_agent) + "\" " + log_field(media_type) + " \"" + quoted(filter) +
            " " + quoted(reason) + "\" \"" + quoted(profiles) + "\" \"" + address + ":" + port +
            "\"";
    return line;
}

void LogEntry::Write() {
    Write(Line());
}

std::string LogEntry::Line() {
    // A status of 0 means nothing to log: the empty line is then dropped by Write(string).
    return status == 0 ? std::string() : Build(ended(end, start));
}

void LogEntry::Write(std::string line) {
    // With no access log file configured nothing is queued.
    if (line.empty() || slogfile[0] == '\0') return;
    line += '\n';
    request_log_queue(RequestLog::access, std::move(line));
}

void LogEntry::apache_Write() {
    if (status == 0) return;
    // Shares the end stamp with the access line, so both formats agree on the duration.
    const struct timeval& now = ended(end, start);
    if (elogfile[0] != '\0') request_log_queue(RequestLog::extended, apache_Build(now) + "\n");
}
