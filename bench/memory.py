#!/usr/bin/python3
"""Does quillvane give memory back after a burst?

One quillvane (the shipped configuration, cache off, as in bench/bench.py)
in front of nginx on loopback goes through three waves, one after the other:

1. burst: wrk with 500 keep-alive connections (-c 500 -t 2) fetching the
   1 KB object through the proxy for MEMORY_SECONDS;
2. slowloris: 1000 sockets that each send a request header a few bytes
   every 0.2 s for MEMORY_SECONDS, never finishing it, then close;
3. buffering flood: wrk with 200 connections fetching a 1 MB body that the
   origin sends gzip-encoded to clients that did not ask for it: the proxy
   must hold the whole body in memory to decode it before it answers (the
   script checks once that it does).

For each wave VmRSS of the daemon (from /proc/PID/status) is taken before,
sampled every 0.25 s during the wave for its peak, and sampled again after
it until it has stopped falling for two periods of the daemon's 30 s trim
timer (at most MEMORY_SETTLE seconds, default 120). The table gives the
fraction of the rise (peak - before) that came back.

Exit status 0 when every wave ends within 10 % plus 16 MB of its starting
RSS, else 1. Run as root after building build-bench/ (bench/run.sh does);
BENCH_QUILLVANE points at another binary, MEMORY_SECONDS (default 10)
shortens or lengthens the waves. Every process started here is stopped by
its own process id.
"""

import gzip
import http.client
import os
import selectors
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402  (the peers and helpers of the benchmark)

SECONDS = int(os.environ.get("MEMORY_SECONDS", "10"))
SETTLE = float(os.environ.get("MEMORY_SETTLE", "120"))
TRIM_PERIOD = 30  # the daemon's trim timer
SAMPLE_EVERY = 0.25
SLOW_SOCKETS = 1000
FLOOD_CLIENTS = 200
FLOOD_SIZE = 1024 * 1024


def rss_mb(pid):
    with open(f"/proc/{pid}/status", encoding="ascii") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    raise RuntimeError(f"no VmRSS for process {pid}")


def start_origin(tmp, port):
    """nginx with the 1 KB object and a gzip body sent whatever the client accepts."""
    www = os.path.join(tmp, "www")
    os.makedirs(www)
    os.chmod(www, 0o755)
    with open(os.path.join(www, "small"), "wb") as f:
        f.write(os.urandom(1024))
    plain = os.urandom(FLOOD_SIZE)
    with open(os.path.join(www, "large.gz"), "wb") as f:
        f.write(gzip.compress(plain, compresslevel=1))
    for name in os.listdir(www):
        os.chmod(os.path.join(www, name), 0o644)
    conf = os.path.join(tmp, "nginx.conf")
    bench.write(conf, f"""worker_processes 1;
daemon off;
pid {tmp}/nginx.pid;
error_log {tmp}/nginx-error.log;
events {{ worker_connections 8192; }}
http {{
    access_log off;
    keepalive_requests 1000000;
    default_type application/octet-stream;
    server {{
        listen 127.0.0.1:{port};
        root {www};
        location = /large.gz {{ add_header Content-Encoding gzip; }}
    }}
}}
""")
    bench.start("nginx", ["nginx", "-p", tmp + "/", "-e", f"{tmp}/nginx-error.log", "-c", conf],
                tmp, port)
    return plain


def check_decoded(proxy, origin, plain):
    """The flood's object comes back decoded: the proxy held the whole body."""
    conn = http.client.HTTPConnection("127.0.0.1", proxy, timeout=30)
    try:
        conn.request("GET", f"http://127.0.0.1:{origin}/large.gz")
        r = conn.getresponse()
        body = r.read()
    finally:
        conn.close()
    if r.status != 200 or r.getheader("Content-Encoding") or body != plain:
        raise RuntimeError(f"the gzip object was not decoded by the proxy: status {r.status}, "
                           f"Content-Encoding {r.getheader('Content-Encoding')!r}, "
                           f"{len(body)} bytes")


class Peak:
    """Samples VmRSS every SAMPLE_EVERY seconds while a wave runs."""

    def __init__(self, pid):
        self.pid, self.peak = pid, rss_mb(pid)
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run)

    def run(self):
        while not self.stop.wait(SAMPLE_EVERY):
            self.peak = max(self.peak, rss_mb(self.pid))

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *_):
        self.stop.set()
        self.thread.join()
        self.peak = max(self.peak, rss_mb(self.pid))


def settle(pid):
    """RSS once it has stopped falling for two trim periods (bounded by SETTLE)."""
    started = time.monotonic()
    low, low_at = rss_mb(pid), started
    while True:
        now = time.monotonic()
        if now - low_at >= 2 * TRIM_PERIOD or now - started >= SETTLE:
            return low
        time.sleep(SAMPLE_EVERY)
        rss = rss_mb(pid)
        if rss < low - 0.5:
            low_at = now
        low = min(low, rss)


