"""The native log: line format, the -d mask, rotation by size, HUP and USR1."""

import os
import re
import signal
import socket

from conftest import wait_for

REQUEST = b"GET / HTTP/1.0\r\n\r\n"
LINE = re.compile(r"^\d{4} \d\d \d\d \d\d:\d\d:\d\d \[\d+\] ")


def hit(port, n=1):
    for _ in range(n):
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            s.sendall(REQUEST)
            while s.recv(4096):
                pass


def settle(d, work):
    """Writes a last line and waits for it, so the current file exists."""
    d.signal(signal.SIGUSR2)
    assert wait_for(lambda: "Received Test Signal for USR2" in work.read())


def test_native_line_format_and_client_id(daemon, work):
    hit(daemon.port, 2)
    assert wait_for(lambda: "disconnected after making 1 requests" in work.read())
    lines = work.read().splitlines()
    assert lines and all(LINE.match(line) for line in lines), lines
    # Each connection's lines carry its own client id, counted from 1 (the
    # fixture's readiness probe was client 1).
    for client in (2, 3):
        assert wait_for(lambda: f"[{client}] network: 127.0.0.1 disconnected after making 1 "
                        "requests" in work.read())
    assert any("[0] network: listening on 127.0.0.1:" in line for line in lines)
    # In the foreground the same lines go to standard output.
    assert "listening on 127.0.0.1:" in daemon.stdout()


def test_level_mask_filters_categories(daemon_factory, work):
    d = daemon_factory("-d", "1")  # requests only
    hit(d.port)
    d.signal(signal.SIGUSR2)  # an advice line: always written
    assert wait_for(lambda: "Received Test Signal for USR2" in work.read())
    assert "network:" not in work.read()
    assert "network:" not in d.stdout()


def test_rotation_at_size_limit_keeps_time_stamped_files(daemon_factory, work):
    d = daemon_factory("-J", "3000", "-j", "2")
    hit(d.port, 40)
    settle(d, work)
    rotated = wait_for(lambda: [n for n in os.listdir(work.path)
                                if re.fullmatch(r"\d{14}-native\.log(\.\d+)?", n)])
    assert rotated
    assert os.path.getsize(work.log) < 3000
    for name in rotated:
        assert os.path.getsize(work.file(name)) >= 3000 - 200


def test_rotation_with_delete_policy_starts_a_new_file(daemon_factory, work):
    d = daemon_factory("-J", "3000", "-j", "0")
    hit(d.port, 40)
    settle(d, work)
    assert os.path.getsize(work.log) < 3000
    assert sorted(n for n in os.listdir(work.path) if "native" in n) == ["native.log"]


def test_usr1_rotates_the_native_log(daemon_factory, work):
    d = daemon_factory("-j", "2")
    hit(d.port)
    d.signal(signal.SIGUSR1)
    rotated = wait_for(lambda: [n for n in os.listdir(work.path)
                                if re.fullmatch(r"\d{14}-native\.log(\.\d+)?", n)])
    assert len(rotated) == 1
    assert "Recieved Signal for Log Rotation" in work.read(rotated[0])
    hit(d.port)
    assert wait_for(lambda: "disconnected" in work.read())


def test_hup_closes_listeners_and_keeps_running(daemon, work):
    hit(daemon.port)
    daemon.signal(signal.SIGHUP)
    assert wait_for(lambda: "Received HUP Signal for cleaning cache and closing all FDs"
                    in work.read())

    def refused():
        try:
            socket.create_connection(("127.0.0.1", daemon.port), timeout=1).close()
            return False
        except ConnectionRefusedError:
            return True

    assert wait_for(refused)
    assert daemon.proc.poll() is None
