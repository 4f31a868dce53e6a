"""URL and MIME filters: block pages, the bypass command, the diagnostic
pages and what the connections do after a block."""

import re
import socket
import urllib.parse
import xml.etree.ElementTree as ET

import pytest

from conftest import DEBUG_LEVEL, curl, wait_for


@pytest.fixture(autouse=True)
def commands_allowed(work):
    """The shipped access rule grants neither URL commands nor the bypass
    command; these tests' client uses both."""
    work.edit_config(lambda root: root.find("./access/allow/permissions").__setattr__(
        "text", "interface,proxy,connect,bypass,url_commands"))


def configure(work, section, entries, default_deny=False, default_template=""):
    """Switches the section on with the given (list, {field: value})
    entries, in order."""

    def change(root):
        sec = root.find(section)
        sec.find("enabled").text = "true"
        sec.find("default_deny").text = "true" if default_deny else "false"
        sec.find("default_template").text = default_template
        for list_name, fields in entries:
            e = ET.SubElement(sec, list_name)
            ET.SubElement(e, "enabled").text = "true"
            for name, value in fields.items():
                ET.SubElement(e, name).text = value

    work.edit_config(change)


def start(daemon_factory):
    return daemon_factory("-d", DEBUG_LEVEL)


def assert_clean(d):
    out = d.stdout()
    assert "ERROR: AddressSanitizer" not in out and "runtime error:" not in out, out[-4000:]


