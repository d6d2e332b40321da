#!/usr/bin/env bash
# Builds both platforms and runs every suite: Linux natively, the Windows build under Wine, and
# the Linux suites again under AddressSanitizer+UBSan and ThreadSanitizer.
# Exits non-zero when anything fails. CMDP_PRESETS="linux win32" picks a subset.
set -uo pipefail
cd "$(dirname "$0")/.."

./scripts/setup.sh || exit 1
source scripts/wine-env.sh

jobs=$(nproc)
presets=(${CMDP_PRESETS:-linux-asan linux-tsan win32 linux})
failed=()

# One wine server for the whole run, instead of one per test.
wineserver -p 600 2>/dev/null || true
trap 'wineserver -k 2>/dev/null || true' EXIT

for preset in "${presets[@]}"; do
  echo "=== $preset: configure and build"
  if ! cmake --preset "$preset" >/dev/null || ! cmake --build --preset "$preset" -j "$jobs"; then
    failed+=("$preset (build)")
    continue
  fi
  echo "=== $preset: tests"
  ctest --preset "$preset" -j "$jobs" || failed+=("$preset (tests)")
done

if ((${#failed[@]})); then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "all suites passed: ${presets[*]}"
