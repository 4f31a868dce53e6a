"""The request path through the proxy against real origins: bodies byte for
byte, framing kept or rebuilt, compression, request bodies, refusals."""

import hashlib
import os
import socket
import subprocess
import time

import pytest

from conftest import DEBUG_LEVEL, curl, wait_for


def write_file(path, size):
    data = os.urandom(size)
    with open(path, "wb") as f:
        f.write(data)
    return hashlib.sha256(data).hexdigest()


@pytest.mark.parametrize("size", [1024, 100 * 1024 * 1024])
def test_bodies_arrive_byte_for_byte(proxy, nginx, size):
    digest = write_file(os.path.join(nginx.root, "body.bin"), size)
    r = curl(proxy.port, f"http://127.0.0.1:{nginx.port}/body.bin")
    assert r.returncode == 0, r.stderr
    assert len(r.stdout) == size
    assert hashlib.sha256(r.stdout).hexdigest() == digest


def test_chunked_kept_for_http11_and_rebuilt_for_http10(proxy, origin):
    from origin import CHUNKS
    raw = curl(proxy.port, "--raw", f"{origin.url}/chunked").stdout
    expected = b"".join(b"%x\r\n" % len(c) + c + b"\r\n" for c in CHUNKS) + b"0\r\n\r\n"
    assert raw == expected

    r = curl(proxy.port, "-0", "-D", "-", f"{origin.url}/chunked")
    head, _, body = r.stdout.partition(b"\r\n\r\n")
    assert b"Content-Length: %d" % len(b"".join(CHUNKS)) in head
    assert b"chunked" not in head.lower()
    assert body == b"".join(CHUNKS)


def test_close_delimited_body_ends_the_connection(proxy, origin):
    r = curl(proxy.port, "-D", "-", f"{origin.url}/close")
    head, _, body = r.stdout.partition(b"\r\n\r\n")
    assert body == b"until the end\n" * 100
    assert b"close" in head.lower()


def test_gzip_decoded_for_client_without_accept_encoding(proxy, origin):
    from origin import PAGE
    r = curl(proxy.port, "-D", "-", f"{origin.url}/gzip")
    head, _, body = r.stdout.partition(b"\r\n\r\n")
    assert body == PAGE
    assert b"content-encoding" not in head.lower()
    # A client that takes gzip gets it as sent.
    r = curl(proxy.port, "--compressed", f"{origin.url}/gzip")
    assert r.stdout == PAGE


def exchange(port, data, until, timeout=10):
    """Sends raw bytes on one connection and reads until `until` arrives."""
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(data)
        s.settimeout(timeout)
        got = b""
        while until not in got:
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
    return got


@pytest.mark.parametrize("method,path", [
    ("HEAD", "/anything"),
    ("GET", "/nocontent"),
    ("GET", "/notmodified"),
])
def test_bodiless_replies(proxy, origin, method, path):
    # Pipelined with a second request: a body sent by mistake would corrupt
    # the second reply.
    host = f"127.0.0.1:{origin.port}"
    got = exchange(proxy.port,
                   f"{method} {origin.url}{path} HTTP/1.1\r\nHost: {host}\r\n\r\n"
                   f"GET {origin.url}/after HTTP/1.1\r\nHost: {host}\r\n\r\n".encode(),
                   b"\r\n\r\nhello\n")
    assert got.count(b"HTTP/1.1 ") == 2
    assert got.endswith(b"\r\n\r\nhello\n")
    assert "no content body expected" in proxy.stdout()
    assert "Pipelined Request" in proxy.stdout()


def test_post_streamed_or_buffered(proxy, origin, work):
    path = work.file("post.bin")
    digest = write_file(path, 10 * 1024 * 1024)
    expect = f"{digest} {10 * 1024 * 1024}".encode()

    r = curl(proxy.port, "--data-binary", f"@{path}", f"{origin.url}/upload")
    assert r.stdout == expect
    assert "exceeds maximum upload buffer size (1048576)" in proxy.stdout()
    assert "completed unbuffered transfer of POST body" in proxy.stdout()

    r = curl(proxy.port, "-H", "Authorization: Basic eDp5", "--data-binary", f"@{path}",
             f"{origin.url}/upload")
    assert r.stdout == expect
    assert f"buffered {10 * 1024 * 1024} bytes of POSTDATA" in proxy.stdout()


def test_expect_continue_relayed(proxy, origin):
    r = curl(proxy.port, "-H", "Expect: 100-continue", "--data-binary", "small body",
             f"{origin.url}/upload")
    assert r.stdout == (hashlib.sha256(b"small body").hexdigest() + " 10").encode()
    assert "got response to the 100 continue request" in proxy.stdout()


