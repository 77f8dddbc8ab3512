"""The program starts and answers its help command."""
import subprocess
import sys

exe = sys.argv[1]
r = subprocess.run([exe, "help"], capture_output=True, timeout=30)
assert r.returncode == 0, r
assert r.stdout.startswith(b" help - this help\n"), r.stdout
print("1 passed, 0 failed")
