#!/usr/bin/env bash
# Runs a Windows program of the build under the project's 32-bit Wine: CTest's emulator for the
# win32 preset. Wine now and then hangs while a process starts or leaves; a test listing
# (--gtest_list_tests, run when ctest starts) is cheap to repeat, so a hung one is tried again
# instead of stopping the whole run.
source "$(dirname "${BASH_SOURCE[0]}")/wine-env.sh"
for arg in "$@"; do
  if [ "$arg" = "--gtest_list_tests" ]; then
    for attempt in 1 2 3; do
      timeout 30 wine "$@" && exit 0
      status=$?
      [ "$status" = 124 ] || exit "$status"
      echo "wine-run: listing hung (attempt $attempt), trying again" >&2
    done
    exit 124
  fi
done
exec wine "$@"