def run_wrk(proxy, origin, path, clients, tmp):
    env = dict(os.environ, BENCH_TARGET=f"http://127.0.0.1:{origin}/{path}",
               BENCH_HOST=f"127.0.0.1:{origin}", BENCH_CLOSE="0")
    out = os.path.join(tmp, f"wrk-{path}.out")
    with open(out, "wb") as f:
        bench.running["wrk"] = subprocess.Popen(
            ["wrk", "-t", "2", "-c", str(clients), "-d", f"{SECONDS}s", "--timeout", "30s", "-s",
             bench.LUA, f"http://127.0.0.1:{proxy}/"], env=env, stdout=f, stderr=subprocess.STDOUT)
    bench.running["wrk"].wait(timeout=SECONDS + 120)
    del bench.running["wrk"]
    with open(out, encoding="utf-8", errors="replace") as f:
        text = f.read()
    line = next((l for l in text.splitlines() if l.startswith("BENCH_RESULT ")), None)
    if line is None:
        raise RuntimeError("wrk failed: " + text.strip()[:300])
    return line[len("BENCH_RESULT "):]


def slowloris(proxy, origin):
    """SLOW_SOCKETS connections each trickling an unfinished header."""
    header = (f"GET http://127.0.0.1:{origin}/small HTTP/1.1\r\nHost: 127.0.0.1:{origin}\r\n"
              "User-Agent: memory-slowloris\r\nX-Padding: " + "a" * 200).encode()
    steps = max(1, int(SECONDS / 0.2))
    step = max(1, len(header) // steps)
    socks = []
    try:
        sel = selectors.DefaultSelector()
        for _ in range(SLOW_SOCKETS):
            s = socket.socket()
            s.setblocking(False)
            socks.append(s)
            s.connect_ex(("127.0.0.1", proxy))
            sel.register(s, selectors.EVENT_WRITE)
        pending = len(socks)
        deadline = time.monotonic() + 30
        while pending and time.monotonic() < deadline:
            for key, _ in sel.select(timeout=1):
                sel.unregister(key.fileobj)
                pending -= 1
        sel.close()
        sent = [0] * len(socks)
        for i in range(steps):
            for n, s in enumerate(socks):
                if sent[n] < 0 or sent[n] >= len(header):
                    continue
                try:
                    sent[n] += s.send(header[sent[n]:sent[n] + step])
                except OSError:
                    sent[n] = -1  # closed by the proxy: its own time-out
            time.sleep(0.2)
        return sum(1 for n in sent if n > 0)
    finally:
        for s in socks:
            s.close()


def main():
    tmp = bench.prepare("memory.py", "nginx's worker drops privileges", "qvmemory-")
    origin, proxy = bench.free_port(), bench.free_port()
    while proxy == origin:
        proxy = bench.free_port()
    rows, passed = [], True
    try:
        plain = start_origin(tmp, origin)
        bench.start_quillvane(tmp, proxy, origin)
        pid = bench.running["quillvane"].pid
        check_decoded(proxy, origin, plain)
        waves = [
            ("500-connection burst (1 KB, keep-alive)",
             lambda: run_wrk(proxy, origin, "small", 500, tmp)),
            (f"slowloris ({SLOW_SOCKETS} sockets)",
             lambda: f"{slowloris(proxy, origin)} sockets still open at the end"),
            (f"buffering flood ({FLOOD_CLIENTS} clients, 1 MB gzip decoded)",
             lambda: run_wrk(proxy, origin, "large.gz", FLOOD_CLIENTS, tmp)),
        ]
        for name, wave in waves:
            before = settle(pid) if not rows else rows[-1][3]
            print(f"memory: {name}: before {before:.1f} MB", file=sys.stderr)
            with Peak(pid) as peak:
                what = wave()
            print(f"memory: {name}: peak {peak.peak:.1f} MB; {what}", file=sys.stderr)
            if bench.running["quillvane"].poll() is not None:
                raise RuntimeError("quillvane exited during the run")
            after = settle(pid)
            print(f"memory: {name}: after {after:.1f} MB", file=sys.stderr)
            rows.append((name, before, peak.peak, after))
        print(f"\nVmRSS of quillvane around each wave ({SECONDS} s waves), MB\n")
        print("| wave | before | peak | after | returned |\n|---|---|---|---|---|")
        for name, before, peak, after in rows:
            rise = peak - before
            returned = f"{(peak - after) / rise:.0%}" if rise > 0 else "-"
            print(f"| {name} | {before:.1f} | {peak:.1f} | {after:.1f} | {returned} |")
            passed = passed and after <= before * 1.10 + 16
        print("\nPASSED" if passed else "\nFAILED")
    finally:
        bench.finish("memory", tmp)
    sys.exit(0 if passed else 1)


if __name__ == "__main__":
    main()