def test_unreachable_origin_gets_503_with_cache_code_16(proxy):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        dead = s.getsockname()[1]
    r = curl(proxy.port, "-o", "/dev/null", "-w", "%{http_code}", f"http://127.0.0.1:{dead}/")
    assert r.stdout == b"503"
    assert wait_for(lambda: "TCP_CONNECTION_FAILED/503" in proxy.stdout())
    assert "connection failed host: 127.0.0.1" in proxy.stdout()


def test_silent_client_gets_408(work, daemon_factory):
    work.edit_config(lambda root: root.find("./general/settings/timeout").__setattr__("text", "2"))
    proxy = daemon_factory("-d", DEBUG_LEVEL)
    start = time.time()
    with socket.create_connection(("127.0.0.1", proxy.port)) as s:
        s.settimeout(60)
        assert s.recv(100) == b""  # closed without an answer
    assert time.time() - start >= 1.5
    assert wait_for(lambda: "keepalive timeout" in proxy.stdout() or "/408 " in proxy.stdout())
    out = proxy.stdout()
    assert "timeout waiting for request #0 header" in out
    assert "/408 0" in out


def allow_rule(**fields):
    """An edit_config change to the shipped access rule."""
    def change(root):
        for name, value in fields.items():
            root.find(f"./access/allow/{name}").text = value
    return change


TRANSPARENT = allow_rule(permissions="interface,proxy,connect,transparent,host_header")


@pytest.fixture
def transparent(work):
    """Lets the test's client send transparent (origin-form) requests; list
    it before `proxy`, which starts the daemon."""
    work.edit_config(TRANSPARENT)


def test_transparent_request_to_the_proxy_itself_gets_405(transparent, proxy):
    with socket.create_connection(("127.0.0.1", proxy.port)) as s:
        s.sendall(f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{proxy.port}\r\n\r\n".encode())
        s.settimeout(10)
        reply = s.recv(65536)
    assert reply.startswith(b"HTTP/1.1 405")
    assert f"Breach: denied: transparent:{proxy.port}" in proxy.stdout()


def test_transparent_request_reaches_origin(transparent, proxy, origin):
    with socket.create_connection(("127.0.0.1", proxy.port)) as s:
        s.sendall(f"GET /t HTTP/1.1\r\nHost: 127.0.0.1:{origin.port}\r\n"
                  f"Connection: close\r\n\r\n".encode())
        s.settimeout(10)
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    assert data.startswith(b"HTTP/1.1 200")
    assert data.endswith(b"\r\n\r\nhello\n")


@pytest.mark.parametrize("request_text,status", [
    (b"GET http://x/ HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400),
    (b"GET http://x/" + b"a" * 5000 + b" HTTP/1.1\r\nHost: x\r\n\r\n", 414),
    (b"GET http://x/ HTTP/1.1\r\nX-Big: " + b"b" * 100000 + b"\r\n\r\n", 431),
])
def test_refused_request_headers_get_the_parser_status(proxy, request_text, status):
    with socket.create_connection(("127.0.0.1", proxy.port)) as s:
        s.sendall(request_text)
        s.settimeout(10)
        reply = s.recv(65536)
    assert reply.startswith(b"HTTP/1.1 %d" % status)


def test_headless_chromium_renders_page_with_images(proxy, nginx, work):
    import struct
    import subprocess
    import zlib

    def png(width, height):
        raw = b"".join(b"\x00" + b"\xff\x00\x00" * width for _ in range(height))

        def chunk(kind, data):
            body = kind + data
            return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))
        return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2,
                                                                  0, 0, 0))
                + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))

    for name, (w, h) in {"a.png": (17, 9), "b.png": (40, 30)}.items():
        with open(os.path.join(nginx.root, name), "wb") as f:
            f.write(png(w, h))
    with open(os.path.join(nginx.root, "page.html"), "w") as f:
        f.write("""<!DOCTYPE html><html><head><title>t</title></head><body>
<img id="a" src="a.png"><img id="b" src="b.png">
<div id="out">pending</div>
<script>
window.addEventListener("load", function () {
  var a = document.getElementById("a"), b = document.getElementById("b");
  document.getElementById("out").textContent =
    "sizes:" + a.naturalWidth + "x" + a.naturalHeight + "," + b.naturalWidth + "x" + b.naturalHeight;
});
</script></body></html>""")
    profile = work.file("chromium-profile")
    os.makedirs(profile, exist_ok=True)
    # Chromium sends loopback hosts direct unless told otherwise; the page
    # is addressed by a name that only the proxy resolves.
    r = subprocess.run(
        ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--disable-features=HttpsUpgrades", f"--user-data-dir={profile}",
         f"--proxy-server=127.0.0.1:{proxy.port}", "--proxy-bypass-list=<-loopback>",
         "--virtual-time-budget=10000", "--dump-dom",
         f"http://localhost:{nginx.port}/page.html"],
        capture_output=True, timeout=120)
    dom = r.stdout.decode(errors="replace")
    assert "sizes:17x9,40x30" in dom, dom + r.stderr.decode(errors="replace")[-2000:]
    # The page and both images came through the proxy.
    out = proxy.stdout()
    for name in ("page.html", "a.png", "b.png"):
        assert f"GET http://localhost:{nginx.port}/{name}" in out


