# Sourced by the scripts: the environment in which the Windows build runs under Wine.
#
# The 32-bit build runs in a 32-bit prefix (CMDP_WINEPREFIX, else cmdprocess-wine32 under the
# user's cache). With CMDP_WINE_ARCH=win64 (the win64 presets) it is a 64-bit WoW64 prefix instead
# (CMDP_WINE64PREFIX, else cmdprocess-wine64), in which 64-bit and 32-bit programs both run.
# CMDP_WINE is the loader to start a program with: there, the 64-bit one, which runs a 32-bit
# program too (Debian's `wine` would start a 64-bit program through start.exe, a process between
# the caller and the program that signals such as Ctrl-C do not get past).
if [ "${CMDP_WINE_ARCH:-win32}" = win64 ]; then
  export WINEARCH=win64
  export WINEPREFIX="${CMDP_WINE64PREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/cmdprocess-wine64}"
  CMDP_WINE=$(command -v wine64 || echo /usr/lib/wine/wine64)
else
  export WINEARCH=win32
  export WINEPREFIX="${CMDP_WINEPREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/cmdprocess-wine32}"
  CMDP_WINE=wine
fi
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