class Client:
    """One keep-alive client connection to the proxy, written by hand so
    that targets can hold what curl would refuse or rewrite."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=20)
        self.f = self.sock.makefile("rb")

    def get(self, target, method="GET"):
        request = (f"{method} {target} HTTP/1.1\r\nHost: x\r\n"
                   "Proxy-Connection: keep-alive\r\n\r\n")
        self.sock.sendall(request.encode("latin-1"))
        status_line = self.f.readline().decode("latin-1")
        assert status_line, "connection closed by the proxy"
        headers = {}
        while (line := self.f.readline()) not in (b"\r\n", b"\n", b""):
            name, _, value = line.decode("latin-1").partition(":")
            headers[name.strip().lower()] = value.strip()
        length = int(headers.get("content-length", "0"))
        body = self.f.read(length) if method != "HEAD" else b""
        return int(status_line.split()[1]), headers, body

    def close(self):
        self.f.close()
        self.sock.close()


def typed(origin, content_type):
    return f"{origin.url}/type/" + urllib.parse.quote(content_type, safe="")


def test_url_deny_rule_blocks_and_the_connection_goes_on(daemon_factory, work, nginx):
    with open(f"{nginx.root}/secret.html", "w") as f:
        f.write("the secret\n")
    with open(f"{nginx.root}/open.html", "w") as f:
        f.write("open page\n")
    configure(work, "url-filtering", [("deny", {"comment": "secrets", "file": "^/secret"})])
    d = start(daemon_factory)
    base = f"http://127.0.0.1:{nginx.port}"

    c = Client(d.port)
    status, headers, body = c.get(f"{base}/secret.html")
    # The page carries the refusal's status: no client or cache may take it
    # for the object.
    assert status == 403 and headers.get("x-template") == "blocked"
    assert b"is blocked" in body and b"the secret" not in body
    # The same connection serves the next request.
    status, _, body = c.get(f"{base}/open.html")
    assert (status, body) == (200, b"open page\n")

    # Markup in a blocked path comes back as text.
    status, headers, body = c.get(f"{base}/secret<script>alert(1)</script>")
    assert headers.get("x-template") == "blocked"
    assert b"<script>" not in body and b"&lt;script&gt;" in body, body
    c.close()

    assert "[IP:127.0.0.1] blocked: 127.0.0.1/secret.html" in work.read()
    denied = re.compile(r"TCP_DENIED/403 \d+ GET " + re.escape(f"{base}/secret.html") + " ")
    assert wait_for(lambda: denied.search(work.read()))
    with open(nginx.access_log) as f:
        seen = f.read()
    assert "/open.html" in seen and "/secret" not in seen
    assert_clean(d)


def test_bypass_command_lets_one_request_through(daemon_factory, work, nginx):
    with open(f"{nginx.root}/secret.html", "w") as f:
        f.write("the secret\n")
    configure(work, "url-filtering", [("deny", {"comment": "secrets", "file": "^/secret"})])
    d = start(daemon_factory)
    host = f"127.0.0.1:{nginx.port}"

    c = Client(d.port)
    cases = [
        (f"http://xx--bypass[f].{host}/secret.html", True),
        # The bypass belonged to that request alone.
        (f"http://{host}/secret.html", False),
        # Another filter's letter leaves the URL filter on.
        (f"http://xx--bypass[m].{host}/secret.html", False),
        (f"http://xx--bypass.{host}/secret.html", True),
        (f"http://xx--bypass[-f].{host}/secret.html", False),
    ]
    for target, passes in cases:
        status, headers, body = c.get(target)
        if passes:
            assert (status, body) == (200, b"the secret\n"), target
        else:
            assert headers.get("x-template") == "blocked", target
    c.close()
    assert_clean(d)


def test_diagnostic_page_names_the_deciding_entry(daemon_factory, work, nginx):
    configure(work, "url-filtering",
              [("allow", {"comment": "intranet", "host": "^127\\.0\\.0\\.1$"}),
               ("deny", {"comment": "admin pages", "file": "^/admin"})],
              default_deny=True)
    d = start(daemon_factory)
    host = f"127.0.0.1:{nginx.port}"

    c = Client(d.port)
    for target, shows in [
        (f"http://xx--filter.{host}/admin/<b>", "<td>^/admin</td>"),
        (f"http://xx--filter.{host}/", ">None</td>"),
        ("http://xx--filter.localhost/", ">Global Policy</td>"),
    ]:
        status, _, body = c.get(target)
        page = body.decode()
        assert status == 200 and shows in page, page
        assert "URL filter match for" in page
        assert "<b>" not in page
    # Nothing was fetched and nothing was blocked for the pages.
    c.close()
    with open(nginx.access_log) as f:
        assert f.read() == ""
    assert "blocked:" not in work.read()
    assert_clean(d)


def test_mime_deny_blocks_a_type_with_parameters(daemon_factory, work, origin):
    configure(work, "mime-filtering", [("deny", {"comment": "html", "mime_type": "text/html.*"})])
    d = start(daemon_factory)

    c = Client(d.port)
    status, headers, body = c.get(typed(origin, "text/html; charset=utf-8"))
    assert status == 403 and headers.get("x-template") == "blocked"
    assert b"typed body" not in body
    # The connection goes on; the unread object died with its upstream
    # connection, so the next request needs a new one.
    status, _, body = c.get(f"{origin.url}/connections")
    assert (status, body) == (200, b"2")
    # Types the expression does not cover in full pass.
    status, _, body = c.get(typed(origin, "application/xhtml+xml"))
    assert status == 200 and b"typed body" in body
    # HEAD requests have no body to filter.
    status, headers, _ = c.get(typed(origin, "text/html"), method="HEAD")
    assert status == 200 and "x-template" not in headers
    c.close()

    log = work.read()
    assert ("blocked: mime-type text/html; charset=utf-8 from 127.0.0.1/type/" in log), log[-3000:]
    assert "blocked: [IP: 127.0.0.1] text/html; charset=utf-8" in log
    assert "TCP_DENIED/403" in log
    assert_clean(d)


def test_mime_commands_and_bypass(daemon_factory, work, origin):
    configure(work, "mime-filtering", [("deny", {"comment": "html", "mime_type": "text/html"})])
    d = start(daemon_factory)
    host = origin.url.split("://", 1)[1]
    path = "/type/text%2Fhtml"

    c = Client(d.port)
    status, _, body = c.get(f"http://xx--mime.{host}{path}")
    page = body.decode()
    assert status == 200 and "MIME filter match for" in page and "<td>text/html</td>" in page
    # "headers" shows its page in place of the object: it switches no
    # filter off. Only the bypass command does.
    status, headers, body = c.get(f"http://xx--headers.{host}{path}")
    page = body.decode()
    assert status == 200 and "HTTP headers to/from" in page, page
    assert "Content-Type: text/html" in page and "typed body" not in page
    status, headers, body = c.get(f"http://xx--bypass[m].{host}{path}")
    assert status == 200 and b"typed body" in body
    status, headers, _ = c.get(f"http://xx--bypass[f].{host}{path}")
    assert status == 403 and headers.get("x-template") == "blocked"
    c.close()
    assert_clean(d)


def add_profiles(work, entries):
    """Adds a profiles section with the given entries ({field: value})."""

    def change(root):
        section = root.find("profiles")
        if section is None:
            section = ET.SubElement(root, "profiles")
        for fields in entries:
            e = ET.SubElement(section, "profile")
            for name, value in {"enabled": "true", "log": "true", "recurring": "true",
                                **fields}.items():
                ET.SubElement(e, name).text = value

    work.edit_config(change)


def test_filters_see_the_profiles_of_commands_and_responses(daemon_factory, work, origin):
    # Profiles won by a URL command, and by the response header: the URL
    # filter and the MIME filter of the same request see them.
    add_profiles(work, [{"urlcommands": "fresh", "addprofiles": "commanded"},
                        {"mimetype": "^application/x-secret", "addprofiles": "secretive"}])
    configure(work, "url-filtering", [("deny", {"comment": "by command", "profiles": "commanded"})])
    configure(work, "mime-filtering", [("deny", {"comment": "by profile",
                                                 "profiles": "secretive"})])
    d = start(daemon_factory)
    host = origin.url.split("://", 1)[1]

    c = Client(d.port)
    status, headers, _ = c.get(f"http://xx--fresh.{host}/connections")
    assert status == 403 and headers.get("x-template") == "blocked"
    status, _, body = c.get(f"http://{host}/connections")
    assert status == 200 and body.isdigit()
    status, headers, body = c.get(typed(origin, "application/x-secret"))
    assert status == 403 and headers.get("x-template") == "blocked"
    assert b"typed body" not in body
    status, _, body = c.get(typed(origin, "application/x-public"))
    assert status == 200 and b"typed body" in body
    c.close()
    log = work.read()
    assert "Added Profile: commanded" in log and "Added Profile: secretive" in log
    assert_clean(d)


def test_url_filter_leaves_the_web_interface_alone(daemon_factory, work):
    configure(work, "url-filtering", [], default_deny=True)
    d = start(daemon_factory)
    r = curl(d.port, "-D", "-", "-o", "/dev/null", "http://quillvane.cfg/template/logo")
    assert b"X-Template: logo" in r.stdout
    r = curl(d.port, "-D", "-", "http://anything.invalid/")
    assert b"X-Template: blocked" in r.stdout
    assert_clean(d)
