#!/usr/bin/env bash
# Runs a Windows program of the build under the project's Wine, in the prefix scripts/wine-env.sh
# picks: CTest's emulator for the win32 presets (and, through wine64-run.sh, the win64 ones).
#
# The first Wine process of a session starts Wine's own services, which inherit its standard
# output and keep it open for as long as they live: CTest, reading that output to its end, would
# wait until its time-out. So the session is started first, with its output going nowhere. A test
# listing (--gtest_list_tests, run when ctest starts) is also cheap to repeat, so one that hangs
# is tried again instead of stopping the whole run.
source "$(dirname "${BASH_SOURCE[0]}")/wine-env.sh"
for arg in "$@"; do
  if [ "$arg" = "--gtest_list_tests" ]; then
    timeout -s KILL 60 wineboot </dev/null >/dev/null 2>&1
    for attempt in 1 2 3; do
      timeout -s KILL 40 "$CMDP_WINE" "$@" && exit 0
      status=$?
      [ "$status" = 137 ] || exit "$status"
      echo "wine-run: listing hung (attempt $attempt), trying again" >&2
    done
    exit 124
  fi
done
exec "$CMDP_WINE" "$@"
