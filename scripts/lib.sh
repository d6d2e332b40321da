# shellcheck shell=bash
# Sourced by the scripts, from the checkout's root: what they share.

# cmdp_quietly NAME COMMAND...: runs COMMAND with its output kept in build/logs/NAME.log. When it
# fails, says which command failed and shows the end of its output, and returns its status; so a
# script can keep its own output short and still say why it stopped.
cmdp_quietly() {
  local name=$1
  shift
  mkdir -p build/logs
  local log=build/logs/$name.log status=0
  "$@" >"$log" 2>&1 || status=$?
  if ((status != 0)); then
    {
      echo "FAILED (exit $status): $*"
      echo "--- the last 80 lines of its output ($log):"
      tail -n 80 "$log"
      echo "---"
    } >&2
  fi
  return "$status"
}

# Parallel jobs. Builds use every core this process may run on (nproc honours taskset). Tests
# mostly wait on the protocol's clock, but each one is a host and a child with several threads,
# the heaviest (sixteen streaming controllers, the fault cycles, anything under a sanitizer) keep
# more than one core busy by themselves, and a test that waits on the clock must still get a core
# when its moment comes: so as many tests at once as there are cores up to 4, and no more than 8
# however many cores there are. CMDP_JOBS and CMDP_TEST_JOBS override either.
cmdp_build_jobs() { echo "${CMDP_JOBS:-$(nproc)}"; }
cmdp_test_jobs() {
  local cores
  cores=$(nproc)
  ((cores > 8)) && cores=8
  echo "${CMDP_TEST_JOBS:-$cores}"
}

# cmdp_wine_server: the process id of the Wine server running for $WINEPREFIX, if there is one.
cmdp_wine_server() {
  local p
  for p in $(pgrep -u "$(id -u)" -x 'wineserver(32|64)?'); do
    if tr '\0' '\n' <"/proc/$p/environ" 2>/dev/null | grep -qx "WINEPREFIX=$WINEPREFIX"; then
      echo "$p"
      return 0
    fi
  done
  return 1
}

# cmdp_wine_hold / cmdp_wine_release: one Wine server for $WINEPREFIX (see scripts/wine-env.sh)
# while a run needs it, instead of one per test, without taking the server over. A Windows
# program of ours ("cmd /c pause", fed by a pipe) is a client of the server for as long as it
# holds; when it ends, the server goes on for as long as any other program of the prefix runs
# and otherwise ends by itself a few seconds later, as every Wine server does. So no one's
# programs are ended, whoever started the server. The feeding loop also ends when the script
# that started it has gone, however it ended.
cmdp_wine_hold() {
  [ -z "${cmdp_hold_dir:-}" ] || return 0
  cmdp_hold_dir=$(mktemp -d)
  touch "$cmdp_hold_dir/hold"
  local dir=$cmdp_hold_dir script=$$
  ( while [ -e "$dir/hold" ] && kill -0 "$script" 2>/dev/null; do sleep 1; done |
      "${CMDP_WINE:-wine}" cmd /c pause >/dev/null 2>&1 ) &
  cmdp_hold_pid=$!
  # Wine's session (its services inherit the output of the process that starts them) started
  # with its output going nowhere; the server is up once it returns.
  wineboot </dev/null >/dev/null 2>&1 || true
}
cmdp_wine_release() {
  [ -n "${cmdp_hold_dir:-}" ] || return 0
  rm -rf "$cmdp_hold_dir"
  cmdp_hold_dir=""
  for _ in $(seq 20); do
    kill -0 "$cmdp_hold_pid" 2>/dev/null || return 0
    sleep 0.5
  done
  # Ending the feeding loop closes the pipe, which is what ends the program.
  echo "wine: the program holding the Wine server did not end; stopping its feeder" >&2
  pkill -P "$cmdp_hold_pid" 2>/dev/null
  kill "$cmdp_hold_pid" 2>/dev/null
  return 0
}
