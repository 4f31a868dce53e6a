"""Keep-alive on both sides: one client connection and one upstream
connection for several requests, pipelining, and idle clients parked in the
client pool at the cost of one thread."""

import resource
import socket
import time

import pytest

from conftest import curl, thread_count, wait_for


def test_two_urls_share_client_and_upstream_connection(proxy, origin):
    r = curl(proxy.port, "-v", f"{origin.url}/a", f"{origin.url}/b")
    assert r.returncode == 0
    assert r.stdout == b"hello\nhello\n"
    # curl kept its connection to the proxy ...
    assert b"Re-using existing connection" in r.stderr
    # ... and the proxy kept its connection to the origin.
    assert wait_for(lambda: "Connection Pool: hit" in proxy.stdout(), timeout=5)
    seen = curl(proxy.port, f"{origin.url}/connections").stdout
    assert seen == b"1"


def test_pipelined_requests_answered_in_order(proxy, origin):
    host = f"127.0.0.1:{origin.port}"
    reqs = b"".join(f"GET {origin.url}/{n} HTTP/1.1\r\nHost: {host}\r\n\r\n".encode()
                    for n in ("one", "two", "three"))
    with socket.create_connection(("127.0.0.1", proxy.port)) as s:
        s.sendall(reqs)
        s.settimeout(10)
        got = b""
        while got.count(b"hello\n") < 3:
            chunk = s.recv(65536)
            assert chunk, got
            got += chunk
    assert got.count(b"HTTP/1.1 200") == 3
    assert "Pipelined Request" in proxy.stdout()


def test_idle_clients_parked_in_one_pool_thread(proxy, origin):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 8192)), hard))
    host = f"127.0.0.1:{origin.port}"
    request = f"GET {origin.url}/x HTTP/1.1\r\nHost: {host}\r\n\r\n".encode()
    base = thread_count(proxy.pid)
    clients = []
    try:
        for i in range(2000):
            s = socket.create_connection(("127.0.0.1", proxy.port), timeout=30)
            s.sendall(request)
            clients.append(s)
        for s in clients:
            got = b""
            while not got.endswith(b"hello\n"):
                got += s.recv(65536)
        # Every client is idle now: after the keep-alive wait the threads
        # hand them to the pool and end (-T), leaving the pool thread.
        parked = wait_for(lambda: thread_count(proxy.pid) <= base + 3, timeout=60, step=0.5)
        assert parked, thread_count(proxy.pid)
        assert proxy.stdout().count("adding connection to pool") >= 2000
        # Each parked client is served again when it speaks.
        for s in clients[:: 50]:
            s.sendall(request)
            got = b""
            while not got.endswith(b"hello\n"):
                got += s.recv(65536)
            assert got.startswith(b"HTTP/1.1 200")
    finally:
        for s in clients:
            s.close()


def test_stale_pooled_connection_is_retried_on_a_new_one(proxy, origin):
    # The origin drops, unanswered, the next request on the connection that
    # served /stale; the proxy reconnects and sends the request again.
    r = curl(proxy.port, f"{origin.url}/stale", f"{origin.url}/again")
    assert r.stdout == b"hello\nhello\n"
    out = proxy.stdout()
    assert "Connection Pool: hit" in out
    assert "retry:1 to get response headers from 127.0.0.1" in out


def test_request_without_body_that_is_not_idempotent_never_takes_a_pooled_connection(
        proxy, origin):
    r = curl(proxy.port, f"{origin.url}/stale", "-X", "POST", f"{origin.url}/again")
    assert r.stdout == b"hello\nhello\n"
    # The POST went on a new connection: it is never sent twice.
    assert "retry:" not in proxy.stdout()
    assert curl(proxy.port, f"{origin.url}/connections").stdout in (b"2", b"3")


def test_requests_counted_once_each(proxy, origin):
    curl(proxy.port, f"{origin.url}/a", f"{origin.url}/b", f"{origin.url}/c")
    assert wait_for(lambda: "disconnected after making 3 requests" in proxy.stdout())
