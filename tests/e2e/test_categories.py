"""Site categories: the categorisation service is dnsmasq answering MX
records (exchange = category, preference = score) in a network namespace of
the test's own; the categories a host scores in add and remove profiles,
and the URL filter blocks by profile."""

import os
import re
import signal
import urllib.parse
import xml.etree.ElementTree as ET

from conftest import BIN, DEBUG_LEVEL, curl, daemon_env, terminate, wait_for
from test_dnsbl import ORIGIN_PORT, PROXY_PORT, Namespace, ns  # noqa: F401
from test_dnsbl import curl as ns_curl
from test_dnsbl import pytestmark as needs_namespace

ZONE = "cat.test"


def configure(work, hints, rules):
    """Switches categorisation on with the given rule entries and a URL
    filter that blocks every request of a connection with the profile
    "blocked_site"."""

    def change(root):
        sec = root.find("plexari")
        sec.find("enabled").text = "true"
        sec.find("hints_dir").text = hints
        sec.find("zone").text = ZONE
        for fields in rules:
            e = ET.SubElement(sec, "rule")
            ET.SubElement(e, "enabled").text = "true"
            ET.SubElement(e, "log_changes").text = "true"
            for name, value in fields.items():
                ET.SubElement(e, name).text = value
        f = root.find("url-filtering")
        f.find("enabled").text = "true"
        f.find("default_deny").text = "false"
        deny = ET.SubElement(f, "deny")
        ET.SubElement(deny, "enabled").text = "true"
        ET.SubElement(deny, "profiles").text = "blocked_site"

    work.edit_config(change)


# Gambling or adult from 50 up blocks; an entry that only the second pass
# considers (it needs the profile the first one gave) lets news sites back
# in.
RULES = [
    {"site_categories": "adult,gambling", "score_range": "50-100",
     "add_profiles": "blocked_site"},
    {"profiles": "blocked_site", "site_categories": "news", "score_range": "1-100",
     "remove_profiles": "blocked_site"},
]


def interface_pages(fetch, out, jar):
    """Fetches web interface pages, logged in with the login the daemon
    created at its first start: fetch(*curl_args) gives curl's output."""
    login = re.search(r"web interface login created: user (\S+), password (\S+)", out)
    assert login, out
    base = ["-b", jar, "-c", jar, "-H", "Referer: http://quillvane.cfg/plexari"]
    fetch(*base, "--data-binary",
          urllib.parse.urlencode({"username": login[1], "password": login[2]}),
          "http://quillvane.cfg/plexari")
    return lambda url: fetch(*base, url).decode("latin-1")


def assert_clean(out):
    assert "ERROR: AddressSanitizer" not in out and "runtime error:" not in out, out[-4000:]


