#include "main.h"

#include <grp.h>
#include <malloc.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tinyxml.h>
#include <unistd.h>
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "access.h"
#include "cache.h"
#include "clamav.h"
#include "clientpool.h"
#include "compat.h"
#include "connection.h"
#include "cookies.h"
#include "dnsbl.h"
#include "plexari.h"
#include "external.h"
#include "forward.h"
#include "filter.h"
#include "general.h"
#include "generic_section.h"
#include "header_section.h"
#include "kerberos.h"
#include "keyword.h"
#include "ldap_profile.h"
#include "limits_section.h"
#include "log.h"
#include "mem.h"
#include "mime.h"
#include "module.h"
#include "network.h"
#include "password_cache.h"
#include "performance_log.h"
#include "prefetch.h"
#include "profiles.h"
#include "proto_ftp.h"
#include "protocol.h"
#include "redirect.h"
#include "request_log.h"
#include "section.h"
#include "serverpool.h"
#include "signals.h"
#include "socket.h"
#include "stats.h"
#include "sync.h"
#include "templates.h"
#include "timers.h"
#include "urlbl.h"
#include "xml.h"

#ifndef QV_VERSION
#define QV_VERSION "0.0.0"
#endif

namespace {
constexpr const char* kModule = "src/main";
constexpr const char* kVersion = "quillvane " QV_VERSION;
}  // namespace

unsigned clientid = 1;

TiXmlDocument sectionxml;

thread_repo_t threads[THREAD_SLOTS];
pthread_mutex_t threadlistlock = PTHREAD_MUTEX_INITIALIZER;

// ---------------------------------------------------------------------------
// Start-up reporting. In the background the first parent waits on a pipe
// until the daemon is up ("OK") or start-up failed (the error text), so that
// whoever started it learns the outcome from the exit status.
namespace {
int startup_pipe = -1;
bool pidfile_written = false;

void startup_report(const std::string& text) {
    if (startup_pipe < 0) return;
    const char* p = text.data();
    size_t n = text.size();
    while (n > 0) {
        ssize_t w = write(startup_pipe, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        p += w;
        n -= static_cast<size_t>(w);
    }
}

// Lines for whoever started the daemon (never for a log). In the
// background they travel through the start-up pipe, each marked so that the
// first parent tells them from the outcome.
constexpr const char* kNoticeMark = "NOTE ";

void startup_notice(const std::string& line) {
    if (startup_pipe < 0) {
        fputs(line.c_str(), stdout);
        fputc('\n', stdout);
        fflush(stdout);
        return;
    }
    startup_report(kNoticeMark + line + "\n");
}

[[noreturn]] void startup_failed(const char* format, ...) __attribute__((format(printf, 1, 2)));
void startup_failed(const char* format, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof(text), format, ap);
    va_end(ap);
    fputs(text, stderr);
    startup_report(text);
    pidfile_remove();
    exit(1);
}

// A configuration mistake found at start-up: logged, told to whoever started
// the daemon (naming the file it is in), and a failed start.
[[noreturn]] void config_error_report(const char* file, const std::string& what) {
    putlog(LOG_ERROR, "configuration error in %s: %s", file, what.c_str());
    startup_failed("quillvane: configuration error in %s: %s\n", file, what.c_str());
}

template <size_t N>
void copy_setting(char (&dst)[N], const char* src) {
    snprintf(dst, N, "%s", src ? src : "");
}

// Relative paths are made absolute before the daemon changes its directory to
// "/", so that -c, -s and the log options mean what they meant at the shell.
template <size_t N>
void absolutise(char (&path)[N]) {
    if (path[0] == '\0' || path[0] == '/') return;
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof(cwd)) == nullptr) return;
    std::string full = std::string(cwd) + "/" + path;
    if (full.size() < N) copy_setting(path, full.c_str());
}

void usage_exit(char** argv) {
    show_help(argv);
    exit(1);
}
}  // namespace

void show_help(char** argv) {
    FILE* o = stderr;
    fprintf(o, "quillvane - filtering and caching web proxy\n");
    fprintf(o, "%s\n", kVersion);
    fprintf(o, "\nUsage: %s [options]\n\n", argv && argv[0] ? argv[0] : "quillvane");
    fprintf(o, " -c <file>            : location of config file (required)\n");
    fprintf(o, " -s <file>            : location of section file (required)\n");
    fprintf(o, " -l <file>            : file to log activity to (native log)\n");
    fprintf(o, " -a <file>            : alternate format log file (access log)\n");
    fprintf(o, " -e <file>            : alternate format log file (extended log)\n");
    fprintf(o, " -H <hostname>        : proxy's hostname (overrides configuration file)\n");
    fprintf(o, " -L <ip:port>         : specify address and port to listen on\n");
    fprintf(o, " -M <host:port>       : master host and port to syncronize configuration from\n");
    fprintf(o,
            " -S <sections>        : comma separated list of sections to syncronize from master "
            "(default: all sections)\n");
    fprintf(o,
            " -E <sections>        : comma separated list of sections to not syncronize from "
            "master (default: none)\n");
    fprintf(o, " -I <seconds>         : time interval between syncronization attempts to master\n");
    fprintf(o, " -m <dir>             : module directory\n");
    fprintf(o, " -p <file>            : PID file\n");
    fprintf(o, " -u <username>        : run as alternate user\n");
    fprintf(o, " -g <groupname>       : run in alternate group\n");
    fprintf(o, " -x <pam>             : set the file containing PAM directives (default: %s) \n",
            pamfile);
    fprintf(o,
            " -P <size:age>        : set the maximum size and age of the password_cache "
            "(default: %d:%d)\n",
            8111, 600);
    fprintf(o,
            " -t <max_threads>     : specify the maximum number of allowed concurrent threads "
            "(less than: %d)\n",
            THREAD_SLOTS);
    fprintf(o,
            " -z <stack_size>      : specify the base value for thread stacksize (Default of 20, "
            "sets the stack size to %d) \n",
            1048576);
    fprintf(o,
            " -T <thread_timeout>  : specify the time in seconds for a thread to wait for another "
            "connection (default: %d)\n",
            THREAD_TIMEOUT);
    fprintf(o,
            " -C <socket_timeout>  : specify the minimum time in seconds for a Client socket to be "
            "presumed available (default: %d)\n",
            CLIENT_POOL_TIMEOUT);
    fprintf(o,
            " -b <SND_BUF:RCV_BUF> : specify the TCP Send and Receive Buffer sizes (default: "
            "%d:%d)\n",
            SND_BUF, RCV_BUF);
    fprintf(o,
            " -k <keepidle_time:keepalive_intvl:keepalive_count>  : specify the TCP Keepalive "
            "parameters (default: %d:%d:%d)\n",
            TCP_KEEPIDLE_TIME, TCP_KEEPINTVL_TIME, TCP_KEEPCNT_COUNTS);
    fprintf(o, " -o <overload_factor> : overload factor (default: %d)\n", 1);
    fprintf(o, " -J <log_size_limit>  : log file size limit in bytes (default: 52428800)\n");
    fprintf(o,
            " -j <process_old_logs>: specify action to take when log file size exceeds "
            "log_size_limit (default: 0)\n");
    fprintf(o,
            " Add any of the following to specify action to take when log file size exceeds "
            "log_size_limit:\n");
    fprintf(o, " 0 = Delete old log files\n");
    fprintf(o, " 1 = Compress old log files using gzip\n");
    fprintf(o, " 2 = Do nothing, leave old log files, as they are\n");
    fprintf(o, " -f                   : don't daemonize (log written to stdout)\n");
    fprintf(o, " -h                   : show this help, message and exit \n");
    fprintf(o, " -v                   : show quillvane version, and exit \n");
    fprintf(o, " -d <level>           : set log level (default: %d)\n\n", loglevel);
    fprintf(o, " Add any of the following to specify logging detail:\n");
    for (size_t i = 0; i < log_level_names_count; i++)
        fprintf(o, " %9d = %s\n", log_level_names[i].level, log_level_names[i].name);
    fprintf(o,
            "\n --check-config       : check the section file and configuration, list every "
            "error and exit (status 0 when there is none)\n");
}

