#!/usr/bin/env bash
# Builds the program (installing what it needs) and runs it.
#
# Without arguments it shows a whole session on this machine: the bundled
# test server on loopback, the client on a copy of kyvconsole.cfg.sample with
# sound devices that need no sound card but run at a card's pace and radio
# lines that are marker files (scripts/demo.py). With arguments, they go to
# the program, for example
#   bash scripts/run.sh debug my-gateway.cfg
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh" program -DKYV_BUILD_TESTS=OFF -DKYV_BUILD_BENCH=OFF >/dev/null
if [ $# -eq 0 ]; then
  exec python3 "$root/scripts/demo.py" "$root/build/program/KyvClientConsole"
fi
# The program finds a relative configuration name beside itself; one given
# relative to the caller's directory is handed on with its full path.
args=("$@")
case "${1,,}" in
  setauthpass) cfg=2 ;;
  setmanager) cfg=3 ;;
  serverid | checkrate) cfg=$# ;;  # no configuration file
  *) cfg=1 ;;
esac
if [ $# -gt $cfg ] && [[ "${args[$cfg]}" != /* ]] && [ -e "${args[$cfg]}" ]; then
  args[$cfg]="$PWD/${args[$cfg]}"
fi
exec "$root/build/program/KyvClientConsole" "${args[@]}"
