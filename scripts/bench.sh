#!/usr/bin/env bash
# Builds in Release and runs the benchmark runner: natively, then the same runner built for
# Windows under Wine. Each run prints one table (figure, value, baseline, ratio, target, met).
#
#   scripts/bench.sh [--quick] [--no-wine] [--plot FILE.png]
#
# --quick shortens every window (a smoke run, figures rougher); --no-wine skips the Windows run;
# --plot draws throughput against frame size for both runs into FILE.png with gnuplot, which it
# installs from Debian when missing (a plain, long-kept package with a PNG terminal and no
# Python stack to pull in). Not part of scripts/test.sh: nothing here passes or fails.
set -euo pipefail
cd "$(dirname "$0")/.."

quick=()
wine_run=1
plot=""
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=(--quick) ;;
    --no-wine) wine_run=0 ;;
    --plot) plot="$2"; shift ;;
    *) echo "usage: $0 [--quick] [--no-wine] [--plot FILE.png]" >&2; exit 2 ;;
  esac
  shift
done

jobs=$(nproc)
out=build/bench
mkdir -p "$out"

echo "=== machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')"

cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs" --target cmdp_bench cmdp_bench_child >/dev/null
echo "=== Linux, native"
./build/release/bin/cmdp_bench "${quick[@]}" --plot "$out/linux.dat" | tee "$out/linux.md"

if [ "$wine_run" = 1 ]; then
  # A prefix of the benchmark's own, so that its wine server serves nothing else while the idle
  # cost counts it in.
  export CMDP_WINEPREFIX="$PWD/$out/wine32"
  source scripts/wine-env.sh
  cmake --preset win32-release >/dev/null
  cmake --build --preset win32-release -j "$jobs" --target cmdp_bench cmdp_bench_child >/dev/null
  [ -d "$WINEPREFIX" ] || wineboot -i >/dev/null 2>&1 || true
  # One wine server for the run, whose CPU time the idle figure counts in.
  wineserver -p 60
  trap 'wineserver -k 2>/dev/null || true' EXIT
  server=""
  for p in $(pgrep -u "$(id -u)" wineserver); do
    if tr '\0' '\n' < "/proc/$p/environ" 2>/dev/null | grep -qx "WINEPREFIX=$WINEPREFIX"; then
      server=$p
    fi
  done
  stat=""
  [ -n "$server" ] && stat="Z:\\proc\\$server\\schedstat"
  echo "=== Windows build under Wine"
  CMDP_BENCH_EXTRA_STAT="$stat" wine ./build/win32-release/bin/cmdp_bench.exe "${quick[@]}" \
      --plot "$out/wine.dat" | tr -d '\r' | tee "$out/wine.md"
fi

if [ -n "$plot" ]; then
  if ! command -v gnuplot >/dev/null; then
    apt-get install -y gnuplot-nox >/dev/null
  fi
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
set key left top
set grid
plot $series
GP
  echo "=== plot: $plot"
fi
