"""Start-up with the shipped configuration, and what a configuration mistake
does: a failed start at once, with a message that says what and where."""

import functools
import http.server
import os
import socket
import subprocess
import threading
import xml.etree.ElementTree as ET

import pytest

from conftest import BIN, SOURCE, daemon_env, free_port, wait_for, wait_port


def test_shipped_listener_is_opened_from_the_network_section(work):
    port = free_port()
    work.edit_config(lambda root: [p.__setattr__("text", str(port))
                                   for p in root.findall("./network/listen/port")])
    proc = subprocess.Popen([BIN, "-f", "-c", work.config, "-s", work.section, "-l", work.log],
                            stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT,
                            env=daemon_env())
    try:
        assert wait_port(port)
        assert f"network: listening on 127.0.0.1:{port}" in work.read()
    finally:
        proc.terminate()
        proc.wait(timeout=10)


def start(work, *extra, foreground=True, config=None):
    """Starts the daemon; returns the finished process (it must not hang)."""
    args = [BIN, "-c", config or work.config, "-s", work.section, "-l", work.log,
            "-L", f"127.0.0.1:{free_port()}", *extra]
    if foreground:
        args.insert(1, "-f")
    return subprocess.run(args, capture_output=True, text=True, timeout=60, env=daemon_env())


def set_text(path, text):
    def change(root):
        root.find(path).text = text
    return change


def add_child(path, tag, text):
    def change(root):
        ET.SubElement(root.find(path), tag).text = text
    return change


def rename(path, tag):
    def change(root):
        root.find(path).tag = tag
    return change


def url_rule(host):
    def change(root):
        section = root.find("./url-filtering")
        rule = ET.SubElement(section, "deny")
        for tag, text in (("enabled", "true"), ("comment", "typo"), ("host", host),
                          ("file", "^/private")):
            ET.SubElement(rule, tag).text = text
    return change


MISTAKES = [
    ("flawed boolean", set_text("./network/listen/enabled", "True"),
     "section network, entry listen (line ", "element enabled: must be true or false, but it "
     "is given value True"),
    # The memory cache's section holds its own lock while it loads: a value
    # or element name that does not fit must still end the start at once.
    ("cache size", set_text("./cache/mem_size", "lots"),
     "section cache (line ", "element mem_size: must be a file size"),
    ("misspelt cache element", rename("./cache/mem_size", "memsize"),
     "section cache (line ", "unknown element memsize, given value 256M"),
    # A section whose rules are not built yet still has its values checked.
    ("section without rules yet", set_text("./ftp/timeout", "sixty"),
     "section ftp (line ", "element timeout: must be an integer, but it is given value sixty"),
    ("unknown element in an entry", add_child("./access/allow", "clients_", "10.0.0.1"),
     "section access, entry allow (line ", "unknown element clients_, given value 10.0.0.1"),
    ("unknown option word", set_text("./access/allow/permissions", "interface,proxy,conect"),
     "section access, entry allow (line ", "element permissions: must be a list of strings "
     "among these values : "),
    ("expression that does not compile", url_rule("(unclosed"),
     "section url-filtering, entry deny, element host: ",
     "must be a regular expression that compiles, but it is given value (unclosed"),
    ("download buffer of 0 bytes", set_text("./general/settings/maxdbuffer", "0"),
     "section general, entry settings, element maxdbuffer: ",
     "must be a file size above 0, but it is given value 0"),
]


@pytest.mark.parametrize("change,where,what", [m[1:] for m in MISTAKES],
                         ids=[m[0] for m in MISTAKES])
def test_configuration_mistake_is_a_failed_start_naming_it(work, change, where, what):
    work.edit_config(change)
    r = start(work)
    assert r.returncode == 1, r.stdout[-2000:]
    prefix = f"quillvane: configuration error in {work.config}: "
    line = next((l for l in r.stderr.splitlines() if l.startswith(prefix)), "")
    assert where in line and what in line, r.stderr
    assert "configuration error in" in work.read()


def test_mistake_in_the_background_is_told_to_whoever_started_it(work):
    work.edit_config(set_text("./ftp/timeout", "sixty"))
    r = start(work, "-p", work.file("quillvane.pid"), foreground=False)
    assert r.returncode == 1
    assert f"configuration error in {work.config}: section ftp" in r.stderr
    assert not os.path.exists(work.file("quillvane.pid"))


def test_wrong_section_file_is_a_failed_start_naming_it(work):
    module_schema = os.path.join(SOURCE, "etc", "modules", "icap.xml")
    r = subprocess.run([BIN, "-f", "-c", work.config, "-s", module_schema, "-l", work.log,
                        "-L", f"127.0.0.1:{free_port()}"],
                       capture_output=True, text=True, timeout=60, env=daemon_env())
    assert r.returncode == 1
    assert (f"quillvane: configuration error in {module_schema}: the section file has no "
            "section access") in r.stderr


class _Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


@pytest.fixture
def config_server(work):
    """A plain HTTP server handing out the work directory's files."""
    server = http.server.ThreadingHTTPServer(
        ("127.0.0.1", 0), functools.partial(_Quiet, directory=work.path))
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{server.server_address[1]}"
    server.shutdown()
    server.server_close()


def test_configuration_from_a_url(work, config_server):
    port = free_port()
    work.edit_config(lambda root: [p.__setattr__("text", str(port))
                                   for p in root.findall("./network/listen/port")])
    url = f"{config_server}/quillvane.xml"
    proc = subprocess.Popen([BIN, "-f", "-c", url, "-s", work.section, "-l", work.log],
                            stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT,
                            env=daemon_env())
    try:
        # The listener exists only in the fetched configuration.
        assert wait_port(port)
    finally:
        proc.terminate()
        proc.wait(timeout=10)


def test_configuration_url_that_fails_is_a_failed_start(work, config_server):
    r = start(work, config=f"{config_server}/absent.xml")
    assert r.returncode == 1
    assert (f"configuration error in {config_server}/absent.xml: fetching it gave status 404"
            in r.stderr)
    closed = f"http://127.0.0.1:{free_port()}/quillvane.xml"
    r = start(work, config=closed)
    assert r.returncode == 1
    assert f"configuration error in {closed}: fetching it failed" in r.stderr


def test_no_listener_at_all_is_a_failed_start(work):
    r = subprocess.run([BIN, "-f", "-c", work.config, "-s", work.section, "-l", work.log],
                       capture_output=True, text=True, timeout=20, env=daemon_env())
    assert r.returncode == 1
    assert "no address to listen on" in r.stderr
