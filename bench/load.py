#!/usr/bin/python3
"""Long mixed load against quillvane: checks that nothing fails and that the
resident memory stays flat once warmed up.

For LOAD_SECONDS (default 600) these run side by side against one quillvane
in front of nginx on loopback:

- wrk, 20 keep-alive clients fetching the 1 KB object;
- wrk, 10 clients fetching the 1 MB object with a new connection each time;
- 4 Python clients fetching the 1 MB object over keep-alive connections and
  checking every body byte for byte;
- 2 Python clients opening CONNECT tunnels to nginx and fetching the 1 KB
  object through them;
- 2 slow Python clients sending their request header a few bytes at a time
  over about two seconds, then checking the reply.

VmRSS of the daemon is sampled every 5 s. The first sixth of the run is
warm-up; of the rest, the largest sample of the last third must stay within
LOAD_MARGIN_MB (default 8) plus 10 % of the largest of the first third.
Any failed request, wrk error or exit of the daemon fails the run.

Run as root, like bench/run.sh, after building build-bench/ (bench/run.sh
does); QUILLVANE_BIN points at another binary. Exit status 0 when the run
passed. Every process started here is stopped by its own process id.
"""

import http.client
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402  (the peers and helpers of the benchmark)

SECONDS = int(os.environ.get("LOAD_SECONDS", "600"))
MARGIN_MB = float(os.environ.get("LOAD_MARGIN_MB", "8"))
SAMPLE_EVERY = 5


class Tally:
    def __init__(self):
        self.lock = threading.Lock()
        self.ok = {}
        self.failed = {}
        self.first_failures = []

    def add(self, kind, ok, why=""):
        with self.lock:
            table = self.ok if ok else self.failed
            table[kind] = table.get(kind, 0) + 1
            if not ok and len(self.first_failures) < 10:
                self.first_failures.append(f"{kind}: {why}")


def read_reply(sock_file):
    """Status and body of one HTTP/1.1 reply with a Content-Length."""
    status = sock_file.readline()
    length = None
    while True:
        line = sock_file.readline()
        if line in (b"\r\n", b""):
            break
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    body = sock_file.read(length) if length is not None else b""
    return status, body


def large_keepalive(proxy, origin, want, stop, tally):
    conn = None
    while not stop.is_set():
        try:
            if conn is None:
                conn = http.client.HTTPConnection("127.0.0.1", proxy, timeout=30)
            conn.request("GET", f"http://127.0.0.1:{origin}/large")
            r = conn.getresponse()
            body = r.read()
            tally.add("1 MB keep-alive", r.status == 200 and body == want,
                      f"status {r.status}, {len(body)} bytes")
            if r.will_close:
                conn.close()
                conn = None
        except (OSError, http.client.HTTPException) as e:
            tally.add("1 MB keep-alive", False, repr(e))
            if conn is not None:
                conn.close()
            conn = None
    if conn is not None:
        conn.close()


