"""The access log (-a) and the extended log (-e): one parsed line per finished
request of each kind, escaping of what clients send, a real log analyser
reading the access log, and rotation under load with each old-log policy."""

import glob
import gzip
import http.client
import json
import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import threading

import pytest

from conftest import DEBUG_LEVEL, curl, wait_for
from test_access import pam, set_rule  # noqa: F401  (pam is a fixture)
from test_cache import enable_cache, get, is_hit
from test_connect import allow_connect_port

ACCESS_LEGEND = ("#start_time_in_seconds.milliseconds elapsed_time client cachecode/status size "
                 "method url username peercode/peer mime")
ACCESS = re.compile(r"^(?P<start>\d+\.\d{3}) (?P<elapsed>\d+) (?P<client>\S+) "
                    r"(?P<code>[A-Z_]+)/(?P<status>\d+) (?P<size>\d+) (?P<method>\S+) "
                    r"(?P<url>\S+) (?P<user>\S+) (?P<peercode>[A-Z_]+)/(?P<peer>\S+) "
                    r"(?P<mime>\S+)$")
EXTENDED = re.compile(r'^"(?P<start>\d+\.\d{3})-(?P<id>\d+)-(?P<ip>[^"]*)-(?P<port>\d+)" '
                      r'(?P<elapsed>\d+) (?P<client>\S+) "(?P<user>[^"]*)" "(?P<cid>\d+)" '
                      r'\[(?P<date>\d\d/\w{3}/\d{4}:\d\d:\d\d:\d\d)\] '
                      r'"(?P<method>[^" ]+) (?P<url>[^"]*)" (?P<status>\d+) (?P<size>\d+) '
                      r'"(?P<referer>[^"]*)" "(?P<agent>[^"]*)" (?P<mime>\S+) '
                      r'"(?P<filter>[^"]*)" "(?P<profiles>[^"]*)" '
                      r'"(?P<ip2>[^":]*):(?P<port2>\d+)"$')


def logs(work):
    return work.file("access.log"), work.file("extended.log")


def start(daemon_factory, work, *args):
    a, e = logs(work)
    return daemon_factory("-d", DEBUG_LEVEL, "-a", a, "-e", e, *args)


def records(text, pattern):
    """The parsed records of a log's text; every line must parse."""
    # Whole lines: the last one ends with its newline too.
    assert text.endswith("\n"), text[-200:]
    lines = text[:-1].split("\n")
    assert lines[0].startswith("#"), lines[:2]
    out = []
    for line in lines[1:]:
        m = pattern.match(line)
        assert m, repr(line)
        out.append(m.groupdict())
    return out


def read(path):
    try:
        with open(path, errors="surrogateescape") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def wait_records(work, n):
    """Both logs once they hold at least n records each."""
    a, e = logs(work)
    assert wait_for(lambda: read(a).count("\n") > n and read(e).count("\n") > n,
                    timeout=15), (read(a), read(e))
    return records(read(a), ACCESS), records(read(e), EXTENDED)


def test_each_kind_of_request_gets_its_lines(work, daemon_factory, origin, nginx):
    enable_cache(work)
    allow_connect_port(work, nginx.port)
    with open(os.path.join(nginx.root, "page.html"), "wb") as f:
        f.write(b"x" * 1234)
    d = start(daemon_factory, work)
    cached = origin.url + "/cache/a?cc=max-age%3D600&size=5000"
    status, h, _ = get(d.port, cached)
    assert status == 200
    status, h, _ = get(d.port, cached)
    assert status == 200 and is_hit(h)
    denied = curl(d.port, "--interface", "127.0.0.2", "-o", "/dev/null", "-w", "%{size_download}",
                  f"{origin.url}/secret")
    logo = curl(d.port, "-o", "/dev/null", "-w", "%{size_download}",
                "http://quillvane.cfg/template/logo")
    tunnel = curl(d.port, "-p", "-o", "/dev/null", f"http://127.0.0.1:{nginx.port}/page.html")
    assert tunnel.returncode == 0

    access, extended = wait_records(work, 5)
    assert len(access) == len(extended) == 5
    miss, hit, refused, image, connect = access
    assert (miss["code"], miss["status"], miss["size"]) == ("TCP_MISS", "200", "5000")
    assert (miss["peercode"], miss["method"], miss["url"]) == ("DIRECT", "GET", cached)
    assert (hit["code"], hit["status"], hit["size"]) == ("TCP_HIT", "200", "5000")
    # A refusal counts the page the client was sent.
    assert (refused["code"], refused["status"]) == ("TCP_DENIED", "403")
    assert refused["client"] == "127.0.0.2"
    assert int(refused["size"]) == int(denied.stdout) > 0
    # The interface's image is no refusal.
    assert (image["code"], image["status"]) == ("TCP_MISS", "200")
    assert int(image["size"]) == int(logo.stdout) > 0
    assert image["peer"] == "quillvane"
    assert connect["method"] == "CONNECT" and connect["status"] == "200"
    assert int(connect["size"]) > 1234
    for a, e in zip(access, extended):
        assert (a["start"], a["status"], a["size"], a["method"], a["url"]) == \
            (e["start"], e["status"], e["size"], e["method"], e["url"])
        assert e["ip"] == e["ip2"] == "127.0.0.1" and e["port"] == e["port2"] == str(d.port)
        assert int(e["elapsed"]) == int(a["elapsed"])
    refused_ext = extended[2]
    assert refused_ext["filter"] == "access-section access policy restrictions"
    # The connection ids count up from the readiness probe's 1.
    assert [int(e["cid"]) for e in extended] == sorted(int(e["cid"]) for e in extended)
    for path in logs(work):
        assert stat.S_IMODE(os.stat(path).st_mode) == 0o640


