"""Three quillvane instances on loopback, each with its own port, ICP port,
cache and files, named "127.0.0.1" (the master), "localhost" and "127.1"
(slaves copying the master's configuration every few seconds), with each
other and one squid as ICP siblings and later as a CARP array: an object
fetched through one instance is a sibling hit through another, a change on
the master reaches both slaves, every instance sends a URL to the same CARP
owner, and stopping one instance moves its URLs to the others without an
error at the client."""

import os
import re
import subprocess
import xml.etree.ElementTree as ET

import pytest

from conftest import (DEBUG_LEVEL, SQUID, Daemon, Origin, Squid, Workdir, access_lines,
                      carp_hash, curl, forwarding, free_port, free_udp_port, icp_query,
                      login_header, sanitizer_clean, wait_for)
from test_config_editor import log_in, page

pytestmark = pytest.mark.skipif(not os.path.exists(SQUID), reason="squid needed")

# Seconds between a slave's synchronisations.
INTERVAL = 2
LOGIN = re.compile(r"web interface login created: user (\S+), password (\S+)")


class Instance:
    """One member: its name (-H), its own directory, ports and logs."""

    def __init__(self, name):
        self.name = name
        self.work = Workdir()
        self.port = free_port()
        self.icp_port = free_udp_port()
        self.access = self.work.file("access.log")
        self.daemon = None
        self.args = ()
        self.env = None

    def start(self, *args, env=None):
        self.args, self.env = args or self.args, env or self.env
        self.daemon = Daemon(self.work, ("-d", DEBUG_LEVEL, "-a", self.access, "-H", self.name,
                                         *self.args), port=self.port, env=self.env)
        assert wait_for(lambda: f"listening on port *:{self.icp_port}" in self.stdout())

    def stdout(self):
        return self.daemon.stdout()

    def stop(self):
        if self.daemon is not None:
            self.daemon.stop()

    def get(self, url):
        r = curl(self.port, "-i", url)
        return r.stdout.decode(errors="replace")

    def peer_of(self, name):
        """The peer column of this member's access-log line for a file (the
        line is written just after the answer)."""
        lines = wait_for(lambda: [l for l in access_lines(self) if l[6].endswith("/" + name)])
        return lines[-1][8] if lines else None

    def fetched_directly(self, name):
        return sum(1 for l in access_lines(self)
                   if l[6].endswith("/" + name) and l[8].startswith("DIRECT/"))


class Mesh:
    def __init__(self):
        self.origin = Origin()
        self.squid = Squid()
        self.members = [Instance(n) for n in ("127.0.0.1", "localhost", "127.1")]
        self.master, *self.slaves = self.members
        rules = [{"host": m.name, "port": m.port, "icp_role": "2", "icp_port": m.icp_port}
                 for m in self.members]
        rules.append({"host": self.squid.host, "port": self.squid.port, "icp_role": "2",
                      "icp_port": self.squid.icp_port})
        forwarding(self.master.work, rules, icp_port=self.master.icp_port, icp_timeout=3000,
                   cache=True)
        # The slaves forward nothing until the master's rules reach them.
        for s in self.slaves:
            forwarding(s.work, [], enabled=False, icp_port=s.icp_port, cache=True)
        self.master.start()
        found = LOGIN.findall(self.master.stdout())
        assert found, self.master.stdout()
        self.login = found[0]
        for s in self.slaves:
            # Each keeps its own cache section: its ICP port and store.
            s.start("-M", f"127.0.0.1:{self.master.port}", "-I", str(INTERVAL), "-E", "cache",
                    env={"QUILLVANE_SYNC_LOGIN": "%s:%s" % self.login})

    def owner(self, url, members=None):
        return max(members or self.members, key=lambda m: carp_hash(url, m.name))

    def cleanup(self):
        for m in self.members:
            m.stop()
            assert sanitizer_clean(m.daemon), m.stdout()[-3000:]
            m.work.cleanup()
        self.squid.cleanup()
        self.origin.cleanup()


@pytest.fixture(scope="module")
def mesh():
    m = Mesh()
    yield m
    m.cleanup()


