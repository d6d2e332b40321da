# Sourced by the scripts: the environment in which the Windows build runs under Wine.
export WINEARCH=win32
export WINEPREFIX="${CMDP_WINEPREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/cmdprocess-wine32}"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
