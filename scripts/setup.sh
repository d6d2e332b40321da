#!/usr/bin/env bash
# Installs what the builds need when it is missing (as root, from Debian's packages), and
# prepares the 32-bit Wine prefix once. Safe to run again: it does nothing when all is there.
set -euo pipefail

# llvm and lld: llvm-dlltool writes the DLL's Microsoft-format import library; clang, lld-link and
# llvm-nm build and check the Microsoft-ABI test host.
packages=(cmake make g++ libgtest-dev googletest g++-mingw-w64-i686-posix mingw-w64-i686-dev
          binutils-mingw-w64-i686 wine wine32:i386 libcli11-dev libstb-dev clang llvm lld python3
          pkgconf)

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
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The Wine prefix: 32-bit, made once, outside the checkout.
source "$(dirname "$0")/wine-env.sh"
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "setup: preparing the Wine prefix"
  mkdir -p "$WINEPREFIX"
  wineboot -i >/dev/null 2>&1 || true
  wineserver -w || true
fi
