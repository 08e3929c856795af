#!/usr/bin/env bash
# Builds the Windows program build-windows/q_velloro.exe with mingw-w64: installs the cross tools
# (scripts/packages-windows.txt), builds OpenSSL, libqrencode and GoogleTest for Windows from
# Debian's sources once per machine (kept in build-windows/deps), then the program and its tests.
# Then packs the zip a user installs from (build-windows/packages/q_velloro-<version>-windows.zip).
# The .exe is linked statically: it imports only DLLs that every Windows system has.
# Usage: scripts/build-windows.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=$root/build-windows
deps=$out/deps
prefix=$deps/prefix
jobs=$(( $(nproc) > 8 ? 8 : $(nproc) ))
host=x86_64-w64-mingw32
toolchain=$root/platform/windows/mingw64.cmake

# The source package versions built here: those of Debian 12 (bookworm).
openssl_version=3.0.20-1~deb12u2
qrencode_version=4.1.1-1

export DEBIAN_FRONTEND=noninteractive

install_packages() {
  local missing=""
  for p in $(grep -v '^#' scripts/packages-windows.txt); do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
  done
  if [ -n "$missing" ]; then
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends $missing
  fi
}

# apt-get source needs deb-src entries. They are made from the machine's own Debian entries, so
# that the sources come from the same archive as its packages.
enable_source_entries() {
  if grep -rqsE '^(Types:.*deb-src|deb-src )' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    return
  fi
  local made=0
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    grep -q '^Types:.*\bdeb\b' "$f" || continue
    sed 's/^Types:.*/Types: deb-src/' "$f" > "/etc/apt/sources.list.d/q_velloro-src-$(basename "$f")"
    made=1
  done
  if [ -f /etc/apt/sources.list ] && grep -q '^deb ' /etc/apt/sources.list; then
    sed -n 's/^deb /deb-src /p' /etc/apt/sources.list > /etc/apt/sources.list.d/q_velloro-src.list
    made=1
  fi
  [ "$made" = 1 ] || { echo "no Debian package source entry to derive deb-src from" >&2; exit 1; }
  apt-get update -qq
}

# Unpacks Debian's source package $1 at version $2 into $deps/src and prints its folder.
# A version the archive no longer carries gives way to the one it has now; when only the
# upstream tarball can be had (the Debian changes missing), that is unpacked. Both said on stderr.
fetch_source() {
  local name=$1 version=$2
  mkdir -p "$deps/src"
  local upstream=${version%-*}
  upstream=${upstream#*:}
  local dir
  dir=$(ls -d "$deps/src/$name"-[0-9]*/ 2>/dev/null | head -n1 || true)
  if [ -z "$dir" ]; then
    (cd "$deps/src" && { apt-get source -qq "$name=$version" >&2 ||
      { echo "source $name=$version not fetched whole; trying its current version" >&2;
        apt-get source -qq "$name" >&2; } || true; })
    dir=$(ls -d "$deps/src/$name"-[0-9]*/ 2>/dev/null | head -n1 || true)
  fi
  if [ -z "$dir" ]; then
    local orig
    orig=$(ls "$deps/src/${name}_"*.orig.tar.* 2>/dev/null | grep -v '\.asc$' | head -n1 || true)
    [ -n "$orig" ] || { echo "no source of $name could be fetched" >&2; exit 1; }
    echo "unpacking the upstream source $orig without Debian's changes" >&2
    tar -xf "$orig" -C "$deps/src"
    dir=$(ls -d "$deps/src/$name"-[0-9]*/ | head -n1)
  fi
  echo "${dir%/}"
}

build_openssl() {
  [ -f "$prefix/lib/libssl.a" ] && return
  local src
  src=$(fetch_source openssl "$openssl_version")
  echo ":: OpenSSL for Windows from $src" >&2
  (cd "$src" &&
    ./Configure mingw64 no-shared no-tests --cross-compile-prefix=$host- \
      --prefix="$prefix" --libdir=lib >/dev/null &&
    make -s -j"$jobs" build_libs >"$deps/openssl-build.log" 2>&1) ||
    { tail -n 30 "$deps/openssl-build.log" >&2; exit 1; }
  mkdir -p "$prefix/lib" "$prefix/include"
  cp -r "$src/include/openssl" "$prefix/include/"
  cp "$src/libssl.a" "$src/libcrypto.a" "$prefix/lib/"
}

build_qrencode() {
  [ -f "$prefix/lib/libqrencode.a" ] && return
  local src
  src=$(fetch_source qrencode "$qrencode_version")
  echo ":: libqrencode for Windows from $src" >&2
  cmake -Wno-dev -S "$src" -B "$deps/qrencode-build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF \
    -DWITH_TOOLS=OFF -DWITH_TESTS=OFF -DWITHOUT_PNG=ON >/dev/null
  cmake --build "$deps/qrencode-build" -j"$jobs" >/dev/null
  cmake --install "$deps/qrencode-build" >/dev/null
}

build_googletest() {
  [ -f "$prefix/lib/libgtest.a" ] && return
  echo ":: GoogleTest for Windows from /usr/src/googletest" >&2
  cmake -Wno-dev -S /usr/src/googletest -B "$deps/googletest-build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF >/dev/null
  cmake --build "$deps/googletest-build" -j"$jobs" >/dev/null
  cmake --install "$deps/googletest-build" >/dev/null
}

# Every DLL the program imports must come with Windows itself.
check_imports() {
  local exe=$1 dll bad=""
  for dll in $($host-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p'); do
    case "${dll,,}" in
      kernel32.dll | user32.dll | advapi32.dll | ws2_32.dll | gdi32.dll | crypt32.dll | \
        msvcrt.dll | ucrtbase.dll | shell32.dll | ole32.dll | bcrypt.dll | psapi.dll | \
        iphlpapi.dll | api-ms-win-*) ;;
      *) bad="$bad $dll" ;;
    esac
  done
  if [ -n "$bad" ]; then
    echo "$exe imports DLLs that Windows does not bring:$bad" >&2
    exit 1
  fi
}

install_packages
mkdir -p "$deps"
if [ ! -f "$prefix/lib/libssl.a" ] || [ ! -f "$prefix/lib/libqrencode.a" ]; then
  enable_source_entries
fi
build_openssl
build_qrencode
build_googletest

cmake -S . -B "$out" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DQ_WINDOWS_PREFIX="$prefix" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$out" -j"$jobs"
check_imports "$out/q_velloro.exe"
echo ":: built $out/q_velloro.exe"
# What a user downloads: the .exe, its README and an example setting, in one zip.
(cd "$out" && cpack -G ZIP >/dev/null)
echo ":: packed $(ls "$out"/packages/q_velloro-*-windows.zip)"