def test_authenticated_user_and_wrong_password(work, daemon_factory, origin, pam):  # noqa: F811
    work.edit_config(set_rule(authenticate="true"))
    d = start(daemon_factory, work, "-x", pam.name)
    url = f"{origin.url}/pam"
    ok = curl(d.port, "-o", "/dev/null", "-w", "%{http_code}", "-U",
              f"{pam.user}:{pam.password}", url)
    bad = curl(d.port, "-o", "/dev/null", "-w", "%{http_code}", "-U", f"{pam.user}:wrong", url)
    assert (ok.stdout, bad.stdout) == (b"200", b"407")
    access, extended = wait_records(work, 2)
    # The user as the native log names it: user@client.
    assert (access[0]["user"], access[0]["code"]) == (f"{pam.user}@127.0.0.1", "TCP_MISS")
    assert extended[0]["user"] == f"{pam.user}@127.0.0.1"
    assert (access[1]["code"], access[1]["status"]) == ("TCP_DENIED", "407")
    both = read(logs(work)[0]) + read(logs(work)[1])
    assert pam.password not in both and "wrong" not in both


def test_client_text_cannot_forge_lines(work, daemon_factory, origin):
    d = start(daemon_factory, work)
    agent = 'evil" "x\x01\x7fy'
    with socket.create_connection(("127.0.0.1", d.port), timeout=10) as s:
        s.sendall((f"GET {origin.url}/plain HTTP/1.1\r\nHost: x\r\nUser-Agent: {agent}\r\n"
                   f"Referer: a\tb\r\nConnection: close\r\n\r\n").encode("latin-1"))
        while s.recv(65536):
            pass
    curl(d.port, "-o", "/dev/null", "-U", "us er:pw", f"{origin.url}/x")
    access, extended = wait_records(work, 2)
    assert extended[0]["agent"] == "evil%22 %22x%01%7fy"
    assert extended[0]["referer"] == "a%09b"
    for path in logs(work):
        assert not re.search(r"[\x00-\x09\x0b-\x1f\x7f]", read(path))


# ---------------------------------------------------------------------------
# A real analyser reads the access log.

def analyser_log(work, daemon_factory, nginx, n):
    with open(os.path.join(nginx.root, "f.html"), "wb") as f:
        f.write(b"y" * 700)
    d = start(daemon_factory, work)
    for i in range(n):
        r = curl(d.port, "-o", "/dev/null", f"http://127.0.0.1:{nginx.port}/f.html?n={i}")
        assert r.returncode == 0
    curl(d.port, "--interface", "127.0.0.2", "-o", "/dev/null", f"http://127.0.0.1:{nginx.port}/")
    wait_records(work, n + 1)
    return logs(work)[0]


