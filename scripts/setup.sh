#!/usr/bin/env bash
# Installs what the builds need when it is missing (as root, from Debian's packages), and
# prepares the Wine prefixes once: a 32-bit one for the win32 presets, a 64-bit (WoW64) one for
# the win64 presets. Safe to run again: it does nothing when all is there.
#
#   scripts/setup.sh [--plot] [--diagrams] [--no-wine-prefix]
#
# --plot also installs gnuplot (for scripts/bench.sh --plot); --diagrams also installs Graphviz
# and mscgen (for scripts/diagrams.sh); --no-wine-prefix leaves the Wine prefixes alone, for the
# scripts that run nothing under Wine.
set -euo pipefail

# llvm and lld: llvm-dlltool writes the DLL's Microsoft-format import library; clang, lld-link and
# llvm-nm build and check the Microsoft-ABI test host. libseccomp-dev: the launcher's seccomp
# filter (linked statically, nothing needed at run time). FFmpeg's development libraries: the
# decoding child (examples/avchild, Linux only; the library itself links none of them); ffmpeg
# makes its tests' clips and decodes them for comparison, and is the benchmark's baseline.
packages=(cmake make g++ libgtest-dev googletest g++-mingw-w64-i686-posix mingw-w64-i686-dev
          binutils-mingw-w64-i686 wine wine32:i386 libcli11-dev libstb-dev clang libclang-rt-dev
          llvm lld pkgconf python3 libseccomp-dev
          g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev binutils-mingw-w64-x86-64 wine64
          libavformat-dev libavcodec-dev libswscale-dev libavutil-dev ffmpeg)
prefix=1
while (($#)); do
  case "$1" in
    # A plain, long-kept package with a PNG terminal and no Python stack to pull in.
    --plot) packages+=(gnuplot-nox) ;;
    # The diagrams' renderers: dot for the layer picture, mscgen for the sequence diagrams, and
    # the font both are told to use. Not needed to build or test, so not installed by default.
    --diagrams) packages+=(graphviz mscgen fonts-dejavu-core) ;;
    --no-wine-prefix) prefix=0 ;;
    *) echo "usage: $0 [--plot] [--diagrams] [--no-wine-prefix]" >&2; exit 2 ;;
  esac
  shift
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  if [ "$(id -u)" != 0 ]; then
    echo "setup: missing packages: ${missing[*]} (run as root to install them)" >&2
    exit 1
  fi
  echo "setup: installing ${missing[*]}"
  if printf '%s\n' "${missing[@]}" | grep -q ':i386$' && ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
  fi
  export DEBIAN_FRONTEND=noninteractive
  if ! apt-get update -q || ! apt-get install -y -q --no-install-recommends "${missing[@]}"; then
    echo "setup: could not install ${missing[*]} (apt-get's messages above say why)" >&2
    exit 1
  fi
fi

# The Wine prefixes, made once, outside the checkout. wineboot leaves the prefix's Wine server
# running for a few seconds after it; waiting for that server to end means that a script
# starting a server of its own right after setup finds none in its way.
((prefix)) || exit 0
prepare_prefix() {
  CMDP_WINE_ARCH=$1
  source "$(dirname "$0")/wine-env.sh"
  [ -f "$WINEPREFIX/system.reg" ] && return 0
  echo "setup: preparing the Wine prefix $WINEPREFIX ($WINEARCH)"
  mkdir -p "$WINEPREFIX"
  log=$(mktemp)
  wineboot -i </dev/null >"$log" 2>&1 || true
  wineserver -w || true
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "setup: could not prepare the Wine prefix $WINEPREFIX; wineboot said:" >&2
    tail -n 40 "$log" >&2
    rm -f "$log"
    exit 1
  fi
  rm -f "$log"
}
prepare_prefix win64
prepare_prefix win32