// ---------------------------------------------------------------------------
// Command line.
namespace {
// Splits at the first ':'; false when there is none.
bool split_colon(const char* arg, std::string& left, std::string& right) {
    const char* c = strchr(arg, ':');
    if (c == nullptr) return false;
    left.assign(arg, static_cast<size_t>(c - arg));
    right.assign(c + 1);
    return true;
}

// Largest socket buffer size accepted by -b: far above what the kernel grants,
// small enough that the block size derived from it stays a sane allocation.
constexpr long kMaxSocketBuffer = 64L * 1024 * 1024;

// -L ip:port or [ipv6]:port: the address and port to listen on.
void option_listen(const char* value, char** argv) {
    std::string left, right;
    if (value[0] == '[') {
        const char* close = strchr(value, ']');
        if (close == nullptr || close[1] != ':') usage_exit(argv);
        left.assign(value + 1, static_cast<size_t>(close - value - 1));
        right.assign(close + 2);
        if (left.empty() || left.size() >= sizeof(listenip)) usage_exit(argv);
    } else if (!split_colon(value, left, right) || left.size() > 15) {
        usage_exit(argv);
    }
    copy_setting(listenip, left.c_str());
    listenport = atoi(right.c_str());
}

// -M host:port: the master to synchronise from; makes this daemon a slave.
void option_master(const char* value, char** argv) {
    std::string left, right;
    if (!split_colon(value, left, right)) return;
    if (left.size() > 255) usage_exit(argv);
    copy_setting(masterhost, left.c_str());
    masterport = atoi(right.c_str());
    slave = 1;
}

// -m dir: the module directory, always ending in '/'.
void option_module_dir(const char* value, char**) {
    std::string dir(value);
    if (dir.empty() || dir.back() != '/') dir += '/';
    copy_setting(moduledir, dir.c_str());
}

// -P size:age: the password cache's bounds; 0:0 turns caching off.
void option_password_cache(const char* value, char** argv) {
    std::string left, right;
    if (!split_colon(value, left, right)) usage_exit(argv);
    int size = atoi(left.c_str());
    int age = atoi(right.c_str());
    if (size > 0 || age > 0) {
        // A cache of no slots, or of entries that never live, cannot work:
        // refuse it rather than start broken.
        if (size <= 0 || age <= 0) usage_exit(argv);
        password_cachesize = size;
        password_cachexpire = age;
        authflag = 0;
    } else if (size == 0 && age == 0) {
        authflag = 1;
    }
}

// -t n: the number of thread slots in use.
void option_threads(const char* value, char** argv) {
    int n = atoi(value);
    // Slot 0 is the main thread: fewer than two slots leave no room for any
    // other thread.
    if (n < 2) usage_exit(argv);
    if (n <= THREAD_SLOTS) MAXTHREADS = n;
}

// -z n: request threads get stacks of 2^n bytes.
void option_stack(const char* value, char** argv) {
    int n = atoi(value);
    // 2^31 overflows the 32-bit size it is computed in.
    if (n >= 31) usage_exit(argv);
    int32_t size = 1;
    for (int k = 0; k < n; k++) size *= 2;
    opt_stack = max_opt_stack = size;
}

// -b snd:rcv: socket buffer sizes; a large one also sets the block size.
void option_socket_buffers(const char* value, char** argv) {
    std::string s(value), snd, rcv;
    if (!split_colon(s.c_str(), snd, rcv)) snd = s;
    long sv = snd.empty() ? SND_BUF : atol(snd.c_str());
    long rv = rcv.empty() ? RCV_BUF : atol(rcv.c_str());
    if (sv > kMaxSocketBuffer || rv > kMaxSocketBuffer) usage_exit(argv);
    SND_BUF = static_cast<int>(sv);
    RCV_BUF = static_cast<int>(rv);
    // Zero or negative sizes leave the kernel's value and say nothing about
    // the block size.
    if (SND_BUF > 8192 || RCV_BUF > 8192) BLOCKSIZE = std::max(SND_BUF, RCV_BUF);
}

// -k idle:interval:count: TCP keep-alive parameters; empty parts keep theirs.
void option_keepalive(const char* value, char**) {
    std::string s(value);
    int* targets[3] = {&TCP_KEEPIDLE_TIME, &TCP_KEEPINTVL_TIME, &TCP_KEEPCNT_COUNTS};
    size_t start = 0;
    for (int k = 0; k < 3 && start <= s.size(); k++) {
        size_t colon = s.find(':', start);
        std::string part =
            s.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        if (!part.empty()) *targets[k] = atoi(part.c_str());
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
}

// One command-line option: its letter, whether it takes an argument, and how
// it is applied (value is null for an option without one).
struct Option {
    char letter;
    bool takes_argument;
    void (*apply)(const char* value, char** argv);
};

const Option kOptions[] = {
    {'c', true, [](const char* v, char**) { copy_setting(configfile, v); }},
    {'s', true, [](const char* v, char**) { copy_setting(sectionfile, v); }},
    {'l', true, [](const char* v, char**) { copy_setting(logfile, v); }},
    {'a', true, [](const char* v, char**) { copy_setting(slogfile, v); }},
    {'e', true, [](const char* v, char**) { copy_setting(elogfile, v); }},
    {'r', true, [](const char* v, char**) { copy_setting(plogfile, v); }},
    {'p', true, [](const char* v, char**) { copy_setting(pidfile, v); }},
    {'H', true, [](const char* v, char**) { copy_setting(proxyhost, v); }},
    {'L', true, option_listen},
    {'M', true, option_master},
    {'S', true, [](const char* v, char**) { copy_setting(syncsections, v); }},
    {'E', true, [](const char* v, char**) { copy_setting(nosyncsections, v); }},
    {'I', true, [](const char* v, char**) { syncinterval = atoi(v); }},
    {'m', true, option_module_dir},
    {'u', true, [](const char* v, char**) { copy_setting(username, v); }},
    {'g', true, [](const char* v, char**) { copy_setting(group, v); }},
    {'x', true, [](const char* v, char**) { copy_setting(pamfile, v); }},
    {'P', true, option_password_cache},
    {'t', true, option_threads},
    {'z', true, option_stack},
    {'T', true, [](const char* v, char**) { THREAD_TIMEOUT = atoi(v); }},
    {'C', true, [](const char* v, char**) { CLIENT_POOL_TIMEOUT = atoi(v); }},
    {'b', true, option_socket_buffers},
    {'k', true, option_keepalive},
    {'o', true, [](const char* v, char**) { overload_factor = atoi(v); }},
    {'J', true, [](const char* v, char**) { LOG_SIZE_LIMIT = atoi(v); }},
    {'j', true, [](const char* v, char**) { PROCESS_OLD_LOGS = atoi(v); }},
    {'d', true, [](const char* v, char**) { loglevel = atoi(v); }},
    {'K', true, [](const char* v, char**) { copy_setting(krbSrvPrinc, v); }},
    {'f', false, [](const char*, char**) { daemonize = 0; }},
    {'v', false,
     [](const char*, char**) {
         printf("%s\n", kVersion);
         exit(0);
     }},
    {'h', false,
     [](const char*, char** argv) {
         show_help(argv);
         exit(0);
     }},
};

const Option* find_option(char letter) {
    for (const Option& option : kOptions)
        if (option.letter == letter) return &option;
    return nullptr;
}

// Applies the options in command-line order. Words that are not options and
// unknown letters are ignored, and so is an option missing its argument.
void parse_options(int argc, char** argv) {
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        if (a[0] != '-' || a[1] == '\0') continue;
        const Option* option = find_option(a[1]);
        if (option == nullptr) continue;
        const char* value = nullptr;
        if (option->takes_argument) {
            if (a[2] != '\0')
                value = a + 2;
            else if (i + 1 < argc)
                value = argv[++i];
            else
                continue;
        }
        option->apply(value, argv);
    }
}
}  // namespace

