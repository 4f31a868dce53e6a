// Small helpers shared by unit tests.
#pragma once

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "connection.h"
#include "log.h"

namespace test_util {

// The lines in the daemon's log ring, oldest first.
inline std::vector<std::string> log_lines() {
    std::vector<std::string> out;
    pthread_rwlock_rdlock(&global->logbuffer->lock);
    for (LOGBUFFER_NODE* n = global->logbuffer->oldest; n; n = n->newer) out.emplace_back(n->text);
    pthread_rwlock_unlock(&global->logbuffer->lock);
    return out;
}

// Whether some line in the log ring contains `text`.
inline bool logged(const std::string& text) {
    for (const std::string& line : log_lines())
        if (line.find(text) != std::string::npos) return true;
    return false;
}

// Reads what arrived on a socketpair end within a short time.
inline std::string drain(int fd) {
    std::string got;
    char buf[4096];
    for (;;) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 200) != 1) break;
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

}  // namespace test_util
