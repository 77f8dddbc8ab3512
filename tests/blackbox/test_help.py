"""The program starts and answers its help command."""
import subprocess
import sys

exe = sys.argv[1]
r = subprocess.run([exe, "help"], capture_output=True, timeout=30)
assert r.returncode == 0, r
assert b"KyvClientConsole" in r.stdout, r.stdout
print("1 passed, 0 failed")