// ---------------------------------------------------------------------------
// Identity and PID file.
int pid_check(const char* path) {
    if (FILE* f = fopen(path, "re")) {
        long pid = 0;
        int got = fscanf(f, "%ld", &pid);
        fclose(f);
        // Signal 0 checks that the process exists without disturbing it. A
        // PID of 0 or below would address process groups: never signal one.
        if (got == 1 && pid > 0 && pid <= INT_MAX &&
            (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM))
            return static_cast<int>(pid);
    }
    unlink(path);
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return 1;
    char text[32];
    int n = snprintf(text, sizeof(text), "%u\n", static_cast<unsigned>(getpid()));
    bool ok = write(fd, text, static_cast<size_t>(n)) == n;
    if (close(fd) != 0) ok = false;
    if (!ok) {
        unlink(path);
        return 1;
    }
    pidfile_written = true;
    return 0;
}

bool startup_finished() {
    return !config_startup;
}

void pidfile_remove() {
    if (!pidfile_written || pidfile[0] == '\0') return;
    if (unlink(pidfile) == 0 || errno == ENOENT) return;
    // A daemon that dropped its privileges cannot remove a file from a
    // root-owned directory such as /run; it owns the file itself, so it
    // empties it, and the next start reads it as stale.
    int fd = open(pidfile, O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd >= 0) close(fd);
}

namespace {
// A daemon that changes identity keeps no supplementary group of the user
// that started it.
void drop_supplementary_groups(gid_t gid) {
    if (geteuid() != 0) return;
    if (setgroups(0, nullptr) != 0) {
        gid_t one = gid;
        if (setgroups(1, &one) != 0) startup_failed("setgroups: %s\n", strerror(errno));
    }
}
}  // namespace

void fix_gid() {
    if (group[0] == '\0') {
        gid_t gid = getgid();
        if (struct group* gr = getgrgid(gid))
            copy_setting(group, gr->gr_name);
        else
            snprintf(group, sizeof(group), "%u", static_cast<unsigned>(gid));
        return;
    }
    struct group* gr = getgrnam(group);
    if (gr == nullptr) startup_failed("getgrnam: unknown group\n");
    drop_supplementary_groups(gr->gr_gid);
    if (setgid(gr->gr_gid) != 0) startup_failed("setgid: %s\n", strerror(errno));
}

void fix_uid() {
    if (username[0] == '\0') {
        uid_t uid = getuid();
        if (struct passwd* pw = getpwuid(uid))
            copy_setting(username, pw->pw_name);
        else
            snprintf(username, sizeof(username), "%u", static_cast<unsigned>(uid));
        return;
    }
    struct passwd* pw = getpwnam(username);
    if (pw == nullptr) startup_failed("getpwnam: unknown user\n");
    // The user's own supplementary groups and no others, as login gives
    // them: an administrator grants the daemon a group (such as "shadow",
    // which PAM's pam_unix needs to check local passwords) through the user.
    if (geteuid() == 0 && initgroups(pw->pw_name, getgid()) != 0)
        drop_supplementary_groups(getgid());
    if (setuid(pw->pw_uid) != 0) startup_failed("setuid: %s\n", strerror(errno));
}

// ---------------------------------------------------------------------------
// Building the daemon.
namespace {
void log_resource_limits() {
    static const int kLimits[] = {RLIMIT_AS,    RLIMIT_CORE,    RLIMIT_CPU,    RLIMIT_DATA,
                                  RLIMIT_FSIZE, RLIMIT_MEMLOCK, RLIMIT_NOFILE, RLIMIT_NPROC,
                                  RLIMIT_RSS,   RLIMIT_STACK};
    for (int r : kLimits) {
        struct rlimit rl;
        if (getrlimit(r, &rl) != 0) {
            int e = errno;
            putlog(LOG_ERROR, "[system: getrlimit:%d:%s], in %s, unable to get resource limit", e,
                   strerror(e), "config");
        }
    }
}

// The first start: a web interface that grants access without a login gets
// one, saved with the configuration (the password only as its hash) and
// shown once to whoever started the daemon. A slave's configuration belongs
// to its master.
void first_start_login() {
    if (configfile[0] == '\0' || slave || access_section == nullptr) return;
    std::vector<AccessSection::Login> logins = access_section->first_start();
    if (logins.empty()) return;
    int parts = 0;
    for (const std::string& piece : StringList(configfile, ':'))
        if (!piece.empty()) parts++;
    // A configuration read from a URL cannot be written back: the login then
    // holds for this run only.
    if (parts >= 2 || !config_save(configfile))
        putlog(LOG_ERROR | LOG_SECURITY,
               "the generated web interface login could not be saved to %s", configfile);
    for (AccessSection::Login& login : logins) {
        std::string line = "web interface login created: user " + login.user;
        line +=
            login.password.empty() ? " (password as configured)" : ", password " + login.password;
        startup_notice(line);
        OPENSSL_cleanse(line.data(), line.size());
        OPENSSL_cleanse(login.password.data(), login.password.size());
    }
}

// Seconds the host's local time is ahead of GMT; 0 on a host that runs on
// GMT. Taken from the C library's own zone data, daylight saving included.
unsigned compute_gmtoffset() {
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    return static_cast<unsigned>(local.tm_gmtoff);
}
}  // namespace

