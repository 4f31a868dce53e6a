"""Shared fixtures: the daemon under test, started on a free loopback port and
stopped by its own process id."""

import base64
import os
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time
import xml.etree.ElementTree as ET

import pytest

BIN = os.environ.get("QUILLVANE_BIN", "")
SOURCE = os.environ.get(
    "QUILLVANE_SOURCE", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
)


def daemon_env():
    env = dict(os.environ)
    # Leak checking at exit belongs to the unit tests; the daemon ends with
    # _exit on its normal paths and exit() only on start-up errors.
    env["ASAN_OPTIONS"] = "detect_leaks=0"
    return env


def free_port(host="127.0.0.1"):
    with socket.socket() as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def free_udp_port(host="127.0.0.1"):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def wait_port(port, timeout=15.0, host="127.0.0.1"):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            with socket.create_connection((host, port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def wait_for(predicate, timeout=10.0, step=0.05):
    deadline = time.time() + timeout
    while time.time() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


# The daemon writes its native log and console lines in batches, a few
# milliseconds after they are logged. Reading them waits until the file has
# stopped growing for much longer than that.
LOG_QUIET = 0.05


def settled(path, quiet=LOG_QUIET, timeout=5.0):
    deadline = time.monotonic() + timeout
    last, since = None, time.monotonic()
    while time.monotonic() < deadline:
        try:
            size = os.path.getsize(path)
        except OSError:
            size = -1
        now = time.monotonic()
        if size != last:
            last, since = size, now
        elif now - since >= quiet:
            return
        time.sleep(0.01)


def pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    # A zombie still answers signal 0.
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ", 1)[1][0] != "Z"
    except OSError:
        return False


def terminate(proc, out):
    """Stops a process by its own id (TERM, then KILL after 10 s), closes
    its output file and returns its exit status."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    out.close()
    return proc.returncode


def thread_count(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def all_asleep(pid):
    """Whether every thread of the process is blocked: none is running or
    on its way to a wait."""
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                state = f.read().rsplit(") ", 1)[1][0]
        except (OSError, IndexError):
            continue  # ended meanwhile
        if state != "S":
            return False
    return True


def all_read(sock):
    """Whether the far end of a loopback connection, a server's accepted
    socket, has read every byte this socket sent it (its receive queue is
    empty)."""
    def hexaddr(addr):
        ip, port = addr
        return "%08X:%04X" % (int.from_bytes(socket.inet_aton(ip), "little"), port)

    here, there = hexaddr(sock.getsockname()), hexaddr(sock.getpeername())
    with open("/proc/net/tcp") as f:
        for line in f.read().splitlines()[1:]:
            fields = line.split()
            if fields[1] == there and fields[2] == here:
                return int(fields[4].split(":")[1], 16) == 0
    return False


def idle_thread_count(daemon, timeout=15):
    """The threads of a daemon just started, once the thread that served
    its readiness probe has waited out its -T seconds and ended: the count
    drops by one then. (Should that thread already be gone, the count
    cannot drop and the wait ends at `timeout` with the right count.)"""
    started = thread_count(daemon.pid)
    wait_for(lambda: thread_count(daemon.pid) < started, timeout=timeout)
    return thread_count(daemon.pid)


class Workdir:
    """A directory that the daemon can use even after it drops to nobody."""

    def __init__(self):
        self.path = tempfile.mkdtemp(prefix="qv-e2e-")
        os.chmod(self.path, 0o777)
        for name in ("section.xml", "quillvane.xml"):
            dst = os.path.join(self.path, name)
            shutil.copy(os.path.join(SOURCE, "etc", name), dst)
            os.chmod(dst, 0o644)
        self.section = os.path.join(self.path, "section.xml")
        self.config = os.path.join(self.path, "quillvane.xml")
        self.log = os.path.join(self.path, "native.log")
        # Tests listen on their own port (-L); the shipped listener on 3128
        # would collide between tests running side by side.
        self.edit_config(lambda root: [p.__setattr__("text", "-1")
                                       for p in root.findall("./network/listen/port")])
        # The shipped cache would answer repeated requests of other tests and
        # write below the directory the tests run from: tests that want it
        # turn it on (enable_cache), with its store inside this directory.
        self.edit_config(self._cache_off)

    def _cache_off(self, root):
        root.find("./cache/enabled").text = "false"
        for d in root.findall("./cache/store/directory"):
            d.text = os.path.join(self.path, "cache")

    def edit_config(self, change):
        """Applies change(root) to the configuration file."""
        tree = ET.parse(self.config)
        change(tree.getroot())
        tree.write(self.config, encoding="UTF-8", xml_declaration=True)

    def grant(self, permissions):
        """Sets the permissions of the shipped loopback access rule."""
        self.edit_config(lambda root: root.find("./access/allow/permissions").__setattr__(
            "text", permissions))

    def file(self, name):
        return os.path.join(self.path, name)

    def read(self, name="native.log"):
        # The native log and a daemon's standard output are written in
        # batches.
        if name == "native.log" or name.endswith(".out"):
            settled(self.file(name))
        try:
            with open(self.file(name), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def cleanup(self):
        shutil.rmtree(self.path, ignore_errors=True)


class Daemon:
    """quillvane in the foreground, listening on its own free port."""

    def __init__(self, work, args=(), port=None, preexec_fn=None, env=None):
        self.work = work
        self.port = port or free_port()
        self.stdout_path = work.file("stdout.txt")
        cmd = [BIN, "-f", "-c", work.config, "-s", work.section, "-l", work.log,
               "-L", f"127.0.0.1:{self.port}", *args]
        self.out = open(self.stdout_path, "wb")
        self.proc = subprocess.Popen(cmd, stdout=self.out, stderr=subprocess.STDOUT,
                                     env={**daemon_env(), **(env or {})},
                                     preexec_fn=preexec_fn)
        self.pid = self.proc.pid
        if not wait_port(self.port):
            self.stop()
            raise RuntimeError("quillvane did not start:\n" + self.stdout())
        # The readiness probe was client 1; let its thread finish with it so
        # that tests start from a quiet daemon.
        wait_for(lambda: "[1] network: 127.0.0.1 disconnected" in self.stdout()
                 or "network:" not in self.stdout(), timeout=5)

    def stdout(self):
        settled(self.stdout_path)
        with open(self.stdout_path, errors="replace") as f:
            return f.read()

    def signal(self, sig):
        os.kill(self.pid, sig)

    def stop(self):
        return terminate(self.proc, self.out)


@pytest.fixture
def work():
    w = Workdir()
    yield w
    w.cleanup()


@pytest.fixture
def daemon_factory(work):
    started = []

    def start(*args, **kw):
        d = Daemon(work, args, **kw)
        started.append(d)
        return d

    yield start
    for d in started:
        d.stop()


@pytest.fixture
def daemon(daemon_factory):
    return daemon_factory()


def run(args, timeout=20, **kw):
    return subprocess.run([BIN, *args], capture_output=True, text=True, timeout=timeout,
                          env=daemon_env(), **kw)


requires_root = pytest.mark.skipif(os.geteuid() != 0, reason="needs root to switch identity")


# ---------------------------------------------------------------------------
# Real peers for the request path: nginx as the origin, a scripted Python
# origin for replies nginx does not make on demand, and the daemon in front.

E2E_DIR = os.path.dirname(os.path.abspath(__file__))
# Full debug logging, so that tests can see the proxy's decisions.
DEBUG_LEVEL = "268435455"


class Peer:
    """A process started for a test and stopped by its own process id."""

    def __init__(self, cmd, port, log_path, cwd=None):
        self.port = port
        self.log_path = log_path
        self.out = open(log_path, "wb")
        self.proc = subprocess.Popen(cmd, stdout=self.out, stderr=subprocess.STDOUT, cwd=cwd)
        self.pid = self.proc.pid
        if not wait_port(port):
            self.stop()
            raise RuntimeError(f"{cmd[0]} did not start")

    def stop(self):
        terminate(self.proc, self.out)


@pytest.fixture
def nginx(work):
    """nginx-light serving work/www on a free loopback port."""
    root = work.file("www")
    prefix = work.file("nginx")
    for d in (root, prefix, os.path.join(prefix, "tmp"), os.path.join(prefix, "logs")):
        os.makedirs(d, exist_ok=True)
    port = free_port()
    conf = os.path.join(prefix, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""worker_processes 1;
error_log {prefix}/logs/error.log;
pid {prefix}/nginx.pid;
events {{ worker_connections 1024; }}
http {{
  access_log {prefix}/logs/access.log;
  client_body_temp_path {prefix}/tmp; proxy_temp_path {prefix}/tmp;
  fastcgi_temp_path {prefix}/tmp; uwsgi_temp_path {prefix}/tmp; scgi_temp_path {prefix}/tmp;
  types {{ text/html html; image/png png; application/octet-stream bin; }}
  keepalive_requests 1000;
  server {{ listen 127.0.0.1:{port}; root {root}; }}
}}
""")
    peer = Peer(["nginx", "-p", prefix, "-c", conf, "-g", "daemon off;"], port,
                work.file("nginx.out"))
    peer.root = root
    peer.access_log = os.path.join(prefix, "logs", "access.log")
    yield peer
    peer.stop()


@pytest.fixture
def origin(work):
    """The scripted origin of origin.py."""
    port = free_port()
    peer = Peer(["/usr/bin/python3", os.path.join(E2E_DIR, "origin.py"), str(port)], port,
                work.file("origin.out"))
    peer.url = f"http://127.0.0.1:{port}"
    yield peer
    peer.stop()


@pytest.fixture
def proxy(daemon_factory):
    """The daemon with full debug logging."""
    d = daemon_factory("-d", DEBUG_LEVEL)
    yield d
    # A sanitizer build reports memory and undefined-behaviour errors on
    # standard output; none may appear.
    out = d.stdout()
    assert "ERROR: AddressSanitizer" not in out and "runtime error:" not in out, out[-4000:]


def curl(proxy_port, *args, timeout=120):
    """curl through the proxy; returns the completed process (bytes)."""
    cmd = ["curl", "-s", "-S", "-x", f"127.0.0.1:{proxy_port}", *args]
    return subprocess.run(cmd, capture_output=True, timeout=timeout)


# ---------------------------------------------------------------------------
# Upstream peers: squid (parent, ICP sibling) and nginx with files dated in
# the past, so that caches hold them fresh; the forward section's rules.

SQUID = shutil.which("squid") or "/usr/sbin/squid"


def scratch(prefix):
    path = tempfile.mkdtemp(prefix=prefix)
    os.chmod(path, 0o777)
    return path


def sanitizer_clean(daemon):
    out = daemon.stdout()
    return "ERROR: AddressSanitizer" not in out and "runtime error:" not in out


class Squid:
    """squid in the foreground with its own configuration and -n name. It
    lives on 127.0.0.2: squid ignores every ICP packet from its own address,
    and the daemon and the tests speak from 127.0.0.1."""

    host = "127.0.0.2"

    count = 0

    def __init__(self, extra="", icp=True, http_port=None, icp_port=None):
        Squid.count += 1
        self.name = f"qvtest{os.getpid()}x{Squid.count}"
        self.dir = scratch("qv-squid-")
        self.port = http_port or free_port(self.host)
        self.icp_port = (icp_port or free_udp_port(self.host)) if icp else 0
        self.access_log = os.path.join(self.dir, "access.log")
        self.conf = os.path.join(self.dir, "squid.conf")
        with open(self.conf, "w") as f:
            f.write(f"""http_port {self.host}:{self.port}
icp_port {self.icp_port}
udp_incoming_address {self.host}
pid_filename {self.dir}/squid.pid
cache_log {self.dir}/cache.log
access_log stdio:{self.access_log} squid
coredump_dir {self.dir}
netdb_filename none
pinger_enable off
cache_mem 8 MB
shutdown_lifetime 0 seconds
visible_hostname {self.name}.test
refresh_pattern . 60 100% 60
icp_access allow all
{extra}
http_access allow all
""")
        self.start()

    def start(self):
        self.out = open(os.path.join(self.dir, "squid.out"), "ab")
        self.proc = subprocess.Popen([SQUID, "-N", "-f", self.conf, "-n", self.name],
                                     stdout=self.out, stderr=subprocess.STDOUT)
        if not wait_port(self.port, timeout=30, host=self.host):
            self.stop()
            raise RuntimeError("squid did not start: " + self.read("cache.log"))
        if self.icp_port:
            assert wait_for(lambda: "Accepting ICP messages" in self.read("cache.log"),
                            timeout=30), self.read("cache.log")

    def read(self, name):
        try:
            with open(os.path.join(self.dir, name), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def log(self):
        return self.read("access.log")

    def stop(self):
        terminate(self.proc, self.out)

    def cleanup(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


class Origin:
    """nginx serving a directory of files, each with a long-past mtime so that
    caches hold them fresh."""

    def __init__(self):
        self.dir = scratch("qv-origin-")
        self.root = os.path.join(self.dir, "www")
        for d in (self.root, os.path.join(self.dir, "tmp"), os.path.join(self.dir, "logs")):
            os.makedirs(d, exist_ok=True)
        self.port = free_port()
        self.access_log = os.path.join(self.dir, "logs", "access.log")
        conf = os.path.join(self.dir, "nginx.conf")
        d = self.dir
        with open(conf, "w") as f:
            f.write(f"""worker_processes 1;
error_log {d}/logs/error.log;
pid {d}/nginx.pid;
events {{ worker_connections 256; }}
http {{
  access_log {self.access_log};
  client_body_temp_path {d}/tmp; proxy_temp_path {d}/tmp;
  fastcgi_temp_path {d}/tmp; uwsgi_temp_path {d}/tmp; scgi_temp_path {d}/tmp;
  types {{ text/plain txt; }}
  server {{ listen 127.0.0.1:{self.port}; root {self.root}; }}
}}
""")
        self.peer = Peer(["nginx", "-p", d, "-c", conf, "-g", "daemon off;"], self.port,
                         os.path.join(d, "nginx.out"))

    def put(self, name, text):
        path = os.path.join(self.root, name)
        with open(path, "w") as f:
            f.write(text)
        past = time.time() - 30 * 86400
        os.utime(path, (past, past))
        return f"http://127.0.0.1:{self.port}/{name}"

    def hits(self, name):
        try:
            with open(self.access_log) as f:
                return sum(1 for line in f if f"GET /{name} " in line)
        except FileNotFoundError:
            return 0

    def cleanup(self):
        self.peer.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


RULE_DEFAULTS = {"enabled": "true", "comment": "", "ldap_profiles": "", "profiles": "",
                 "host": "", "user": "", "password": "", "domain": "", "port": "-1",
                 "icp_role": "0", "icp_port": "3130", "forward_type": "0",
                 "protocols": "http,ftp,connect"}


def forwarding(work, rules, carp=False, enabled=True, icp_port=None, icp_timeout=None,
               cache=False):
    def change(root):
        fwd = root.find("./forward")
        for child in list(fwd):
            if child.tag == "upstream":
                fwd.remove(child)
        fwd.find("enabled").text = "true" if enabled else "false"
        fwd.find("carp").text = "true" if carp else "false"
        for rule in rules:
            e = ET.SubElement(fwd, "upstream")
            for name, value in {**RULE_DEFAULTS, **rule}.items():
                ET.SubElement(e, name).text = str(value)
        # Tunnels to the test origin's port.
        root.find("./general/settings/cportrange").text = "1-65535"
        c = root.find("./cache")
        if icp_port is not None:
            c.find("icp_port").text = str(icp_port)
        if icp_timeout is not None:
            c.find("icp_timeout").text = str(icp_timeout)
        if cache:
            c.find("enabled").text = "true"
            store = c.find("store")
            store.find("directory").text = work.file("cache")
    work.edit_config(change)


def access_lines(daemon):
    try:
        with open(daemon.access) as f:
            return [line.split() for line in f if line.strip()]
    except FileNotFoundError:
        return []


def carp_hash(url, name):
    m32 = 0xFFFFFFFF

    def rotl(x, n):
        return ((x << n) | (x >> (32 - n))) & m32

    def h(text):
        v = 0
        for c in text.encode():
            v = (v + rotl(v, 19) + c) & m32
        return v
    member = rotl((h(name) * 0x62531966) & m32, 21)
    return rotl(((h(url) ^ member) * 0x62531966) & m32, 21)


def icp_query(port, url, number=42, source="127.0.0.1"):
    payload = b"\x7f\x00\x00\x01" + url.encode() + b"\x00"
    packet = struct.pack("!BBHIII", 1, 2, 20 + len(payload), number, 0, 0) + b"\0" * 4 + payload
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(0.5)
        s.bind((source, 0))
        s.sendto(packet, ("127.0.0.1", port))
        try:
            return s.recv(65536)
        except socket.timeout:
            return None


def login_header(user, password):
    """curl arguments presenting an interface login as a slave does."""
    token = base64.b64encode(f"{user}:{password}".encode()).decode()
    return ["-H", f"X-Quillvane-Login: Basic {token}"]