@pytest.fixture(scope="module")
def carp_mesh(mesh):
    """The mesh after the master was switched to CARP through its web
    interface (squid leaves the array) and both slaves took the change."""
    master = mesh.master
    before = [s.stdout().count("synchronized local configuration file") for s in mesh.slaves]
    changed = master.work.file("carp.xml")

    def to_carp(root):
        root.find("./forward/carp").text = "true"
        for rule in root.findall("./forward/upstream"):
            if rule.find("host").text == mesh.squid.host:
                rule.find("enabled").text = "false"
    tree = ET.parse(master.work.config)
    to_carp(tree.getroot())
    tree.write(changed, encoding="UTF-8", xml_declaration=True)
    log_in(master.daemon)
    assert "File loaded" in page(master.port, "/load", {"filename": changed, "overwrite": "yes"})
    for s, count in zip(mesh.slaves, before):
        assert wait_for(lambda: s.stdout().count("synchronized local configuration file") > count,
                        timeout=10 * INTERVAL), s.stdout()[-3000:]
    return mesh


def saved(member):
    return open(member.work.config).read()


# ---------------------------------------------------------------------------

def test_slaves_copy_the_master_only_with_its_login(mesh):
    master = mesh.master
    for s in mesh.slaves:
        out = s.stdout()
        assert f"synchronized local configuration file {s.work.config}" in out, out[-3000:]
        text = saved(s)
        # The master's rules, and the slave's own cache section.
        assert text.count("<upstream>") == 4 and f"<port>{mesh.squid.port}</port>" in text
        assert f"<icp_port>{s.icp_port}</icp_port>" in text
        # Nothing changed on the master since: fetched, not loaded again.
        assert wait_for(lambda: f"already syncronized with 127.0.0.1:{master.port}"
                        in s.stdout(), timeout=5 * INTERVAL)

    xml = f"http://127.0.0.1:{master.port}/quillvane.cfg/xml"
    user, password = mesh.login
    for credentials in ([], login_header(user, "wrong"), login_header("nobody", password)):
        r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", *credentials,
                            xml], capture_output=True, text=True, timeout=30)
        assert r.stdout == "401", credentials
    r = subprocess.run(["curl", "-s", "-i", *login_header(user, password), xml],
                       capture_output=True, text=True, timeout=30)
    head, body = r.stdout.split("\n\n", 1)
    assert head.startswith("HTTP/1.1 200") and "Last-Modified: " in head, head
    assert "Content-Type: text/xml" in head
    # Secrets travel as the hashes they are stored as.
    assert "<interface_password>$pbkdf2-sha256$" in body and password not in body


def test_an_object_fetched_once_is_a_sibling_hit_elsewhere(mesh):
    a, b, c = mesh.members
    url = mesh.origin.put("shared.txt", "fetched once\n")
    assert a.get(url).endswith("fetched once\n")
    assert a.peer_of("shared.txt") == "DIRECT/127.0.0.1"
    # Held by the first member (its ICP service says so), then asked of it.
    assert wait_for(lambda: (icp_query(a.icp_port, url) or b"\0")[0] == 2)
    assert b.get(url).endswith("fetched once\n")
    assert b.peer_of("shared.txt") == "SIBLING_HIT/127.0.0.1", b.stdout()[-3000:]
    assert c.get(url).endswith("fetched once\n")
    assert c.peer_of("shared.txt").startswith("SIBLING_HIT/"), c.stdout()[-3000:]
    assert mesh.origin.hits("shared.txt") == 1

    # squid, the fourth sibling, holds another object.
    other = mesh.origin.put("squids.txt", "held by squid\n")
    r = subprocess.run(["curl", "-s", "-x", f"{mesh.squid.host}:{mesh.squid.port}", other],
                       capture_output=True, timeout=30)
    assert r.stdout == b"held by squid\n"
    assert c.get(other).endswith("held by squid\n")
    assert c.peer_of("squids.txt") == f"SIBLING_HIT/{mesh.squid.host}", c.stdout()[-3000:]
    assert mesh.origin.hits("squids.txt") == 1