namespace {
// Gives the memory that a burst of clients left free back to the system once
// no thread holds a client: the allocator otherwise keeps every arena at its
// peak. Not while clients are served, as trimming locks each arena in turn.
void memory_return(void*) {
    bool serving = false;
    pthread_mutex_lock(&threadlistlock);
    for (const thread_repo_t& t : threads)
        if (t.state == THREAD_SERVING) {
            serving = true;
            break;
        }
    pthread_mutex_unlock(&threadlistlock);
    if (!serving) malloc_trim(0);
}
}  // namespace

void config_timers(TIMERS* timers) {
    timers_add(timers, 30, 1, memory_return, nullptr);
    timers_add(timers, 1, 1, limits_reset, nullptr);
    timers_add(timers, 60, 1, dnscache_clean, nullptr);
    timers_add(timers, password_cachexpire, 1, password_cache_clean, nullptr);
    // Cleaning also runs without new objects arriving, so that stores and
    // memory shrink back and discarded objects go.
    timers_add(timers, 30, 1, cache_timer, nullptr);
    // With -j 1 rotated logs wait in the compression queue: one a minute.
    if (PROCESS_OLD_LOGS == 1) timers_add(timers, 60, 1, zip_files, nullptr);
    if (slave) timers_add(timers, std::max(syncinterval, 1), 1, config_sync, nullptr);
}

namespace {
// Steps 1-4: the shared record, the log buffer, the GMT offset and the TLS
// library.
void config_runtime() {
    // 1. The shared record.
    global = new GLOBAL;

    // 2. Recent log lines for the web interface, and the performance log's
    // counters, before any section: its elapsed time counts from here.
    global->logbuffer = logbuffer_new(1000);
    performance_log = new PerformanceLog;
    performance_thread_report = thread_report;

    // 3. Offset of local time from GMT.
    gmtoffset = compute_gmtoffset();

    // 4. TLS library. OpenSSL seeds itself from the system; the extra bytes
    // only add to its pool.
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    unsigned char seed[1024];
    for (auto& b : seed) b = static_cast<unsigned char>(rand() % 255);
    RAND_seed(seed, sizeof(seed));
}

// Steps 5-7: caches, pools and the timer list exist; resource limits are
// checked.
void config_pools() {
    // 5. Site categorisation feed file.
    create_feedlog();
    // 6. Caches and pools: the DNS cache, the password and directory caches
    //    (created here as they are built), both connection pools and the
    //    timer list.
    dnscache_init();
    global->password_cache = password_cache_create(password_cachesize);
    global->serverpool = new ServerPool;
    global->clientpool = new ClientPool;
    fd_failure_hook_set(pools_clean_idle);
    global->timers = timers_init();
    globalstats_init();

    // 7. Resource limits.
    log_resource_limits();
}

void sections_create();

// Steps 8-9: the section file is read and every section object exists; a
// broken section file is a failed start.
void config_sections() {
    // 8. The section file.
    if (!sectionxml.LoadFile(sectionfile)) {
        const char* why = sectionxml.ErrorDesc() ? sectionxml.ErrorDesc() : "";
        putlog(LOG_ERROR, "Error when parsing section.xml: %s", why);
        putlog(LOG_WARNING, "Please correct errors in section.xml: %s", why);
        startup_failed("Error when parsing section.xml: %s\n", why);
    }

    // 9. Performance log, then the section objects in their fixed order
    //    (their constructors register processing functions in that order):
    //    access, URL filter, prefetch, cache, general, DNS blacklist,
    //    network, header, template, cookie, LDAP, plexari, external
    //    parsers, FTP, profiles, MIME, redirect, keyword, forward, limit,
    //    antivirus, URL blacklist. Each joins here as it is built.
    try {
        sections_create();
    } catch (const SchemaError& e) {
        config_error_report(sectionfile, e.what());
    }
}

// Every section object, in the order above; SchemaError when the section file
// does not describe one of them.
void sections_create() {
    access_section = new AccessSection;
    filter_section = new FilterSection;
    prefetch_section = new PrefetchSection;
    cache_section = new CacheSection;
    general_section = new GeneralSection;
    dnsbl_section = new DnsblSection;
    network_section = new NetworkSection;
    header_section = new HeaderSection;
    template_section = new TemplateSection;
    cookie_section = new CookieSection;
    ldap_section = new LdapSection;
    plexari_section = new PLEXARI_Section;
    external_section = new ExternalSection;
    ftp_section = new FtpSection;
    profile_section = new ProfileSection;
    mime_section = new MimeSection;
    redirect_section = new RedirectSection;
    keyword_section = new KeywordSection;
    forward_section = new ForwardSection;
    limit_section = new LimitSection;
    clamav_section = new ClamAVSection;
    urlbl_section = new URLBLSection;
}

// Steps 10-13: modules, signals and the network are set up, the configuration
// file is loaded (fatal on failure) and the configure hook has run.
void config_load_settings() {
    // 10. Modules, statistics, signals, network.
    try {
        modules_load();
    } catch (const SchemaError& e) {
        config_error_report(moduledir, e.what());
    }
    signal_setup();
    net_init();
    // 11. Kerberos acceptor credentials.
    if (setup_gss_service_name() != 0)
        putlog(LOG_ERROR | LOG_SECURITY, "GSS_API: Acquire Credentials failed");
    // 12. The configuration file (a failure here is fatal), then one
    //     synchronisation on a slave.
    if (configfile[0]) {
        try {
            if (!config_load(3, configfile))
                config_error_report(configfile, "the configuration could not be loaded");
        } catch (const ConfigFileError& e) {
            config_error_report(configfile, e.what());
        }
    }
    first_start_login();
    if (slave) {
        sync_credentials_take();
        try {
            config_sync(nullptr);
        } catch (const ConfigFileError& e) {
            config_error_report(masterhost, e.what());
        }
    }
    // 13. Hook 0 (configure).
    hooks.Execute(HOOK_CONFIGURE, nullptr, nullptr);
}

// Steps 14-15: the proxy's name is logged and at least one listener is up;
// otherwise start-up fails.
void config_listeners() {
    // 14. The proxy's own name.
    if (proxyhost[0]) {
        putlog(LOG_NETWORK, "proxy hostname: %s", proxyhost);
    } else {
        char host[256] = "";
        gethostname(host, sizeof(host) - 1);
        putlog(LOG_NETWORK, "proxy hostname: %s", host);
    }

    // 15. Listeners. A daemon asked to listen on an address it cannot bind,
    //     or left with no listener at all, would run without serving
    //     anyone: that is a failed start.
    int listening = 0;
    if (listenip[0]) {
        if (net_listen(listenport, listenip) < 0)
            startup_failed("failed to bind to %s:%d: %s\n", ip_host_text(listenip).c_str(),
                           listenport, strerror(errno));
        listening++;
    }
    listening += network_section->check();
    if (listening == 0) startup_failed("no address to listen on: see the network section\n");
    urlbl_section->load();
}

// Steps 16-17: repeating timers are registered and the service threads run.
void config_services() {
    // 16. Repeating timers of the subsystems.
    config_timers(global->timers);
    // 17. Prefetch threads, then the service threads in their fixed order:
    //     server pool cleaner, ICP listener, cache unlink thread, client pool
    //     thread, timer thread, performance logger, categorisation cache
    //     dumper (each joins here as it is built).
    if (prefetch_section) prefetch_section->init_threads();
    thread_create_internal(serverpool_clean, global->serverpool);
    // The ICP service runs only when an ICP port is configured.
    if (cache_section != nullptr && cache_section->icpport_get() != 0)
        thread_create_internal(icp_thread, nullptr);
    thread_create_internal(cache_unlink_thread, nullptr);
    thread_create_internal(clientpool_thread, global->clientpool);
    thread_create_internal(timer_thread, nullptr);
    thread_create_internal(performance_check, nullptr);
    thread_create_internal(request_log_thread, nullptr);
    thread_create_internal(plexari_cachedump, nullptr);
    log_writer_start(thread_create_internal);
}
}  // namespace