def test_x_forwarded_for_from_untrusted_client_is_not_its_identity(work, daemon_factory, origin):
    # No downstream proxy is trusted: the rules and the log see the
    # connection's own address, not the one the client claims.
    work.edit_config(allow_rule(clients="10.9.8.7"))
    proxy = daemon_factory("-d", DEBUG_LEVEL)
    r = curl(proxy.port, "-o", "/dev/null", "-w", "%{http_code}",
             "-H", "X-Forwarded-For: 10.9.8.7", f"{origin.url}/xff")
    assert r.stdout == b"403"

    # From a trusted proxy the forwarded address is matched; the log keeps
    # the connection's own.
    work.edit_config(lambda root: root.find("./access/trusted_proxies").__setattr__(
        "text", "127.0.0.1"))
    proxy = daemon_factory("-d", DEBUG_LEVEL)
    r = curl(proxy.port, "-o", "/dev/null", "-w", "%{http_code}",
             "-H", "X-Forwarded-For: 10.9.8.7", f"{origin.url}/xff")
    assert r.stdout == b"200"
    assert wait_for(lambda: [l for l in proxy.stdout().splitlines()
                             if "TCP_MISS/200" in l and "/xff" in l])
    entry = [l for l in proxy.stdout().splitlines() if "TCP_MISS/200" in l and "/xff" in l]
    assert " 127.0.0.1 TCP_MISS/200" in entry[0]
    assert "10.9.8.7 TCP_" not in proxy.stdout()


def test_transparent_request_to_another_host_on_the_proxy_port_is_fetched(work, daemon_factory):
    work.edit_config(lambda root: root.find("./general/settings/ctimeout").__setattr__("text", "2"))
    work.edit_config(TRANSPARENT)
    proxy = daemon_factory("-d", DEBUG_LEVEL)
    # Same port, an address that is not this host's: not a loop, so the
    # proxy tries it (and fails to connect) instead of refusing it.
    got = exchange(proxy.port, f"GET / HTTP/1.1\r\nHost: 192.0.2.1:{proxy.port}\r\n\r\n".encode(),
                   b"</html>", timeout=30)
    assert got.startswith(b"HTTP/1.1 503")
    assert not got.startswith(b"HTTP/1.1 405")
    assert "Breach: denied: transparent" not in proxy.stdout()


def test_chunked_upload_arrives_whole(proxy, origin):
    body = b"z" * 300000
    r = subprocess.run(["curl", "-s", "-x", f"127.0.0.1:{proxy.port}", "-H",
                        "Transfer-Encoding: chunked", "--data-binary", "@-", f"{origin.url}/upload"],
                       input=body, capture_output=True, timeout=60)
    # The body is checked whole before it goes on, with its length: the
    # origin answers with the digest and size of what it received.
    assert r.stdout == hashlib.sha256(body).hexdigest().encode() + b" 300000"


def test_compression_for_clients_that_accept_it(work, daemon_factory, nginx):
    work.edit_config(lambda root: root.find("./general/settings/compressout")
                     .__setattr__("text", "true"))
    proxy = daemon_factory("-d", DEBUG_LEVEL)
    page = b"<html><body>" + b"words to squeeze " * 2000 + b"</body></html>"
    with open(os.path.join(nginx.root, "text.html"), "wb") as f:
        f.write(page)
    url = f"http://127.0.0.1:{nginx.port}/text.html"
    r = curl(proxy.port, "--compressed", "-D", "-", url)
    head, _, body = r.stdout.partition(b"\r\n\r\n")
    assert b"Content-Encoding: gzip" in head
    assert body == page
    # A client that does not ask for it gets the page as it is.
    r = curl(proxy.port, "-D", "-", url)
    head, _, body = r.stdout.partition(b"\r\n\r\n")
    assert b"Content-Encoding" not in head and body == page


def test_web_interface_requests_recognised(proxy):
    got = exchange(proxy.port, b"GET /quillvane.cfg/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                   b"</html>")
    assert got.startswith(b"HTTP/1.1 200")
    assert "request for web interface from 127.0.0.1" in proxy.stdout()


def test_compressed_fetch_on_behalf_of_a_client_that_cannot_decode(work, daemon_factory, origin):
    from origin import PAGE
    work.edit_config(lambda root: root.find("./general/settings/compressin")
                     .__setattr__("text", "true"))
    proxy = daemon_factory("-d", DEBUG_LEVEL)
    r = curl(proxy.port, "-D", "-", f"{origin.url}/gzip")
    head, _, body = r.stdout.partition(b"\r\n\r\n")
    assert body == PAGE and b"Content-Encoding" not in head
    assert "asking server for encoded content" in proxy.stdout()