def test_goaccess_counts_the_requests(work, daemon_factory, nginx):
    if shutil.which("goaccess") is None:
        pytest.skip("goaccess is not installed (scripts/install-deps.sh)")
    path = analyser_log(work, daemon_factory, nginx, 12)
    report = work.file("report.json")
    r = subprocess.run(["goaccess", path, "--log-format=%x.%^ %~%L %h %^/%s %b %m %U",
                        "--date-format=%s", "--time-format=%s", "--no-global-config",
                        "-o", report], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    with open(report) as f:
        general = json.load(f)["general"]
    assert general["valid_requests"] == 13
    assert general["bandwidth"] >= 12 * 700


def test_calamaris_counts_the_requests(work, daemon_factory, nginx):
    if shutil.which("calamaris") is None:
        pytest.skip("calamaris is not installed (scripts/install-deps.sh)")
    path = analyser_log(work, daemon_factory, nginx, 9)
    with open(path, "rb") as f:
        r = subprocess.run(["calamaris", "-a"], stdin=f, capture_output=True, text=True,
                           timeout=60)
    assert r.returncode == 0, r.stderr
    m = re.search(r"lines parsed:\s+lines\s+(\d+)", r.stdout)
    assert m and int(m.group(1)) == 10, r.stdout[:2000]
    assert re.search(r"invalid lines:\s+lines\s+0\s", r.stdout), r.stdout[:2000]
    denied = [line for line in r.stdout.splitlines() if "TCP_DENIED" in line]
    assert denied and all(re.search(r"TCP_DENIED\s+1\s", line) for line in denied), denied


# ---------------------------------------------------------------------------
# Rotation under load: every request appears exactly once across the files.

def load(port, target, ids, errors):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        for i in ids:
            c.request("GET", f"{target}/f.html?id={i}")
            r = c.getresponse()
            r.read()
            if r.status != 200:
                errors.append(r.status)
    except Exception as e:  # noqa: BLE001
        errors.append(e)
    finally:
        c.close()


def ids_in(text):
    return re.findall(r"f\.html\?id=(\d+)", text)


def gathered(work, name):
    """The ids of every file that holds or held the log `name`."""
    found = []
    for path in glob.glob(work.file(f"*{name}*")):
        if path.endswith(".gz"):
            with gzip.open(path, "rt") as f:
                found += ids_in(f.read())
        else:
            found += ids_in(read(path))
    return found


@pytest.mark.parametrize("policy", ["0", "1", "2"])
def test_rotation_under_load_loses_nothing(work, daemon_factory, nginx, policy):
    with open(os.path.join(nginx.root, "f.html"), "wb") as f:
        f.write(b"z" * 100)
    args = ["-j", policy]
    if policy != "0":
        args += ["-J", "20000"]  # size rotations as well as USR1
    d = daemon_factory("-a", work.file("access.log"), "-e", work.file("extended.log"), *args)
    target = f"http://127.0.0.1:{nginx.port}"
    total, workers = 1200, 6
    errors = []
    threads = [threading.Thread(target=load, args=(d.port, target, range(w, total, workers),
                                                   errors)) for w in range(workers)]
    for t in threads:
        t.start()
    rotations = 0
    while any(t.is_alive() for t in threads) or rotations < 2:
        moved = policy != "0"
        if policy == "0":
            # As logrotate does: rename, then USR1 (with -j 0 a rotation
            # without the rename deletes the old lines, as it should). A log
            # not reopened since the last rotation has no file to rename yet,
            # and one opened after this look would be deleted by the signal:
            # the signal waits for a round in which both logs were renamed.
            renamed = 0
            for name in ("access.log", "extended.log"):
                if os.path.exists(work.file(name)):
                    os.rename(work.file(name), work.file(f"{name}.{rotations}"))
                    renamed += 1
            moved = renamed == 2
        if moved:
            d.signal(signal.SIGUSR1)
        rotations += 1
        for t in threads:
            t.join(timeout=0.3)
    assert not errors, errors[:5]
    expected = sorted(str(i) for i in range(total))
    for name in ("access.log", "extended.log"):
        # Files move while they are read: wait for every id, then count.
        assert wait_for(lambda: set(gathered(work, name)) >= set(expected), timeout=20), (
            name, len(set(gathered(work, name))), policy)
    if policy == "1":
        # A rotation compresses every queued file before it returns.
        d.signal(signal.SIGUSR1)
    for name in ("access.log", "extended.log"):
        # A file renamed between listing the directory and reading it reads
        # as missing: the count is taken again until it holds still.
        whole = wait_for(lambda: sorted(gathered(work, name)) == expected, timeout=10)
        got = gathered(work, name)
        assert whole, (name, len(got), len(set(got)))
        rotated = [p for p in glob.glob(work.file(f"*-{name}*"))]
        if policy == "1":
            assert wait_for(lambda: all(p.endswith(".gz") for p in glob.glob(
                work.file(f"[0-9]*-{name}*")))), glob.glob(work.file(f"*-{name}*"))
        elif policy == "2":
            assert rotated and not any(p.endswith(".gz") for p in rotated)
        else:
            assert not rotated
    # Every file starts with its legend and holds whole lines only.
    for path in glob.glob(work.file("*access.log*")):
        text = gzip.open(path, "rt").read() if path.endswith(".gz") else read(path)
        if text:
            records(text, ACCESS)