void config() {
    config_runtime();
    config_pools();
    config_sections();
    config_load_settings();
    config_listeners();
    config_services();
    // 18.
    putlog(LOG_DEBUG, "GMT offset is -%u seconds", gmtoffset);
}

void mainloop() {
    config();
    // From here on a flawed configuration is refused, not fatal.
    config_startup = false;
    startup_report("OK\n");
    if (startup_pipe >= 0) {
        close(startup_pipe);
        startup_pipe = -1;
    }
    for (;;) {
        CONNECTION_T* conn = net_accept(-1);
        if (conn == nullptr) continue;
        // IDs wrap, never handing out the largest value, and never 0.
        if (clientid == UINT32_MAX) {
            conn->clientid = 1;
            clientid = 2;
        } else {
            conn->clientid = clientid++;
        }
        add_new_connection(conn);
    }
}

// ---------------------------------------------------------------------------
// Reloading and checking the configuration.

void config_reload() {
    if (!startup_finished()) {
        putlog(LOG_WARNING, "configuration reload ignored: the daemon is still starting");
        return;
    }
    if (configfile[0] == '\0') {
        putlog(LOG_WARNING, "configuration reload ignored: no configuration file (-c)");
        return;
    }
    // config_load checks every section of the new file before any of them
    // changes, and takes back what it changed when a later section refuses
    // it: a flawed file leaves the running configuration whole.
    if (config_load(3, configfile) == 1) {
        putlog(0, "configuration reloaded from %s", configfile);
        // A changed blacklist directory, or new lists in it, take effect.
        if (urlbl_section != nullptr) urlbl_section->load();
    } else
        putlog(LOG_ERROR, "configuration reload from %s refused, the running configuration is kept",
               configfile);
}

namespace {
// The element a configuration complaint is about: "element F: ..." or
// "unknown element F, ..."; "" when it names none.
std::string complaint_element(const std::string& text) {
    for (const char* mark : {"unknown element ", ", element "}) {
        size_t at = text.find(mark);
        if (at == std::string::npos) continue;
        at += strlen(mark);
        size_t end = text.find_first_of(":, ", at);
        return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    }
    return "";
}

// Checks `doc` with the section, taking out of `part` (an element of `doc`)
// each child a complaint names, until the section accepts the rest: every
// mistake of `part` is reported once. False when a complaint could not be
// traced to a child.
bool part_check(Section& section, const TiXmlDocument& doc, TiXmlElement* part,
                const FieldVector& templates, std::vector<std::string>& errors) {
    // Bounded: every round removes a child of `part` or gives one its
    // default, which the section accepts.
    std::set<std::string> defaulted;
    for (;;) {
        try {
            if (section.validate(doc)) return true;
            errors.push_back("section " + section.name + ": refused");
            return false;
        } catch (const ConfigFileError& e) {
            errors.push_back(e.what());
            const std::string name = complaint_element(e.what());
            TiXmlElement* culprit = part->FirstChildElement(name);
            if (culprit == nullptr) return false;
            // A field that is taken out would be read as empty, which may be
            // a mistake of its own: it takes the section file's default.
            const Field* field = nullptr;
            for (const Field& f : templates)
                if (f.name == name) field = &f;
            if (field != nullptr && defaulted.insert(name).second) {
                culprit->Clear();
                culprit->LinkEndChild(new TiXmlText(field->text));
            } else {
                part->RemoveChild(culprit);
            }
        } catch (const ConfigError&) {
            return true;
        }
    }
}

// Every complaint of one section about `doc`: its global settings, then each
// entry on its own, then, when all of them fit, the expressions the section
// compiles when it loads.
void section_check(Section& section, const TiXmlDocument& doc, std::vector<std::string>& errors) {
    const TiXmlElement* element =
        doc.FirstChildElement("quillvane")->FirstChildElement(section.name);
    if (element == nullptr) return;
    auto is_entry = [&section](const TiXmlElement* e) {
        return section.subsection_get(e->Value()) != nullptr;
    };
    // The section's element with its global settings only.
    TiXmlDocument part;
    TiXmlElement* root = part.LinkEndChild(new TiXmlElement("quillvane"))->ToElement();
    TiXmlElement* globals = root->LinkEndChild(new TiXmlElement(*element))->ToElement();
    for (TiXmlElement* e = globals->FirstChildElement(); e != nullptr;) {
        TiXmlElement* next = e->NextSiblingElement();
        if (is_entry(e)) globals->RemoveChild(e);
        e = next;
    }
    const size_t before = errors.size();
    if (!part_check(section, part, globals, section.global, errors)) return;
    for (const TiXmlElement* e = element->FirstChildElement(); e != nullptr;
         e = e->NextSiblingElement()) {
        if (!is_entry(e)) continue;
        TiXmlNode* entry = globals->LinkEndChild(new TiXmlElement(*e));
        part_check(section, part, entry->ToElement(), section.subsection_get(e->Value())->fields,
                   errors);
        globals->RemoveChild(entry);
    }
    if (errors.size() != before) return;
    // The cache section builds its stores on disk when it loads: its values
    // are checked, not put in force.
    if (section.name == "cache") return;
    try {
        if (!section.load(doc, 3)) errors.push_back("section " + section.name + ": refused");
    } catch (const ConfigFileError& e) {
        errors.push_back(e.what());
    } catch (const ConfigError&) {
    }
}
}  // namespace

