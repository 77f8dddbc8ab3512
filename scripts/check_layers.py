#!/usr/bin/env python3
"""Fails when a source includes a header of a layer above or beside its own.

The layers depend one way: platform <- foundation <- common <- {audio, radio};
audio <- connection; everything <- engine <- console (the program: entry
point, command table, front end, daemon). A test folder may include what its
layer may, its own folder, the test folders of the layers below and
tests/support. Prints one line per violation.
"""
import os
import re
import sys

ALLOWED = {
    "platform": {"platform"},
    "foundation": {"foundation", "platform"},
    "common": {"common", "foundation", "platform"},
    "audio": {"audio", "common", "foundation", "platform"},
    "radio": {"radio", "common", "foundation", "platform"},
    "connection": {"connection", "audio", "common", "foundation", "platform"},
    "engine": {"engine", "connection", "audio", "radio", "common", "foundation", "platform"},
    "console": {"console", "engine", "connection", "audio", "radio", "common", "foundation", "platform"},
}
# The base test support stands on the foundation alone.
SUPPORT_ALLOWED = {"foundation", "platform"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
SOURCE_ENDINGS = (".h", ".hpp", ".c", ".cc", ".cpp")


def layer_of(path):
    top = path.split("/", 1)[0]
    return top if top in ALLOWED else None


def allowed_for(rel):
    parts = rel.split("/")
    if parts[0] in ALLOWED:
        return ALLOWED[parts[0]], set()
    if parts[0] == "tests" and len(parts) > 2:
        if parts[1] == "support":
            return SUPPORT_ALLOWED, {"tests/support"}
        if parts[1] in ALLOWED:
            # A layer's tests may use the test doubles of the layers below
            # it (the engine's tests run the audio engine on its fake stream).
            below = {"tests/" + l for l in ALLOWED[parts[1]]}
            return ALLOWED[parts[1]], {"tests/support"} | below
    return None, None


def main(root):
    bad = 0
    for top in list(ALLOWED) + ["tests"]:
        for dirpath, _, files in os.walk(os.path.join(root, top)):
            for name in files:
                if not name.endswith(SOURCE_ENDINGS):
                    continue
                full = os.path.join(dirpath, name)
                rel = os.path.relpath(full, root).replace(os.sep, "/")
                layers, test_dirs = allowed_for(rel)
                if layers is None:
                    continue
                with open(full, encoding="utf-8", errors="replace") as f:
                    text = f.read()
                for inc in INCLUDE.findall(text):
                    if "/" not in inc:
                        continue  # a header beside the source
                    target = layer_of(inc)
                    if target is not None:
                        ok = target in layers
                    else:
                        ok = any(inc.startswith(d + "/") for d in test_dirs)
                    if not ok:
                        print(f"{rel}: includes {inc}")
                        bad += 1
    if bad:
        print(f"check_layers: {bad} include(s) cross the layers")
        return 1
    print("check_layers: every include goes down the layers")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")))
