"""Test peers (tinyproxy, danted, sox, multimon-ng, unshare, ...) that may be
missing. On a developer's machine a missing peer skips the test; in CI (CI=true
in the environment) it fails it, so a broken setup never passes green.
tests/support/kyv_test_require.h is the same for the C++ tests.

    from kyv_peer_check import PeerUnavailable, require_tool, run_tests
    require_tool("sox")              # raises PeerUnavailable when sox is not in PATH
    raise PeerUnavailable("needs root")
    sys.exit(run_tests([test_a, test_b]))   # PASS/SKIP/FAIL per test, exit code 1 on a failure
"""
import os
import shutil
import sys
import traceback


class PeerUnavailable(Exception):
    """A test peer cannot run here: a program is missing or the machine does
    not allow it."""


def in_ci(environ=None):
    """True when CI is set to anything but "", "0", "false" or "no"."""
    v = (os.environ if environ is None else environ).get("CI", "")
    return v.strip().lower() not in ("", "0", "false", "no")


def require_tool(name):
    """The path of the program `name` in PATH; PeerUnavailable when there is none."""
    path = shutil.which(name)
    if path is None:
        raise PeerUnavailable("%s is not installed; this test needs it as a peer" % name)
    return path


def run_tests(tests, out=None):
    """Runs each test function; prints one PASS/SKIP/FAIL line per test and a
    summary. Returns 1 when a test failed, else 0."""
    out = sys.stdout if out is None else out
    passed = failed = skipped = 0
    for t in tests:
        try:
            t()
            passed += 1
            print("PASS", t.__name__, file=out)
        except PeerUnavailable as e:
            why = str(e).splitlines()[0] if str(e) else ""
            if in_ci():
                failed += 1
                print("FAIL", t.__name__, "test peer missing (CI is set, so this fails):", why, file=out)
            else:
                skipped += 1
                print("SKIP", t.__name__, why, file=out)
        except Exception as e:
            failed += 1
            traceback.print_exc()
            print("FAIL", t.__name__, e, file=out)
        out.flush()
    line = "%d passed, %d failed" % (passed, failed)
    if skipped:
        line += ", %d skipped" % skipped
    print(line, file=out)
    return 1 if failed else 0
