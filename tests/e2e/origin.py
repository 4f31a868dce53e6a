"""A scripted HTTP origin for end-to-end tests: replies that nginx does not
make on demand (chunked, close-delimited, gzip whatever the client accepts,
interim 100 Continue) and a record of what it saw (connections, requests).

Cacheable objects live under /cache/NAME, scripted by query parameters:
size (body bytes, default 1000), cc (Cache-Control), lm (Last-Modified as
seconds since the epoch), etag, trickle (seconds over which the body is sent),
cookie (adds Set-Cookie), vary (adds Vary), html (a text/html body of that
size that repeats the word "secret"), die (the share of the body after which
the connection is dropped). Conditional requests that match
the ETag or Last-Modified get 304. GET /counts answers, as JSON, how many
requests each NAME got and which conditional headers they carried.

Run as a program: python3 origin.py PORT; it prints "ready" once listening.
"""

import email.utils
import gzip
import hashlib
import json
import socket
import sys
import threading
import time
import urllib.parse

CHUNKS = [b"first chunk\n", b"x" * 3000, b"last\n"]
PAGE = b"<html><body>" + b"compressible text " * 500 + b"</body></html>\n"


def cache_body(name, size):
    """The body of /cache/NAME: bytes that depend on the name."""
    seed = hashlib.sha256(name.encode()).digest()
    return (seed * (size // len(seed) + 1))[:size]


def read_head(f):
    lines = []
    while True:
        line = f.readline(65536)
        if not line:
            return None
        if line in (b"\r\n", b"\n"):
            return lines
        lines.append(line.decode("latin-1").rstrip("\r\n"))


def read_body(f, headers):
    if headers.get("transfer-encoding", "").lower() == "chunked":
        data = b""
        while True:
            size = int(f.readline().split(b";")[0], 16)
            if size == 0:
                while f.readline() not in (b"\r\n", b"\n", b""):
                    pass
                return data
            data += f.read(size)
            f.readline()
    n = int(headers.get("content-length", "0"))
    h = hashlib.sha256()
    left = n
    while left > 0:
        block = f.read(min(left, 1 << 16))
        if not block:
            break
        h.update(block)
        left -= len(block)
    return h.hexdigest().encode() + b" " + str(n - left).encode()


class Origin:
    def __init__(self, port):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", port))
        self.sock.listen(128)
        self.connections = 0
        self.lock = threading.Lock()
        self.counts = {}
        self.conditionals = {}

    def serve(self):
        while True:
            conn, _ = self.sock.accept()
            threading.Thread(target=self.handle, args=(conn,), daemon=True).start()

    def handle(self, conn):
        f = conn.makefile("rb")
        counted = False
        stale = False
        try:
            while True:
                head = read_head(f)
                if not head or stale:
                    # A connection marked stale drops the next request
                    # unanswered, as a server that timed it out would.
                    return
                if not counted:
                    # Connections that carry a request: readiness probes
                    # that only connect do not count.
                    counted = True
                    with self.lock:
                        self.connections += 1
                method, target, _ = head[0].split(" ", 2)
                headers = {}
                for line in head[1:]:
                    name, _, value = line.partition(":")
                    headers[name.strip().lower()] = value.strip()
                path = target.split("://", 1)[-1]
                path = path[path.find("/"):] if "/" in path else "/"
                if not self.reply(conn, f, method, path, headers):
                    return
                stale = path.startswith("/stale")
        except (OSError, ValueError):
            return
        finally:
            conn.close()

    def send(self, conn, status, headers, body, method):
        text = f"HTTP/1.1 {status}\r\n" + "".join(f"{k}: {v}\r\n" for k, v in headers) + "\r\n"
        conn.sendall(text.encode() + (b"" if method == "HEAD" else body))

    def cached(self, conn, method, path, headers):
        parsed = urllib.parse.urlsplit(path)
        name = parsed.path[len("/cache/"):]
        q = dict(urllib.parse.parse_qsl(parsed.query))
        conditional = []
        if "if-modified-since" in headers:
            conditional.append("ims")
        if "if-none-match" in headers:
            conditional.append("inm")
        with self.lock:
            self.counts[name] = self.counts.get(name, 0) + 1
            self.conditionals.setdefault(name, []).append(conditional)
        size = int(q.get("size", "1000"))
        extra = []
        if "cc" in q:
            extra.append(("Cache-Control", q["cc"]))
        lm = None
        if "lm" in q:
            lm = int(q["lm"])
            extra.append(("Last-Modified", email.utils.formatdate(lm, usegmt=True)))
        if "etag" in q:
            extra.append(("ETag", '"%s"' % q["etag"]))
        if "cookie" in q:
            extra.append(("Set-Cookie", "session=%s" % q["cookie"]))
        if "vary" in q:
            extra.append(("Vary", q["vary"]))
        not_modified = ("etag" in q and headers.get("if-none-match") == '"%s"' % q["etag"]) or (
            lm is not None and "if-modified-since" in headers
            and email.utils.parsedate_to_datetime(headers["if-modified-since"]).timestamp() >= lm)
        if not_modified:
            self.send(conn, "304 Not Modified", extra, b"", method)
            return True
        body = cache_body(name, size)
        if "html" in q:
            extra.append(("Content-Type", "text/html"))
            body = (b"<p>a secret line</p>\n" * (size // 21 + 1))[:size]
        head = (f"HTTP/1.1 200 OK\r\nContent-Length: {size}\r\n"
                + "".join(f"{k}: {v}\r\n" for k, v in extra) + "\r\n")
        conn.sendall(head.encode())
        if method == "HEAD":
            return True
        trickle = float(q.get("trickle", "0"))
        if trickle <= 0:
            conn.sendall(body)
            return True
        steps = 50
        piece = (size + steps - 1) // steps
        die = float(q.get("die", "2"))
        for i in range(steps):
            if i >= steps * die:
                return False
            conn.sendall(body[i * piece:(i + 1) * piece])
            time.sleep(trickle / steps)
        return True

    def reply(self, conn, f, method, path, headers):
        if path.startswith("/cache/"):
            return self.cached(conn, method, path, headers)
        if path.startswith("/counts"):
            with self.lock:
                body = json.dumps({"counts": self.counts,
                                   "conditionals": self.conditionals}).encode()
            self.send(conn, "200 OK", [("Content-Length", len(body))], body, method)
            return True
        if path.startswith("/connections"):
            body = str(self.connections).encode()
            self.send(conn, "200 OK", [("Content-Length", len(body))], body, method)
            return True
        if path.startswith("/chunked"):
            conn.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n"
                         b"Content-Type: text/plain\r\n\r\n")
            for c in CHUNKS:
                conn.sendall(b"%x\r\n" % len(c) + c + b"\r\n")
            conn.sendall(b"0\r\n\r\n")
            return True
        if path.startswith("/close"):
            conn.sendall(b"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/plain\r\n\r\n"
                         + b"until the end\n" * 100)
            return False
        if path.startswith("/gzip"):
            body = gzip.compress(PAGE)
            self.send(conn, "200 OK", [("Content-Type", "text/html"), ("Content-Encoding", "gzip"),
                                       ("Content-Length", len(body))], body, method)
            return True
        if path.startswith("/nocontent"):
            self.send(conn, "204 No Content", [], b"", method)
            return True
        if path.startswith("/notmodified"):
            self.send(conn, "304 Not Modified", [("ETag", '"x"')], b"", method)
            return True
        if path.startswith("/type/"):
            # /type/<percent-encoded Content-Type>: a large body of that type,
            # so that a proxy that stops reading it leaves most of it unread.
            kind = urllib.parse.unquote(path[len("/type/"):].split("?", 1)[0])
            body = b"<html><body>" + b"typed body " * 20000 + b"</body></html>\n"
            self.send(conn, "200 OK", [("Content-Type", kind), ("Content-Length", len(body))],
                      body, method)
            return True
        if path.startswith("/upload"):
            if headers.get("expect", "").lower() == "100-continue":
                conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
            digest = read_body(f, headers)
            extra = [("X-Saw-Authorization", "yes")] if "authorization" in headers else []
            self.send(conn, "200 OK", [("Content-Length", len(digest))] + extra, digest, method)
            return True
        body = b"hello\n"
        self.send(conn, "200 OK", [("Content-Length", len(body))], body, method)
        return True


if __name__ == "__main__":
    origin = Origin(int(sys.argv[1]))
    print("ready", flush=True)
    origin.serve()