int config_check() {
    // Nothing of a check reaches the daemon's logs or its console.
    logfile[0] = slogfile[0] = elogfile[0] = '\0';
    daemonize = 1;
    config_runtime();
    config_pools();

    std::vector<std::string> errors;
    auto fail = [&errors](const char* file, const std::string& what) {
        errors.push_back(std::string(file) + ": " + what);
    };
    if (!sectionxml.LoadFile(sectionfile)) {
        std::string why = sectionxml.ErrorDesc() ? sectionxml.ErrorDesc() : "unreadable";
        if (sectionxml.ErrorRow() > 0)
            why += " (line " + std::to_string(sectionxml.ErrorRow()) + ")";
        fail(sectionfile, why);
    } else {
        try {
            sections_create();
            modules_load();
        } catch (const SchemaError& e) {
            fail(sectionfile, e.what());
        }
    }
    if (errors.empty() && configfile[0] != '\0') {
        TiXmlDocument doc;
        bool read = false;
        if (config_is_url(configfile)) {
            fail(configfile, "a configuration given as a URL is checked only by loading it");
        } else if (!doc.LoadFile(configfile)) {
            std::string why = doc.ErrorDesc() ? doc.ErrorDesc() : "unreadable";
            if (doc.ErrorRow() > 0) why += " (line " + std::to_string(doc.ErrorRow()) + ")";
            fail(configfile, why);
        } else if (doc.FirstChildElement("quillvane") == nullptr) {
            fail(configfile, "the document has no root element quillvane");
        } else {
            read = true;
        }
        if (read) {
            for (const TiXmlElement* e = doc.FirstChildElement("quillvane")->FirstChildElement();
                 e != nullptr; e = e->NextSiblingElement())
                // The daemon ignores it too (a plug-in that is not installed).
                if (Section::map.find(e->Value()) == Section::map.end())
                    fprintf(stderr,
                            "%s: warning: no section %s (line %d) is known, it is ignored\n",
                            configfile, e->Value(), e->Row());
            for (auto& [name, section] : Section::map) {
                std::vector<std::string> found;
                section_check(*section, doc, found);
                for (const std::string& what : found) fail(configfile, what);
            }
        }
    }
    for (const std::string& line : errors) fprintf(stderr, "%s\n", line.c_str());
    if (!errors.empty()) {
        fprintf(stderr, "quillvane: %zu configuration error%s\n", errors.size(),
                errors.size() == 1 ? "" : "s");
        return 1;
    }
    printf("quillvane: configuration OK (%s, %s)\n", sectionfile,
           configfile[0] ? configfile : "no configuration file");
    return 0;
}

// ---------------------------------------------------------------------------
// Thread table.
namespace {
// The calling thread's slot (its client ID is kept by the log, which shows
// it on every line). Slot ownership only changes under threadlistlock, and
// only the owner writes its client ID, so the owner can read both without
// the lock: log lines need no table scan.
thread_local int my_slot = -1;

struct ThreadStart {
    void* (*start)(void*);
    void* arg;
    int slot;
};

void* thread_trampoline(void* p) {
    ThreadStart s = *static_cast<ThreadStart*>(p);
    delete static_cast<ThreadStart*>(p);
    my_slot = s.slot;
    log_clientid_set(0);
    return s.start(s.arg);
}

// Holds a pthread mutex for a scope.
class PthreadLock {
  public:
    explicit PthreadLock(pthread_mutex_t& mutex) : mutex_(mutex) { pthread_mutex_lock(&mutex_); }
    ~PthreadLock() { pthread_mutex_unlock(&mutex_); }
    PthreadLock(const PthreadLock&) = delete;
    PthreadLock& operator=(const PthreadLock&) = delete;

  private:
    pthread_mutex_t& mutex_;
};

// Attributes of a thread to be created; destroyed with the object.
class ThreadAttributes {
  public:
    ThreadAttributes() : rc_(pthread_attr_init(&attr_)) {}
    ~ThreadAttributes() {
        if (rc_ == 0) pthread_attr_destroy(&attr_);
    }
    ThreadAttributes(const ThreadAttributes&) = delete;
    ThreadAttributes& operator=(const ThreadAttributes&) = delete;
    // The result of pthread_attr_init: 0 when the attributes are usable.
    int init_result() const { return rc_; }
    pthread_attr_t* get() { return &attr_; }

  private:
    pthread_attr_t attr_;
    int rc_;
};

// Which step of starting a thread failed, and the error it returned.
struct StartFailure {
    enum Step { kNoSlot, kAttrInit, kStackSize, kDetach, kCreate } step = kNoSlot;
    int rc = 0;
};

// Empties a slot's description of what its thread serves.
void slot_strings_clear(thread_repo_t& t) {
    t.method.clear();
    t.url.clear();
    t.ip.clear();
}

// Under threadlistlock: starts a detached thread in a free slot and reserves
// the slot for it; the slot, or -1 with what failed.
int start_in_free_slot(void* (*start)(void*), void* arg, int64_t stack, bool service,
                       StartFailure& failure) {
    int slot = -1;
    for (int i = 0; i < MAXTHREADS; i++)
        if (threads[i].state == THREAD_FREE) {
            slot = i;
            break;
        }
    if (slot < 0) {
        failure = {StartFailure::kNoSlot, 0};
        return -1;
    }
    ThreadAttributes attr;
    if (int rc = attr.init_result(); rc != 0) {
        failure = {StartFailure::kAttrInit, rc};
        return -1;
    }
    if (int rc = pthread_attr_setstacksize(attr.get(), static_cast<size_t>(stack)); rc != 0) {
        failure = {StartFailure::kStackSize, rc};
        return -1;
    }
    if (int rc = pthread_attr_setdetachstate(attr.get(), PTHREAD_CREATE_DETACHED); rc != 0) {
        failure = {StartFailure::kDetach, rc};
        return -1;
    }
    auto s = std::make_unique<ThreadStart>(ThreadStart{start, arg, slot});
    pthread_t tid;
    if (int rc = pthread_create(&tid, attr.get(), thread_trampoline, s.get()); rc != 0) {
        failure = {StartFailure::kCreate, rc};
        return -1;
    }
    s.release();  // the new thread owns it now
    thread_repo_t& t = threads[slot];
    t.thread = tid;
    t.state = THREAD_RESERVED;
    t.conn = static_cast<CONNECTION_T*>(service ? nullptr : arg);
    t.requests = 0;
    t.clientid = 0;
    slot_strings_clear(t);
    return slot;
}

// Logs why a thread could not be started (after threadlistlock is released:
// the log may look the caller's slot up). A request thread that finds no
// slot is not an error: its connection is refused by the caller.
void report_start_failure(const StartFailure& failure, int64_t stack, bool service) {
    const char* fn = service ? "thread_create_internal" : "thread_create";
    int rc = failure.rc;
    switch (failure.step) {
        case StartFailure::kNoSlot:
            if (service)
                putlog(LOG_ERROR | LOG_NETWORK, "increase MAXTHREADS: %d maybe inadequate",
                       MAXTHREADS);
            break;
        case StartFailure::kAttrInit:
            putlog(LOG_ERROR, "[system: pthread_attr_setstacksize:%d:%s], in %s, %s", rc,
                   strerror(rc), fn,
                   service ? "failed to inititalise thread" : "failed to initialize thread");
            break;
        case StartFailure::kStackSize:
            putlog(LOG_ERROR,
                   "[system: pthread_attr_setstacksize:%d:%s], in %s, failed to set thread "
                   "stack_size: %d",
                   rc, strerror(rc), fn, static_cast<int>(stack));
            break;
        case StartFailure::kDetach:
            putlog(LOG_ERROR,
                   "[system: pthread_attr_setdetachstate:%d:%s], in %s, failed to start thread", rc,
                   strerror(rc), fn);
            break;
        case StartFailure::kCreate:
            putlog(LOG_ERROR, "[system: pthread_create:%d:%s], in %s, failed to create thread", rc,
                   strerror(rc), fn);
            break;
    }
}

int start_thread(void* (*start)(void*), void* arg, int64_t stack, bool service) {
    StartFailure failure;
    int slot;
    {
        PthreadLock lock(threadlistlock);
        slot = start_in_free_slot(start, arg, stack, service, failure);
    }
    if (slot < 0) report_start_failure(failure, stack, service);
    return slot;
}

}  // namespace