def tunnel(proxy, origin, want, stop, tally):
    while not stop.is_set():
        try:
            with socket.create_connection(("127.0.0.1", proxy), timeout=30) as s:
                f = s.makefile("rb")
                s.sendall(f"CONNECT 127.0.0.1:{origin} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
                status = f.readline()
                while f.readline() not in (b"\r\n", b""):
                    pass
                if b" 200" not in status:
                    tally.add("CONNECT", False, status.decode(errors="replace").strip())
                    continue
                for _ in range(5):
                    s.sendall(f"GET /small HTTP/1.1\r\nHost: 127.0.0.1:{origin}\r\n\r\n".encode())
                    status, body = read_reply(f)
                    tally.add("CONNECT", b" 200" in status and body == want,
                              f"{status!r}, {len(body)} bytes")
        except OSError as e:
            tally.add("CONNECT", False, repr(e))


def slow_client(proxy, origin, want, stop, tally):
    request = (f"GET http://127.0.0.1:{origin}/small HTTP/1.1\r\nHost: 127.0.0.1:{origin}\r\n"
               f"Connection: close\r\n\r\n").encode()
    step = max(1, len(request) // 20)
    while not stop.is_set():
        try:
            with socket.create_connection(("127.0.0.1", proxy), timeout=30) as s:
                for at in range(0, len(request), step):
                    s.sendall(request[at:at + step])
                    time.sleep(0.1)
                status, body = read_reply(s.makefile("rb"))
                tally.add("slow header", b" 200" in status and body == want,
                          f"{status!r}, {len(body)} bytes")
        except OSError as e:
            tally.add("slow header", False, repr(e))


def rss_mb(pid):
    with open(f"/proc/{pid}/status", encoding="ascii") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def wrk(name, proxy, origin, fname, clients, close, seconds, tmp):
    env = dict(os.environ, BENCH_TARGET=f"http://127.0.0.1:{origin}/{fname}",
               BENCH_HOST=f"127.0.0.1:{origin}", BENCH_CLOSE="1" if close else "0")
    out = open(os.path.join(tmp, f"{name}.out"), "wb")
    bench.running[name] = subprocess.Popen(
        ["wrk", "-t", "1", "-c", str(clients), "-d", f"{seconds}s", "--timeout", "10s", "-s",
         bench.LUA, f"http://127.0.0.1:{proxy}/"], env=env, stdout=out, stderr=subprocess.STDOUT)
    out.close()


def wrk_result(name, tmp):
    with open(os.path.join(tmp, f"{name}.out"), encoding="utf-8", errors="replace") as f:
        text = f.read()
    line = next((l for l in text.splitlines() if l.startswith("BENCH_RESULT ")), None)
    if line is None:
        return None, text
    return json.loads(line[len("BENCH_RESULT "):]), text


def main():
    if os.geteuid() != 0:
        sys.exit("load.py: run as root (nginx's worker drops privileges)")
    bench.QUILLVANE = os.environ.get("QUILLVANE_BIN", bench.QUILLVANE)

    def on_signal(signum, _frame):
        raise SystemExit(128 + signum)

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    tmp = tempfile.mkdtemp(prefix="qvload-")
    os.chmod(tmp, 0o755)
    origin, proxy = bench.free_port(), bench.free_port()
    while proxy == origin:
        proxy = bench.free_port()
    stop = threading.Event()
    tally = Tally()
    samples = []
    passed = False
    try:
        bench.start_nginx(tmp, origin)
        # The tunnels go to nginx itself: CONNECT must allow its port.
        bench.start_quillvane(tmp, proxy, origin)
        www = os.path.join(tmp, "www")
        with open(os.path.join(www, "small"), "rb") as f:
            small = f.read()
        with open(os.path.join(www, "large"), "rb") as f:
            large = f.read()
        pid = bench.running["quillvane"].pid

        wrk("wrk-small", proxy, origin, "small", 20, False, SECONDS, tmp)
        wrk("wrk-large", proxy, origin, "large", 10, True, SECONDS, tmp)
        workers = [threading.Thread(target=large_keepalive, args=(proxy, origin, large, stop, tally))
                   for _ in range(4)]
        workers += [threading.Thread(target=tunnel, args=(proxy, origin, small, stop, tally))
                    for _ in range(2)]
        workers += [threading.Thread(target=slow_client, args=(proxy, origin, small, stop, tally))
                    for _ in range(2)]
        for w in workers:
            w.start()
        started = time.monotonic()
        while time.monotonic() - started < SECONDS:
            time.sleep(SAMPLE_EVERY)
            if bench.running["quillvane"].poll() is not None:
                raise RuntimeError("quillvane exited during the run")
            samples.append((round(time.monotonic() - started), rss_mb(pid)))
            print(f"load: {samples[-1][0]:4d} s  VmRSS {samples[-1][1]:.1f} MB  "
                  f"ok {sum(tally.ok.values())}  failed {sum(tally.failed.values())}",
                  file=sys.stderr)
        stop.set()
        for w in workers:
            w.join(timeout=60)
        for name in ("wrk-small", "wrk-large"):
            bench.running[name].wait(timeout=60)

        warm = [s for s in samples if s[0] > SECONDS / 6]
        third = max(1, len(warm) // 3)
        first, last = max(m for _, m in warm[:third]), max(m for _, m in warm[-third:])
        limit = first * 1.10 + MARGIN_MB
        print(f"\nquillvane under mixed load for {SECONDS} s\n")
        print("| load | completed | errors |\n|---|---|---|")
        errors = sum(tally.failed.values())
        for name, what in (("wrk-small", "1 KB keep-alive, 20 clients (wrk)"),
                           ("wrk-large", "1 MB, connection per request, 10 clients (wrk)")):
            r, text = wrk_result(name, tmp)
            if r is None:
                print(f"| {what} | wrk failed | {text.strip()[:100]} |")
                errors += 1
                continue
            e = sum(r[k] for k in ("connect", "read", "write", "status", "timeout"))
            errors += e
            print(f"| {what} | {r['requests']} | {e} |")
        for kind in ("1 MB keep-alive", "CONNECT", "slow header"):
            print(f"| {kind} (Python, checked byte for byte) | {tally.ok.get(kind, 0)} | "
                  f"{tally.failed.get(kind, 0)} |")
        print(f"\nVmRSS after warm-up ({SECONDS // 6} s): first third max {first:.1f} MB, "
              f"last third max {last:.1f} MB (limit {limit:.1f} MB); "
              f"whole run min {min(m for _, m in samples):.1f} MB, "
              f"max {max(m for _, m in samples):.1f} MB")
        for why in tally.first_failures:
            print(f"failure: {why}")
        passed = errors == 0 and last <= limit
        print("\nPASSED" if passed else "\nFAILED")
        if os.environ.get("LOAD_JSON"):
            with open(os.environ["LOAD_JSON"], "w", encoding="utf-8") as f:
                json.dump({"samples": samples, "ok": tally.ok, "failed": tally.failed}, f)
    finally:
        stop.set()
        bench.finish("load", tmp)
    sys.exit(0 if passed else 1)


if __name__ == "__main__":
    main()
