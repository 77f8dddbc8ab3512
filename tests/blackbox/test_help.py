"""The program starts and answers its help command."""
import os
import subprocess
import sys

exe = sys.argv[1]
# The Windows program runs under its emulator (Wine), given by the build.
prefix = [w for w in os.environ.get("KYV_RUN_PREFIX", "").split("|") if w]
r = subprocess.run(prefix + [exe, "help"], capture_output=True, timeout=60)
assert r.returncode == 0, r
# Each system's own line end: CR LF on Windows.
assert r.stdout.replace(b"\r\n", b"\n").startswith(b" help - this help\n"), r.stdout
print("1 passed, 0 failed")