void threads_init() {
    {
        PthreadLock lock(threadlistlock);
        for (int i = 0; i < THREAD_SLOTS; i++) {
            threads[i].state = THREAD_FREE;
            threads[i].conn = nullptr;
            threads[i].clientid = 0;
            threads[i].requests = 0;
            slot_strings_clear(threads[i]);
            threads[i].start = 0;
            pthread_cond_init(&threads[i].wakeup, nullptr);
        }
        threads[0].thread = pthread_self();
        threads[0].state = THREAD_RESERVED;
    }
    my_slot = 0;
    log_clientid_set(0);
}

int thread_create_internal(void* (*start)(void*), void* arg) {
    return start_thread(start, arg, SERVICE_THREAD_STACK, true);
}

int thread_create(void* (*start)(void*), void* arg) {
    return start_thread(start, arg, max_opt_stack, false);
}

int process_new(CONNECTION_T* conn) {
    {
        PthreadLock lock(threadlistlock);
        for (int i = 0; i < MAXTHREADS; i++) {
            if (threads[i].state != THREAD_IDLE) continue;
            conn->thread_slot = i;
            threads[i].conn = conn;
            threads[i].state = THREAD_RESERVED;
            pthread_cond_signal(&threads[i].wakeup);
            return i;
        }
    }
    // No idle thread: a new one (which takes the lock itself).
    return thread_create(process_entry, conn);
}

int add_new_connection(CONNECTION_T* conn) {
    thread_set_clientid(conn->clientid);
    if (performance_log) performance_log->set_connections_handled(conn->clientid);
    int rc = process_new(conn);
    if (rc < 0) {
        if (conn->client) conn->client->closed = 1;
        net_close(conn);
    }
    thread_set_clientid(0);
    return rc;
}

int thread_find() {
    if (my_slot >= 0) return my_slot;
    pthread_t self = pthread_self();
    {
        PthreadLock lock(threadlistlock);
        for (int i = 0; i < MAXTHREADS; i++) {
            if (threads[i].state != THREAD_FREE && pthread_equal(threads[i].thread, self)) {
                my_slot = i;
                return i;
            }
        }
    }
    assertion_failed(kModule, __LINE__, "thread_find");
}

void thread_set_clientid(uint32_t id) {
    log_clientid_set(id);
    if (my_slot < 0) return;
    PthreadLock lock(threadlistlock);
    threads[my_slot].clientid = id;
}

void thread_report(int out[5]) {
    for (int i = 0; i < 5; i++) out[i] = 0;
    PthreadLock lock(threadlistlock);
    for (int i = 0; i < MAXTHREADS; i++) {
        int s = threads[i].state;
        if (s >= 0 && s < 5) out[s]++;
    }
}

void rusage_update() {
    struct rusage ru;
    // The thread's own usage: the process's would be counted again at the
    // end of every thread.
    if (getrusage(RUSAGE_THREAD, &ru) != 0 || global == nullptr) return;
    std::lock_guard<std::mutex> guard(global->general_mutex);
    auto add = [](struct timeval& total, const struct timeval& part) {
        total.tv_sec += part.tv_sec;
        total.tv_usec += part.tv_usec;
        while (total.tv_usec > 999999) {
            total.tv_sec++;
            total.tv_usec -= 1000000;
        }
    };
    add(global->user_time, ru.ru_utime);
    add(global->system_time, ru.ru_stime);
    global->minor_faults += ru.ru_minflt;
    global->major_faults += ru.ru_majflt;
}

unsigned keepalive_wait_ms(int slot) {
    const uint64_t max = static_cast<uint64_t>(MAXTHREADS);
    const uint64_t s = static_cast<uint64_t>(slot);
    const uint64_t factor = overload_factor >= 1 ? static_cast<uint64_t>(overload_factor) : 1u;
    if (slot < 0 || s >= max || CLIENT_POOL_TIMEOUT <= 0) return 0;
    // In milliseconds, so that the default one-second base still gives every
    // slot but the busiest a short wait instead of none.
    return static_cast<unsigned>((max - s) * static_cast<uint64_t>(CLIENT_POOL_TIMEOUT) * 1000 /
                                 (max + s * factor));
}

void* process_entry(void* arg) {
    auto* conn = static_cast<CONNECTION_T*>(arg);
    int slot = thread_find();
    thread_repo_t& me = threads[slot];
    for (;;) {
        // One connection after another: the next one may come from the
        // keep-alive watch this thread waited on.
        while (conn != nullptr) {
            conn->thread_slot = slot;
            {
                PthreadLock lock(threadlistlock);
                me.conn = nullptr;
                me.state = THREAD_SERVING;
                me.clientid = conn->clientid;
                me.requests = static_cast<int>(conn->requests);
                me.ip = conn->ip;
                me.start = time(nullptr);
            }
            log_clientid_set(conn->clientid);
            conn = handle_connection(conn);
            log_clientid_set(0);
        }

        {
            PthreadLock lock(threadlistlock);
            slot_strings_clear(me);
            me.requests = 0;
            me.clientid = 0;
            me.state = THREAD_IDLE;
            struct timespec deadline;
            clock_gettime(CLOCK_REALTIME, &deadline);
            deadline.tv_sec += THREAD_TIMEOUT;
            while (me.conn == nullptr) {
                int rc = pthread_cond_timedwait(&me.wakeup, &threadlistlock, &deadline);
                if (rc == ETIMEDOUT) break;
                if (rc != 0 && rc != EINTR) break;
            }
            // A connection handed over at the very moment the wait timed out
            // is served, not dropped.
            if (me.conn != nullptr) {
                conn = me.conn;
                me.conn = nullptr;
                me.state = THREAD_SERVING;
                continue;
            }
            rusage_update();
            me.state = THREAD_FREE;
        }
        my_slot = -1;
        return nullptr;
    }
}

