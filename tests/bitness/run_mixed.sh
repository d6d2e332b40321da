#!/usr/bin/env bash
# run_mixed.sh NEEDED COMMAND...: runs COMMAND when the 32-bit build's program NEEDED is there,
# and otherwise skips (77) with the reason. The program must also be a 32-bit one: a mix of one
# bitness only would prove nothing.
needed=$1
shift
if [ ! -f "$needed" ]; then
  echo "skipped: $needed is missing (build the win32 preset first)"
  exit 77
fi
if ! od -A n -t x1 -j "$(od -A n -t u4 -j 60 -N 4 "$needed" | tr -d ' ')" -N 6 "$needed" |
     grep -q "50 45 00 00 4c 01"; then
  echo "FAILED: $needed is not a 32-bit Windows program"
  exit 1
fi
exec "$@"
