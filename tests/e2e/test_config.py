"""Start-up with the shipped configuration, and what a flawed value does."""

import os
import socket
import subprocess

from conftest import BIN, daemon_env, free_port, wait_for, wait_port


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


def test_flawed_value_at_start_up_stops_with_its_message(work):
    def flaw(root):
        root.find("./network/listen/enabled").text = "True"

    work.edit_config(flaw)
    r = subprocess.run([BIN, "-f", "-c", work.config, "-s", work.section, "-l", work.log,
                        "-L", f"127.0.0.1:{free_port()}"],
                       capture_output=True, text=True, timeout=20, env=daemon_env())
    assert r.returncode == 1
    log = work.read()
    assert ("error: advice: flawed XML file, section network, element listen: enabled must be "
            "true or false, but it is given value True") in log
    assert "ASSERTION: " in log and "in function error_log" in log


def test_no_listener_at_all_is_a_failed_start(work):
    r = subprocess.run([BIN, "-f", "-c", work.config, "-s", work.section, "-l", work.log],
                       capture_output=True, text=True, timeout=20, env=daemon_env())
    assert r.returncode == 1
    assert "no address to listen on" in r.stderr
