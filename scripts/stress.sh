#!/usr/bin/env bash
# Runs the tests that start processes and wait on time over and over, pinned to two cores with a
# CPU load beside them, natively and under Wine, to catch the tests that fail only now and then.
# Prints, per test, how often it ran and how often it failed; exits non-zero when any test
# failed, or a build or a run did not complete. Not part of scripts/test.sh. With N = 20, both
# presets take about 75 minutes.
#
#   scripts/stress.sh [N] [-R REGEX] [-E REGEX] [--all] [--preset PRESET]... [--cores LIST]
#                     [--load K] [--steady] [-j J]
#
# N (default 20): each test runs until its first failure, at most N times (ctest's
#   --repeat until-fail:N).
# The tests: those of controller_tests, reliability_tests, cmdp_child_tests,
#   cmdp_samplechild_tests and platform_tests, and the tool's (Tool.*); --all takes every test.
#   -R and -E keep and drop tests among them by a regular expression on the name, as ctest's do.
# --preset (repeatable; default linux and win32, or CMDP_PRESETS as for scripts/test.sh).
# --cores (default 0,1): the cores that the tests, the Wine server when this run starts it, and
#   the load are pinned to (taskset -c).
# --load (default 2): busy loops on those cores, ended when the script ends, however it ends;
#   each is busy and idle by turns for random times, or busy all along with --steady.
# -j (default 2): tests at once.
# Logs: build/stress/PRESET.log, with the output of every failed run.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 2

usage() {
  echo "usage: $0 [N] [-R REGEX] [-E REGEX] [--all] [--preset PRESET]... [--cores LIST]" \
       "[--load K] [--steady] [-j J]" >&2
  exit 2
}
repeat=20
include=""
exclude=""
all=0
presets=()
cores=0,1
load=2
steady=0
test_jobs=2
while (($#)); do
  case "$1" in
    -R) include=${2-}; shift ;;
    -E) exclude=${2-}; shift ;;
    --all) all=1 ;;
    --preset) presets+=("${2-}"); shift ;;
    --cores) cores=${2-}; shift ;;
    --load) load=${2-}; shift ;;
    --steady) steady=1 ;;
    -j) test_jobs=${2-}; shift ;;
    -h|--help) usage ;;
    *) [[ $1 =~ ^[1-9][0-9]*$ ]] || usage; repeat=$1 ;;
  esac
  shift || usage
