#!/usr/bin/env bash
# build_win_deps.sh [PREFIX]: builds PortAudio, libsamplerate, libresample,
# libgsm and GoogleTest for x86_64-w64-mingw32 from Debian's source packages
# (and /usr/src/googletest) into PREFIX (default build/win-deps/prefix).
# Debian ships no mingw builds of them. The result is cached: a finished
# prefix holds a stamp and the script returns at once.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work="$root/build/win-deps"
prefix=${1:-$work/prefix}
stamp="$prefix/.kyv-win-deps-1"
[ -f "$stamp" ] && exit 0

host=x86_64-w64-mingw32
jobs=${KYV_JOBS:-$(nproc)}
sudo=""; [ "$(id -u)" = 0 ] || sudo=sudo
src="$work/src"
rm -rf "$src" "$prefix"
mkdir -p "$src" "$prefix/lib/pkgconfig" "$prefix/include"

# apt-get source needs a deb-src entry for the archive and suites the
# machine installs its binaries from.
have_src() {
  grep -rqsE '^(Types:.*deb-src|deb-src )' /etc/apt/sources.list /etc/apt/sources.list.d/
}
if ! have_src; then
  list=/etc/apt/sources.list.d/kyv-deb-src.sources
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    # The first stanza of the deb822 file: the main archive.
    awk 'BEGIN{RS="";FS="\n"} NR==1{for(i=1;i<=NF;i++){ if($i ~ /^Types:/) $i="Types: deb-src"; print $i } }' \
      /etc/apt/sources.list.d/debian.sources | grep -v '^#' | $sudo tee "$list" >/dev/null
  else
    grep -E '^deb ' /etc/apt/sources.list | grep -v security | sed 's/^deb /deb-src /' \
      | $sudo tee /etc/apt/sources.list.d/kyv-deb-src.list >/dev/null
  fi
  $sudo apt-get update -qq
fi

cd "$src"
apt-get source --download-only portaudio19 libsamplerate libgsm >/dev/null 2>&1
# libresample's Debian patch archive is gone from the archive (404): its
# .dsc and orig tarball still come, and the patches are not needed.
apt-get source --download-only libresample >/dev/null 2>&1 || true
ls libresample_*.orig.tar.gz >/dev/null

for dsc in portaudio19_*.dsc libsamplerate_*.dsc libgsm_*.dsc; do
  dpkg-source -x "$dsc" >/dev/null
done
tar xzf libresample_*.orig.tar.gz

toolchain="$root/cmake/mingw-w64.cmake"
cc=$host-gcc-posix

# libgsm: its own Makefile, as Debian builds it on amd64 (WAV49 is on in the
# Makefile, float multiplication).
( cd libgsm-*/
  make -s CC="$cc" AR=$host-ar RANLIB=$host-ranlib \
       CCFLAGS="-c -O2 -DNeedFunctionPrototypes=1" MULHACK=-DUSE_FLOAT_MUL lib/libgsm.a
  cp lib/libgsm.a "$prefix/lib/"
  mkdir -p "$prefix/include/gsm"
  cp inc/gsm.h "$prefix/include/gsm/" )

# libresample: three C files; its configure does not take the cross archiver.
( cd libresample-*/
  echo '#define HAVE_INTTYPES_H 1' > config.h
  for f in resample resamplesubs filterkit; do
    $cc -O2 -I. -Iinclude -c src/$f.c -o $f.o
  done
  $host-ar cr libresample.a resample.o resamplesubs.o filterkit.o
  $host-ranlib libresample.a
  cp libresample.a "$prefix/lib/"
  cp include/libresample.h "$prefix/include/"
  cat > "$prefix/lib/pkgconfig/libresample.pc" <<EOF
prefix=$prefix
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: libresample
Description: real-time library for sampling rate conversion
Version: 0.1.3
Libs: -L\${libdir} -lresample
Cflags: -I\${includedir}
EOF
)

# libsamplerate: CMake, static, without its tests and examples.
cmake -S libsamplerate-*/ -B build-samplerate -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF \
  -DBUILD_TESTING=OFF -DLIBSAMPLERATE_EXAMPLES=OFF -DLIBSAMPLERATE_INSTALL=ON >/dev/null
cmake --build build-samplerate -j "$jobs" >/dev/null
cmake --install build-samplerate >/dev/null

# PortAudio: its configure with the two host APIs the program uses on Windows.
( cd portaudio19-*/
  CC="$cc" ./configure -q --host=$host --prefix="$prefix" --with-winapi=wmme,directx \
    --enable-static --disable-shared >/dev/null
  # The library alone: its tests and examples are not needed.
  make -s -j "$jobs" lib/libportaudio.la >/dev/null 2>&1
  make -s install >/dev/null )

# GoogleTest from Debian's googletest package.
cmake -S /usr/src/googletest -B build-gtest -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -Dgtest_disable_pthreads=OFF >/dev/null
cmake --build build-gtest -j "$jobs" >/dev/null
cmake --install build-gtest >/dev/null

rm -rf "$src"
touch "$stamp"
