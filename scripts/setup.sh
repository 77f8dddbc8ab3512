#!/usr/bin/env bash
# Installs every Debian package that the build and the tests need, when missing:
# the native build, the test peers, and the mingw-w64 cross compiler with Wine
# for the Windows build (its C libraries come from scripts/build_win_deps.sh).
set -euo pipefail
pkgs=(build-essential cmake ninja-build pkg-config ccache python3
      googletest libgtest-dev libgmock-dev libbenchmark-dev
      portaudio19-dev libsamplerate0-dev libresample1-dev libgsm1-dev clang libclang-rt-14-dev
      libasound2 libasound2-plugins alsa-utils
      sox libsox-fmt-base tinyproxy dante-server multimon-ng socat openssl util-linux acl
      g++-mingw-w64-x86-64 mingw-w64-tools wine64 wine dpkg-dev)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo=""; [ "$(id -u)" = 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
