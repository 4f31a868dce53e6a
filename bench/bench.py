#!/usr/bin/python3
"""Loopback benchmark: quillvane against squid, tinyproxy, privoxy and direct nginx.

nginx serves a 1 KB and a 1 MB file from a temporary directory; each proxy
runs with a minimal configuration written into the same directory, on a free
port chosen now. wrk drives every target through request.lua and the script
prints one Markdown table. Everything started here is stopped by its own
process id on the way out, whatever happened.

The proxy rows relay every request (quillvane with its cache off, squid with
"cache deny all"). The cache-hit rows compare quillvane and squid answering
from their memory caches (primed by one request per object; the origin marks
its files fresh for an hour) with nginx serving the same files directly.

A second table measures one CONNECT tunnel per target: the client reads
BENCH_TUNNEL_MB megabytes through it from a plain TCP source on loopback
(bench/source.py); the direct row reads from the source itself.

The statistics rows (BENCH_ROWS=stats) put what counting statistics costs
next to a build that counts nothing (cmake -DQV_NO_STATS=ON, from
BENCH_QUILLVANE_NOSTATS, default build-bench-nostats/quillvane, which
bench/run.sh builds when the row is asked for): 1 KB relayed requests and
1 KB cache hits through each; in those rows the first ratio is to the build
that counts nothing.

BENCH_ROWS=urlbl makes bench/run.sh first print the URL blacklist's load
time, memory and lookup cost on a generated tree (bench/urlbl_bench.cpp).

The keyword rows (BENCH_ROWS=keywords) put the keyword filter's cost next to
the plain relay: a 1 MB HTML page (text, no match) through quillvane without
filtering, and through quillvane with the keyword filter on and a handful of
expressions that each scan the whole page.

Environment: BENCH_SECONDS (length of each run, default 5), BENCH_CLIENTS
(comma-separated client counts, default 1,50,500), BENCH_ROWS (comma-separated
"proxy", "hits", "keywords", "stats", default proxy and hits), BENCH_TUNNEL_MB (bytes through each tunnel,
default 1024), BENCH_ONLY (comma-separated parts to run: requests, tunnel;
default both), BENCH_TARGETS (comma-separated proxies to measure, default all;
nginx always runs as the origin), BENCH_OBJECTS (small, large), BENCH_MODES
(keep-alive, close), BENCH_KEEP=1 (keep the temporary directory with the logs),
BENCH_JSON=file (also write raw figures), BENCH_QUILLVANE (another build's
binary, to compare two builds).
"""

import json
import os
import pwd
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LUA = os.path.join(ROOT, "bench", "request.lua")
# BENCH_QUILLVANE: another build's binary (to compare two builds).
QUILLVANE = os.environ.get("BENCH_QUILLVANE", os.path.join(ROOT, "build-bench", "quillvane"))
SECONDS = int(os.environ.get("BENCH_SECONDS", "5"))
CLIENTS = [int(c) for c in os.environ.get("BENCH_CLIENTS", "1,50,500").split(",")]
CLK_TCK = os.sysconf("SC_CLK_TCK")
OBJECTS = {"1 KB": ("small", 1024), "1 MB": ("large", 1024 * 1024)}
TARGETS = ["nginx", "quillvane", "squid", "tinyproxy", "privoxy"]
if os.environ.get("BENCH_TARGETS"):
    TARGETS = ["nginx"] + [t for t in TARGETS[1:] if t in os.environ["BENCH_TARGETS"].split(",")]
