#!/usr/bin/env bash
# Builds in Release and runs the benchmark runner: natively (with the decoding child's rows, where
# it is built), then the same runner built for Windows under Wine (and, with --win64, built for
# x86-64 under the 64-bit Wine). Each run prints one table (figure, value, baseline, ratio,
# target, met).
#
#   scripts/bench.sh [--quick] [--no-wine] [--win64] [--plot FILE.png]
#
# --quick shortens every window (a smoke run, figures rougher); --no-wine skips the Windows runs;
# --plot draws throughput against frame size for both runs into FILE.png with gnuplot (which
# scripts/setup.sh --plot installs). Not part of scripts/test.sh: nothing here passes or fails,
# but the script stops, saying which step failed, when a step does.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
trap 'echo "bench: stopped: \"$BASH_COMMAND\" failed (exit $?)" >&2' ERR

quick=()
wine_run=1
win64=0
plot=""
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=(--quick) ;;
    --no-wine) wine_run=0 ;;
    --win64) win64=1 ;;
    --plot) plot="$2"; shift ;;
    *) echo "usage: $0 [--quick] [--no-wine] [--win64] [--plot FILE.png]" >&2; exit 2 ;;
  esac
  shift
done

jobs=$(cmdp_build_jobs)
out=build/bench
mkdir -p "$out"

# Each Wine run has a prefix of its own, so that its wine server serves nothing else while the
# idle cost counts it in; setup.sh prepares it (and waits for the server that leaves running).
setup=()
[ -n "$plot" ] && setup+=(--plot)
if [ "$wine_run" = 1 ]; then
  export CMDP_WINEPREFIX="$PWD/$out/wine32" CMDP_WINE64PREFIX="$PWD/$out/wine64"
else
  setup+=(--no-wine-prefix)
fi
./scripts/setup.sh "${setup[@]}"

echo "=== machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')"
# The machine may be shared: its load says how far the figures can be trusted.
echo "=== load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"

cmdp_quietly bench-configure-release cmake --preset release
cmdp_quietly bench-build-release cmake --build --preset release -j "$jobs" \
    --target cmdp_bench cmdp_bench_child
echo "=== Linux, native"
./build/release/bin/cmdp_bench "${quick[@]}" --plot "$out/linux.dat" | tee "$out/linux.md"
# How fairness depends on the cores: the scale rows again with the runner and its children held
# to 4 cores (taskset comes with util-linux).
if command -v taskset >/dev/null; then
  echo "=== Linux, native, held to 4 cores"
  taskset -c 0-3 ./build/release/bin/cmdp_bench "${quick[@]}" --scale | tee "$out/linux-4cores.md"
fi
# The decoding child against ffmpeg on a 1080p H.264 file it makes in $out (built where FFmpeg's
# libraries are).
if [ -x ./build/release/bin/cmdp_bench_decode ]; then
  echo "=== Linux, the decoding child against ffmpeg"
  (cd "$out" && ../release/bin/cmdp_bench_decode "${quick[@]}") | tee "$out/linux-decode.md"
fi
echo "=== load average after the Linux run: $(cut -d' ' -f1-3 /proc/loadavg)"

# wine_bench ARCH PRESET TITLE DAT: the Windows runner of PRESET under that Wine.
wine_bench() {
  local arch=$1 preset=$2 title=$3 name=$4
  CMDP_WINE_ARCH=$arch
  source scripts/wine-env.sh
  cmdp_quietly "bench-configure-$preset" cmake --preset "$preset"
  cmdp_quietly "bench-build-$preset" cmake --build --preset "$preset" -j "$jobs" \
      --target cmdp_bench cmdp_bench_child
  # One wine server for the run, whose CPU time the idle figure counts in: the one a run just
  # before left persisting, or a new one. The prefix is the benchmark's own, so stopping its
  # server at the end stops no one else's programs.
  server=$(cmdp_wine_server) || {
    wineserver -p 60
    server=$(cmdp_wine_server) || true
  }
  # Wine's session started with its output going nowhere: its services would otherwise keep the
  # table's pipe open after the run (see scripts/wine-run.sh).
  wineboot </dev/null >/dev/null 2>&1 || true
  stat=""
  if [ -n "$server" ]; then
    stat="Z:\\proc\\$server\\schedstat"
  else
    echo "bench: no wine server found for $WINEPREFIX; the idle figure leaves its time out" >&2
  fi
  echo "=== $title"
  CMDP_BENCH_EXTRA_STAT="$stat" "$CMDP_WINE" "./build/$preset/bin/cmdp_bench.exe" "${quick[@]}" \
      --plot "$out/$name.dat" | tr -d '\r' | tee "$out/$name.md"
  echo "=== load average after the $title run: $(cut -d' ' -f1-3 /proc/loadavg)"
  wineserver -k 2>/dev/null || true
}

if [ "$wine_run" = 1 ]; then
  trap 'wineserver -k 2>/dev/null || true' EXIT
  wine_bench win32 win32-release "Windows build under Wine" wine
  if [ "$win64" = 1 ]; then
    wine_bench win64 win64-release "Windows x86-64 build under the 64-bit Wine" wine64
  fi
fi

if [ -n "$plot" ]; then
  series="'$out/linux.dat' using 1:2 with linespoints title 'library, Linux', \
          '$out/linux.dat' using 1:3 with linespoints title 'pipe, Linux', \
          '$out/linux.dat' using 1:4 with linespoints title 'memcpy, Linux'"
  if [ -f "$out/wine.dat" ] && [ "$wine_run" = 1 ]; then
    series="$series, '$out/wine.dat' using 1:2 with linespoints dt 2 title 'library, Wine', \
            '$out/wine.dat' using 1:3 with linespoints dt 2 title 'pipe, Wine', \
            '$out/wine.dat' using 1:4 with linespoints dt 2 title 'memcpy, Wine'"
  fi
  gnuplot <<GP
set terminal pngcairo size 900,560
set output '$plot'
set logscale xy
set xtics ("4 KiB" 4096, "64 KiB" 65536, "1 MiB" 1048576, "8 MiB" 8388608)
set xlabel 'frame size'
set ylabel 'throughput (GB/s)'
# The legend below the plot, where no line runs.
set key below maxrows 2
set grid
plot $series
GP
  echo "=== plot: $plot"
fi
