"""Access control and Basic authentication through the proxy: who is served,
who gets the refusal page, the login challenge, real PAM verification and the
password cache, and the web interface login created at the first start."""

import base64
import os
import re
import socket
import subprocess
import signal
import uuid

import pytest

from conftest import BIN, curl, daemon_env, free_port, pid_alive, wait_for, wait_port

LOGIN_LINE = re.compile(r"web interface login created: user (\S+), password (\S+)")


def set_rule(**fields):
    """An edit_config change that sets fields of the shipped allow rule."""
    def change(root):
        rule = root.find("./access/allow")
        for name, value in fields.items():
            rule.find(name).text = value
    return change


def status_of(result):
    return int(result.stdout.decode()[-3:])


def get(port, url, *args):
    """curl through the proxy; the status code is the last three bytes."""
    return curl(port, "-o", "/dev/null", "-w", "%{http_code}", *args, url)


def exchange(port, request):
    """Sends one raw request and reads the reply until the proxy closes or
    a whole reply with its announced body has arrived."""
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(request)
        s.settimeout(30)
        got = b""
        while True:
            head, sep, body = got.partition(b"\r\n\r\n")
            if sep:
                m = re.search(rb"Content-Length: (\d+)", head)
                if m and len(body) >= int(m.group(1)):
                    return got
            chunk = s.recv(65536)
            if not chunk:
                return got
            got += chunk