OBJECT_NAMES = os.environ.get("BENCH_OBJECTS", "small,large").split(",")
MODES = os.environ.get("BENCH_MODES", "keep-alive,close").split(",")
TUNNEL_MB = int(os.environ.get("BENCH_TUNNEL_MB", "1024"))
ONLY = os.environ.get("BENCH_ONLY", "requests,tunnel").split(",")
SOURCE = os.path.join(ROOT, "bench", "source.py")
# Cache hits: the same files from the proxies' caches, and nginx directly.
HIT_TARGETS = ["nginx", "quillvane-hit", "squid-hit"]
# The keyword filter on a 1 MB HTML page, next to quillvane relaying it.
KEYWORD_TARGETS = ["nginx", "quillvane", "quillvane-keywords"]
HTML_OBJECT = ("1 MB HTML", "page.html", 1024 * 1024)
KEYWORDS = ["casino", "poker|roulette", "gambl(e|ing)", "lottery tickets?", "betting odds"]
ROWS = os.environ.get("BENCH_ROWS", "proxy,hits").split(",")
# Counting statistics against a build that counts nothing.
QUILLVANE_NOSTATS = os.environ.get("BENCH_QUILLVANE_NOSTATS",
                                   os.path.join(ROOT, "build-bench-nostats", "quillvane"))
STATS_TARGETS = ["nginx", "quillvane", "quillvane-nostats", "quillvane-hit",
                 "quillvane-hit-nostats"]

running = {}  # name -> Popen, everything this script started


def free_port():
    # The port is released before the peer binds it; on a quiet loopback the
    # window is harmless, and a lost race shows up as a failed start.
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write(path, text, mode=0o644):
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    os.chmod(path, mode)


def owned_dir(path, user):
    """A directory a peer that drops to `user` can write its logs into."""
    os.makedirs(path, exist_ok=True)
    pw = pwd.getpwnam(user)
    os.chown(path, pw.pw_uid, pw.pw_gid)
    return path


def wait_listening(name, port, timeout=30):
    proc = running[name]
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"{name} exited with status {proc.returncode} while starting")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.2)
    raise RuntimeError(f"{name} did not listen on port {port} within {timeout}s")


def start(name, argv, tmp, port):
    out = open(os.path.join(tmp, f"{name}.out"), "wb")
    running[name] = subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT, cwd=tmp)
    out.close()
    wait_listening(name, port)


def stop_all():
    for name, proc in list(running.items()):
        if proc.poll() is None:
            os.kill(proc.pid, signal.SIGTERM)
    for name, proc in list(running.items()):
        try:
            proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            os.kill(proc.pid, signal.SIGKILL)
            proc.wait()
        del running[name]


# --- the peers ---------------------------------------------------------------


