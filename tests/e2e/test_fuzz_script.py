"""The fuzz runner names a target that crashes and fails; fake targets stand
in for the built ones so that no fuzzing build is needed."""

import os
import stat
import subprocess

from conftest import SOURCE


def fake_target(directory, name, body):
    path = os.path.join(directory, name)
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body + "\n")
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)


def run_fuzz(tmp_path, *targets):
    env = dict(os.environ, FUZZ_BUILD="0", FUZZ_DIR=str(tmp_path), FUZZ_OUT=str(tmp_path / "out"),
               FUZZ_SECONDS="1")
    return subprocess.run(["sh", os.path.join(SOURCE, "scripts", "fuzz.sh"), *targets],
                          capture_output=True, text=True, timeout=60, env=env)


def test_crashing_target_is_named_and_fails_the_run(tmp_path):
    fake_target(tmp_path, "fuzz_fine", 'echo "Done 10 runs in 1 second(s)"')
    # A crash as libFuzzer reports one: a message and death by signal.
    fake_target(tmp_path, "fuzz_broken", 'echo "==1== ERROR: libFuzzer: deadly signal"; kill -SEGV $$')
    r = run_fuzz(tmp_path, "fuzz_fine", "fuzz_broken")
    assert r.returncode != 0
    assert "FAILED: fuzz target fuzz_broken" in r.stdout
    assert "FAILED: fuzz target fuzz_fine" not in r.stdout
    assert "deadly signal" in r.stdout  # the crash's own report is shown


def test_clean_targets_pass(tmp_path):
    fake_target(tmp_path, "fuzz_fine", 'echo "Done 10 runs in 1 second(s)"')
    r = run_fuzz(tmp_path, "fuzz_fine")
    assert r.returncode == 0, r.stdout + r.stderr
    assert "FAILED" not in r.stdout