def flush_request(origin, user, credentials=None):
    lines = [f"GET http://xx--password[{user}].127.0.0.1:{origin.port}/ HTTP/1.1",
             f"Host: 127.0.0.1:{origin.port}"]
    if credentials:
        token = base64.b64encode(credentials.encode()).decode()
        lines.append(f"Proxy-Authorization: Basic {token}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def test_loopback_client_is_served(proxy, origin):
    r = curl(proxy.port, f"{origin.url}/hello")
    assert r.returncode == 0 and len(r.stdout) > 0
    assert wait_for(lambda: "TCP_MISS/200" in proxy.stdout())
    assert "anonymous@127.0.0.1" in proxy.stdout()


def test_client_no_rule_admits_gets_noaccess(proxy, origin):
    r = curl(proxy.port, "--interface", "127.0.0.2", "-D", "-", f"{origin.url}/secret")
    head, _, body = r.stdout.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 403")
    assert b"Access denied" in body
    assert wait_for(lambda: "127.0.0.2 TCP_DENIED/403" in proxy.stdout())
    out = proxy.stdout()
    assert f"[IP:127.0.0.2] access policy has refused connection on port {proxy.port}" in out
    assert "[IP:127.0.0.2] Access Denied by Access Restrictions" in out
    # The origin never saw the request: the only connection it counts is
    # this direct one.
    r = subprocess.run(["curl", "-s", f"{origin.url}/connections"], capture_output=True,
                       timeout=30)
    assert r.stdout == b"1"


def test_basic_rule_challenges_with_its_realm(work, daemon_factory, origin):
    work.edit_config(set_rule(authenticate="true"))
    d = daemon_factory("-H", "proxy.test")
    r = curl(d.port, "-D", "-", "-o", "/dev/null", f"{origin.url}/x")
    head = r.stdout.decode()
    assert head.startswith("HTTP/1.1 407")
    assert 'Proxy-Authenticate: Basic realm="proxy.test"' in head
    assert "Proxy-support: Session-Based-Authentication" in head


# ---------------------------------------------------------------------------
# Real PAM: a service file of its own, a password file for pam_pwdfile and a
# pam_exec script that counts how often the stack runs.

class PamService:
    def __init__(self, directory):
        self.name = f"qv-test-{uuid.uuid4().hex[:12]}"
        self.path = os.path.join("/etc/pam.d", self.name)
        self.counter = os.path.join(directory, "pam-calls")
        script = os.path.join(directory, "count.sh")
        with open(script, "w") as f:
            f.write(f"#!/bin/sh\necho call >> {self.counter}\n")
        os.chmod(script, 0o755)
        self.user, self.password = "qvuser", "Right-Pass-1"
        crypted = subprocess.run(["openssl", "passwd", "-6", self.password], check=True,
                                 capture_output=True, text=True).stdout.strip()
        passwd = os.path.join(directory, "pam-passwd")
        with open(passwd, "w") as f:
            f.write(f"{self.user}:{crypted}\n")
        with open(self.path, "w") as f:
            f.write(f"auth optional pam_exec.so quiet {script}\n"
                    f"auth required pam_pwdfile.so pwdfile={passwd}\n"
                    "account required pam_permit.so\n")

    def calls(self):
        try:
            with open(self.counter) as f:
                return len(f.read().splitlines())
        except FileNotFoundError:
            return 0

    def remove(self):
        os.unlink(self.path)


@pytest.fixture
def pam(work):
    if os.geteuid() != 0:
        pytest.skip("writing a PAM service file into /etc/pam.d needs root")
    service = PamService(work.path)
    yield service
    service.remove()


def pam_proxy(work, daemon_factory, pam, *args):
    work.edit_config(set_rule(authenticate="true"))
    return daemon_factory("-x", pam.name, *args)


def test_pam_user_is_served_and_wrong_password_challenged(work, daemon_factory, origin, pam):
    d = pam_proxy(work, daemon_factory, pam)
    url = f"{origin.url}/pam"
    assert status_of(get(d.port, url, "-U", f"{pam.user}:{pam.password}")) == 200
    assert status_of(get(d.port, url, "-U", f"{pam.user}:wrong")) == 407
    assert status_of(get(d.port, url, "-U", f"nobody-here:{pam.password}")) == 407
    out = d.stdout()
    assert f"PAM: authentication succeeded for {pam.user}" in out
    assert "[pam: 7: PAM_AUTH_ERR] Authentication failure" in out
    assert f"{pam.user}@127.0.0.1" in out  # the user name in the request's log line
    assert pam.password not in out + work.read()


@pytest.mark.parametrize("args,expected_calls", [((), 1), (("-P", "0:0"), 10)])
def test_password_cache_spares_pam(work, daemon_factory, origin, pam, args, expected_calls):
    d = pam_proxy(work, daemon_factory, pam, *args)
    url = f"{origin.url}/cached"
    for _ in range(10):
        assert status_of(get(d.port, url, "-U", f"{pam.user}:{pam.password}")) == 200
    assert pam.calls() == expected_calls


def test_wrong_password_is_refused_from_the_cache(work, daemon_factory, origin, pam):
    d = pam_proxy(work, daemon_factory, pam)
    url = f"{origin.url}/negative"
    for _ in range(3):
        assert status_of(get(d.port, url, "-U", f"{pam.user}:wrong")) == 407
    assert pam.calls() == 1
    assert f"password cache: authentication failed for {pam.user}" in d.stdout()


def test_password_command_flushes_only_after_a_fresh_login(work, daemon_factory, origin, pam):
    d = pam_proxy(work, daemon_factory, pam)
    url = f"{origin.url}/flush"
    assert status_of(get(d.port, url, "-U", f"{pam.user}:wrong")) == 407
    assert pam.calls() == 1
    # Without the user's own valid login the command only challenges.
    for credentials in (None, f"{pam.user}:wrong", f"other:{pam.password}"):
        got = exchange(d.port, flush_request(origin, pam.user, credentials))
        assert got.startswith(b"HTTP/1.1 407"), got
    assert "flushed from cache" not in d.stdout()
    got = exchange(d.port, flush_request(origin, pam.user, f"{pam.user}:{pam.password}"))
    assert got.startswith(b"HTTP/1.1 200") and b"1 cached records for qvuser removed" in got, got
    assert wait_for(lambda: f"records for user: {pam.user} flushed from cache" in d.stdout())
    # The refusal is gone: PAM is asked again.
    calls = pam.calls()
    assert status_of(get(d.port, url, "-U", f"{pam.user}:wrong")) == 407
    assert pam.calls() == calls + 1


# ---------------------------------------------------------------------------
# The first start.

def test_first_start_creates_and_saves_an_interface_login(work, daemon_factory):
    d = daemon_factory()
    found = LOGIN_LINE.findall(d.stdout())
    assert len(found) == 1, d.stdout()
    user, password = found[0]
    assert user == "admin" and re.fullmatch(r"[A-Za-z0-9]{16}", password)
    saved = open(work.config).read()
    assert "<interface_user>admin</interface_user>" in saved
    assert "<interface_password>$pbkdf2-sha256$" in saved
    assert password not in saved
    d.stop()
    assert password not in work.read()
    # The next start finds the login and says nothing.
    second = daemon_factory()
    second.stop()
    assert "web interface login created" not in second.stdout()
    assert open(work.config).read() == saved


def test_first_start_in_the_background_reports_through_the_starter(work):
    pidfile = work.file("qv.pid")
    port = free_port()
    r = subprocess.run([BIN, "-c", work.config, "-s", work.section, "-l", work.log,
                        "-p", pidfile, "-L", f"127.0.0.1:{port}"],
                       capture_output=True, text=True, timeout=60, env=daemon_env())
    pid = int(open(pidfile).read()) if os.path.exists(pidfile) else 0
    try:
        assert r.returncode == 0, r.stderr
        assert wait_port(port)
        found = LOGIN_LINE.findall(r.stdout)
        assert len(found) == 1 and r.stdout.count("\n") == 1, r.stdout
        assert found[0][1] not in open(work.config).read() + work.read()
    finally:
        if pid > 0:
            os.kill(pid, signal.SIGTERM)
            assert wait_for(lambda: not pid_alive(pid), timeout=10)


def test_rule_with_a_fixed_password_requires_exactly_it(work, daemon_factory, origin):
    work.edit_config(set_rule(user="alice", password="s3cret"))
    d = daemon_factory()
    url = f"{origin.url}/fixed"
    for credentials, status in [(None, 407), ("alice:", 407), ("alice:wrong", 407),
                                (":s3cret", 407), ("alice:s3cret", 200)]:
        args = ("-U", credentials) if credentials is not None else ()
        assert status_of(get(d.port, url, *args)) == status, credentials