done
[[ $load =~ ^[0-9]+$ && $test_jobs =~ ^[1-9][0-9]*$ ]] || usage
((${#presets[@]})) || presets=(${CMDP_PRESETS:-linux win32})

./scripts/setup.sh || exit 1
source scripts/wine-env.sh
source scripts/lib.sh

out=build/stress
mkdir -p "$out"
started=$(date +%s)
problems=()

# Build first, on every core, before anything is pinned or loaded.
built=()
for preset in "${presets[@]}"; do
  echo "=== $preset: configure and build"
  if cmdp_quietly "stress-configure-$preset" cmake --preset "$preset" &&
     cmdp_quietly "stress-build-$preset" cmake --build --preset "$preset" -j "$(cmdp_build_jobs)"; then
    built+=("$preset")
  else
    problems+=("$preset: build")
  fi
done

# From here on this script and everything it starts run on the chosen cores only.
if ! taskset -pc "$cores" $$ >/dev/null; then
  echo "stress: cannot pin to cores $cores" >&2
  exit 2
fi
load_pids=()
stop_load() {
  ((${#load_pids[@]})) && kill "${load_pids[@]}" 2>/dev/null
  load_pids=()
}
# ctest runs in a process group of its own, ended with its tests when this script is stopped.
ctest_pid=""
stop() {
  [ -n "$ctest_pid" ] && kill -TERM -- -"$ctest_pid" 2>/dev/null
  exit "$1"
}
trap 'stop_load; cmdp_wine_release' EXIT
trap 'stop 130' INT
trap 'stop 143' TERM
trap 'stop 129' HUP
# A load that comes and goes: each loop is busy for 0.2 to 3 s, then idle for 0.2 to 3 s, at
# random, so a test's runs meet both cores free, one busy and both busy, and its timing shifts
# both ways from one run to the next: a load that never let up hid a race that quiet cores showed
# at once, so it is only what --steady asks for. Each loop also ends by itself once this script
# is gone, however it ended.
busy_loop() {
  local script=$1 steady=$2 now deadline idle
  RANDOM=$BASHPID
  while kill -0 "$script" 2>/dev/null; do
    if ((steady)); then
      for _ in {1..2000}; do :; done
      continue
    fi
    now=${EPOCHREALTIME/[.,]/}  # microseconds
    deadline=$((now + (200 + RANDOM % 2800) * 1000))
    while ((now < deadline)); do now=${EPOCHREALTIME/[.,]/}; done
    idle=$((200 + RANDOM % 2800))
    sleep "$((idle / 1000)).$(printf '%03d' $((idle % 1000)))"
  done
}
for _ in $(seq "$load"); do
  busy_loop $$ "$steady" &
  load_pids+=($!)
done
load_kind=$([ "$steady" = 1 ] && echo "steady" || echo "on-and-off")
echo "=== pinned to cores $cores beside $load $load_kind busy loops; each test up to $repeat runs," \
     "-j$test_jobs"

summaries=()
for preset in "${built[@]}"; do
  preset_started=$(date +%s)
  log=$out/$preset.log
  if [[ $preset == win32* ]]; then
    server=$(cmdp_wine_server) &&
      echo "=== note: the Wine server $server was already running for $WINEPREFIX, on all cores"
    cmdp_wine_hold
  fi
  listing=$out/$preset.names
  if ! expression=$(ctest --preset "$preset" --show-only=json-v1 2>"$out/$preset.list-errors" |
                    python3 scripts/stress-tally.py select "$all" "$include" "$exclude" "$listing"); then
    echo "=== $preset: no test selected (or the listing failed: $out/$preset.list-errors)" >&2
    problems+=("$preset: no tests")
    cmdp_wine_release
    continue
  fi
  count=$(head -n 1 <<<"$expression")
  expression=$(tail -n 1 <<<"$expression")
  echo "=== $preset: $count tests (the log: $log)"
  : >"$log"
  setsid ctest --preset "$preset" -R "$expression" --repeat until-fail:"$repeat" \
      -j "$test_jobs" --output-on-failure </dev/null >"$log" 2>&1 &
  ctest_pid=$!
  # On the terminal, one line per test as it passes its runs or fails; everything in the log.
  tail -n +1 --pid="$ctest_pid" -f "$log" |
      grep --line-buffered -E '^ *[0-9]+/[0-9]+ Test|^ *Test +#[0-9]+: .*\*\*\*' &
  progress_pid=$!
  wait "$ctest_pid"
  status=$?
  ctest_pid=""
  wait "$progress_pid"
  cmdp_wine_release
  echo
  echo "=== $preset: $(( ($(date +%s) - preset_started) / 60 )) min $(( ($(date +%s) - preset_started) % 60 )) s"
  table=$(python3 scripts/stress-tally.py table "$log" "$listing")
  grep -v '^SUMMARY ' <<<"$table"
  read -r _ tests runs failed_tests failures missing < <(grep '^SUMMARY ' <<<"$table")
  summaries+=("$preset: $tests tests, $runs runs; $failed_tests tests failed, in $failures runs")
  ((failed_tests > 0)) && problems+=("$preset: $failed_tests tests failed")
  ((missing > 0)) && problems+=("$preset: $missing tests not run")
  ((status != 0 && failed_tests == 0)) && problems+=("$preset: ctest exited $status (see $log)")
  echo
done

stop_load
echo "=== stress: $(( ($(date +%s) - started) / 60 )) min, each test up to $repeat runs on cores" \
     "$cores beside $load $load_kind busy loops"
for s in "${summaries[@]}"; do echo "$s"; done
if ((${#problems[@]})); then
  echo "FAILED: $(printf '%s; ' "${problems[@]}" | sed 's/; $//')"
  exit 1
fi
echo "stress passed: ${presets[*]}"
