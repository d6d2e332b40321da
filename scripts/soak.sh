#!/usr/bin/env bash
# The long mode of the reliability tests: the same suite that ctest runs short, with large counts,
# then the ring fuzz target for as long as asked. Writes the figures as a table to
# docs/reliability.md (or --out) and exits non-zero when a test or the fuzzer failed.
#
#   scripts/soak.sh [--preset linux|linux-asan|linux-tsan|win32] [--cycles N]
#                   [--create-cycles N] [--many-frames N] [--hostile-ms MS]
#                   [--close-rounds N] [--fuzz-seconds S] [--out FILE]
set -uo pipefail
cd "$(dirname "$0")/.." || exit 2

preset=linux
cycles=300
create_cycles=100
many_frames=3000
hostile_ms=20000
close_rounds=3000
fuzz_seconds=300
out=docs/reliability.md
while (($#)); do
  case "$1" in
    --preset) preset=$2; shift 2 ;;
    --cycles) cycles=$2; shift 2 ;;
    --create-cycles) create_cycles=$2; shift 2 ;;
    --many-frames) many_frames=$2; shift 2 ;;
    --hostile-ms) hostile_ms=$2; shift 2 ;;
    --close-rounds) close_rounds=$2; shift 2 ;;
    --fuzz-seconds) fuzz_seconds=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done
command_line="scripts/soak.sh --preset $preset --cycles $cycles --create-cycles $create_cycles \
--many-frames $many_frames --hostile-ms $hostile_ms --close-rounds $close_rounds \
--fuzz-seconds $fuzz_seconds"

case "$preset" in
  linux|linux-asan|linux-tsan|win32) ;;
  *) echo "unknown preset: $preset (linux, linux-asan, linux-tsan or win32)" >&2; exit 2 ;;
esac
if [[ $preset == win32 ]]; then
  ./scripts/setup.sh || exit 1
else
  ./scripts/setup.sh --no-wine-prefix || exit 1
fi
source scripts/wine-env.sh
source scripts/lib.sh

jobs=$(cmdp_build_jobs)
work=build/soak-$preset
rm -rf "$work" && mkdir -p "$work"
figures=$work/figures.txt
: >"$figures"
failed=()

echo "=== $preset: build"
if ! cmdp_quietly "soak-configure-$preset" cmake --preset "$preset" ||
   ! cmdp_quietly "soak-build-$preset" cmake --build --preset "$preset" -j "$jobs"; then
  echo "FAILED: the $preset build"
  exit 1
fi
if [[ $preset == win32 ]]; then
  # One Wine server for the run, held and let go without stopping anyone's programs.
  cmdp_wine_hold
  trap cmdp_wine_release EXIT
fi
binary=build/$preset/bin/reliability_tests
runner=()
if [[ $preset == win32 ]]; then
  binary=$binary.exe
  runner=(wine)
fi

echo "=== $preset: reliability suite, long counts"
started=$(date +%s)
if ! CMDP_REL_REPORT="$figures" CMDP_REL_CYCLES=$cycles CMDP_REL_CREATE_CYCLES=$create_cycles \
     CMDP_REL_MANY_FRAMES=$many_frames CMDP_REL_HOSTILE_MS=$hostile_ms \
     CMDP_REL_CLOSE_ROUNDS=$close_rounds \
     "${runner[@]}" "$binary" >"$work/suite.log" 2>&1; then
  failed+=("reliability suite (see $work/suite.log)")
fi
suite_seconds=$(($(date +%s) - started))
grep -E '^\[ +(OK|FAILED) +\]' "$work/suite.log"

fuzz_runs=skipped
if ((fuzz_seconds > 0)); then
  echo "=== fuzz: ring check for ${fuzz_seconds}s"
  mkdir -p build/fuzz/work
  if ! CC=clang CXX=clang++ cmdp_quietly soak-configure-fuzz cmake -S fuzz -B build/fuzz ||
     ! cmdp_quietly soak-build-fuzz cmake --build build/fuzz -j "$jobs"; then
    failed+=("fuzz build (see build/logs/soak-*-fuzz.log)")
    fuzz_runs=failed
  elif build/fuzz/ring_fuzz -max_total_time="$fuzz_seconds" build/fuzz/work fuzz/corpus \
         >"$work/fuzz.log" 2>&1; then
    fuzz_runs=$(sed -n 's/^Done \([0-9]*\) runs.*/\1/p' "$work/fuzz.log" | tail -1)
  else
    failed+=("fuzz (see $work/fuzz.log)")
    fuzz_runs=failed
  fi
