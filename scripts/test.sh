#!/usr/bin/env bash
# Builds both platforms and runs every suite: Linux natively, the 32-bit Windows build under the
# 32-bit Wine, the 64-bit one under the 64-bit Wine, and the Linux suites again under
# AddressSanitizer+UBSan and ThreadSanitizer. The Clang build (linux-clang) fails on a lock the
# thread-safety analysis finds misused; it builds everything and runs the controller's suite and
# the check that the analysis still rejects misused locks.
# Exits non-zero when anything fails. CMDP_PRESETS="linux win32" picks a subset; CMDP_JOBS and
# CMDP_TEST_JOBS set the parallelism of the builds and of the tests (scripts/lib.sh says why the
# tests' is capped).
set -uo pipefail
cd "$(dirname "$0")/.." || exit 2

./scripts/setup.sh || exit 1
source scripts/wine-env.sh
source scripts/lib.sh

jobs=$(cmdp_build_jobs)
test_jobs=$(cmdp_test_jobs)
presets=(${CMDP_PRESETS:-linux-asan linux-tsan win32 win64 linux linux-clang})
failed=()
passed_total=0
failed_total=0
log=$(mktemp)
trap 'cmdp_wine_release; rm -f "$log"' EXIT
echo "=== $(nproc) cores: builds -j$jobs, tests -j$test_jobs"

for preset in "${presets[@]}"; do
  echo "=== $preset: configure and build"
  if ! cmdp_quietly "configure-$preset" cmake --preset "$preset" ||
     ! cmake --build --preset "$preset" -j "$jobs"; then
    failed+=("$preset (build)")
    continue
  fi
  echo "=== $preset: tests"
  # Each Windows preset in its own prefix (scripts/wine-env.sh), with one Wine server for its
  # tests instead of one per test (scripts/lib.sh).
  if [[ $preset == win64* ]]; then export CMDP_WINE_ARCH=win64; else export CMDP_WINE_ARCH=win32; fi
  source scripts/wine-env.sh
  [[ $preset == win* ]] && cmdp_wine_hold
  ctest --preset "$preset" -j "$test_jobs" 2>&1 | tee "$log"
  [ "${PIPESTATUS[0]}" = 0 ] || failed+=("$preset (tests)")
  cmdp_wine_release
  # "N% tests passed, F tests failed out of T"
  if summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1); then
    f=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$summary")
    t=$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$summary")
    passed_total=$((passed_total + t - f))
    failed_total=$((failed_total + f))
  fi
done

# The ring check under libFuzzer, for a bounded time (CMDP_FUZZ_SECONDS, default 20; 0 skips it).
# New inputs go to a scratch corpus in the build folder; the committed seeds are only read.
fuzz_seconds=${CMDP_FUZZ_SECONDS:-20}
if ((fuzz_seconds > 0)); then
  echo "=== fuzz: ring check for ${fuzz_seconds}s"
  mkdir -p build/fuzz/work
  if ! CC=clang CXX=clang++ cmdp_quietly configure-fuzz cmake -S fuzz -B build/fuzz ||
     ! cmake --build build/fuzz -j "$jobs" ||
     ! build/fuzz/ring_fuzz -max_total_time="$fuzz_seconds" -print_final_stats=1 \
         -artifact_prefix=build/fuzz/ build/fuzz/work fuzz/corpus; then
    failed+=("fuzz")
  fi
fi

if ((${#failed[@]})); then
  echo "FAILED: ${failed[*]}"
  echo "tests: ${passed_total} passed, ${failed_total} failed"
  exit 1
fi
echo "all suites passed: ${presets[*]}"
echo "tests: ${passed_total} passed, ${failed_total} failed"
