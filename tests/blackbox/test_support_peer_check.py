"""A missing test peer skips a Python test on a developer's machine and fails
it in CI (the program's path in argv[1] is not needed)."""
import io
import os
import stat
import subprocess
import sys
import tempfile

SUPPORT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support")
sys.path.insert(0, SUPPORT)

from kyv_peer_check import PeerUnavailable, in_ci, require_tool, run_tests  # noqa: E402
from kyv_proxies import Tinyproxy  # noqa: E402


class Env:
    """Sets (value) or removes (None) environment variables for a with block."""

    def __init__(self, **values):
        self.values = values
        self.old = {}

    def __enter__(self):
        for k, v in self.values.items():
            self.old[k] = os.environ.get(k)
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v
        return self

    def __exit__(self, *exc):
        for k, v in self.old.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v


def test_ci_is_on_for_any_value_but_the_off_words():
    for value, want in ((None, False), ("", False), ("0", False), ("false", False), ("FALSE", False),
                        ("no", False), (" no ", False), ("true", True), ("1", True), ("yes", True)):
        env = {} if value is None else {"CI": value}
        assert in_ci(env) is want, (value, want)
        with Env(CI=value):
            assert in_ci() is want, (value, want)


def test_require_tool_looks_in_path():
    with tempfile.TemporaryDirectory() as d:
        tool = os.path.join(d, "kyvtool")
        with open(tool, "w") as f:
            f.write("#!/bin/sh\n")
        os.chmod(tool, stat.S_IRWXU)
        with Env(PATH=d):
            assert require_tool("kyvtool") == tool
            try:
                require_tool("sox")
                raise AssertionError("sox found in an empty PATH")
            except PeerUnavailable as e:
                assert str(e) == "sox is not installed; this test needs it as a peer", str(e)
            try:
                Tinyproxy().start()
                raise AssertionError("tinyproxy started without being in PATH")
            except PeerUnavailable as e:
                assert "tinyproxy is not installed" in str(e), str(e)


def _needs_sox():
    require_tool("sox")


def _passes():
    pass


def test_missing_peer_skips_here_and_fails_in_ci():
    with tempfile.TemporaryDirectory() as empty:
        with Env(PATH=empty, CI=None):
            out = io.StringIO()
            assert run_tests([_passes, _needs_sox], out) == 0, out.getvalue()
        lines = out.getvalue().splitlines()
        assert lines == ["PASS _passes",
                         "SKIP _needs_sox sox is not installed; this test needs it as a peer",
                         "1 passed, 0 failed, 1 skipped"], lines
        with Env(PATH=empty, CI="true"):
            out = io.StringIO()
            assert run_tests([_passes, _needs_sox], out) == 1, out.getvalue()
        lines = out.getvalue().splitlines()
        assert lines == ["PASS _passes",
                         "FAIL _needs_sox test peer missing (CI is set, so this fails): "
                         "sox is not installed; this test needs it as a peer",
                         "1 passed, 1 failed"], lines


def test_proxy_command_line_reports_a_missing_program():
    # What the C++ peer factory turns into EKyvTestPeerUnavailable.
    with tempfile.TemporaryDirectory() as empty:
        env = dict(os.environ, PATH=empty)
        r = subprocess.run([sys.executable, os.path.join(SUPPORT, "kyv_proxies.py"), "danted"],
                           stdin=subprocess.DEVNULL, capture_output=True, env=env, timeout=60)
    assert r.returncode == 2, r
    assert r.stdout == b"UNAVAILABLE danted is not installed; this test needs it as a peer\n", r.stdout


TESTS = [v for k, v in list(globals().items()) if k.startswith("test_")]


if __name__ == "__main__":
    sys.exit(run_tests(TESTS))