// ---------------------------------------------------------------------------
namespace {
// The configuration file (a slave may do without) and the section file must
// exist before anything starts; false after saying which does not.
bool required_files_present() {
    struct stat st;
    if (configfile[0]) {
        // A URL is fetched by config(): there is nothing to stat.
        if (!config_is_url(configfile) && stat(configfile, &st) != 0) {
            fprintf(stderr, "couldn't stat %s\n", configfile);
            return false;
        }
    } else if (slave == 0) {
        fprintf(stderr, "config file option missing\n");
        return false;
    }
    if (sectionfile[0] == '\0') {
        fprintf(stderr, "section file option missing\n");
        return false;
    }
    if (stat(sectionfile, &st) != 0) {
        fprintf(stderr, "couldn't stat %s\n", sectionfile);
        return false;
    }
    return true;
}

// Every path from the command line becomes absolute.
void absolutise_paths() {
    if (!config_is_url(configfile)) absolutise(configfile);
    absolutise(sectionfile);
    absolutise(logfile);
    absolutise(slogfile);
    absolutise(elogfile);
    absolutise(pidfile);
    absolutise(moduledir);
    absolutise(plogfile);
}

// The first parent: waits until the daemon reports through the pipe, passes
// its notices on to stdout and returns the exit status of the start.
int await_daemon(pid_t pid, int report) {
    std::string text;
    char buf[512];
    for (;;) {
        ssize_t n = read(report, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    waitpid(pid, nullptr, 0);
    // Notices come first, one marked line each; the rest is the outcome.
    const std::string mark = kNoticeMark;
    while (text.compare(0, mark.size(), mark) == 0) {
        size_t end = text.find('\n');
        if (end == std::string::npos) break;
        std::string line = text.substr(mark.size(), end + 1 - mark.size());
        fputs(line.c_str(), stdout);
        OPENSSL_cleanse(line.data(), line.size());
        OPENSSL_cleanse(text.data(), end + 1);
        text.erase(0, end + 1);
    }
    fflush(stdout);
    if (text == "OK\n") return 0;
    if (text.empty()) text = "quillvane: start-up failed (see the native log)\n";
    fputs(text.c_str(), stderr);
    return 1;
}

// The first child: leaves the terminal and its session, and returns in the
// grandchild that becomes the daemon.
void detach_daemon() {
    if (chdir("/") != 0) startup_failed("chdir /: %s\n", strerror(errno));
    setsid();
    umask(0);
    // Standard descriptors point at /dev/null: a later open must never get
    // 0, 1 or 2 and receive stray output.
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
        dup2(null_fd, STDIN_FILENO);
        dup2(null_fd, STDOUT_FILENO);
        dup2(null_fd, STDERR_FILENO);
        if (null_fd > STDERR_FILENO) close(null_fd);
    }
    pid_t pid = fork();
    if (pid < 0) {
        const int e = errno;
        startup_failed("failed to fork daemon: second fork failed\n[system: fork:%d:%s], in %s, %s\n",
                       e, strerror(e), "detach_daemon", "starting the daemon");
    }
    if (pid > 0) _exit(0);
}

// Gives the PID file to the user and group the daemon is about to become,
// so that it can empty the file when it stops.
void pidfile_give_away() {
    if (geteuid() != 0 || (username[0] == '\0' && group[0] == '\0')) return;
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    if (username[0] != '\0') {
        if (struct passwd* pw = getpwnam(username)) uid = pw->pw_uid;
    }
    if (group[0] != '\0') {
        if (struct group* gr = getgrnam(group)) gid = gr->gr_gid;
    }
    if (chown(pidfile, uid, gid) != 0)
        startup_failed("unable to give PID file %s to %s: %s\n", pidfile, username,
                       strerror(errno));
}

// The daemon writes its PID file while it may still write where root alone
// may (/run), then takes its group and user; a running daemon or an
// unwritable file is a failed start.
void claim_identity() {
    umask(022);
    if (pidfile[0]) {
        int r = pid_check(pidfile);
        if (r != 0) {
            if (r == 1)
                startup_failed("unable to write PID file %s: %s\n", pidfile, strerror(errno));
            else
                startup_failed("quillvane is already running with PID %d (%s)\n", r, pidfile);
        }
        pidfile_give_away();
    }
    fix_gid();
    fix_uid();
    umask(027);
}
}  // namespace

int quillvane_main(int argc, char** argv) {
    std::set_new_handler([] { out_of_memory(); });
    srand(static_cast<unsigned>(time(nullptr)) + static_cast<unsigned>(getpid()));

    if (argc < 2) {
        show_help(argv);
        return 0;
    }
    parse_options(argc, argv);
    bool check_only = false;
    for (int i = 1; i < argc; i++)
        if (strcmp(argv[i], "--check-config") == 0) check_only = true;

    threads_init();
    // The command line no longer shows in process listings.
    for (int i = 1; i < argc; i++) memset(argv[i], 0, strlen(argv[i]));

    if (!required_files_present()) return 1;
    if (check_only) return config_check();

    // Relative cache store directories name places below the directory the
    // daemon was started from.
    if (char cwd[PATH_MAX]; getcwd(cwd, sizeof(cwd)) != nullptr) cache_start_directory = cwd;
    if (daemonize == 0) {
        fix_gid();
        fix_uid();
        umask(027);
        mainloop();
    }

    absolutise_paths();

    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        const int e = errno;
        fprintf(stderr, "failed to fork daemon: first fork failed\n");
        fprintf(stderr, "[system: pipe:%d:%s], in %s, %s\n", e, strerror(e), "quillvane_main",
                "starting the daemon");
        return 1;
    }
    pid_t pid = fork();
    if (pid < 0) {
        const int e = errno;
        fprintf(stderr, "failed to fork daemon: first fork failed\n");
        fprintf(stderr, "[system: fork:%d:%s], in %s, %s\n", e, strerror(e), "quillvane_main",
                "starting the daemon");
        return 1;
    }
    if (pid > 0) {
        // Wait for the daemon to come up or to say why it could not.
        close(report[1]);
        return await_daemon(pid, report[0]);
    }

    close(report[0]);
    startup_pipe = report[1];
    detach_daemon();
    claim_identity();
    // The main thread's slot belongs to this process's thread now.
    threads[0].thread = pthread_self();
    mainloop();
}