fi

# One figure by name, or "-" when its test did not get that far.
fig() { awk -v k="$1" '$1 == k { v = $2 } END { print (v == "" ? "-" : v) }' "$figures"; }

# The part of the page this script does not measure (from "## Attacks" on) is kept as it is.
kept=$(sed -n '/^## Attacks/,$p' docs/reliability.md 2>/dev/null || true)
mkdir -p "$(dirname "$out")"
{
  echo "# Reliability figures"
  echo
  echo "Produced by \`$command_line\` on $(date -u +%Y-%m-%d) ($(uname -sm), $(nproc) cores," \
       "preset \`$preset\`; suite ${suite_seconds} s). The same tests run with small counts in"
  echo "\`ctest\` (tests/reliability); scripts/soak.sh rewrites this file."
  echo
  echo "| What | Measured | Holds when |"
  echo "|---|---|---|"
  echo "| Child faults on one controller (crash, hang, exit, death holding the picture or the command mutex) | $(fig cycles) ($(fig cycles_crash) / $(fig cycles_hang) / $(fig cycles_exit) / $(fig cycles_die_holding_pic) / $(fig cycles_die_holding_cmd)) | every fault followed by a new child and \`STATUS_READY\` |"
  echo "| Fault to next \`STATUS_READY\`, mean / worst | $(fig cycles_recovery_mean_ms) / $(fig cycles_recovery_worst_ms) ms | worst below 15 s |"
  echo "| Frames checked during the fault cycles / wrong or out of order | $(fig cycles_frames) / $(fig cycles_bad_frames) | 0 wrong |"
  echo "| Growth after the fault cycles: descriptors / threads / RSS | $(fig cycles_fd_growth) / $(fig cycles_thread_growth) / $(fig cycles_rss_growth_kb) KiB | at most 2 / 0 / 16 MiB (256 MiB under a sanitizer) |"
  echo "| \`Create\`/\`Release\` cycles with a streaming child | $(fig create_release_cycles) | no zombie, no shared-memory file left |"
  echo "| Growth after them: descriptors / threads / RSS | $(fig create_release_fd_growth) / $(fig create_release_thread_growth) / $(fig create_release_rss_growth_kb) KiB | 0 / 0 / 16 MiB |"
  echo "| \`Release\` while streaming, mean / worst | $(fig release_streaming_mean_ms) / $(fig release_streaming_worst_ms) ms | below 1.5 s |"
  echo "| \`Release\` with an idle / streaming / paused child | $(fig release_idle_ms) / $(fig release_streaming_ms) / $(fig release_paused_ms) ms | below 1.5 s |"
  echo "| \`Release\` with a child holding both mutexes | $(fig release_holding_both_ms) ms | below 32 s |"
  echo "| Child gone after its host was killed | $(fig host_death_child_gone_ms) ms | below 1.5 s; its names come back fresh |"
  echo "| Child died holding the picture mutex during a command: replaced, worst | $(fig abandoned_pic_replaced_worst_ms) ms | below 5 s |"
  echo "| Random header and status words: period / commands sent / worst over its limit | $(fig hostile_ms) ms / $(fig hostile_commands) / $(fig hostile_worst_over_limit_ms) ms | below 500 ms over |"
  echo "| Children used by the hostile run / frames whole and in order afterwards | $(fig hostile_children) / $(fig hostile_frames_after) | all 200 |"
  echo "| Controllers at once / frames each / lost or wrong | $(fig many_controllers) / $(fig many_frames_each) / $(fig many_frames_lost_or_bad) | 0 lost or wrong |"
  echo "| Their streaming time / worst Probe+SetValue pair | $(fig many_stream_ms) / $(fig many_worst_probe_and_setvalue_ms) ms | every command answered |"
  echo "| Ring check fuzzed for ${fuzz_seconds} s | ${fuzz_runs} inputs | no crash, no read outside the section |"
  echo
  if ((${#failed[@]})); then
    echo "**Failed:** ${failed[*]}"
  else
    echo "All tests of the run passed."
  fi
  if [[ -n $kept ]]; then
    echo
    echo "$kept"
  fi
} >"$out"
cat "$out"

if ((${#failed[@]})); then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "soak passed: $preset"