@needs_namespace
def test_categories_from_dns_choose_the_filter_and_survive_a_restart(ns, work):  # noqa: F811
    hints = work.file("hints")
    hosts = ["casino.test", "edge.test", "low.test", "mixed.test", "plain.test", "later.test"]
    dns = ns.start("dnsmasq", [
        "dnsmasq", "-k", "--port=53", "--listen-address=127.0.0.1", "--bind-interfaces",
        "--no-resolv", "--no-hosts", "--user=root", f"--pid-file={work.file('dnsmasq.pid')}",
        f"--mx-host=casino.test.{ZONE},gambling,90", f"--mx-host=casino.test.{ZONE},news,0",
        f"--mx-host=edge.test.{ZONE},adult,50", f"--mx-host=low.test.{ZONE},gambling,49",
        f"--mx-host=mixed.test.{ZONE},gambling,90", f"--mx-host=mixed.test.{ZONE},news,20",
        # An exchange that names no category is not a score.
        f"--mx-host=plain.test.{ZONE},mail.example,80",
        *[f"--address=/{h}/127.0.0.1" for h in hosts]])
    root = work.file("www")
    os.makedirs(root)
    with open(os.path.join(root, "index.html"), "w") as f:
        f.write("origin page")
    ns.start("origin", ["/usr/bin/python3", "-m", "http.server", str(ORIGIN_PORT), "--bind",
                        "127.0.0.1", "--directory", root])
    configure(work, hints, RULES)

    def start(name):
        d = ns.start(name, [BIN, "-f", "-c", work.config, "-s", work.section, "-l", work.log,
                            "-L", f"127.0.0.1:{PROXY_PORT}", "-d", DEBUG_LEVEL],
                     env=daemon_env())
        assert wait_for(lambda: ns.run(["curl", "-s", "-o", "/dev/null",
                                        f"http://127.0.0.1:{PROXY_PORT}/"]).returncode == 0,
                        timeout=30)
        return d

    d = start("first")
    out = lambda: work.read("first.out")  # noqa: E731
    assert wait_for(lambda: ns.run(["curl", "-s", "-o", "/dev/null",
                                    f"http://127.0.0.1:{ORIGIN_PORT}/"]).returncode == 0)

    def get(host):
        return ns_curl(ns, f"http://{host}:{ORIGIN_PORT}/")

    for host, blocked in [("casino.test", True), ("edge.test", True), ("low.test", False),
                          ("mixed.test", False), ("plain.test", False)]:
        status, body = get(host)
        if blocked:
            assert status == 403 and "is blocked" in body and "origin page" not in body, host
        else:
            assert (status, body) == (200, "origin page"), host
    # Both passes logged what they did; a host the service does not score
    # (no category among its answers) is not categorised.
    # The log is written in batches: each line is waited for.
    for line in ("Plexari: host:mixed.test Removed:  Profile: blocked_site",
                 "Plexari: host:casino.test Added:  Profile: blocked_site",
                 "Plexari: failed to lookup site: plain.test"):
        assert wait_for(lambda: line in out()), line

    # The test page shows the scores under the category labels.
    page = interface_pages(
        lambda *a: ns.run(["curl", "-s", "-m", "20", "-x", f"127.0.0.1:{PROXY_PORT}", *a]).stdout,
        out(), work.file("jar"))("http://quillvane.cfg/plexari?domain=mixed.test&refresh=no")
    assert "<h3>mixed.test</h3>" in page and "<td>Gambling</td>" in page, page
    assert "<td>90</td>" in page and "<td>20</td>" in page, page

    # HUP saves the cache (shutdown does too): one record per looked-up
    # host.
    saved_path = os.path.join(hints, "plexari.cache")
    assert not os.path.exists(saved_path)
    d.send_signal(signal.SIGHUP)
    assert wait_for(lambda: os.path.exists(saved_path), timeout=10)
    assert terminate(d, open(os.devnull, "wb")) == 0
    with open(saved_path) as f:
        saved = f.read()
    assert saved.startswith("\n") and "\ncasino.test\t" in saved, saved
    assert len(saved.splitlines()) == 1 + 4, saved

    # Without the service, the second run answers from the saved cache.
    terminate(dns, open(os.devnull, "wb"))
    d = start("second")
    out = lambda: work.read("second.out")  # noqa: E731
    assert wait_for(lambda: "plexari.cache, records: 4" in out(), timeout=15), out()
    status, body = get("casino.test")
    assert status == 403 and "is blocked" in body
    assert "failed to lookup site: casino.test" not in out()
    # A host that is not cached cannot be categorised now: the error is
    # logged, the request is not blocked by category, the daemon goes on.
    status, body = get("later.test")
    assert status != 403 and "is blocked" not in body
    assert wait_for(lambda: "Plexari: failed to lookup site: later.test" in out())
    assert d.poll() is None
    d.send_signal(signal.SIGTERM)
    assert d.wait(timeout=10) == 0
    assert_clean(out())
    assert_clean(work.read("first.out"))


def test_hint_files_and_the_test_page_without_a_service(daemon_factory, work):
    """Hint files are read at start; a damaged saved cache is ignored with a
    warning rather than half-read; the test page shows the scores."""
    hints = work.file("hints")
    os.makedirs(hints)
    scores = [0] * 32
    scores[9] = 77  # gambling
    with open(os.path.join(hints, "local.plexari"), "w") as f:
        f.write("\nhinted.test\t" + ",".join(map(str, scores)) + "\nnot a record\n")
    with open(os.path.join(hints, "plexari.cache"), "w") as f:
        f.write("\ncached.test\t" + ",".join(["5"] * 32) + "\ncut.test\t1,2,3")
    configure(work, hints, RULES)
    d = daemon_factory("-d", DEBUG_LEVEL)
    assert wait_for(lambda: "damaged cache file" in d.stdout(), timeout=15), d.stdout()
    assert "local.plexari, records: 1" in d.stdout()
    assert "1 malformed lines skipped" in d.stdout()

    get = interface_pages(lambda *a: curl(d.port, *a).stdout, d.stdout(), work.file("jar"))
    page = get("http://quillvane.cfg/plexari?domain=hinted.test,cached.test&refresh=no")
    hinted, _, cached = page.partition("<h3>cached.test</h3>")
    assert "<h3>hinted.test</h3>" in hinted and "<td>77</td>" in hinted, page
    # The damaged file's records are not used: the host is unknown.
    assert "<td>5</td>" not in cached and "<td>Business</td>" in cached, page
    # Names are shown as text.
    page = get("http://quillvane.cfg/plexari?domain=%3Cb%3Ex&refresh=yes")
    assert "<b>x" not in page and "&lt;b&gt;x" in page
    # Without a name: the form.
    page = get("http://quillvane.cfg/plexari")
    assert 'name="domain"' in page and 'name="refresh" value="yes" checked' in page
    assert_clean(d.stdout())
