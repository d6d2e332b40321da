#!/usr/bin/env bash
# The main job in one command: builds the library, the host tool and the sample child (Linux),
# then plays the built-in moving pattern for a few seconds through a child process, saves one
# frame as a PNG and says where it is.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/setup.sh >/dev/null
cmake --preset linux >/dev/null
cmake --build --preset linux -j "$(nproc)" --target cmdprocess cmdp_samplechild >/dev/null

mkdir -p out
png="$PWD/out/demo-frame.png"
rm -f "$png"
./build/linux/bin/cmdprocess play "pattern:320x240" --fps 30 --seconds 4 --save-frame 60 "$png"
echo
echo "The frame is in out/demo-frame.png"
