#!/usr/bin/env bash
# Runs a Windows program of the build under the project's 64-bit (WoW64) Wine prefix: CTest's
# emulator for the win64 presets. 32-bit programs run in the same prefix, as on 64-bit Windows.
export CMDP_WINE_ARCH=win64
exec "$(dirname "${BASH_SOURCE[0]}")/wine-run.sh" "$@"
