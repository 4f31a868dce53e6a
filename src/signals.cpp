#include "signals.h"

#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>

#include "cache.h"
#include "compat.h"
#include "log.h"
#include "main.h"
#include "network.h"
#include "performance_log.h"
#include "plexari.h"

namespace {
// Handlers only write the signal number here; the signal thread reads it and
// does the work, which takes locks and writes files and so must not run
// inside an asynchronous handler.
int signal_pipe[2] = {-1, -1};
std::atomic<bool> shutting_down{false};
// Seconds the orderly shutdown may take before the process ends regardless.
constexpr unsigned kShutdownGrace = 30;

void forward_signal(int sig) {
    int saved = errno;
    unsigned char b = static_cast<unsigned char>(sig);
    if (signal_pipe[1] >= 0) (void)!write(signal_pipe[1], &b, 1);
    errno = saved;
}

void fatal_signal(int sig) {
    // Lines still waiting to be written go before the backtrace. Only a
    // flush here: stopping the writer waits for its thread, and that wait
    // belongs after the shutdown's deadline has been set.
    log_flush();
    // The backtrace must come from the faulting context.
    qvane_trace();
    if (sig == SIGSEGV)
        putlog(0, "Received Signal for Segmentation violation");
    else
        putlog(LOG_ERROR, "Received Signal for IOT trap ");
    // A fatal signal is a failure: exit non-zero whatever the signal.
    qvane_shutdown(1);
}

void* signal_thread(void*) {
    for (;;) {
        unsigned char b;
        ssize_t n = read(signal_pipe[0], &b, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n != 1) return nullptr;
        switch (b) {
            case SIGHUP:
                putlog(0, "Received HUP Signal for cleaning cache and closing all FDs");
                net_listen_closeall();
                if (cache_section) cache_section->graceful_exit();
                plexari_save();
                fd_failure();
                break;
            case SIGTERM:
                putlog(0, "Received TERM Signal to EXIT");
                qvane_shutdown(0);
            case SIGUSR1:
                putlog(0, "Recieved Signal for Log Rotation");
                logrotate();
                performance_log_rotate();
                break;
            case SIGUSR2:
                putlog(0, "Received Test Signal for USR2");
                // Administrators reload the configuration file with it.
                config_reload();
                break;
            case SIGPIPE:
                putlog(LOG_ERROR, "Received Signal for Broken pipe");
                break;
            default:
                break;
        }
    }
}

void install(int sig, void (*handler)(int), int extra_flags) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART | extra_flags;
    sigaction(sig, &sa, nullptr);
}
}  // namespace

void qvane_trace() {
    void* frames[20];
    int n = backtrace(frames, 20);
    int fd = logfd >= 0 ? logfd : STDERR_FILENO;
    backtrace_symbols_fd(frames, n, fd);
}

void qvane_shutdown(int status) {
    // One thread runs the shutdown; any other that gets here waits for the
    // process to end.
    if (shutting_down.exchange(true)) {
        for (;;) pause();
    }
    // Whatever the steps below wait for (a lock held by the thread that
    // failed), the process ends.
    try {
        std::thread([status] {
            sleep(kShutdownGrace);
            _exit(status);
        }).detach();
    } catch (const std::system_error&) {
        alarm(kShutdownGrace);
    }
    // Nothing logged so far is lost; what the steps below log is written at
    // once.
    log_writer_stop();
    net_listen_closeall();
    // Before start-up has finished no cache has been in use: nothing to
    // write, and its section may be the one that failed, holding its lock.
    if (cache_section && startup_finished()) cache_section->graceful_exit();
    if (startup_finished()) plexari_save();
    pidfile_remove();
    fflush(stdout);
    // _exit: other threads are still running, and static destructors must
    // not pull their data away from under them.
    _exit(status);
}

void sigterm() {
    putlog(0, "Received Signal for Termination");
    qvane_shutdown(0);
}

void signal_setup() {
    if (signal_pipe[0] < 0) {
        if (pipe2(signal_pipe, O_CLOEXEC) != 0) {
            int e = errno;
            putlog(LOG_ERROR, "[system: pipe:%d:%s], in %s, unable to set up signal handling", e,
                   strerror(e), "signal_setup");
            return;
        }
        // A full pipe drops further signals of a burst instead of blocking
        // the handler.
        fcntl(signal_pipe[1], F_SETFL, O_NONBLOCK);
    }
    for (int sig : {SIGHUP, SIGTERM, SIGUSR1, SIGUSR2, SIGPIPE}) install(sig, forward_signal, 0);
    // Reset to the default action first, so that a fault inside the handler
    // ends the process instead of looping.
    install(SIGSEGV, fatal_signal, SA_RESETHAND);
    install(SIGABRT, fatal_signal, SA_RESETHAND);
    if (thread_create_internal(signal_thread, nullptr) < 0)
        putlog(LOG_ERROR, "unable to start the signal thread");
}