def start_nginx(tmp, port):
    www = os.path.join(tmp, "www")
    os.makedirs(www)
    os.chmod(www, 0o755)
    for _, (fname, size) in OBJECTS.items():
        with open(os.path.join(www, fname), "wb") as f:
            f.write(os.urandom(size))
        os.chmod(os.path.join(www, fname), 0o644)
    _, fname, size = HTML_OBJECT
    paragraph = ("<p class=\"text\">The quick brown fox jumps over the lazy dog; "
                 "<a href=\"/next.html\">read on</a> &amp; more.</p>\n")
    page = ("<!DOCTYPE html><html><head><title>bench</title></head><body>\n"
            + paragraph * (size // len(paragraph) + 1))[:size - len("</body></html>\n")]
    with open(os.path.join(www, fname), "w", encoding="ascii") as f:
        f.write(page + "</body></html>\n")
    os.chmod(os.path.join(www, fname), 0o644)
    conf = os.path.join(tmp, "nginx.conf")
    # One worker: the machine's other core runs wrk and the proxy under test.
    write(conf, f"""worker_processes 1;
daemon off;
pid {tmp}/nginx.pid;
error_log {tmp}/nginx-error.log;
events {{ worker_connections 8192; }}
http {{
    access_log {tmp}/nginx-access.log;
    keepalive_requests 1000000;
    server {{
        listen 127.0.0.1:{port};
        root {www};
        # Fresh for an hour: the caching proxies answer from their caches.
        expires 1h;
    }}
}}
""")
    start("nginx", ["nginx", "-p", tmp + "/", "-e", f"{tmp}/nginx-error.log", "-c", conf], tmp, port)


def start_quillvane(tmp, port, tunnel_port, name="quillvane", cache=False, keywords=False,
                    binary=None):
    binary = binary or QUILLVANE
    with open(os.path.join(ROOT, "etc", "quillvane.xml"), encoding="utf-8") as f:
        xml = f.read()
    if keywords:
        entries = "".join(f"<keyword><enabled>true</enabled><mime_type>^text/html</mime_type>"
                          f"<keyword>{k}</keyword><score>10</score></keyword>" for k in KEYWORDS)
        section = xml.index("<keywords-filtering>")
        end = xml.index("</keywords-filtering>", section)
        xml = (xml[:section] + "<keywords-filtering><enabled>true</enabled>"
               "<threshold>100</threshold><default_template />" + entries + xml[end:])
    # CONNECT is allowed to 443 only; the tunnel row needs the source's port.
    xml = xml.replace("<cportrange>443</cportrange>", f"<cportrange>443,{tunnel_port}</cportrange>")
    net = xml.index("<network>")
    old = "<port>3128</port>"
    at = xml.index(old, net)
    xml = xml[:at] + f"<port>{port}</port>" + xml[at + len(old):]
    section = xml.index("<cache>")
    old = "<enabled>true</enabled>"
    at = xml.index(old, section)
    xml = xml[:at] + f"<enabled>{'true' if cache else 'false'}</enabled>" + xml[at + len(old):]
    old = "<directory>var/cache</directory>"
    at = xml.index(old, section)
    xml = xml[:at] + f"<directory>{tmp}/{name}-store</directory>" + xml[at + len(old):]
    conf = os.path.join(tmp, f"{name}.xml")
    write(conf, xml, 0o600)
    logs = os.path.join(tmp, f"{name}-logs")
    os.makedirs(logs)
    # Every request goes to the access and extended logs (and one line to
    # the native log at the default level), as squid, tinyproxy and privoxy
    # write theirs: the figures include logging.
    start(name, [binary, "-f", "-c", conf,
                        "-s", os.path.join(ROOT, "etc", "section.xml"),
                        "-l", f"{logs}/quillvane.log", "-a", f"{logs}/access.log",
                        "-e", f"{logs}/extended.log", "-r", f"{logs}/performance.log",
                        "-m", os.path.join(os.path.dirname(binary), "modules") + "/"], tmp, port)


def start_squid(tmp, port, _tunnel_port, name="squid", cache=False):
    d = owned_dir(os.path.join(tmp, name), "proxy")
    conf = os.path.join(tmp, f"{name}.conf")
    # With the cache: memory only (no cache_dir), large enough for both files.
    caching = ("cache_mem 256 MB\nmaximum_object_size_in_memory 4 MB\n"
               "memory_cache_mode always" if cache else "cache deny all")
    write(conf, f"""http_port 127.0.0.1:{port}
http_access allow localhost
http_access deny all
{caching}
pinger_enable off
cache_effective_user proxy
pid_filename {d}/squid.pid
cache_log {d}/cache.log
access_log stdio:{d}/access.log
coredump_dir {d}
max_filedescriptors 65536
shutdown_lifetime 1 seconds
""")
    init = subprocess.run(["squid", "-z", "-N", "-f", conf], cwd=tmp,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if init.returncode != 0:
        raise RuntimeError("squid -z failed: " + init.stdout.decode(errors="replace"))
    start(name, ["squid", "-N", "-f", conf, "-n", "qvbench" + name.replace("-", "")], tmp, port)


def start_tinyproxy(tmp, port, _tunnel_port):
    d = owned_dir(os.path.join(tmp, "tinyproxy"), "nobody")
    conf = os.path.join(tmp, "tinyproxy.conf")
    write(conf, f"""User nobody
Group nogroup
Port {port}
Listen 127.0.0.1
Timeout 600
LogFile "{d}/tinyproxy.log"
LogLevel Info
PidFile "{d}/tinyproxy.pid"
MaxClients 2048
Allow 127.0.0.1
""")
    start("tinyproxy", ["tinyproxy", "-d", "-c", conf], tmp, port)


def start_privoxy(tmp, port, _tunnel_port):
    d = os.path.join(tmp, "privoxy")
    os.makedirs(d)
    conf = os.path.join(tmp, "privoxy.conf")
    # No action or filter files: privoxy passes everything through. Debug 512
    # is its access log in common log format.
    write(conf, f"""confdir {d}
logdir {d}
logfile access.log
debug 512
listen-address 127.0.0.1:{port}
max-client-connections 2048
keep-alive-timeout 300
socket-timeout 300
""")
    start("privoxy", ["privoxy", "--no-daemon", "--pidfile", f"{d}/privoxy.pid", conf], tmp, port)


# --- measuring ----------------------------------------------------------------


def process_tree(pid):
    """pid and its descendants (nginx's worker, any helper a proxy forks)."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", encoding="ascii", errors="replace") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(ppid, []).append(int(entry))
    tree, todo = [], [pid]
    while todo:
        p = todo.pop()
        tree.append(p)
        todo.extend(children.get(p, []))
    return tree


def cpu_seconds(pid):
    total = 0
    for p in process_tree(pid):
        try:
            with open(f"/proc/{p}/stat", encoding="ascii", errors="replace") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        total += int(fields[11]) + int(fields[12])  # utime, stime
    return total / CLK_TCK


def reset_peak(pid):
    """Restart VmHWM so each run reports its own peak; False if the kernel refuses."""
    ok = True
    for p in process_tree(pid):
        try:
            with open(f"/proc/{p}/clear_refs", "w", encoding="ascii") as f:
                f.write("5")
        except OSError:
            ok = False
    return ok


def peak_mb(pid):
    total = 0
    for p in process_tree(pid):
        try:
            with open(f"/proc/{p}/status", encoding="ascii", errors="replace") as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        total += int(line.split()[1])
        except OSError:
            continue
    return total / 1024


def check(name, port, origin):
    """One request per object through the target: the body must be the file."""
    for _, (fname, _) in OBJECTS.items():
        with open(os.path.join(origin["www"], fname), "rb") as f:
            want = f.read()
        url = f"http://127.0.0.1:{origin['port']}/{fname}"
        if name == "nginx":
            opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        else:
            opener = urllib.request.build_opener(
                urllib.request.ProxyHandler({"http": f"http://127.0.0.1:{port}"}))
        with opener.open(url, timeout=10) as r:
            got = r.read()
        if got != want:
            raise RuntimeError(f"{name} returned {len(got)} bytes for {fname}, not the file")
        if name.endswith("-hit"):
            # Primed: the next answer must come from the cache.
            for _ in range(50):
                with opener.open(url, timeout=10) as r:
                    hit = r.headers.get("X-Cache", "").startswith("HIT") and r.read() == want
                if hit:
                    break
                time.sleep(0.1)
            else:
                raise RuntimeError(f"{name} does not answer {fname} from its cache")


def run_wrk(name, port, origin_port, fname, size, close, clients):
    direct = name == "nginx"
    env = dict(os.environ,
               BENCH_TARGET=(f"/{fname}" if direct else f"http://127.0.0.1:{origin_port}/{fname}"),
               BENCH_HOST=f"127.0.0.1:{origin_port}",
               BENCH_CLOSE="1" if close else "0")
    pid = running[name].pid
    reset_peak(pid)
    cpu0 = cpu_seconds(pid)
    out = subprocess.run(["wrk", "-t", str(min(2, clients)), "-c", str(clients),
                          "-d", f"{SECONDS}s", "--timeout", "10s", "-s", LUA,
                          f"http://127.0.0.1:{port}/"],
                         env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    cpu1 = cpu_seconds(pid)
    text = out.stdout.decode(errors="replace")
    line = next((l for l in text.splitlines() if l.startswith("BENCH_RESULT ")), None)
    if out.returncode != 0 or line is None:
        raise RuntimeError(f"wrk failed against {name}: {text.strip()}")
    r = json.loads(line[len("BENCH_RESULT "):])
    if running[name].poll() is not None:
        raise RuntimeError(f"{name} exited during the run")
    return {
        "rps": r["requests"] / (r["duration_us"] / 1e6),
        "p50": r["p50_us"] / 1000,
        "p99": r["p99_us"] / 1000,
        "cpu": cpu1 - cpu0,
        "cpu_us": (cpu1 - cpu0) * 1e6 / r["requests"] if r["requests"] else 0,
        "mem": peak_mb(pid),
        "errors": r["connect"] + r["read"] + r["write"] + r["status"] + r["timeout"],
        "kinds": " ".join(f"{k} {r[k]}" for k in ("connect", "read", "write", "status", "timeout")
                          if r[k]),
        "requests": r["requests"],
        # Headers included, so a whole object per request reads as >= 1.
        "body_ratio": r["bytes"] / max(1, r["requests"]) / size,
    }


def run_tunnel(name, port, source_port):
    """Reads TUNNEL_MB megabytes from the source through one CONNECT tunnel
    of the target (straight from the source for the direct row)."""
    want = TUNNEL_MB * 1024 * 1024
    pid = running[name].pid if name != "direct" else None
    if pid:
        reset_peak(pid)
        cpu0 = cpu_seconds(pid)
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        got = 0
        if name != "direct":
            s.sendall(f"CONNECT 127.0.0.1:{source_port} HTTP/1.1\r\n"
                      f"Host: 127.0.0.1:{source_port}\r\n\r\n".encode())
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = s.recv(65536)
                if not chunk:
                    raise RuntimeError(f"{name} closed the tunnel before its reply")
                head += chunk
            status = head.split(b"\r\n", 1)[0]
            if b" 200" not in status:
                raise RuntimeError(f"{name} refused the tunnel: {status.decode(errors='replace')}")
            got = len(head.split(b"\r\n\r\n", 1)[1])
        buf = bytearray(1 << 20)
        view = memoryview(buf)
        started = time.monotonic()
        while got < want:
            n = s.recv_into(view)
            if n == 0:
                break
            got += n
        elapsed = time.monotonic() - started
    if got < want:
        raise RuntimeError(f"{name} ended the tunnel after {got} of {want} bytes")
    row = {"mbps": got / elapsed / 1e6, "seconds": elapsed, "bytes": got}
    if pid:
        row["cpu"] = cpu_seconds(pid) - cpu0
        row["mem"] = peak_mb(pid)
    return row


def tunnel_table(rows):
    lines = [f"One CONNECT tunnel, {TUNNEL_MB} MB from a TCP source on loopback to the client."
             " Cells: value (ratio to squid/ratio to direct).\n",
             "| target | MB/s | seconds | CPU s | peak MB |", "|---|---|---|---|---|"]
    squid, direct = rows.get("squid"), rows.get("direct")
    for name in ["direct"] + TARGETS[1:]:
        row = rows.get(name)
        if not isinstance(row, dict):
            lines.append(f"| {name} | {row or 'not run'} | - | - | - |")
            continue
        cells = [name]
        for key, fmt in (("mbps", "{:.0f}"), ("seconds", "{:.2f}"), ("cpu", "{:.2f}"),
                         ("mem", "{:.1f}")):
            if key not in row:
                cells.append("-")
                continue
            s = isinstance(squid, dict) and squid.get(key)
            d = isinstance(direct, dict) and direct.get(key)
            cells.append(f"{fmt.format(row[key])} ({ratio(row[key], s)}/{ratio(row[key], d)})")
        lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines)


# --- the table ------------------------------------------------------------------

FIGURES = [("rps", "req/s", "{:.0f}"), ("p50", "p50 ms", "{:.2f}"), ("p99", "p99 ms", "{:.2f}"),
           ("cpu", "CPU s", "{:.2f}"), ("cpu_us", "CPU us/req", "{:.1f}"),
           ("mem", "peak MB", "{:.1f}")]


def ratio(v, ref):
    return f"{v / ref:.2f}" if ref else "-"


def table(results):
    head = ["objects", "connections", "clients", "target"] + [h for _, h, _ in FIGURES] + ["errors"]
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for (obj, mode, clients), rows in results.items():
        squid, nginx = rows.get("squid", rows.get("squid-hit")), rows.get("nginx")
        names = TARGETS + HIT_TARGETS[1:] + KEYWORD_TARGETS[2:] + [
            t for t in STATS_TARGETS if t not in TARGETS + HIT_TARGETS]
        for name in [t for t in dict.fromkeys(names) if t in rows]:
            row = rows.get(name)
            # In the statistics rows a build is compared with the same build
            # counting nothing.
            base = rows.get(name + "-nostats", squid)
            cells = [obj, mode, str(clients), name]
            if isinstance(row, dict) and row["requests"] == 0:
                row = "no request completed in the run"
            if not isinstance(row, dict):
                cells += [row or "not run"] + ["-"] * len(FIGURES)
                lines.append("| " + " | ".join(cells) + " |")
                continue
            for key, _, fmt in FIGURES:
                s = isinstance(base, dict) and base["requests"] and base[key]
                n = isinstance(nginx, dict) and nginx["requests"] and nginx[key]
                cells.append(f"{fmt.format(row[key])} ({ratio(row[key], s)}/{ratio(row[key], n)})")
            errors = f"{row['errors']}/{row['requests']}"
            if row["kinds"]:
                errors += f" ({row['kinds']})"
            if row["body_ratio"] < 1:
                errors += f" short bodies: {row['body_ratio']:.2f} of the object per response"
            cells.append(errors)
            lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines)


def prepare(program, why, prefix):
    """What every harness here does first: checks that it runs as root,
    raises the descriptor limit for thousands of sockets, makes TERM and
    INT unwind (so that everything started is stopped) and returns a fresh
    temporary directory."""
    if os.geteuid() != 0:
        sys.exit(f"{program}: run as root ({why})")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = 65536 if hard == resource.RLIM_INFINITY else min(65536, hard)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, want), hard))

    def on_signal(signum, _frame):
        raise SystemExit(128 + signum)

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    tmp = tempfile.mkdtemp(prefix=prefix)
    os.chmod(tmp, 0o755)  # nginx's worker and the proxies' users read below it
    return tmp


def finish(program, tmp):
    """Stops everything started and removes the temporary directory, unless
    BENCH_KEEP=1 asks to keep it (with every peer's logs)."""
    stop_all()
    if os.environ.get("BENCH_KEEP") == "1":
        print(f"{program}: logs kept in {tmp}", file=sys.stderr)
    else:
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    tmp = prepare("bench.py", "squid and tinyproxy drop to their own users", "qvbench-")
    everyone = TARGETS + HIT_TARGETS[1:] + KEYWORD_TARGETS[2:] + [
        t for t in STATS_TARGETS if "nostats" in t]
    ports = {}
    while len(set(ports.values())) < len(everyone) + 1:
        ports = {t: free_port() for t in everyone + ["source"]}
    starters = {"nginx": start_nginx, "quillvane": start_quillvane, "squid": start_squid,
                "tinyproxy": start_tinyproxy, "privoxy": start_privoxy,
                "quillvane-hit": lambda t, p, tp: start_quillvane(t, p, tp, "quillvane-hit", True),
                "squid-hit": lambda t, p, tp: start_squid(t, p, tp, "squid-hit", True),
                "quillvane-keywords": lambda t, p, tp: start_quillvane(
                    t, p, tp, "quillvane-keywords", keywords=True),
                "quillvane-nostats": lambda t, p, tp: start_quillvane(
                    t, p, tp, "quillvane-nostats", binary=QUILLVANE_NOSTATS),
                "quillvane-hit-nostats": lambda t, p, tp: start_quillvane(
                    t, p, tp, "quillvane-hit-nostats", True, binary=QUILLVANE_NOSTATS)}
    wanted = [t for t in everyone
              if t == "nginx" or ("proxy" in ROWS and t in TARGETS)
              or ("hits" in ROWS and t in HIT_TARGETS)
              or ("keywords" in ROWS and t in KEYWORD_TARGETS)
              or ("stats" in ROWS and t in STATS_TARGETS)]
    failed = {}
    try:
        start_nginx(tmp, ports["nginx"])
        origin = {"port": ports["nginx"], "www": os.path.join(tmp, "www")}
        start("source", ["/usr/bin/python3", SOURCE, str(ports["source"]),
                         str(TUNNEL_MB * 1024 * 1024)], tmp, ports["source"])
        for name in wanted:
            try:
                if name != "nginx":
                    starters[name](tmp, ports[name], ports["source"])
                # For the caching targets this also primes the cache.
                check(name, ports[name], origin)
            except Exception as e:  # one broken peer must not hide the others
                failed[name] = f"failed: {e}"
                print(f"bench: {name}: {e}", file=sys.stderr)
        if "nginx" in failed:
            raise RuntimeError("the origin does not serve its files")
        results = {}
        groups = [(suffix, names) for suffix, names, row in
                  (("", TARGETS, "proxy"), (" cache hits", HIT_TARGETS, "hits")) if row in ROWS]
        runs = [(obj, fname, size, mode, close, clients, suffix, names)
                for obj, (fname, size) in (OBJECTS.items() if "requests" in ONLY else ())
                if fname in OBJECT_NAMES
                for mode, close in (("keep-alive", False), ("close", True)) if mode in MODES
                for clients in CLIENTS
                for suffix, names in groups]
        if "stats" in ROWS and "requests" in ONLY:
            fname, size = OBJECTS["1 KB"]
            runs += [("1 KB", fname, size, "keep-alive", False, clients, " statistics",
                      STATS_TARGETS) for clients in CLIENTS]
        if "keywords" in ROWS and "requests" in ONLY:
            obj, fname, size = HTML_OBJECT
            runs += [(obj, fname, size, mode, close, clients, " keyword filter", KEYWORD_TARGETS)
                     for mode, close in (("keep-alive", False), ("close", True)) if mode in MODES
                     for clients in CLIENTS]
        for obj, fname, size, mode, close, clients, suffix, names in runs:
            rows = results.setdefault((obj + suffix, mode, clients), {})
            for name in names:
                if name in failed:
                    rows[name] = failed[name]
                    continue
                try:
                    rows[name] = run_wrk(name, ports[name], ports["nginx"], fname, size, close,
                                         clients)
                except Exception as e:
                    rows[name] = f"failed: {e}".replace("\n", " ")[:120]
                print(f"bench: {obj}{suffix} {mode} {clients} {name}: {rows[name]}",
                      file=sys.stderr)
        tunnels = {}
        for name in ["direct"] + TARGETS[1:] if "tunnel" in ONLY else ():
            if name in failed:
                tunnels[name] = failed[name]
                continue
            try:
                port = ports["source"] if name == "direct" else ports[name]
                tunnels[name] = run_tunnel(name, port, ports["source"])
            except Exception as e:
                tunnels[name] = f"failed: {e}".replace("\n", " ")[:120]
            print(f"bench: tunnel {name}: {tunnels[name]}", file=sys.stderr)
        if results:
            print(f"Each run {SECONDS} s. Cells: value (ratio to squid/ratio to direct nginx);"
                  " errors: wrk's error count/completed requests (by kind).\n")
            print(table(results))
        if tunnels:
            print("\n" + tunnel_table(tunnels))
        if os.environ.get("BENCH_JSON"):
            with open(os.environ["BENCH_JSON"], "w", encoding="utf-8") as f:
                json.dump({"requests": [{"objects": k[0], "connections": k[1], "clients": k[2],
                                         "rows": v} for k, v in results.items()],
                           "tunnel": tunnels}, f, indent=1)
    finally:
        finish("bench", tmp)


if __name__ == "__main__":
    main()