def test_a_change_on_the_master_reaches_both_slaves(carp_mesh):
    for s in carp_mesh.slaves:
        text = saved(s)
        assert "<carp>true</carp>" in text, text[text.find("<forward>"):text.find("<forward>") + 300]
        # What the slave does not take from the master stays its own.
        assert f"<icp_port>{s.icp_port}</icp_port>" in text


def test_every_member_sends_a_url_to_the_same_carp_owner(carp_mesh):
    members = carp_mesh.members
    port = carp_mesh.origin.port
    # Two URLs owned by each member.
    chosen = {}
    for i in range(1000):
        url = f"http://127.0.0.1:{port}/owned{i}.txt"
        picked = chosen.setdefault(carp_mesh.owner(url).name, [])
        if len(picked) < 2:
            picked.append(i)
    assert all(len(chosen.get(m.name, [])) == 2 for m in members), chosen
    for owner in members:
        for i in chosen[owner.name]:
            name = f"owned{i}.txt"
            url = carp_mesh.origin.put(name, f"object {i}\n")
            for via in members:
                out = via.get(url)
                assert out.startswith("HTTP/1.1 200") and out.endswith(f"object {i}\n"), out
            # Only the owner went to the origin, once; the others asked it.
            expected = [1 if m is owner else 0 for m in members]
            assert wait_for(lambda: [m.fetched_directly(name) for m in members] == expected), name
            assert carp_mesh.origin.hits(name) == 1


def test_stopping_a_member_moves_its_urls_to_the_others(carp_mesh):
    a, b, c = carp_mesh.members
    port = carp_mesh.origin.port
    urls = [f"http://127.0.0.1:{port}/moved{i}.txt" for i in range(2000)]
    owned = [u for u in urls if carp_mesh.owner(u) is c][:4]
    assert len(owned) == 4
    c.stop()
    for n, url in enumerate(owned):
        name = url.rsplit("/", 1)[1]
        carp_mesh.origin.put(name, f"moved {n}\n")
        for via in (a, b):
            out = via.get(url)
            assert out.startswith("HTTP/1.1 200") and out.endswith(f"moved {n}\n"), out
        # The URL hashes among the live members: the new owner fetched it.
        heir = carp_mesh.owner(url, [a, b])
        assert wait_for(lambda: heir.fetched_directly(name) == 1), name
        assert carp_mesh.origin.hits(name) == 1, name
    for m in (a, b):
        # The log is written in batches: the line is waited for.
        assert wait_for(lambda: f"peer 127.1:{c.port} is down" in m.stdout()), \
            m.stdout()[-3000:]

    # Back after its recovery interval: its URLs go to it again.
    c.start()
    fresh = [u for u in urls if carp_mesh.owner(u) is c][4:]

    def through_c():
        url = fresh.pop(0)
        name = url.rsplit("/", 1)[1]
        carp_mesh.origin.put(name, "back\n")
        assert a.get(url).endswith("back\n")
        return wait_for(lambda: c.fetched_directly(name) == 1, timeout=1)
    assert wait_for(through_c, timeout=90, step=1), a.stdout()[-3000:]
    assert wait_for(lambda: f"trying CARP member 127.1:{c.port} again" in a.stdout()), \
        a.stdout()[-3000:]


def test_a_slave_refused_by_its_master_keeps_its_own_configuration():
    master, slave = Instance("127.0.0.1"), Instance("localhost")
    try:
        for m in (master, slave):
            forwarding(m.work, [], enabled=False, icp_port=m.icp_port)
        master.start()
        user, _ = LOGIN.findall(master.stdout())[0]
        before = open(slave.work.config).read()
        slave.start("-M", f"127.0.0.1:{master.port}", "-I", "1",
                    env={"QUILLVANE_SYNC_LOGIN": f"{user}:not-the-password"})
        # Refused at start-up and again at every interval.
        assert wait_for(lambda: slave.stdout().count(
            f"127.0.0.1:{master.port} responded with 401") >= 3, timeout=20), slave.stdout()
        assert slave.stdout().count("failed to syncronize with master") >= 3
        assert "synchronized local configuration file" not in slave.stdout()
        assert open(slave.work.config).read() == before
        assert "configuration export refused" in master.stdout()
    finally:
        for m in (slave, master):
            m.stop()
            m.work.cleanup()
